// STUB
#include "support/process.hpp"
namespace support {
ProcessResult run_process(const std::string&, const std::vector<std::string>&, const std::string&, const std::vector<std::pair<std::string, std::string>>&) { return {}; }
}
