// Extraction of a checked package's artifact entries, on one or more threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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
// left behind. With `discard` nothing extracted is kept: once written and digested, each
// thread's file moves to the name of the next entry it takes and is written over (cut only
// far below a large length: otherwise it keeps the length of the longest entry it carried),
// so that only the last one of each thread is left to remove (unless one entry's path is
// another's directory, where every file must stay for the later entry to fail on it).
// Directories keep their owner's bits while entries go in, whatever the umask takes; once
// all are in, a tree not recorded in `created` gets the modes the umask gave them.
struct ExtractOptions {
  support::CreatedTree* created = nullptr;
  bool discard = false;
  unsigned file_mode = 0666;  // before the umask
  unsigned dir_mode = 0777;
};

// How far one entry's extraction got, and what it met first.
enum class Stage {
  Done,
  NameFailed,    // the entry's name could not be read again
  OpenFailed,    // the entry could not be opened by its name
  DirFailed,     // its parent directory could not be created
  CreateFailed,  // its file could not be created
  ReadFailed,    // inflating (or digesting) failed
  WriteFailed,   // writing or closing its file failed
  Stopped,       // the bytes under way on all threads passed the budget
};

struct EntryOutcome {
  Stage stage = Stage::Done;
  std::string path;  // the entry's package path, read again
  std::string zip_text;
  support::IoError io;
  // Inflated bytes taken from the entry: all of them, or those read before a failed read,
  // or up to and including a chunk that could not be written or that passed the budget.
  std::uint64_t counted = 0;
  std::string digest;
  bool archive_fault = false;  // a read failed on the archive's own fault
};

// What taking an outcome in entry order decides: go on to the next entry, fail with the
// error (the first failure one after another would meet), or extract again from this
// entry on one thread (the threads together spent the budget, this entry alone may not).
struct TakeStep {
  enum class Next { Continue, Fail, Restart };
  Next next = Next::Continue;
  std::optional<DvpError> error;
};
// `taken`: the bytes of the entries before it; `signed_digest`: what was signed for its path.
TakeStep take_outcome(const EntryOutcome& outcome, std::uint64_t taken, std::uint64_t budget,
                      std::optional<std::string_view> signed_digest);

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
