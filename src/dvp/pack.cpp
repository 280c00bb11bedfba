#include "dvp/pack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "dvp/format.hpp"
#include "dvp/hash.hpp"
#include "support/io.hpp"
#include "support/text.hpp"
#include "support/zip.hpp"

namespace dvp {

namespace {

using DirId = std::pair<dev_t, ino_t>;

// The walker keeps the directories on the current path so that a symbolic-link cycle is
// not descended into again (it would repeat files under ever longer paths).
Result<void> walk(const std::string& root, const std::string& dir, FileList& list,
                  std::set<DirId>& on_path) {
  auto names = support::list_dir(dir);
  if (!names) return std::unexpected(DvpError::io(names.error()));
  std::sort(names->begin(), names->end());
  for (const auto& raw : *names) {
    std::string full = support::join_path(dir, raw);
    struct stat st;
    if (::stat(full.c_str(), &st) != 0) continue;  // dangling link and the like
    if (S_ISDIR(st.st_mode)) {
      DirId id{st.st_dev, st.st_ino};
      if (on_path.contains(id)) continue;
      on_path.insert(id);
      auto r = walk(root, full, list, on_path);
      on_path.erase(id);
      if (!r) return r;
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    std::string name = support::utf8_lossy(raw);
    if (name == "manifest.json" || name == "signature.json") continue;
    std::string lower = support::to_lower_ascii(name);
    if (lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".dvp") == 0) continue;
    // `full` always begins with `root` plus a separator, since the walk starts there.
    std::string rel = full.substr(root.size());
    while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
    rel = support::utf8_lossy(rel);
    std::replace(rel.begin(), rel.end(), '\\', '/');
    auto path = normalize_pkg_path(rel);
    if (!path) return std::unexpected(path.error());
    list.emplace_back(std::move(*path), std::move(full));
  }
  return {};
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

DvpError zip_failure(const support::zip::Failure& f) {
  if (const auto* io = std::get_if<support::IoError>(&f)) return DvpError::io(*io);
  return DvpError::zip(std::get<support::zip::ZipError>(f).text);
}

std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return path.substr(0, slash);
}

}  // namespace

Result<void> collect_files(const std::string& root, const std::string& dir, FileList& list) {
  std::set<DirId> on_path;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) on_path.insert({st.st_dev, st.st_ino});
  return walk(root, dir, list, on_path);
}

Result<PackResult> pack_dir(const std::string& dir, const SigningKey& key, const std::string& out) {
  auto manifest_bytes = support::read_file(support::join_path(dir, "manifest.json"));
  if (!manifest_bytes)
    return std::unexpected(DvpError::format(
        fmt::format("缺少 {}: {}", "manifest.json", manifest_bytes.error().display())));
  auto manifest = DvpManifest::parse(*manifest_bytes);
  if (!manifest) return std::unexpected(manifest.error());
  std::string manifest_sha = sha256_hex(*manifest_bytes);

  FileList list;
  if (auto r = collect_files(dir, dir, list); !r) return std::unexpected(r.error());
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  // Every digest is computed before the output file exists.
  std::vector<FileHash> rows;
  rows.reserve(list.size());
  for (const auto& [pkg_path, src] : list) {
    int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(DvpError::io(support::IoError::from_errno(errno)));
    auto digest = sha256_hex_reader(fd);
    if (!digest) return std::unexpected(DvpError::io(digest.error()));
    rows.push_back({pkg_path, std::move(*digest)});
  }

  std::string payload = canonical_payload(manifest_sha, rows);
  SignatureBlock block;
  block.algorithm = "ed25519";
  block.key_id = key_id_of(key.public_key);
  block.pubkey = encode_pubkey(key.public_key);
  block.signed_at = support::now_seconds();
  block.manifest_sha256 = manifest_sha;
  block.files = std::move(rows);
  block.signature = sign_payload(key, payload);
  std::string block_json = block.to_json();

  if (std::string parent = parent_of(out); !parent.empty()) {
    if (auto made = support::create_dir_all(parent); !made)
      return std::unexpected(DvpError::io(made.error()));
  }
  int out_fd = ::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out_fd < 0) return std::unexpected(DvpError::io(support::IoError::from_errno(errno)));
  support::zip::Writer zip(out_fd);

  if (auto s = zip.start_entry("manifest.json"); !s) return std::unexpected(zip_failure(s.error()));
  if (auto w = zip.write(*manifest_bytes); !w) return std::unexpected(DvpError::io(w.error()));

  std::string buf(support::kChunk, '\0');
  for (const auto& [pkg_path, src] : list) {
    if (auto s = zip.start_entry(pkg_path); !s) return std::unexpected(zip_failure(s.error()));
    Fd in{::open(src.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) return std::unexpected(DvpError::io(support::IoError::from_errno(errno)));
    for (;;) {
      ssize_t n = ::read(in.fd, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(DvpError::io(support::IoError::from_errno(errno)));
      }
      if (n == 0) break;
      if (auto w = zip.write(std::string_view(buf.data(), static_cast<std::size_t>(n))); !w)
        return std::unexpected(DvpError::io(w.error()));
    }
  }

  if (auto s = zip.start_entry("signature.json"); !s) return std::unexpected(zip_failure(s.error()));
  if (auto w = zip.write(block_json); !w) return std::unexpected(DvpError::io(w.error()));
  if (auto f = zip.finish(); !f) return std::unexpected(DvpError::zip(support::zip::display(f.error())));

  return PackResult{manifest->name, manifest->version, static_cast<std::uint64_t>(list.size())};
}

}  // namespace dvp
