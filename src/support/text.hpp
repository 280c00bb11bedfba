// UTF-8 checks and conversions, Unicode White_Space trimming, escaping for messages. Prints
// nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace support {

bool is_valid_utf8(std::string_view bytes);
// Replaces every invalid sequence (maximal invalid subpart) with U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Code page 437 to UTF-8 (bytes below 0x80 are ASCII).
std::string cp437_to_utf8(std::string_view bytes);
// Trims every character with the Unicode White_Space property from both ends.
// Input is expected to be UTF-8; invalid bytes are never trimmed.
std::string_view trim_ws(std::string_view text);
std::string to_lower_ascii(std::string_view text);
// Appends one code point as UTF-8.
void append_utf8(std::string& out, std::uint32_t code_point);
// A text as messages quote it, without the quotes: `"` and `\` escaped, TAB/LF/CR as
// \t \n \r, U+0000 as \0, other controls and unprintable characters as \u{hex}. Such a text
// stays on one line and carries no terminal control codes.
std::string debug_escape(std::string_view text);

}  // namespace support
