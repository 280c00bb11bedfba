#include "dvp/sign.hpp"

#include <fmt/format.h>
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

// Arithmetic mod p = 2^255 - 19 on five limbs of 51 bits, as Ed25519 implementations keep
// field elements. Limbs may exceed 51 bits a little between steps; fe_canonical gives the
// one value below p.
using Fe = std::array<std::uint64_t, 5>;
constexpr std::uint64_t kLimbMask = (std::uint64_t{1} << 51) - 1;

Fe fe_mul(const Fe& a, const Fe& b) {
  __extension__ using Wide = unsigned __int128;
  // 2^255 = 19 mod p: what passes the top limb comes back into the bottom one times 19.
  const std::uint64_t b1 = b[1] * 19, b2 = b[2] * 19, b3 = b[3] * 19, b4 = b[4] * 19;
  Wide t[5] = {
      Wide{a[0]} * b[0] + Wide{a[1]} * b4 + Wide{a[2]} * b3 + Wide{a[3]} * b2 + Wide{a[4]} * b1,
      Wide{a[0]} * b[1] + Wide{a[1]} * b[0] + Wide{a[2]} * b4 + Wide{a[3]} * b3 + Wide{a[4]} * b2,
      Wide{a[0]} * b[2] + Wide{a[1]} * b[1] + Wide{a[2]} * b[0] + Wide{a[3]} * b4 + Wide{a[4]} * b3,
      Wide{a[0]} * b[3] + Wide{a[1]} * b[2] + Wide{a[2]} * b[1] + Wide{a[3]} * b[0] +
          Wide{a[4]} * b4,
      Wide{a[0]} * b[4] + Wide{a[1]} * b[3] + Wide{a[2]} * b[2] + Wide{a[3]} * b[1] +
          Wide{a[4]} * b[0],
  };
  Fe r{};
  for (int i = 0; i < 4; ++i) {
    t[i + 1] += t[i] >> 51;
    r[i] = static_cast<std::uint64_t>(t[i]) & kLimbMask;
  }
  r[4] = static_cast<std::uint64_t>(t[4]) & kLimbMask;
  const Wide low = Wide{r[0]} + (t[4] >> 51) * 19;
  r[0] = static_cast<std::uint64_t>(low) & kLimbMask;
  r[1] += static_cast<std::uint64_t>(low >> 51);
  return r;
}

// Carries once, so that every limb is back to about 51 bits.
Fe fe_carry(Fe a) {
  for (int i = 0; i < 4; ++i) {
    a[i + 1] += a[i] >> 51;
    a[i] &= kLimbMask;
  }
  a[0] += (a[4] >> 51) * 19;
  a[4] &= kLimbMask;
  a[1] += a[0] >> 51;
  a[0] &= kLimbMask;
  return a;
}

Fe fe_add(const Fe& a, const Fe& b) {
  return fe_carry({a[0] + b[0], a[1] + b[1], a[2] + b[2], a[3] + b[3], a[4] + b[4]});
}

// a - b, with 2p added so that no limb goes below zero (b's limbs are below 2^52 - 38).
Fe fe_sub(const Fe& a, const Fe& b) {
  constexpr std::uint64_t kTwoP0 = 2 * (kLimbMask - 18);
  constexpr std::uint64_t kTwoP = 2 * kLimbMask;
  return fe_carry({a[0] + kTwoP0 - b[0], a[1] + kTwoP - b[1], a[2] + kTwoP - b[2],
                   a[3] + kTwoP - b[3], a[4] + kTwoP - b[4]});
}

// The 255 low bits of 32 little-endian bytes, which may be p or more.
Fe fe_from_bytes(const std::array<std::uint8_t, 32>& bytes) {
  auto word = [&](std::size_t at) {
    std::uint64_t w = 0;
    for (std::size_t i = 0; i < 8; ++i) w |= std::uint64_t{bytes[at + i]} << (8 * i);
    return w;
  };
  const std::uint64_t w0 = word(0), w1 = word(8), w2 = word(16), w3 = word(24);
  return {w0 & kLimbMask, ((w0 >> 51) | (w1 << 13)) & kLimbMask,
          ((w1 >> 38) | (w2 << 26)) & kLimbMask, ((w2 >> 25) | (w3 << 39)) & kLimbMask,
          (w3 >> 12) & kLimbMask};
}

// The value below p.
Fe fe_canonical(const Fe& a) {
  Fe r = fe_carry(fe_carry(a));
  // Now below 2^255 + a little, so p is taken off at most once: r >= p exactly when
  // r + 19 reaches 2^255.
  std::uint64_t carry = (r[0] + 19) >> 51;
  for (int i = 1; i < 5; ++i) carry = (r[i] + carry) >> 51;
  r[0] += 19 * carry;
  for (int i = 0; i < 4; ++i) {
    r[i + 1] += r[i] >> 51;
    r[i] &= kLimbMask;
  }
  r[4] &= kLimbMask;
  return r;
}

// a^e for e given little-endian, by squaring and multiplying from the top bit down.
Fe fe_pow(const Fe& a, const std::array<std::uint8_t, 32>& e) {
  Fe r{1, 0, 0, 0, 0};
  for (std::size_t bit = 256; bit-- > 0;) {
    r = fe_mul(r, r);
    if ((e[bit / 8] >> (bit % 8)) & 1) r = fe_mul(r, a);
  }
  return r;
}

}  // namespace

// Whether 32 bytes decompress to a point of edwards25519: with y taken from the bytes
// (top bit cleared, reduced mod p), x² = (y² − 1) / (d·y² + 1) must have a root mod p.
// The sign bit and non-canonical y are deliberately not judged; small-order points pass.
// Computed here rather than with libcrypto's big numbers, whose first use costs more than
// half a millisecond.
bool decompresses(const std::array<std::uint8_t, 32>& bytes) {
  // d = −121665 / 121666 mod p.
  constexpr Fe kD = {929955233495203, 466365720129213, 1662059464998953, 2033849074728123,
                     1442794654840575};
  // (p − 1) / 2, little-endian.
  constexpr std::array<std::uint8_t, 32> kHalf = {0xf6, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                  0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                  0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                  0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x3f};
  constexpr Fe kOne = {1, 0, 0, 0, 0};
  const Fe y = fe_from_bytes(bytes);
  const Fe y2 = fe_mul(y, y);
  const Fe u = fe_sub(y2, kOne);
  const Fe v = fe_add(fe_mul(kD, y2), kOne);
  // d is not a square, so v never vanishes, and u / v is a square (or zero) exactly when
  // u·v is: Euler's criterion then gives 1 or 0.
  const Fe t = fe_canonical(fe_pow(fe_mul(u, v), kHalf));
  return t == Fe{} || t == kOne;
}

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
