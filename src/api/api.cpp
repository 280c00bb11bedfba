// The installable library's interface, over the package library and the key files.
//
// The public types live in dvp::v0 and carry some of the package library's own names
// (dvp::PublicKey, dvp::TrustStore ...). Once the public header is in, those plain names are
// ambiguous here, so the package library's types are named through `lib` aliases taken first.
#include <fmt/format.h>

#include <utility>

#include "cli/keyfile.hpp"
#include "dvp/error.hpp"
#include "dvp/format.hpp"
#include "dvp/pack.hpp"
#include "dvp/sign.hpp"
#include "dvp/trust.hpp"
#include "dvp/unpack.hpp"
#include "support/io.hpp"

namespace lib {
using DvpError = dvp::DvpError;
using ErrorKind = dvp::ErrorKind;
using EntrySpec = dvp::EntrySpec;
using DvpManifest = dvp::DvpManifest;
using PublicKey = dvp::PublicKey;
using SigningKey = dvp::SigningKey;
using TrustStore = dvp::TrustStore;
using TrustLock = dvp::TrustLock;
using Unpacked = dvp::Unpacked;
}  // namespace lib

#include "dvp/dvp.hpp"

namespace dvp::v0 {

namespace {

// The cast goes through int, so a kind added or moved on one side must be added or moved at the
// same place on the other, or errors change kind without a compile error.
DvpError from_lib(lib::DvpError e) {
  // The kinds are declared in the same order on both sides.
  return {static_cast<ErrorKind>(static_cast<int>(e.kind)), std::move(e.text)};
}

// Copies the text instead of moving it, because display() calls this on a const error that the
// caller keeps.
lib::DvpError to_lib(const DvpError& e) {
  return {static_cast<lib::ErrorKind>(static_cast<int>(e.kind)), e.text};
}

// T appears only in the return type and cannot be deduced, so callers name it, as in
// fail<KeyFile>(...).
template <class T>
Result<T> fail(lib::DvpError e) {
  return std::unexpected(from_lib(std::move(e)));
}

// For failures found in this layer itself; they are built as the public type directly and never
// pass through from_lib.
DvpError format_error(std::string text) {
  return {ErrorKind::Format, std::move(text)};
}

lib::PublicKey to_lib(const PublicKey& k) {
  return lib::PublicKey{k.bytes};
}
PublicKey from_lib(const lib::PublicKey& k) {
  return PublicKey{k.bytes};
}
// The public half travels beside the seed and is not derived again here, so the two must already
// belong together.
lib::SigningKey to_lib(const SigningKey& k) {
  return lib::SigningKey{k.seed, to_lib(k.public_key)};
}
SigningKey from_lib(const lib::SigningKey& k) {
  return SigningKey{k.seed, from_lib(k.public_key)};
}

// The braces fill the fields by position: a field inserted in either key record shifts the values
// here, in copy_keys and in update_trust_store. The order of the keys is kept.
lib::TrustStore to_lib(const TrustStore& s) {
  lib::TrustStore out;
  for (const auto& k : s.keys) out.keys.push_back({k.key_id, k.pubkey, k.name, k.added_at});
  return out;
}

// Replaces the contents of `to` rather than merging, so a key that was removed from `from`
// disappears from `to` as well.
void copy_keys(const lib::TrustStore& from, TrustStore& to) {
  to.keys.clear();
  for (const auto& k : from.keys) to.keys.push_back({k.key_id, k.pubkey, k.name, k.added_at});
}

// Takes the manifest by value so its strings and containers can be moved out. The list and the map
// are both carried over whatever the shape says; readers should look at entry.shape first to know
// which one applies.
Manifest from_lib(lib::DvpManifest m) {
  Manifest out;
  out.name = std::move(m.name);
  out.version = std::move(m.version);
  out.format = m.format;
  out.min_framework = std::move(m.min_framework);
  switch (m.entry.kind) {
    case lib::EntrySpec::Kind::Undeclared:
      out.entry.shape = Entry::Shape::Undeclared;
      break;
    case lib::EntrySpec::Kind::List:
      out.entry.shape = Entry::Shape::List;
      break;
    case lib::EntrySpec::Kind::PlatformMap:
      out.entry.shape = Entry::Shape::PlatformMap;
      break;
  }
  out.entry.list = std::move(m.entry.list);
  out.entry.map = std::move(m.entry.map);
  return out;
}

}  // namespace

// Rendered by the package library, so an error reads the same whichever side reports it.
std::string DvpError::display() const {
  return to_lib(*this).display();
}

std::string_view version() {
  return DVP_VERSION;
}

Result<SigningKey> generate_key() {
  auto key = dvp::generate_signing_key();
  if (!key) return fail<SigningKey>(std::move(key.error()));
  return from_lib(*key);
}

std::string key_id(const PublicKey& key) {
  return dvp::key_id_of(to_lib(key));
}

std::string encode_public_key(const PublicKey& key) {
  return dvp::encode_pubkey(to_lib(key));
}

Result<PublicKey> decode_public_key(std::string_view text) {
  auto key = dvp::decode_pubkey(text);
  if (!key) return fail<PublicKey>(std::move(key.error()));
  return from_lib(*key);
}

// Reads, parses, then checks from the outside in: algorithm, public key, key id and, if there is
// one, the seed. A file that cannot be read gives an io error; one that does not parse or whose
// parts disagree gives a Format error.
Result<KeyFile> read_key_file(const std::string& path) {
  auto text = support::read_text_file(path);
  if (!text) return fail<KeyFile>(lib::DvpError::io(text.error()));
  auto kf = cli::KeyFile::from_json(*text);
  if (!kf)
    return std::unexpected(
        format_error(fmt::format("密钥文件 {} 解析失败: {}", path, kf.error().display())));
  // Checked before the key is decoded, since the steps below read the bytes as an ed25519 key.
  if (kf->algorithm != "ed25519")
    return std::unexpected(format_error(fmt::format("不支持的算法: {}", kf->algorithm)));
  auto pub = dvp::decode_pubkey(kf->pubkey);
  if (!pub) return fail<KeyFile>(std::move(pub.error()));
  const std::string derived = dvp::key_id_of(*pub);
  // The id is recomputed from the public key and the stored one is only compared with it. Without
  // this, a file could present one key under the id of another.
  if (derived != kf->key_id)
    return std::unexpected(format_error(fmt::format(
        "key_id 与公钥不匹配（文件 {} 内 key_id={}，公钥派生={}）", path, kf->key_id, derived)));

  // signing_key starts empty and is set only when the file holds a seed; that is how a caller
  // tells a signing key file from a public one.
  KeyFile out{kf->key_id, kf->name, kf->created_at, from_lib(*pub), std::nullopt};
  if (kf->seed) {
    auto signing = dvp::signing_key_from_seed_b64(*kf->seed);
    if (!signing) return fail<KeyFile>(std::move(signing.error()));
    // A seed that belongs to another key would sign packages nobody can trust by this id.
    if (signing->public_key != *pub)
      return std::unexpected(format_error(fmt::format("key_id 与私钥不匹配（文件 {}）", path)));
    out.signing_key = from_lib(*signing);
  }
  return out;
}

// Writes the signing file first and the public file second. If the second write fails, the error
// is returned and the signing file stays on disk.
Result<KeyFilePaths> write_key_files(const std::string& dir, const SigningKey& key,
                                     std::string_view name) {
  if (auto made = support::create_dir_all(dir); !made)
    return fail<KeyFilePaths>(lib::DvpError::io(made.error()));
  const lib::SigningKey k = to_lib(key);
  const std::string id = dvp::key_id_of(k.public_key);
  // Filled by position. The algorithm text must stay the one read_key_file accepts, or the files
  // written here could not be read back.
  cli::KeyFile signing{id,
                       "ed25519",
                       true,
                       dvp::seed_b64(k),
                       dvp::encode_pubkey(k.public_key),
                       std::string(name),
                       support::now_seconds()};
  // Copied from the signing record so both files share id, name and creation time. The seed must
  // be dropped before to_json() below, otherwise the file meant for distribution would carry the
  // secret.
  cli::KeyFile pub = signing;
  pub.secret = false;
  pub.seed.reset();

  // An id of "abc" gives abc.signing.json and abc.pub.json. The build command recognises private
  // keys by the ".signing.json" ending, so the two places must change together.
  KeyFilePaths paths{support::join_path(dir, id + ".signing.json"),
                     support::join_path(dir, id + ".pub.json")};
  // Created 0600, never created wider and narrowed afterwards.
  if (auto w = support::write_file(paths.signing, signing.to_json(), 0600); !w)
    return fail<KeyFilePaths>(lib::DvpError::io(w.error()));
  if (auto w = support::write_file(paths.pub, pub.to_json()); !w)
    return fail<KeyFilePaths>(lib::DvpError::io(w.error()));
  return paths;
}

Result<PackSummary> pack_dir(const std::string& dir, const SigningKey& key,
                             const std::string& out) {
  auto packed = dvp::pack_dir(dir, to_lib(key), out);
  if (!packed) return fail<PackSummary>(std::move(packed.error()));
  return PackSummary{std::move(packed->name), std::move(packed->version), packed->files};
}

// Works on a converted copy, so the result has to be copied back. Only this object changes;
// nothing reaches the disk until update_trust_store saves it.
std::string TrustStore::add(const PublicKey& key, std::string name) {
  // Through the package library's store, so both sides add by one rule.
  lib::TrustStore store = to_lib(*this);
  std::string id = store.add(to_lib(key), std::move(name));
  copy_keys(store, *this);
  return id;
}

// key_id may point into this store's own keys: it is last read before copy_keys clears them.
bool TrustStore::remove(std::string_view key_id) {
  lib::TrustStore store = to_lib(*this);
  const bool removed = store.remove(key_id);
  copy_keys(store, *this);
  return removed;
}

// Returns a snapshot read without taking the lock. To change the stored keys use
// update_trust_store, which loads them afresh.
Result<TrustStore> load_trust_store(const std::string& data_dir) {
  auto store = lib::TrustStore::load(data_dir);
  if (!store) return fail<TrustStore>(std::move(store.error()));
  TrustStore out;
  copy_keys(*store, out);
  return out;
}

// Runs lock, load, change and save in that order, and `lock` lives until the function returns.
// Loading before locking would let another holder's save slip in between and be overwritten. When
// `change` returns false nothing is saved, and the result is a successful false, not an error.
Result<bool> update_trust_store(const std::string& data_dir,
                                const std::function<bool(TrustStore&)>& change) {
  auto lock = lib::TrustLock::acquire(dvp::trust_dir_of(data_dir), true);
  if (!lock) return fail<bool>(std::move(lock.error()));
  auto store = lib::TrustStore::load(data_dir);
  if (!store) return fail<bool>(std::move(store.error()));
  TrustStore mine;
  copy_keys(*store, mine);
  if (!change(mine)) return false;
  // Only the keys are swapped in the store that was loaded. save() takes no path, so it has to be
  // called on that object and not on a freshly converted one.
  store->keys.clear();
  for (const auto& k : mine.keys) store->keys.push_back({k.key_id, k.pubkey, k.name, k.added_at});
  if (auto saved = store->save(); !saved) return fail<bool>(std::move(saved.error()));
  return true;
}

namespace {

Verified verified_of(lib::Unpacked u) {
  Verified out;
  out.manifest = from_lib(std::move(u.manifest));
  out.key_id = std::move(u.key_id);
  out.files.reserve(u.files.size());
  for (auto& f : u.files) out.files.push_back({std::move(f.path), f.size, std::move(f.sha256)});
  return out;
}

}  // namespace

Result<Verified> verify_package(const std::string& package, const TrustStore& store) {
  auto v = dvp::verify_package_full(package, to_lib(store));
  if (!v) return fail<Verified>(std::move(v.error()));
  return verified_of(std::move(*v));
}

// The limits go to the library by position, bytes before entries. verify_package passes none, so
// they bound unpacking only.
Result<Verified> unpack_package(const std::string& package, const std::string& dest,
                                const TrustStore& store, const Limits& limits) {
  auto v = dvp::install_package(package, dest, to_lib(store), limits.bytes, limits.entries);
  if (!v) return fail<Verified>(std::move(v.error()));
  return verified_of(std::move(*v));
}

}  // namespace dvp::v0
