// A 64-bit digest of a name, for finding a name again without holding it. Prints nothing.
#pragma once

#include <cstdint>
#include <string_view>

namespace support {

// The first 8 bytes of the name's SHA-256. Names taken from a file cannot be chosen to
// share a value (unlike with a plain hash table function), so a lookup that must confirm
// each match by reading the name again does so about once per real match.
std::uint64_t name_hash(std::string_view name);

}  // namespace support
