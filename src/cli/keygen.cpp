// STUB
#include "cli/cli.hpp"
#include "cli/keyfile.hpp"
namespace cli {
CmdResult cmd_keygen(Args) { return std::unexpected(std::string("stub")); }
std::string KeyFile::to_json() const { return {}; }
std::expected<KeyFile, support::json::Error> KeyFile::from_json(std::string_view) { return KeyFile{}; }
std::expected<KeyFile, std::string> read_key_file(const std::string&) { return KeyFile{}; }
std::expected<PubkeyInfo, std::string> read_pubkey(const std::string&) { return PubkeyInfo{}; }
}
