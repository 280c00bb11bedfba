// Strict standard Base64 (RFC 4648 section 4, padded). Prints nothing.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace support::base64 {

std::string encode(std::string_view bytes);
// Canonical padding required; no whitespace skipped; non-zero trailing bits rejected.
// The error is the decoder's message, e.g. "Invalid padding".
std::expected<std::string, std::string> decode(std::string_view text);

}  // namespace support::base64
