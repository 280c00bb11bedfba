// The trust store: trust/keys.json under a data directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dvp/error.hpp"
#include "dvp/sign.hpp"
#include "support/file.hpp"
#include "support/json.hpp"

namespace dvp {

struct TrustedKey {
  std::string key_id;
  std::string pubkey;
  std::string name;
  std::int64_t added_at = 0;
};

inline const support::json::Schema kTrustedKeySchema{
    "TrustedKey",
    {{"key_id", support::json::FieldType::String, true},
     {"pubkey", support::json::FieldType::String, true},
     {"name", support::json::FieldType::String, true},
     {"added_at", support::json::FieldType::I64, true}}};
// keys.json holds nothing but the list; a missing `keys` reads as empty.
inline const support::json::Schema kTrustFileSchema{
    "OnDisk", {{"keys", support::json::FieldType::RecordList, false, &kTrustedKeySchema}}};

struct TrustStore {
  std::vector<TrustedKey> keys;
  std::optional<std::string> path;  // keys.json; absent for a store built in memory

  static Result<TrustStore> load(const std::string& data_dir);
  static Result<TrustStore> load_dir(const std::string& trust_dir);
  std::string add(const PublicKey& key, std::string name);
  // Replaces the file whole and syncs its directory; a keys.json that is a symbolic link
  // stays one, and the file it names is replaced. Temporary files left by an interrupted
  // save are removed first, so call it while holding the TrustLock.
  Result<void> save() const;
  bool remove(std::string_view key_id);
  std::optional<PublicKey> resolve(std::string_view key_id) const;
};

// Exclusive advisory lock on a trust directory, held for the lifetime of the value, so
// that concurrent changes to one store do not lose each other's keys. Leaves no file.
class TrustLock {
 public:
  // `create`: make the directory first if missing. Without it, a missing directory
  // yields an empty (no-op) lock, so nothing is created.
  static Result<TrustLock> acquire(const std::string& trust_dir, bool create);

 private:
  explicit TrustLock(support::Fd fd) : fd_(std::move(fd)) {}
  // Closing the only descriptor releases the lock.
  support::Fd fd_;
};

std::string trust_dir_of(const std::string& data_dir);

// keys.json text <-> keys (a Json error with the exact typed-reading text; pretty form in
// field order).
Result<std::vector<TrustedKey>> parse_trust_file(std::string_view text);
std::string trust_file_json(const std::vector<TrustedKey>& keys);

}  // namespace dvp
