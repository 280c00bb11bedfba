/*
 * Exercises unpacking of signed packages: what ends up on disk, which error text comes back, and
 * how the byte and entry budgets, the path rules and the signed hashes are enforced. A typical
 * test signs a list of files into a block, writes a zip from the manifest, files and block,
 * sometimes alters the zip or the destination, then unpacks it and compares the message and the
 * remaining files. The fixture gives each test its own scratch directory, signer and trust store,
 * and the key has to be in the store before a package is unpacked. Several tests loop over cases
 * inside one scratch directory, so they clear the output between rounds to keep one case from
 * deciding the next.
 */
#include "dvp/unpack.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "e2e/pkg_fixture.hpp"
#include "support/io.hpp"

namespace {

namespace fs = std::filesystem;
using pkgfx::File;

// The entry names lib/a.so, yet several tests pack files without it and still expect success, as
// BudgetsAreInclusive does: unpacking does not require the entry to be present.
const std::string kManifest = R"({"name": "app", "version": "1.0", "entry": ["lib/a.so"]})";

// A scratch directory, a signer and a store that trusts it.
class UnpackTest : public ::testing::Test {
 protected:
  // The result is discarded, so a failed add would first show up as failing unpacks in the tests
  // themselves.
  void SetUp() override { (void)store_.add(signer_.key.public_key, "test"); }
  std::string at(std::string_view rel) const { return dir_.file(rel); }

  // Both names are relative to the scratch directory and the output is "out" each time, so a
  // second call in one test meets whatever the first one left there.
  dvp::Result<dvp::DvpManifest> unpack(const std::string& pkg,
                                       std::uint64_t bytes = dvp::kByteBudget,
                                       std::size_t entries = dvp::kEntryBudget) const {
    return dvp::unpack_to_dir(at(pkg), at("out"), store_, bytes, entries);
  }

  // Files below out/, relative, with their sizes.
  std::vector<std::pair<std::string, std::uintmax_t>> extracted() const {
    std::vector<std::pair<std::string, std::uintmax_t>> out;
    // A missing out/ gives the same empty list as an existing one without files; tests that care
    // about the difference check fs::exists themselves.
    if (!fs::exists(at("out"))) return out;
    for (auto& e : fs::recursive_directory_iterator(at("out")))
      if (e.is_regular_file())
        out.emplace_back(fs::relative(e.path(), at("out")).string(), e.file_size());
    // Directory iteration has no specified order, so the list is sorted to make it comparable.
    std::sort(out.begin(), out.end());
    return out;
  }

  test::TempDir dir_;
  pkgfx::Signer signer_ = pkgfx::Signer::generate();
  dvp::TrustStore store_;
};

// Reproducible content, so a test can rebuild the expected bytes instead of storing them. The i /
// 7 term stretches the repeat from 256 bytes to 1792, which makes misplaced blocks easier to
// notice. For i = 7 the byte is (917 + 1) & 0xFF = 150.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return s;
}

TEST(SaturatingAdd, NeverWraps) {
  struct Case {
    std::uint64_t a, b, sum;
  };
  // Covers both sides of the edge: UINT64_MAX - 1 plus 1 reaches the maximum without overflow,
  // while 2^63 plus 2^63 would wrap to 0. A wrapped sum would look small enough to pass a budget.
  for (auto c :
       {Case{0, 0, 0}, Case{1, 2, 3}, Case{UINT64_MAX - 1, 1, UINT64_MAX},
        Case{UINT64_MAX, 1, UINT64_MAX}, Case{UINT64_MAX / 2 + 1, UINT64_MAX / 2 + 1, UINT64_MAX},
        Case{UINT64_MAX, UINT64_MAX, UINT64_MAX}}) {
    EXPECT_EQ(dvp::saturating_add(c.a, c.b), c.sum) << c.a << " + " << c.b;
  }
}

TEST_F(UnpackTest, GoodPackageUnpacksEveryFileExactly) {
  const std::vector<File> files = {
      {"lib/a.so", pattern(200000)},  // several chunks, not a multiple of 64 KiB
      {"data/empty.bin", ""},
      {"中文/说明.txt", "你好"},
      {".hidden", "h"},
  };
  auto block = pkgfx::write_package(at("p.dvp"), signer_, kManifest, files);
  auto m = unpack("p.dvp");
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // result that holds a value.
  ASSERT_TRUE(m.has_value()) << m.error().display();
  EXPECT_EQ(m->name, "app");
  EXPECT_EQ(m->version, "1.0");
  EXPECT_EQ(m->entry.list, std::vector<std::string>{"lib/a.so"});
  for (const auto& f : files) EXPECT_EQ(test::read_file(at("out/" + f.path)), f.data) << f.path;
  EXPECT_EQ(test::read_file(at("out/manifest.json")), kManifest);
  EXPECT_EQ(test::read_file(at("out/signature.json")), block.to_json());
  // The two extra files are manifest.json and signature.json, giving 4 + 2 = 6; a stray file would
  // break the count even though each expected file matches.
  EXPECT_EQ(extracted().size(), files.size() + 2);
}

TEST_F(UnpackTest, VerifyPackageLeavesNoTemporaryDirectory) {
  fs::create_directories(at("tmp"));
  // Pointing temp_dir at a directory of the test's own lets is_empty show whether something was
  // left behind.
  const dvp::Settings settings{.workers = 0, .temp_dir = at("tmp")};
  pkgfx::write_package(at("good.dvp"), signer_, kManifest, {{"lib/a.so", "A"}});
  auto ok = dvp::verify_package(at("good.dvp"), store_, settings);
  EXPECT_TRUE(ok.has_value());
  EXPECT_TRUE(fs::is_empty(at("tmp")));
  // Fails after files were already extracted.
  auto block = pkgfx::sign(signer_, kManifest, {{"lib/a.so", "A"}, {"lib/b.so", "B"}});
  // The block still signs "B" for lib/b.so, so the signature itself holds and the mismatch is
  // found when that file's content is hashed, after lib/a.so has passed.
  pkgfx::write_zip(at("bad.dvp"),
                   pkgfx::layout(kManifest, {{"lib/a.so", "A"}, {"lib/b.so", "tampered"}}, block));
  auto bad = dvp::verify_package(at("bad.dvp"), store_, settings);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(), "文件被篡改: lib/b.so");
  EXPECT_TRUE(fs::is_empty(at("tmp")));
}

// Budgets are inclusive, and every byte counts: the metadata too.
TEST_F(UnpackTest, BudgetsAreInclusive) {
  const std::vector<File> files = {{"a", pattern(1000)}, {"b", pattern(3000)}};
  auto block = pkgfx::write_package(at("p.dvp"), signer_, kManifest, files);
  // 4000 is the 1000 and 3000 bytes of a and b. The entry limit of 4 below likewise counts both
  // files plus manifest.json and signature.json.
  const std::uint64_t total = kManifest.size() + block.to_json().size() + 4000;

  EXPECT_TRUE(unpack("p.dvp", total, 4).has_value());
  auto r = unpack("p.dvp", total - 1, 4);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            fmt::format("超出解包限制: 解压总量 {}B 超上限 {}B", total, total - 1));
  // The byte budget fits exactly here, so the entry count alone causes the failure.
  r = unpack("p.dvp", total, 3);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "超出解包限制: 条目数 4 超上限 3");
}

TEST_F(UnpackTest, DirectoryEntriesDoNotCount) {
  const std::vector<File> files = {{"lib/sub/a.so", "A"}};
  auto block = pkgfx::sign(signer_, kManifest, files);
  auto entries = pkgfx::to_py(pkgfx::layout(kManifest, files, block));
  entries.insert(entries.begin(), {{"lib/", "", false}, {"lib/sub/", "", true}});
  pkgfx::write_zip_python(at("p.dvp"), entries);
  // The zip holds five entries, but the two directories are left out of the count: lib/sub/a.so,
  // manifest.json and signature.json make exactly 3.
  auto m = unpack("p.dvp", dvp::kByteBudget, 3);
  ASSERT_TRUE(m.has_value()) << m.error().display();
}

// A directory entry makes a directory in most extractors: it must name one that the signed
// files make anyway, under its path as stored.
TEST_F(UnpackTest, DirectoryEntriesNameDirectoriesOfTheFiles) {
  const std::vector<File> files = {{"lib/a.so", "A"}};
  auto block = pkgfx::sign(signer_, kManifest, files);
  const std::string kInvalid = "zip 包损坏: invalid Zip archive: directory entry ";
  // The first four names are judged against the package's files, the last three by the general
  // path rules. "li/" is a string prefix of "lib/a.so" but not one of its directories, so a plain
  // prefix comparison would wrongly accept it. "./" and "/" are reported without their trailing
  // slash, which leaves "." and an empty path.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty/", kInvalid + "empty/ holds no file of the package"},
      {"lib/a.so/", kInvalid + "lib/a.so/ names a file"},
      {"li/", kInvalid + "li/ holds no file of the package"},
      {" lib/", kInvalid + " lib/ is not stored as its path"},
      {"./", "包格式错误: 包内路径不得含 ./.. 段: ."},
      {"/", "包格式错误: 包内路径为空"},
      {"x\\", "包格式错误: 包内路径必须使用正斜杠: x\\"},
  };
  for (const auto& [name, error] : cases) {
    SCOPED_TRACE(name);
    auto entries = pkgfx::to_py(pkgfx::layout(kManifest, files, block));
    entries.push_back({name, "", false});
    pkgfx::write_zip_python(at("p.dvp"), entries);
    // Without this, an out/ left by an earlier round would defeat the check that a refused package
    // creates no destination.
    fs::remove_all(at("out"));
    auto r = unpack("p.dvp");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), error);
    EXPECT_FALSE(fs::exists(at("out")));
  }
}

// Headers whose sizes lie are caught while the data inflates, in the manifest, in the
// signature block or in an artifact: by the budget when the data passes it, else once the
// entry's data ends.
TEST_F(UnpackTest, SizesThatLieAreCaughtWhileInflating) {
  // Trailing spaces keep the JSON valid while making the real size far larger than the declared 1.
  const std::string manifest = kManifest + std::string(5000, ' ');
  const std::vector<File> files = {{"a", pattern(3000)}, {"b", pattern(70000)}, {"c", "C"}};
  pkgfx::write_package(at("p.dvp"), signer_, manifest, files);
  const auto original = test::ZipBytes::load(at("p.dvp"));
  const std::string kLie =
      "zip 包损坏: invalid Zip archive: entry data differs from its declared size";
  const std::string kTooMuch = "超出解包限制: 实际解压量超上限（头声明不实）";

  struct Case {
    std::string entry;
    std::uint32_t declared;
    std::uint64_t budget;
    std::string error;
  };
  // Counts b at its false size of 1 instead of 70000. With 1000 added, the declared sizes fit the
  // budget, and the data runs past it roughly 1000 bytes into b.
  const std::uint64_t declared_total =
      manifest.size() + 3000 + 1 + 1 + 1 + original.size_of("signature.json");
  const std::vector<Case> cases = {
      {"manifest.json", 1, dvp::kByteBudget, kLie},
      {"signature.json", 1, dvp::kByteBudget, kLie},
      {"b", 1, dvp::kByteBudget, kLie},
      {"b", 70001, dvp::kByteBudget, kLie},
      // Understated past the budget: the budget speaks first, and b stops before it.
      {"b", 1, declared_total + 1000, kTooMuch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry + " " + std::to_string(c.declared));
    // Each case edits a fresh copy, so one false size does not carry over into the next.
    auto zip = original;
    zip.set_size(c.entry, c.declared);
    zip.save(at("p.dvp"));
    fs::remove_all(at("out"));
    auto r = unpack("p.dvp", c.budget);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), c.error);
    // Both metadata files are read before files are written, so a lie in either leaves nothing.
    // When b fails, a may already be on disk.
    if (c.entry != "b") {
      EXPECT_TRUE(extracted().empty());
    }
  }
}

TEST_F(UnpackTest, NothingIsWrittenBeforeTheChecksPass) {
  const std::vector<File> files = {{"a", "A"}, {"b", "B"}};
  auto block = pkgfx::sign(signer_, kManifest, files);
  // The block signs a and b but the zip carries just a, so the gap shows from comparing the names,
  // before content is written.
  pkgfx::write_zip(at("p.dvp"), pkgfx::layout(kManifest, {{"a", "A"}}, block));
  auto r = unpack("p.dvp");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "包格式错误: 签名清单包含缺失文件: b");
  EXPECT_FALSE(fs::exists(at("out")));
}

// Which signed row decides: the last one for a path, and none for the metadata files.
TEST_F(UnpackTest, SignedRowsThatAreNotComparedOrRepeat) {
  const std::vector<File> files = {{"a", "A"}};
  auto block = pkgfx::sign(signer_, kManifest, files);
  const std::string right = block.files[0].sha256;
  const std::string wrong(64, '0');
  struct Case {
    std::vector<dvp::FileHash> rows;
    std::string error;
  };
  // An empty error means success. Wrong hashes for the two metadata files are ignored, and for a
  // the order of the same two rows flips the outcome.
  const std::vector<Case> cases = {
      {{{"manifest.json", wrong}, {"a", right}, {"signature.json", std::string(64, 'f')}}, ""},
      {{{"a", wrong}, {"a", right}}, ""},
      {{{"a", right}, {"a", wrong}}, "文件被篡改: a"},
  };
  for (const auto& c : cases) {
    block.files = c.rows;
    // Changing the rows invalidates the old signature; signing again lets the unpack get as far as
    // comparing hashes.
    pkgfx::resign(block, signer_);
    pkgfx::write_zip(at("p.dvp"), pkgfx::layout(kManifest, files, block));
    fs::remove_all(at("out"));
    auto r = unpack("p.dvp");
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().display();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
}

TEST_F(UnpackTest, ReadEntryIsCappedByItsLimit) {
  pkgfx::write_zip(at("p.zip"), {{"x", pattern(100000)}, {"y", ""}});
  auto archive = support::zip::Archive::open(at("p.zip"));
  ASSERT_TRUE(archive.has_value());
  auto whole = dvp::read_entry(*archive, "x", 100000);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, pattern(100000));
  auto empty = dvp::read_entry(*archive, "y", 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");
  // One byte short fails just as zero does, while a limit equal to the size passed above, also for
  // the empty entry at limit 0.
  for (std::uint64_t limit : {std::uint64_t{99999}, std::uint64_t{0}}) {
    auto cut = dvp::read_entry(*archive, "x", limit);
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().display(), "超出解包限制: 实际解压量超上限（头声明不实）");
  }
  auto missing = dvp::read_entry(*archive, "z", 10);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(),
            "包格式错误: 读取 z 失败: specified file not found in archive");
}

// Inside the destination nothing is reached through a link and no name that is already
// there is used again: whoever planted it, the unpack stops with the system's own text
// and what the plant points at stays as it was.
TEST_F(UnpackTest, PlantedNamesAreNeitherFollowedNorReused) {
  pkgfx::write_package(at("p.dvp"), signer_, kManifest, {{"lib/a.so", "A"}});
  struct Case {
    const char* label;
    std::function<void()> plant;
  };
  // The plants cover a metadata file, a directory and a package file, each as a link or an
  // existing name, and all must end in the same error.
  const std::vector<Case> cases = {
      {"manifest.json links to the victim",
       [&] { fs::create_symlink(at("victim"), at("out/manifest.json")); }},
      {"signature.json is someone's file",
       [&] { test::write_file(at("out/signature.json"), "old"); }},
      {"a directory links elsewhere", [&] { fs::create_symlink(at("elsewhere"), at("out/lib")); }},
      {"a file links to the victim",
       [&] {
         fs::create_directories(at("out/lib"));
         fs::create_symlink(at("victim"), at("out/lib/a.so"));
       }},
      {"a dangling link", [&] { fs::create_symlink(at("absent"), at("out/manifest.json")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // remove_all deletes a planted link itself and does not follow it, so clearing out/ leaves the
    // victim alone.
    fs::remove_all(at("out"));
    fs::remove_all(at("elsewhere"));
    fs::create_directories(at("out"));
    fs::create_directories(at("elsewhere"));
    test::write_file(at("victim"), "victim");
    c.plant();
    auto r = unpack("p.dvp");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "IO 错误: File exists (os error 17)");
    EXPECT_EQ(test::read_file(at("victim")), "victim");
    EXPECT_TRUE(fs::is_empty(at("elsewhere")));
    // Creating a file through the dangling link would have made its target appear, so the target's
    // absence shows the link was not followed.
    EXPECT_FALSE(fs::exists(at("absent")));
  }
}

// A signed path thousands of directories deep fails where the system refuses its length,
// and costs no copy of every ancestor on the way (about 900 MB for this one, once).
TEST_F(UnpackTest, DirectoriesTooDeepFailWithoutCopyingEveryAncestor) {
  // 60000 characters are 30000 nested directories. Storing each ancestor's path would take 30000
  // strings averaging 30000 bytes, which is the 900 MB above.
  std::string deep;
  while (deep.size() < 60000) deep += "d/";
  pkgfx::write_package(at("p.dvp"), signer_, kManifest, {{"a/b", "ok"}, {deep + "f", "x"}});
  // ru_maxrss is the process's peak in KiB and does not fall, so the difference shows just the
  // growth beyond earlier peaks. Building the package comes first to keep its memory out of the
  // measurement.
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  auto r = unpack("p.dvp");
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "IO 错误: File name too long (os error 36)");
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024) << "KiB";
}

// manifest.json and signature.json are held in memory, each only up to its own cap; past that
// the read stops with the limit message, however far the byte budget would reach.
TEST_F(UnpackTest, MetadataIsHeldOnlyUpToItsOwnCap) {
  struct Case {
    const char* entry;
    std::uint64_t size;
    std::string error;
  };
  const std::uint64_t manifest_cap = dvp::kManifestCap;
  const std::uint64_t signature_cap = dvp::kSignatureCap;
  // Each cap is tested at its edge. One byte over stops the read with the limit message; exactly
  // at the cap the entry is read whole and reaches the JSON parser, which rejects its first
  // character.
  const std::vector<Case> cases = {
      {"manifest.json", manifest_cap + 1, "超出解包限制: 实际解压量超上限（头声明不实）"},
      {"signature.json", signature_cap + 1, "超出解包限制: 实际解压量超上限（头声明不实）"},
      {"manifest.json", manifest_cap,
       "包格式错误: manifest.json 解析失败: expected value at line 1 column 1"},
      {"signature.json", signature_cap,
       "包格式错误: signature.json 解析失败: expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.entry) + " of " + std::to_string(c.size));
    const std::string other =
        std::string(c.entry) == "manifest.json" ? "signature.json" : "manifest.json";
    // The oversized entry is given by a length instead of literal data. The package is not signed,
    // which is enough because these errors arise before a signature matters.
    std::vector<File> entries = {{c.entry, "", c.size},
                                 {other, other == "manifest.json" ? kManifest : "{}"}};
    pkgfx::write_zip(at("meta.dvp"), entries);
    auto r = unpack("meta.dvp");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), c.error);
  }
}

}  // namespace
