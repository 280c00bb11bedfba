// Extraction of a checked package's artifact entries, on one or more threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dvp/error.hpp"
#include "dvp/format.hpp"
#include "support/file.hpp"
#include "support/zip.hpp"

namespace dvp {

// An entry to extract: its index in the archive, and whether its stored name is its
// package path. Its path is read again from the archive when the entry is extracted, and
// an entry stored under another name cannot be opened by its path.
struct Artifact {
  std::size_t index = 0;
  bool stored_as_path = false;
};

// How extracted entries land. `created`, when given, receives the files and directories
// left behind. With `discard` nothing extracted is kept: each file is removed as soon as it
// is written and digested (unless one entry's path is another's directory, where a file
// must stay for the later entry to fail on it).
struct ExtractOptions {
  support::CreatedTree* created = nullptr;
  bool discard = false;
  unsigned file_mode = 0666;  // before the umask
  unsigned dir_mode = 0777;
};

// Streams every entry of `artifacts` (in list order) into its file below the directory
// open as `dest` and checks it against its signed digest: the entry is opened, its parent
// directories and its file are created, its inflated bytes counted against `budget`
// (starting from `total`), digested and written, and the digest compared. Up to `workers`
// entries are under way at once, and yet the outcome is the one that taking the entries
// one after another gives: the same first failure, the same files left behind, never more
// than `budget` bytes on disk.
Result<void> extract_entries(support::zip::Archive& archive, const std::vector<Artifact>& artifacts,
                             int dest, const FileRows& signed_paths, std::uint64_t total,
                             std::uint64_t budget, unsigned workers,
                             const ExtractOptions& options = {});

}  // namespace dvp
