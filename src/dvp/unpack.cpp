#include "dvp/unpack.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "dvp/hash.hpp"
#include "dvp/sign.hpp"

namespace dvp {

namespace zip = support::zip;

namespace {

constexpr std::string_view kManifest = "manifest.json";
constexpr std::string_view kSignature = "signature.json";
constexpr std::string_view kAlgorithm = "ed25519";
constexpr std::string_view kInflatedTooMuch = "实际解压量超上限（头声明不实）";

DvpError from_failure(const zip::Failure& f) {
  if (const auto* io = std::get_if<support::IoError>(&f)) return DvpError::io(*io);
  return DvpError::zip(std::get<zip::ZipError>(f).text);
}

// Removes the verification directory however the unpack ends.
struct TempDirGuard {
  std::string path;
  ~TempDirGuard() { support::remove_all_quiet(path); }
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::uint64_t random_u64() {
  std::uint64_t seed = 0;
  auto* p = reinterpret_cast<unsigned char*>(&seed);
  std::size_t got = 0;
  while (got < sizeof seed) {
    ssize_t n = ::getrandom(p + got, sizeof seed - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof seed) {
    // Only a missing getrandom lands here; the name need only differ between runs.
    seed ^=
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (static_cast<std::uint64_t>(::getpid()) << 32);
  }
  std::mt19937_64 gen(seed);
  return gen();
}

Result<void> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(DvpError::io(support::IoError::from_errno(errno)));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

std::string parent_of(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

// Streams one artifact entry into `target` and its digest through `buf`, counting every
// inflated byte against the budget before it reaches the disk.
Result<std::string> extract_entry(zip::EntryReader& reader, const std::string& target,
                                  std::vector<char>& buf, std::uint64_t& total,
                                  std::uint64_t budget) {
  if (auto made = support::create_dir_all(parent_of(target)); !made)
    return std::unexpected(DvpError::io(made.error()));
  Fd out{::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
  if (out.fd < 0) return std::unexpected(DvpError::io(support::IoError::from_errno(errno)));

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return std::unexpected(DvpError::io(support::IoError::custom("SHA-256 unavailable")));
  for (;;) {
    auto n = reader.read(buf.data(), buf.size());
    if (!n) return std::unexpected(DvpError::io(n.error()));
    if (*n == 0) break;
    total = saturating_add(total, *n);
    if (total > budget) return std::unexpected(DvpError::limit(std::string(kInflatedTooMuch)));
    EVP_DigestUpdate(ctx.get(), buf.data(), *n);
    if (auto w = write_all(out.fd, buf.data(), *n); !w) return std::unexpected(w.error());
  }
  const int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) return std::unexpected(DvpError::io(support::IoError::from_errno(errno)));

  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), len));
}

}  // namespace

Result<DvpManifest> verify_package(const std::string& package, const TrustStore& store) {
  TempDirGuard dir{
      support::join_path(support::temp_dir(), fmt::format("dvp-verify-{}", random_u64()))};
  return unpack_to_dir(package, dir.path, store, kByteBudget, kEntryBudget);
}

Result<DvpManifest> unpack_to_dir(const std::string& package, const std::string& dest,
                                  const TrustStore& store, std::uint64_t byte_budget,
                                  std::size_t entry_budget) {
  auto opened = zip::Archive::open(package);
  if (!opened) return std::unexpected(from_failure(opened.error()));
  zip::Archive& archive = *opened;

  // Entry list in central-directory order, directory entries left out.
  std::vector<std::pair<std::string, std::uint64_t>> entries;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < archive.size(); ++i) {
    auto info = archive.entry_header(i);
    if (!info) return std::unexpected(DvpError::zip(info.error().text));
    if (info->is_dir()) continue;
    auto path = normalize_pkg_path(info->name);
    if (!path) return std::unexpected(path.error());
    if (!seen.insert(*path).second)
      return std::unexpected(DvpError::format(fmt::format("包内重复路径: {}", *path)));
    entries.emplace_back(std::move(*path), info->size);
  }

  if (entries.size() > entry_budget) {
    return std::unexpected(
        DvpError::limit(fmt::format("条目数 {} 超上限 {}", entries.size(), entry_budget)));
  }
  if (entries.empty())
    return std::unexpected(DvpError::format(fmt::format("包内须恰好一个 {}", kManifest)));

  // A sum that would pass 2^64 stays at the maximum, which is over any budget.
  std::uint64_t declared = 0;
  for (const auto& e : entries) declared = saturating_add(declared, e.second);
  if (declared > byte_budget) {
    return std::unexpected(
        DvpError::limit(fmt::format("解压总量 {}B 超上限 {}B", declared, byte_budget)));
  }

  for (std::string_view meta : {kManifest, kSignature}) {
    if (!seen.contains(std::string(meta)))
      return std::unexpected(DvpError::format(fmt::format("包内须恰好一个 {}", meta)));
  }

  // The metadata is held in memory, so it is read under the budget as well: headers
  // that understate its size cannot make it exhaust memory.
  auto manifest_bytes = read_entry(archive, kManifest, byte_budget);
  if (!manifest_bytes) return std::unexpected(manifest_bytes.error());
  auto signature_bytes = read_entry(archive, kSignature, byte_budget - manifest_bytes->size());
  if (!signature_bytes) return std::unexpected(signature_bytes.error());

  auto manifest = DvpManifest::parse(*manifest_bytes);
  if (!manifest) return std::unexpected(manifest.error());

  auto block = SignatureBlock::from_json(*signature_bytes);
  if (!block) {
    return std::unexpected(
        DvpError::format(fmt::format("{} 解析失败: {}", kSignature, block.error().display())));
  }
  if (block->algorithm != kAlgorithm) {
    return std::unexpected(DvpError::format(fmt::format("不支持的签名算法: {}", block->algorithm)));
  }

  auto trusted = store.resolve(block->key_id);
  if (!trusted) return std::unexpected(DvpError::untrusted_key(block->key_id));
  auto embedded = decode_pubkey(block->pubkey);
  if (!embedded) return std::unexpected(embedded.error());
  if (*embedded != *trusted) return std::unexpected(DvpError::bad_signature());
  const std::string payload = canonical_payload(block->manifest_sha256, block->files);
  if (!verify_payload(*trusted, payload, block->signature))
    return std::unexpected(DvpError::bad_signature());

  if (sha256_hex(*manifest_bytes) != block->manifest_sha256)
    return std::unexpected(DvpError::tampered(std::string(kManifest)));

  // Set checks before anything touches the disk, each in ascending path order.
  std::map<std::string, std::string> signed_paths;
  for (const auto& row : block->files) signed_paths[row.path] = row.sha256;
  for (const auto& path : seen) {
    if (path == kManifest || path == kSignature) continue;
    if (!signed_paths.contains(path))
      return std::unexpected(DvpError::format(fmt::format("包内存在未签名文件: {}", path)));
  }
  for (const auto& [path, digest] : signed_paths) {
    if (!seen.contains(path))
      return std::unexpected(DvpError::format(fmt::format("签名清单包含缺失文件: {}", path)));
  }

  if (auto made = support::create_dir_all(dest); !made)
    return std::unexpected(DvpError::io(made.error()));
  if (auto w = write_file(dest, kManifest, *manifest_bytes); !w) return std::unexpected(w.error());
  if (auto w = write_file(dest, kSignature, *signature_bytes); !w)
    return std::unexpected(w.error());

  std::uint64_t total = manifest_bytes->size() + signature_bytes->size();
  std::vector<char> buf(support::kChunk);
  for (const auto& [path, size] : entries) {
    if (path == kManifest || path == kSignature) continue;
    auto reader = archive.open_by_name(path);
    if (!reader) {
      return std::unexpected(
          DvpError::format(fmt::format("读取条目 {} 失败: {}", path, reader.error().text)));
    }
    auto digest = extract_entry(*reader, support::join_path(dest, path), buf, total, byte_budget);
    if (!digest) return std::unexpected(digest.error());
    auto want = signed_paths.find(path);
    if (want == signed_paths.end() || want->second != *digest)
      return std::unexpected(DvpError::tampered(path));
  }
  return std::move(*manifest);
}

Result<std::string> read_entry(zip::Archive& archive, std::string_view name, std::uint64_t limit) {
  auto reader = archive.open_by_name(name);
  if (!reader) {
    return std::unexpected(
        DvpError::format(fmt::format("读取 {} 失败: {}", name, reader.error().text)));
  }
  std::string out;
  std::vector<char> buf(support::kChunk);
  for (;;) {
    auto n = reader->read(buf.data(), buf.size());
    if (!n) return std::unexpected(DvpError::io(n.error()));
    if (*n == 0) break;
    if (*n > limit - out.size())
      return std::unexpected(DvpError::limit(std::string(kInflatedTooMuch)));
    out.append(buf.data(), *n);
  }
  return out;
}

Result<void> write_file(const std::string& dest, std::string_view name, std::string_view bytes) {
  const std::string target = support::join_path(dest, name);
  if (auto made = support::create_dir_all(parent_of(target)); !made)
    return std::unexpected(DvpError::io(made.error()));
  if (auto w = support::write_file(target, bytes, 0666); !w)
    return std::unexpected(DvpError::io(w.error()));
  return {};
}

}  // namespace dvp
