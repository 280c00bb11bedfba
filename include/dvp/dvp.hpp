// dvp: sign, pack and verify .dvp application packages inside your own program.
//
// A .dvp package is a ZIP archive holding an application's manifest.json, its artifact files
// and a signature.json that binds every file by SHA-256 under one Ed25519 signature. This is
// the package library of the dravik-cli command line itself: the same types, the same rules
// and the same checks.
//
// Conventions of this interface:
// - C++23 (std::expected); link with the library's CMake target dvp::dvp (or dvp::dvp_static),
//   or pkg-config dvp.
// - Every operation that can fail returns dvp::Result<T> (std::expected<T, DvpError>) and is
//   [[nodiscard]]. Nothing is thrown for a failure of the data, nothing is printed, nothing
//   exits the process. Only an allocation failure throws (std::bad_alloc), on the calling
//   thread also when it happened on one of the library's worker threads.
// - Thread safety: no state is kept between calls and every value is a plain record the
//   caller owns, so calls on different values may run on different threads at once. Two
//   calls that write the same path (a package, a key file, a trust store outside
//   update_trust_store) must not overlap. While a call runs, SIGINT, SIGTERM and SIGHUP
//   remove the temporary files and directories it has made before the process dies of the
//   signal; a program that handles these signals itself should not call into the library
//   from a signal handler.
// - Environment: only pack_dir reads one variable, SOURCE_DATE_EPOCH (the signing time).
//   Worker threads and the temporary directory are the caller's choice (Settings); the
//   command line fills them from DRAVIK_WORKERS and TMPDIR.
// - Paths are used as given (relative paths against the working directory).
// - Every byte read from a package, key file or trust store is treated as hostile; packages
//   are unpacked under limits and streamed through a fixed buffer.
//
// Verifying a package against one public key file:
//
//   auto key = dvp::read_key_file("3f9c0d2a71b84e55.pub.json", dvp::KeyUse::Verify);
//   if (!key) return fail(key.error().display());
//   dvp::TrustStore store;
//   (void)store.add(key->public_key, key->record.name);
//   auto verified = dvp::verify_package("hello-app-1.0.0.dvp", store);
//   if (!verified) return fail(verified.error().display());  // e.g. "文件被篡改: lib/a.so"
//   use(verified->manifest.name, verified->manifest.version);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dvp/version.hpp"

namespace dvp {
// The versioned namespace keeps this interface's symbols apart from any other build of it;
// it is the only one either library exports.
inline namespace v0 {

// ---------------------------------------------------------------------------------------------
// Errors

// The eight kinds of failure, in this order.
enum class ErrorKind {
  Io,            // a file-system or stream failure; text: the system's description
  Zip,           // not a readable ZIP archive, or an unreadable entry header
  Json,          // a JSON document could not be read or written
  Format,        // a rule of the format is broken; text says which
  UntrustedKey,  // the signer is not in the trust store; text: the signer's key_id
  BadSignature,  // wrong public key under a trusted key_id, or a signature that does not verify
  Tampered,      // a file's digest differs from the signed one; text: its path in the package
  Limit,         // an unpacking limit was exceeded; text names the limit
};

struct DvpError {
  ErrorKind kind = ErrorKind::Format;
  std::string text;  // the payload; empty for BadSignature

  [[nodiscard]] static DvpError zip(std::string t) { return {ErrorKind::Zip, std::move(t)}; }
  [[nodiscard]] static DvpError json(std::string t) { return {ErrorKind::Json, std::move(t)}; }
  [[nodiscard]] static DvpError format(std::string t) { return {ErrorKind::Format, std::move(t)}; }
  [[nodiscard]] static DvpError untrusted_key(std::string id) {
    return {ErrorKind::UntrustedKey, std::move(id)};
  }
  [[nodiscard]] static DvpError bad_signature() { return {ErrorKind::BadSignature, {}}; }
  [[nodiscard]] static DvpError tampered(std::string path) {
    return {ErrorKind::Tampered, std::move(path)};
  }
  [[nodiscard]] static DvpError limit(std::string t) { return {ErrorKind::Limit, std::move(t)}; }

  // One line for people, in the tool's own Chinese, e.g. "文件被篡改: lib/a.so" or
  // "签名校验失败". The command line shows exactly this text after its own prefix.
  [[nodiscard]] std::string display() const;
  // `prefix` followed by display(), built in one piece (a text may be as long as a package's
  // metadata).
  [[nodiscard]] std::string display_after(std::string_view prefix) const;
};

template <class T>
using Result = std::expected<T, DvpError>;

// The library's version, "MAJOR.MINOR.PATCH" (compare with DVP_VERSION from the header).
[[nodiscard]] std::string_view version();

// How the library runs. Both are the caller's to choose; nothing is read from the
// environment for them.
struct Settings {
  // Threads that hash, compress and extract: 1 to 64, or 0 for one per hardware thread, at
  // most 2. The results are the same whatever the number.
  unsigned workers = 0;
  // Where verify_package unpacks (a private directory, always removed, made with missing
  // parents): none means /tmp, "" the working directory.
  std::optional<std::string> temp_dir;
};

// ---------------------------------------------------------------------------------------------
// Keys

// A 32-byte Ed25519 public key.
struct PublicKey {
  std::array<std::uint8_t, 32> bytes{};
  bool operator==(const PublicKey&) const = default;
};

// An Ed25519 signing key: its 32-byte seed and the public key derived from it.
struct SigningKey {
  std::array<std::uint8_t, 32> seed{};
  PublicKey public_key;
};

// A new key from 32 bytes of the system's random source. Fails with Io when the source
// fails; never a key from fewer random bytes.
[[nodiscard]] Result<SigningKey> generate_signing_key();
// The key of a seed in Base64 (44 characters, whitespace trimmed). Fails with Format.
[[nodiscard]] Result<SigningKey> signing_key_from_seed_b64(std::string_view text);
// The seed's Base64 text, as a signing key file holds it.
[[nodiscard]] std::string seed_b64(const SigningKey& key);

// The key identifier: the first 8 bytes of SHA-256 of the public key, as 16 lowercase hex
// digits. It names a key in key files, in signature.json and in the trust store.
[[nodiscard]] std::string key_id_of(const PublicKey& key);

// The standard Base64 text of a public key (44 characters), and back. Decoding trims
// whitespace at both ends and fails with Format for anything but a valid curve point.
[[nodiscard]] std::string encode_pubkey(const PublicKey& key);
[[nodiscard]] Result<PublicKey> decode_pubkey(std::string_view text);

// A key file, <key_id>.signing.json or <key_id>.pub.json, as it stands on disk.
struct KeyFile {
  std::string key_id;
  std::string algorithm;
  bool secret = false;
  std::optional<std::string> seed;  // Base64; present only in a signing key file
  std::string pubkey;               // Base64
  std::string name;
  std::int64_t created_at = 0;  // seconds since 1970-01-01 UTC
};

// What a key file is read for.
enum class KeyUse {
  Verify,  // its public key, proven against its key_id; either kind of key file serves
  Sign,    // its signing key: the seed must be there and give the key_id
};

// A key file read and proven for its use.
struct ProvenKey {
  KeyFile record;
  PublicKey public_key;                   // from `pubkey` (Verify) or from the seed (Sign)
  std::optional<SigningKey> signing_key;  // Sign only
};

// Reads a key file (up to 1 MiB) and proves it: the algorithm must be ed25519 and, for
// Verify, `pubkey` must decode to a key whose key_id is the file's; for Sign, the seed must
// be present, decode, and give a key whose key_id is the file's.
// Failures: Io (unreadable or not UTF-8; text: the system's description), Format (the text
// is the whole message, e.g. "不支持的算法: Ed25519" or "key_id 与私钥不匹配（文件 k.json）").
[[nodiscard]] Result<ProvenKey> read_key_file(const std::string& path, KeyUse use);

// The two records of a key: the signing one (secret, with the seed) and the public one.
struct KeyFileRecords {
  KeyFile signing;
  KeyFile pub;
};
[[nodiscard]] KeyFileRecords key_file_records(const SigningKey& key, std::string_view name,
                                              std::int64_t created_at);

// Writes one key file at `path`, which must not exist: the file is created new (mode 0600
// from creation when the record holds a seed, else 0666 before the umask), never following
// or replacing anything at the name, and appears whole or not at all. Failure: Io.
[[nodiscard]] Result<void> write_key_file(const std::string& path, const KeyFile& record);

struct KeyFilePaths {
  std::string signing;  // <dir>/<key_id>.signing.json
  std::string pub;      // <dir>/<key_id>.pub.json, the one to hand to the deploying side
};
[[nodiscard]] KeyFilePaths key_file_paths(const std::string& dir, std::string_view key_id);

// Writes the two key files of `key` into `dir` (created with missing parents) with
// write_key_file; `created_at` is the current time. Failure: Io (the signing file may stay
// when the public one fails).
[[nodiscard]] Result<KeyFilePaths> write_key_files(const std::string& dir, const SigningKey& key,
                                                   std::string_view name);

// ---------------------------------------------------------------------------------------------
// Manifest

// A manifest's entry, in one of three shapes.
struct EntrySpec {
  enum class Kind { Undeclared, List, PlatformMap };
  Kind kind = Kind::Undeclared;
  std::vector<std::string> list;                         // Kind::List, in document order
  std::vector<std::pair<std::string, std::string>> map;  // Kind::PlatformMap, by key
};

// A parsed manifest.json.
struct DvpManifest {
  std::string name;
  std::string version;  // possibly empty
  EntrySpec entry;
  std::uint32_t format = 1;
  std::optional<std::string> min_framework;

  // Parses the bytes of a manifest.json. Failures: Json (not a JSON object), Format.
  [[nodiscard]] static Result<DvpManifest> parse(std::string_view bytes);
};

// ---------------------------------------------------------------------------------------------
// Packing

struct PackResult {
  std::string name;         // the manifest's name
  std::string version;      // the manifest's version, possibly empty
  std::uint64_t files = 0;  // artifact files packed, manifest.json and signature.json aside
};

// Packs and signs the artifact directory `dir` (it must hold manifest.json) into the package
// file `out`, creating its missing parent directories; `out` is complete or absent. The
// signing time is SOURCE_DATE_EPOCH when set (decimal seconds; any other value is a Format
// error), else the current time. A file that is a signing key file, or holds this key's seed,
// is refused. Failures: Io, Json, Format, Limit.
[[nodiscard]] Result<PackResult> pack_dir(const std::string& dir, const SigningKey& key,
                                          const std::string& out, const Settings& settings = {});

// ---------------------------------------------------------------------------------------------
// Trust store: <data_dir>/trust/keys.json

struct TrustedKey {
  std::string key_id;
  std::string pubkey;  // Base64, as stored
  std::string name;    // a free label, may be empty
  std::int64_t added_at = 0;
};

// The trusted keys, in file order. A store built in memory (default-constructed and filled
// with add) has no path and is never written anywhere.
struct TrustStore {
  std::vector<TrustedKey> keys;
  std::optional<std::string> path;  // keys.json; set by load and load_dir

  // The store of a data directory (its trust/keys.json), or of a trust directory. A missing
  // keys.json gives an empty store and creates nothing. Failures: Io, Format (a malformed
  // file, or one key in it that does not decode).
  [[nodiscard]] static Result<TrustStore> load(const std::string& data_dir);
  [[nodiscard]] static Result<TrustStore> load_dir(const std::string& trust_dir);

  // Adds the key under `name`, replacing an entry with the same key_id in place; returns the
  // key_id. Changes memory only.
  [[nodiscard]] std::string add(const PublicKey& key, std::string name);
  // Removes every entry with this key_id (compared byte for byte); true if one was removed.
  [[nodiscard]] bool remove(std::string_view key_id);
  // The key stored under this key_id (the first such entry), if any.
  [[nodiscard]] std::optional<PublicKey> resolve(std::string_view key_id) const;
  // Replaces the file at `path` whole. Failures: Io, Format (a store without a path). Other
  // processes' changes since load are lost: change a shared store with update_trust_store.
  [[nodiscard]] Result<void> save() const;
};

// Changes the store of a data directory safely: takes an exclusive lock on its trust
// directory (created if missing), loads the store, calls `change` on it and, when `change`
// returns true, replaces keys.json atomically; the lock is held until then, so concurrent
// updaters never lose each other's keys. Returns what `change` returned.
// Failures: those of load and save.
//
//   auto changed = dvp::update_trust_store("data", [&](dvp::TrustStore& s) {
//     (void)s.add(key, "release");
//     return true;
//   });
[[nodiscard]] Result<bool> update_trust_store(const std::string& data_dir,
                                              const std::function<bool(TrustStore&)>& change);

// ---------------------------------------------------------------------------------------------
// Verifying and unpacking

// Bounds on one unpack; the defaults are those of verify_package.
struct Limits {
  std::uint64_t bytes = 209715200;  // 200 MiB, declared and actually inflated
  std::size_t entries = 2000;       // non-directory entries
};

// A signed file as the package delivered it: package path, size, SHA-256 in lower-case hex.
struct SignedFile {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
};

// What a verification proved: the manifest, the signer's key_id, and the signed files in
// path order (manifest.json and signature.json left out).
struct Verified {
  DvpManifest manifest;
  std::string key_id;
  std::vector<SignedFile> files;
};

// Verifies a package against the store: checks the archive and its entry list against the
// default limits, the signer against the store, the signature, and every file's digest while
// unpacking into a fresh private directory under settings.temp_dir, which is always removed.
// Failures: every kind; the first check that fails decides.
[[nodiscard]] Result<Verified> verify_package(const std::string& package, const TrustStore& store,
                                              const Settings& settings = {});

// The same checks, installing what was checked at `dest`, which must not exist (an Io error
// "File exists" otherwise, before the package is read); a missing parent is created. The
// files are unpacked into a private directory beside `dest` and renamed to it only once
// every check has passed: `dest` is complete or absent. Files get mode 0644 and
// directories 0755, before the umask. Failures: every kind.
[[nodiscard]] Result<Verified> unpack_package(const std::string& package, const std::string& dest,
                                              const TrustStore& store, const Limits& limits = {},
                                              const Settings& settings = {});

}  // namespace v0
}  // namespace dvp
