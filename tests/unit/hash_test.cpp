/*
 * Checks path normalisation, component validation, hex encoding and SHA-256 hashing against
 * expected results. The path and component tests walk tables of rows, so a new rule is covered by
 * adding a row. The digest tests work from fixed digests outwards: sha256_hex is held to known
 * values, the streaming object to the same kind of values, and the descriptor reader to whatever
 * sha256_hex gives for the same bytes. The reader tests also check that the descriptor is closed
 * afterwards, on success and on failure.
 */
#include "dvp/hash.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

struct PathRow {
  std::string input;
  std::string result;  // the normalised path, or the full Format message
  // Selects the branch the row is checked by: a returned path when true, a Format error when
  // false.
  bool ok;
};

TEST(NormalizePkgPath, Rules) {
  // A std::string rather than a bare literal, because two literals cannot be joined with +.
  const std::string two = "  ";
  // Near misses sit beside the refusals. "c:x" has a drive letter, but "1:x" starts with a digit
  // and "ab:/c:d" has its colons elsewhere, so both pass. In "a//./b" the empty segment comes
  // first and is named, while "./a//b" is refused for its dot. The row with a NUL gives its
  // length, 5, because building the string from the literal alone would stop after "a".
  const PathRow rows[] = {
      // Trimmed at both ends, otherwise unchanged.
      {two + "lib/app.so" + two, "lib/app.so", true},
      {"\t\nlib/app.so\r\n", "lib/app.so", true},
      {"\u3000lib/app.so\u00a0", "lib/app.so", true},
      {".hidden/x", ".hidden/x", true},
      {"a..b", "a..b", true},
      {"..a/b.", "..a/b.", true},
      {"a/ /b", "a/ /b", true},
      {"1:x", "1:x", true},
      {":x", ":x", true},
      {"ab:/c:d", "ab:/c:d", true},
      {"应用/库.so", "应用/库.so", true},
      // Empty after trimming.
      {"", "包内路径为空", false},
      {" \t\u3000\u00a0 ", "包内路径为空", false},
      // Absolute.
      {"/x", "包内路径不得为绝对路径: /x", false},
      {"\\x", "包内路径不得为绝对路径: \\x", false},
      {"/", "包内路径不得为绝对路径: /", false},
      {"  /x  ", "包内路径不得为绝对路径: /x", false},
      // Backslash anywhere, even where a drive letter would also be found.
      {"a\\b", "包内路径必须使用正斜杠: a\\b", false},
      {"C:\\x", "包内路径必须使用正斜杠: C:\\x", false},
      // Drive letter.
      {"C:/x", "包内路径不得含盘符: C:/x", false},
      {"c:x", "包内路径不得含盘符: c:x", false},
      {"z:", "包内路径不得含盘符: z:", false},
      // Segments, the first offending one deciding.
      {"a//b", "包内路径不得含空段: a//b", false},
      {"a/", "包内路径不得含空段: a/", false},
      {"a//./b", "包内路径不得含空段: a//./b", false},
      {"./a", "包内路径不得含 ./.. 段: ./a", false},
      {"a/./b", "包内路径不得含 ./.. 段: a/./b", false},
      {"a/..", "包内路径不得含 ./.. 段: a/..", false},
      {"..", "包内路径不得含 ./.. 段: ..", false},
      {"./a//b", "包内路径不得含 ./.. 段: ./a//b", false},
      // Control characters, checked last and shown escaped: the merged-rows path, NUL,
      // ESC, DEL, a C1 control, and a quote and a no-break space escaped alongside.
      {"p1\th1\np2", "包内路径不得含控制字符: p1\\th1\\np2", false},
      {std::string("a\0zzz", 5), "包内路径不得含控制字符: a\\0zzz", false},
      {"x\x1b[31m\x7f", "包内路径不得含控制字符: x\\u{1b}[31m\\u{7f}", false},
      {"a\rb\u0085\"\u00a0c", "包内路径不得含控制字符: a\\rb\\u{85}\\\"\\u{a0}c", false},
      // The six rules come first, whatever control characters the path holds.
      {"/a\tb", "包内路径不得为绝对路径: /a\tb", false},
      {"a/\x01/..", "包内路径不得含 ./.. 段: a/\x01/..", false},
      // Normalization Form C, after the control characters: extractors that write names
      // in that form would put two spellings of one name on one file.
      {"lib/caf\u00e9.txt", "lib/caf\u00e9.txt", true},
      {"lib/cafe\u0301.txt", "包内路径须为 Unicode NFC 形式: lib/cafe\\u{301}.txt", false},
      {"\u212b", "包内路径须为 Unicode NFC 形式: \u212b", false},  // Angstrom sign, a singleton
      {"\uac00\u11a8", "包内路径须为 Unicode NFC 形式: \uac00\u11a8", false},  // Hangul jamo
      {"e\u0301\tx", "包内路径不得含控制字符: e\\u{301}\\tx", false},
  };
  for (const auto& row : rows) {
    auto got = dvp::normalize_pkg_path(row.input);
    if (row.ok) {
      // ASSERT leaves the whole test at the first row with the wrong outcome, which keeps the
      // lines below from reading a value or an error that is not there. A mere mismatch of text is
      // an EXPECT, and the loop goes on.
      ASSERT_TRUE(got.has_value()) << row.input << ": " << got.error().display();
      EXPECT_EQ(*got, row.result);
    } else {
      ASSERT_FALSE(got.has_value()) << row.input;
      EXPECT_EQ(got.error().kind, dvp::ErrorKind::Format);
      EXPECT_EQ(got.error().text, row.result) << row.input;
    }
  }
}

TEST(NormalizePkgPath, DisplaysUnderFormatTemplate) {
  // The blank is trimmed away, so this is the empty-path error again. Here display() is compared,
  // which puts the Format prefix before the bare text the table checks.
  auto got = dvp::normalize_pkg_path(" ");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().display(), "包格式错误: 包内路径为空");
}

TEST(ValidComponent, Table) {
  // Blankness is judged after trimming, U+3000 included, but "." and ".." are compared as given: "
  // . " is valid while "." is not.
  const std::pair<std::string, bool> rows[] = {
      {"app", true},  {" app ", true}, {" . ", true},     {"应用", true},  {"a..b", true},
      {"", false},    {"   ", false},  {"\u3000", false}, {".", false},    {"..", false},
      {"a/b", false}, {"a\\b", false}, {"/", false},      {"app/", false},
  };
  for (const auto& [text, valid] : rows) EXPECT_EQ(dvp::valid_component(text), valid) << text;
}

TEST(Hex, LowercaseTwoDigitsPerByte) {
  // The length is passed because the first byte is NUL, which would otherwise end the string at
  // once. The bytes 00, ff and 10 give two digits each.
  EXPECT_EQ(dvp::to_hex(std::string("\x00\xff\x10", 3)), "00ff10");
  EXPECT_EQ(dvp::to_hex(""), "");
  // 0x0a keeps its leading zero, and 0xab must give two digits even where char is signed and the
  // byte is negative.
  EXPECT_EQ(dvp::to_hex("\n\xab"), "0aab");
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(dvp::sha256_hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(dvp::sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// One object, digest after digest, fed in uneven pieces that cross the 64-byte blocks.
TEST(Sha256, StreamedDigestsInPiecesAndAgain) {
  // The first text is 56 bytes long, so the padding byte and the 8-byte length no longer fit in
  // its 64-byte block and a second one is needed. The empty text comes last, where anything left
  // over from the million bytes before it would change the digest.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
  };
  dvp::Sha256 sha;
  for (const auto& [text, want] : cases) {
    ASSERT_TRUE(sha.start());
    std::size_t at = 0;
    // Pieces grow as 1, 4, 13, 40, 121 and so on. The 56-byte text is fed as 1, 4, 13 and a last
    // piece cut to 38; the empty text gets no update at all.
    for (std::size_t piece = 1; at < text.size(); piece = piece * 3 + 1) {
      const std::size_t n = std::min(piece, text.size() - at);
      ASSERT_TRUE(sha.update(std::string_view(text).substr(at, n)));
      at += n;
    }
    // A failed finish becomes an empty text, which cannot equal a 64-digit digest and so fails the
    // comparison.
    EXPECT_EQ(sha.finish_hex().value_or(""), want) << text.size();
    EXPECT_EQ(dvp::sha256_hex(text), want) << text.size();
  }
}

// A scratch file removed at the end of the test.
struct TempFile {
  std::string path;
  explicit TempFile(const std::string& contents) {
    const char* dir = std::getenv("TMPDIR");
    path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/hash_test_XXXXXX";
    // mkstemp writes the chosen name over the X's in place, so path names the real file from here
    // on.
    int fd = ::mkstemp(path.data());
    // A constructor cannot use ASSERT, which returns from the function, so the steps below test fd
    // themselves.
    EXPECT_GE(fd, 0);
    std::size_t done = 0;
    // One write may take fewer bytes than asked, so the loop resumes at done. An error or a zero
    // count ends it, and the size check below reports the shortfall.
    while (fd >= 0 && done < contents.size()) {
      ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(done, contents.size());
    if (fd >= 0) ::close(fd);
  }
  ~TempFile() { ::unlink(path.c_str()); }
};

bool is_open(int fd) {
  // Only EBADF means closed. The question is put to the number, so a descriptor opened since under
  // the same number would count as open.
  return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

TEST(Sha256Reader, AgreesWithInMemoryDigest) {
  for (std::size_t size : {0u, 1u, 65535u, 65536u, 65537u, 200000u}) {
    std::string contents(size, '\0');
    // The pattern starts 7, 138 and repeats after 251 bytes, which does not divide 65536. Blocks
    // of that size therefore differ from one another, and one read twice or out of turn changes
    // the digest.
    for (std::size_t i = 0; i < size; ++i) contents[i] = static_cast<char>((i * 131 + 7) % 251);
    TempFile file(contents);
    int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The reader takes over the descriptor and closes it, so the test must not close it again.
    auto got = dvp::sha256_hex_reader(fd);
    ASSERT_TRUE(got.has_value()) << size << ": " << got.error().display();
    EXPECT_EQ(*got, dvp::sha256_hex(contents)) << size;
    EXPECT_FALSE(is_open(fd)) << "descriptor left open for size " << size;
  }
}

TEST(Sha256Reader, ReadErrorIsReturnedAndDescriptorClosed) {
  const char* dir = std::getenv("TMPDIR");
  // A directory can be opened for reading, but read() on it fails with EISDIR, so the failure
  // arises inside the reader with a valid descriptor.
  int fd =
      ::open(dir != nullptr && *dir != '\0' ? dir : "/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto got = dvp::sha256_hex_reader(fd);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().display(), "IO 错误: " + support::IoError::from_errno(EISDIR).display());
  EXPECT_FALSE(is_open(fd));

  auto bad = dvp::sha256_hex_reader(-1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(), "IO 错误: " + support::IoError::from_errno(EBADF).display());
}

}  // namespace
