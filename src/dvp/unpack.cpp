#include "dvp/unpack.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dvp/extract.hpp"
#include "dvp/hash.hpp"
#include "dvp/limits.hpp"
#include "dvp/sign.hpp"
#include "support/file.hpp"
#include "support/interrupt.hpp"
#include "support/io.hpp"
#include "support/name_hash.hpp"
#include "support/text.hpp"
#include "support/workers.hpp"

namespace dvp {

namespace zip = support::zip;

namespace {

constexpr std::string_view kManifest = "manifest.json";
constexpr std::string_view kSignature = "signature.json";
constexpr std::string_view kAlgorithm = "ed25519";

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

// One file entry of the archive as the checks need it. Its path is not held: a package
// may hold thousands of names of 64 KiB each, so the path is read again from the archive
// whenever it is needed, and found again by its hash.
struct ListedFile {
  std::size_t index = 0;   // in the archive
  std::uint64_t size = 0;  // declared
  std::uint64_t compressed = 0;
  bool stored_as_path = false;  // its stored name is its package path
};

// What the central directory lists, directory entries left out, in directory order.
struct Listing {
  std::vector<ListedFile> files;
  std::unordered_multimap<std::uint64_t, std::size_t> by_hash;  // path hash -> place in files
  std::optional<std::size_t> manifest;                          // places in files
  std::optional<std::size_t> signature;
  std::vector<std::size_t> dirs;  // directory entries, by index in the archive

  bool is_metadata(std::size_t k) const { return k == manifest || k == signature; }
};

// The signature block's text is let go once it is read (its rows are held on their own),
// and read again from the archive when it is written out.
struct Metadata {
  std::string manifest;
  std::string signature;
  std::uint64_t signature_size = 0;
  std::string signature_sha256;
};

// Signed digest by path, in ascending path order; a path listed twice keeps its last row.
using SignedPaths = FileRows;

// Entries past the first one over the entry budget are only counted: the count alone
// decides the outcome then, so their names are never held.
Result<zip::Archive> open_archive(const std::string& package, std::size_t entry_budget) {
  auto opened = zip::Archive::open(package, entry_budget);
  if (!opened) return std::unexpected(zip_failure(opened.error()));
  return std::move(*opened);
}

// The package path of a listed file, read again.
Result<std::string> path_of(zip::Archive& archive, const ListedFile& file) {
  auto name = archive.entry_name(file.index);
  if (!name) return std::unexpected(DvpError::zip(name.error().text));
  if (file.stored_as_path) return std::move(*name);
  return normalize_pkg_path(*name);
}

// Whether a listed file has the package path `path`, whose hash is `hash`.
Result<bool> is_listed(zip::Archive& archive, const Listing& listing, std::string_view path,
                       std::uint64_t hash) {
  const auto [first, last] = listing.by_hash.equal_range(hash);
  for (auto it = first; it != last; ++it) {
    auto listed = path_of(archive, listing.files[it->second]);
    if (!listed) return std::unexpected(listed.error());
    if (*listed == path) return true;
  }
  return false;
}

// A hash of paths that comes on the way for every prefix, so that each directory above a
// file is found without holding or hashing it again: a polynomial in a base drawn afresh for
// each run, which a package cannot be made to collide for.
class PrefixHash {
 public:
  PrefixHash() : base_(random_u64() % (kPrime - 256) + 256) {}
  std::uint64_t start() const { return 0; }
  std::uint64_t add(std::uint64_t h, char c) const {
    const Wide next = static_cast<Wide>(h) * base_ + static_cast<unsigned char>(c) + 1;
    return static_cast<std::uint64_t>(next % kPrime);
  }
  std::uint64_t of(std::string_view s) const {
    std::uint64_t h = start();
    for (char c : s) h = add(h, c);
    return h;
  }

 private:
  __extension__ using Wide = unsigned __int128;
  static constexpr std::uint64_t kPrime = (std::uint64_t{1} << 61) - 1;
  std::uint64_t base_;
};

// A directory entry makes a directory in most extractors, with the mode it carries: its
// name without the slash must be a package path as stored.
Result<void> check_directory_name(std::string_view name) {
  const std::string_view path = name.substr(0, name.size() - 1);
  auto normal = normalize_pkg_path(path);
  if (!normal) return std::unexpected(normal.error());
  if (*normal != path) {
    return std::unexpected(DvpError::zip(
        fmt::format("invalid Zip archive: directory entry {} is not stored as its path",
                    support::debug_escape(name))));
  }
  return {};
}

// And it must name a directory that the files make anyway, never a file's path. Checked
// once the package is known to hold its metadata, so that an archive of directories alone
// is told apart as a package without a manifest.
Result<void> check_directory_places(zip::Archive& archive, const Listing& listing) {
  if (listing.dirs.empty()) return {};
  const PrefixHash hash;
  std::vector<std::uint64_t> dir_hashes;
  dir_hashes.reserve(listing.dirs.size());
  for (std::size_t index : listing.dirs) {
    auto name = archive.entry_name(index);
    if (!name) return std::unexpected(DvpError::zip(name.error().text));
    const std::string_view path = std::string_view(*name).substr(0, name->size() - 1);
    auto file = is_listed(archive, listing, path, support::name_hash(path));
    if (!file) return std::unexpected(file.error());
    if (*file) {
      return std::unexpected(DvpError::zip(fmt::format(
          "invalid Zip archive: directory entry {} names a file", support::debug_escape(*name))));
    }
    dir_hashes.push_back(hash.of(path));
  }
  std::unordered_set<std::uint64_t> parents;
  for (const ListedFile& f : listing.files) {
    auto path = path_of(archive, f);
    if (!path) return std::unexpected(path.error());
    std::uint64_t h = hash.start();
    for (char c : *path) {
      if (c == '/') parents.insert(h);
      h = hash.add(h, c);
    }
  }
  for (std::size_t k = 0; k < listing.dirs.size(); ++k) {
    if (parents.contains(dir_hashes[k])) continue;
    auto name = archive.entry_name(listing.dirs[k]);
    if (!name) return std::unexpected(DvpError::zip(name.error().text));
    return std::unexpected(DvpError::zip(
        fmt::format("invalid Zip archive: directory entry {} holds no file of the package",
                    support::debug_escape(*name))));
  }
  return {};
}

Result<Listing> list_entries(zip::Archive& archive) {
  Listing listing;
  for (std::size_t i = 0; i < archive.size(); ++i) {
    auto info = archive.entry_header(i);
    if (!info) return std::unexpected(DvpError::zip(info.error().text));
    if (info->is_dir()) {
      if (auto named = check_directory_name(info->name); !named)
        return std::unexpected(named.error());
      listing.dirs.push_back(i);
      continue;
    }
    auto path = normalize_pkg_path(info->name);
    if (!path) return std::unexpected(path.error());
    const std::uint64_t hash = support::name_hash(*path);
    auto earlier = is_listed(archive, listing, *path, hash);
    if (!earlier) return std::unexpected(earlier.error());
    if (*earlier) return std::unexpected(DvpError::format(fmt::format("包内重复路径: {}", *path)));
    const std::size_t k = listing.files.size();
    if (*path == kManifest) listing.manifest = k;
    if (*path == kSignature) listing.signature = k;
    listing.files.push_back({i, info->size, info->compressed_size, info->name == *path});
    listing.by_hash.emplace(hash, k);
  }
  return listing;
}

Result<void> check_entry_count(const zip::Archive& archive, const Listing& listing,
                               std::size_t entry_budget) {
  if (archive.file_count() > entry_budget) {
    return std::unexpected(
        DvpError::limit(fmt::format("条目数 {} 超上限 {}", archive.file_count(), entry_budget)));
  }
  if (listing.files.empty())
    return std::unexpected(DvpError::format(fmt::format("包内须恰好一个 {}", kManifest)));
  return {};
}

Result<void> check_declared_size(const Listing& listing, std::uint64_t byte_budget) {
  // A sum that would pass 2^64 stays at the maximum, which is over any budget.
  std::uint64_t declared = 0;
  for (const ListedFile& f : listing.files) declared = saturating_add(declared, f.size);
  if (declared > byte_budget) {
    return std::unexpected(
        DvpError::limit(fmt::format("解压总量 {}B 超上限 {}B", declared, byte_budget)));
  }
  return {};
}

Result<void> check_metadata_present(const Listing& listing) {
  if (!listing.manifest)
    return std::unexpected(DvpError::format(fmt::format("包内须恰好一个 {}", kManifest)));
  if (!listing.signature)
    return std::unexpected(DvpError::format(fmt::format("包内须恰好一个 {}", kSignature)));
  return {};
}

// Data of a metadata file that is larger than its cap allows is refused before it is
// inflated: DEFLATE grows incompressible data by a few bytes per block at most, and only
// padding (empty blocks, costly to inflate) takes more.
Result<void> refuse_padded(const ListedFile& f, std::uint64_t cap) {
  const std::uint64_t room = cap + cap / 256 + 1024;
  if (f.compressed > room) return std::unexpected(DvpError::limit(std::string(kInflatedTooMuch)));
  return {};
}

// The metadata is held in memory, so each file is read only up to its own cap, and under
// the budget as well: headers that understate its size cannot make it exhaust memory.
Result<Metadata> read_metadata(zip::Archive& archive, const Listing& listing,
                               std::uint64_t byte_budget, zip::ReadScratch& scratch) {
  if (auto r = refuse_padded(listing.files[*listing.manifest], kManifestCap); !r)
    return std::unexpected(r.error());
  auto manifest = read_entry(archive, kManifest, std::min(kManifestCap, byte_budget), &scratch);
  if (!manifest) return std::unexpected(manifest.error());
  if (auto r = refuse_padded(listing.files[*listing.signature], kSignatureCap); !r)
    return std::unexpected(r.error());
  auto signature = read_entry(archive, kSignature,
                              std::min(kSignatureCap, byte_budget - manifest->size()), &scratch);
  if (!signature) return std::unexpected(signature.error());
  Metadata meta;
  meta.manifest = std::move(*manifest);
  meta.signature = std::move(*signature);
  meta.signature_size = meta.signature.size();
  meta.signature_sha256 = sha256_hex(meta.signature);
  return meta;
}

bool is_digest_text(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Digests are signed as they are written, joined by TAB and LF: any other text could stand
// for more rows than it seems to, or match no digest ever computed.
Result<void> check_digest_texts(const SignatureBlock& block, const FileRows& rows) {
  auto refuse = [](std::string_view what) {
    return std::unexpected(DvpError::format(
        fmt::format("{} 解析失败: {} is not 64 lowercase hex digits", kSignature, what)));
  };
  if (!is_digest_text(block.manifest_sha256)) return refuse("`manifest_sha256`");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!is_digest_text(rows.sha256(i)))
      return refuse(fmt::format("`sha256` of `files` row {}", i + 1));
  }
  return {};
}

// The block's fields, and its rows in `rows`; the block's text is released afterwards.
Result<SignatureBlock> read_signature_block(std::string& bytes, FileRows& rows) {
  auto block = SignatureBlock::from_json(bytes, rows);
  std::string().swap(bytes);
  if (!block) {
    return std::unexpected(
        DvpError::format(fmt::format("{} 解析失败: {}", kSignature, block.error().text)));
  }
  if (auto hex = check_digest_texts(*block, rows); !hex) return std::unexpected(hex.error());
  if (block->algorithm != kAlgorithm) {
    // Built in one piece: the value may be as long as the block.
    std::string text = "不支持的签名算法: ";
    text.reserve(text.size() + block->algorithm.size());
    text += block->algorithm;
    return std::unexpected(DvpError::format(std::move(text)));
  }
  return block;
}

// The signer must be in the store under the block's key id and embed that very key (this
// part), and have signed the payload the block describes (check_signature).
Result<PublicKey> signer_key(const SignatureBlock& block, const TrustStore& store) {
  auto trusted = store.resolve(block.key_id);
  if (!trusted) return std::unexpected(DvpError::untrusted_key(block.key_id));
  auto embedded = decode_pubkey(block.pubkey);
  if (!embedded) return std::unexpected(embedded.error());
  if (*embedded != *trusted) return std::unexpected(DvpError::bad_signature());
  return *trusted;
}

Result<void> check_signature(const PublicKey& key, std::string_view payload,
                             const SignatureBlock& block) {
  if (!verify_payload(key, payload, block.signature))
    return std::unexpected(DvpError::bad_signature());
  return {};
}

Result<void> check_manifest_digest(std::string_view manifest, const SignatureBlock& block) {
  if (sha256_hex(manifest) != block.manifest_sha256)
    return std::unexpected(DvpError::tampered(std::string(kManifest)));
  return {};
}

// A signed path with a control character could merge rows of the payload; such a path
// is refused like an entry name, the first in path order.
Result<void> refuse_signed_control_chars(const SignedPaths& signed_paths) {
  for (std::size_t i = 0; i < signed_paths.size(); ++i) {
    if (auto ok = refuse_control_chars(signed_paths.path(i)); !ok) return ok;
  }
  return {};
}

// Set checks before anything touches the disk, each in ascending path order. The rows
// become the signed paths. The archive's paths are read again one at a time: of those not
// signed, only the least is kept.
Result<void> check_file_set(zip::Archive& archive, const Listing& listing,
                            SignedPaths& signed_paths) {
  signed_paths.keep_last_per_path();
  if (auto ok = refuse_signed_control_chars(signed_paths); !ok) return ok;
  std::optional<std::string> unsigned_path;
  for (std::size_t k = 0; k < listing.files.size(); ++k) {
    if (listing.is_metadata(k)) continue;
    auto path = path_of(archive, listing.files[k]);
    if (!path) return std::unexpected(path.error());
    if (!signed_paths.find(*path) && (!unsigned_path || *path < *unsigned_path))
      unsigned_path = std::move(*path);
  }
  if (unsigned_path)
    return std::unexpected(DvpError::format(fmt::format("包内存在未签名文件: {}", *unsigned_path)));
  for (std::size_t i = 0; i < signed_paths.size(); ++i) {
    const std::string_view path = signed_paths.path(i);
    auto listed = is_listed(archive, listing, path, support::name_hash(path));
    if (!listed) return std::unexpected(listed.error());
    if (!*listed)
      return std::unexpected(DvpError::format(fmt::format("签名清单包含缺失文件: {}", path)));
  }
  return {};
}

Result<support::Fd> open_dest(const std::string& dest) {
  if (auto made = support::create_dir_all(dest); !made)
    return std::unexpected(io_error(made.error()));
  auto dir = support::open_dir_at(AT_FDCWD, dest);
  if (!dir) return std::unexpected(io_error(dir.error()));
  return std::move(*dir);
}

// Where an unpack writes. A fresh destination is made here, private to this user, and
// must not exist yet; otherwise the caller's directory is used, made if missing.
struct Destination {
  std::string path;
  bool fresh = false;
  bool keep = false;        // a fresh destination keeps what it checked (else verify drops it)
  bool list_files = false;  // the signed files are returned, besides the manifest
  unsigned workers = 1;
  unsigned file_mode = 0666;
  unsigned dir_mode = 0777;
  bool created = false;  // set once a fresh destination has been made
  // What was made inside a fresh destination, so that it can be removed without reading
  // every directory again; and its registration for removal on an interrupt.
  support::CreatedTree made;
  support::RemoveOnInterrupt removal;

  Destination() = default;
  Destination(const Destination&) = delete;
  Destination& operator=(const Destination&) = delete;
  // However the unpack ends, an exception included, a fresh destination left behind goes.
  ~Destination() {
    try {
      remove();
    } catch (...) {  // NOLINT(bugprone-empty-catch): a destructor must not throw
    }
  }

  // Removes a fresh destination, but only when this run made it: a directory that already
  // stood at the name is someone else's. The record of what the unpack made spares reading
  // every directory again; should anything stay, the tree is read and removed.
  void remove() {
    if (!created) return;
    if (!support::remove_created(path, made, workers)) support::remove_all_quiet(path);
    removal.release();
    created = false;
  }

  // What stands at the name is no longer this run's to remove.
  void hand_over() {
    removal.release();
    created = false;
  }
};

Result<support::Fd> open_destination(Destination& dest) {
  if (!dest.fresh) return open_dest(dest.path);
  auto dir = support::make_private_dir(dest.path, &dest.removal);
  if (!dir) return std::unexpected(io_error(dir.error()));
  dest.created = true;
  return std::move(*dir);
}

Result<void> write_new(support::NewTree& tree, std::string_view rel, std::string_view bytes,
                       support::CreatedTree& made, unsigned mode) {
  auto out = tree.create_file(rel, mode);
  if (!out) return std::unexpected(io_error(out.error()));
  made.files.emplace_back(rel);
  if (auto w = support::write_all(out->get(), bytes); !w)
    return std::unexpected(io_error(w.error()));
  if (auto c = out->close(); !c) return std::unexpected(io_error(c.error()));
  return {};
}

// Writes signature.json from the archive again: the bytes must be the ones read before,
// or the package changed under the verifier.
Result<void> write_signature_again(support::NewTree& tree, zip::Archive& archive,
                                   const Metadata& meta, support::CreatedTree& made, unsigned mode,
                                   zip::ReadScratch& scratch) {
  auto reader = archive.open_by_name(kSignature, &scratch);
  if (!reader) {
    return std::unexpected(
        DvpError::format(fmt::format("读取 {} 失败: {}", kSignature, reader.error().text)));
  }
  auto out = tree.create_file(kSignature, mode);
  if (!out) return std::unexpected(io_error(out.error()));
  made.files.emplace_back(kSignature);
  Sha256 digest;
  if (auto d = digest.start(); !d) return std::unexpected(io_error(d.error()));
  std::uint64_t seen = 0;
  const auto buf = std::make_unique_for_overwrite<char[]>(kChunk);
  for (;;) {
    auto n = reader->read(buf.get(), kChunk);
    if (!n) return std::unexpected(read_failure(*reader, n.error()));
    if (*n == 0) break;
    seen += *n;
    if (seen > meta.signature_size) break;
    if (auto d = digest.update(std::string_view(buf.get(), *n)); !d)
      return std::unexpected(io_error(d.error()));
    if (auto w = support::write_all(out->get(), std::string_view(buf.get(), *n)); !w)
      return std::unexpected(io_error(w.error()));
  }
  if (auto c = out->close(); !c) return std::unexpected(io_error(c.error()));
  if (seen != meta.signature_size)
    return std::unexpected(DvpError::tampered(std::string(kSignature)));
  auto hex = digest.finish_hex();
  if (!hex) return std::unexpected(io_error(hex.error()));
  if (*hex != meta.signature_sha256)
    return std::unexpected(DvpError::tampered(std::string(kSignature)));
  return {};
}

// Writes the metadata, then every artifact in directory order, each compared with its
// signed digest once it is on disk. Every file and directory inside the destination is
// new: whatever someone planted there is neither reused nor followed.
Result<void> extract_files(zip::Archive& archive, const Listing& listing, const Metadata& meta,
                           const SignedPaths& signed_paths, Destination& dest,
                           std::uint64_t byte_budget, zip::ReadScratch& scratch) {
  auto dir = open_destination(dest);
  if (!dir) return std::unexpected(dir.error());
  support::NewTree tree(dir->get());
  if (auto w = write_new(tree, kManifest, meta.manifest, dest.made, dest.file_mode); !w) return w;
  if (auto w = write_signature_again(tree, archive, meta, dest.made, dest.file_mode, scratch); !w)
    return w;
  std::uint64_t total = meta.manifest.size() + meta.signature_size;
  std::vector<Artifact> artifacts;
  artifacts.reserve(listing.files.size());
  for (std::size_t k = 0; k < listing.files.size(); ++k) {
    if (!listing.is_metadata(k))
      artifacts.push_back({listing.files[k].index, listing.files[k].stored_as_path});
  }
  ExtractOptions options;
  // What a kept tree holds is not recorded: should it fail, the private tree is read and
  // removed instead.
  options.created = dest.fresh && !dest.keep ? &dest.made : nullptr;
  options.discard = dest.fresh && !dest.keep;
  options.file_mode = dest.file_mode;
  options.dir_mode = dest.dir_mode;
  return extract_entries(archive, artifacts, dir->get(), signed_paths, total, byte_budget,
                         dest.workers, options);
}

// The signed files as delivered: path, size and digest, in path order; the two metadata
// files, whose rows are never compared, are left out.
Result<std::vector<SignedFile>> signed_files(zip::Archive& archive, const Listing& listing,
                                             const SignedPaths& signed_paths) {
  std::vector<SignedFile> out;
  out.reserve(signed_paths.size());
  for (std::size_t i = 0; i < signed_paths.size(); ++i) {
    const std::string_view path = signed_paths.path(i);
    if (path == kManifest || path == kSignature) continue;
    const auto [first, last] = listing.by_hash.equal_range(support::name_hash(path));
    for (auto it = first; it != last; ++it) {
      const ListedFile& f = listing.files[it->second];
      auto listed = path_of(archive, f);
      if (!listed) return std::unexpected(listed.error());
      if (*listed != path) continue;
      out.push_back({std::string(path), f.size, std::string(signed_paths.sha256(i))});
      break;
    }
  }
  return out;
}

// With more than one worker, libcrypto's first use for the signature check is made on a
// second thread while this one reads the archive; the check waits for it.
class SignatureCheckAhead {
 public:
  explicit SignatureCheckAhead(unsigned workers) {
    if (workers < 2) return;
    // Only a head start: whatever fails here is done again, and reported, when needed.
    try {
      thread_ = std::thread([this] {
        try {
          prepare_signature_check();
        } catch (...) {  // NOLINT(bugprone-empty-catch)
        }
        // Told before the thread ends: ending a thread takes a third of a millisecond more,
        // which the check need not wait for.
        ready_.store(true);
        ready_.notify_all();
      });
    } catch (...) {  // NOLINT(bugprone-empty-catch)
    }
  }
  SignatureCheckAhead(const SignatureCheckAhead&) = delete;
  SignatureCheckAhead& operator=(const SignatureCheckAhead&) = delete;
  ~SignatureCheckAhead() {
    if (thread_.joinable()) thread_.join();
  }
  // Returns once the head start is over.
  void wait() {
    if (thread_.joinable()) ready_.wait(false);
  }

 private:
  std::atomic<bool> ready_{false};  // before the thread, which sets it
  std::thread thread_;
};

// The checks in the order a reader meets them; the first failure is the message shown.
Result<Verified> unpack_into(const std::string& package, Destination& dest, const TrustStore& store,
                             std::uint64_t byte_budget, std::size_t entry_budget) {
  SignatureCheckAhead ahead(dest.workers);
  auto archive = open_archive(package, entry_budget);
  if (!archive) return std::unexpected(archive.error());
  auto listing = list_entries(*archive);
  if (!listing) return std::unexpected(listing.error());
  if (auto r = check_entry_count(*archive, *listing, entry_budget); !r)
    return std::unexpected(r.error());
  if (auto r = check_declared_size(*listing, byte_budget); !r) return std::unexpected(r.error());
  if (auto r = check_metadata_present(*listing); !r) return std::unexpected(r.error());
  if (auto r = check_directory_places(*archive, *listing); !r) return std::unexpected(r.error());
  // The metadata is read, and signature.json read again, with one decoder and buffer.
  zip::ReadScratch scratch;
  auto meta = read_metadata(*archive, *listing, byte_budget, scratch);
  if (!meta) return std::unexpected(meta.error());
  auto manifest = DvpManifest::parse(meta->manifest);
  if (!manifest) return std::unexpected(manifest.error());
  SignedPaths signed_paths;
  auto block = read_signature_block(meta->signature, signed_paths);
  if (!block) return std::unexpected(block.error());
  // What needs no libcrypto is done while it gets ready on the other thread; the manifest's
  // failure still comes after the signature's.
  auto key = signer_key(*block, store);
  if (!key) return std::unexpected(key.error());
  auto digest_ok = check_manifest_digest(meta->manifest, *block);
  {
    // Gone before the file-set check, which may take as much memory again.
    const std::string payload = canonical_payload_of(block->manifest_sha256, signed_paths);
    ahead.wait();
    if (auto r = check_signature(*key, payload, *block); !r) return std::unexpected(r.error());
  }
  if (!digest_ok) return std::unexpected(digest_ok.error());
  if (auto r = check_file_set(*archive, *listing, signed_paths); !r)
    return std::unexpected(r.error());
  if (auto r = extract_files(*archive, *listing, *meta, signed_paths, dest, byte_budget, scratch);
      !r)
    return std::unexpected(r.error());
  Verified out{std::move(*manifest), std::move(block->key_id), {}};
  if (dest.list_files) {
    auto files = signed_files(*archive, *listing, signed_paths);
    if (!files) return std::unexpected(files.error());
    out.files = std::move(*files);
  }
  return out;
}

// The process's umask, read without changing it (changing it would race other threads).
mode_t current_umask() {
  auto status = support::read_file("/proc/self/status", 1 << 16);
  if (status) {
    const auto at = status->find("\nUmask:");
    if (at != std::string::npos) {
      std::size_t i = at + 7;
      while (i < status->size() && ((*status)[i] == ' ' || (*status)[i] == '\t')) ++i;
      mode_t mask = 0;
      for (; i < status->size() && (*status)[i] >= '0' && (*status)[i] <= '7'; ++i)
        mask = static_cast<mode_t>(mask * 8 + ((*status)[i] - '0'));
      return mask & 0777;
    }
  }
  return 022;
}

}  // namespace

Result<Verified> verify_in_temp(const std::string& package, const TrustStore& store,
                                const Settings& settings, bool list_files) {
  Destination dest;
  dest.path = support::join_path(temp_dir_of(settings), fmt::format("dvp-verify-{}", random_u64()));
  dest.fresh = true;
  dest.list_files = list_files;
  dest.workers = workers_of(settings);
  auto unpacked = unpack_into(package, dest, store, kByteBudget, kEntryBudget);
  dest.remove();
  return unpacked;
}

Result<Verified> v0::verify_package(const std::string& package, const TrustStore& store,
                                    const Settings& settings) {
  return verify_in_temp(package, store, settings, true);
}

Result<DvpManifest> unpack_to_dir(const std::string& package, const std::string& dest,
                                  const TrustStore& store, std::uint64_t byte_budget,
                                  std::size_t entry_budget, const Settings& settings) {
  Destination into;
  into.path = dest;
  into.workers = workers_of(settings);
  auto unpacked = unpack_into(package, into, store, byte_budget, entry_budget);
  if (!unpacked) return std::unexpected(unpacked.error());
  return std::move(unpacked->manifest);
}

Result<Verified> install_package(const std::string& package, const std::string& target,
                                 const TrustStore& store, const Limits& limits,
                                 const Settings& settings, bool list_files) {
  if (auto ok = support::refuse_nul(target); !ok) return std::unexpected(io_error(ok.error()));
  // Nothing at the target, not even an empty directory or a dangling link.
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0)
    return std::unexpected(io_error(support::IoError::from_errno(EEXIST)));
  if (errno != ENOENT) return std::unexpected(io_error(support::IoError::from_errno(errno)));
  const std::string parent = support::parent_of(target);
  if (!parent.empty()) {
    if (auto made = support::create_dir_all(parent); !made)
      return std::unexpected(io_error(made.error()));
  }
  // Staged beside the target, on its file system, under a name nobody else uses.
  Destination dest;
  dest.fresh = true;
  dest.keep = true;
  dest.list_files = list_files;
  dest.workers = workers_of(settings);
  dest.file_mode = 0644;
  dest.dir_mode = 0755;
  dest.path =
      support::join_path(parent.empty() ? "." : parent, fmt::format(".dvp-stage-{}", random_u64()));
  auto unpacked = unpack_into(package, dest, store, limits.bytes, limits.entries);
  if (!unpacked) return unpacked;
  // Only now does anyone see it: the directory gets an ordinary mode and its name. A target
  // that appeared meanwhile is not replaced.
  support::HoldInterrupts hold;
  const bool moved =
      ::chmod(dest.path.c_str(), 0755 & ~current_umask()) == 0 &&
      ::renameat2(AT_FDCWD, dest.path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0;
  if (!moved) {
    const int err = errno;
    dest.remove();
    return std::unexpected(io_error(support::IoError::from_errno(err)));
  }
  dest.hand_over();
  return unpacked;
}

Result<Verified> v0::unpack_package(const std::string& package, const std::string& dest,
                                    const TrustStore& store, const Limits& limits,
                                    const Settings& settings) {
  return install_package(package, dest, store, limits, settings, true);
}

DvpError read_failure(const zip::EntryReader& reader, const support::IoError& e) {
  return reader.archive_fault() ? DvpError::zip(e.message) : io_error(e);
}

Result<std::string> read_entry(zip::Archive& archive, std::string_view name, std::uint64_t limit,
                               zip::ReadScratch* scratch) {
  auto reader = archive.open_by_name(name, scratch);
  if (!reader) {
    return std::unexpected(
        DvpError::format(fmt::format("读取 {} 失败: {}", name, reader.error().text)));
  }
  std::string out;
  // Room for the most that may be read, taken at once: growing step by step would hold the
  // old and the new buffer together. Pages are only used as they are written.
  out.reserve(static_cast<std::size_t>(std::min(limit, std::max(kManifestCap, kSignatureCap))));
  // Not zeroed: a small entry touches only the pages it fills.
  const auto buf = std::make_unique_for_overwrite<char[]>(kChunk);
  for (;;) {
    auto n = reader->read(buf.get(), kChunk);
    if (!n) return std::unexpected(read_failure(*reader, n.error()));
    if (*n == 0) break;
    if (*n > limit - out.size())
      return std::unexpected(DvpError::limit(std::string(kInflatedTooMuch)));
    out.append(buf.get(), *n);
  }
  return out;
}

}  // namespace dvp
