// Packing and unpacking on one thread or on several: the same package bytes, the same
// message, the same files left behind.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common.hpp"
#include "dvp/pack.hpp"
#include "dvp/unpack.hpp"
#include "e2e/pkg_fixture.hpp"
#include "support/codec.hpp"

namespace {

namespace fs = std::filesystem;
using pkgfx::File;

const std::string kManifest = R"({"name": "app", "version": "1.0"})";
constexpr std::array<unsigned, 2> kWorkers = {1, 2};

dvp::Settings on(unsigned workers) {
  return {.workers = workers, .temp_dir = std::nullopt};
}

// Bytes that compress somewhat, different for every seed.
std::string bytes_of(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>((x >> 16) % ((i / 4096) % 3 == 0 ? 256 : 16));
  }
  return s;
}

// verify_package on `workers` threads unpacking below `tmp` (made empty first); the
// message, or "ok", and whether the temporary directory was left empty.
std::pair<std::string, bool> verify_with_tmp(const fs::path& tmp, const std::string& package,
                                             const dvp::TrustStore& store, unsigned workers) {
  fs::remove_all(tmp);
  fs::create_directories(tmp);
  auto r = dvp::verify_package(package, store, {.workers = workers, .temp_dir = tmp.string()});
  return {r ? "ok" : r.error().display(), fs::is_empty(tmp)};
}

// Every file below `dir` with its size, relative and sorted.
std::vector<std::pair<std::string, std::uintmax_t>> listing(const fs::path& dir) {
  std::vector<std::pair<std::string, std::uintmax_t>> out;
  if (!fs::exists(dir)) return out;
  for (auto& e : fs::recursive_directory_iterator(dir))
    out.emplace_back(fs::relative(e.path(), dir).string(), e.is_regular_file() ? e.file_size() : 0);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(OneOrTwoWorkers, BuildTheSamePackageBytes) {
  test::TempDir tmp;
  const std::size_t piece = support::codec::kPiece;
  tmp.write("app/manifest.json", kManifest);
  tmp.write("app/empty", "");
  tmp.write("app/one-piece", bytes_of(piece, 1));
  tmp.write("app/one-piece-and-a-byte", bytes_of(piece + 1, 2));
  tmp.write("app/lib/big.so", bytes_of(3 * piece + 12345, 3));
  for (int i = 0; i < 40; ++i)
    tmp.write(fmt::format("app/d{}/f{}.txt", i % 7, i), bytes_of(100 + 997 * i, 10 + i));
  std::array<std::uint8_t, 32> seed{};
  auto key = *dvp::signing_key_from_seed(seed);

  std::vector<std::string> packages;
  for (unsigned n : kWorkers) {
    const std::string out = tmp.file("w" + std::to_string(n) + ".dvp");
    auto r = dvp::pack_dir(tmp.file("app"), key, out, on(n));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->files, 44u);
    packages.push_back(test::read_file(out));
  }
  // Everything before signature.json's local header (its signed_at, and so its checksum,
  // may differ) is the same. The name follows the 30-byte fixed part of that header.
  const auto sig = [](const std::string& p) { return p.find("signature.json") - 30; };
  ASSERT_NE(packages[0].find("signature.json"), std::string::npos);
  EXPECT_EQ(sig(packages[0]), sig(packages[1]));
  EXPECT_TRUE(packages[0].substr(0, sig(packages[0])) == packages[1].substr(0, sig(packages[1])));
  // And what it holds is the directory's contents.
  auto entries = test::read_entries(tmp.file("w2.dvp"));
  ASSERT_EQ(entries.size(), 46u);
  for (const auto& [name, data] : entries) {
    if (name == "manifest.json" || name == "signature.json") continue;
    EXPECT_TRUE(data == tmp.read("app/" + name)) << name;
  }
}

// A package of a dozen entries, damaged in one way or two, unpacks to the same outcome
// whatever the number of threads: the first failure in list order, the same files left.
TEST(OneOrTwoWorkers, UnpackDamagedPackagesAlike) {
  test::TempDir tmp;
  auto signer = pkgfx::Signer::generate();
  dvp::TrustStore store;
  (void)store.add(signer.key.public_key, "test");

  std::vector<File> files;
  // Sizes go up and down: a verifier that writes one file over the last meets both.
  for (int i = 0; i < 12; ++i) {
    files.push_back(
        {fmt::format("d{}/f{:02}", i % 3, i), bytes_of(20000 + 30000 * ((i * 7) % 12), 50 + i)});
  }
  const auto good_block = pkgfx::sign(signer, kManifest, files);
  std::uint64_t meta = kManifest.size() + good_block.to_json().size();

  // Content changed without signing it again.
  auto tampered = [&](std::vector<int> which) {
    auto changed = files;
    for (int i : which) changed[i].data[7] ^= 1;
    pkgfx::write_zip(tmp.file("p.dvp"), pkgfx::layout(kManifest, changed, good_block));
  };
  // Bytes changed inside an entry's compressed data.
  auto garbled = [&](const std::string& name) {
    auto zip = test::ZipBytes::load(tmp.file("p.dvp"));
    auto r = zip.find(name);
    const std::size_t data = r.local + 30 + zip.u16(r.local + 26) + zip.u16(r.local + 28);
    for (std::size_t k = 20; k < 60; ++k) zip.bytes[data + k] = static_cast<char>(0xA5 ^ k);
    zip.save(tmp.file("p.dvp"));
  };
  auto good = [&] {
    pkgfx::write_zip(tmp.file("p.dvp"), pkgfx::layout(kManifest, files, good_block));
  };

  struct Case {
    const char* what;
    std::function<void()> make;
    std::string expect;
    std::uint64_t budget = dvp::kByteBudget;
  };
  const std::string kTooMuch = "超出解包限制: 实际解压量超上限（头声明不实）";
  // Every file from the `first` on declares one byte.
  auto understated = [&](std::size_t first) {
    good();
    auto zip = test::ZipBytes::load(tmp.file("p.dvp"));
    for (std::size_t i = first; i < files.size(); ++i) zip.set_size(files[i].path, 1);
    zip.save(tmp.file("p.dvp"));
  };
  std::uint64_t through_f05 = meta;
  for (int i = 0; i <= 5; ++i) through_f05 += files[i].data.size();
  const std::vector<Case> cases = {
      {"intact", good, "ok"},
      {"one file changed", [&] { tampered({6}); }, "文件被篡改: d0/f06"},
      {"two files changed: the first counts",
       [&] {
         tampered({3, 9});
       },
       "文件被篡改: d0/f03"},
      {"data garbled before a changed file",
       [&] {
         tampered({10});
         garbled("d1/f04");
       },
       "IO 错误: corrupt deflate stream"},
      {"changed file before garbled data",
       [&] {
         tampered({2});
         garbled("d2/f08");
       },
       "文件被篡改: d2/f02"},
      {"sizes understated from f06, budget passed midway in it", [&] { understated(6); }, kTooMuch,
       through_f05 + 100},
      {"sizes understated from f05, budget passed at its last byte", [&] { understated(5); },
       kTooMuch, through_f05 - 1},
      {"sizes understated from f05, within the budget", [&] { understated(5); },
       "zip 包损坏: invalid Zip archive: entry data differs from its declared size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    std::vector<std::string> messages;
    std::vector<std::vector<std::pair<std::string, std::uintmax_t>>> left;
    for (unsigned n : kWorkers) {
      fs::remove_all(tmp.path / "out");
      auto r = dvp::unpack_to_dir(tmp.file("p.dvp"), tmp.file("out"), store, c.budget,
                                  dvp::kEntryBudget, on(n));
      messages.push_back(r ? "ok" : r.error().display());
      left.push_back(listing(tmp.path / "out"));
    }
    EXPECT_EQ(messages[0], messages[1]);
    EXPECT_EQ(left[0], left[1]);
    EXPECT_EQ(messages[0], c.expect);
    // Verifying, which keeps no file once it is checked, gives the same message and leaves
    // nothing.
    if (c.budget != dvp::kByteBudget) continue;
    for (unsigned n : kWorkers) {
      auto [message, empty] = verify_with_tmp(tmp.path / "t", tmp.file("p.dvp"), store, n);
      EXPECT_EQ(message, c.expect) << n;
      EXPECT_TRUE(empty) << n;
    }
  }
}

// An entry whose path is another's directory: whichever comes first decides, as on one
// thread.
TEST(OneOrTwoWorkers, FileInTheWayOfADirectory) {
  test::TempDir tmp;
  auto signer = pkgfx::Signer::generate();
  dvp::TrustStore store;
  (void)store.add(signer.key.public_key, "test");
  for (const auto& order :
       {std::vector<std::string>{"a", "a/b", "c"}, std::vector<std::string>{"a/b", "a", "c"}}) {
    std::vector<File> files;
    for (const auto& p : order) files.push_back({p, bytes_of(70000, 1)});
    pkgfx::write_package(tmp.file("p.dvp"), signer, kManifest, files);
    std::vector<std::string> messages;
    for (unsigned n : kWorkers) {
      fs::remove_all(tmp.path / "out");
      auto r = dvp::unpack_to_dir(tmp.file("p.dvp"), tmp.file("out"), store, dvp::kByteBudget,
                                  dvp::kEntryBudget, on(n));
      ASSERT_FALSE(r.has_value());
      messages.push_back(r.error().display());
      auto [message, empty] = verify_with_tmp(tmp.path / "t", tmp.file("p.dvp"), store, n);
      EXPECT_EQ(message, messages.back()) << n;
      EXPECT_TRUE(empty) << n;
    }
    EXPECT_EQ(messages[0], messages[1]);
  }
}

// Verifying keeps few directories at a time: a tree whose directories come, go and come
// back, deep and shallow, is checked whole and leaves nothing; a directory that cannot be
// made fails as unpacking fails on it.
TEST(OneOrTwoWorkers, VerifyThroughChangingDirectories) {
  test::TempDir tmp;
  auto signer = pkgfx::Signer::generate();
  dvp::TrustStore store;
  (void)store.add(signer.key.public_key, "test");
  const std::vector<std::string> paths = {
      "a/b/c/f0", "a/b/d/f1", "a/e/f2",    "g/h/i/j/f3", "a/b/c/f4", "k/f5",  "g/h/f6", "l/m/f7",
      "a/b/f8",   "n/f9",     "g/h/i/f10", "o/p/q/f11",  "k/f12",    "r/f13", "k/t/f14"};
  const std::string too_long(300, 'x');
  for (const char* failing : {"", "s/{}/f99", "a/b/{}/f99"}) {
    SCOPED_TRACE(failing);
    std::vector<File> files;
    // Two files over 1 MiB, each followed by small ones: the file that carried it is cut.
    for (std::size_t i = 0; i < paths.size(); ++i) {
      const std::size_t size =
          i == 2 || i == 7 ? (std::size_t{3} << 19) + i : 3000 + 9000 * ((i * 5) % 7);
      files.push_back({paths[i], bytes_of(size, 90 + i)});
    }
    if (*failing)
      files.insert(files.begin() + 9, {fmt::format(fmt::runtime(failing), too_long), "z"});
    pkgfx::write_package(tmp.file("p.dvp"), signer, kManifest, files);
    fs::remove_all(tmp.path / "out");
    auto unpacked = dvp::unpack_to_dir(tmp.file("p.dvp"), tmp.file("out"), store, dvp::kByteBudget,
                                       dvp::kEntryBudget, on(1));
    const std::string expect = unpacked ? "ok" : unpacked.error().display();
    EXPECT_EQ(expect == "ok", !*failing) << expect;
    for (unsigned n : kWorkers) {
      auto [message, empty] = verify_with_tmp(tmp.path / "t", tmp.file("p.dvp"), store, n);
      EXPECT_EQ(message, expect) << n;
      EXPECT_TRUE(empty) << n;
    }
  }
}

}  // namespace
