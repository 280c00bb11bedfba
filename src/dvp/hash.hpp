// Package paths, hex text and SHA-256 digests.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "dvp/error.hpp"
#include "support/io.hpp"
#include "support/sha256.hpp"

namespace dvp {

Result<std::string> normalize_pkg_path(std::string_view text);
// The last rule of normalize_pkg_path on its own, for signed paths: no control characters
// (U+0000-U+001F, U+007F).
Result<void> refuse_control_chars(std::string_view path);
bool valid_component(std::string_view text);
std::string to_hex(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

// A SHA-256 fed piece by piece: every streamed digest (hashing a file, packing,
// extracting) goes through this one. One object serves digest after digest: start, update,
// finish, start again. The results stay expected values for the callers, though digesting
// memory cannot fail.
class Sha256 {
 public:
  std::expected<void, support::IoError> start();
  std::expected<void, support::IoError> update(std::string_view bytes);
  // Lower-case hex of the digest.
  std::expected<std::string, support::IoError> finish_hex();

 private:
  support::Sha256State state_;
};

// Digest of everything read from `fd` in 64 KiB chunks. Takes ownership of `fd` and
// closes it on every path.
Result<std::string> sha256_hex_reader(int fd);

}  // namespace dvp
