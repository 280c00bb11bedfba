// Package writer: artifact directory -> signed .dvp archive.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dvp/error.hpp"
#include "dvp/sign.hpp"

namespace dvp {

struct PackResult {
  std::string name;
  std::string version;
  std::uint64_t files = 0;
};

Result<PackResult> pack_dir(const std::string& dir, const SigningKey& key, const std::string& out);

// The signature block's signed_at: SOURCE_DATE_EPOCH when set, so that packing the same
// directory with the same key again gives the same bytes, else the clock. The value must be
// decimal digits only (leading zeros allowed) up to 2^63-1; anything else is a Format error.
Result<std::int64_t> signing_time();

// (package path, source path) pairs of every artifact file below `dir`.
using FileList = std::vector<std::pair<std::string, std::string>>;
Result<void> collect_files(const std::string& root, const std::string& dir, FileList& list);

}  // namespace dvp
