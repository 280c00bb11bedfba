// SHA-256 straight from libcrypto's block functions. Prints nothing.
//
// libcrypto's provider interface loads its whole algorithm table on first use, which costs
// more than hashing a megabyte; the block functions need nothing loaded and run the same
// code (the processor's SHA instructions where it has them).
#pragma once

#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <string_view>

namespace support {

using Sha256Digest = std::array<unsigned char, 32>;

// One digest fed piece by piece; start again for the next one.
class Sha256State {
 public:
  Sha256State() { start(); }
  void start();
  void update(const void* data, std::size_t size);
  Sha256Digest finish();

 private:
  SHA256_CTX ctx_{};
};

Sha256Digest sha256(std::string_view bytes);

}  // namespace support
