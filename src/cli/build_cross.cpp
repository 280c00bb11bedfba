// STUB
#include "cli/cli.hpp"
#include "cli/build_cross.hpp"
namespace cli {
CmdResult cmd_build_cross(Args) { return std::unexpected(std::string("stub")); }
std::expected<bool, std::string> ensure_platform_entry(const std::string&, const std::vector<PlatformArtifact>&) { return false; }
std::expected<std::string, std::string> run_cmd(const std::string&, const std::string&, const std::vector<std::string>&, const std::vector<std::pair<std::string, std::string>>&) { return std::string(); }
}
