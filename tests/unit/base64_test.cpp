#include "support/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using support::base64::decode;
using support::base64::encode;

struct Good {
  std::string text;
  std::string bytes;
};

TEST(Base64Decode, AcceptsCanonicalText) {
  const Good cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9vYmFy", "foobar"},
      {"AP8Q", std::string("\x00\xff\x10", 3)},
      {"+/+/", "\xfb\xff\xbf"},
      {"AAAA", std::string(3, '\0')},
  };
  for (const auto& c : cases) {
    auto got = decode(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << " -> " << got.error();
    EXPECT_EQ(*got, c.bytes) << c.text;
  }
}

struct Bad {
  std::string text;
  std::string message;
};

void expect_errors(const Bad* begin, const Bad* end) {
  for (const Bad* c = begin; c != end; ++c) {
    auto got = decode(c->text);
    ASSERT_FALSE(got.has_value()) << "decoded: " << c->text;
    EXPECT_EQ(got.error(), c->message) << "input: " << c->text;
  }
}

// A lone leftover byte that is no symbol is named first, ahead of earlier bad bytes.
TEST(Base64Decode, StrayTrailingByte) {
  const Bad cases[] = {
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"Z*9v\n", "Invalid symbol 10, offset 4."},
      {"Zm9vZm9v ", "Invalid symbol 32, offset 8."},
      // '=' is left to the later rules, so the earlier bad byte is found.
      {"Z*9v=", "Invalid symbol 42, offset 1."},
  };
  expect_errors(std::begin(cases), std::end(cases));
}

// Every complete group before the last must be symbols only; the first bad byte wins.
TEST(Base64Decode, BadByteBeforeLastGroup) {
  const Bad cases[] = {
      {"Zm*vZm9v", "Invalid symbol 42, offset 2."},
      {"Z*9vZ*9v", "Invalid symbol 42, offset 1."},
      {"Zg==Zm9v", "Invalid symbol 61, offset 2."},
      {"Zm9*Zm=v", "Invalid symbol 42, offset 3."},
      {" Zm9v", "Invalid symbol 32, offset 0."},
      {"Zm9v\nZm9v", "Invalid symbol 10, offset 4."},
      // Surplus padding spills into the body.
      {"Zg===", "Invalid symbol 61, offset 2."},
      {"Zg====", "Invalid symbol 61, offset 2."},
      {"Zm8==", "Invalid symbol 61, offset 3."},
  };
  expect_errors(std::begin(cases), std::end(cases));
}

TEST(Base64Decode, BadByteInLastGroup) {
  const Bad cases[] = {
      // '=' in the first two places of the last group.
      {"=Zm9", "Invalid symbol 61, offset 0."},
      {"Z===", "Invalid symbol 61, offset 1."},
      {"Zm9v=A==", "Invalid symbol 61, offset 4."},
      {"Zm9vZ=", "Invalid symbol 61, offset 5."},
      {"Zm9v=", "Invalid symbol 61, offset 4."},
      {"=", "Invalid symbol 61, offset 0."},
      // Anything after padding is blamed on the first '='.
      {"Zm=v", "Invalid symbol 61, offset 2."},
      {"Zm=\n", "Invalid symbol 61, offset 2."},
      // Other bytes outside the alphabet, including the URL-safe ones.
      {"Zm*v", "Invalid symbol 42, offset 2."},
      {"Zm9\n", "Invalid symbol 10, offset 3."},
      {"Zm9vZm\n", "Invalid symbol 10, offset 6."},
      {"Zm9v-_", "Invalid symbol 45, offset 4."},
      {"Zm9v\xc3\xa9", "Invalid symbol 195, offset 4."},
      // A bad byte comes before the padding placement it would otherwise break.
      {"*=", "Invalid symbol 42, offset 0."},
  };
  expect_errors(std::begin(cases), std::end(cases));
}

TEST(Base64Decode, IncompleteLastGroup) {
  const Bad cases[] = {
      {"Z", "Invalid input length: 1"},
      {"Zm9vY", "Invalid input length: 5"},
      {"Zm9vYmFyZ", "Invalid input length: 9"},
  };
  expect_errors(std::begin(cases), std::end(cases));
}

TEST(Base64Decode, MissingPadding) {
  const Bad cases[] = {
      {"Zg", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm9vZg", "Invalid padding"},
      // Padding is judged before the leftover bits.
      {"Zh", "Invalid padding"},
  };
  expect_errors(std::begin(cases), std::end(cases));
}

TEST(Base64Decode, NonZeroLeftoverBits) {
  const Bad cases[] = {
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm9vZh==", "Invalid last symbol 104, offset 5."},
      {"//==", "Invalid last symbol 47, offset 1."},
  };
  expect_errors(std::begin(cases), std::end(cases));
  // A full last group has no leftover bits to judge.
  EXPECT_TRUE(decode("Zm//").has_value());
}

TEST(Base64Encode, PadsToGroupsOfFour) {
  EXPECT_EQ(encode(""), "");
  EXPECT_EQ(encode("f"), "Zg==");
  EXPECT_EQ(encode("fo"), "Zm8=");
  EXPECT_EQ(encode("foo"), "Zm9v");
  EXPECT_EQ(encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(encode("\xfb\xff\xbf"), "+/+/");
}

TEST(Base64Encode, RoundTripsEveryByteAndLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t len = 0; len <= all.size(); ++len) {
    const std::string bytes = all.substr(all.size() - len);
    const std::string text = encode(bytes);
    EXPECT_EQ(text.size(), (len + 2) / 3 * 4);
    auto back = decode(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, bytes);
  }
}

}  // namespace
