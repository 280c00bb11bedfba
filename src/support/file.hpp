// The one way files are opened, read and written: every descriptor is close-on-exec and
// owned by an Fd, every read and write retries EINTR, and errors keep their errno.
// Prints nothing.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/interrupt.hpp"
#include "support/io.hpp"

namespace support {

// One owned file descriptor, closed when the value goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);
  // Closes now and reports a failure, which for a file just written may be the first
  // sign of a lost write.
  std::expected<void, IoError> close();

 private:
  int fd_ = -1;
};

// Whether the last component of a path may be a symbolic link.
enum class Links { Follow, Refuse };

// A non-regular file where a regular one is expected (a directory gets EISDIR instead,
// the text reading it would have given).
inline constexpr std::string_view kNotRegular = "not a regular file";
// The system reads a path up to its first NUL, so a path holding one would name another
// file than the one meant; every open and directory creation refuses it.
inline constexpr std::string_view kNulInPath = "file name contained an unexpected NUL byte";
std::expected<void, IoError> refuse_nul(std::string_view path);

// open(2) relative to `dir` (AT_FDCWD: the working directory), O_CLOEXEC always and
// O_NOFOLLOW with Links::Refuse.
std::expected<Fd, IoError> open_at(int dir, const std::string& path, int flags, unsigned mode = 0,
                                   Links links = Links::Follow);
inline std::expected<Fd, IoError> open_file(const std::string& path, int flags, unsigned mode = 0,
                                            Links links = Links::Follow) {
  return open_at(AT_FDCWD, path, flags, mode, links);
}
// Opens a regular file for reading. It is opened non-blocking, so a FIFO cannot hang the
// open, refused unless fstat shows a regular file, then switched back to blocking.
std::expected<Fd, IoError> open_regular_at(int dir, const std::string& path,
                                           Links links = Links::Follow);
inline std::expected<Fd, IoError> open_regular(const std::string& path,
                                               Links links = Links::Follow) {
  return open_regular_at(AT_FDCWD, path, links);
}
// Opens a directory (for *at calls or locking).
std::expected<Fd, IoError> open_dir_at(int dir, const std::string& path,
                                       Links links = Links::Follow);

// ---- Creating without trusting what is already there ----

// Makes a new directory that only this user may enter: 0700 whatever the umask. An
// existing name, a link included, is EEXIST; nothing is reused. Missing parents are made
// first, 0777 before the umask, as create_dir_all does. Returns it opened. With
// `removal`, the directory is registered there as it is made, so that an interrupt removes
// it with everything below it.
std::expected<Fd, IoError> make_private_dir(const std::string& path,
                                            RemoveOnInterrupt* removal = nullptr);

// Directories one run makes, one after another: each gets back any of the owner's bits the
// umask took, since entries must go into it and the tree out again. The first one made
// shows whether the umask takes any.
class OwnerAccess {
 public:
  // For the directory `name` in `dir`, just made.
  std::expected<void, IoError> restore(int dir, const char* name);
  // Whether the umask took any of the owner's bits; `made_mode` is then what it gave.
  bool restoring() const { return made_ && (*made_ & 0700) != 0700; }
  mode_t made_mode() const { return *made_; }

 private:
  std::optional<mode_t> made_;
};

// Creates files and directories below one directory, every name new: a name that already
// exists there (a link included) is EEXIST, no link is followed, and only directories made
// by this value are entered again. Whatever the umask takes, the owner keeps full access to
// the directories made: files go into them.
class NewTree {
 public:
  explicit NewTree(int root) : root_(root) {}
  // Makes the directory `rel` ('/'-separated, "" for the root itself) and its missing
  // parents, each with `mode` before the umask; returns it opened.
  std::expected<Fd, IoError> make_dirs(std::string_view rel, unsigned mode = 0777);
  // Creates the file `rel` for writing (`mode` before the umask), its parents as make_dirs.
  std::expected<Fd, IoError> create_file(std::string_view rel, unsigned mode);

 private:
  int root_;
  std::set<std::string, std::less<>> made_;
  OwnerAccess owner_;
};

// What one run created below a directory, as paths relative to it: enough to remove it
// all again without listing a directory.
struct CreatedTree {
  std::vector<std::string> files;
  // Directories as a tree, each after its parent: a deep tree costs its names once, not
  // every ancestor's path again for each directory.
  struct Dir {
    std::uint32_t parent = kTop;  // an earlier index, or kTop: right below the root
    std::string name;
  };
  static constexpr std::uint32_t kTop = UINT32_MAX;
  std::vector<Dir> dirs;

  // A directory's path relative to the root.
  std::string dir_path(std::size_t i) const;
  // Adds a directory by its path relative to the root, below an earlier one or the root.
  void add_dir(std::string_view path);
};

// Removes the files of `made`, then its directories (deepest first), then `root` itself, on
// up to `workers` threads. False when anything could not be removed, which is then left as
// it is.
bool remove_created(const std::string& root, const CreatedTree& made, unsigned workers);

// A file written under a fresh temporary name beside `target` and moved into place only
// once complete and flushed; removed when the value goes, or by an interrupt, if it never
// got there.
class TempFile {
 public:
  // Created new (O_EXCL) with `mode` before the umask, open with `flags` (O_WRONLY, O_RDWR).
  static std::expected<TempFile, IoError> beside(const std::string& target, unsigned mode,
                                                 int flags = O_WRONLY);
  // As beside, with `bytes` written into it.
  static std::expected<TempFile, IoError> holding(const std::string& target, std::string_view bytes,
                                                  unsigned mode);
  TempFile(TempFile&& o) noexcept
      : fd_(std::move(o.fd_)),
        path_(std::move(o.path_)),
        target_(std::move(o.target_)),
        removal_(std::move(o.removal_)) {
    o.path_.clear();
  }
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  ~TempFile();

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // Flushes and closes the file, then renames it over the target (replacing what is there).
  std::expected<void, IoError> replace_target();
  // Flushes and closes the file, then links it at the target, which must not exist: an
  // existing file or link there is EEXIST and stays as it is.
  std::expected<void, IoError> link_as_target();

 private:
  TempFile(Fd fd, std::string path, std::string target, RemoveOnInterrupt removal)
      : fd_(std::move(fd)),
        path_(std::move(path)),
        target_(std::move(target)),
        removal_(std::move(removal)) {}
  std::expected<void, IoError> flush_and_close();
  Fd fd_;
  std::string path_;  // empty once moved into place
  std::string target_;
  RemoveOnInterrupt removal_;  // dropped once the file is in place or removed
};

// The file a rewrite of `path` replaces: `path` itself, or what its symbolic link names
// (resolved whole), so that the link stays. A dangling link is ENOENT.
std::expected<std::string, IoError> through_link(const std::string& path);

// Writes `bytes` as a new file at `path` through a TempFile linked into place: the file is
// whole or absent, and nothing at `path` is replaced or followed (EEXIST).
std::expected<void, IoError> write_new_file(const std::string& path, std::string_view bytes,
                                            unsigned mode);

// One read(2), retrying EINTR; 0 at the end of the data.
std::expected<std::size_t, IoError> read_some(int fd, char* buf, std::size_t size);
// Reads until `size` bytes arrived or the data ended; the count read.
std::expected<std::size_t, IoError> read_full(int fd, char* buf, std::size_t size);
// Writes every byte, retrying EINTR and short writes.
std::expected<void, IoError> write_all(int fd, std::string_view bytes);
// The positional forms, for files laid out by offset; the file position stays as it is.
// pread_full reads from `offset` until `size` bytes arrived or the file ended, retrying
// EINTR and short reads, and returns the count read: fewer than `size` only at the end of
// the file.
std::expected<std::size_t, IoError> pread_full(int fd, void* buf, std::size_t size,
                                               std::uint64_t offset);
std::expected<void, IoError> pwrite_all(int fd, const void* data, std::size_t size,
                                        std::uint64_t offset);

// Streams everything `fd` holds through one 64 KiB buffer into `sink`, which returns
// std::expected<void, E>; `on_io` turns a read failure into that E (by default E is
// IoError itself).
struct KeepIoError {
  IoError operator()(const IoError& e) const { return e; }
};
template <class Sink, class OnIo = KeepIoError>
auto stream_fd(int fd, Sink&& sink, OnIo on_io = {}) -> decltype(sink(std::string_view())) {
  // Not zeroed: a small file touches only the pages it fills.
  const auto buf = std::make_unique_for_overwrite<char[]>(kChunk);
  for (;;) {
    auto n = read_some(fd, buf.get(), kChunk);
    if (!n) return std::unexpected(on_io(n.error()));
    if (*n == 0) return {};
    if (auto r = sink(std::string_view(buf.get(), *n)); !r) return r;
  }
}

}  // namespace support
