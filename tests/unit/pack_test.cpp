// pack_dir / collect_files: what goes into a package, in which order, and how it fails.
#include "dvp/pack.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common.hpp"
#include "dvp/format.hpp"
#include "dvp/hash.hpp"
#include "dvp/keyfile.hpp"
#include "dvp/sign.hpp"
#include "support/zip.hpp"

namespace {

namespace fs = std::filesystem;
using Entries = std::vector<std::pair<std::string, std::string>>;  // name, content

// A scratch directory holding the artifact directory `app/` and the output.
class Pack : public ::testing::Test {
 protected:
  // The output lies beside app/, not in it, so a package from an earlier pack() is not among the
  // inputs. The seed bytes run 1, 8, 15 up to 31 * 7 + 1 = 218, which fits a byte and gives the
  // same key on each run.
  void SetUp() override {
    root_ = dir_.path;
    app_ = root_ / "app";
    fs::create_directories(app_);
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
    key_ = *dvp::signing_key_from_seed(seed);
  }

  void file(const std::string& rel, std::string_view bytes) const {
    test::write_file(app_ / rel, bytes);
  }
  void manifest(std::string_view doc = R"({"name":"app","version":"1.0"})") const {
    file("manifest.json", doc);
  }
  std::string out() const { return (root_ / "out.dvp").string(); }
  dvp::Result<dvp::PackResult> pack() const { return dvp::pack_dir(app_.string(), key_, out()); }

  static Entries read_archive(const std::string& path) { return test::read_entries(path); }

  // Keeps archive order, so comparing the result checks the order of entries as well as their
  // names.
  static std::vector<std::string> names(const Entries& e) {
    std::vector<std::string> n;
    for (const auto& [name, _] : e) n.push_back(name);
    return n;
  }

  // Declared first and so destroyed last: the directory outlives the other members. The paths
  // below are plain copies that own nothing on disk.
  test::TempDir dir_;
  fs::path root_, app_;
  dvp::SigningKey key_;
};

TEST_F(Pack, OnlyManifest) {
  // The blanks around both values separate two results: the returned name and version are trimmed,
  // while the stored manifest keeps its bytes.
  manifest(R"({"name":" app ","version":" 2.0 ","x":1})");
  auto r = pack();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->name, "app");
  EXPECT_EQ(r->version, "2.0");
  // The count leaves out manifest.json and signature.json, so a package with no other content
  // reports 0.
  EXPECT_EQ(r->files, 0u);

  auto e = read_archive(out());
  ASSERT_EQ(names(e), (std::vector<std::string>{"manifest.json", "signature.json"}));
  // Stored as read, never re-serialised.
  EXPECT_EQ(e[0].second, R"({"name":" app ","version":" 2.0 ","x":1})");
  auto block = dvp::SignatureBlock::from_json(e[1].second);
  ASSERT_TRUE(block.has_value()) << block.error().display();
  EXPECT_TRUE(block->files.empty());
  EXPECT_EQ(block->manifest_sha256, dvp::sha256_hex(e[0].second));
}

TEST_F(Pack, EntriesRowsAndSignature) {
  manifest();
  // Created out of order on purpose. The names probe a bytewise sort: "A" (65) comes before "a"
  // (97), and "a.txt" before "a/x.txt" because "." (46) is less than "/" (47).
  file("b.txt", "bee");
  file("A.txt", "upper");
  file("a/x.txt", "nested");
  file("a.txt", "");
  std::string big;  // several buffers long, not a multiple of one
  // The unsigned product wraps modulo 2^32, which is well defined, so the digits are the same on
  // each run. They vary along the file, so lost, repeated or swapped buffers would show. The loop
  // may overshoot, and the resize cuts to the exact length.
  for (int i = 0; big.size() < 200'001; ++i) big += std::to_string(i * 2654435761u);
  big.resize(200'001);
  file("big.bin", big);

  auto r = pack();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->files, 5u);

  auto e = read_archive(out());
  const std::vector<std::string> order{"manifest.json", "A.txt",   "a.txt",         "a/x.txt",
                                       "b.txt",         "big.bin", "signature.json"};
  ASSERT_EQ(names(e), order);
  EXPECT_EQ(e[2].second, "");
  EXPECT_EQ(e[3].second, "nested");
  EXPECT_EQ(e[5].second, big);

  auto block = dvp::SignatureBlock::from_json(e.back().second);
  ASSERT_TRUE(block.has_value()) << block.error().display();
  EXPECT_EQ(block->algorithm, "ed25519");
  EXPECT_EQ(block->key_id, dvp::key_id_of(key_.public_key));
  EXPECT_EQ(block->pubkey, dvp::encode_pubkey(key_.public_key));
  EXPECT_EQ(block->manifest_sha256, dvp::sha256_hex(e[0].second));
  ASSERT_EQ(block->files.size(), 5u);
  // Entry 0 is the manifest, so row i describes entry i + 1. The rows must follow archive order,
  // because the signed payload is built from them in sequence.
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(block->files[i].path, e[i + 1].first);
    EXPECT_EQ(block->files[i].sha256, dvp::sha256_hex(e[i + 1].second));
  }
  // Rebuilds the payload from what the block itself says, as a reader would, and checks the
  // signature over it. The manifest is covered through its hash.
  EXPECT_TRUE(dvp::verify_payload(key_.public_key,
                                  dvp::canonical_payload(block->manifest_sha256, block->files),
                                  block->signature));
}

TEST_F(Pack, WhatIsLeftOutAndWhatIsNot) {
  manifest();
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside / "deep");
  std::ofstream(outside / "deep" / "o.txt") << "o";
  fs::create_directories(app_ / "empty" / "also-empty");

  // Files named manifest.json or signature.json are left out in subdirectories too, and the .dvp
  // ending is matched in any letter case, even when it is the whole name.
  const std::vector<std::string> skipped{
      "sub/manifest.json", "sub/signature.json", "app.DVP", "prev.dvp", "x/y.Dvp", ".dvp"};
  // The two metadata names are matched case-sensitively, and .dvp has to be the very end of the
  // name. The rules apply to files: directories called old.dvp or manifest.json are still walked.
  // Two dots inside a name, as in a..b, are not a parent segment.
  const std::vector<std::string> kept{
      "MANIFEST.JSON", "Signature.json",    "app.dvp.bak",
      "app.dvpx",      "old.dvp/inner.txt", "other/manifest.json/in.txt",
      ".hidden/.h",    "sub/a..b",          "中文/图 标.png"};
  for (const auto& f : skipped) file(f, "skip");
  // Each kept file contains its own name, so the content read through filelink tells which file it
  // came from.
  for (const auto& f : kept) file(f, f);
  fs::create_directory_symlink(outside, app_ / "linked");
  // A link without a target is passed over and does not fail the pack.
  fs::create_symlink(root_ / "nowhere", app_ / "dangling");
  fs::create_symlink(app_ / "app.dvp.bak", app_ / "filelink");
  // Opening a pipe for reading blocks until a writer appears, so pack() would hang here if it
  // treated the pipe as a file.
  ASSERT_EQ(::mkfifo((app_ / "pipe").c_str(), 0644), 0);

  auto r = pack();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  auto e = read_archive(out());
  // Links are listed under their own names, not those of their targets. The order is bytewise, so
  // capitals precede small letters and the UTF-8 name comes after the ASCII ones.
  EXPECT_EQ(names(e),
            (std::vector<std::string>{
                "manifest.json", ".hidden/.h", "MANIFEST.JSON", "Signature.json", "app.dvp.bak",
                "app.dvpx", "filelink", "linked/deep/o.txt", "old.dvp/inner.txt",
                "other/manifest.json/in.txt", "sub/a..b", "中文/图 标.png", "signature.json"}));
  // The two metadata entries are not counted: 13 entries give 11 files, the nine kept ones and two
  // reached through links.
  EXPECT_EQ(r->files, e.size() - 2);
  for (const auto& [name, content] : e) {
    if (name == "filelink") {
      EXPECT_EQ(content, "app.dvp.bak");  // the target's bytes
    } else if (name == "linked/deep/o.txt") {
      EXPECT_EQ(content, "o");
    }
  }
}

TEST_F(Pack, LinkCyclesTerminateAndPackEachFileOnce) {
  manifest();
  file("a/f.txt", "f");
  file("b/g.txt", "g");
  fs::create_directory_symlink("..", app_ / "a" / "up");      // back to the root
  fs::create_directory_symlink(".", app_ / "b" / "self");     // to itself
  fs::create_directory_symlink("../a", app_ / "b" / "to-a");  // sideways, then up again

  dvp::FileList list;
  ASSERT_TRUE(dvp::collect_files(app_.string(), app_.string(), list).has_value());
  std::vector<std::string> paths;
  for (const auto& [p, src] : list) paths.push_back(p);
  // Sorted here because directory iteration has no fixed order, and the test does not rely on the
  // one collect_files returns.
  std::sort(paths.begin(), paths.end());
  // b/to-a leads to a directory that is not on the current path, so it is followed once.
  EXPECT_EQ(paths, (std::vector<std::string>{"a/f.txt", "b/g.txt", "b/to-a/f.txt"}));
  for (const auto& [p, src] : list) {
    if (p == "b/to-a/f.txt") {
      // The source path still runs through the link and is not resolved to a/f.txt, while the name
      // in the package is the same route relative to the root.
      EXPECT_EQ(src, (app_ / "b" / "to-a" / "f.txt").string());
    }
  }

  auto r = pack();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // Equals the length of the collected list, which does not contain manifest.json although that
  // file exists.
  EXPECT_EQ(r->files, 3u);
}

// Neither link lies on the other's path, so there is no cycle to cut. Stopping at directories seen
// anywhere before, instead of those on the current path, would lose l2/s.txt.
TEST_F(Pack, TwoLinksToOneDirectoryArePackedTwice) {
  manifest();
  fs::create_directories(root_ / "shared");
  std::ofstream(root_ / "shared" / "s.txt") << "s";
  fs::create_directory_symlink(root_ / "shared", app_ / "l1");
  fs::create_directory_symlink(root_ / "shared", app_ / "l2");
  ASSERT_TRUE(pack().has_value());
  EXPECT_EQ(names(read_archive(out())),
            (std::vector<std::string>{"manifest.json", "l1/s.txt", "l2/s.txt", "signature.json"}));
}

// On Linux a backslash is an ordinary character in a file name, so "x\y.txt" is one file on disk,
// yet the package stores it as y.txt under x. Blanks at both ends of the path are trimmed. The
// contents prove that each file is still read under its name on disk.
TEST_F(Pack, NamesRewrittenByThePathRule) {
  manifest();
  file("x\\y.txt", "backslash");
  file(" lone.txt ", "blank");
  ASSERT_TRUE(pack().has_value());
  auto e = read_archive(out());
  ASSERT_EQ(names(e),
            (std::vector<std::string>{"manifest.json", "lone.txt", "x/y.txt", "signature.json"}));
  EXPECT_EQ(e[1].second, "blank");
  EXPECT_EQ(e[2].second, "backslash");
}

// The label doubles as the test name suffix, so GoogleTest needs it to be unique and made of
// letters, digits and underscores.
struct Failure {
  const char* label;
  std::vector<std::string> files;  // relative to app/, beside a valid manifest
  dvp::ErrorKind kind;
  std::string display;
};

// Rows print as their label, so test names stay the same from build to build.
void PrintTo(const Failure& c, std::ostream* os) {
  *os << c.label;
}

// Takes the directories and key from Pack and one row from the parameter interface, so each row
// runs in a fresh scratch directory.
class PackFails : public Pack, public ::testing::WithParamInterface<Failure> {};

TEST_P(PackFails, WithItsError) {
  manifest();
  // The manifest is valid and the files are harmless text, so the names are the one thing left
  // that can fail.
  for (const auto& f : GetParam().files) file(f, f);
  auto r = pack();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, GetParam().kind);
  EXPECT_EQ(r.error().display(), GetParam().display);
}

using dvp::ErrorKind;
// The rules act on the rewritten path, and the messages show that form. "a\b" becomes "a/b" and
// collides with the real a/b. "sub/ " is trimmed as a whole to "sub/", which leaves an empty last
// segment, and a lone backslash becomes "/", an absolute path. "..\x" turns into "../x", so a name
// harmless on this system would climb out once unpacked.
INSTANTIATE_TEST_SUITE_P(
    Names, PackFails,
    ::testing::Values(
        Failure{"backslash_collision",
                {"a\\b", "a/b"},
                ErrorKind::Zip,
                "zip 包损坏: Duplicate filename"},
        Failure{"leading_blank_collision",
                {" a.txt", "a.txt"},
                ErrorKind::Zip,
                "zip 包损坏: Duplicate filename"},
        Failure{"blank_name", {"sub/ "}, ErrorKind::Format, "包格式错误: 包内路径不得含空段: sub/"},
        Failure{
            "backslash_only", {"\\"}, ErrorKind::Format, "包格式错误: 包内路径不得为绝对路径: /"},
        Failure{"double_backslash",
                {"a\\\\b"},
                ErrorKind::Format,
                "包格式错误: 包内路径不得含空段: a//b"},
        Failure{"dotdot_backslash",
                {"..\\x"},
                ErrorKind::Format,
                "包格式错误: 包内路径不得含 ./.. 段: ../x"},
        Failure{"drive", {"C:x"}, ErrorKind::Format, "包格式错误: 包内路径不得含盘符: C:x"}),
    [](const auto& info) { return std::string(info.param.label); });

// Here trimming leaves nothing at all, which is reported as an empty path and not as an empty
// segment, the error that "sub/ " gets.
TEST_F(Pack, WholeNameBlankIsEmptyPath) {
  manifest();
  file(" ", "x");
  auto r = pack();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "包格式错误: 包内路径为空");
}

TEST_F(Pack, DirectoryThatCannotBeOpenedFails) {
  // Root opens a mode-000 directory, so fall back to another user's process directory.
  fs::create_directories(root_ / "locked");
  fs::permissions(root_ / "locked", fs::perms::none);
  // Gives the permissions back on every way out, including a failed ASSERT or the skip. It is a
  // local, so it runs before the fixture's members are destroyed and the tree can be opened again
  // by then.
  struct Unlock {
    fs::path p;
    ~Unlock() { fs::permissions(p, fs::perms::owner_all); }
  } unlock{root_ / "locked"};
  std::string target;
  for (const auto& c : std::vector<std::string>{(root_ / "locked").string(), "/proc/1/fdinfo"}) {
    // A candidate counts if this process is refused with EACCES. One that opens is closed again
    // and the next is tried, and errno is read before another call can change it.
    if (DIR* d = ::opendir(c.c_str())) {
      ::closedir(d);
    } else if (errno == EACCES && fs::is_directory(c)) {
      target = c;
      break;
    }
  }
  // Has to come before anything is packed: with no unreadable directory, pack() would succeed and
  // the test would fail for the wrong reason.
  if (target.empty()) GTEST_SKIP() << "no directory here refuses to be opened";
  manifest();
  // Reached through a link, so the same steps serve both candidates, even the one outside the
  // scratch directory.
  fs::create_directory_symlink(target, app_ / "locked");
  auto r = pack();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, dvp::ErrorKind::Io);
  EXPECT_EQ(r.error().display(), "IO 错误: Permission denied (os error 13)");
  // Walking comes before the output is created, so a directory that cannot be read leaves no
  // partial package.
  EXPECT_FALSE(fs::exists(out()));
}

TEST_F(Pack, MissingOrBadManifestWritesNothing) {
  file("a.txt", "a");
  // The parent does not exist yet, so a manifest error must also come before the output directory
  // is made.
  const std::string nested = (root_ / "new-dir" / "out.dvp").string();
  auto r = dvp::pack_dir(app_.string(), key_, nested);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, dvp::ErrorKind::Format);
  EXPECT_EQ(r.error().display(),
            "包格式错误: 缺少 manifest.json: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(root_ / "new-dir"));

  manifest(R"({"name":"app","dvp":{"format":2}})");
  r = pack();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "包格式错误: 不支持的包格式版本: 2（当前支持 1）");
  EXPECT_FALSE(fs::exists(out()));

  fs::remove(app_ / "manifest.json");
  // A directory in place of the manifest opens but cannot be read, so the same message ends in a
  // different system error.
  fs::create_directory(app_ / "manifest.json");
  r = pack();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "包格式错误: 缺少 manifest.json: Is a directory (os error 21)");
}

TEST_F(Pack, OutputDirectoryCreatedAndOldOutputTruncated) {
  manifest();
  file("a.txt", "a");
  const std::string nested = (root_ / "x" / "y" / "pkg.dvp").string();
  ASSERT_TRUE(dvp::pack_dir(app_.string(), key_, nested).has_value());
  EXPECT_EQ(names(read_archive(nested)),
            (std::vector<std::string>{"manifest.json", "a.txt", "signature.json"}));

  // A longer file already there must not leave a tail behind.
  std::ofstream(out(), std::ios::binary) << std::string(1 << 20, 'z');
  ASSERT_TRUE(pack().has_value());
  // The old file was 1 MiB, so a size below 4096 shows that it was truncated and not just
  // overwritten from the start.
  EXPECT_LT(fs::file_size(out()), 4096u);
  EXPECT_EQ(names(read_archive(out())).size(), 3u);
}

// Creating the missing parent directories meets a regular file of that name, which gives EEXIST
// (17) and not an error from opening the output.
TEST_F(Pack, OutputParentIsAFile) {
  manifest();
  std::ofstream(root_ / "blocker") << "x";
  auto r = dvp::pack_dir(app_.string(), key_, (root_ / "blocker" / "o.dvp").string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, dvp::ErrorKind::Io);
  EXPECT_EQ(r.error().display(), "IO 错误: File exists (os error 17)");
}

// The library itself takes SOURCE_DATE_EPOCH as the signing time, and refuses a bad one
// before the output exists. An output naming a directory is refused as one.
TEST_F(Pack, SourceDateEpochAndDirectoryOutputs) {
  manifest();
  const char* old = std::getenv("SOURCE_DATE_EPOCH");
  // Copied because a later setenv may invalidate the pointer from getenv.
  const std::string saved = old != nullptr ? old : "";
  // Puts the variable back on any exit from the test, since other tests run in the same process.
  // The flag keeps an unset variable apart from one set to the empty string.
  struct Restore {
    bool had;
    std::string value;
    ~Restore() {
      if (had)
        ::setenv("SOURCE_DATE_EPOCH", value.c_str(), 1);
      else
        ::unsetenv("SOURCE_DATE_EPOCH");
    }
  } restore{old != nullptr, saved};

  ::setenv("SOURCE_DATE_EPOCH", "1234567890", 1);
  ASSERT_TRUE(pack().has_value());
  auto block = dvp::SignatureBlock::from_json(read_archive(out()).back().second);
  ASSERT_TRUE(block.has_value()) << block.error().display();
  EXPECT_EQ(block->signed_at, 1234567890);

  // Without this the package from the successful run would still be there, and the check for a
  // missing output below would fail.
  fs::remove(out());
  ::setenv("SOURCE_DATE_EPOCH", "-5", 1);
  auto bad = pack();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, dvp::ErrorKind::Format);
  EXPECT_EQ(bad.error().display(), "包格式错误: SOURCE_DATE_EPOCH 无效: -5");
  EXPECT_FALSE(fs::exists(out()));

  ::setenv("SOURCE_DATE_EPOCH", "1", 1);
  fs::create_directories(root_ / "d");
  // These name an existing directory directly, as the scratch root, as its parent, and through a
  // trailing dot segment. All of them must be refused the same way.
  for (const std::string name : {"d", ".", "..", "d/.", "d/.."}) {
    SCOPED_TRACE(name);
    auto r = dvp::pack_dir(app_.string(), key_, (root_ / name).string());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "IO 错误: Is a directory (os error 21)");
  }
  // Just app and d are left, so the refused calls left neither an output nor a temporary file
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 2);
}

// The extra "/" or "/." must not shift where the relative part of a path begins, or entry names
// would lose characters or gain a leading segment.
TEST_F(Pack, RootGivenWithTrailingSlashOrDot) {
  manifest();
  file("d/f.txt", "f");
  for (const auto& dir : std::vector<std::string>{app_.string() + "/", app_.string() + "/."}) {
    auto r = dvp::pack_dir(dir, key_, out());
    ASSERT_TRUE(r.has_value()) << dir << ": " << r.error().display();
    EXPECT_EQ(names(read_archive(out())),
              (std::vector<std::string>{"manifest.json", "d/f.txt", "signature.json"}))
        << dir;
  }
}

}  // namespace

namespace {

// A key must not ship under any name: a file that reads as a signing key file (of any key),
// or one that holds the seed in use as a key file writes it, wherever in the file.
TEST_F(Pack, RefusesKeysUnderAnyName) {
  dvp::KeyFile own;
  own.key_id = dvp::key_id_of(key_.public_key);
  own.algorithm = "ed25519";
  own.secret = true;
  own.seed = dvp::seed_b64(key_);
  own.pubkey = dvp::encode_pubkey(key_.public_key);
  // Keeps the key_id and pubkey of the own key but carries a different seed of the same
  // 44-character shape. It is still refused, so the file is recognised by its form and not by a
  // seed that fits.
  dvp::KeyFile other = own;
  other.seed = std::string(43, 'A') + "=";
  dvp::KeyFile pub = own;
  pub.secret = false;
  pub.seed.reset();
  const std::string secret = *own.seed;
  struct Case {
    const char* label;
    std::string name;
    std::string bytes;
    bool refused;
  };
  // The seed text is 44 characters. In the seam row it starts at 65536 - 20, so 20 characters lie
  // before offset 65536 and 24 after it; a scan that drops the tail of one buffer would miss it.
  // In the end row its last character is byte 65536 exactly. The 1000 zero bytes show that the
  // scan does not stop at a NUL. With 43 characters the match is incomplete, and the file passes.
  const std::vector<Case> cases = {
      {"own key file renamed", "backup.json", dvp::key_file_json(own), true},
      {"another key's file", "lib/keys.txt", "\n  " + dvp::key_file_json(other), true},
      {"seed inside a binary", "lib/blob.bin", std::string(1000, '\0') + secret, true},
      {"seed across a chunk seam", "lib/seam.bin", std::string(65536 - 20, 'x') + secret + "y",
       true},
      {"seed at the very end of a chunk", "lib/end.bin", std::string(65536 - 44, 'x') + secret,
       true},
      {"public key file", "keys/app.pub.json", dvp::key_file_json(pub), false},
      {"seed cut short", "lib/prefix.bin", secret.substr(0, 43), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Rebuilds the tree for each row, as a key file left from an earlier one would cause a refusal
    // that has nothing to do with the current row.
    fs::remove_all(app_);
    fs::create_directories(app_);
    manifest();
    file("lib/a.so", "library");
    fs::create_directories((app_ / c.name).parent_path());
    file(c.name, c.bytes);
    // An accepted row leaves a package behind, so it is removed to keep the final check valid in
    // whatever order the rows stand.
    fs::remove(out());
    auto r = pack();
    if (!c.refused) {
      EXPECT_TRUE(r.has_value()) << r.error().display();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(),
              "包格式错误: 产物目录含私钥文件 " + c.name + "，私钥不得随包分发");
    EXPECT_FALSE(fs::exists(out()));
  }
}

// Metadata over the caps a reader applies is never written.
TEST_F(Pack, MetadataOverTheReadersCapsIsRefused) {
  const std::string head = R"({"name":"app","version":"1.0","pad":")";
  // The closing quote and brace take 2 bytes, so the document is exactly 256 * 1024 = 262144
  // bytes, which is still allowed. The next one has one more padding byte, 262145, and is refused.
  manifest(head + std::string(256 * 1024 - head.size() - 2, 'p') + "\"}");
  ASSERT_TRUE(pack().has_value());
  manifest(head + std::string(256 * 1024 - head.size() - 1, 'p') + "\"}");
  fs::remove(out());
  auto r = pack();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "超出解包限制: manifest.json 262145B 超上限 262144B");
  EXPECT_FALSE(fs::exists(out()));

  // Rows of long paths make the signature block pass 8 MiB: 8,000 rows of about 1 KB.
  manifest();
  // Each segment stays below the usual 255-byte limit for one name, so the length has to come from
  // nesting. The directory is 3 * 250 + 2 = 752 bytes, and a slash, up to 4 digits and 200 letters
  // bring a path to at most 957.
  const std::string dir =
      std::string(250, 'd') + "/" + std::string(250, 'e') + "/" + std::string(250, 'f');
  fs::create_directories(app_ / dir);
  // The number makes each name unique. The files are empty, so it is their rows in the signature
  // block that exceed the cap and not their content.
  for (int i = 0; i < 8000; ++i) file(dir + "/" + std::to_string(i) + std::string(200, 'n'), "");
  fs::remove(out());
  r = pack();
  ASSERT_FALSE(r.has_value());
  // The block's exact size depends on how its rows are serialised, so just the two ends of the
  // message are compared. The cap is 8 * 1024 * 1024 = 8388608.
  EXPECT_TRUE(r.error().display().starts_with("超出解包限制: signature.json "))
      << r.error().display();
  EXPECT_TRUE(r.error().display().ends_with("B 超上限 8388608B")) << r.error().display();
  EXPECT_FALSE(fs::exists(out()));
}

}  // namespace
