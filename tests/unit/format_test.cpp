// manifest.json parsing, entry shapes, signature.json and the signed payload.
#include "dvp/format.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using dvp::DvpManifest;
using dvp::EntrySpec;
using dvp::ErrorKind;
using dvp::FileHash;
using dvp::SignatureBlock;
namespace json = support::json;

using Map = std::vector<std::pair<std::string, std::string>>;

// ---- Manifest: failures, in the order the parser decides them ----

struct BadManifest {
  // Becomes the last part of the test's name through the lambda at the end of the table.
  // GoogleTest takes only letters, digits and underscores there, and two rows of one table must
  // not share a label.
  const char* label;
  std::string doc;
  // Leaves out the prefix that display() puts in front; WithItsMessage checks the message both
  // with and without it.
  std::string text;  // the Format payload
};

// Rows print as their label, so test names stay the same from build to build.
void PrintTo(const BadManifest& c, std::ostream* os) {
  *os << c.label;
}

// An empty fixture: it exists so that GetParam() hands the test body one row. Each row of the
// table below runs as a test of its own, so one failing document does not hide the rest.
class ManifestRejects : public ::testing::TestWithParam<BadManifest> {};

// The ASSERT has to come first, because error() means something only when parsing failed; a
// document accepted by mistake ends the test there and is printed.
TEST_P(ManifestRejects, WithItsMessage) {
  const auto& c = GetParam();
  auto m = DvpManifest::parse(c.doc);
  ASSERT_FALSE(m.has_value()) << "accepted: " << c.doc;
  EXPECT_EQ(m.error().kind, ErrorKind::Format);
  EXPECT_EQ(m.error().text, c.text);
  EXPECT_EQ(m.error().display(), "包格式错误: " + c.text);
}

// The three bytes of a UTF-8 byte order mark. They sit in an ordinary literal because the raw
// strings used for the documents would keep the escapes as text.
const std::string kBom = "\xEF\xBB\xBF";

// Rows with two faults pin the order of the checks. syntax_before_name has a numeric name and a
// trailing comma, and the comma is reported, at column 12 where the closing brace stands.
// name_before_entry and entry_before_format do the same for the later steps. In
// entry_map_key_order both members are wrong and b is written first, yet a is named, so members
// are checked in key order. entry_map_byte_order shows that order is by bytes: z (0x7A) comes
// before 中 (first byte 0xE4).
INSTANTIATE_TEST_SUITE_P(
    Priority, ManifestRejects,
    ::testing::Values(
        // Syntax comes first, whatever else is wrong.
        BadManifest{"empty", "",
                    "manifest.json 解析失败: EOF while parsing a value at line 1 column 0"},
        BadManifest{"bom", kBom + R"({"name":"app"})",
                    "manifest.json 解析失败: expected value at line 1 column 1"},
        BadManifest{"trailing_text", R"({"name":"app"} x)",
                    "manifest.json 解析失败: trailing characters at line 1 column 16"},
        BadManifest{"second_value", "{\"name\":\"app\"}\n{}",
                    "manifest.json 解析失败: trailing characters at line 2 column 1"},
        BadManifest{"formfeed_is_not_space", "\f{\"name\":\"app\"}",
                    "manifest.json 解析失败: expected value at line 1 column 1"},
        BadManifest{"syntax_before_name", R"({"name": 5,})",
                    "manifest.json 解析失败: trailing comma at line 1 column 12"},
        // name
        BadManifest{"empty_object", "{}", "manifest 缺少 name"},
        BadManifest{"top_array", R"([{"name":"app"}])", "manifest 缺少 name"},
        BadManifest{"top_string", R"("app")", "manifest 缺少 name"},
        BadManifest{"name_number", R"({"name":5})", "manifest 缺少 name"},
        BadManifest{"name_null", R"({"name":null})", "manifest 缺少 name"},
        BadManifest{"name_other_case", R"({"Name":"app"})", "manifest 缺少 name"},
        BadManifest{"name_nested_only", R"({"dvp":{"name":"app"}})", "manifest 缺少 name"},
        BadManifest{"name_blank", R"({"name":"   "})", "非法应用名: "},
        BadManifest{"name_ideographic_space", R"({"name":"\u3000"})", "非法应用名: "},
        BadManifest{"name_slash", R"({"name":" a/b "})", "非法应用名: a/b"},
        BadManifest{"name_backslash", R"({"name":"a\\b"})", "非法应用名: a\\b"},
        BadManifest{"name_dot", R"({"name":" . "})", "非法应用名: ."},
        BadManifest{"name_dotdot", R"({"name":".."})", "非法应用名: .."},
        BadManifest{"name_before_entry", R"({"name":"a/b","entry":5})", "非法应用名: a/b"},
        BadManifest{"name_last_duplicate_wins", R"({"name":"app","name":".."})", "非法应用名: .."},
        // entry
        BadManifest{"entry_array_number", R"({"name":"app","entry":[1]})",
                    "entry 数组元素必须为字符串"},
        BadManifest{"entry_array_null_late", R"({"name":"app","entry":["a",null]})",
                    "entry 数组元素必须为字符串"},
        BadManifest{"entry_map_key_order", R"({"name":"app","entry":{"b":1,"a":2}})",
                    "entry.a 必须为字符串"},
        BadManifest{"entry_map_second", R"({"name":"app","entry":{"a":"x","b":[]}})",
                    "entry.b 必须为字符串"},
        BadManifest{"entry_map_byte_order", R"({"name":"app","entry":{"中":1,"z":2}})",
                    "entry.z 必须为字符串"},
        BadManifest{"entry_true", R"({"name":"app","entry":true})",
                    "entry 形态非法（支持字符串/数组/平台映射）"},
        BadManifest{"entry_number", R"({"name":"app","entry":1.5})",
                    "entry 形态非法（支持字符串/数组/平台映射）"},
        BadManifest{"entry_before_format", R"({"dvp":{"format":2},"entry":5,"name":"app"})",
                    "entry 形态非法（支持字符串/数组/平台映射）"},
        // dvp.format
        BadManifest{"format_2", R"({"name":"app","dvp":{"format":2}})",
                    "不支持的包格式版本: 2（当前支持 1）"},
        BadManifest{"format_0", R"({"name":"app","dvp":{"format":0}})",
                    "不支持的包格式版本: 0（当前支持 1）"},
        BadManifest{"format_u64_max", R"({"name":"app","dvp":{"format":18446744073709551615}})",
                    "不支持的包格式版本: 18446744073709551615（当前支持 1）"},
        BadManifest{"format_later_wins", R"({"name":"app","dvp":{"format":1,"format":3}})",
                    "不支持的包格式版本: 3（当前支持 1）"}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- Manifest: accepted documents and what they parse to ----

struct GoodManifest {
  const char* label;
  std::string doc;
  std::string name;
  // Empty when the document has no version or one that is not a string; neither makes the manifest
  // invalid.
  std::string version;
  // No value when the member is missing from dvp, is not a string, or is blank after trimming; a
  // blank text is not kept as an empty string.
  std::optional<std::string> min_framework;
};

// Found by argument-dependent lookup, so it has to stay in the same namespace as the row type.
// Without it GoogleTest would fall back to printing the object's raw bytes, which include
// pointers.
void PrintTo(const GoodManifest& c, std::ostream* os) {
  *os << c.label;
}

class ManifestAccepts : public ::testing::TestWithParam<GoodManifest> {};

// The expected format is the constant 1 rather than a column of the table: a manifest is accepted
// either because it says 1 or because its format is missing or of another shape and counts as 1.
TEST_P(ManifestAccepts, Fields) {
  const auto& c = GetParam();
  auto m = DvpManifest::parse(c.doc);
  ASSERT_TRUE(m.has_value()) << m.error().display();
  EXPECT_EQ(m->name, c.name);
  EXPECT_EQ(m->version, c.version);
  EXPECT_EQ(m->format, 1u);
  EXPECT_EQ(m->min_framework, c.min_framework);
}

INSTANTIATE_TEST_SUITE_P(
    Documents, ManifestAccepts,
    ::testing::Values(
        GoodManifest{"name_only", R"({"name":"app"})", "app", "", std::nullopt},
        GoodManifest{"space_around_value", " \t\r\n{\"name\":\"app\"}\r\n ", "app", "",
                     std::nullopt},
        GoodManifest{"trimmed", R"({"name":" \tapp\u3000","version":"  1.2.0 "})", "app", "1.2.0",
                     std::nullopt},
        GoodManifest{"chinese_name", R"({"name":"应用"})", "应用", "", std::nullopt},
        GoodManifest{"version_not_string", R"({"name":"app","version":5})", "app", "",
                     std::nullopt},
        GoodManifest{"version_null", R"({"name":"app","version":null})", "app", "", std::nullopt},
        GoodManifest{"format_1", R"({"name":"app","dvp":{"format":1,"min_framework":"1.0"}})",
                     "app", "", "1.0"},
        GoodManifest{"format_string", R"({"name":"app","dvp":{"format":"2"}})", "app", "",
                     std::nullopt},
        GoodManifest{"format_fraction", R"({"name":"app","dvp":{"format":2.5}})", "app", "",
                     std::nullopt},
        GoodManifest{"format_2_0", R"({"name":"app","dvp":{"format":2.0}})", "app", "",
                     std::nullopt},
        GoodManifest{"format_2e0", R"({"name":"app","dvp":{"format":2e0}})", "app", "",
                     std::nullopt},
        GoodManifest{"format_negative", R"({"name":"app","dvp":{"format":-3}})", "app", "",
                     std::nullopt},
        GoodManifest{"format_beyond_u64", R"({"name":"app","dvp":{"format":18446744073709551616}})",
                     "app", "", std::nullopt},
        GoodManifest{"format_null", R"({"name":"app","dvp":{"format":null}})", "app", "",
                     std::nullopt},
        GoodManifest{"format_missing", R"({"name":"app","dvp":{}})", "app", "", std::nullopt},
        GoodManifest{"dvp_string", R"({"name":"app","dvp":"format"})", "app", "", std::nullopt},
        GoodManifest{"dvp_array", R"({"name":"app","dvp":[{"format":2,"min_framework":"9"}]})",
                     "app", "", std::nullopt},
        GoodManifest{"min_framework_trimmed", R"({"name":"app","dvp":{"min_framework":" 2.1 "}})",
                     "app", "", "2.1"},
        GoodManifest{"min_framework_blank", R"({"name":"app","dvp":{"min_framework":" \t "}})",
                     "app", "", std::nullopt},
        GoodManifest{"min_framework_number", R"({"name":"app","dvp":{"min_framework":2}})", "app",
                     "", std::nullopt},
        GoodManifest{"min_framework_top_level_ignored", R"({"name":"app","min_framework":"1"})",
                     "app", "", std::nullopt},
        GoodManifest{"other_keys",
                     R"({"name":"app","description":"d","icon":"i.png","dvp":{"x":[1]}})", "app",
                     "", std::nullopt},
        GoodManifest{"name_later_wins", R"({"name":"..","name":"app"})", "app", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.label); });

// Goes past the JSON parser and hands over ready values. One that is not an object gets the same
// message as an object without a name, not a message about its type.
TEST(Manifest, FromValueOfNonObject) {
  for (const json::Value& v : {json::Value(), json::Value("app"), json::Value(json::Array{})}) {
    auto m = dvp::manifest_from_value(v);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().text, "manifest 缺少 name");
  }
}

// ---- EntrySpec ----

struct EntryCase {
  const char* label;
  std::string doc;  // the manifest; its entry is what is tested
  EntrySpec::Kind kind;
  // Filled for Kind::List and empty for the other kinds. A single string becomes a list of one.
  std::vector<std::string> list;
  // Filled for Kind::PlatformMap. It is compared as a vector of pairs, so the order of the rows
  // counts as well as their content.
  Map map;
};

void PrintTo(const EntryCase& c, std::ostream* os) {
  *os << c.label;
}

class EntryShapes : public ::testing::TestWithParam<EntryCase> {};

// Compares all three parts for each shape, so an entry of one kind that leaves data in the other
// kind's container fails too.
TEST_P(EntryShapes, Parsed) {
  const auto& c = GetParam();
  auto m = DvpManifest::parse(c.doc);
  ASSERT_TRUE(m.has_value()) << m.error().display();
  EXPECT_EQ(m->entry.kind, c.kind);
  EXPECT_EQ(m->entry.list, c.list);
  EXPECT_EQ(m->entry.map, c.map);
}

using K = EntrySpec::Kind;
// Null counts as undeclared, but an empty array or object is a declaration and keeps its kind.
// map_key_order lists windows, linux, Any and expects Any, linux, windows: keys are compared by
// bytes, so the capital A (0x41) comes before l (0x6C) and w (0x77).
INSTANTIATE_TEST_SUITE_P(
    Entries, EntryShapes,
    ::testing::Values(
        EntryCase{"missing", R"({"name":"app"})", K::Undeclared, {}, {}},
        EntryCase{"null", R"({"name":"app","entry":null})", K::Undeclared, {}, {}},
        EntryCase{"string", R"({"name":"app","entry":"lib/app.so"})", K::List, {"lib/app.so"}, {}},
        EntryCase{"empty_array", R"({"name":"app","entry":[]})", K::List, {}, {}},
        // Stored as written: neither trimmed nor checked as package paths.
        EntryCase{"array_verbatim",
                  R"({"name":"app","entry":["b", " ./a ", "../x", ""]})",
                  K::List,
                  {"b", " ./a ", "../x", ""},
                  {}},
        EntryCase{
            "map_key_order",
            R"({"name":"app","entry":{"windows":"./native/win-x64/a.dll","linux":" x.so ","Any":""}})",
            K::PlatformMap,
            {},
            Map{{"Any", ""}, {"linux", " x.so "}, {"windows", "./native/win-x64/a.dll"}}},
        EntryCase{"empty_map", R"({"name":"app","entry":{}})", K::PlatformMap, {}, {}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(EntrySpec, HandBuiltObjectIsVisitedInKeyOrder) {
  // A value not produced by the parser keeps its insertion order; the visit must not.
  json::Value v(json::Object{{"b", json::Value(std::uint64_t{1})}, {"a", json::Value(true)}});
  // Both members have the wrong type, so the message tells which was visited first: a, although b
  // was inserted first.
  auto e = dvp::parse_entry_spec(v);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().text, "entry.a 必须为字符串");

  // The same order must show in a successful result: linux goes in first, android comes out first.
  json::Value ok(json::Object{{"linux", "b"}, {"android", "a"}});
  auto m = dvp::parse_entry_spec(ok);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->map, (Map{{"android", "a"}, {"linux", "b"}}));
}

// Covers a boolean and the three ways a number can be held, unsigned, signed and floating point,
// so that a number kind left out of the type switch would show up here.
TEST(EntrySpec, ScalarShapesRejected) {
  for (const json::Value& v : {json::Value(false), json::Value(std::uint64_t{0}),
                               json::Value(std::int64_t{-1}), json::Value(0.5)}) {
    auto e = dvp::parse_entry_spec(v);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().kind, ErrorKind::Format);
    EXPECT_EQ(e.error().text, "entry 形态非法（支持字符串/数组/平台映射）");
  }
}

// ---- Canonical payload ----

const std::string kM = "9b4b8732c0fa9640e6384a57c55939b3bff69b940616efff4e4c82819c67854e";
// EveryDigestAndPathCharacterCounts depends on this text being 64 characters long, not ending in 6
// and holding a lowercase letter. Otherwise its altered copies would equal the original and its
// EXPECT_NE checks would fail.
const std::string kA = "b335630551682c19a781afebcf4d07bf978fb1f8ac04c6bf87428ed5106870f5";
const std::string kB = "69e89709c3ef1b4922a2c4533b82744b469bec425d1b592d9131c3e18bca3814";
const std::string kC = "725003c2a8c1ada51b88c4f868574bca53aa6513b0730a3a351d77c1a83ed7a3";
const std::string kD = "e49b8053f78b47b8a47cb033d9d9bce3440e03d92de971c59f88ecc3308d097d";

// With no rows the payload is still two complete lines, and an empty manifest digest keeps its
// line: the header is followed by two newlines.
TEST(CanonicalPayload, NoRows) {
  EXPECT_EQ(dvp::canonical_payload(kM, {}), "DVP-SIG-1\n" + kM + "\n");
  EXPECT_EQ(dvp::canonical_payload("", {}), "DVP-SIG-1\n\n");
}

// The rows go in as b.txt, a/x.txt, a.txt, a, so the expected text can come only from sorting. A
// row is written as path, tab, digest, newline.
TEST(CanonicalPayload, RowsInPathByteOrder) {
  std::vector<FileHash> rows{{"b.txt", kA}, {"a/x.txt", kB}, {"a.txt", kC}, {"a", kD}};
  EXPECT_EQ(dvp::canonical_payload(kM, rows),
            "DVP-SIG-1\n" + kM + "\n" +    //
                "a\t" + kD + "\n" +        // a prefix sorts first
                "a.txt\t" + kC + "\n" +    // '.' 0x2E before '/' 0x2F
                "a/x.txt\t" + kB + "\n" +  //
                "b.txt\t" + kA + "\n");
}

// Compares the function with itself; the absolute text for these same four rows is pinned by
// RowsInPathByteOrder.
TEST(CanonicalPayload, GivenOrderDoesNotMatter) {
  std::vector<FileHash> rows{{"a", kD}, {"a.txt", kC}, {"a/x.txt", kB}, {"b.txt", kA}};
  const std::string expected = dvp::canonical_payload(kM, rows);
  auto by_path = [](const FileHash& l, const FileHash& r) { return l.path < r.path; };
  // next_permutation stops once it wraps round to sorted order, so rows must start out sorted by
  // path for the loop to reach all 24 orders of the four distinct paths.
  do {
    EXPECT_EQ(dvp::canonical_payload(kM, rows), expected);
  } while (std::next_permutation(rows.begin(), rows.end(), by_path));
}

// Rows with the same path are all kept, and the digest breaks the tie as text: ab, then b, then
// bb, since a prefix sorts before the longer text. Without a tie-break the payload would depend on
// the order given.
TEST(CanonicalPayload, EqualPathsOrderedByDigest) {
  std::vector<FileHash> rows{{"x", "bb"}, {"x", "ab"}, {"x", "b"}};
  EXPECT_EQ(dvp::canonical_payload("m", rows), "DVP-SIG-1\nm\nx\tab\nx\tb\nx\tbb\n");
}

TEST(CanonicalPayload, BytesComparedUnsignedAndTextsKeptVerbatim) {
  // 0xE4 (first byte of 中) is above 'z'; no trimming, no case folding.
  std::vector<FileHash> rows{{"中.txt", "AB"}, {"z.txt", "ab"}, {" sp ", "x"}};
  // Where plain char is signed, 0xE4 is -28 and a comparison of chars would put 中.txt first;
  // compared as unsigned bytes it comes last, after the space (0x20) and z (0x7A).
  EXPECT_EQ(dvp::canonical_payload(" M ", rows),
            "DVP-SIG-1\n M \n sp \tx\nz.txt\tab\n中.txt\tAB\n");
}

TEST(CanonicalPayload, EveryDigestAndPathCharacterCounts) {
  const std::vector<FileHash> base{{"a.txt", kA}, {"b.txt", kB}};
  const std::string p = dvp::canonical_payload(kM, base);
  // Works on a copy of base and replaces one whole row, so each check below differs from p in a
  // single path or digest.
  auto with = [&](std::size_t row, std::string path, std::string sha) {
    auto rows = base;
    rows[row] = {std::move(path), std::move(sha)};
    return dvp::canonical_payload(kM, rows);
  };
  EXPECT_NE(with(1, "b.txT", kB), p);
  // Changes just the last of the 64 digits, from 5 to 6.
  EXPECT_NE(with(0, "a.txt", kA.substr(0, 63) + "6"), p);
  std::string upper = kA;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_NE(with(0, "a.txt", upper), p);
  // The manifest digest starts with 9, so putting 8 in its place changes one character.
  EXPECT_NE(dvp::canonical_payload("8" + kM.substr(1), base), p);
}

// ---- Signature block ----

SignatureBlock sample_block() {
  // Reading alters this block's JSON by searching for pieces such as 1718003600, README.md and
  // KgV2, and WrittenLayout spells the whole text out, so a value changed here has to be changed
  // there too. The tests in this section carry the signature as text and do not verify it.
  SignatureBlock b;
  b.algorithm = "ed25519";
  b.key_id = "b74084904a2368e2";
  b.pubkey = "XjgqRRuKXe2ZYdMRRLu1lBu+wYK6yyJ9YAtm9WtS9Sk=";
  b.signed_at = 1718003600;
  b.manifest_sha256 = kM;
  b.files = {{"README.md", kA}, {"assets/图标.png", kB}};
  b.signature =
      "KgV2BLwfMB+xGiSdKhdIAG4cfKZFc4mamdZWxoHsDqRniL7wjhnpfJ9FkclXb4DZ0//8J+075WUQMnl2CzJmdQ==";
  return b;
}

// Compares the text byte for byte: member order, two-space indent, one space after each colon,
// non-ASCII path characters and slashes left unescaped, and no newline after the closing brace.
TEST(SignatureBlock, WrittenLayout) {
  EXPECT_EQ(sample_block().to_json(),
            "{\n"
            "  \"algorithm\": \"ed25519\",\n"
            "  \"key_id\": \"b74084904a2368e2\",\n"
            "  \"pubkey\": \"XjgqRRuKXe2ZYdMRRLu1lBu+wYK6yyJ9YAtm9WtS9Sk=\",\n"
            "  \"signed_at\": 1718003600,\n"
            "  \"manifest_sha256\": \"" +
                kM +
                "\",\n"
                "  \"files\": [\n"
                "    {\n"
                "      \"path\": \"README.md\",\n"
                "      \"sha256\": \"" +
                kA +
                "\"\n"
                "    },\n"
                "    {\n"
                "      \"path\": \"assets/图标.png\",\n"
                "      \"sha256\": \"" +
                kB +
                "\"\n"
                "    }\n"
                "  ],\n"
                "  \"signature\": "
                "\"KgV2BLwfMB+xGiSdKhdIAG4cfKZFc4mamdZWxoHsDqRniL7wjhnpfJ9FkclXb4DZ0//"
                "8J+075WUQMnl2CzJmdQ==\"\n"
                "}");
}

// The newlines inside the searched texts pin the line breaks: an empty list is written as [] on
// the line of its key, and a zero time is written out rather than dropped.
TEST(SignatureBlock, EmptyFilesOnOneLine) {
  auto b = sample_block();
  b.files.clear();
  b.signed_at = 0;
  const std::string text = b.to_json();
  EXPECT_NE(text.find("\n  \"signed_at\": 0,\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  \"files\": [],\n  \"signature\": "), std::string::npos) << text;
  auto back = SignatureBlock::from_json(text);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_TRUE(back->files.empty());
}

// Returns void because ASSERT_EQ needs that. The size check guards the indexing below it, but a
// mismatch leaves only this helper; the calling test goes on. Rows are compared by position, so
// their order matters.
void expect_same(const SignatureBlock& a, const SignatureBlock& b) {
  EXPECT_EQ(a.algorithm, b.algorithm);
  EXPECT_EQ(a.key_id, b.key_id);
  EXPECT_EQ(a.pubkey, b.pubkey);
  EXPECT_EQ(a.signed_at, b.signed_at);
  EXPECT_EQ(a.manifest_sha256, b.manifest_sha256);
  ASSERT_EQ(a.files.size(), b.files.size());
  for (std::size_t i = 0; i < a.files.size(); ++i) {
    EXPECT_EQ(a.files[i].path, b.files[i].path);
    EXPECT_EQ(a.files[i].sha256, b.files[i].sha256);
  }
  EXPECT_EQ(a.signature, b.signature);
}

TEST(SignatureBlock, RoundTrip) {
  auto b = sample_block();
  // Paths needing escapes, and rows out of order (written as given, not sorted).
  b.files = {{"z \"q\"\\back\tslash\x01.bin", kC}, {"a/中文 名.so", kD}, {"a", kA}};
  // The limits of the type show that the time stays an integer both ways: passed through a double,
  // 9223372036854775807 would be rounded to 9223372036854775808.
  for (std::int64_t at :
       {std::int64_t{1718003600}, std::int64_t{0}, std::numeric_limits<std::int64_t>::min(),
        std::numeric_limits<std::int64_t>::max()}) {
    b.signed_at = at;
    const std::string text = b.to_json();
    auto back = SignatureBlock::from_json(text);
    ASSERT_TRUE(back.has_value()) << back.error().display() << "\n" << text;
    expect_same(*back, b);
    EXPECT_EQ(back->to_json(), text);
  }
  EXPECT_NE(b.to_json().find(R"("path": "z \"q\"\\back\tslash\u0001.bin")"), std::string::npos);
}

TEST(SignatureBlock, Reading) {
  const std::string good = sample_block().to_json();
  // Replaces the first occurrence in a fresh copy of good. The text searched for must be present:
  // find would otherwise return npos and replace would throw std::out_of_range.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    return t;
  };

  // Other member order, unknown members, trailing whitespace: all fine.
  auto extra = SignatureBlock::from_json(
      replace("{\n  \"algorithm\"", "{\"comment\": {\"x\": [1]},\n  \"algorithm\"") + " \r\n");
  ASSERT_TRUE(extra.has_value()) << extra.error().display();
  expect_same(*extra, sample_block());

  struct Bad {
    std::string text;
    // Only the start of the message is compared, so whatever the parser adds after it is not
    // pinned here.
    std::string message_prefix;
  };
  // Each text differs from the good one in a single respect. A renamed member is reported as
  // missing, because the unknown name itself is tolerated. The time must be a JSON integer: both
  // 1.5 and a quoted number are refused. A repeated member is an error here, unlike in the
  // manifest, where the last one wins.
  const std::vector<Bad> bad{
      {replace(",\n  \"signature\": \"KgV2", ",\n  \"other\": \"KgV2"),
       "missing field `signature`"},
      {replace("\"files\"", "\"filez\""), "missing field `files`"},
      {replace("      \"path\": \"README.md\",\n", ""), "missing field `path`"},
      {replace("1718003600", "1.5"), "invalid type: "},
      {replace("1718003600", "\"1718003600\""), "invalid type: "},
      {replace("\"ed25519\",", "\"ed25519\",\n  \"algorithm\": \"x\","),
       "duplicate field `algorithm`"},
      {good + "x", "trailing characters"},
  };
  for (const auto& c : bad) {
    auto r = SignatureBlock::from_json(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    // rfind with position 0 can match only at the very start, so a result of 0 means the message
    // begins with the prefix.
    EXPECT_EQ(r.error().text.rfind(c.message_prefix, 0), 0u)
        << r.error().text << " / expected " << c.message_prefix;
    // Rows taken apart from the block give the very same error.
    dvp::FileRows rows;
    auto apart = SignatureBlock::from_json(c.text, rows);
    ASSERT_FALSE(apart.has_value()) << c.text;
    EXPECT_EQ(apart.error().text, r.error().text);
  }
}

TEST(SignatureBlock, RowsTakenApartKeepBlockOrderAndTheSamePayload) {
  SignatureBlock b = sample_block();
  const std::string long_path(5000, 'p');  // over the short-text size: held on its own
  // The paths z and a each appear twice with different digests, and the rows are unsorted, so a
  // row that is dropped, merged or moved while reading shows up below.
  b.files = {{"z", kA}, {long_path, kB}, {"a", kC}, {"z", kD}, {"a", "x"}};
  dvp::FileRows rows;
  auto back = SignatureBlock::from_json(b.to_json(), rows);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  // The rows went into the second argument, so the block's own list stays empty. The signature
  // follows the files in the text, so the next check also shows that reading carried on correctly
  // after them.
  EXPECT_TRUE(back->files.empty());
  EXPECT_EQ(back->signature, b.signature);
  ASSERT_EQ(rows.size(), b.files.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows.path(i), b.files[i].path);
    EXPECT_EQ(rows.sha256(i), b.files[i].sha256);
  }
  // Has to run before keep_last_per_path, while rows still holds all five: the payload covers
  // repeated paths too, and the two forms would differ once they are gone.
  EXPECT_EQ(dvp::canonical_payload_of(kM, rows), dvp::canonical_payload(kM, b.files));

  // One row per path, the last given, in path order.
  rows.keep_last_per_path();
  // Five rows become three: a, the long path of p's, and z.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows.path(0), "a");
  // The block gives a first with kC and later with x, and the later digest is kept; z likewise
  // ends with kD instead of kA.
  EXPECT_EQ(rows.find("a"), std::optional<std::string_view>("x"));
  EXPECT_EQ(rows.find("z"), std::optional<std::string_view>(kD));
  EXPECT_EQ(rows.find(long_path), std::optional<std::string_view>(kB));
  // Neither path is in the rows: b would fall between a and the long path, and the empty path
  // before the first row. Both must come back as no value, not as a neighbouring row.
  EXPECT_EQ(rows.find("b"), std::nullopt);
  EXPECT_EQ(rows.find(""), std::nullopt);
}

}  // namespace
