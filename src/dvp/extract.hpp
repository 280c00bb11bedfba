// Extraction of a checked package's artifact entries, on one or more threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dvp/error.hpp"
#include "dvp/format.hpp"
#include "support/zip.hpp"

namespace dvp {

// Streams every entry of `paths` (package paths, in list order) into its file below the
// directory open as `dest`
// and checks it against its signed digest: the entry is opened, its parent directories and
// its file are created, its inflated bytes counted against `budget` (starting from `total`),
// digested and written, and the digest compared. Up to `workers` entries are under way at
// once, and yet the outcome is the one that taking the entries one after another gives:
// the same first failure, the same files left behind, never more than `budget` bytes on
// disk.
Result<void> extract_entries(support::zip::Archive& archive, const std::vector<std::string>& paths,
                             int dest, const FileRows& signed_paths, std::uint64_t total,
                             std::uint64_t budget, unsigned workers);

}  // namespace dvp
