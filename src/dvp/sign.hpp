// Ed25519 keys, their text forms and key identifiers.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "dvp/error.hpp"

namespace dvp {

struct PublicKey {
  std::array<std::uint8_t, 32> bytes{};
  bool operator==(const PublicKey&) const = default;
};

struct SigningKey {
  std::array<std::uint8_t, 32> seed{};
  PublicKey public_key;
};

// 32 bytes from the OS random source; a failing source is an error, never a weak key.
Result<SigningKey> generate_signing_key();
Result<SigningKey> signing_key_from_seed(const std::array<std::uint8_t, 32>& seed);
Result<SigningKey> signing_key_from_seed_b64(std::string_view text);
std::string seed_b64(const SigningKey& key);
std::string encode_pubkey(const PublicKey& key);
Result<PublicKey> decode_pubkey(std::string_view text);
std::string key_id_of(const PublicKey& key);
std::string sign_payload(const SigningKey& key, std::string_view payload);
bool verify_payload(const PublicKey& key, std::string_view payload, std::string_view text);

}  // namespace dvp
