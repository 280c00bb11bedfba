// Strict Base64: decoding arbitrary bytes never crashes, and decoding and encoding are
// exact inverses on everything the decoder accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // As text: an accepted text is canonical, so it re-encodes to itself.
  if (auto decoded = support::base64::decode(input)) {
    if (support::base64::encode(*decoded) != input) std::abort();
  } else if (decoded.error().empty()) {
    std::abort();
  }

  // As bytes: every byte string survives a round trip.
  const std::string text = support::base64::encode(input);
  auto back = support::base64::decode(text);
  if (!back || *back != input) std::abort();
  return 0;
}
