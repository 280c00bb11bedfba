// Operating-system errors and whole-file helpers. Prints nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/interrupt.hpp"

namespace support {

// An I/O failure: either an OS error number (shown as strerror + " (os error N)")
// or a message the library raised itself without a number.
struct IoError {
  int os_code = 0;
  std::string message;

  static IoError from_errno(int code);
  static IoError custom(std::string text);
  std::string display() const;
};

inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
inline constexpr std::size_t kChunk = 65536;

inline constexpr std::uint64_t kNoLimit = UINT64_MAX;

// Reads a whole regular file into memory (anything else is refused without blocking). A
// file over `limit` bytes is refused before it is read: "file too large (limit N bytes)".
std::expected<std::string, IoError> read_file(const std::string& path,
                                              std::uint64_t limit = kNoLimit);
// Reads a whole file as read_file does and requires it to be valid UTF-8.
std::expected<std::string, IoError> read_text_file(const std::string& path,
                                                   std::uint64_t limit = kNoLimit);
// Creates or truncates a file with the given mode (before umask) and writes the bytes.
std::expected<void, IoError> write_file(const std::string& path, std::string_view bytes,
                                        unsigned mode = 0666);
// Writes to a temporary file beside `path`, flushes it to disk and renames it over `path`,
// so readers see either the old or the new contents. `mode` is applied before the umask.
std::expected<void, IoError> write_file_atomic(const std::string& path, std::string_view bytes,
                                               unsigned mode = 0666);
// Copies a file's bytes and permission bits to `to` (created or truncated), following
// links. A source that is not a regular file is refused; a file copied onto itself is left
// as it is.
std::expected<void, IoError> copy_file(const std::string& from, const std::string& to);
class NewTree;
// As copy_file, into the new file `rel` of `tree` (see NewTree): nothing there is reused
// or followed.
std::expected<void, IoError> copy_file_new(const std::string& from, NewTree& tree,
                                           std::string_view rel);
// Creates a directory and its missing parents (0777 before umask); an existing directory
// is no error, an existing non-directory is.
std::expected<void, IoError> create_dir_all(const std::string& path);
// Entry names of a directory in the order the system lists them ("." and ".." left out).
// An entry that cannot be read ends the listing quietly; only opening the directory fails.
std::expected<std::vector<std::string>, IoError> list_dir(const std::string& path);
// Removes a tree, ignoring every error; out of memory, it still does (see remove_tree).
void remove_all_quiet(const std::string& path) noexcept;
// Removes the tree at `path` when the value goes, however the work in it ended; `removal`
// (its registration for an interrupt) goes only after it.
struct TreeRemover {
  std::string path;
  RemoveOnInterrupt removal;
  explicit TreeRemover(std::string p, RemoveOnInterrupt r = {})
      : path(std::move(p)), removal(std::move(r)) {}
  ~TreeRemover() {
    if (!path.empty()) remove_all_quiet(path);
  }
  TreeRemover(const TreeRemover&) = delete;
  TreeRemover& operator=(const TreeRemover&) = delete;
};

// Tests that follow symbolic links.
bool is_dir(const std::string& path);
bool is_regular_file(const std::string& path);
// Size of a regular file following links, or nothing.
std::expected<std::uint64_t, IoError> file_size(const std::string& path);

// The path without its last component: "a/b" and "a/b/" give "a", "dir/" gives "" (nothing
// to create), "/x" gives "/".
std::string parent_of(std::string_view path);
// Joins with exactly one '/' unless `dir` is empty or already ends with '/'.
std::string join_path(std::string_view dir, std::string_view name);

// Seconds since the epoch, 0 when the clock reads earlier.
std::int64_t now_seconds();

// Maps the memory pages [p, p + n) lies on now, in one call, rather than one fault at a
// time as they are first written: on some virtual machines each fault costs as much as
// mapping a dozen pages at once. For memory that will be written soon; its contents do not
// change. Where the system cannot, nothing happens.
void populate(void* p, std::size_t n);

}  // namespace support
