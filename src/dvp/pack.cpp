#include "dvp/pack.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <utility>

#include "dvp/format.hpp"
#include "dvp/hash.hpp"
#include "dvp/limits.hpp"
#include "dvp/pack_files.hpp"
#include "dvp/settings.hpp"
#include "support/file.hpp"
#include "support/io.hpp"
#include "support/text.hpp"
#include "support/walk.hpp"
#include "support/zip.hpp"

namespace dvp {

namespace {

// Artifact files only: the package's own metadata and other packages stay out.
bool is_artifact(const std::string& name) {
  if (name == "manifest.json" || name == "signature.json") return false;
  std::string lower = support::to_lower_ascii(name);
  return !(lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".dvp") == 0);
}

// Metadata that a reader would refuse to hold is not written either.
Result<void> within_cap(std::string_view name, std::uint64_t size, std::uint64_t cap) {
  if (size <= cap) return {};
  return std::unexpected(DvpError::limit(fmt::format("{} {}B 超上限 {}B", name, size, cap)));
}

Result<void> add_bytes(support::zip::Writer& zip, std::string_view name, std::string_view bytes) {
  if (auto s = zip.start_entry(name); !s) return std::unexpected(zip_failure(s.error()));
  if (auto w = zip.write(bytes); !w) return std::unexpected(io_error(w.error()));
  return {};
}

}  // namespace

Result<void> collect_files(const std::string& root, const std::string& dir, FileList& list) {
  support::TreeVisitor<DvpError> visitor;
  visitor.unlisted = [](const std::string&, const support::IoError& e) -> Result<void> {
    return std::unexpected(io_error(e));
  };
  visitor.file = [&](const support::TreeEntry& e) -> Result<void> {
    if (e.kind != support::EntryKind::Regular) return {};
    if (!is_artifact(support::utf8_lossy(e.name))) return {};
    // The path always begins with `root` plus a separator, since the walk starts there.
    std::string rel = e.path.substr(root.size());
    while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
    rel = support::utf8_lossy(rel);
    std::replace(rel.begin(), rel.end(), '\\', '/');
    auto path = normalize_pkg_path(rel);
    if (!path) return std::unexpected(path.error());
    list.emplace_back(std::move(*path), e.path);
    return {};
  };
  return support::walk_tree(dir, support::ListOrder::Sorted, visitor);
}

Result<PackResult> v0::pack_dir(const std::string& dir, const SigningKey& key,
                                const std::string& out, const Settings& settings) {
  auto manifest_bytes = support::read_file(support::join_path(dir, "manifest.json"));
  if (!manifest_bytes)
    return std::unexpected(DvpError::format(
        fmt::format("缺少 {}: {}", "manifest.json", manifest_bytes.error().display())));
  auto manifest = DvpManifest::parse(*manifest_bytes);
  if (!manifest) return std::unexpected(manifest.error());
  if (auto r = within_cap("manifest.json", manifest_bytes->size(), kManifestCap); !r)
    return std::unexpected(r.error());
  std::string manifest_sha = sha256_hex(*manifest_bytes);

  FileList list;
  if (auto r = collect_files(dir, dir, list); !r) return std::unexpected(r.error());
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  // Every digest is computed before the output file exists.
  const unsigned workers = workers_of(settings);
  auto digests = digest_files(list, seed_b64(key), workers);
  if (!digests) return std::unexpected(digests.error());
  std::vector<FileHash> rows = std::move(digests->rows);

  std::string payload = canonical_payload(manifest_sha, rows);
  SignatureBlock block;
  block.algorithm = "ed25519";
  block.key_id = key_id_of(key.public_key);
  block.pubkey = encode_pubkey(key.public_key);
  auto signed_at = signing_time();
  if (!signed_at) return std::unexpected(signed_at.error());
  block.signed_at = *signed_at;
  block.manifest_sha256 = manifest_sha;
  block.files = std::move(rows);
  block.signature = sign_payload(key, payload);
  std::string block_json = block.to_json();
  if (auto r = within_cap("signature.json", block_json.size(), kSignatureCap); !r)
    return std::unexpected(r.error());

  if (auto ok = support::refuse_nul(out); !ok) return std::unexpected(io_error(ok.error()));
  if (std::string parent = support::parent_of(out); !parent.empty()) {
    if (auto made = support::create_dir_all(parent); !made)
      return std::unexpected(io_error(made.error()));
  }
  // Written under a temporary name beside the output and renamed into place only when
  // finished and flushed, so a failure leaves whatever was at `out` as it was. A package
  // already there keeps its permission bits; a link there keeps pointing at the package.
  // A name ending in a slash can only be a directory, which no package replaces.
  if (out.ends_with('/')) return std::unexpected(io_error(support::IoError::from_errno(EISDIR)));
  auto target = support::through_link(out);
  if (!target) return std::unexpected(io_error(target.error()));
  // Nor does a package replace a directory at the name, "." and ".." included (renaming
  // over those would fail with EBUSY instead).
  if (support::is_dir(*target))
    return std::unexpected(io_error(support::IoError::from_errno(EISDIR)));
  // Writes the archive into `fd`, which the writer takes over.
  auto write_archive = [&](int fd) -> Result<void> {
    support::zip::Writer zip(fd);
    if (auto r = add_bytes(zip, "manifest.json", *manifest_bytes); !r) return r;
    if (auto w = write_file_entries(zip, list, digests->sizes, workers); !w) return w;
    if (auto r = add_bytes(zip, "signature.json", block_json); !r) return r;
    if (auto f = zip.finish(); !f)
      return std::unexpected(DvpError::zip(support::zip::display(f.error())));
    return {};
  };
  // A device or a pipe at the name (/dev/null, say) is written into, as opening the name
  // for writing does: only a file is ever replaced, never the node itself.
  struct stat old;
  const bool exists = ::stat(target->c_str(), &old) == 0;
  if (exists && !S_ISREG(old.st_mode)) {
    auto node = support::open_file(*target, O_WRONLY | O_TRUNC);
    if (!node) return std::unexpected(io_error(node.error()));
    if (auto w = write_archive(node->release()); !w) return std::unexpected(w.error());
  } else {
    auto tmp = support::TempFile::beside(*target, 0666, O_RDWR);
    if (!tmp) return std::unexpected(io_error(tmp.error()));
    if (exists && ::fchmod(tmp->fd(), old.st_mode & 07777) != 0)
      return std::unexpected(io_error(support::IoError::from_errno(errno)));
    // The writer closes its own descriptor; the temporary file keeps one for the flush.
    const int zip_fd = ::fcntl(tmp->fd(), F_DUPFD_CLOEXEC, 0);
    if (zip_fd < 0) return std::unexpected(io_error(support::IoError::from_errno(errno)));
    if (auto w = write_archive(zip_fd); !w) return std::unexpected(w.error());
    if (auto r = tmp->replace_target(); !r) return std::unexpected(io_error(r.error()));
  }

  return PackResult{manifest->name, manifest->version, static_cast<std::uint64_t>(list.size())};
}

Result<std::int64_t> signing_time() {
  const char* value = std::getenv("SOURCE_DATE_EPOCH");
  if (value == nullptr) return support::now_seconds();
  const std::string_view text(value);
  const char* end = text.data() + text.size();
  std::int64_t seconds = 0;
  // from_chars alone would take a leading '-'.
  const bool digits = !text.empty() && text.front() >= '0' && text.front() <= '9';
  if (const auto r = std::from_chars(text.data(), end, seconds);
      !digits || r.ec != std::errc() || r.ptr != end)
    return std::unexpected(
        DvpError::format(fmt::format("SOURCE_DATE_EPOCH 无效: {}", support::utf8_lossy(text))));
  return seconds;
}

}  // namespace dvp
