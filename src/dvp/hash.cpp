// STUB
#include "dvp/hash.hpp"
namespace dvp {
Result<std::string> normalize_pkg_path(std::string_view t) { return std::string(t); }
bool valid_component(std::string_view) { return true; }
std::string to_hex(std::string_view) { return {}; }
std::string sha256_hex(std::string_view) { return {}; }
std::expected<std::string, support::IoError> sha256_hex_reader(int) { return std::string(); }
}
