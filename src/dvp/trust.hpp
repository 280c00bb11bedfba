// The trust store: trust/keys.json under a data directory (TrustStore and TrustedKey are
// declared with the public interface).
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
