/*
 * Checks JSON reading, writing, skipping and schema-driven records, by a table kept in a data file
 * and by cases written out here. For the table, load_vectors turns the file into rows, run_vector
 * sends each input through the reader its mode names, and one test compares the outcome and text
 * exactly. The remaining tests cover member order, number forms, nesting limits, wrong types and
 * misuse of the record accessors. Error texts are compared with their line and column in many
 * places, so a change of wording or position in the parser shows up here.
 */
#include "support/json.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "dvp/format.hpp"
#include "dvp/keyfile.hpp"
#include "dvp/trust.hpp"
#include "support/base64.hpp"

namespace {

namespace json = support::json;

// ---- The conformance table ----

struct Vector {
  std::string id;
  // Chooses the reader: "keyfile", "sigblock", "keystore" or "value". The mode "load" marks a
  // table that could not be read.
  std::string mode;
  // The decoded bytes, which need not be valid JSON or even valid UTF-8.
  std::string input;
  bool ok = false;
  std::string expected;  // output when ok, error display otherwise
};

std::string text_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  // A member that is absent or not a string reads as empty text. A row without a mode thus reaches
  // the table test as mode "" and is reported there as unknown.
  return m != nullptr && m->as_string() != nullptr ? *m->as_string() : std::string();
}

// A load failure comes back as one vector of mode "load" carrying the reason.
std::vector<Vector> load_vectors() {
  auto failed = [](std::string why) {
    return std::vector<Vector>{{"load", "load", "", false, why}};
  };
  // DRAVIK_TEST_DATA has to be a string literal, since it is joined to the file name by adjacency.
  std::ifstream file(DRAVIK_TEST_DATA "/json_vectors.json", std::ios::binary);
  if (!file) return failed("cannot open json_vectors.json");
  std::stringstream buf;
  buf << file.rdbuf();
  // The table is read by the very parser it tests, so a parser defect can show up first as a load
  // failure.
  auto doc = json::parse(buf.str());
  if (!doc) return failed("json_vectors.json: " + doc.error().display());
  if (!doc->is_array()) return failed("json_vectors.json is not an array");
  std::vector<Vector> out;
  for (const json::Value& item : *doc->as_array()) {
    Vector v;
    v.id = text_member(item, "id");
    v.mode = text_member(item, "mode");
    auto input = support::base64::decode(text_member(item, "input_b64"));
    if (!input) return failed(v.id + ": bad input_b64: " + input.error());
    v.input = std::move(*input);
    const json::Value* ok = item.find("ok");
    // Anything but a boolean true, a missing member included, counts as an expected failure, and
    // the expected text is then taken from "message" instead of "output".
    v.ok = ok != nullptr && std::holds_alternative<bool>(ok->v) && std::get<bool>(ok->v);
    v.expected = text_member(item, v.ok ? "output" : "message");
    out.push_back(std::move(v));
  }
  return out;
}

// The output text on success, the error display otherwise. Record modes go through the
// tool's own record types, so the table checks the records the files are read with.
std::pair<bool, std::string> run_vector(const Vector& v) {
  if (v.mode == "keyfile") {
    auto kf = dvp::parse_key_file(v.input);
    // Key file errors are compared as display() gives them, while the two modes below compare the
    // bare text of the error.
    if (!kf) return {false, kf.error().display()};
    return {true, dvp::key_file_json(*kf)};
  }
  if (v.mode == "sigblock") {
    auto block = dvp::SignatureBlock::from_json(v.input);
    if (!block) return {false, block.error().text};
    return {true, block->to_json()};
  }
  if (v.mode == "keystore") {
    auto keys = dvp::parse_trust_file(v.input);
    if (!keys) return {false, keys.error().text};
    return {true, dvp::trust_file_json(*keys)};
  }
  // Every other mode ends up here. The table test has already turned away unknown ones, so this is
  // "value" alone.
  auto value = json::parse(v.input);
  if (!value) return {false, value.error().display()};
  return {true, json::write_pretty(*value)};
}

// The whole table is one test, run in one process; every vector that fails is reported
// by its id.
TEST(JsonVectors, EachGivesExactOutputOrError) {
  const std::vector<Vector> vectors = load_vectors();
  // The emptiness check must precede the look at vectors[0]. An empty array in the file loads
  // without error but would test nothing, so it fails too.
  ASSERT_FALSE(vectors.empty());
  ASSERT_NE(vectors[0].mode, "load") << vectors[0].expected;
  for (const Vector& v : vectors) {
    // Without this check a misspelt mode would be run as a plain value and could pass by chance.
    if (v.mode != "keyfile" && v.mode != "sigblock" && v.mode != "keystore" && v.mode != "value") {
      ADD_FAILURE() << v.id << ": unknown mode " << v.mode;
      continue;
    }
    auto [ok, got] = run_vector(v);
    EXPECT_EQ(ok, v.ok) << v.id << (ok ? " succeeded: " : " failed: ") << got;
    EXPECT_EQ(got, v.expected) << v.id;
  }
}

// ---- Behaviour the table does not pin down ----

std::vector<std::string> keys_of(const json::Object& obj) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : obj) keys.push_back(k);
  return keys;
}

TEST(JsonObject, SetSortedInsertsInByteOrderAndReplaces) {
  json::Object obj;
  // Keys compare as unsigned bytes: "B" (0x42) comes before "a" (0x61), and the two bytes of é,
  // from 0xc3 up, come after "z". Comparing as signed char would move é ahead of the letters.
  for (const char* k : {"m", "b", "\xc3\xa9", "B", "z", "", "a"}) json::set_sorted(obj, k, k);
  json::set_sorted(obj, "m", std::uint64_t{7});
  EXPECT_EQ(keys_of(obj), (std::vector<std::string>{"", "B", "a", "b", "m", "z", "\xc3\xa9"}));
  // Index 4 is "m", after "", "B", "a" and "b". The number 7 stands where the text "m" was.
  EXPECT_EQ(json::write_pretty(obj[4].second), "7");  // "m" replaced, not repeated
}

TEST(JsonObject, FindLooksUpMembersOfObjectsOnly) {
  // Members keep the order they were given in, so a lookup that relied on sorted keys could miss
  // one of these.
  json::Value hand_built(json::Object{{"z", "last"}, {"a", true}});  // not sorted
  ASSERT_NE(hand_built.find("a"), nullptr);
  EXPECT_TRUE(std::get<bool>(hand_built.find("a")->v));
  EXPECT_EQ(*hand_built.find("z")->as_string(), "last");
  EXPECT_EQ(hand_built.find("b"), nullptr);
  EXPECT_EQ(hand_built.find(""), nullptr);
  EXPECT_EQ(json::Value("text").find("a"), nullptr);
  // An array element equal to the key is not a member, so the lookup still gives null.
  EXPECT_EQ(json::Value(json::Array{json::Value("a")}).find("a"), nullptr);
}

TEST(JsonWriter, KeepsTheOrderObjectsWereBuiltIn) {
  // Sorting is not the writer's work: "b" stays before "a", and "y" before "x" in the nested
  // object. An empty array stays on one line.
  json::Value v(json::Object{{"b", std::int64_t{-3}},
                             {"a", json::Array{}},
                             {"c", json::Object{{"y", nullptr}, {"x", 0.5}}}});
  EXPECT_EQ(json::write_pretty(v),
            "{\n  \"b\": -3,\n  \"a\": [],\n  \"c\": {\n    \"y\": null,\n    \"x\": 0.5\n  }\n}");
}

TEST(JsonWriter, DoublesTakeTheShortestForm) {
  // Each text is the shortest that reads back to the same double, so 0.1 + 0.2 needs all 17 digits
  // and 4.9e-324, the smallest positive double, shrinks to 5e-324. Whole values keep a ".0", as in
  // 123456.0, which marks them as doubles and not integers. At 1e16 the form has changed to an
  // exponent, while 1e-5 is still written out.
  const std::pair<double, const char*> cases[] = {
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      {123456.0, "123456.0"},
      {1e16, "1e16"},
      {-2.5e-300, "-2.5e-300"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {4.9e-324, "5e-324"},
      {-0.0, "-0.0"},
      {9.5, "9.5"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(json::write_pretty(json::Value(d)), text) << text;
}

TEST(JsonParse, ManyKeysComeOutSortedWithTheLastDuplicateWinning) {
  std::string doc = "{";
  const int n = 20000;
  // Keys arrive from k19999 down to k0, the reverse of counting order, and two more k5 follow.
  // That makes 20002 members but 20000 distinct keys.
  for (int i = n - 1; i >= 0; --i)
    doc += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  doc += "\"k5\":\"again\",\"k5\":\"final\"}";
  auto v = json::parse(doc);
  ASSERT_TRUE(v.has_value()) << v.error().display();
  const json::Object& obj = *v->as_object();
  ASSERT_EQ(obj.size(), static_cast<std::size_t>(n));
  // Strictly less, so this rules out duplicates as well as disorder. The order is by bytes, which
  // puts "k10" before "k2".
  for (std::size_t i = 1; i < obj.size(); ++i) ASSERT_LT(obj[i - 1].first, obj[i].first);
  EXPECT_EQ(*v->find("k5")->as_string(), "final");
  // A number without a sign is held as std::uint64_t; std::get would throw for another
  // alternative.
  EXPECT_EQ(std::get<std::uint64_t>(v->find("k19999")->v), 19999u);
}

TEST(JsonParse, VeryDeepInputStopsAtTheLimitWithoutExhaustingTheStack) {
  const std::string arrays(200000, '[');
  auto v = json::parse(arrays);
  ASSERT_FALSE(v.has_value());
  // The 128th bracket is the first one refused, so 127 levels are accepted. Parsing stops there
  // and the other brackets are not read.
  EXPECT_EQ(v.error().display(), "recursion limit exceeded at line 1 column 128");

  // Members nobody reads may nest without limit.
  std::string deep = "{\"deep\":" + std::string(200000, '[') + std::string(200000, ']') +
                     ",\"key_id\":\"k\",\"algorithm\":\"a\",\"pubkey\":\"p\"}";
  // "deep" is not a field of the record, so its 200000 levels are skipped and not parsed, and the
  // limit of 128 does not apply. The fields after it must still be read.
  auto rec = dvp::parse_key_file(deep);
  ASSERT_TRUE(rec.has_value()) << rec.error().display();
  EXPECT_EQ(rec->key_id, "k");

  std::string unbalanced = "{\"deep\":" + std::string(200000, '{');
  auto bad = dvp::parse_key_file(unbalanced);
  ASSERT_FALSE(bad.has_value());
  // The text {"deep": takes 8 columns and the first inner brace is column 9. The second brace, at
  // column 10, stands where a key must be, so skipping stops there and not at the end of the
  // input.
  EXPECT_EQ(bad.error().display(), "key must be a string at line 1 column 10");
}

TEST(JsonParse, PrettyTextReadsBackToTheSameText) {
  const char* docs[] = {
      "{\"b\":[1,-2,3.25,\"x\\u0001\\\"\",{}],\"a\":{\"\xe4\xb8\xad\":null,\"t\":true}}",
      "[18446744073709551615,-9223372036854775808,-0.0,1e300,1e-300,[[[]]]]",
      "\"\\ud83d\\ude00 \\t \\u007f\"",
  };
  for (const char* doc : docs) {
    auto first = json::parse(doc);
    ASSERT_TRUE(first.has_value()) << doc << ": " << first.error().display();
    // The first writing is the reference, not the input, because parsing sorts the keys and the
    // writer sets its own layout and escapes. From then on another round must change nothing.
    std::string text = json::write_pretty(*first);
    auto second = json::parse(text);
    ASSERT_TRUE(second.has_value()) << text << ": " << second.error().display();
    EXPECT_EQ(json::write_pretty(*second), text);
  }
}

TEST(JsonRecord, ListRowsKeepInputOrderAndEachRowItsFields) {
  // A row may be an object with named fields or an array with the fields by position. In
  // ["1","p1","n1",9] the third element is the name and the fourth is added_at. Row "2" stays
  // ahead of row "1", so rows are not sorted by key.
  auto rows =
      dvp::parse_trust_file(R"({"keys":[{"key_id":"2","pubkey":"p2","name":"n2","added_at":-5},)"
                            R"(["1","p1","n1",9]]})");
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].key_id, "2");
  EXPECT_EQ((*rows)[0].added_at, -5);
  EXPECT_EQ((*rows)[1].name, "n1");
  EXPECT_EQ((*rows)[1].added_at, 9);
}

TEST(JsonRecord, LongStringOfTheWrongTypeIsQuotedOnlyInPart) {
  // 2000 two-byte characters: the quote stops at a character boundary within 1024 bytes.
  std::string value;
  for (int i = 0; i < 2000; ++i) value += "\u00e9";
  // "secret" is a boolean field, so a string there draws the type error that quotes the value.
  auto bad = dvp::parse_key_file(R"({"key_id":"k","algorithm":"a","pubkey":"p","secret":")" +
                                 value + R"("})");
  ASSERT_FALSE(bad.has_value());
  // 1024 bytes hold exactly 512 of the two-byte characters, so the cut splits none, and the
  // ellipsis is added after them. The message member is compared here, without the position that
  // display() adds.
  EXPECT_EQ(bad.error().message,
            "invalid type: string \"" + value.substr(0, 1024) + "…\", expected a boolean");
}

TEST(JsonRecord, AbsentOrNullOptionalTextHasNoValue) {
  const char* docs[] = {
      R"({"key_id":"k","algorithm":"a","pubkey":"p"})",
      R"({"key_id":"k","algorithm":"a","pubkey":"p","seed":null})",
  };
  for (const char* doc : docs) {
    auto rec = dvp::parse_key_file(doc);
    ASSERT_TRUE(rec.has_value()) << rec.error().display();
    // An explicit null leaves the optional text without a value, just as leaving the member out
    // does. The absent flag and time fall back to false and 0.
    EXPECT_FALSE(rec->seed.has_value()) << doc;
    EXPECT_FALSE(rec->secret);
    EXPECT_EQ(rec->created_at, 0);
  }
}

// Members a record does not know are skipped by a grammar of their own; it agrees with parsing
// except where it checks less or words an error otherwise, and records print its texts.
TEST(JsonSkip, AgreesWithParseButWhereItChecksLessOrSaysItOtherwise) {
  // 128 levels is the smallest depth that parsing refuses, so this input separates the two
  // grammars: skipping has no such limit.
  const std::string nested = std::string(128, '[') + std::string(128, ']');
  const std::string kControl = R"(control character (\u0000-\u001F) found while parsing a string)";
  struct Case {
    std::string input;
    std::string parse;  // error display, empty when accepted
    // Error display of skipping the same input, again empty when accepted.
    std::string skip;
  };
  const Case cases[] = {
      {R"([1,{"a":[true,null,-0.5e3]},"\u00e9\n"])", "", ""},
      {"[1 2]", "expected `,` or `]` at line 1 column 4", "expected `,` or `]` at line 1 column 4"},
      {R"({"a" 1})", "expected `:` at line 1 column 6", "expected `:` at line 1 column 6"},
      {"[tru]", "expected ident at line 1 column 5", "expected ident at line 1 column 5"},
      {R"("\x")", "invalid escape at line 1 column 3", "invalid escape at line 1 column 3"},
      {"1 x", "trailing characters at line 1 column 3", "trailing characters at line 1 column 3"},
      // Checked by parsing only.
      {nested, "recursion limit exceeded at line 1 column 128", ""},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7", ""},
      {"\"\xc3(\"", "invalid unicode code point at line 1 column 4", ""},
      {"1e400", "number out of range at line 1 column 5", ""},
      // A high surrogate's escape followed by a control byte: each stops at that byte.
      {"\"\\ud800\x01\"", "unexpected end of hex escape at line 1 column 8",
       kControl + " at line 1 column 7"},
      // Worded or placed otherwise.
      {"\"a\nb\"", kControl + " at line 2 column 0", kControl + " at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4", "expected value at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8",
       "key must be a string at line 1 column 8"},
      {"[1.", "EOF while parsing a value at line 1 column 3", "invalid number at line 1 column 3"},
      {R"({"a":1,)", "EOF while parsing a value at line 1 column 7",
       "EOF while parsing an object at line 1 column 7"},
  };
  for (const Case& c : cases) {
    auto parsed = json::parse(c.input);
    // Acceptance is turned into an empty text, so one comparison covers both the outcome and the
    // wording.
    EXPECT_EQ(parsed ? "" : parsed.error().display(), c.parse) << c.input;
    auto skipped = json::skip(c.input);
    EXPECT_EQ(skipped ? "" : skipped.error().display(), c.skip) << c.input;
  }
}

// One field of each type; a record read with it answers only the accessor of each field's type.
const json::Schema kEveryType{"EveryType",
                              {{"text", json::FieldType::String, true},
                               {"maybe", json::FieldType::OptString, false},
                               {"flag", json::FieldType::Bool, false},
                               {"count", json::FieldType::I64, false},
                               {"rows", json::FieldType::RecordList, false, &kEveryType}}};

TEST(JsonRecordDeathTest, UnknownNameOrWrongAccessorAborts) {
  auto rec =
      json::parse_record(R"({"text":"t","maybe":"m","flag":true,"count":3,"rows":[]})", kEveryType);
  ASSERT_TRUE(rec.has_value()) << rec.error().display();
  // The right accessors come first, which shows that the record is sound and that the aborts below
  // are due to the misuse.
  EXPECT_EQ(rec->str("text"), "t");
  EXPECT_EQ(rec->opt_str("maybe"), "m");
  EXPECT_TRUE(rec->boolean("flag"));
  EXPECT_EQ(rec->i64("count"), 3);
  EXPECT_TRUE(rec->list("rows").empty());

  // Names must match exactly, case included, and so must types: str refuses an optional text and
  // opt_str a required one. The last entry ignores the record passed in and asks one built without
  // a schema.
  const std::pair<const char*, std::function<void(json::Record&)>> misuses[] = {
      {"misspelt name", [](json::Record& r) { (void)r.str("txet"); }},
      {"name of another case", [](json::Record& r) { (void)r.i64("Count"); }},
      {"take_str of a misspelt name", [](json::Record& r) { (void)r.take_str("txt"); }},
      {"str of an optional text", [](json::Record& r) { (void)r.str("maybe"); }},
      {"opt_str of a text", [](json::Record& r) { (void)r.opt_str("text"); }},
      {"str of a number", [](json::Record& r) { (void)r.str("count"); }},
      {"i64 of a flag", [](json::Record& r) { (void)r.i64("flag"); }},
      {"boolean of a text", [](json::Record& r) { (void)r.boolean("text"); }},
      {"take_str of a list", [](json::Record& r) { (void)r.take_str("rows"); }},
      {"list of a text", [](json::Record& r) { (void)r.list("text"); }},
      {"record without a schema", [](json::Record&) { (void)json::Record().str("text"); }},
  };
  // EXPECT_DEATH runs each misuse in a child process, so rec is unchanged for the next one, even
  // after take_str. The empty pattern accepts whatever the child prints before it dies.
  for (const auto& [what, misuse] : misuses) EXPECT_DEATH(misuse(*rec), "") << what;
}

}  // namespace
