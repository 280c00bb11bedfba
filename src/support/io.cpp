#include "support/io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include "support/text.hpp"

namespace support {

IoError IoError::from_errno(int code) { return IoError{code, {}}; }
IoError IoError::custom(std::string text) { return IoError{0, std::move(text)}; }

std::string IoError::display() const {
  if (os_code == 0) return message;
  return std::string(std::strerror(os_code)) + " (os error " + std::to_string(os_code) + ")";
}

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::expected<void, IoError> write_all_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::expected<std::string, IoError> read_file(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return std::unexpected(IoError::from_errno(errno));
  std::string out;
  char buf[kChunk];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<std::string, IoError> read_text_file(const std::string& path) {
  auto bytes = read_file(path);
  if (!bytes) return bytes;
  if (!is_valid_utf8(*bytes)) return std::unexpected(IoError::custom(std::string(kNotUtf8)));
  return bytes;
}

std::expected<void, IoError> write_file(const std::string& path, std::string_view bytes,
                                        unsigned mode) {
  Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode)};
  if (f.fd < 0) return std::unexpected(IoError::from_errno(errno));
  auto w = write_all_fd(f.fd, bytes);
  if (!w) return w;
  int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

std::expected<void, IoError> write_file_atomic(const std::string& path, std::string_view bytes,
                                               unsigned mode) {
  std::random_device rd;
  std::string tmp;
  int fd = -1;
  // O_EXCL with a fresh random name: the mode then gets the umask exactly as a plain
  // create would.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(rd());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return std::unexpected(IoError::from_errno(errno));
  }
  if (fd < 0) return std::unexpected(IoError::from_errno(EEXIST));
  auto fail = [&](int code) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(IoError::from_errno(code));
  };
  if (auto w = write_all_fd(fd, bytes); !w) return fail(w.error().os_code);
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(IoError::from_errno(e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(IoError::from_errno(e));
  }
  return {};
}

std::expected<void, IoError> copy_file(const std::string& from, const std::string& to) {
  // O_NONBLOCK so that a FIFO cannot hang the copy before it is refused below.
  Fd in{::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (in.fd < 0) return std::unexpected(IoError::from_errno(errno));
  struct stat src;
  if (::fstat(in.fd, &src) != 0) return std::unexpected(IoError::from_errno(errno));
  if (!S_ISREG(src.st_mode))
    return std::unexpected(IoError::custom("the source path is not a regular file"));
  // Truncating the source through another name would destroy it.
  struct stat dst;
  if (::stat(to.c_str(), &dst) == 0 && dst.st_dev == src.st_dev && dst.st_ino == src.st_ino)
    return {};
  const mode_t mode = src.st_mode & 07777;
  Fd out{::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode)};
  if (out.fd < 0) return std::unexpected(IoError::from_errno(errno));
  std::string buf(kChunk, '\0');
  for (;;) {
    ssize_t n = ::read(in.fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) break;
    if (auto w = write_all_fd(out.fd, std::string_view(buf.data(), static_cast<std::size_t>(n)));
        !w)
      return w;
  }
  if (::fchmod(out.fd, mode) != 0) return std::unexpected(IoError::from_errno(errno));
  int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

std::expected<void, IoError> create_dir_all(const std::string& path) {
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int e = errno;
  if (is_dir(path)) return {};
  if (e != ENOENT) return std::unexpected(IoError::from_errno(e));
  // Create the parent first, then retry.
  std::string parent = path;
  while (!parent.empty() && parent.back() == '/') parent.pop_back();
  auto slash = parent.rfind('/');
  if (slash == std::string::npos) return std::unexpected(IoError::from_errno(e));
  parent.resize(slash);
  if (!parent.empty()) {
    auto p = create_dir_all(parent);
    if (!p) return p;
  }
  if (::mkdir(path.c_str(), 0777) == 0 || is_dir(path)) return {};
  return std::unexpected(IoError::from_errno(errno));
}

std::expected<std::vector<std::string>, IoError> list_dir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return std::unexpected(IoError::from_errno(errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

void remove_all_quiet(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::expected<std::uint64_t, IoError> file_size(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string temp_dir() {
  const char* t = std::getenv("TMPDIR");
  if (t && *t) return t;
  return "/tmp";
}

std::int64_t now_seconds() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

}  // namespace support
