// dvp: sign, pack and verify .dvp application packages inside your own program.
//
// A .dvp package is a ZIP archive holding an application's manifest.json, its artifact files
// and a signature.json that binds every file by SHA-256 under one Ed25519 signature. This is
// the library behind the dravik-cli command line, with the same rules and the same checks.
//
// Conventions of this interface:
// - Every operation that can fail returns dvp::Result<T> (std::expected<T, DvpError>). Nothing
//   is thrown for a failure of the data, nothing is printed, nothing exits the process, and no
//   state is kept between calls: every value is a plain record the caller owns.
// - Paths are used as given (relative paths against the working directory).
// - Every byte read from a package, key file or trust store is treated as hostile; packages
//   are unpacked under limits and streamed through a fixed buffer.
//
// Verifying a package against one public key file:
//
//   auto key = dvp::read_key_file("3f9c0d2a71b84e55.pub.json");
//   if (!key) return fail(key.error().display());
//   dvp::TrustStore store;
//   store.add(key->public_key, key->name);
//   auto manifest = dvp::verify_package("hello-app-1.0.0.dvp", store);
//   if (!manifest) return fail(manifest.error().display());  // e.g. "文件被篡改: lib/a.so"
//   use(manifest->name, manifest->version);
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
// The versioned namespace keeps this interface's symbols apart from any other build of it.
inline namespace v0 {

// ---------------------------------------------------------------------------------------------
// Errors

// The eight kinds of failure, in this order.
enum class ErrorKind {
  Io,            // a file-system or stream failure; text: the system's description
  Zip,           // not a readable ZIP archive, or an unreadable entry header
  Json,          // a JSON document could not be written
  Format,        // a rule of the format is broken; text says which
  UntrustedKey,  // the signer is not in the trust store; text: the signer's key_id
  BadSignature,  // wrong public key under a trusted key_id, or a signature that does not verify
  Tampered,      // a file's digest differs from the signed one; text: its path in the package
  Limit,         // an unpacking limit was exceeded; text names the limit
};

struct DvpError {
  ErrorKind kind = ErrorKind::Format;
  std::string text;  // the payload; empty for BadSignature

  // One line for people, in the tool's own Chinese, e.g. "文件被篡改: lib/a.so" or
  // "签名校验失败". The command line shows exactly this text after its own prefix.
  std::string display() const;
};

template <class T>
using Result = std::expected<T, DvpError>;

// The library's version, "MAJOR.MINOR.PATCH" (compare with DVP_VERSION from the header).
std::string_view version();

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

// A new key from 32 bytes of the system's random source; a failing source is an error.
Result<SigningKey> generate_key();

// The key identifier: the first 8 bytes of SHA-256 of the public key, as 16 lowercase hex
// digits. It names a key in key files, in signature.json and in the trust store.
std::string key_id(const PublicKey& key);

// The standard Base64 text of a public key (44 characters), and back. Decoding trims
// whitespace at both ends and fails with Format for anything but a valid curve point.
std::string encode_public_key(const PublicKey& key);
Result<PublicKey> decode_public_key(std::string_view text);

// A key file, <key_id>.signing.json or <key_id>.pub.json, as the command line writes them.
struct KeyFile {
  std::string key_id;
  std::string name;
  std::int64_t created_at = 0;  // seconds since 1970-01-01 UTC
  PublicKey public_key;
  std::optional<SigningKey> signing_key;  // present only in a signing key file
};

// Reads either kind of key file and proves it: the algorithm must be ed25519, key_id must
// belong to the public key and, in a signing key file, the seed must give that public key.
// Failures: Io (unreadable), Format (malformed or inconsistent, the text says how).
Result<KeyFile> read_key_file(const std::string& path);

struct KeyFilePaths {
  std::string signing;  // <dir>/<key_id>.signing.json, created with mode 0600
  std::string pub;      // <dir>/<key_id>.pub.json, the one to hand to the deploying side
};

// Writes the two key files of `key` into `dir` (created with missing parents). The signing
// key file is created 0600 from the start. `created_at` is the current time.
Result<KeyFilePaths> write_key_files(const std::string& dir, const SigningKey& key,
                                     std::string_view name);

// ---------------------------------------------------------------------------------------------
// Packing

struct PackSummary {
  std::string name;         // the manifest's name
  std::string version;      // the manifest's version, possibly empty
  std::uint64_t files = 0;  // artifact files packed, manifest.json and signature.json aside
};

// Packs and signs the artifact directory `dir` (it must hold manifest.json) into the package
// file `out`, creating its missing parent directories. The signing time is SOURCE_DATE_EPOCH
// when set (decimal seconds; any other value is a Format error), else the current time.
Result<PackSummary> pack_dir(const std::string& dir, const SigningKey& key, const std::string& out);

// ---------------------------------------------------------------------------------------------
// Trust store: <data_dir>/trust/keys.json

struct TrustedKey {
  std::string key_id;
  std::string pubkey;  // Base64, as stored
  std::string name;    // a free label, may be empty
  std::int64_t added_at = 0;
};

// The trusted keys, in file order. A store built in memory (default-constructed and filled
// with add) is never written anywhere.
struct TrustStore {
  std::vector<TrustedKey> keys;

  // Adds the key under `name`, replacing an entry with the same key_id in place; returns the
  // key_id. Changes memory only.
  std::string add(const PublicKey& key, std::string name);
  // Removes every entry with this key_id (compared byte for byte); true if one was removed.
  bool remove(std::string_view key_id);
};

// Loads the store of a data directory; a directory without keys.json gives an empty store
// and creates nothing. A malformed file, or one key in it that does not decode, is an error.
Result<TrustStore> load_trust_store(const std::string& data_dir);

// Changes the store of a data directory safely: takes an exclusive lock on its trust
// directory (created if missing), loads the store, calls `change` on it and, when `change`
// returns true, replaces keys.json atomically; the lock is held until then, so concurrent
// updaters never lose each other's keys. Returns what `change` returned.
//
//   dvp::update_trust_store("data", [&](dvp::TrustStore& s) {
//     s.add(key, "release");
//     return true;
//   });
Result<bool> update_trust_store(const std::string& data_dir,
                                const std::function<bool(TrustStore&)>& change);

// ---------------------------------------------------------------------------------------------
// Verifying and unpacking

// A manifest's entry, in one of three shapes.
struct Entry {
  enum class Shape { Undeclared, List, PlatformMap };
  Shape shape = Shape::Undeclared;
  std::vector<std::string> list;                         // Shape::List, in document order
  std::vector<std::pair<std::string, std::string>> map;  // Shape::PlatformMap, by key
};

// The parsed manifest.json of a verified package.
struct Manifest {
  std::string name;
  std::string version;  // possibly empty
  Entry entry;
  std::uint32_t format = 1;
  std::optional<std::string> min_framework;
};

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
  Manifest manifest;
  std::string key_id;
  std::vector<SignedFile> files;
};

// Verifies a package against the store: checks the archive and its entry list against the
// limits, the signer against the store, the signature, and every file's digest while
// unpacking into a fresh directory under $TMPDIR (else /tmp), which is always removed.
Result<Verified> verify_package(const std::string& package, const TrustStore& store);

// The same checks, installing what was checked at `dest`, which must not exist (an Io error
// "File exists" otherwise, before the package is read); a missing parent is created. The
// files are unpacked into a private directory beside `dest` and renamed to it only once
// every check has passed: `dest` is complete or absent. Files get mode 0644 and
// directories 0755, before the umask.
Result<Verified> unpack_package(const std::string& package, const std::string& dest,
                                const TrustStore& store, const Limits& limits = {});

}  // namespace v0
}  // namespace dvp
