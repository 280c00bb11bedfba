// STUB
#include "cli/cli.hpp"
namespace cli {
CmdResult cmd_build(Args) { return std::unexpected(std::string("stub")); }
}
