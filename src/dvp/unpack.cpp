// STUB
#include "dvp/unpack.hpp"
namespace dvp {
Result<DvpManifest> verify_package(const std::string&, const TrustStore&) { return DvpManifest{}; }
Result<DvpManifest> unpack_to_dir(const std::string&, const std::string&, const TrustStore&, std::uint64_t, std::size_t) { return DvpManifest{}; }
Result<std::string> read_entry(support::zip::Archive&, std::string_view, std::uint64_t) { return std::string(); }
Result<void> write_file(const std::string&, std::string_view, std::string_view) { return {}; }
}
