// Ed25519 keys, their text forms and key identifiers (the key types and most of these
// functions are declared with the public interface).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "dvp/error.hpp"

namespace dvp {

Result<SigningKey> signing_key_from_seed(const std::array<std::uint8_t, 32>& seed);
std::string sign_payload(const SigningKey& key, std::string_view payload);
bool verify_payload(const PublicKey& key, std::string_view payload, std::string_view text);
// Loads what verify_payload needs from libcrypto (its algorithm table, a few milliseconds
// on first use), so that a verifier can do it on another thread while it reads the
// archive. Safe to call from any thread; costs nothing once done.
void prepare_signature_check();
// Whether 32 bytes are the y of a point of edwards25519 (see decode_pubkey).
bool decompresses(const std::array<std::uint8_t, 32>& bytes);

}  // namespace dvp
