#include "support/base64.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace support::base64 {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr unsigned char kPad = '=';
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return t;
}

constexpr std::array<std::uint8_t, 256> kTable = make_table();

std::uint8_t value_of(unsigned char c) {
  return kTable[c];
}
bool is_symbol(unsigned char c) {
  return kTable[c] != kInvalid;
}

std::string invalid_symbol(unsigned char byte, std::size_t offset) {
  return fmt::format("Invalid symbol {}, offset {}.", byte, offset);
}

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  auto at = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]));
  };
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const std::size_t left = bytes.size() - i;
  if (left == 1) {
    std::uint32_t v = at(i) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.append("==");
  } else if (left == 2) {
    std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

// The checks run in a fixed order because the first one that fails decides the message
// users see; the messages themselves are part of the tool's output.
std::expected<std::string, std::string> decode(std::string_view text) {
  const std::size_t n = text.size();
  if (n == 0) return std::string();
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const std::size_t rem = n % 4;

  // A stray trailing byte (say a line feed) is named before anything else.
  if (rem == 1 && byte(n - 1) != kPad && !is_symbol(byte(n - 1))) {
    return std::unexpected(invalid_symbol(byte(n - 1), n - 1));
  }

  // Every complete group before the last one must be pure symbols.
  const std::size_t body = rem != 0 ? n - rem : (n >= 4 ? n - 4 : 0);
  for (std::size_t i = 0; i < body; ++i) {
    if (!is_symbol(byte(i))) return std::unexpected(invalid_symbol(byte(i), i));
  }

  // The last group: symbols, then padding only, and padding never in its first two places.
  std::size_t symbols = 0;
  std::size_t pads = 0;
  std::size_t first_pad = 0;
  for (std::size_t i = body; i < n; ++i) {
    const unsigned char c = byte(i);
    if (c == kPad) {
      if (i - body < 2) return std::unexpected(invalid_symbol(c, i));
      if (pads == 0) first_pad = i;
      ++pads;
      continue;
    }
    if (pads > 0) return std::unexpected(invalid_symbol(kPad, first_pad));
    if (!is_symbol(c)) return std::unexpected(invalid_symbol(c, i));
    ++symbols;
  }

  if (symbols < 2) return std::unexpected(fmt::format("Invalid input length: {}", body + symbols));
  if ((pads + symbols) % 4 != 0) return std::unexpected(std::string("Invalid padding"));

  // Two symbols carry 12 bits for one byte, three carry 18 for two: the rest must be zero.
  const std::size_t last = body + symbols - 1;
  const std::uint8_t unused_mask = symbols == 2 ? 0x0F : symbols == 3 ? 0x03 : 0x00;
  if ((value_of(byte(last)) & unused_mask) != 0) {
    return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.", byte(last), last));
  }

  std::string out;
  out.reserve(body / 4 * 3 + 2);
  auto put_group = [&](std::size_t at, std::size_t count) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      v = (v << 6) | (k < count ? value_of(byte(at + k)) : 0u);
    }
    const std::size_t produced = count == 4 ? 3 : count - 1;
    for (std::size_t k = 0; k < produced; ++k) {
      out.push_back(static_cast<char>((v >> (16 - 8 * k)) & 0xFF));
    }
  };
  for (std::size_t i = 0; i < body; i += 4) put_group(i, 4);
  put_group(body, symbols);
  return out;
}

}  // namespace support::base64
