// STUB
#include "dvp/format.hpp"
namespace dvp {
Result<EntrySpec> EntrySpec::parse(const support::json::Value&) { return EntrySpec{}; }
Result<DvpManifest> DvpManifest::parse(std::string_view) { return DvpManifest{}; }
Result<DvpManifest> DvpManifest::from_value(const support::json::Value&) { return DvpManifest{}; }
std::string SignatureBlock::to_json() const { return {}; }
std::expected<SignatureBlock, support::json::Error> SignatureBlock::from_json(std::string_view) { return SignatureBlock{}; }
std::string canonical_payload(std::string_view, std::span<const FileHash>) { return {}; }
}
