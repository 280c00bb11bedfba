// Key file reading and the error display rule.
#include "dvp/keyfile.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cli/cli.hpp"
#include "common.hpp"
#include "dvp/error.hpp"
#include "dvp/sign.hpp"

namespace {

namespace fs = std::filesystem;

// RFC 8032 test 1 key pair.
const char* kSeed = "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=";
const char* kPub = "11aXUCMhUebEF/2RpMOHVs6orrQshdPnvtHljDoNJBo=";

using test::TempDir;

// Derives the expected identifier from kPub instead of spelling it out, so the tests follow the
// library's own derivation. The result is dereferenced unchecked, which relies on kPub being
// decodable.
std::string key_id() {
  auto k = dvp::decode_pubkey(kPub);
  return dvp::key_id_of(*k);
}

// Arguments are pasted in without escaping: a caller may pass JSON escapes such as \n as two
// characters, but a bare quote would break the document. The closing brace has to stay the last
// character, because with_seed inserts in front of it.
std::string key_json(const std::string& id, const std::string& alg, const std::string& pub) {
  return "{\"key_id\":\"" + id + "\",\"algorithm\":\"" + alg + "\",\"pubkey\":\"" + pub + "\"}";
}

TEST(DvpError, DisplayTemplates) {
  using dvp::DvpError;
  EXPECT_EQ(DvpError::format("包内路径为空").display(), "包格式错误: 包内路径为空");
  EXPECT_EQ(DvpError::bad_signature().display(), "签名校验失败");
  // An error built from errno carries the system text plus its number, while a custom one shows
  // just its own text.
  EXPECT_EQ(dvp::io_error(support::IoError::from_errno(2)).display(),
            "IO 错误: No such file or directory (os error 2)");
  EXPECT_EQ(dvp::io_error(support::IoError::custom("stream did not contain valid UTF-8")).display(),
            "IO 错误: stream did not contain valid UTF-8");
  EXPECT_EQ(DvpError::tampered("lib/a.so").display(), "文件被篡改: lib/a.so");
  EXPECT_EQ(DvpError::zip("Duplicate filename").display(), "zip 包损坏: Duplicate filename");
  EXPECT_EQ(DvpError::json("x").display(), "JSON 解析失败: x");
  EXPECT_EQ(DvpError::untrusted_key("0011223344556677").display(),
            "签名者密钥不在信任库: 0011223344556677");
  EXPECT_EQ(DvpError::limit("条目数 2001 超上限 2000").display(),
            "超出解包限制: 条目数 2001 超上限 2000");
}

TEST(ReadKeyFile, Failures) {
  TempDir d;
  struct Case {
    std::string name;
    std::string bytes;  // empty name: file not written
    std::string expected;
  };
  // The messages embed the path, so this has to be the same string that d.write produces a file
  // at.
  std::string p = (d.path / "k.json").string();
  // The rows fail at successive stages: opening, UTF-8, JSON syntax, required members, algorithm.
  // Column 36 is the length of that one-line document, since the missing member is noticed at the
  // closing brace. The last row also has a key_id that does not fit the key, so it shows that the
  // algorithm is judged first.
  const Case cases[] = {
      {"", "", "读取 " + p + " 失败: No such file or directory (os error 2)"},
      {"k.json", "{\"key_id\":\"\xff\"}",
       "读取 " + p + " 失败: stream did not contain valid UTF-8"},
      {"k.json", "", "密钥文件 " + p + " 解析失败: EOF while parsing a value at line 1 column 0"},
      {"k.json", "{\"algorithm\":\"ed25519\",\"pubkey\":\"x\"}",
       "密钥文件 " + p + " 解析失败: missing field `key_id` at line 1 column 36"},
      {"k.json", key_json("a", "Ed25519", kPub), "不支持的算法: Ed25519"},
  };
  for (const auto& c : cases) {
    fs::remove(p);
    if (!c.name.empty()) d.write(c.name, c.bytes);
    // These checks do not depend on the use. No row has a seed, yet signing reports the same error
    // as verifying, so the seed is looked at later.
    for (auto use : {dvp::KeyUse::Verify, dvp::KeyUse::Sign}) {
      auto r = cli::load_key_file(p, use);
      ASSERT_FALSE(r) << c.expected;
      EXPECT_EQ(r.error(), c.expected);
    }
  }
  // On Linux a directory can be opened for reading, and it is the read that fails, with EISDIR
  // (21).
  auto dir = cli::load_key_file(d.path.string(), dvp::KeyUse::Verify);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), "读取 " + d.path.string() + " 失败: Is a directory (os error 21)");
}

TEST(ReadKeyFile, LenientShape) {
  TempDir d;
  // Members in another order, unknown members, optional members left out.
  auto p = d.write("k.json",
                   "{\"pubkey\":\"" + std::string(kPub) +
                       "\",\"extra\":[1,{\"a\":null}],\"algorithm\":\"ed25519\",\"key_id\":\"" +
                       key_id() + "\"}");
  auto r = cli::load_key_file(p, dvp::KeyUse::Verify);
  ASSERT_TRUE(r) << r.error();
  // The file lacks these four members, so they fall back to empty values and do not fail the
  // parse.
  EXPECT_FALSE(r->record.secret);
  EXPECT_FALSE(r->record.seed);
  EXPECT_EQ(r->record.name, "");
  EXPECT_EQ(r->record.created_at, 0);
}

TEST(ReadPubkey, ChecksKeyAndIdentifier) {
  TempDir d;
  const std::string id = key_id();
  std::string upper = id;
  // Turns the identifier into a mismatch by letter case alone, which works as long as it contains
  // at least one letter.
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  struct Case {
    std::string bytes;
    std::string expected;  // empty: success
  };
  const std::string p = (d.path / "k.json").string();
  // Blanks around pubkey are dropped after JSON decoding, here a space, a tab and a newline.
  // "AAAA" is valid base64 but gives 3 bytes, and the row without the final "=" shows that padding
  // is required. The last two rows have a good key, so the comparison with key_id is what fails,
  // and it is case-sensitive.
  const Case cases[] = {
      {key_json(id, "ed25519", kPub), ""},
      {key_json(id, "ed25519", std::string(" \\t") + kPub + "\\n"), ""},
      {key_json(id, "ed25519", "AAAA"), "公钥无效: 包格式错误: 公钥长度非 32 字节"},
      {key_json(id, "ed25519", "11aXUCMhUebEF/2RpMOHVs6orrQshdPnvtHljDoNJBo"),
       "公钥无效: 包格式错误: 公钥 base64 解码失败: Invalid padding"},
      {key_json("0000000000000000", "ed25519", kPub),
       "key_id 与公钥不匹配（文件 " + p + " 内 key_id=0000000000000000，公钥派生=" + id + "）"},
      {key_json(upper, "ed25519", kPub),
       "key_id 与公钥不匹配（文件 " + p + " 内 key_id=" + upper + "，公钥派生=" + id + "）"},
  };
  for (const auto& c : cases) {
    d.write("k.json", c.bytes);
    auto r = cli::load_key_file(p, dvp::KeyUse::Verify);
    if (c.expected.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->record.key_id, id);
      // Encoding the decoded key again gives kPub for the padded row too, so the blanks did not
      // reach the key.
      EXPECT_EQ(dvp::encode_pubkey(r->public_key), kPub);
    } else {
      ASSERT_FALSE(r) << c.bytes;
      EXPECT_EQ(r.error(), c.expected);
    }
  }
}

TEST(ReadPubkey, SigningKeyFileServesToo) {
  TempDir d;
  dvp::KeyFile kf{key_id(), "ed25519", true, std::string(kSeed), kPub, "发布", 17};
  auto p = d.write("s.json", dvp::key_file_json(kf));
  auto r = cli::load_key_file(p, dvp::KeyUse::Verify);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->record.name, "发布");
  // The seed in the file belongs to the same key.
  auto sk = cli::load_key_file(p, dvp::KeyUse::Sign);
  ASSERT_TRUE(sk) << sk.error();
  EXPECT_EQ(sk->public_key, r->public_key);
  // The expected seed comes from kSeed directly, without passing through the file.
  EXPECT_EQ(sk->signing_key->seed, dvp::signing_key_from_seed_b64(kSeed)->seed);
}

// Read for signing, only the seed is proven: it must be there, decode, and give the key_id.
TEST(LoadSigningKey, ProvesTheSeed) {
  TempDir d;
  const std::string p = (d.path / "s.json").string();
  auto with_seed = [&](const std::string& id, const std::string& seed) {
    std::string j = key_json(id, "ed25519", kPub);
    // Index size() - 1 is the closing brace, so the seed becomes the last member and the JSON
    // stays valid.
    j.insert(j.size() - 1, ",\"seed\":\"" + seed + "\"");
    return j;
  };
  // Each row breaks one thing: no seed at all, a seed of 3 bytes under the right key_id, then a
  // good seed under a foreign key_id.
  const std::pair<std::string, std::string> cases[] = {
      {key_json(key_id(), "ed25519", kPub), p + " 不含私钥种子（须用 signing.json）"},
      {with_seed(key_id(), "AAAA"), "私钥种子无效: 包格式错误: 种子长度非 32 字节"},
      {with_seed("0000000000000000", kSeed), "key_id 与私钥不匹配（文件 " + p + "）"},
  };
  for (const auto& [bytes, expected] : cases) {
    d.write("s.json", bytes);
    auto r = cli::load_key_file(p, dvp::KeyUse::Sign);
    ASSERT_FALSE(r) << bytes;
    EXPECT_EQ(r.error(), expected);
  }
}

}  // namespace
