// STUB
#include "cli/cli.hpp"
namespace cli {
CmdResult cmd_verify(Args) { return std::unexpected(std::string("stub")); }
CmdResult cmd_trust(std::string_view, Args) { return std::unexpected(std::string("stub")); }
}
