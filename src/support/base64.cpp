// STUB
#include "support/base64.hpp"
namespace support::base64 {
std::string encode(std::string_view) { return {}; }
std::expected<std::string, std::string> decode(std::string_view) { return std::unexpected(std::string("stub")); }
}
