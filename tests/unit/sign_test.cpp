/*
 * Checks Ed25519 signing, verification and the text forms of keys against a published vector, a
 * second calculation and hand-built bad input. Many tests start from rfc_key(), whose fixed seed
 * lets signatures, key texts and identifiers be compared with exact constants. Malformed texts
 * must give both the right error kind and the exact message, while verification answers plain
 * false. The test for whether bytes name a curve point is checked by a table of edge values and
 * then against decompresses_by_bignum, which works the same formula out with libcrypto.
 */
#include "dvp/sign.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <memory>
#include <random>
#include <string>

#include "support/base64.hpp"

namespace {

using dvp::PublicKey;
using dvp::SigningKey;

// Reads two digits at a time, so "9d61" gives the bytes 0x9d and 0x61. A single digit left at the
// end is dropped: for "abc" the loop stops at i = 2 because 3 < 3 is false. std::stoi throws if a
// pair does not begin with a number it can read.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// A wrong length is recorded as a test failure but does not stop the caller: short input leaves
// zeros at the end, long input is cut at N. ASSERT macros cannot be used here, since they return
// without a value.
template <std::size_t N>
std::array<std::uint8_t, N> to_array(const std::string& bytes) {
  std::array<std::uint8_t, N> a{};
  EXPECT_EQ(bytes.size(), N);
  for (std::size_t i = 0; i < N && i < bytes.size(); ++i)
    a[i] = static_cast<std::uint8_t>(bytes[i]);
  return a;
}

std::string b64(const std::string& bytes) {
  return support::base64::encode(bytes);
}

// Wraps the bytes without going through decode_pubkey, so a test can also build keys that the
// decoder would refuse.
PublicKey raw_key(const std::string& bytes) {
  return PublicKey{to_array<32>(bytes)};
}

// RFC 8032, section 7.1, test 1 (empty message).
const std::string kSeed =
    from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
const std::string kPublic =
    from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
const std::string kSignature = from_hex(
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
    "1cf9b46bd25bf5f0595bbe24655141438e7a100b");

// A failed derivation is recorded and a default key returned, so callers never dereference an
// empty result. Their own comparisons then run against that default key.
SigningKey rfc_key() {
  auto key = dvp::signing_key_from_seed(to_array<32>(kSeed));
  EXPECT_TRUE(key.has_value());
  return key.value_or(SigningKey{});
}

TEST(Sign, Rfc8032Vector1) {
  const SigningKey key = rfc_key();
  EXPECT_EQ(key.public_key, raw_key(kPublic));
  // Ed25519 derives its nonce from the key and the message, not from random data, so the signature
  // can be compared byte for byte.
  EXPECT_EQ(dvp::sign_payload(key, ""), b64(kSignature));
  EXPECT_TRUE(dvp::verify_payload(key.public_key, "", b64(kSignature)));
}

TEST(Sign, TextFormsAndKeyId) {
  const SigningKey key = rfc_key();
  EXPECT_EQ(dvp::seed_b64(key), "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=");
  EXPECT_EQ(dvp::encode_pubkey(key.public_key), "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
  // First 8 bytes of SHA-256 over the 32 raw key bytes.
  EXPECT_EQ(dvp::key_id_of(key.public_key), "21fe31dfa154a261");
}

TEST(Sign, SeedRoundTripKeepsPublicKeyAndId) {
  for (int i = 0; i < 4; ++i) {
    auto key = dvp::generate_signing_key();
    ASSERT_TRUE(key.has_value()) << key.error().display();
    auto again = dvp::signing_key_from_seed_b64(dvp::seed_b64(*key));
    ASSERT_TRUE(again.has_value()) << again.error().display();
    // The text carries just the 32-byte seed, so the public key compared next has been derived a
    // second time.
    EXPECT_EQ(again->seed, key->seed);
    EXPECT_EQ(again->public_key, key->public_key);
    EXPECT_EQ(dvp::key_id_of(again->public_key), dvp::key_id_of(key->public_key));

    const std::string id = dvp::key_id_of(key->public_key);
    EXPECT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;

    const std::string text = dvp::encode_pubkey(key->public_key);
    // 32 bytes are ten groups of three plus two bytes over. That gives 40 characters, then three
    // more and one padding sign: 44 in all, with '=' at index 43 and not at 42.
    EXPECT_EQ(text.size(), 44u);
    EXPECT_EQ(text.back(), '=');
    EXPECT_NE(text[42], '=');
    auto decoded = dvp::decode_pubkey(text);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
    EXPECT_EQ(*decoded, key->public_key);
  }
}

TEST(Sign, GeneratedKeysDiffer) {
  auto a = dvp::generate_signing_key();
  auto b = dvp::generate_signing_key();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->seed, b->seed);
  EXPECT_NE(dvp::key_id_of(a->public_key), dvp::key_id_of(b->public_key));
}

struct ErrorRow {
  bool seed;  // which reader: the seed's or the public key's
  std::string text;
  std::string display;
};

TEST(Sign, DecodeErrorsDisplayExactly) {
  const std::string pub = b64(kPublic);
  const std::string seed = b64(kSeed);
  // Offsets count characters from zero: in "not base64!" the space, code 32, sits at 3. Cutting a
  // text to 43 characters removes its padding sign. In the row ending in "B=", the last symbol has
  // two bits that belong to no byte and must be zero, but B stands for 000001. The final row
  // decodes to 32 bytes with y = 2, which has the right length but is no curve point.
  const ErrorRow rows[] = {
      {true, "not base64!", "包格式错误: 种子 base64 解码失败: Invalid symbol 32, offset 3."},
      {true, seed.substr(0, 43), "包格式错误: 种子 base64 解码失败: Invalid padding"},
      {true, seed.substr(0, 20) + "\n" + seed.substr(20),
       "包格式错误: 种子 base64 解码失败: Invalid symbol 10, offset 20."},
      {true, b64(std::string(31, 'x')), "包格式错误: 种子长度非 32 字节"},
      {true, b64(std::string(33, 'x')), "包格式错误: 种子长度非 32 字节"},
      {true, "", "包格式错误: 种子长度非 32 字节"},
      {false, pub.substr(0, 43), "包格式错误: 公钥 base64 解码失败: Invalid padding"},
      {false, pub.substr(0, 20) + "\n" + pub.substr(20),
       "包格式错误: 公钥 base64 解码失败: Invalid symbol 10, offset 20."},
      {false, pub.substr(0, 42) + "B=",
       "包格式错误: 公钥 base64 解码失败: Invalid last symbol 66, offset 42."},
      {false, b64(std::string(31, '\0')), "包格式错误: 公钥长度非 32 字节"},
      {false, b64(std::string(33, '\0')), "包格式错误: 公钥长度非 32 字节"},
      {false, b64(std::string(64, '\0')), "包格式错误: 公钥长度非 32 字节"},
      {false, "AgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
       "包格式错误: 公钥无效: signature error: Cannot decompress Edwards point"},
  };
  for (const auto& row : rows) {
    std::string shown;
    // The two readers return different result types, so each branch checks its own and leaves only
    // the message for the shared comparison.
    if (row.seed) {
      auto got = dvp::signing_key_from_seed_b64(row.text);
      ASSERT_FALSE(got.has_value()) << row.text;
      EXPECT_EQ(got.error().kind, dvp::ErrorKind::Format);
      shown = got.error().display();
    } else {
      auto got = dvp::decode_pubkey(row.text);
      ASSERT_FALSE(got.has_value()) << row.text;
      EXPECT_EQ(got.error().kind, dvp::ErrorKind::Format);
      shown = got.error().display();
    }
    EXPECT_EQ(shown, row.display) << row.text;
  }
}

TEST(Sign, OuterWhitespaceIsTrimmed) {
  const std::string pub = b64(kPublic);
  const std::string seed = b64(kSeed);
  // U+3000 takes three bytes in UTF-8 and U+00A0 takes two, so trimming has to recognise whole
  // code points and not just ASCII blanks. Whitespace inside the text is still an error, as the
  // rows above with an inserted line feed show.
  for (const std::string& around :
       {std::string(" "), std::string("\t\r\n"), std::string("\u3000"), std::string("\u00a0 \n")}) {
    auto key = dvp::decode_pubkey(around + pub + around);
    ASSERT_TRUE(key.has_value()) << key.error().display();
    EXPECT_EQ(*key, raw_key(kPublic));
    auto sk = dvp::signing_key_from_seed_b64(around + seed + around);
    ASSERT_TRUE(sk.has_value()) << sk.error().display();
    EXPECT_EQ(sk->public_key, raw_key(kPublic));
  }
}

// y is read little-endian without its top bit and reduced mod p; only "is there an x"
// decides. Small-order points, the sign bit and y >= p are not judged.
TEST(Sign, CurvePointTest) {
  struct Row {
    std::string hex;
    bool point;
  };
  // The lowest byte comes first, so p = 2^255 - 19 is written ed, then ff bytes, then 7f. The row
  // of ff bytes loses its top bit and becomes 2^255 - 1 = p + 18, which is read as y = 18.
  // Likewise p + 2 is read as y = 2 and must get the same answer as the row that starts with 02.
  const Row rows[] = {
      {"0100000000000000000000000000000000000000000000000000000000000000", true},  // identity
      {"0100000000000000000000000000000000000000000000000000000000000080", true},  // x = 0, sign 1
      {"0000000000000000000000000000000000000000000000000000000000000000", true},  // y = 0
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},  // y = -1
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},  // y = p
      {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},  // y = p + 1
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", true},
      {"0300000000000000000000000000000000000000000000000000000000000000", true},
      {"0200000000000000000000000000000000000000000000000000000000000000", false},
      {"0200000000000000000000000000000000000000000000000000000000000080", false},
      {"efffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},  // y = p + 2
      {"0700000000000000000000000000000000000000000000000000000000000000", false},
      {"0800000000000000000000000000000000000000000000000000000000000000", false},
  };
  for (const auto& row : rows) {
    auto got = dvp::decode_pubkey(b64(from_hex(row.hex)));
    EXPECT_EQ(got.has_value(), row.point) << row.hex;
    if (got) {
      // The reduction serves the curve test alone. A key given as p + 1 keeps those bytes and is
      // not rewritten as 1.
      EXPECT_EQ(*got, raw_key(from_hex(row.hex))) << "bytes kept as decoded";
    }
  }
}

// The same question put to libcrypto's big numbers, step by step as the formula reads.
bool decompresses_by_bignum(const std::array<std::uint8_t, 32>& bytes) {
  using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
  auto bn = [] { return Bn(BN_new(), &BN_free); };
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
  Bn p = bn(), d = bn(), y = bn(), y2 = bn(), u = bn(), v = bn(), w = bn(), e = bn(), t = bn(),
     one = bn();
  // Builds p = 2^255 - 19 by shifting one left 255 places and subtracting 19. The && chain stops
  // at the first libcrypto call that fails, and t is scratch space that later steps overwrite.
  EXPECT_TRUE(BN_set_word(t.get(), 19) && BN_lshift(p.get(), BN_value_one(), 255) &&
              BN_sub(p.get(), p.get(), t.get()) && BN_one(one.get()));
  // The curve constant d = -121665/121666 mod p. The inverse of 121666 is taken before t is loaded
  // with 121665, and the sign is turned at the end by subtracting from p, which stays in range
  // because the product is not zero.
  EXPECT_TRUE(
      BN_set_word(t.get(), 121666) && BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get()) &&
      BN_set_word(t.get(), 121665) && BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get()) &&
      BN_sub(d.get(), p.get(), d.get()));
  std::array<std::uint8_t, 32> le = bytes;
  // In little-endian order byte 31 is the highest, and its top bit holds the sign of x, not a part
  // of y.
  le[31] &= 0x7F;
  // The curve equation gives x^2 = u/v with u = y^2 - 1 and v = d*y^2 + 1. The inverse exists
  // because v is never zero mod p: -1/d is not a square. Raising w = u/v to (p - 1)/2 is Euler's
  // criterion, which yields 1 for a non-zero square, 0 for zero and p - 1 for a value without a
  // root.
  EXPECT_TRUE(BN_lebin2bn(le.data(), 32, y.get()) &&
              BN_nnmod(y.get(), y.get(), p.get(), ctx.get()) &&
              BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get()) &&
              BN_mod_sub(u.get(), y2.get(), one.get(), p.get(), ctx.get()) &&
              BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get()) &&
              BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get()) &&
              BN_mod_inverse(w.get(), v.get(), p.get(), ctx.get()) &&
              BN_mod_mul(w.get(), u.get(), w.get(), p.get(), ctx.get()) &&
              BN_sub(e.get(), p.get(), one.get()) && BN_rshift1(e.get(), e.get()) &&
              BN_mod_exp(t.get(), w.get(), e.get(), p.get(), ctx.get()));
  // Zero means x = 0, which happens for y = 1 and y = -1. These count as points, so testing for
  // one alone would wrongly refuse them.
  return BN_is_zero(t.get()) || BN_is_one(t.get());
}

// The field arithmetic agrees with big numbers on random bytes (about half of them are
// points), on bytes with long runs of ones and zeros that stress the carries, and on every
// key a signing key derives.
TEST(Sign, CurvePointTestAgreesWithBigNumbers) {
  // A fixed seed makes a failing round repeatable; the standard defines this generator's output
  // exactly, so the sequence is the same on each platform.
  std::mt19937_64 gen(20261218);
  std::array<std::uint8_t, 32> bytes{};
  int points = 0;
  for (int round = 0; round < 4000; ++round) {
    for (auto& b : bytes) b = static_cast<std::uint8_t>(gen());
    if (round % 4 == 1) {
      // Runs: a random cut into all-ones above and random below, or the reverse.
      const std::size_t cut = gen() % 32;
      for (std::size_t i = 0; i < 32; ++i) {
        // Rounds that get here leave 1 or 5 when divided by 8. With cut = 30, round 1 sets bytes
        // 30 and 31 to 0xFF, while round 5 sets bytes 0 to 29 and leaves the top two random.
        if ((i >= cut) == (round % 8 == 1)) bytes[i] = 0xFF;
      }
    }
    const bool want = decompresses_by_bignum(bytes);
    points += want ? 1 : 0;
    ASSERT_EQ(dvp::decompresses(bytes), want) << round;
  }
  // About 2000 points are expected in 4000 rounds. The wide bounds catch the case where both
  // calculations agree merely because they give one constant answer.
  EXPECT_GT(points, 1000);
  EXPECT_LT(points, 3000);
  for (int i = 0; i < 50; ++i) {
    std::array<std::uint8_t, 32> seed{};
    for (auto& b : seed) b = static_cast<std::uint8_t>(gen());
    auto key = dvp::signing_key_from_seed(seed);
    ASSERT_TRUE(key.has_value());
    EXPECT_TRUE(dvp::decompresses(key->public_key.bytes));
  }
}

TEST(Sign, VerifyRejects) {
  const SigningKey key = rfc_key();
  const std::string payload = "dvp payload\n";
  const std::string good = dvp::sign_payload(key, payload);
  // These two must pass first; otherwise the rejections below could come from a signature that was
  // bad from the start. The second also shows that whitespace around the text is accepted.
  ASSERT_TRUE(dvp::verify_payload(key.public_key, payload, good));
  ASSERT_TRUE(dvp::verify_payload(key.public_key, payload, "  " + good + "\n"));

  auto other = dvp::signing_key_from_seed(to_array<32>(std::string(32, '\x07')));
  ASSERT_TRUE(other.has_value());
  // The 64 bytes are R in the first half and the scalar S in the second, both little-endian, which
  // is why the addition below starts at index 32.
  const std::string raw = support::base64::decode(good).value();

  // S + L names the same scalar but is not canonical, so it must not verify.
  std::string s_plus_l = raw;
  // The group order L, lowest byte first.
  const std::string order =
      from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  int carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    // Adds byte by byte from the lowest: 0xF0 + 0xED = 0x1DD stores 0xDD and carries 1. The casts
    // keep bytes above 0x7F from counting as negative. No carry is left after the last byte, since
    // S is below L and 2L fits in 256 bits.
    int sum =
        static_cast<unsigned char>(s_plus_l[32 + i]) + static_cast<unsigned char>(order[i]) + carry;
    s_plus_l[32 + i] = static_cast<char>(sum & 0xFF);
    carry = sum >> 8;
  }
  std::string flipped = raw;
  // Byte 5 belongs to R, so S remains a canonical scalar and the refusal has to come from the
  // signature equation.
  flipped[5] = static_cast<char>(flipped[5] ^ 0x01);

  struct Row {
    const char* why;
    PublicKey key;
    std::string payload;
    std::string text;
  };
  // Each row departs from the accepted call in one respect, so a row that verifies points to the
  // check that let it through.
  const Row rows[] = {
      {"not base64", key.public_key, payload, "not a signature"},
      {"inner line break", key.public_key, payload, good.substr(0, 40) + "\n" + good.substr(40)},
      {"63 bytes", key.public_key, payload, b64(raw.substr(0, 63))},
      {"65 bytes", key.public_key, payload, b64(raw + "x")},
      {"empty", key.public_key, payload, ""},
      {"other payload", key.public_key, payload + "x", good},
      {"other key", other->public_key, payload, good},
      {"flipped bit", key.public_key, payload, b64(flipped)},
      {"S not reduced", key.public_key, payload, b64(s_plus_l)},
  };
  for (const auto& row : rows) {
    EXPECT_FALSE(dvp::verify_payload(row.key, row.payload, row.text)) << row.why;
  }
}

// Keys that are not points, or points of small order, give an answer rather than an error
// or a crash. A real signature never verifies under them; a forged all-zero signature may
// verify under a small-order key (that is the cofactorless rule), but never under a key
// that is no point at all.
TEST(Sign, VerifyWithHostileKeys) {
  const std::string sig = dvp::sign_payload(rfc_key(), "x");
  const std::string zero_sig = b64(std::string(64, '\0'));
  struct Row {
    const char* hex;
    bool point;
  };
  const Row rows[] = {
      {"0200000000000000000000000000000000000000000000000000000000000000", false},
      {"efffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", true},
      {"0000000000000000000000000000000000000000000000000000000000000000", true},
      {"0100000000000000000000000000000000000000000000000000000000000000", true},
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
  };
  for (const auto& row : rows) {
    // raw_key skips the decoder, which would have turned the first two rows away before
    // verification saw them.
    const PublicKey k = raw_key(from_hex(row.hex));
    EXPECT_FALSE(dvp::verify_payload(k, "x", sig)) << row.hex;
    const bool forged = dvp::verify_payload(k, "x", zero_sig);
    // Fails only if a key that is no point accepts the zero signature. For the other rows both
    // answers are allowed, so the result is not pinned.
    EXPECT_FALSE(forged && !row.point) << row.hex;
  }
}

TEST(Sign, SigningIsDeterministic) {
  const SigningKey key = rfc_key();
  // The length is passed explicitly because a constructor given the literal alone would stop at
  // the NUL. Four letters, the NUL and three more letters make 8.
  const std::string payload("with\0nul", 8);
  const std::string a = dvp::sign_payload(key, payload);
  // 64 bytes are 21 groups of three plus one byte over: 84 characters, then two more and two
  // padding signs.
  EXPECT_EQ(a.size(), 88u);
  EXPECT_EQ(a.substr(86), "==");
  EXPECT_EQ(dvp::sign_payload(key, payload), a);
  EXPECT_TRUE(dvp::verify_payload(key.public_key, payload, a));
  // The shorter payload differs only after the NUL, so signing that stopped there would give equal
  // signatures.
  EXPECT_NE(dvp::sign_payload(key, payload.substr(0, 7)), a);
}

}  // namespace
