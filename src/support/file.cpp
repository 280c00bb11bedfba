#include "support/file.hpp"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <string>

#include "support/workers.hpp"

namespace support {

namespace {

std::unexpected<IoError> os_error(int code) {
  return std::unexpected(IoError::from_errno(code));
}

int link_flag(Links links) {
  return links == Links::Refuse ? O_NOFOLLOW : 0;
}

// mkdir(2) of `path` with `mode`, its missing parents made first (0777 before the umask): a
// TMPDIR that does not exist yet is made as any other missing directory would be.
std::expected<void, IoError> make_dir_and_parents(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) return {};
  if (errno != ENOENT) return os_error(errno);
  std::string_view parent = path;
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  const std::size_t slash = parent.rfind('/');
  if (slash == std::string_view::npos) return os_error(ENOENT);
  parent = parent.substr(0, slash == 0 ? 1 : slash);
  if (auto made = create_dir_all(std::string(parent)); !made) return made;
  if (::mkdir(path.c_str(), mode) != 0) return os_error(errno);
  return {};
}

// Takes a name just created away again unless kept: until its owner holds it, a failure,
// an exception included, would leave it where nobody knows to remove it.
class UndoCreate {
 public:
  // `flags` as for unlinkat: 0 for a file, AT_REMOVEDIR for a directory.
  UndoCreate(const std::string& path, int flags) : path_(path), flags_(flags) {}
  UndoCreate(const UndoCreate&) = delete;
  UndoCreate& operator=(const UndoCreate&) = delete;
  ~UndoCreate() {
    if (!kept_) ::unlinkat(AT_FDCWD, path_.c_str(), flags_);
  }
  void keep() { kept_ = true; }

 private:
  const std::string& path_;
  int flags_;
  bool kept_ = false;
};

}  // namespace

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::expected<void, IoError> Fd::close() {
  const int fd = release();
  if (fd >= 0 && ::close(fd) != 0) return os_error(errno);
  return {};
}

std::expected<void, IoError> refuse_nul(std::string_view path) {
  if (path.find('\0') == std::string_view::npos) return {};
  return std::unexpected(IoError::custom(std::string(kNulInPath)));
}

std::expected<Fd, IoError> open_at(int dir, const std::string& path, int flags, unsigned mode,
                                   Links links) {
  if (auto ok = refuse_nul(path); !ok) return std::unexpected(ok.error());
  for (;;) {
    const int fd = ::openat(dir, path.c_str(), flags | O_CLOEXEC | link_flag(links), mode);
    if (fd >= 0) return Fd(fd);
    if (errno != EINTR) return os_error(errno);
  }
}

std::expected<Fd, IoError> open_regular_at(int dir, const std::string& path, Links links) {
  auto fd = open_at(dir, path, O_RDONLY | O_NONBLOCK, 0, links);
  if (!fd) return fd;
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return os_error(errno);
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::custom(std::string(kNotRegular)));
  const int fl = ::fcntl(fd->get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd->get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return os_error(errno);
  return fd;
}

std::expected<Fd, IoError> open_dir_at(int dir, const std::string& path, Links links) {
  return open_at(dir, path, O_RDONLY | O_DIRECTORY, 0, links);
}

std::expected<Fd, IoError> make_private_dir(const std::string& path, RemoveOnInterrupt* removal) {
  // Made and registered in one step: an interrupt finds it registered or not yet made, and
  // a directory someone else made at the name is never registered.
  HoldInterrupts hold;
  if (auto made = make_dir_and_parents(path, 0700); !made) return std::unexpected(made.error());
  UndoCreate undo(path, AT_REMOVEDIR);
  RemoveOnInterrupt registered;
  if (removal != nullptr) registered = RemoveOnInterrupt(path, Removal::Tree);
  auto dir = open_dir_at(AT_FDCWD, path, Links::Refuse);
  if (!dir) return dir;
  // The umask may have taken the owner's own bits away.
  if (::fchmod(dir->get(), 0700) != 0) return os_error(errno);
  if (removal != nullptr) *removal = std::move(registered);
  undo.keep();
  return dir;
}

std::expected<Fd, IoError> NewTree::make_dirs(std::string_view rel, unsigned mode) {
  auto cur = open_dir_at(root_, ".");
  if (!cur) return cur;
  std::size_t end = 0;
  while (end < rel.size()) {
    const std::size_t slash = rel.find('/', end);
    const std::size_t next = slash == std::string_view::npos ? rel.size() : slash;
    const std::string name(rel.substr(end, next - end));
    const std::string_view prefix = rel.substr(0, next);
    end = next + 1;
    if (name.empty() || name == ".") continue;
    if (!made_.contains(prefix)) {
      if (::mkdirat(cur->get(), name.c_str(), mode) != 0) return os_error(errno);
      made_.emplace(prefix);
      if (auto kept = owner_.restore(cur->get(), name.c_str()); !kept)
        return std::unexpected(kept.error());
    }
    auto sub = open_dir_at(cur->get(), name, Links::Refuse);
    if (!sub) return sub;
    *cur = std::move(*sub);
  }
  return cur;
}

std::expected<void, IoError> OwnerAccess::restore(int dir, const char* name) {
  if (!made_) {
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return os_error(errno);
    made_ = st.st_mode & 07777;
  }
  if (restoring() && ::fchmodat(dir, name, *made_ | 0700, 0) != 0) return os_error(errno);
  return {};
}

std::expected<Fd, IoError> NewTree::create_file(std::string_view rel, unsigned mode) {
  const std::size_t slash = rel.rfind('/');
  auto dir = make_dirs(slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash));
  if (!dir) return dir;
  const std::string name(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  return open_at(dir->get(), name, O_WRONLY | O_CREAT | O_EXCL, mode, Links::Refuse);
}

std::string CreatedTree::dir_path(std::size_t i) const {
  std::size_t len = 0;
  for (std::uint32_t k = static_cast<std::uint32_t>(i); k != kTop; k = dirs[k].parent)
    len += dirs[k].name.size() + 1;
  std::string path(len - 1, '/');
  for (std::uint32_t k = static_cast<std::uint32_t>(i); k != kTop; k = dirs[k].parent) {
    len -= dirs[k].name.size() + 1;
    path.replace(len, dirs[k].name.size(), dirs[k].name);
  }
  return path;
}

void CreatedTree::add_dir(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  std::uint32_t parent = kTop;
  if (slash != std::string_view::npos) {
    const std::string_view up = path.substr(0, slash);
    for (std::size_t k = dirs.size(); k-- > 0;) {
      if (dir_path(k) == up) {
        parent = static_cast<std::uint32_t>(k);
        break;
      }
    }
  }
  dirs.push_back({parent, std::string(path.substr(slash + 1))});
}

bool remove_created(const std::string& root, const CreatedTree& made, unsigned workers) {
  auto dir = open_dir_at(AT_FDCWD, root, Links::Refuse);
  if (!dir) return false;
  const int fd = dir->get();
  std::atomic<bool> ok{true};
  // The files of one directory lie together in the list; taking them in runs keeps the
  // threads in different directories.
  parallel_for(made.files.size(), workers, 32, [&](std::size_t i) {
    if (::unlinkat(fd, made.files[i].c_str(), 0) != 0) ok = false;
  });
  std::vector<std::size_t> depth(made.dirs.size());
  for (std::size_t i = 0; i < depth.size(); ++i) {
    const std::uint32_t parent = made.dirs[i].parent;
    depth[i] = parent == CreatedTree::kTop ? 0 : depth[parent] + 1;
  }
  std::vector<std::size_t> order(made.dirs.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return depth[a] > depth[b]; });
  // One depth at a time, deepest first: a directory goes once everything below it has.
  // Threads only for many at once: where freeing a directory's block waits for the device,
  // those waits come one after another whoever asks.
  for (std::size_t at = 0; at < order.size();) {
    std::size_t end = at;
    while (end < order.size() && depth[order[end]] == depth[order[at]]) ++end;
    parallel_for(end - at, workers, 16, [&](std::size_t k) {
      if (::unlinkat(fd, made.dir_path(order[at + k]).c_str(), AT_REMOVEDIR) != 0) ok = false;
    });
    at = end;
  }
  dir->reset();
  return ok && ::rmdir(root.c_str()) == 0;
}

std::expected<TempFile, IoError> TempFile::beside(const std::string& target, unsigned mode,
                                                  int flags) {
  std::random_device rd;
  // O_EXCL under a fresh random name: nothing there is ever reused, and the mode gets the
  // umask exactly as a plain create would.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string tmp = target + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(rd());
    // Created and registered in one step, so that an interrupt never misses it.
    HoldInterrupts hold;
    auto fd = open_file(tmp, flags | O_CREAT | O_EXCL, mode, Links::Refuse);
    if (fd) {
      UndoCreate undo(tmp, 0);
      RemoveOnInterrupt removal(tmp, Removal::File);
      TempFile made(std::move(*fd), tmp, target, std::move(removal));
      undo.keep();
      return made;
    }
    if (fd.error().os_code != EEXIST) return std::unexpected(fd.error());
  }
  return os_error(EEXIST);
}

std::expected<TempFile, IoError> TempFile::holding(const std::string& target,
                                                   std::string_view bytes, unsigned mode) {
  auto tmp = beside(target, mode);
  if (!tmp) return tmp;
  if (auto w = write_all(tmp->fd(), bytes); !w) return std::unexpected(w.error());
  return tmp;
}

TempFile::~TempFile() {
  fd_.reset();
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::expected<void, IoError> TempFile::flush_and_close() {
  if (::fsync(fd_.get()) != 0) return os_error(errno);
  return fd_.close();
}

std::expected<void, IoError> TempFile::replace_target() {
  if (auto r = flush_and_close(); !r) return r;
  // The registration goes with the rename, so that an interrupt never removes the
  // finished file in its place.
  HoldInterrupts hold;
  if (::rename(path_.c_str(), target_.c_str()) != 0) return os_error(errno);
  removal_.release();
  path_.clear();
  return {};
}

std::expected<void, IoError> TempFile::link_as_target() {
  if (auto r = flush_and_close(); !r) return r;
  // link(2) never replaces and never follows the new name; the temporary name goes
  // either way (the destructor). A file system without hard links may still rename
  // without replacing.
  if (::link(path_.c_str(), target_.c_str()) == 0) return {};
  const int e = errno;
  if (e != EPERM && e != EOPNOTSUPP && e != EMLINK) return os_error(e);
  HoldInterrupts hold;
  if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) != 0)
    return os_error(errno);
  removal_.release();
  path_.clear();
  return {};
}

std::expected<std::string, IoError> through_link(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return os_error(errno);
  std::string target = real;
  std::free(real);
  return target;
}

std::expected<void, IoError> write_new_file(const std::string& path, std::string_view bytes,
                                            unsigned mode) {
  auto tmp = TempFile::holding(path, bytes, mode);
  if (!tmp) return std::unexpected(tmp.error());
  return tmp->link_as_target();
}

std::expected<std::size_t, IoError> read_some(int fd, char* buf, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buf, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return os_error(errno);
  }
}

std::expected<std::size_t, IoError> read_full(int fd, char* buf, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    auto n = read_some(fd, buf + got, size - got);
    if (!n) return n;
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

std::expected<void, IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Single calls stay below 1 GiB, which every kernel transfers whole or in part.
constexpr std::size_t kMaxIo = std::size_t{1} << 30;

std::expected<std::size_t, IoError> pread_full(int fd, void* buf, std::size_t size,
                                               std::uint64_t offset) {
  auto* p = static_cast<unsigned char*>(buf);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n =
        ::pread(fd, p + got, std::min(size - got, kMaxIo), static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

std::expected<void, IoError> pwrite_all(int fd, const void* data, std::size_t size,
                                        std::uint64_t offset) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, p, std::min(size, kMaxIo), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    p += n;
    offset += static_cast<std::uint64_t>(n);
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace support
