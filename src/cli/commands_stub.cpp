// STUB
#include "cli/cli.hpp"
#include "cli/keyfile.hpp"
#include "cli/build_cross.hpp"
namespace cli {
CmdResult cmd_keygen(Args) { return std::unexpected(std::string("stub")); }
CmdResult cmd_build(Args) { return std::unexpected(std::string("stub")); }
CmdResult cmd_build_cross(Args) { return std::unexpected(std::string("stub")); }
CmdResult cmd_verify(Args) { return std::unexpected(std::string("stub")); }
CmdResult cmd_trust(std::string_view, Args) { return std::unexpected(std::string("stub")); }
std::string KeyFile::to_json() const { return {}; }
// The text is not looked at: the result is a default KeyFile, so a caller's error branch is not
// taken.
std::expected<KeyFile, support::json::Error> KeyFile::from_json(std::string_view) { return KeyFile{}; }
std::expected<KeyFile, std::string> read_key_file(const std::string&) { return KeyFile{}; }
std::expected<PubkeyInfo, std::string> read_pubkey(const std::string&) { return PubkeyInfo{}; }
// False is the answer for an entry that is already a per-platform map, so a caller learns that
// manifest.json was not rewritten.
std::expected<bool, std::string> ensure_platform_entry(const std::string&, const std::vector<PlatformArtifact>&) { return false; }
// Reports success with empty output, and no process is started.
std::expected<std::string, std::string> run_cmd(const std::string&, const std::string&, const std::vector<std::string>&, const std::vector<std::pair<std::string, std::string>>&) { return std::string(); }
}
