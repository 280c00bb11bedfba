#include "dvp/sign.hpp"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>

#include "dvp/hash.hpp"
#include "dvp/openssl.hpp"
#include "support/base64.hpp"
#include "support/text.hpp"

namespace dvp {

namespace {

constexpr std::size_t kKeyLen = 32;
constexpr std::size_t kSigLen = 64;

std::string_view as_chars(const std::uint8_t* p, std::size_t n) {
  return {reinterpret_cast<const char*>(p), n};
}

const unsigned char* as_uchars(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

Pkey private_key_of(const std::array<std::uint8_t, 32>& seed) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

// Whether 32 bytes decompress to a point of edwards25519: with y taken from the bytes
// (top bit cleared, reduced mod p), x² = (y² − 1) / (d·y² + 1) must have a root mod p.
// The sign bit and non-canonical y are deliberately not judged; small-order points pass.
bool decompresses(const std::array<std::uint8_t, 32>& bytes) {
  BnCtx ctx(BN_CTX_new());
  Bn p(BN_new()), d(BN_new()), y(BN_new()), y2(BN_new()), u(BN_new()), v(BN_new()), w(BN_new()),
      e(BN_new()), t(BN_new()), one(BN_new());
  if (!ctx || !p || !d || !y || !y2 || !u || !v || !w || !e || !t || !one) return false;

  // p = 2^255 − 19
  if (BN_set_word(t.get(), 19) != 1 || BN_lshift(p.get(), BN_value_one(), 255) != 1 ||
      BN_sub(p.get(), p.get(), t.get()) != 1 || BN_one(one.get()) != 1) {
    return false;
  }
  // d = −121665 / 121666 mod p
  if (BN_set_word(t.get(), 121666) != 1 ||
      BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get()) == nullptr ||
      BN_set_word(t.get(), 121665) != 1 ||
      BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get()) != 1 ||
      BN_sub(d.get(), p.get(), d.get()) != 1) {
    return false;
  }

  std::array<std::uint8_t, 32> le = bytes;
  le[31] &= 0x7F;
  if (BN_lebin2bn(le.data(), static_cast<int>(le.size()), y.get()) == nullptr ||
      BN_nnmod(y.get(), y.get(), p.get(), ctx.get()) != 1 ||
      BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get()) != 1 ||
      BN_mod_sub(u.get(), y2.get(), one.get(), p.get(), ctx.get()) != 1 ||
      BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get()) != 1 ||
      BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get()) != 1) {
    return false;
  }
  // d is not a square, so d·y² + 1 never vanishes and the inverse exists.
  if (BN_mod_inverse(w.get(), v.get(), p.get(), ctx.get()) == nullptr ||
      BN_mod_mul(w.get(), u.get(), w.get(), p.get(), ctx.get()) != 1) {
    return false;
  }
  // Euler's criterion: w^((p−1)/2) is 1 for a non-zero square, 0 for zero.
  if (BN_sub(e.get(), p.get(), one.get()) != 1 || BN_rshift1(e.get(), e.get()) != 1 ||
      BN_mod_exp(t.get(), w.get(), e.get(), p.get(), ctx.get()) != 1) {
    return false;
  }
  return BN_is_zero(t.get()) || BN_is_one(t.get());
}

}  // namespace

Result<SigningKey> signing_key_from_seed(const std::array<std::uint8_t, 32>& seed) {
  Pkey pkey = private_key_of(seed);
  SigningKey key;
  std::size_t len = key.public_key.bytes.size();
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), key.public_key.bytes.data(), &len) != 1 ||
      len != kKeyLen) {
    return std::unexpected(io_error(support::IoError::custom("Ed25519 key derivation failed")));
  }
  key.seed = seed;
  return key;
}

Result<SigningKey> v0::generate_signing_key() {
  std::array<std::uint8_t, 32> seed{};
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) {
    OPENSSL_cleanse(seed.data(), seed.size());
    return std::unexpected(io_error(support::IoError::custom("random source failed")));
  }
  auto key = signing_key_from_seed(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  return key;
}

Result<SigningKey> v0::signing_key_from_seed_b64(std::string_view text) {
  auto raw = support::base64::decode(support::trim_ws(text));
  if (!raw) {
    return std::unexpected(DvpError::format(fmt::format("种子 base64 解码失败: {}", raw.error())));
  }
  if (raw->size() != kKeyLen) return std::unexpected(DvpError::format("种子长度非 32 字节"));
  std::array<std::uint8_t, 32> seed{};
  std::copy(raw->begin(), raw->end(), seed.begin());
  OPENSSL_cleanse(raw->data(), raw->size());
  auto key = signing_key_from_seed(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  return key;
}

std::string v0::seed_b64(const SigningKey& key) {
  return support::base64::encode(as_chars(key.seed.data(), key.seed.size()));
}

std::string v0::encode_pubkey(const PublicKey& key) {
  return support::base64::encode(as_chars(key.bytes.data(), key.bytes.size()));
}

Result<PublicKey> v0::decode_pubkey(std::string_view text) {
  auto raw = support::base64::decode(support::trim_ws(text));
  if (!raw) {
    return std::unexpected(DvpError::format(fmt::format("公钥 base64 解码失败: {}", raw.error())));
  }
  if (raw->size() != kKeyLen) return std::unexpected(DvpError::format("公钥长度非 32 字节"));
  PublicKey key;
  std::copy(raw->begin(), raw->end(), key.bytes.begin());
  if (!decompresses(key.bytes)) {
    return std::unexpected(
        DvpError::format("公钥无效: signature error: Cannot decompress Edwards point"));
  }
  return key;
}

std::string v0::key_id_of(const PublicKey& key) {
  return sha256_hex(as_chars(key.bytes.data(), key.bytes.size())).substr(0, 16);
}

// Ed25519 signing is deterministic; the only failures are allocation failures, which give
// an empty text that no verifier accepts.
std::string sign_payload(const SigningKey& key, std::string_view payload) {
  Pkey pkey = private_key_of(key.seed);
  MdCtx ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return {};
  }
  std::array<unsigned char, kSigLen> sig{};
  std::size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, as_uchars(payload), payload.size()) != 1 ||
      len != kSigLen) {
    return {};
  }
  return support::base64::encode(as_chars(sig.data(), sig.size()));
}

void prepare_signature_check() {
  // Any 32 bytes load as a key; checking a signature with it fetches the rest.
  const PublicKey key{};
  (void)verify_payload(key, "", support::base64::encode(std::string(kSigLen, '\0')));
}

bool verify_payload(const PublicKey& key, std::string_view payload, std::string_view text) {
  auto sig = support::base64::decode(support::trim_ws(text));
  if (!sig || sig->size() != kSigLen) return false;
  // A key OpenSSL will not even load verifies nothing.
  Pkey pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.bytes.data(), key.bytes.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx ||
      EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    ERR_clear_error();
    return false;
  }
  const bool ok = EVP_DigestVerify(ctx.get(), as_uchars(*sig), sig->size(), as_uchars(payload),
                                   payload.size()) == 1;
  // A rejected signature is an answer, not an error: leave no trace in OpenSSL's queue.
  if (!ok) ERR_clear_error();
  return ok;
}

}  // namespace dvp
