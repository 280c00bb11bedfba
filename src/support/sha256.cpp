// The block functions are deprecated in favour of the provider interface, whose first use
// is what this file avoids.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "support/sha256.hpp"

namespace support {

// The functions fail only when given no context, which never happens here.
void Sha256State::start() {
  SHA256_Init(&ctx_);
}

void Sha256State::update(const void* data, std::size_t size) {
  SHA256_Update(&ctx_, data, size);
}

Sha256Digest Sha256State::finish() {
  Sha256Digest out{};
  SHA256_Final(out.data(), &ctx_);
  return out;
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256State s;
  s.update(bytes.data(), bytes.size());
  return s.finish();
}

}  // namespace support
