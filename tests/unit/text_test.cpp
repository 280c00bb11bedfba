// UTF-8 handling, whitespace trimming, escaping for messages and the small file helpers.
#include "support/text.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "common.hpp"
#include "support/io.hpp"

namespace {

namespace fs = std::filesystem;

TEST(Trim, EveryWhiteSpaceCodePoint) {
  const char* spaces[] = {"\t",     "\n",     "\v",     "\f",     "\r",     " ",
                          "\u0085", "\u00A0", "\u1680", "\u2000", "\u2005", "\u200A",
                          "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  for (const char* s : spaces) {
    std::string text = std::string(s) + "a b" + s;
    EXPECT_EQ(support::trim_ws(text), "a b") << static_cast<int>(static_cast<unsigned char>(s[0]));
  }
  // Not White_Space: zero-width space, BOM, and the next-line look-alikes.
  for (const char* s : {"\u200B", "\uFEFF", "\u180E"}) {
    std::string text = std::string(s) + "a";
    EXPECT_EQ(support::trim_ws(text), text);
  }
  EXPECT_EQ(support::trim_ws(" \u3000\t "), "");
  EXPECT_EQ(support::trim_ws(""), "");
  // Invalid bytes are content, never trimmed.
  EXPECT_EQ(support::trim_ws(" \xff "), "\xff");
}

TEST(Utf8, ValidationAndLossyConversion) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  };
  const Case cases[] = {
      {"abc", true, "abc"},
      {"中文😀", true, "中文😀"},
      {"\xff", false, "\uFFFD"},
      {"a\xC3", false, "a\uFFFD"},                    // truncated 2-byte sequence
      {"\xE4\xB8", false, "\uFFFD"},                  // truncated 3-byte sequence: one replacement
      {"\xC0\xAF", false, "\uFFFD\uFFFD"},            // overlong
      {"\xED\xA0\x80", false, "\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
      {"\xF4\x90\x80\x80", false, "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xF0\x9F\x98", false, "\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(support::is_valid_utf8(c.in), c.valid) << c.lossy;
    EXPECT_EQ(support::utf8_lossy(c.in), c.lossy);
  }
}

TEST(Cp437, HighHalfMapsToUnicode) {
  EXPECT_EQ(support::cp437_to_utf8("a/b.txt"), "a/b.txt");
  EXPECT_EQ(support::cp437_to_utf8("\x80\x81\xE1\xFF"), "Çüß\u00A0");
}

// Names quoted in messages stay on one line and carry no terminal control codes, while
// printable text of any script is shown as it is.
TEST(DebugEscape, EscapesWhatWouldNotPrintAsItself) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"lib/app.so", "lib/app.so"},
      {"中文 😀 é", "中文 😀 é"},
      {R"(say "hi" \ bye)", R"(say \"hi\" \\ bye)"},
      {"a\tb\nc\rd", R"(a\tb\nc\rd)"},
      {std::string("x\0y", 3), R"(x\0y)"},
      {"\x1b[31m\x7f", R"(\u{1b}[31m\u{7f})"},            // C0 control and DEL
      {"\u0085\u00a0\u3000", R"(\u{85}\u{a0}\u{3000})"},  // C1 control, non-ASCII spaces
      {"e\u0301", R"(e\u{301})"},                         // combining mark
      {"a\u200db\ufeff", R"(a\u{200d}b\u{feff})"},        // format characters
      {"\u2028\u2029", R"(\u{2028}\u{2029})"},            // line and paragraph separators
      {"\ue000\u0378", R"(\u{e000}\u{378})"},             // private use, unassigned
  };
  for (const auto& c : cases) EXPECT_EQ(support::debug_escape(c.in), c.out) << c.out;
}

TEST(Paths, JoinAddsOneSeparator) {
  EXPECT_EQ(support::join_path(".", "k.json"), "./k.json");
  EXPECT_EQ(support::join_path("keys/", "k.json"), "keys/k.json");
  EXPECT_EQ(support::join_path("", "k.json"), "k.json");
}

TEST(Files, CreateDirAllAndAtomicWrite) {
  test::TempDir dir;
  const fs::path& root = dir.path;
  auto made = support::create_dir_all((root / "a/b/c").string());
  EXPECT_TRUE(made);
  EXPECT_TRUE(support::create_dir_all((root / "a/b").string()));  // existing: fine
  std::ofstream(root / "f") << "x";
  auto over_file = support::create_dir_all((root / "f").string());
  ASSERT_FALSE(over_file);
  EXPECT_EQ(over_file.error().display(), "File exists (os error 17)");
  auto under_file = support::create_dir_all((root / "f/g").string());
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().display(), "Not a directory (os error 20)");

  auto target = (root / "a/t.json").string();
  ASSERT_TRUE(support::write_file_atomic(target, "one"));
  ASSERT_TRUE(support::write_file_atomic(target, "two"));
  EXPECT_EQ(*support::read_file(target), "two");
  // Nothing but the target is left beside it.
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(root / "a")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"b", "t.json"}));

  std::ofstream(root / "bad", std::ios::binary) << "\xff";
  auto text = support::read_text_file((root / "bad").string());
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().display(), "stream did not contain valid UTF-8");
}

}  // namespace
