/*
 * Reads, writes, copies and removes whole files and trees by path, on top of the descriptors and
 * loops of file.hpp. Failures come back as IoError values holding either an errno or a text of
 * their own, and callers here tell the two apart by a zero code. Both copies share one way to open
 * the source and one to fill the target, and differ in how the target is created. The remaining
 * functions create and list directories, take paths apart and answer simple stat questions.
 */
#include "support/io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "support/file.hpp"
#include "support/interrupt.hpp"
#include "support/text.hpp"

namespace support {

IoError IoError::from_errno(int code) {
  return IoError{code, {}};
}
// Code 0 marks an error that has its own text; display prints that text alone.
IoError IoError::custom(std::string text) {
  return IoError{0, std::move(text)};
}

// The system's text is looked up only here, from the stored code: on Linux, 2 gives "No such file
// or directory (os error 2)".
std::string IoError::display() const {
  if (os_code == 0) return message;
  return std::string(std::strerror(os_code)) + " (os error " + std::to_string(os_code) + ")";
}

// Asks the kernel to map the pages now instead of at first touch. The result is ignored because
// this is only advice: if refused, the pages fault in as usual.
void populate(void* p, std::size_t n) {
#ifdef MADV_POPULATE_WRITE
  // Without this, an unaligned `p` would still populate one page for an empty range.
  if (n == 0) return;
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Widened to whole pages: the pages around an allocation are mapped as well, and
  // populating them changes none of their bytes.
  const std::size_t into_page = reinterpret_cast<std::uintptr_t>(p) & (page - 1);
  // With 4096-byte pages, an offset of 100 into the page and n = 4000, this is 8195 rounded down
  // to 8192: two pages.
  const std::size_t length = (into_page + n + page - 1) & ~(page - 1);
  (void)::madvise(static_cast<char*>(p) - into_page, length, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)n;
#endif
}

std::expected<std::string, IoError> read_file(const std::string& path, std::uint64_t limit) {
  auto f = open_regular(path);
  if (!f) return std::unexpected(f.error());
  const auto too_large = [&] {
    return std::unexpected(
        IoError::custom("file too large (limit " + std::to_string(limit) + " bytes)"));
  };
  struct stat st;
  if (::fstat(f->get(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  // Refuses a file already too large before reading any of it; a file of exactly `limit` bytes
  // passes.
  if (static_cast<std::uint64_t>(st.st_size) > limit) return too_large();
  std::string out;
  bool over = false;
  // The size can change while the file is read; the limit holds for what arrives.
  auto done = stream_fd(f->get(), [&](std::string_view chunk) -> std::expected<void, IoError> {
    // `out` never grows past `limit`, so the subtraction cannot wrap. With a limit of 10 and 8
    // bytes held, a chunk of 3 exceeds the 2 left.
    if (chunk.size() > limit - out.size()) {
      over = true;
      // This error only stops stream_fd; `over` carries the real reason, so it is tested before
      // `done`.
      return std::unexpected(IoError{});
    }
    out.append(chunk);
    return {};
  });
  if (over) return too_large();
  if (!done) return std::unexpected(done.error());
  return out;
}

std::expected<std::string, IoError> read_text_file(const std::string& path, std::uint64_t limit) {
  auto bytes = read_file(path, limit);
  if (!bytes) return bytes;
  // Checked on the whole content, so a character split between two read chunks does no harm.
  if (!is_valid_utf8(*bytes)) return std::unexpected(IoError::custom(std::string(kNotUtf8)));
  return bytes;
}

// Truncates and writes in place: a failure after the open leaves the file incomplete, where
// write_file_atomic keeps the old one. `mode` counts only when the file is created.
std::expected<void, IoError> write_file(const std::string& path, std::string_view bytes,
                                        unsigned mode) {
  auto f = open_file(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!f) return std::unexpected(f.error());
  if (auto w = write_all(f->get(), bytes); !w) return w;
  // Closed explicitly, because the destructor of Fd has no way to report a failure.
  return f->close();
}

std::expected<void, IoError> write_file_atomic(const std::string& path, std::string_view bytes,
                                               unsigned mode) {
  // The temporary file is removed on failure, and by an interrupt, until it is in place.
  auto tmp = TempFile::holding(path, bytes, mode);
  if (!tmp) return std::unexpected(tmp.error());
  // The rename replaces the name itself, so a symbolic link at `path` becomes a regular file.
  return tmp->replace_target();
}

namespace {

std::expected<Fd, IoError> open_copy_source(const std::string& from) {
  auto in = open_regular(from);
  if (!in) {
    const IoError& e = in.error();
    // A directory arrives as EISDIR, other non-regular files as a text with code 0; both get the
    // one message. Other errors pass through unchanged.
    if (e.os_code == EISDIR || (e.os_code == 0 && e.message == kNotRegular))
      return std::unexpected(IoError::custom("the source path is not a regular file"));
    return std::unexpected(e);
  }
  return in;
}

// Streams the source into the new file, then gives it the source's permission bits (the
// umask may have narrowed them at creation) and closes it, so a failed close is seen.
std::expected<void, IoError> fill_copy(const Fd& in, Fd& out, mode_t mode) {
  auto copied =
      stream_fd(in.get(), [&](std::string_view chunk) { return write_all(out.get(), chunk); });
  if (!copied) return copied;
  // fchmod ignores the umask: a 0664 source copied under umask 022 is created 0644 and becomes
  // 0664 here.
  if (::fchmod(out.get(), mode) != 0) return std::unexpected(IoError::from_errno(errno));
  return out.close();
}

}  // namespace

// The tree refuses an existing name with EEXIST, so the target can never be the source and needs
// no check for it.
std::expected<void, IoError> copy_file_new(const std::string& from, NewTree& tree,
                                           std::string_view rel) {
  auto in = open_copy_source(from);
  if (!in) return std::unexpected(in.error());
  struct stat src;
  if (::fstat(in->get(), &src) != 0) return std::unexpected(IoError::from_errno(errno));
  // Keeps the permission, set-ID and sticky bits and drops the file type.
  const mode_t mode = src.st_mode & 07777;
  auto out = tree.create_file(rel, mode);
  if (!out) return std::unexpected(out.error());
  return fill_copy(*in, *out, mode);
}

std::expected<void, IoError> copy_file(const std::string& from, const std::string& to) {
  auto in = open_copy_source(from);
  if (!in) return std::unexpected(in.error());
  struct stat src;
  if (::fstat(in->get(), &src) != 0) return std::unexpected(IoError::from_errno(errno));
  // Truncating the source through another name would destroy it.
  struct stat dst;
  // Must come before the open below, whose O_TRUNC would empty the source. stat follows links, so
  // a hard or symbolic link to the source matches too, and the copy counts as done.
  if (::stat(to.c_str(), &dst) == 0 && dst.st_dev == src.st_dev && dst.st_ino == src.st_ino)
    return {};
  const mode_t mode = src.st_mode & 07777;
  auto out = open_file(to, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!out) return std::unexpected(out.error());
  return fill_copy(*in, *out, mode);
}

// Tries the whole path first and climbs only when a parent is missing, so an existing parent costs
// one mkdir. An empty path is a success.
std::expected<void, IoError> create_dir_all(const std::string& path) {
  if (path.empty()) return {};
  if (auto ok = refuse_nul(path); !ok) return ok;
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  // Saved because is_dir calls stat, which may overwrite errno.
  int e = errno;
  if (is_dir(path)) return {};
  if (e != ENOENT) return std::unexpected(IoError::from_errno(e));
  // Create the parent first, then retry.
  std::string parent = path;
  while (!parent.empty() && parent.back() == '/') parent.pop_back();
  auto slash = parent.rfind('/');
  if (slash == std::string::npos) return std::unexpected(IoError::from_errno(e));
  // "a/b/" has become "a" here; "/a" leaves nothing, which ends the climb at the root.
  parent.resize(slash);
  if (!parent.empty()) {
    auto p = create_dir_all(parent);
    if (!p) return p;
  }
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  e = errno;  // before the test below, which sets its own
  // Someone else may have made the directory since the first attempt; that is a success as well.
  if (is_dir(path)) return {};
  return std::unexpected(IoError::from_errno(e));
}

// Names come without the directory, in the order readdir gives them, unsorted.
std::expected<std::vector<std::string>, IoError> list_dir(const std::string& path) {
  // Closed however the listing ends, an exception included.
  const std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(path.c_str()), ::closedir);
  if (!d) return std::unexpected(IoError::from_errno(errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d.get())) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  return names;
}

void remove_all_quiet(const std::string& path) noexcept {
  try {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    // Refused within a directory its owner may not write: removed below, which gives the
    // owner that right first.
    if (!ec) return;
  } catch (...) {  // NOLINT(bugprone-empty-catch): out of memory, removed below
  }
  remove_tree(path);
}

// "a/b/" and "a//b" both give "a", a bare "a" gives an empty string, and "/a" and "/" give "/".
std::string parent_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  // Empty here means the only slash found was the leading one, so the root is returned.
  return std::string(parent.empty() ? path.substr(0, 1) : parent);
}

// Follows links, and any stat failure counts as no.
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

// An empty `dir` gives `name` alone, and "a" and "a/" both join with "b" to "a/b". A leading slash
// in `name` is not treated specially.
std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

std::int64_t now_seconds() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // A clock set before 1970 gives 0, so callers never see a negative time.
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

}  // namespace support
