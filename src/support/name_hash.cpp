#include "support/name_hash.hpp"

#include <openssl/evp.h>

#include <array>

namespace support {

std::uint64_t name_hash(std::string_view name) {
  // Fetched once: the implicit fetch of EVP_sha256() would repeat a lookup on every call.
  static EVP_MD* const kSha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_Digest(name.data(), name.size(), digest.data(), &len, kSha256 ? kSha256 : EVP_sha256(),
             nullptr);
  std::uint64_t h = 0;
  for (int i = 0; i < 8; ++i) h = h << 8 | digest[i];
  return h;
}

}  // namespace support
