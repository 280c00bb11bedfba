// verify through the real executable: every rejection, the reports, the option rules.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "e2e/harness.hpp"
#include "e2e/pkg_fixture.hpp"

namespace {

using e2e::Outcome;
using e2e::Sandbox;
using pkgfx::File;

// The entry is a one-element array, and the expected reports print it as plain text: "entry:
// lib/a.so".
const std::string kManifest = R"({"name": "app", "version": "1.0", "entry": ["lib/a.so"]})";
// Several tests depend on this order: files[1] is lib/b.so wherever one artifact is renamed or
// altered. The paths are already sorted, so a path appended out of order shows whether the reader
// reports by path order or by archive order.
const std::vector<File> kFiles = {{"lib/a.so", "AAA"}, {"lib/b.so", "BBB"}, {"readme.txt", "hi"}};
// This is 200 MiB, the limit on the total unpacked size. The oversized fixtures use 201 MiB, one
// MiB past it.
constexpr std::uint64_t kBudget = 209715200;
constexpr std::uint64_t kMiB = 1024 * 1024;
// Entry names are not held but read again when needed: long ones show that they are
// compared and reported whole.
const std::string kLong = "lib/" + std::string(60000, 'n');

// GoogleTest builds a new fixture object for each test, so tests share neither a sandbox nor keys.
// Inside one test the sandbox persists, and a later write to p.dvp replaces the earlier package.
class Verify : public ::testing::Test {
 protected:
  // The key file holds the public half of signer_, so packages signed by signer_ are accepted
  // under --pubkey key.pub.json and those signed by other_ are not.
  void SetUp() override { sb_.write("key.pub.json", signer_.pub_json("pub")); }

  // Helpers that work inside the test process need the full path, whereas arguments given to the
  // executable can stay relative to the sandbox.
  std::string at(std::string_view rel) const { return sb_.path(rel).string(); }

  // Runs verify and checks that the run left nothing in its temporary directory.
  Outcome verify(std::vector<std::string> args) {
    // args is taken by value, so the subcommand can be put in front without touching the caller's
    // list.
    args.insert(args.begin(), "verify");
    auto o = sb_.run(args);
    // An EXPECT is needed because ASSERT macros return void and cannot be used in a function with
    // a result. The check also covers runs that fail. Tests that point TMPDIR elsewhere call
    // sb_.run directly.
    EXPECT_TRUE(e2e::tree(sb_.tmp()).empty()) << "TMPDIR not empty after verify";
    return o;
  }
  Outcome verify_with_key(const std::string& pkg = "p.dvp") {
    return verify({pkg, "--pubkey", "key.pub.json"});
  }

  // Signs with signer_ and replaces whatever is at rel. The defaults give five entries: the
  // manifest, the three files and the signature block.
  dvp::SignatureBlock good(const std::string& rel = "p.dvp", std::string_view manifest = kManifest,
                           const std::vector<File>& files = kFiles) {
    return pkgfx::write_package(at(rel), signer_, manifest, files);
  }

  Sandbox sb_;
  pkgfx::Signer signer_ = pkgfx::Signer::generate();
  // A second key pair that is left out of key.pub.json, for packages from an untrusted signer and
  // for signatures that do not match the embedded key.
  pkgfx::Signer other_ = pkgfx::Signer::generate();
};

using e2e::expect_failure;
using e2e::expect_report;

// One crafted package and the reader's display text for it, in the reader's check order.
struct Rejection {
  // Shown by SCOPED_TRACE when the case fails.
  std::string name;
  std::function<void()> make;  // writes p.dvp
  // Holds the text after the common "验签失败: " prefix, which the loop at the end of the test adds.
  std::string message;
};

// A table of crafted packages, run one after another in the same sandbox. Each make overwrites
// p.dvp, then verify runs on it and must give exactly one expected message. A package with two
// faults therefore also fixes which check comes first, so reordering checks in the reader changes
// results here.
TEST_F(Verify, EachRejectionWithItsMessage) {
  auto& self = *this;
  // Writes kManifest, `files` and a block that `edit` may change (signed afterwards
  // only when `resign`).
  auto crafted = [&self](std::vector<File> files, std::function<void(dvp::SignatureBlock&)> edit,
                         bool resign, std::vector<File> archive_files = {},
                         std::string manifest = kManifest) {
    // The signature covers kManifest even when another manifest goes into the archive, and covers
    // `files` even when archive_files differs. Those two differences are how the tampered,
    // unsigned and missing cases arise.
    auto block = pkgfx::sign(self.signer_, kManifest, files);
    // A null edit leaves the block as signed. The edit has to come before the re-signing, or the
    // new signature would not cover the change.
    if (edit) edit(block);
    if (resign) pkgfx::resign(block, self.signer_);
    // An empty archive_files means "same as files", so this helper cannot express an archive that
    // lacks every signed file.
    pkgfx::write_zip(self.at("p.dvp"),
                     pkgfx::layout(manifest, archive_files.empty() ? files : archive_files, block));
  };
  // Starts from a valid package and changes its raw bytes, for faults that lie in the zip headers
  // rather than in the content.
  auto patched = [&self](std::function<void(test::ZipBytes&)> patch) {
    self.good();
    auto zip = test::ZipBytes::load(self.at("p.dvp"));
    patch(zip);
    zip.save(self.at("p.dvp"));
  };
  // Writes exactly the given entries, without adding a manifest or a signature block, so a case
  // can stop at the entry checks.
  auto python = [&self](std::vector<pkgfx::PyEntry> entries) {
    pkgfx::write_zip_python(self.at("p.dvp"), entries);
  };
  // Puts extra entries ahead of a correctly signed package. The signature covers `files` alone, so
  // the extras are unsigned and come first in the directory.
  auto signed_python = [&self](std::vector<pkgfx::PyEntry> before, std::vector<File> files) {
    auto block = pkgfx::sign(self.signer_, kManifest, files);
    auto entries = pkgfx::to_py(pkgfx::layout(kManifest, files, block));
    entries.insert(entries.begin(), before.begin(), before.end());
    pkgfx::write_zip_python(self.at("p.dvp"), entries);
  };
  // The odd name is signed along with its content, which leaves the name itself as the fault. The
  // returned closure copies crafted, so it can be stored in the table.
  auto with_name = [&crafted](std::string name) {
    return [crafted, name] { crafted({{name, "x"}}, nullptr, false); };
  };

  // Keep the rows in the reader's order when adding one, and make sure a new package does not trip
  // an earlier check. "manifest without name", for example, also carries a manifest that was not
  // signed, yet the missing field is what gets reported.
  const std::vector<Rejection> cases = {
      {"not a package file", [&] { self.sb_.write("p.dvp", "just text, no archive"); },
       "zip 包损坏: invalid Zip archive: Could not find central directory end"},
      {"truncated",
       [&] {
         // A zip's end record sits at the end of the file, so keeping the first half loses it and
         // the reader finds no archive at all.
         self.good();
         auto bytes = test::read_file(self.at("p.dvp"));
         test::write_file(self.at("p.dvp"), bytes.substr(0, bytes.size() / 2));
       },
       "zip 包损坏: invalid Zip archive: Could not find central directory end"},
      {"encrypted entry", [&] { patched([](auto& z) { z.add_flags("lib/b.so", 1); }); },
       "zip 包损坏: unsupported Zip archive: encrypted entries are not supported"},
      {"dot-dot name", with_name("lib/../../evil"),
       "包格式错误: 包内路径不得含 ./.. 段: lib/../../evil"},
      {"absolute name", with_name("/etc/passwd"),
       "包格式错误: 包内路径不得为绝对路径: /etc/passwd"},
      {"backslash name", with_name("a\\b"), "包格式错误: 包内路径必须使用正斜杠: a\\b"},
      {"drive letter", with_name("C:/x"), "包格式错误: 包内路径不得含盘符: C:/x"},
      {"empty segment", with_name("a//b"), "包格式错误: 包内路径不得含空段: a//b"},
      {"blank name", with_name(" \t"), "包格式错误: 包内路径为空"},
      {"control characters in a name, shown escaped", with_name("a\x1b[2J\tb"),
       "包格式错误: 包内路径不得含控制字符: a\\u{1b}[2J\\tb"},
      {"a name and its NUL-cut twin",
       [&] {
         // The explicit length 5 keeps the NUL and the three letters after it. Treated as a C
         // string, the second name would shrink to "a" and look like a duplicate of the first, but
         // the expected message is about the control character.
         crafted({{"a", "x"}, {std::string("a\0zzz", 5), "y"}}, nullptr, false);
       },
       "包格式错误: 包内路径不得含控制字符: a\\0zzz"},
      {"directory entry holding data",
       [&] {
         // The files and signature are in order. What is refused is the directory entry, because
         // its six bytes would otherwise go unnoticed.
         signed_python({{"lib/", "hidden", false}}, kFiles);
       },
       "zip 包损坏: invalid Zip archive: directory entry lib/ holds data"},
      // Entries are checked in directory order, directory entries among them.
      {"directory entry holding data before a bad name",
       [&] {
         // This case and the next hold the same two faults in opposite order, and the message
         // follows the order. Names and directory entries are thus checked in one pass, not in
         // two.
         python({{"d/", "data", false}, {"a//b", "x"}});
       },
       "zip 包损坏: invalid Zip archive: directory entry d/ holds data"},
      {"bad name before a directory entry holding data",
       [&] {
         python({{"a//b", "x"}, {"d/", "data", false}});
       },
       "包格式错误: 包内路径不得含空段: a//b"},
      {"duplicate after trimming",
       [&] {
         // Names are trimmed before they are compared, so " a.txt" collides with "a.txt", and the
         // message shows the trimmed form.
         python({{"a.txt", "1"}, {" a.txt", "2"}});
       },
       "包格式错误: 包内重复路径: a.txt"},
      {"duplicate of 60,000 bytes after trimming",
       [&] {
         // The first two names share 60,004 bytes and differ in the last one. A comparison that
         // stopped short would blame the second entry and name the path ending in "b"; the true
         // duplicate is the third entry, once its leading blank is trimmed.
         python({{kLong + "a", "1"}, {kLong + "b", "2"}, {" " + kLong + "a", "3"}});
       },
       "包格式错误: 包内重复路径: " + kLong + "a"},
      {"exact duplicate",
       [&] {
         // The unsigned copy comes first and the signed one later. Refusing the pair avoids having
         // to choose which of the two a lookup by name should find.
         signed_python({{"lib/a.so", "evil"}}, kFiles);
       },
       "包格式错误: 包内重复路径: lib/a.so"},
      {"2001 entries",
       [&] {
         std::vector<File> files;
         // 1999 files plus manifest.json and signature.json make 2001 entries, one past the limit.
         for (int i = 0; i < 1999; ++i) files.push_back({fmt::format("f/{:04}", i), ""});
         crafted(files, nullptr, false);
       },
       "超出解包限制: 条目数 2001 超上限 2000"},
      {"no entries", [&] { python({}); }, "包格式错误: 包内须恰好一个 manifest.json"},
      {"only directory entries",
       [&] {
         python({{"lib/", "", false}, {"x/", "", false}});
       },
       "包格式错误: 包内须恰好一个 manifest.json"},
      {"declared total one byte over",
       [&] {
         // lib/a.so is made to declare whatever the other four entries leave of the budget, plus
         // one byte. Taking their sizes from the archive keeps the sum at 209715201 even if the
         // signature block changes length.
         patched([](auto& z) {
           z.set_size("lib/a.so",
                      static_cast<std::uint32_t>(kBudget + 1 - z.size_of("manifest.json") -
                                                 z.size_of("signature.json") -
                                                 z.size_of("lib/b.so") - z.size_of("readme.txt")));
         });
       },
       "超出解包限制: 解压总量 209715201B 超上限 209715200B"},
      {"ZIP64 sizes summing past 2^64",
       [&] {
         self.good();
         // Python writes every size into ZIP64 fields; two of them then declare 2^63 bytes,
         // in the central directory and in the local headers alike.
         const std::string script = R"(
import struct, sys, zipfile
src = zipfile.ZipFile(sys.argv[1])
with zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_DEFLATED) as z:
    for i in src.infolist():
        with z.open(i.filename, 'w', force_zip64=True) as w:
            w.write(src.read(i))
    for i in z.filelist:
        if i.filename.startswith('lib/'):
            i.file_size = 1 << 63
b = bytearray(open(sys.argv[2], 'rb').read())
at = 0
while b[at:at + 4] == b'PK\x03\x04':
    n, x = struct.unpack_from('<HH', b, at + 26)
    name = bytes(b[at + 30:at + 30 + n])
    csize = struct.unpack_from('<Q', b, at + 30 + n + 12)[0]
    if name.startswith(b'lib/'):
        struct.pack_into('<Q', b, at + 30 + n + 4, 1 << 63)
    at += 30 + n + x + csize
open(sys.argv[2], 'wb').write(b)
)";
         // The script changes file_size before the archive is closed, so the central directory
         // gets the false size, then walks the local headers and patches those too. Both lib/
         // files declare 2^63, which adds up to 2^64. A wrapping sum would come out tiny and pass;
         // the expected 18446744073709551615 is 2^64 - 1, the sum held at its maximum.
         auto r = pkgfx::python(script, {self.at("p.dvp"), self.at("p64.dvp")});
         // Inside a lambda this returns from the lambda alone, so the loop still goes on to run
         // verify.
         ASSERT_TRUE(r.success()) << r.err;
         // The script reads p.dvp while it writes p64.dvp, hence the separate output that then
         // takes the package's place.
         std::filesystem::rename(self.at("p64.dvp"), self.at("p.dvp"));
       },
       "超出解包限制: 解压总量 18446744073709551615B 超上限 209715200B"},
      {"no manifest",
       [&] {
         auto block = pkgfx::sign(self.signer_, kManifest, kFiles);
         auto entries = pkgfx::layout(kManifest, kFiles, block);
         // layout puts the manifest first and the signature block last. The cases that use front,
         // back, erase or pop_back rely on that.
         entries.erase(entries.begin());
         pkgfx::write_zip(self.at("p.dvp"), entries);
       },
       "包格式错误: 包内须恰好一个 manifest.json"},
      {"no signature",
       [&] {
         auto block = pkgfx::sign(self.signer_, kManifest, kFiles);
         auto entries = pkgfx::layout(kManifest, kFiles, block);
         entries.pop_back();
         pkgfx::write_zip(self.at("p.dvp"), entries);
       },
       "包格式错误: 包内须恰好一个 signature.json"},
      {"manifest stored with a trailing blank",
       [&] {
         auto block = pkgfx::sign(self.signer_, kManifest, kFiles);
         auto entries = pkgfx::layout(kManifest, kFiles, block);
         // After trimming, the name counts as manifest.json and satisfies the exactly-one check.
         // The read then looks for the stored name without the blank and finds nothing.
         entries.front().path = "manifest.json ";
         pkgfx::write_zip(self.at("p.dvp"), entries);
       },
       "包格式错误: 读取 manifest.json 失败: specified file not found in archive"},
      {"metadata bomb",
       [&] {
         // 201 MiB of zeros inflate from a few hundred KiB; the header claims 100 bytes.
         auto block = pkgfx::sign(self.signer_, kManifest, kFiles);
         auto entries = pkgfx::layout(kManifest, kFiles, block);
         // One MiB more than the 200 MiB budget, so the true size is over the limit whatever the
         // header says.
         entries.front() = File{"manifest.json", "", 201 * kMiB};
         pkgfx::write_zip(self.at("p.dvp"), entries);
         auto zip = test::ZipBytes::load(self.at("p.dvp"));
         // With 100 bytes declared, the check on declared totals passes, and the excess shows up
         // from the data itself.
         zip.set_size("manifest.json", 100);
         zip.save(self.at("p.dvp"));
       },
       "超出解包限制: 实际解压量超上限（头声明不实）"},
      {"metadata data larger than its cap allows",
       [&] {
         // Refused before it is inflated: only padding makes DEFLATE data that large.
         auto block = pkgfx::sign(self.signer_, kManifest, kFiles);
         auto entries = pkgfx::to_py(pkgfx::layout(kManifest, kFiles, block));
         entries.front().data += std::string(300 * 1024, ' ');
         // Deflate would shrink the run of blanks to a small fraction. Storing it keeps the
         // entry's data in the archive above 300 KiB.
         entries.front().deflate = false;
         python(entries);
       },
       "超出解包限制: 实际解压量超上限（头声明不实）"},
      {"manifest without name", [&] { crafted(kFiles, nullptr, false, {}, "{}"); },
       "包格式错误: manifest 缺少 name"},
      {"signature block unreadable",
       [&] {
         // The default block is just a placeholder, since the next line replaces the whole of
         // signature.json.
         auto entries = pkgfx::layout(kManifest, kFiles, {});
         entries.back().data = "{}";
         pkgfx::write_zip(self.at("p.dvp"), entries);
       },
       "包格式错误: signature.json 解析失败: missing field `algorithm` at line 1 column 2"},
      {"algorithm with a capital E",
       [&] {
         // Re-signed after the edit, so the algorithm name is the remaining fault. The comparison
         // is therefore case-sensitive.
         crafted(
             kFiles, [](auto& b) { b.algorithm = "Ed25519"; }, true);
       },
       "包格式错误: 不支持的签名算法: Ed25519"},
      {"signer not trusted",
       [&] { pkgfx::write_package(self.at("p.dvp"), self.other_, kManifest, kFiles); },
       "签名者密钥不在信任库: " + other_.key_id()},
      {"embedded key not a key",
       [&] {
         crafted(
             kFiles, [](auto& b) { b.pubkey = "AAAA"; }, false);
       },
       "包格式错误: 公钥长度非 32 字节"},
      {"embedded key swapped",
       [&] {
         // Changing the embedded key alone still gets past the trust lookup, and the package then
         // fails as a bad signature rather than as an untrusted signer.
         crafted(
             kFiles, [&](auto& b) { b.pubkey = self.other_.pubkey(); }, false);
       },
       "签名校验失败"},
      {"signature by another key",
       [&] {
         crafted(
             kFiles,
             [&](auto& b) {
               // The signature is genuine and made over the right payload, but by other_, while
               // the block still carries signer_'s public key.
               b.signature = dvp::sign_payload(self.other_.key,
                                               dvp::canonical_payload(b.manifest_sha256, b.files));
             },
             false);
       },
       "签名校验失败"},
      {"signed row edited",
       [&] {
         // Flipping the lowest bit alters one digit of a signed digest. The result has to remain a
         // lowercase hex digit, as when 'c' becomes 'b'; an 'f' would become 'g', and the block
         // would be refused as malformed before its signature is checked.
         crafted(
             kFiles, [](auto& b) { b.files[0].sha256[0] ^= 1; }, false);
       },
       "签名校验失败"},
      {"signed path with a control character",
       [&] {
         crafted(
             kFiles,
             [](auto& b) {
               // Signed rows are joined into the payload by tabs and newlines, so a newline inside
               // a path could make one row read as two. The re-signed block shows that a valid
               // signature does not excuse such a path.
               b.files.push_back({"zz\nlib/a.so", b.files[0].sha256});
             },
             true);
       },
       "包格式错误: 包内路径不得含控制字符: zz\\nlib/a.so"},
      {"manifest changed",
       [&] { crafted(kFiles, nullptr, false, {}, R"({"name": "app", "version": "6.6.6"})"); },
       "文件被篡改: manifest.json"},
      // Several faults at once: the signature's comes before the manifest's, which comes
      // before the file set's.
      {"manifest changed and a signed row edited",
       [&] {
         // Both faults are present, and the signature is reported because the manifest's digest is
         // read from the signed block.
         crafted(
             kFiles, [](auto& b) { b.files[0].sha256[0] ^= 1; }, false, {},
             R"({"name": "app", "version": "6.6.6"})");
       },
       "签名校验失败"},
      {"manifest changed and a file not signed",
       [&] {
         auto files = kFiles;
         files.push_back({"zz", "z"});
         crafted(kFiles, nullptr, false, files, R"({"name": "app", "version": "6.6.6"})");
       },
       "文件被篡改: manifest.json"},
      {"unsigned files, first in path order",
       [&] {
         auto files = kFiles;
         // zz is appended before extra/x, so a reader that reported in archive order would name
         // zz.
         files.push_back({"zz", "z"});
         files.push_back({"extra/x", "x"});
         crafted(kFiles, nullptr, false, files);
       },
       "包格式错误: 包内存在未签名文件: extra/x"},
      {"unsigned files of 60,000 bytes, first in path order",
       [&] {
         auto files = kFiles;
         // Added in the order c, a, b and equal up to the last byte, so picking the first one
         // requires comparing the whole names.
         files.push_back({kLong + "c", "c"});
         files.push_back({kLong + "a", "a"});
         files.push_back({kLong + "b", "b"});
         crafted(kFiles, nullptr, false, files);
       },
       "包格式错误: 包内存在未签名文件: " + kLong + "a"},
      {"signed files missing, first in path order",
       [&] {
         // Here the block lists two files more than the archive holds. a/gone is added last but
         // sorts first, so it is the one reported.
         auto files = kFiles;
         files.push_back({"lib/c.so", "C"});
         files.push_back({"a/gone", "G"});
         crafted(files, nullptr, false, kFiles);
       },
       "包格式错误: 签名清单包含缺失文件: a/gone"},
      {"signed files of 60,000 bytes missing, first in path order",
       [&] {
         auto files = kFiles;
         files.push_back({kLong + "b", "b"});
         files.push_back({kLong + "a", "a"});
         crafted(files, nullptr, false, kFiles);
       },
       "包格式错误: 签名清单包含缺失文件: " + kLong + "a"},
      {"artifact stored with a trailing blank",
       [&] {
         auto files = kFiles;
         // Trimmed, the name matches the signed row, so the file sets agree. The failure comes
         // later, when the entry is read by its exact name.
         files[1].path = "lib/b.so ";
         crafted(kFiles, nullptr, false, files);
       },
       "包格式错误: 读取条目 lib/b.so 失败: specified file not found in archive"},
      {"artifact understates its size",
       [&] {
         std::vector<File> files = {{"lib/a.so", "AAA"}, {"lib/big.bin", "", 201 * kMiB}};
         crafted(files, nullptr, false);
         auto zip = test::ZipBytes::load(self.at("p.dvp"));
         // Declared as one byte, the file passes the total check. Its 201 MiB are noticed while
         // unpacking, which is why the message is about the actual amount.
         zip.set_size("lib/big.bin", 1);
         zip.save(self.at("p.dvp"));
       },
       "超出解包限制: 实际解压量超上限（头声明不实）"},
      {"artifact understates its size within the budget",
       [&] {
         crafted(kFiles, nullptr, false);
         auto zip = test::ZipBytes::load(self.at("p.dvp"));
         // "BBB" is three bytes but declares one. Nothing goes over a limit, so the mismatch is
         // reported as a damaged archive instead.
         zip.set_size("lib/b.so", 1);
         zip.save(self.at("p.dvp"));
       },
       "zip 包损坏: invalid Zip archive: entry data differs from its declared size"},
      {"artifact data corrupted",
       [&] {
         auto block = pkgfx::sign(self.signer_, kManifest, kFiles);
         auto entries = pkgfx::to_py(pkgfx::layout(kManifest, kFiles, block));
         // Stored entries hold their content unchanged, so flipping one byte alters the content
         // and does not break a compressed stream.
         for (auto& e : entries) e.deflate = false;
         python(entries);
         auto zip = test::ZipBytes::load(self.at("p.dvp"));
         auto r = zip.find("lib/b.so");
         // A local header has 30 fixed bytes before the name. The flip turns the first 'B' (0x42)
         // into 'b' (0x62), and since the CRC in the headers stays as it was, the checksum fails
         // before the digest is compared.
         zip.bytes[r.local + 30 + r.name.size()] ^= 0x20;  // stored data follows the name
         zip.save(self.at("p.dvp"));
       },
       "IO 错误: Invalid checksum"},
      {"artifact changed",
       [&] {
         auto files = kFiles;
         // Unlike the corrupted case above, the archive is written anew with a matching CRC, so
         // the signed digest is what catches the change.
         files[1].data = "bbb";
         crafted(kFiles, nullptr, false, files);
       },
       "文件被篡改: lib/b.so"},
      {"upper-case digest",
       [&] {
         crafted(
             kFiles,
             [](auto& b) {
               // Digits are unaffected and letters turn upper-case, giving the same digest in
               // another spelling. It is re-signed, so the refusal comes from the format rule
               // while the block is parsed. The message counts rows from 1, so files[0] is row 1.
               for (auto& c : b.files[0].sha256) c = static_cast<char>(std::toupper(c));
             },
             true);
       },
       "包格式错误: signature.json 解析失败: `sha256` of `files` row 1 is not 64 lowercase hex "
       "digits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    expect_failure(verify_with_key(), "验签失败: " + c.message);
  }
}

// The counterpart of the "one byte over" case: a declared total of exactly 209715200 is within the
// limit. Passing that check shows in the failure coming from the trust lookup, a later step.
TEST_F(Verify, DeclaredTotalAtTheBudgetPassesThatCheck) {
  good();
  auto zip = test::ZipBytes::load(at("p.dvp"));
  zip.set_size("lib/a.so",
               static_cast<std::uint32_t>(kBudget - zip.size_of("manifest.json") -
                                          zip.size_of("signature.json") - zip.size_of("lib/b.so") -
                                          zip.size_of("readme.txt")));
  zip.save(at("p.dvp"));
  // An empty store: the next check after the totals that can fail without reading data.
  expect_failure(verify({"p.dvp", "--data-dir", "nothing"}),
                 "验签失败: 签名者密钥不在信任库: " + signer_.key_id());
}

// 1998 files plus the manifest and signature block reach the limit of 2000 exactly, and the two
// directory entries would make 2002 if they counted. The manifest's entry, lib/a.so, is not in
// this package, yet verify passes: it prints the entry without requiring the file.
TEST_F(Verify, TwoThousandEntriesPassAndDirectoriesDoNotCount) {
  std::vector<File> files;
  for (int i = 0; i < 1998; ++i) files.push_back({fmt::format("f/{:04}", i), std::to_string(i)});
  auto block = pkgfx::sign(signer_, kManifest, files);
  auto entries = pkgfx::to_py(pkgfx::layout(kManifest, files, block));
  // The same directory twice is no duplicate. One copy is stored and the other deflated; deflating
  // nothing still yields a few bytes, so a directory counts as empty by its unpacked size.
  entries.insert(entries.begin(), {{"f/", "", false}, {"f/", "", true}});
  pkgfx::write_zip_python(at("p.dvp"), entries);
  expect_report(verify_with_key(), "验签通过: app 1.0\n  entry: lib/a.so");
}

// Standard writers list the entries in file order, but nothing requires it.
TEST_F(Verify, CentralDirectoryOutOfFileOrderVerifies) {
  good();
  auto zip = test::ZipBytes::load(at("p.dvp"));
  const std::size_t cd = zip.central_directory();
  std::string reversed;
  const auto records = zip.records();
  for (auto r = records.rbegin(); r != records.rend(); ++r) {
    // A central directory record is 46 fixed bytes, then the name, the extra field (length at
    // offset 30) and the comment (length at offset 32).
    const std::size_t len =
        46 + r->name.size() + zip.u16(r->central + 30) + zip.u16(r->central + 32);
    reversed += zip.bytes.substr(r->central, len);
  }
  // The records are reordered but keep their total length, so the end record still gives the right
  // position and size. The file data does not move either, so the local header offset inside each
  // record stays valid.
  zip.bytes.replace(cd, reversed.size(), reversed);
  zip.save(at("p.dvp"));
  expect_report(verify_with_key(), "验签通过: app 1.0\n  entry: lib/a.so");
}

TEST_F(Verify, UnpackingFailsWhereTheTemporaryDirectoryCannotBeMade) {
  good();
  sb_.write("tmpfile", "");
  // TMPDIR names a regular file, so creating a directory beneath it fails with ENOTDIR, whatever
  // user runs the test.
  sb_.set_env("TMPDIR", at("tmpfile"));
  auto o = sb_.run({"verify", "p.dvp", "--pubkey", "key.pub.json"});
  expect_failure(o, "验签失败: IO 错误: Not a directory (os error 20)");
}

TEST_F(Verify, MissingPackageIsAnIoError) {
  expect_failure(verify_with_key("absent.dvp"),
                 "验签失败: IO 错误: No such file or directory (os error 2)");
}

// Covers how the manifest's fields turn into report lines. A missing entry and a null one read the
// same, while an empty array prints an empty value. Array items are joined by commas, and an
// object is listed by sorted key, so linux precedes windows although the JSON has them the other
// way round.
TEST_F(Verify, ReportsForEachManifestShape) {
  struct Case {
    std::string manifest;
    std::string report;
  };
  // Name, version and framework version are trimmed. In the last case the blank framework version
  // drops its line, and the missing version prints as empty text, which leaves the blank after
  // "app".
  const std::vector<Case> cases = {
      {R"({"name": "app", "version": "1.0"})",
       "验签通过: app 1.0\n  entry: （未声明，按平台后缀自动寻找）"},
      {R"({"name": "app", "version": "1.0", "entry": null})",
       "验签通过: app 1.0\n  entry: （未声明，按平台后缀自动寻找）"},
      {R"({"name": "app", "version": "1.0", "entry": "app.dll"})",
       "验签通过: app 1.0\n  entry: app.dll"},
      {R"({"name": "app", "version": "1.0", "entry": ["a.dll", "b.so"]})",
       "验签通过: app 1.0\n  entry: a.dll,b.so"},
      {R"({"name": "app", "version": "1.0", "entry": []})", "验签通过: app 1.0\n  entry: "},
      {R"({"name": "app", "version": "1.0", "entry": {"windows": "./native/win-x64/app.dll", "linux": "./native/linux-x64/libapp.so"}})",
       "验签通过: app 1.0\n  entry: linux=./native/linux-x64/libapp.so "
       "windows=./native/win-x64/app.dll"},
      {R"({"name": " 应用 ", "version": " 2.0 ", "dvp": {"format": 1, "min_framework": " 3.1 "}, "entry": "x"})",
       "验签通过: 应用 2.0\n  最低框架版本: 3.1\n  entry: x"},
      {R"({"name": "app", "dvp": {"min_framework": "   "}})",
       "验签通过: app \n  entry: （未声明，按平台后缀自动寻找）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest);
    good("p.dvp", c.manifest);
    expect_report(verify_with_key(), c.report);
  }
}

TEST_F(Verify, PackagesFromStandardZipWritersVerify) {
  const std::string manifest = R"({"name": "app", "version": "1.0", "entry": "lib/a.so"})";
  const std::vector<File> files = {{"lib/a.so", std::string(100000, 'a')}, {"readme.txt", "hi"}};
  // One signature block serves all four archives. It covers paths and contents, not the zip's
  // layout, so the writers may differ in headers, order and compression.
  auto block = pkgfx::sign(signer_, manifest, files);
  sb_.write("src/manifest.json", manifest);
  sb_.write("src/signature.json", block.to_json());
  for (const auto& f : files) sb_.write("src/" + f.path, f.data);

  // Info-ZIP adds directory entries and extra fields; Python's CLI adds directory entries.
  auto zip = support::run_process("zip", {"-r", "-q", "-X", "../infozip.dvp", "."}, at("src"));
  ASSERT_TRUE(zip.success()) << zip.err;
  // The inserted -c is the zipfile command line's "create" option, followed by the archive name
  // and its members. Naming lib makes it walk the directory.
  auto py = pkgfx::python("import zipfile, sys; sys.argv[1:1] = ['-c']; zipfile.main(sys.argv[1:])",
                          {"../python.dvp", "manifest.json", "lib", "readme.txt", "signature.json"},
                          at("src"));
  ASSERT_TRUE(py.success()) << py.err;
  // Python with ZIP64 fields for every entry; Info-ZIP adding each file from standard input
  // (ZIP64 fields in the local headers, sizes as markers) and renaming it afterwards.
  auto py64 = pkgfx::python(
      R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    for name in sys.argv[2:]:
        with open(name, 'rb') as f, z.open(name, 'w', force_zip64=True) as w:
            w.write(f.read())
)",
      {"../python64.dvp", "manifest.json", "lib/a.so", "readme.txt", "signature.json"}, at("src"));
  ASSERT_TRUE(py64.success()) << py64.err;
  // zip names an entry read from standard input "-", and zipnote then renames it. That has to
  // happen before the next file is added, since it would be called "-" as well. The exit in the
  // loop makes a failing step fail the whole command.
  auto stdin_zip = support::run_process(
      "sh",
      {"-c",
       "for n in manifest.json lib/a.so readme.txt signature.json; do zip -q ../stdin.dvp - < $n "
       "&& printf '@ -\\n@=%s\\n' $n | zipnote -w ../stdin.dvp || exit 1; done"},
      at("src"));
  ASSERT_TRUE(stdin_zip.success()) << stdin_zip.err;
  for (const std::string pkg : {"infozip.dvp", "python.dvp", "python64.dvp", "stdin.dvp"}) {
    SCOPED_TRACE(pkg);
    expect_report(verify_with_key(pkg), "验签通过: app 1.0\n  entry: lib/a.so");
  }
}

// A genuine package rewritten without the key: lib/app.so dropped and the other file renamed
// to the path that swallows its row, so the signed payload keeps its bytes.
TEST_F(Verify, RowMergingRewriteOfABuiltPackageIsRefused) {
  ASSERT_EQ(sb_.run({"keygen", "--out", "keys"}).status, 0);
  std::string signing;
  // The key file is found by its suffix, as the rest of its name is not known to the test.
  for (const auto& e : std::filesystem::directory_iterator(at("keys")))
    if (e.path().string().ends_with(".signing.json")) signing = e.path().string();
  sb_.write("app/manifest.json", R"({"name": "app", "version": "1.0", "entry": "lib/app.so"})");
  sb_.write("app/lib/app.so", "the library");
  sb_.write("app/p2", "other file");
  ASSERT_EQ(sb_.run({"build", "app", "--key", signing, "--out", "p.dvp"}).status, 0);
  ASSERT_EQ(sb_.run({"trust", "add", signing, "--data-dir", "store"}).status, 0);
  // Shows that the genuine package passes with this store, so the refusal below is due to the
  // rewrite and not to the key or the store.
  expect_report(verify({"p.dvp", "--data-dir", "store"}), "验签通过: app 1.0\n  entry: lib/app.so");

  // In the payload a row is the path, a tab and the digest, and rows are split by newlines. Moving
  // the first row's text and the newline into the second row's path gives one row with the same
  // bytes as two, so the old signature still fits. What stops the package is the rule against
  // control characters in paths.
  const std::string h1 = dvp::sha256_hex("the library");
  const std::string merged = "lib/app.so\t" + h1 + "\np2";
  auto r = pkgfx::python(R"(
import json, sys, zipfile
src = zipfile.ZipFile(sys.argv[1])
block = json.loads(src.read('signature.json'))
rows = block['files']
assert [r['path'] for r in rows] == ['lib/app.so', 'p2']
block['files'] = [{'path': rows[0]['path'] + '\t' + rows[0]['sha256'] + '\n' + rows[1]['path'],
                   'sha256': rows[1]['sha256']}]
with zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('manifest.json', src.read('manifest.json'))
    z.writestr(block['files'][0]['path'], src.read('p2'))
    z.writestr('signature.json', json.dumps(block, indent=2))
)",
                         {at("p.dvp"), at("merged.dvp")});
  ASSERT_TRUE(r.success()) << r.err;
  expect_failure(verify({"merged.dvp", "--data-dir", "store"}),
                 "验签失败: 包格式错误: 包内路径不得含控制字符: lib/app.so\\t" + h1 + "\\np2");
}

// TMPDIR set to the empty text is the working directory: verification fails where the
// working directory has been removed, and leaves nothing behind where it has not.
TEST_F(Verify, EmptyTmpdirMeansTheWorkingDirectory) {
  good();
  sb_.set_env("TMPDIR", "");
  std::filesystem::create_directories(at("work"));
  // The run starts in work, so the package and key are given by full path.
  expect_report(sb_.run({"verify", at("p.dvp"), "--pubkey", at("key.pub.json")}, "work"),
                "验签通过: app 1.0\n  entry: lib/a.so");
  EXPECT_TRUE(e2e::tree(at("work")).empty());

  // The shell enters the directory, removes it by way of its parent and then becomes the
  // executable, which starts in a working directory that no longer exists. Full paths keep the
  // package and key readable, so the failure comes from creating the temporary directory.
  const std::string cmd = "cd gone && rmdir ../gone && exec '" + std::string(DRAVIK_EXE) +
                          "' verify '" + at("p.dvp") + "' --pubkey '" + at("key.pub.json") + "'";
  std::filesystem::create_directories(at("gone"));
  auto o = Sandbox::exec("/bin/sh", {"-c", cmd}, sb_.root().string(), {{"TMPDIR", ""}});
  expect_failure(o, "验签失败: IO 错误: No such file or directory (os error 2)");
}

TEST_F(Verify, Usage) {
  const std::string usage =
      "用法: dravik-cli verify <包.dvp> [--data-dir <目录> | --pubkey <公钥.json>]";
  // None of these lists has an argument that does not start with '-', so no package is named, and
  // a lone "-" is not taken for one. The usage text appears without the "验签失败" prefix. The first
  // element spells out its type because the element type of the list is deduced from it.
  for (std::vector<std::string> args :
       {std::vector<std::string>{}, {"--data-dir"}, {"--pubkey", "--data-dir"}, {"-", "-x"}}) {
    expect_failure(verify(args), usage);
  }
}

TEST_F(Verify, TrustStoreOfTheDataDirectory) {
  good();
  // A missing data directory is an empty store and stays missing.
  expect_failure(verify({"p.dvp"}), "验签失败: 签名者密钥不在信任库: " + signer_.key_id());
  // Looking up a key must not create the store as a side effect.
  EXPECT_FALSE(std::filesystem::exists(at("data")));

  ASSERT_EQ(sb_.run({"trust", "add", "key.pub.json", "--data-dir", "store"}).status, 0);
  const std::string keys = sb_.read("store/trust/keys.json");
  expect_report(verify({"p.dvp", "--data-dir", "store"}), "验签通过: app 1.0\n  entry: lib/a.so");
  // The default data directory is ./data.
  ASSERT_EQ(sb_.run({"trust", "add", "key.pub.json"}).status, 0);
  expect_report(verify({"p.dvp"}), "验签通过: app 1.0\n  entry: lib/a.so");
  // Verifying changes nothing in the store.
  EXPECT_EQ(sb_.read("store/trust/keys.json"), keys);
  // The exact listing also rules out lock or temporary files left beside keys.json.
  EXPECT_EQ(e2e::tree(at("store")), (std::vector<std::string>{"trust/", "trust/keys.json"}));
}

// A store that exists but does not load is an error of its own, with a different prefix from a
// failed verification. Even a zero-length keys.json counts as broken, whereas a missing one is an
// empty store.
TEST_F(Verify, StoreThatCannotBeLoaded) {
  good();
  struct Case {
    std::string bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "包格式错误: trust/keys.json 解析失败: EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF{}", "包格式错误: trust/keys.json 解析失败: expected value at line 1 column 1"},
      {"{\"keys\": \"\xC0\"}", "IO 错误: stream did not contain valid UTF-8"},
      {R"({"keys": [{"key_id": "0011223344556677", "pubkey": "AAAA", "name": "", "added_at": 0}]})",
       "包格式错误: 公钥长度非 32 字节"},
  };
  for (const auto& c : cases) {
    // Written to ./data, the default, so the first run below reaches it without --data-dir.
    sb_.write("data/trust/keys.json", c.bytes);
    expect_failure(verify({"p.dvp"}), "信任库加载失败: " + c.error);
    // --pubkey does not look at the data directory at all.
    expect_report(verify({"p.dvp", "--data-dir", "data", "--pubkey", "key.pub.json"}),
                  "验签通过: app 1.0\n  entry: lib/a.so");
  }
}

TEST_F(Verify, OptionQuirks) {
  good();
  ASSERT_EQ(sb_.run({"trust", "add", "key.pub.json", "--data-dir", "store"}).status, 0);
  // --pubkey without a value: the data directory's store is used.
  expect_report(verify({"p.dvp", "--data-dir", "store", "--pubkey"}),
                "验签通过: app 1.0\n  entry: lib/a.so");
  // With neither a key nor a directory given, the default ./data is used. It does not exist in
  // this test, so the store is empty.
  expect_failure(verify({"p.dvp", "--pubkey"}),
                 "验签失败: 签名者密钥不在信任库: " + signer_.key_id());
  // The first argument not starting with '-' is the package, even an option's value.
  // A directory opens but does not read as an archive.
  expect_failure(verify({"--data-dir", "store", "p.dvp"}),
                 "验签失败: zip 包损坏: invalid Zip archive: not a regular file");
  // "elsewhere" is taken as the package here and does not exist, so the error is about opening it,
  // not about the store.
  expect_failure(verify({"--data-dir", "elsewhere", "p.dvp"}),
                 "验签失败: IO 错误: No such file or directory (os error 2)");
  // The first occurrence of an option wins.
  expect_report(verify({"p.dvp", "--data-dir", "store", "--data-dir", "none"}),
                "验签通过: app 1.0\n  entry: lib/a.so");
  // Key file messages pass through unchanged.
  expect_failure(verify({"p.dvp", "--pubkey", "absent.json"}),
                 "读取 absent.json 失败: No such file or directory (os error 2)");
  std::string mismatched = signer_.pub_json();
  // A key_id is 16 characters, so swapping one for another keeps the JSON well formed. The file
  // then claims other_'s id next to signer_'s key, and the id derived from the key exposes the
  // mismatch.
  mismatched.replace(mismatched.find(signer_.key_id()), 16, other_.key_id());
  sb_.write("mismatched.json", mismatched);
  expect_failure(verify({"p.dvp", "--pubkey", "mismatched.json"}),
                 "key_id 与公钥不匹配（文件 mismatched.json 内 key_id=" + other_.key_id() +
                     "，公钥派生=" + signer_.key_id() + "）");
}

}  // namespace

namespace {

namespace fs = std::filesystem;

// --out installs exactly what was checked: files 0644, directories 0755 (before the umask),
// and one more report line naming the target as given.
TEST_F(Verify, OutInstallsTheCheckedFiles) {
  good();
  // deploy does not exist yet, so the run has to create the missing parent as well.
  expect_report(verify({"p.dvp", "--pubkey", "key.pub.json", "--out", "deploy/app"}),
                "验签通过: app 1.0\n  entry: lib/a.so\n  已解包到: deploy/app");
  const std::vector<std::string> want = {"lib/",          "lib/a.so",   "lib/b.so",
                                         "manifest.json", "readme.txt", "signature.json"};
  EXPECT_EQ(e2e::tree(sb_.path("deploy/app")), want);
  // Listing the parent too shows that no staging directory remains beside the target.
  EXPECT_EQ(
      e2e::tree(sb_.path("deploy")),
      (std::vector<std::string>{"app/", "app/lib/", "app/lib/a.so", "app/lib/b.so",
                                "app/manifest.json", "app/readme.txt", "app/signature.json"}));
  EXPECT_EQ(sb_.read("deploy/app/lib/b.so"), "BBB");
  EXPECT_EQ(sb_.read("deploy/app/manifest.json"), kManifest);
  struct stat st {};
  for (const char* rel : {"deploy/app", "deploy/app/lib"}) {
    // lstat does not follow links, so a link in place of a file or directory would show up instead
    // of its target.
    ASSERT_EQ(::lstat(at(rel).c_str(), &st), 0);
    // The mask 07777 takes in the setuid, setgid and sticky bits, so they must be clear too. A
    // umask of 022 removes nothing from 0755 or 0644.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << rel;  // the harness runs with umask 022
  }
  for (const char* rel : {"deploy/app/lib/a.so", "deploy/app/signature.json"}) {
    ASSERT_EQ(::lstat(at(rel).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << rel;
    EXPECT_EQ(st.st_mode & 07777, 0644u) << rel;
  }
}

// Whatever stands at the target, even an empty directory or a dangling link, is refused
// before the package is read (it does not even exist here), and stays as it was.
TEST_F(Verify, OutRefusesAnExistingTarget) {
  sb_.write("file", "mine");
  fs::create_directories(sb_.path("empty"));
  // A check that follows links would call this target absent; the link itself must count as
  // existing.
  fs::create_symlink("nowhere", sb_.path("dangling"));
  for (const char* target : {"file", "empty", "dangling", "empty/", "."}) {
    SCOPED_TRACE(target);
    // If the package were opened first, the error would be "No such file or directory" for
    // absent.dvp.
    expect_failure(verify({"absent.dvp", "--pubkey", "key.pub.json", "--out", target}),
                   "验签失败: IO 错误: File exists (os error 17)");
  }
  EXPECT_EQ(sb_.read("file"), "mine");
  EXPECT_TRUE(fs::is_empty(sb_.path("empty")));
  EXPECT_TRUE(fs::is_symlink(sb_.path("dangling")));
}

// A package that fails any check, early or while its files are written, leaves neither
// the target nor a staging directory beside it.
TEST_F(Verify, OutLeavesNothingWhenAnyCheckFails) {
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"tampered file",
       [&] {
         auto block = pkgfx::sign(signer_, kManifest, kFiles);
         auto files = kFiles;
         // Signed as "BBB" but stored as "XXX", which shows when the file's content is read and
         // hashed, well after the signature has been accepted.
         files[1].data = "XXX";
         pkgfx::write_zip(at("p.dvp"), pkgfx::layout(kManifest, files, block));
       }},
      {"over the entry limit",
       [&] {
         std::vector<File> files;
         // With the manifest and signature block this makes 2003 entries, so the package is
         // refused before unpacking.
         for (int i = 0; i < 2001; ++i) files.push_back({fmt::format("f/{:04}", i), "x"});
         good("p.dvp", kManifest, files);
       }},
      {"untrusted signer", [&] { pkgfx::write_package(at("p.dvp"), other_, kManifest, kFiles); }},
  };
  for (const auto& [label, make] : cases) {
    SCOPED_TRACE(label);
    // Each case starts from an empty parent directory, so anything found afterwards comes from
    // that case's own run.
    fs::remove_all(sb_.path("deploy"));
    fs::create_directories(sb_.path("deploy"));
    make();
    auto o = verify({"p.dvp", "--pubkey", "key.pub.json", "--out", "deploy/app"});
    // The messages for these faults are checked in the rejection table; here the exit status and
    // the empty directory matter.
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(e2e::tree(sb_.path("deploy")).empty()) << o.err;
  }
}

}  // namespace
