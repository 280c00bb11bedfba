/*
 * Packs the front of a SHA-256 digest into an integer.
 */
#include "support/name_hash.hpp"

#include "support/sha256.hpp"

namespace support {

std::uint64_t name_hash(std::string_view name) {
  const Sha256Digest digest = sha256(name);
  std::uint64_t h = 0;
  // digest[0] ends up as the top byte, whatever the host's byte order.
  for (int i = 0; i < 8; ++i) h = h << 8 | digest[i];
  return h;
}

}  // namespace support
