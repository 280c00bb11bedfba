// Package writer: artifact directory -> signed .dvp archive (pack_dir is declared with the
// public interface).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dvp/error.hpp"
#include "dvp/pack_files.hpp"
#include "dvp/sign.hpp"

namespace dvp {

// The signature block's signed_at: SOURCE_DATE_EPOCH when set, so that packing the same
// directory with the same key again gives the same bytes, else the clock. The value must be
// decimal digits only (leading zeros allowed) up to 2^63-1; anything else is a Format error.
Result<std::int64_t> signing_time();

// Every artifact file below `dir`, appended to `list`.
Result<void> collect_files(const std::string& root, const std::string& dir, FileList& list);

}  // namespace dvp
