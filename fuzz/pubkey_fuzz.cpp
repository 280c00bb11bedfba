// Public key texts and signatures arrive from packages and trust stores: any bytes must
// give an answer, never a crash.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dvp/sign.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // The whole input as a public key text; an accepted key keeps its text form.
  if (auto key = dvp::decode_pubkey(input)) {
    auto again = dvp::decode_pubkey(dvp::encode_pubkey(*key));
    if (!again || *again != *key) std::abort();
  }

  // The first 32 bytes as raw key bytes (point or not), the rest as a signature text
  // over a fixed payload and over the input itself.
  if (size >= 32) {
    dvp::PublicKey raw;
    for (std::size_t i = 0; i < 32; ++i) raw.bytes[i] = data[i];
    const std::string_view sig = input.substr(32);
    (void)dvp::verify_payload(raw, "payload", sig);
    (void)dvp::verify_payload(raw, input, sig);
    (void)dvp::decode_pubkey(dvp::encode_pubkey(raw));
  }
  return 0;
}
