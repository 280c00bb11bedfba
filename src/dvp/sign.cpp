// STUB
#include "dvp/sign.hpp"
namespace dvp {
Result<SigningKey> generate_signing_key() { return SigningKey{}; }
Result<SigningKey> signing_key_from_seed(const std::array<std::uint8_t, 32>&) { return SigningKey{}; }
Result<SigningKey> signing_key_from_seed_b64(std::string_view) { return SigningKey{}; }
std::string seed_b64(const SigningKey&) { return {}; }
std::string encode_pubkey(const PublicKey&) { return {}; }
Result<PublicKey> decode_pubkey(std::string_view) { return PublicKey{}; }
std::string key_id_of(const PublicKey&) { return {}; }
std::string sign_payload(const SigningKey&, std::string_view) { return {}; }
bool verify_payload(const PublicKey&, std::string_view, std::string_view) { return false; }
}
