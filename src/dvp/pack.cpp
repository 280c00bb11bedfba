// STUB
#include "dvp/pack.hpp"
namespace dvp {
Result<PackResult> pack_dir(const std::string&, const SigningKey&, const std::string&) { return PackResult{}; }
Result<void> collect_files(const std::string&, const std::string&, FileList&) { return {}; }
}
