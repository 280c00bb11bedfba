// STUB
#include "dvp/trust.hpp"
namespace dvp {
Result<TrustStore> TrustStore::load(const std::string&) { return TrustStore{}; }
Result<TrustStore> TrustStore::load_dir(const std::string&) { return TrustStore{}; }
std::string TrustStore::add(const PublicKey&, std::string) { return {}; }
Result<void> TrustStore::save() const { return {}; }
bool TrustStore::remove(std::string_view) { return false; }
std::optional<PublicKey> TrustStore::resolve(std::string_view) const { return std::nullopt; }
Result<TrustLock> TrustLock::acquire(const std::string&, bool) { return TrustLock(-1); }
TrustLock::~TrustLock() {}
std::expected<std::vector<TrustedKey>, support::json::Error> parse_trust_file(std::string_view) { return {}; }
std::string trust_file_json(const std::vector<TrustedKey>&) { return {}; }
std::string trust_dir_of(const std::string& d) { return d + "/trust"; }
}
