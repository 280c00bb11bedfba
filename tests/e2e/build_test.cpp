// `build` end to end: messages, report, package layout and signature, --strip with
// stand-in and real strip tools, and what standard ZIP readers make of the package.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/select.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common.hpp"
#include "dvp/format.hpp"
#include "dvp/hash.hpp"
#include "dvp/sign.hpp"
#include "e2e/harness.hpp"
#include "support/zip.hpp"

namespace {

using e2e::Outcome;
using e2e::Sandbox;
namespace fs = std::filesystem;

// Closes each success report. It begins with a newline because report() puts it straight after the
// closing parenthesis or after the strip note.
const std::string kDistribute = "\n分发给部署方：.dvp 包 + 同目录 key_id 的 .pub.json\n";
// Expected when neither llvm-strip nor strip can be used, whether they are absent or their
// --version call fails.
const std::string kNoTool =
    "指定了 --strip 但未找到 strip 工具（llvm-strip 或 strip）；请安装 LLVM/binutils，或去掉 "
    "--strip "
    "直接打包";

// Builds the exact standard output of a successful build. `files` leaves out manifest.json and
// signature.json, so a package with 8 entries is reported as files=6. `note` brings its own
// leading newline, as Strip::note does. An empty version leaves nothing between "version=" and the
// comma.
std::string report(const std::string& out, const std::string& name, const std::string& version,
                   std::uint64_t files, const std::string& key_id, const std::string& note = "") {
  return "已打包: " + out + " (name=" + name + ", version=" + version +
         ", files=" + std::to_string(files) + ", key_id=" + key_id + ")" + note + kDistribute;
}

// Standard error must be empty even on success, so a stray warning fails the test. The status
// check prints that text to explain a non-zero exit.
void expect_ok(const Outcome& o, const std::string& out) {
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, out);
}

// The string value of a top-level member of a key file or signature block.
std::string string_field(const std::string& text, const std::string& key) {
  // Takes the first match and relies on the files being written with one space after the colon.
  // The key goes into the pattern unescaped, so pass plain names. A missing member gives an empty
  // string and no test failure.
  std::smatch m;
  if (!std::regex_search(text, m, std::regex("\"" + key + "\": \"([^\"]*)\""))) return {};
  return m[1];
}

// Swaps one quoted value and leaves the rest of the text byte for byte, so a damaged key file
// differs from the good one in that field alone. `from` is the first byte after the opening quote,
// and the search from there finds the closing one. If the member is absent, the text comes back
// unchanged.
std::string with_field(std::string text, const std::string& key, const std::string& value) {
  const std::string lead = "\"" + key + "\": \"";
  const auto at = text.find(lead);
  if (at == std::string::npos) return text;
  const auto from = at + lead.size();
  return text.replace(from, text.find('"', from) - from, value);
}

// `signing` and `pub` are paths relative to the sandbox root, so tests that run in a subdirectory
// put "../" before them. `seed` and `pubkey` hold the base64 text as it stands in the signing
// file.
struct Key {
  std::string id, signing, pub, seed, pubkey;
};

// Runs the real command and learns the id from its output, because the file names are built from
// it. The check is an EXPECT because ASSERT cannot be used in a function that returns a value. If
// no id is printed, the id is empty and the later reads use wrong names.
Key keygen(const Sandbox& sb) {
  Outcome o = sb.run({"keygen", "--out", "keys", "--name", "e2e"});
  EXPECT_EQ(o.status, 0) << o.err;
  std::smatch m;
  std::regex_search(o.out, m, std::regex("key_id=([0-9a-f]{16})"));
  Key k;
  k.id = m[1];
  k.signing = "keys/" + k.id + ".signing.json";
  k.pub = "keys/" + k.id + ".pub.json";
  std::string text = sb.read(k.signing);
  k.seed = string_field(text, "seed");
  k.pubkey = string_field(text, "pubkey");
  return k;
}

// ---- Archive bytes, read here without the project's reader ----

struct RawEntry {
  // These first fields come from the central directory record. The l_ fields below repeat them
  // from the local header, so a test can check that both copies agree.
  std::string name;
  // The high byte of `made_by` names the system whose rules apply to `external`; for Unix, the
  // upper 16 bits of `external` are the file mode.
  std::uint16_t made_by = 0, flags = 0, method = 0, time = 0, date = 0;
  std::uint16_t extra_len = 0, comment_len = 0;
  std::uint32_t crc = 0, csize = 0, usize = 0, external = 0, offset = 0;
  // the same fields as the local header states them
  std::string l_name;
  std::uint16_t l_flags = 0, l_method = 0, l_time = 0, l_date = 0, l_extra_len = 0;
  std::uint32_t l_crc = 0, l_csize = 0, l_usize = 0;
  std::string data;  // compressed bytes
};

// An empty `error` means the whole archive was parsed. After an error, `entries` keeps what was
// read before it, so check `error` first.
struct RawArchive {
  std::vector<RawEntry> entries;
  std::uint16_t comment_len = 0;
  std::string error;
};

// Reads an n-byte little-endian number, n at most 4, starting from the highest byte. The bytes 50
// 4b 05 06 give 0x06054b50. There is no bounds check, so the caller must know that at + n lies
// inside the string.
std::uint32_t le(const std::string& b, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

// Starts from the end record, walks the central directory it points to, and follows each record's
// offset to the local header. Nothing is decompressed and no CRC is checked here; contents() does
// that through the project's reader.
RawArchive read_raw(const std::string& b) {
  RawArchive a;
  // The size test comes first because size() - 22 would wrap around on shorter input. An end
  // record without a comment is exactly 22 bytes, so its signature must stand at that distance
  // from the end.
  if (b.size() < 22 || le(b, b.size() - 22, 4) != 0x06054b50) {
    a.error = "no end record at the very end (comment or garbage after it?)";
    return a;
  }
  const std::size_t end = b.size() - 22;
  const std::size_t count = le(b, end + 10, 2);
  const std::size_t cd_size = le(b, end + 12, 4);
  std::size_t at = le(b, end + 16, 4);
  a.comment_len = static_cast<std::uint16_t>(le(b, end + 20, 2));
  // The directory must touch the end record, which rules out extra bytes between the two. Setting
  // the error here also keeps the loop below from starting.
  if (at + cd_size != end) a.error = "central directory does not end at the end record";
  for (std::size_t i = 0; i < count && a.error.empty(); ++i) {
    // 46 bytes is the fixed part of a central record. The bound is tested before the signature, so
    // le() does not read past the directory.
    if (at + 46 > end || le(b, at, 4) != 0x02014b50) {
      a.error = "bad central record " + std::to_string(i);
      break;
    }
    RawEntry e;
    e.made_by = static_cast<std::uint16_t>(le(b, at + 4, 2));
    e.flags = static_cast<std::uint16_t>(le(b, at + 8, 2));
    e.method = static_cast<std::uint16_t>(le(b, at + 10, 2));
    e.time = static_cast<std::uint16_t>(le(b, at + 12, 2));
    e.date = static_cast<std::uint16_t>(le(b, at + 14, 2));
    e.crc = le(b, at + 16, 4);
    e.csize = le(b, at + 20, 4);
    e.usize = le(b, at + 24, 4);
    const std::size_t name_len = le(b, at + 28, 2);
    e.extra_len = static_cast<std::uint16_t>(le(b, at + 30, 2));
    e.comment_len = static_cast<std::uint16_t>(le(b, at + 32, 2));
    e.external = le(b, at + 38, 4);
    e.offset = le(b, at + 42, 4);
    e.name = b.substr(at + 46, name_len);
    // Moves to the next record past the three variable parts. For "a.txt" without extra field or
    // comment the step is 46 + 5 = 51 bytes.
    at += 46 + name_len + e.extra_len + e.comment_len;

    // The offset counts from the start of the file, and 30 bytes is the fixed part of a local
    // header.
    const std::size_t lo = e.offset;
    if (lo + 30 > b.size() || le(b, lo, 4) != 0x04034b50) {
      a.error = "bad local header of " + e.name;
      break;
    }
    e.l_flags = static_cast<std::uint16_t>(le(b, lo + 6, 2));
    e.l_method = static_cast<std::uint16_t>(le(b, lo + 8, 2));
    e.l_time = static_cast<std::uint16_t>(le(b, lo + 10, 2));
    e.l_date = static_cast<std::uint16_t>(le(b, lo + 12, 2));
    e.l_crc = le(b, lo + 14, 4);
    e.l_csize = le(b, lo + 18, 4);
    e.l_usize = le(b, lo + 22, 4);
    const std::size_t l_name_len = le(b, lo + 26, 2);
    e.l_extra_len = static_cast<std::uint16_t>(le(b, lo + 28, 2));
    e.l_name = b.substr(lo + 30, l_name_len);
    // The data begins after the local name and local extra field, whose lengths are stated
    // separately from the central ones. With the header at 0, the name "a.txt" and no extra field,
    // it begins at 35. The length comes from the central record.
    e.data = b.substr(lo + 30 + l_name_len + e.l_extra_len, e.csize);
    a.entries.push_back(std::move(e));
  }
  return a;
}

// Keeps the order of the central directory, so comparing with a list also checks the order of the
// entries.
std::vector<std::string> raw_names(const RawArchive& a) {
  std::vector<std::string> n;
  for (const auto& e : a.entries) n.push_back(e.name);
  return n;
}

// Entry contents through the project's own reader (CRC checked at the end of each).
std::vector<std::pair<std::string, std::string>> contents(const std::string& path) {
  return test::read_entries(path);
}

// A missing entry records a failure and returns an empty string, and the test runs on. Tests for
// which empty content would be misleading must check for it themselves.
std::string entry(const std::string& path, const std::string& name) {
  for (auto& [n, data] : contents(path))
    if (n == name) return data;
  ADD_FAILURE() << "no entry " << name << " in " << path;
  return {};
}

// Runs a program found on the test's own PATH (not the sandbox's).
Outcome tool(const std::string& program, const std::vector<std::string>& args,
             const fs::path& cwd) {
  // The program goes through env, which looks it up on PATH, so callers give a bare name. Relative
  // paths in the arguments are resolved against `cwd`.
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  return Sandbox::exec("/usr/bin/env", all, cwd.string(), {});
}

// Whether `program --version` runs and exits with 0.
bool have(const std::string& program) {
  return support::run_process(program, {"--version"}).success();
}
// Whether `program` can be started at all.
bool installed(const std::string& program) {
  // The exit status is ignored and no arguments are given, so this suits tools where a successful
  // --version cannot be counted on. The tests use it for unzip and zipinfo.
  return support::run_process(program, {}).started;
}

// A fresh sandbox with one key pair and a small artifact directory app/.
class Build : public ::testing::Test {
 protected:
  // These two files are the baseline for the expected reports: the default package name is
  // app-1.2.0.dvp, and a.txt alone makes files=1. The manifest is not counted.
  void SetUp() override {
    key = keygen(sb);
    sb.write("app/manifest.json", R"({"name":"app","version":"1.2.0"})");
    sb.write("app/a.txt", "alpha\n");
  }
  // Takes the arguments by value because the subcommand is inserted in front. With an empty `cwd`,
  // paths start at the sandbox root; with "work", the tests write them with "../".
  Outcome build(std::vector<std::string> extra, const std::string& cwd = "") const {
    extra.insert(extra.begin(), "build");
    return sb.run(extra, cwd);
  }
  // The staging copy for --strip is made under this directory, so an empty one after a run shows
  // that the copy was removed or was not made.
  bool tmp_empty() const { return fs::is_empty(sb.tmp()); }

  // GoogleTest makes a new fixture object for each test, so each test has its own sandbox and key.
  // Rows of a table inside one test share them and must clean up between rows.
  Sandbox sb;
  Key key;
};

// ---- Messages, in the order the checks run ----

TEST_F(Build, MessagesInCheckOrder) {
  // Many rows are wrong in more than one way, so the message reveals which check comes first. The
  // order is: usage, --key present, manifest is a regular file, key file content, manifest content
  // if it must supply the output name, strip tool, packing. For instance, "nodir" with a missing
  // key file still complains about the manifest.
  const Outcome help = sb.run({"help"});
  ASSERT_EQ(help.status, 0);
  ASSERT_EQ(help.out.rfind("dravik-cli — .dvp 应用包工具链\n", 0), 0u);
  // The usage error is the usage line, a blank line and the help text without its last character.
  // The assertion above guarantees that the help text is not empty, so size() - 1 cannot wrap.
  const std::string usage =
      "用法: dravik-cli build <产物目录> --key <signing.json> [--out <包.dvp>] [--strip]\n\n" +
      help.out.substr(0, help.out.size() - 1);

  // Artifact directories, each broken in one way.
  sb.write("bad/manifest.json", R"({"version":"1"})");
  sb.write("broken/manifest.json", "{");
  // A directory called manifest.json shows that the check asks for a regular file and not merely
  // for an existing name.
  fs::create_directories(sb.path("dirman/manifest.json"));
  fs::create_directories(sb.path("mem"));
  // Tests as a regular file, but reading it fails (EIO at offset 0).
  fs::create_symlink("/proc/self/mem", sb.path("mem/manifest.json"));
  sb.write("dup/manifest.json", R"({"name":"dup"})");
  // On Linux a\b is a single file name, yet it gets the same archive name as a/b. The
  // "duplicate_name" row depends on this clash.
  sb.write("dup/a\\b", "1");
  sb.write("dup/a/b", "2");
  // A regular file where --out needs a parent directory: creating the directory fails with "File
  // exists".
  sb.write("blocker", "");

  // Key files, each broken in one way.
  const std::string signing = sb.read(key.signing);
  sb.write("empty.json", "");
  sb.write("latin1.json", "{\"name\": \"\xff\"}");
  // Only the letter case differs from "ed25519", so this shows that the algorithm name is compared
  // exactly.
  sb.write("alg.json", with_field(signing, "algorithm", "Ed25519"));
  // Both the seed and the key_id are wrong here. The row expects the seed message, so the seed is
  // decoded before the id is compared. 33 in that message is the code of "!".
  sb.write("seed-symbol.json",
           with_field(with_field(signing, "seed", "!!!!"), "key_id", "0000000000000000"));
  // Valid base64, but four characters decode to only 3 bytes where 32 are needed.
  sb.write("seed-short.json", with_field(signing, "seed", "AAAA"));
  sb.write("other.json", with_field(signing, "key_id", "0000000000000000"));
  std::string upper = key.id;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // The id is compared as text, so upper-case hex digits do not match the lower-case id derived
  // from the key.
  sb.write("upper.json", with_field(signing, "key_id", upper));
  const std::string& K = key.signing;

  // No strip tool anywhere: rows with --strip show which check comes first.
  sb.set_path("");

  struct Row {
    const char* label;
    std::vector<std::string> args;
    std::string message;
  };
  // With --out given, the manifest is not needed for the output name, so its faults surface only
  // while packing, with the 打包失败 prefix. That is why {"bad", ..., "--strip"} reports the manifest,
  // while the same call with --out reports the missing strip tool.
  const std::vector<Row> rows{
      {"nothing", {}, usage},
      {"only_options", {"--strip", "--out", "-x.dvp"}, usage},
      {"no_key", {"app"}, "缺少 --key <signing.json>"},
      {"key_last", {"app", "--key"}, "缺少 --key <signing.json>"},
      {"key_before_manifest", {"nodir", "--strip"}, "缺少 --key <signing.json>"},
      {"option_first", {"--key", K, "app"}, K + " 下缺少 manifest.json"},
      {"manifest_before_key_file",
       {"nodir", "--key", "missing.json"},
       "nodir 下缺少 manifest.json"},
      {"manifest_is_directory", {"dirman", "--key", K}, "dirman 下缺少 manifest.json"},
      {"empty_positional", {"", "--key", K}, " 下缺少 manifest.json"},
      {"key_unreadable",
       {"bad", "--key", "missing.json"},
       "读取 missing.json 失败: No such file or directory (os error 2)"},
      {"key_not_utf8",
       {"bad", "--key", "latin1.json"},
       "读取 latin1.json 失败: stream did not contain valid UTF-8"},
      {"key_not_json",
       {"bad", "--key", "empty.json"},
       "密钥文件 empty.json 解析失败: EOF while parsing a value at line 1 column 0"},
      {"key_algorithm", {"bad", "--key", "alg.json"}, "不支持的算法: Ed25519"},
      {"public_key_file",
       {"bad", "--key", key.pub},
       key.pub + " 不含私钥种子（须用 signing.json）"},
      {"seed_symbol",
       {"bad", "--key", "seed-symbol.json"},
       "私钥种子无效: 包格式错误: 种子 base64 解码失败: Invalid symbol 33, offset 0."},
      {"seed_short",
       {"bad", "--key", "seed-short.json"},
       "私钥种子无效: 包格式错误: 种子长度非 32 字节"},
      {"key_id_other", {"bad", "--key", "other.json"}, "key_id 与私钥不匹配（文件 other.json）"},
      {"key_id_upper_case",
       {"bad", "--key", "upper.json"},
       "key_id 与私钥不匹配（文件 upper.json）"},
      {"manifest_unreadable",
       {"mem", "--key", K, "--strip"},
       "读取清单失败: Input/output error (os error 5)"},
      {"manifest_invalid", {"bad", "--key", K, "--strip"}, "包格式错误: manifest 缺少 name"},
      {"manifest_syntax",
       {"broken", "--key", K},
       "包格式错误: manifest.json 解析失败: EOF while parsing an object at line 1 column 1"},
      {"no_strip_tool", {"bad", "--key", K, "--out", "x.dvp", "--strip"}, kNoTool},
      {"out_invalid_manifest",
       {"bad", "--key", K, "--out", "x.dvp"},
       "打包失败: 包格式错误: manifest 缺少 name"},
      {"out_unreadable_manifest",
       {"mem", "--key", K, "--out", "x.dvp"},
       "打包失败: 包格式错误: 缺少 manifest.json: Input/output error (os error 5)"},
      {"out_parent_is_file",
       {"app", "--key", K, "--out", "blocker/x.dvp"},
       "打包失败: IO 错误: File exists (os error 17)"},
      {"duplicate_name", {"dup", "--key", K}, "打包失败: zip 包损坏: Duplicate filename"},
  };
  // All rows share one sandbox. Since each of them must fail without output, the checks after the
  // loop can cover the whole table at once.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    e2e::expect_failure(build(row.args), row.message);
  }
  EXPECT_FALSE(fs::exists(sb.path("x.dvp")));
  EXPECT_FALSE(fs::exists(sb.path("app-1.2.0.dvp")));
  EXPECT_TRUE(tmp_empty());
}

// ---- Report and output names ----

TEST_F(Build, DefaultOutputNameInWorkingDirectory) {
  // The default name is name-version.dvp, with both values trimmed. A version that is missing,
  // blank or not a string counts as empty, and then the hyphen is dropped too: 7 gives app.dvp, "
  // v2 " gives 应用-v2.dvp.
  struct Row {
    std::string manifest, file, name, version;
  };
  const std::vector<Row> rows{
      {R"({"name":"app","version":"1.2.0"})", "app-1.2.0.dvp", "app", "1.2.0"},
      {R"({"name":"app","version":""})", "app.dvp", "app", ""},
      {R"({"name":"app"})", "app.dvp", "app", ""},
      {R"({"name":"app","version":7})", "app.dvp", "app", ""},
      {R"({"name":" app ","version":" \t"})", "app.dvp", "app", ""},
      {R"({"name":" 应用 ","version":" v2 "})", "应用-v2.dvp", "应用", "v2"},
  };
  // The command runs in a directory beside the artifact directory, so a package written into the
  // wrong one of the two would be noticed.
  fs::create_directories(sb.path("work"));
  sb.write("src/app/a.txt", "a");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.manifest);
    sb.write("src/app/manifest.json", row.manifest);
    expect_ok(build({"../src/app", "--key", "../" + key.signing}, "work"),
              report(row.file, row.name, row.version, 1, key.id));
    EXPECT_TRUE(fs::is_regular_file(sb.path("work/" + row.file)));
    // Several rows produce app.dvp; without this removal a file from an earlier row could satisfy
    // the existence check of a later one.
    fs::remove(sb.path("work/" + row.file));
  }
  // The artifact directory must hold nothing new after all the builds.
  EXPECT_EQ(e2e::tree(sb.path("src")),
            (std::vector<std::string>{"app/", "app/a.txt", "app/manifest.json"}));
}

TEST_F(Build, OutPathAsTypedAndDirectoriesCreated) {
  sb.write("app/sub/b.txt", "b");
  expect_ok(build({"app", "--out", "dist/new/pkg.dvp", "--key", key.signing}),
            report("dist/new/pkg.dvp", "app", "1.2.0", 2, key.id));
  EXPECT_TRUE(fs::is_regular_file(sb.path("dist/new/pkg.dvp")));
  // The first --out wins; the name needs no .dvp extension.
  expect_ok(build({"app/", "--out", "plain", "--key", key.signing, "--out", "ignored.dvp"}),
            report("plain", "app", "1.2.0", 2, key.id));
  EXPECT_FALSE(fs::exists(sb.path("ignored.dvp")));
}

// ---- The package itself ----

TEST_F(Build, ArchiveLayoutAndSignature) {
  // The names are chosen to pin the entry order, which compares whole paths byte by byte. "A.txt"
  // precedes "a.txt" because upper case sorts first, and "a.txt" precedes "a/x.txt" because "."
  // (0x2e) is less than "/" (0x2f). manifest.json and signature.json stand outside this order,
  // first and last.
  sb.write("app/b.txt", "bee");
  sb.write("app/A.txt", "upper");
  sb.write("app/a/x.txt", "nested");
  // An empty file must be stored with the same method as the others, which the loop over the raw
  // entries checks.
  sb.write("app/a.txt", "");
  sb.write("app/资源/图标.png", std::string("\x89PNG\r\n\x1a\n", 8));
  sb.write("app/bin/run.sh", "#!/bin/sh\n");
  // An executable mode and, below, an old modification time. Neither may show in the package,
  // where mode and date are the same for each entry.
  fs::permissions(sb.path("app/bin/run.sh"), fs::perms::owner_all | fs::perms::group_all);
  fs::last_write_time(sb.path("app/b.txt"),
                      fs::file_time_type::clock::now() - std::chrono::hours(24 * 900));

  // Two clock readings around the build bound signed_at, the one value of the signature block that
  // cannot be predicted.
  const std::int64_t before = std::time(nullptr);
  expect_ok(build({"app", "--key", key.signing, "--out", "p.dvp"}),
            report("p.dvp", "app", "1.2.0", 6, key.id));
  const std::int64_t after = std::time(nullptr);

  const std::string bytes = sb.read("p.dvp");
  const RawArchive raw = read_raw(bytes);
  ASSERT_EQ(raw.error, "");
  EXPECT_EQ(raw.comment_len, 0);
  const std::vector<std::string> order{"manifest.json", "A.txt",         "a.txt",
                                       "a/x.txt",       "b.txt",         "bin/run.sh",
                                       "资源/图标.png", "signature.json"};
  ASSERT_EQ(raw_names(raw), order);
  for (const auto& e : raw.entries) {
    SCOPED_TRACE(e.name);
    // Flag bit 11 (0x0800) marks a name as UTF-8. It is expected only for names with a byte of
    // 0x80 or above; plain ASCII names must have no flags.
    const bool utf8 = std::any_of(e.name.begin(), e.name.end(),
                                  [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    EXPECT_EQ(e.made_by >> 8, 3);  // Unix
    EXPECT_EQ(e.method, 8);
    EXPECT_EQ(e.time, 0x0000);
    // A DOS date packs years since 1980, month and day as year << 9 | month << 5 | day. 1 January
    // 1980 is 0 + 32 + 1 = 33 = 0x0021, the earliest date the format can hold.
    EXPECT_EQ(e.date, 0x0021);
    // The upper half is the Unix mode of a regular file with rw-r--r--, also for run.sh, which is
    // executable on disk.
    EXPECT_EQ(e.external, 0100644u << 16);
    EXPECT_EQ(e.extra_len, 0);
    EXPECT_EQ(e.comment_len, 0);
    EXPECT_EQ(e.flags, utf8 ? 0x0800 : 0);  // no encryption, no data descriptor
    EXPECT_EQ(e.l_name, e.name);
    // Some readers trust the local header and others the central directory, so both must say the
    // same.
    EXPECT_EQ(e.l_flags, e.flags);
    EXPECT_EQ(e.l_method, 8);
    EXPECT_EQ(e.l_time, 0x0000);
    EXPECT_EQ(e.l_date, 0x0021);
    EXPECT_EQ(e.l_extra_len, 0);
    EXPECT_EQ(e.l_crc, e.crc);
    EXPECT_EQ(e.l_csize, e.csize);
    EXPECT_EQ(e.l_usize, e.usize);
  }

  const auto files = contents(sb.path("p.dvp").string());
  // The size must be settled first: front(), back() and the index ranges below rely on it.
  ASSERT_EQ(files.size(), order.size());
  const std::string manifest = files.front().second;
  EXPECT_EQ(manifest, sb.read("app/manifest.json"));
  // Starting at 1 and stopping before the last entry skips manifest.json and signature.json, which
  // are checked separately.
  for (std::size_t i = 1; i + 1 < files.size(); ++i)
    EXPECT_EQ(files[i].second, sb.read("app/" + files[i].first)) << files[i].first;

  // signature.json byte for byte; only signed_at is not known in advance.
  const std::string sig = files.back().second;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(sig, m, std::regex("\n  \"signed_at\": (\\d+),\n")));
  const std::int64_t signed_at = std::stoll(m[1]);
  EXPECT_GE(signed_at, before);
  EXPECT_LE(signed_at, after);

  // The rows keep the archive order. The signed payload and the "files" list are both built from
  // them, so a different order would change the signature.
  std::vector<dvp::FileHash> rows;
  for (std::size_t i = 1; i + 1 < files.size(); ++i)
    rows.push_back({files[i].first, dvp::sha256_hex(files[i].second)});
  const std::string manifest_sha = dvp::sha256_hex(manifest);
  // The payload covers the manifest hash and the file rows but not signed_at. That is why the
  // expected signature can be computed without knowing the time.
  const std::string payload = dvp::canonical_payload(manifest_sha, rows);
  auto signer = dvp::signing_key_from_seed_b64(key.seed);
  ASSERT_TRUE(signer.has_value());
  const std::string signature = dvp::sign_payload(*signer, payload);  // deterministic

  // Fixes the member order, the two-space indentation and the missing newline at the end. A change
  // in layout alone therefore fails the test.
  std::string expected = "{\n  \"algorithm\": \"ed25519\",\n  \"key_id\": \"" + key.id +
                         "\",\n  \"pubkey\": \"" + key.pubkey +
                         "\",\n  \"signed_at\": " + std::to_string(signed_at) +
                         ",\n  \"manifest_sha256\": \"" + manifest_sha + "\",\n  \"files\": [\n";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    expected += "    {\n      \"path\": \"" + rows[i].path + "\",\n      \"sha256\": \"" +
                rows[i].sha256 + "\"\n    }" + (i + 1 < rows.size() ? ",\n" : "\n");
  }
  expected += "  ],\n  \"signature\": \"" + signature + "\"\n}";
  EXPECT_EQ(sig, expected);

  // Checks the stored signature with the public key as well, so the result does not rest on
  // comparing two outputs of the same signing function.
  auto pub = dvp::decode_pubkey(key.pubkey);
  ASSERT_TRUE(pub.has_value());
  EXPECT_TRUE(dvp::verify_payload(*pub, payload, string_field(sig, "signature")));
}

TEST_F(Build, OnlyManifestGivesEmptyFileList) {
  // Removes the one file besides the manifest, which leaves a package of two entries and files=0.
  // The empty list must then be written as [] on a single line.
  fs::remove(sb.path("app/a.txt"));
  expect_ok(build({"app", "--key", key.signing}),
            report("app-1.2.0.dvp", "app", "1.2.0", 0, key.id));
  const auto files = contents(sb.path("app-1.2.0.dvp").string());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].first, "manifest.json");
  EXPECT_EQ(files[1].first, "signature.json");
  EXPECT_NE(files[1].second.find("\n  \"files\": [],\n"), std::string::npos) << files[1].second;
}

// Runs without a fixed signing time, so the two signature blocks may differ in signed_at and in
// nothing else.
TEST_F(Build, TwoBuildsDifferOnlyInSignedAt) {
  sb.write("app/lib/x.so", std::string(100000, 'x'));
  ASSERT_EQ(build({"app", "--key", key.signing, "--out", "one.dvp"}).status, 0);
  ASSERT_EQ(build({"app", "--key", key.signing, "--out", "two.dvp"}).status, 0);
  const RawArchive one = read_raw(sb.read("one.dvp"));
  const RawArchive two = read_raw(sb.read("two.dvp"));
  ASSERT_EQ(one.error, "");
  ASSERT_EQ(two.error, "");
  ASSERT_EQ(raw_names(one), raw_names(two));
  // Leaves out the last entry: signature.json contains signed_at, so its compressed bytes may
  // differ between the builds. Its offset depends only on the entries before it.
  for (std::size_t i = 0; i + 1 < one.entries.size(); ++i) {
    EXPECT_EQ(one.entries[i].data, two.entries[i].data) << one.entries[i].name;
    EXPECT_EQ(one.entries[i].crc, two.entries[i].crc);
    EXPECT_EQ(one.entries[i].offset, two.entries[i].offset);
  }
  // Replaces the time with 0 so that the rest of the two signature blocks can be compared as text.
  auto zero = [](std::string s) {
    return std::regex_replace(s, std::regex("\"signed_at\": \\d+"), "\"signed_at\": 0");
  };
  const std::string sig1 = entry(sb.path("one.dvp").string(), "signature.json");
  const std::string sig2 = entry(sb.path("two.dvp").string(), "signature.json");
  EXPECT_EQ(zero(sig1), zero(sig2));
  // Proves that the replacement took effect. If the pattern stopped matching, the comparison above
  // would be between unchanged texts.
  EXPECT_NE(zero(sig1), sig1);
}

// SOURCE_DATE_EPOCH is the signing time, so building the same directory again gives the
// same bytes; even the largest time is read back by verify.
TEST_F(Build, SourceDateEpochMakesBuildsByteIdentical) {
  sb.write("app/lib/x.so", std::string(100000, 'x'));
  struct Row {
    std::string value, signed_at;
  };
  // Leading zeros are accepted in the variable but do not appear in the JSON number. The last
  // value is 2^63 - 1, the largest signed 64-bit integer.
  const std::vector<Row> rows{{"0", "0"},
                              {"1700000000", "1700000000"},
                              {"0001700000000", "1700000000"},
                              {"9223372036854775807", "9223372036854775807"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    sb.set_env("SOURCE_DATE_EPOCH", row.value);
    ASSERT_EQ(build({"app", "--key", key.signing, "--out", "one.dvp"}).status, 0);
    ASSERT_EQ(build({"app", "--key", key.signing, "--out", "two.dvp"}).status, 0);
    // Here the whole files are compared, signature included, because the time is fixed. Each row
    // overwrites the packages of the row before.
    EXPECT_EQ(sb.read("one.dvp"), sb.read("two.dvp"));
    const std::string sig = entry(sb.path("one.dvp").string(), "signature.json");
    EXPECT_NE(sig.find("\n  \"signed_at\": " + row.signed_at + ",\n"), std::string::npos) << sig;
    e2e::expect_report(sb.run({"verify", "one.dvp", "--pubkey", key.pub}),
                       "验签通过: app 1.2.0\n  entry: （未声明，按平台后缀自动寻找）");
  }
}

// ---- Standard readers ----

TEST_F(Build, StandardZipReadersAcceptThePackage) {
  sb.write("app/资源/图标.png", std::string("\x89PNG\r\n\x1a\n", 8));
  sb.write("app/empty", "");
  std::string big;
  // A linear congruential generator yields the same 300000 irregular bytes on each run, so the
  // compressor gets data without simple repetition. Unsigned arithmetic wraps at 2^32, which the
  // generator relies on. Starting from x = 1, the first byte is 0 and the next is 1103527590 >> 24
  // = 65.
  for (std::uint32_t x = 1; big.size() < 300000; x = x * 1103515245u + 12345u)
    big.push_back(static_cast<char>(x >> 24));
  sb.write("app/lib/big.so", big);
  sb.write("app/bin/run", "#!/bin/sh\n");
  fs::permissions(sb.path("app/bin/run"), fs::perms::owner_all);
  ASSERT_EQ(build({"app", "--key", key.signing}).status, 0);
  const auto files = contents(sb.path("app-1.2.0.dvp").string());
  // Seven entries: the manifest, a.txt, the four files added above and signature.json.
  ASSERT_EQ(files.size(), 7u);

  // Missing tools produce a note instead of a skip, because GTEST_SKIP would leave the test before
  // the Python part.
  if (!installed("unzip") || !installed("zipinfo")) {
    std::cerr << "[  NOTE    ] unzip/zipinfo not installed; not checked with them\n";
  } else {
    Outcome t = tool("unzip", {"-t", "app-1.2.0.dvp"}, sb.root());
    EXPECT_EQ(t.status, 0) << t.out << t.err;
    EXPECT_NE(t.out.find("No errors detected in compressed data of app-1.2.0.dvp."),
              std::string::npos)
        << t.out;

    Outcome z = tool("zipinfo", {"app-1.2.0.dvp"}, sb.root());
    EXPECT_EQ(z.status, 0) << z.err;
    // An entry line must show mode 0644, Unix origin, deflate and midnight on 1 January 1980. The
    // one capture group is the name.
    const std::regex line("-rw-r--r-- +\\d\\.\\d unx +\\d+ [bt][-xX] defN 80-Jan-01 00:00 (.+)");
    std::vector<std::string> listed;
    std::istringstream in(z.out);
    for (std::string l; std::getline(in, l);) {
      std::smatch m;
      // Entry lines start with a file type character; the header and summary lines of zipinfo are
      // passed over.
      if (l.starts_with("-") || l.starts_with("d") || l.starts_with("?")) {
        EXPECT_TRUE(std::regex_match(l, m, line)) << l;
        // After a failed match `m` is empty, so a bad line is not counted as listed. Only the
        // number of names is compared here; the Python step compares the names themselves.
        if (!m.empty()) listed.push_back(m[1]);
      }
    }
    EXPECT_EQ(listed.size(), files.size()) << z.out;
  }

  if (!have("python3")) GTEST_SKIP() << "python3 not installed";
  // testzip() reads each member and returns None when all CRCs match. The script then prints one
  // line per entry, in directory order, for comparison as text.
  const std::string script = R"(import hashlib, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
for i in z.infolist():
    print(i.filename, i.date_time, oct(i.external_attr >> 16), i.compress_type, len(i.extra),
          hashlib.sha256(z.read(i)).hexdigest(), sep='|')
)";
  Outcome py = tool("python3", {"-c", script, "app-1.2.0.dvp"}, sb.root());
  EXPECT_EQ(py.status, 0) << py.err;
  std::string expected;
  // Each line holds the name, date, octal mode, compression type 8 (deflate), extra field length 0
  // and content hash. The hashes come from the data the project's reader returned, so both readers
  // must agree.
  for (const auto& [name, data] : files)
    expected += name + "|(1980, 1, 1, 0, 0, 0)|0o100644|8|0|" + dvp::sha256_hex(data) + "\n";
  EXPECT_EQ(py.out, expected);
}

// ---- --strip ----

// Stand-ins for the strip tools: every call is logged; `--version` exits with the given
// status; a library whose path holds "bad" fails, every other one becomes 600 spaces.
class Strip : public Build {
 protected:
  // The base setup must come first, because it creates the key and app/. Emptying the path
  // afterwards means that each test starts without a strip tool until it calls stand_in().
  void SetUp() override {
    Build::SetUp();
    sb.set_path("");  // the stand-ins only; the real tools must not be found
  }
  // Writes a shell script that logs its arguments before doing anything else, so failed probes and
  // failed strips appear in the log too. A strip call passes the option first and the library
  // second, hence "$2". A path with "broken" is emptied before the script fails, while one with
  // "bad" is left as it was.
  void stand_in(const std::string& name, int version_status) const {
    sb.script(name, "#!/bin/sh\necho \"" + name + " $*\" >> '" + sb.path("strip.log").string() +
                        "'\n[ \"$1\" = --version ] && exit " + std::to_string(version_status) +
                        "\ncase \"$2\" in *bad*) exit 1 ;; *broken*) : > \"$2\"; exit 1 ;; esac\n"
                        "printf '%600s' '' > \"$2\"\n");
  }
  std::vector<std::string> log() const {
    std::vector<std::string> lines;
    std::istringstream in(sb.read("strip.log"));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // A logged strip call with its staging path replaced by STAGE.
  std::string staged(const std::string& line) const {
    // The directory name ends in two numbers that change from run to run. Removing the temporary
    // directory and replacing the name turns <tmp>/dravik-cli-strip-12-0/lib/a.so into
    // STAGE/lib/a.so.
    static const std::regex stage("dravik-cli-strip-\\d+-\\d+");
    std::string l = line;
    const std::string tmp = sb.tmp().string() + "/";
    if (auto at = l.find(tmp); at != std::string::npos) l.replace(at, tmp.size(), "");
    return std::regex_replace(l, stage, "STAGE");
  }
  // Builds the strip line of the report. The sizes are whole KB, rounded down from the byte totals
  // of the libraries that were stripped. The part about failures appears only when there were
  // some.
  static std::string note(const std::string& tool, int ok, int total, std::uint64_t kb_before,
                          std::uint64_t kb_after, int failed = 0) {
    std::string n = "\nstrip(" + tool + "): " + std::to_string(ok) + "/" + std::to_string(total) +
                    " 个原生产物已去符号（" + std::to_string(kb_before) + " KB → " +
                    std::to_string(kb_after) + " KB）";
    if (failed > 0) n += "；" + std::to_string(failed) + " 个 strip 失败已保留原样";
    return n;
  }
};

// llvm-strip is probed first, and strip only if that is missing or exits with an error. The first
// tool whose --version succeeds is used; if none does, the build fails without a package.
TEST_F(Strip, ToolProbe) {
  struct Row {
    const char* label;
    int llvm, binutils;  // -1: not installed, else the status of --version
    std::string tool;    // empty: none found
    std::vector<std::string> probes;
  };
  const std::vector<Row> rows{
      {"llvm_first", 0, 0, "llvm-strip", {"llvm-strip --version"}},
      {"llvm_broken", 3, 0, "strip", {"llvm-strip --version", "strip --version"}},
      {"llvm_missing", -1, 0, "strip", {"strip --version"}},
      {"both_broken", 1, 1, "", {"llvm-strip --version", "strip --version"}},
      {"strip_broken_only", -1, 2, "", {"strip --version"}},
      {"none", -1, -1, "", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // Rows share the sandbox, so tools, log and package of the previous row must go. A leftover
    // script would change which tool is found, and a leftover log would add probes.
    fs::remove(sb.path("bin/llvm-strip"));
    fs::remove(sb.path("bin/strip"));
    fs::remove(sb.path("strip.log"));
    fs::remove(sb.path("app-1.2.0.dvp"));
    if (row.llvm >= 0) stand_in("llvm-strip", row.llvm);
    if (row.binutils >= 0) stand_in("strip", row.binutils);
    Outcome o = build({"app", "--key", key.signing, "--strip"});
    if (row.tool.empty()) {
      e2e::expect_failure(o, kNoTool);
      EXPECT_FALSE(fs::exists(sb.path("app-1.2.0.dvp")));
    } else {
      // app/ holds no library in this test, so the note says 0/0 and the log contains nothing but
      // the probes.
      expect_ok(o, report("app-1.2.0.dvp", "app", "1.2.0", 1, key.id, note(row.tool, 0, 0, 0, 0)));
    }
    EXPECT_EQ(log(), row.probes);
    EXPECT_TRUE(tmp_empty());
  }
}

TEST_F(Strip, StripsStagedCopyOnly) {
  // 700 + 700 bytes before and 600 + 600 after: 1 KB each way only when summed first.
  sb.write("app/lib/a.so", std::string(700, 'a'));
  sb.write("app/lib/b.so", std::string(700, 'b'));
  stand_in("llvm-strip", 0);
  // 1400 / 1024 and 1200 / 1024 both round down to 1. Rounding each library separately would have
  // given 0 KB, since 700 and 600 are each below 1024.
  expect_ok(build({"app", "--key", key.signing, "--strip"}),
            report("app-1.2.0.dvp", "app", "1.2.0", 3, key.id, note("llvm-strip", 2, 2, 1, 1)));

  // One probe, then one call per library in path order. The calls must name the staged copies, not
  // the files in app/.
  const auto lines = log();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "llvm-strip --version");
  EXPECT_EQ(staged(lines[1]), "llvm-strip --strip-unneeded STAGE/lib/a.so");
  EXPECT_EQ(staged(lines[2]), "llvm-strip --strip-unneeded STAGE/lib/b.so");
  EXPECT_NE(lines[1].find(sb.tmp().string() + "/dravik-cli-strip-"), std::string::npos) << lines[1];

  const std::string pkg = sb.path("app-1.2.0.dvp").string();
  EXPECT_EQ(entry(pkg, "lib/a.so"), std::string(600, ' '));
  EXPECT_EQ(entry(pkg, "lib/b.so"), std::string(600, ' '));
  EXPECT_EQ(entry(pkg, "a.txt"), "alpha\n");
  EXPECT_EQ(sb.read("app/lib/a.so"), std::string(700, 'a'));  // the original is untouched
  EXPECT_EQ(e2e::tree(sb.path("app")),
            (std::vector<std::string>{"a.txt", "lib/", "lib/a.so", "lib/b.so", "manifest.json"}));
  EXPECT_TRUE(tmp_empty());
}

// A library the tool fails on is packed as it is in the artifact directory, also when the
// tool emptied the staged copy before it failed.
TEST_F(Strip, FailedLibraryPackedAsIs) {
  // 3000 bytes of varied values, so a truncated or rewritten copy cannot pass for the original.
  // broken.so gets one byte more, which makes a mix-up of the two files visible.
  std::string original;
  for (int i = 0; i < 3000; ++i) original.push_back(static_cast<char>(i * 31));
  sb.write("app/lib/a.so", std::string(2048, 'a'));
  sb.write("app/lib/bad.so", original);
  sb.write("app/lib/broken.so", original + "!");
  stand_in("strip", 0);
  // Failed libraries count in the total of 3 but not in the sizes: 2048 / 1024 = 2 before and 600
  // / 1024 = 0 after. Counting all three would have given 8049 / 1024 = 7 KB before.
  expect_ok(build({"app", "--key", key.signing, "--strip"}),
            report("app-1.2.0.dvp", "app", "1.2.0", 4, key.id, note("strip", 1, 3, 2, 0, 2)));
  const std::string pkg = sb.path("app-1.2.0.dvp").string();
  EXPECT_EQ(entry(pkg, "lib/bad.so"), original);
  EXPECT_EQ(entry(pkg, "lib/broken.so"), original + "!");
  EXPECT_EQ(entry(pkg, "lib/a.so"), std::string(600, ' '));
  EXPECT_TRUE(tmp_empty());
}

TEST_F(Strip, ExtensionsMatchedWholeAndCaseInsensitive) {
  // The first five are libraries and the other six are not: the last extension must match whole,
  // ".so" is a bare dot name without an extension, and a directory name does not count. With a.txt
  // this makes 12 files.
  for (const char* f : {"x.SO", "x.Dylib", "LIB.DLL", "a/x.so", "a-b/x.so", "x.so.1", "x.sox",
                        ".so", "so", "x.so.txt", "dir.so/inner.dat"})
    sb.write(std::string("app/") + f, "12345");
  stand_in("llvm-strip", 0);
  // Five libraries of 5 bytes make 25 bytes, shown as 0 KB; five stripped ones make 3000 bytes,
  // shown as 2 KB.
  expect_ok(build({"app", "--key", key.signing, "--strip"}),
            report("app-1.2.0.dvp", "app", "1.2.0", 12, key.id, note("llvm-strip", 5, 5, 0, 2)));
  std::vector<std::string> calls;
  for (const auto& l : log()) calls.push_back(staged(l));
  // Path order goes by component: a/ before a-b/.
  EXPECT_EQ(
      calls,
      (std::vector<std::string>{
          "llvm-strip --version", "llvm-strip --strip-unneeded STAGE/LIB.DLL",
          "llvm-strip --strip-unneeded STAGE/a/x.so", "llvm-strip --strip-unneeded STAGE/a-b/x.so",
          "llvm-strip --strip-unneeded STAGE/x.Dylib", "llvm-strip --strip-unneeded STAGE/x.SO"}));
  EXPECT_EQ(entry(sb.path("app-1.2.0.dvp").string(), "x.so.1"), "12345");
}

// lib/up leads back to app/ itself, so following it without a limit would not end. ext leads to a
// directory outside app/, whose file must be packed. Together with a.txt that makes 3 files.
TEST_F(Strip, LinkCyclesCopiedAndStrippedOnce) {
  sb.write("app/lib/x.so", "x");
  sb.write("outside/y.so", "y");
  fs::create_directory_symlink("..", sb.path("app/lib/up"));
  fs::create_directory_symlink(sb.path("outside"), sb.path("app/ext"));
  // Built without --strip first, as the reference for the list of names compared at the end.
  ASSERT_EQ(build({"app", "--key", key.signing, "--out", "plain.dvp"}).status, 0);
  stand_in("llvm-strip", 0);
  expect_ok(build({"app", "--key", key.signing, "--out", "s.dvp", "--strip"}),
            report("s.dvp", "app", "1.2.0", 3, key.id, note("llvm-strip", 2, 2, 0, 1)));
  std::vector<std::string> calls;
  for (const auto& l : log()) calls.push_back(staged(l));
  // Each library appears once, under its direct path; there is no call for something like
  // lib/up/lib/x.so.
  EXPECT_EQ(calls, (std::vector<std::string>{"llvm-strip --version",
                                             "llvm-strip --strip-unneeded STAGE/ext/y.so",
                                             "llvm-strip --strip-unneeded STAGE/lib/x.so"}));
  // The same files with or without the staging copy.
  EXPECT_EQ(raw_names(read_raw(sb.read("s.dvp"))), raw_names(read_raw(sb.read("plain.dvp"))));
  EXPECT_TRUE(tmp_empty());
}

// Three failures at different stages: while writing the archive after staging, during the copy,
// and while creating the staging directory. The first two must leave the temporary directory
// empty.
TEST_F(Strip, StagingRemovedOrNeverLeftOnFailure) {
  stand_in("llvm-strip", 0);

  // The two names become the same archive name. They are still distinct on disk, so the copy
  // succeeds and the failure comes at packing.
  sb.write("dup/manifest.json", R"({"name":"dup"})");
  sb.write("dup/a\\b.so", "1");
  sb.write("dup/a/b.so", "2");
  e2e::expect_failure(build({"dup", "--key", key.signing, "--strip"}),
                      "打包失败: zip 包损坏: Duplicate filename");
  EXPECT_TRUE(tmp_empty());

  sb.write("dangling/manifest.json", R"({"name":"d"})");
  sb.write("dangling/a.so", "a");
  // The link points to nothing, so copying it fails with "No such file or directory". The message
  // names the path in the artifact directory, not the staged one.
  fs::create_symlink("nowhere", sb.path("dangling/z-link"));
  e2e::expect_failure(build({"dangling", "--key", key.signing, "--strip"}),
                      "复制 dangling/z-link 失败: No such file or directory (os error 2)");
  EXPECT_TRUE(tmp_empty());
  // The default name here is d.dvp, because the manifest has a name but no version.
  EXPECT_FALSE(fs::exists(sb.path("d.dvp")));

  sb.write("tmpfile", "");
  // TMPDIR names a regular file, and creating a directory below one fails with error 20, "Not a
  // directory".
  sb.set_env("TMPDIR", sb.path("tmpfile").string());
  e2e::expect_failure(build({"app", "--key", key.signing, "--strip"}),
                      "创建暂存目录失败: Not a directory (os error 20)");
}

TEST_F(Strip, UnlistableDirectoryStopsTheCopy) {
  // A directory that tests as one but cannot be opened; root opens a mode-000 one, so
  // fall back to a process directory of another user where that is refused.
  fs::create_directories(sb.path("locked"));
  fs::permissions(sb.path("locked"), fs::perms::none);
  // Restores the permissions on each way out of the test, including a skip or a failed assertion,
  // so that the sandbox can be deleted. As a local object it is destroyed before the fixture.
  struct Unlock {
    fs::path p;
    ~Unlock() { fs::permissions(p, fs::perms::owner_all); }
  } unlock{sb.path("locked")};
  std::string target;
  for (const auto& c : std::vector<std::string>{sb.path("locked").string(), "/proc/1/fdinfo"}) {
    // Tries the open itself instead of looking at mode bits, since root ignores those. A candidate
    // is taken only if opening it fails while is_directory() still succeeds.
    int fd = ::open(c.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
      ::close(fd);
    } else if (fs::is_directory(c)) {
      target = c;
      break;
    }
  }
  if (target.empty()) GTEST_SKIP() << "no directory here refuses to be opened";
  // The refusing directory is reached through a link, and the expected message shows app/sub, the
  // path inside the artifact directory, rather than the link's target.
  fs::create_directory_symlink(target, sb.path("app/sub"));
  stand_in("llvm-strip", 0);
  e2e::expect_failure(build({"app", "--key", key.signing, "--strip"}),
                      "读取 app/sub 失败: Permission denied (os error 13)");
  EXPECT_TRUE(tmp_empty());
}

TEST_F(Strip, RealSharedLibrary) {
  // Undoes the empty path from SetUp, so the build finds the tools installed on this machine.
  sb.set_path(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  if (!have("cc")) GTEST_SKIP() << "no C compiler";
  // Uses the same order of preference as the build, because the report names the tool that was
  // used.
  const std::string tool_name = have("llvm-strip") ? "llvm-strip" : have("strip") ? "strip" : "";
  if (tool_name.empty()) GTEST_SKIP() << "neither llvm-strip nor strip is installed";

  sb.write("real.c",
           "static int table[64] = {1};\n"
           "int dravik_probe_answer(int x) { return table[0] * 41 + x; }\n");
  fs::create_directories(sb.path("app/lib"));
  // -g produces the debug sections that stripping has to remove.
  Outcome cc = tool("cc", {"-shared", "-fPIC", "-g", "-O0", "-o", "app/lib/libreal.so", "real.c"},
                    sb.root());
  ASSERT_EQ(cc.status, 0) << cc.err;
  const std::string original = sb.read("app/lib/libreal.so");
  // A precondition: if the fresh library had no .debug_info, its absence after stripping would
  // prove nothing.
  ASSERT_NE(original.find(".debug_info"), std::string::npos);

  Outcome o = build({"app", "--key", key.signing, "--strip"});
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string pkg = sb.path("app-1.2.0.dvp").string();
  const std::string stripped = entry(pkg, "lib/libreal.so");
  ASSERT_FALSE(stripped.empty());
  EXPECT_LT(stripped.size(), original.size());
  EXPECT_EQ(stripped.find(".debug_info"), std::string::npos);
  EXPECT_EQ(sb.read("app/lib/libreal.so"), original);
  // The library size depends on the compiler, so the expected KB values are computed from the
  // actual bytes. The two files are a.txt and the library.
  EXPECT_EQ(o.out, report("app-1.2.0.dvp", "app", "1.2.0", 2, key.id,
                          note(tool_name, 1, 1, original.size() / 1024, stripped.size() / 1024)));

  // Still a working library after stripping.
  sb.write("out/libreal.so", stripped);
  // RTLD_NOW resolves all symbols at load time, so a damaged symbol table shows here rather than
  // at the first call.
  void* h = ::dlopen(sb.path("out/libreal.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << ::dlerror();
  // --strip-unneeded removes debug data and local symbols but keeps the dynamic symbol table, so
  // the lookup by name must still work.
  auto fn = reinterpret_cast<int (*)(int)>(::dlsym(h, "dravik_probe_answer"));
  ASSERT_NE(fn, nullptr);
  // table[0] is 1, so the result is 1 * 41 + 1 = 42. This also shows that the initialised data
  // survived.
  EXPECT_EQ(fn(1), 42);
  ::dlclose(h);
  EXPECT_TRUE(tmp_empty());
}

// ---- What may not be packed ----

// A file name with a control character could merge rows of the signed payload.
TEST_F(Build, ControlCharacterInAFileNameIsRefused) {
  // The tab must appear in the message as the two characters \t, not as a raw tab.
  sb.write("app/lib/a\tb.so", "x");
  e2e::expect_failure(build({"app", "--key", key.signing}),
                      "打包失败: 包格式错误: 包内路径不得含控制字符: lib/a\\tb.so");
  // Shown with U+FFFD for the bytes that are not UTF-8, and escaped for the rest.
  fs::remove(sb.path("app/lib/a\tb.so"));
  sb.write("app/x\xff\x1b", "x");
  e2e::expect_failure(build({"app", "--key", key.signing}),
                      "打包失败: 包格式错误: 包内路径不得含控制字符: x\xEF\xBF\xBD\\u{1b}");
  EXPECT_FALSE(fs::exists(sb.path("app-1.2.0.dvp")));
}

// Some extractors write names in Normalization Form C: a name in another form would not
// land where it was signed.
TEST_F(Build, FileNameNotInNfcIsRefused) {
  // "e" followed by the combining accent U+0301 is the decomposed form. The message escapes the
  // accent, because the two spellings look alike on screen.
  sb.write("app/lib/cafe\u0301.so", "x");
  e2e::expect_failure(build({"app", "--key", key.signing}),
                      "打包失败: 包格式错误: 包内路径须为 Unicode NFC 形式: lib/cafe\\u{301}.so");
  EXPECT_FALSE(fs::exists(sb.path("app-1.2.0.dvp")));
  fs::remove(sb.path("app/lib/cafe\u0301.so"));
  // The same visible name with the single character U+00E9 is accepted, so the refusal depends on
  // the form and not on the name being non-ASCII.
  sb.write("app/lib/caf\u00e9.so", "x");
  ASSERT_EQ(build({"app", "--key", key.signing}).status, 0);
}

// The signing key never travels in a package: the --key file under any name, and every
// file named like one, refuse the directory before anything is written.
TEST_F(Strip, PrivateKeyInTheDirectoryIsRefusedBeforeAnythingIsWritten) {
  // The probe must succeed, otherwise the --strip runs would stop at the missing tool and not
  // reach the check for key files.
  stand_in("llvm-strip", 0);
  auto refused = [](const std::string& path) {
    return "打包失败: 包格式错误: 产物目录含私钥文件 " + path + "，私钥不得随包分发";
  };
  // `place` puts the key into a freshly made app/ and `path` is how the message shows it. The
  // lambdas capture the fixture by reference and run inside the loop.
  struct Row {
    const char* label;
    std::function<void()> place;
    std::string path;
  };
  // The second and third rows have harmless names, so they can be caught only by recognising the
  // --key file itself. The last two hold "{}" and are caught by name alone.
  const std::vector<Row> rows{
      {"the key file copied in",
       [&] { sb.write("app/k/" + key.id + ".signing.json", sb.read(key.signing)); },
       "k/" + key.id + ".signing.json"},
      {"the key file under another name (hard link)",
       [&] { fs::create_hard_link(sb.path(key.signing), sb.path("app/notes.txt")); }, "notes.txt"},
      {"the key file through a symbolic link",
       [&] { fs::create_symlink(sb.path(key.signing), sb.path("app/z")); }, "z"},
      {"any name ending in .signing.json, any case",
       [&] { sb.write("app/sub/OLD.Signing.JSON", "{}"); }, "sub/OLD.Signing.JSON"},
      {"shown with U+FFFD for bytes that are not UTF-8",
       [&] { sb.write("app/k\xff.signing.json", "{}"); }, "k\xEF\xBF\xBD.signing.json"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // Deletes links without touching their targets, so the real key under keys/ survives the link
    // rows and serves the next one.
    fs::remove_all(sb.path("app"));
    sb.write("app/manifest.json", R"({"name":"app","version":"1.2.0"})");
    sb.write("app/a.txt", "alpha\n");
    row.place();
    // Both modes must give the same message. In --strip mode this also shows that the check runs
    // before the staging copy is made.
    for (const bool strip : {false, true}) {
      fs::remove(sb.path("strip.log"));
      std::vector<std::string> args{"app", "--key", key.signing};
      if (strip) args.push_back("--strip");
      e2e::expect_failure(build(args), refused(row.path));
      EXPECT_FALSE(fs::exists(sb.path("app-1.2.0.dvp")));
      EXPECT_TRUE(tmp_empty());
      // With --strip only the tool probe ran: no staging copy, no strip call.
      EXPECT_EQ(log(), strip ? std::vector<std::string>{"llvm-strip --version"}
                             : std::vector<std::string>{});
    }
  }
  // The whole name must end so: a backup copy of such a file is packed as before.
  fs::remove_all(sb.path("app"));
  sb.write("app/manifest.json", R"({"name":"app","version":"1.2.0"})");
  // Ends in .bak, so the name rule does not apply. It is the one file counted, since app/ was
  // rebuilt without a.txt.
  sb.write("app/x.signing.json.bak", "{}");
  expect_ok(build({"app", "--key", key.signing}),
            report("app-1.2.0.dvp", "app", "1.2.0", 1, key.id));
}

// Anything but decimal digits up to 2^63-1 stops the build before anything is written:
// no package, no staging copy, no strip call.
TEST_F(Strip, InvalidSourceDateEpochStopsBeforeAnythingIsWritten) {
  // With a working tool the --strip runs get past the probe, so the time is what stops them.
  stand_in("llvm-strip", 0);
  struct Row {
    // `shown` differs from `value` only where a byte is not UTF-8 and is replaced by U+FFFD.
    std::string value, shown;
  };
  // A variable that is set but empty is an error, not the same as an unset one. Signs, spaces,
  // fractions, hex and exponents are refused. 9223372036854775808 is 2^63, one above the largest
  // accepted value.
  const std::vector<Row> rows{
      {"", ""},
      {" 1", " 1"},
      {"1 ", "1 "},
      {"+1", "+1"},
      {"-1", "-1"},
      {"1.5", "1.5"},
      {"0x10", "0x10"},
      {"1e3", "1e3"},
      {"\xef\xbc\x91", "\xef\xbc\x91"},  // a full-width digit one
      {"9223372036854775808", "9223372036854775808"},
      {"99999999999999999999999", "99999999999999999999999"},
      {"1\xff", "1\xEF\xBF\xBD"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    sb.set_env("SOURCE_DATE_EPOCH", row.value);
    for (const bool strip : {false, true}) {
      fs::remove(sb.path("strip.log"));
      std::vector<std::string> args{"app", "--key", key.signing};
      if (strip) args.push_back("--strip");
      e2e::expect_failure(build(args),
                          "打包失败: 包格式错误: SOURCE_DATE_EPOCH 无效: " + row.shown);
      EXPECT_FALSE(fs::exists(sb.path("app-1.2.0.dvp")));
      EXPECT_TRUE(tmp_empty());
      // The tool probe comes before the time is checked, so it is the one call logged with
      // --strip.
      EXPECT_EQ(log(), strip ? std::vector<std::string>{"llvm-strip --version"}
                             : std::vector<std::string>{});
    }
  }
}

// `keygen` and `build .` with their defaults: the key lands in the directory packed.
TEST_F(Build, DefaultKeygenIntoThePackedDirectoryIsRefused) {
  fs::create_directories(sb.path("work"));
  sb.write("work/manifest.json", R"({"name":"app"})");
  // Without --out the key files land in the working directory, which is also the directory that is
  // packed next.
  Outcome k = sb.run({"keygen"}, "work");
  ASSERT_EQ(k.status, 0) << k.err;
  // The file name contains the new id, so it is found by listing the directory for the ending.
  std::string signing;
  for (const auto& e : fs::directory_iterator(sb.path("work")))
    if (e.path().filename().string().ends_with(".signing.json"))
      signing = e.path().filename().string();
  e2e::expect_failure(build({".", "--key", signing}, "work"),
                      "打包失败: 包格式错误: 产物目录含私钥文件 " + signing + "，私钥不得随包分发");
  EXPECT_FALSE(fs::exists(sb.path("work/app.dvp")));
}

// Paths given to the system: a NUL would cut them, a trailing slash names a directory.
TEST_F(Build, OutputPathsTheSystemCannotTakeCreateNothing) {
  const std::string kNul = "打包失败: IO 错误: file name contained an unexpected NUL byte";
  sb.write("nul/manifest.json", R"({"name":"a\u0000b","version":"1"})");
  fs::create_directories(sb.path("work"));
  e2e::expect_failure(build({"../nul", "--key", "../" + key.signing}, "work"), kNul);
  EXPECT_TRUE(e2e::tree(sb.path("work")).empty());

  // "dir/" has no parent to create; "new/sub/" has "new".
  e2e::expect_failure(build({"../app", "--key", "../" + key.signing, "--out", "dir/"}, "work"),
                      "打包失败: IO 错误: Is a directory (os error 21)");
  EXPECT_TRUE(e2e::tree(sb.path("work")).empty());
  // The parent "new" is created before the write fails and stays behind; nothing is created inside
  // it.
  e2e::expect_failure(build({"../app", "--key", "../" + key.signing, "--out", "new/sub/"}, "work"),
                      "打包失败: IO 错误: Is a directory (os error 21)");
  EXPECT_EQ(e2e::tree(sb.path("work")), std::vector<std::string>{"new/"});
}

// --out naming a directory in any spelling fails as one named plainly does, byte for byte,
// and leaves everything as it was (renaming over "." or ".." would say EBUSY).
TEST_F(Build, OutNamingADirectoryInAnySpelling) {
  fs::create_directories(sb.path("work/dir"));
  fs::create_directories(sb.path("work/sub"));
  // A snapshot of the whole sandbox, so a leftover temporary file beside the target or elsewhere
  // would also be noticed.
  const std::vector<std::string> before = e2e::tree(sb.root());
  // The spellings cover a plain name, the working directory, its parent, and paths that lead to an
  // existing directory only after "." or ".." is resolved.
  for (const std::string out : {"dir", ".", "..", "./", "sub/.", "sub/..", "dir/../sub"}) {
    SCOPED_TRACE(out);
    e2e::expect_failure(build({"../app", "--key", "../" + key.signing, "--out", out}, "work"),
                        "打包失败: IO 错误: Is a directory (os error 21)");
    EXPECT_EQ(e2e::tree(sb.root()), before);
  }
}

TEST_F(Strip, EmptyTmpdirStagesInTheWorkingDirectory) {
  stand_in("llvm-strip", 0);
  sb.write("app/lib/a.so", std::string(700, 'a'));
  fs::create_directories(sb.path("work"));
  sb.set_env("TMPDIR", "");
  // The package goes to "../p.dvp", outside work/, so work/ must be empty again once the staging
  // copy is gone. 700 and 600 bytes both show as 0 KB.
  expect_ok(build({"../app", "--key", "../" + key.signing, "--out", "../p.dvp", "--strip"}, "work"),
            report("../p.dvp", "app", "1.2.0", 2, key.id, note("llvm-strip", 1, 1, 0, 0)));
  // The library was stripped at a path relative to the working directory, now gone.
  ASSERT_EQ(log().size(), 2u);
  // The whole line is compared, and nothing stands before STAGE, which shows that the path was
  // relative.
  EXPECT_EQ(std::regex_replace(log()[1], std::regex("dravik-cli-strip-\\d+-\\d+"), "STAGE"),
            "llvm-strip --strip-unneeded STAGE/lib/a.so");
  EXPECT_TRUE(e2e::tree(sb.path("work")).empty());
}

// A file name that is not UTF-8 shows U+FFFD in the staging copy's messages.
TEST_F(Strip, CopyMessagesShowNamesAsUtf8) {
  stand_in("llvm-strip", 0);
  // A FIFO is neither a file nor a directory. Its type has to be checked before it is opened,
  // because opening one for reading blocks until a writer appears. The byte 0xff in its name is
  // what the message must replace.
  ASSERT_EQ(::mkfifo(sb.path("app/pipe\xff").c_str(), 0644), 0);
  e2e::expect_failure(build({"app", "--key", key.signing, "--strip"}),
                      "复制 app/pipe\xEF\xBF\xBD 失败: the source path is not a regular file");
  EXPECT_TRUE(tmp_empty());
}

}  // namespace
