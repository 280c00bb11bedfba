// Every file the tool reads whole is bounded: what is not a regular file is refused
// without blocking on it (a directory with the text reading it gives), and a key file over
// 1 MiB or a keys.json over 64 MiB is refused before it is read. Each refusal comes
// through the read's own message.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/harness.hpp"
#include "e2e/pkg_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using e2e::Sandbox;

constexpr int kNoHang = 10;  // seconds; a run that blocks is killed and fails
const std::string kNotRegular = "not a regular file";
const std::string kIsDir = "Is a directory (os error 21)";

// What refusing `file` reads as: a directory keeps the system's text.
std::string refusal(const std::string& file) {
  return file.starts_with("dir") ? kIsDir : kNotRegular;
}

class BoundedReads : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkfifo(sb_.path("pipe").c_str(), 0600), 0);
    fs::create_directories(sb_.path("dir"));
    const std::string pub = signer_.pub_json("a");
    sb_.write("a.pub.json", pub);
    // Exactly at the limit still reads; one byte more does not.
    sb_.write("max.pub.json", pub + std::string(kKeyLimit - pub.size(), ' '));
    sb_.write("over.pub.json", pub + std::string(kKeyLimit + 1 - pub.size(), ' '));
    pkgfx::write_package(sb_.path("p.dvp").string(), signer_, R"({"name": "app", "version": "1"})",
                         {});
    sb_.write("app/manifest.json", R"({"name": "app", "version": "1"})");
  }
  // A keys.json of `size` bytes (sparse) in data directory `dir`.
  void big_store(const std::string& dir, std::uint64_t size) {
    sb_.write(dir + "/trust/keys.json", "");
    fs::resize_file(sb_.path(dir + "/trust/keys.json"), size);
  }

  static constexpr std::size_t kKeyLimit = 1024 * 1024;
  Sandbox sb_;
  pkgfx::Signer signer_ = pkgfx::Signer::generate();
};

TEST_F(BoundedReads, KeyFiles) {
  const std::string id = signer_.key_id();
  for (const std::string file : {"pipe", "dir", "/dev/null"}) {
    SCOPED_TRACE(file);
    const std::string failed = "读取 " + file + " 失败: " + refusal(file);
    e2e::expect_failure(sb_.run_bounded(kNoHang, {"trust", "add", file}), failed);
    e2e::expect_failure(sb_.run_bounded(kNoHang, {"verify", "p.dvp", "--pubkey", file}), failed);
    e2e::expect_failure(sb_.run_bounded(kNoHang, {"build", "app", "--key", file}), failed);
  }
  const std::string too_large = "读取 over.pub.json 失败: file too large (limit 1048576 bytes)";
  e2e::expect_failure(sb_.run({"trust", "add", "over.pub.json"}), too_large);
  e2e::expect_failure(sb_.run({"verify", "p.dvp", "--pubkey", "over.pub.json"}), too_large);
  e2e::expect_failure(sb_.run({"build", "app", "--key", "over.pub.json"}),
                      "读取 over.pub.json 失败: file too large (limit 1048576 bytes)");
  e2e::expect_report(sb_.run({"trust", "add", "max.pub.json"}), "已授信 " + id + "（a）");
}

TEST_F(BoundedReads, TrustStore) {
  fs::create_directories(sb_.path("fifo/trust"));
  ASSERT_EQ(::mkfifo(sb_.path("fifo/trust/keys.json").c_str(), 0600), 0);
  fs::create_directories(sb_.path("dirs/trust/keys.json"));
  big_store("big", 64 * 1024 * 1024 + 1);
  for (const std::string data : {"fifo", "dirs"}) {
    SCOPED_TRACE(data);
    const std::string failed = "信任库加载失败: IO 错误: " + refusal(data);
    e2e::expect_failure(sb_.run_bounded(kNoHang, {"trust", "list", "--data-dir", data}), failed);
    e2e::expect_failure(
        sb_.run_bounded(kNoHang, {"trust", "add", "a.pub.json", "--data-dir", data}), failed);
    e2e::expect_failure(sb_.run_bounded(kNoHang, {"verify", "p.dvp", "--data-dir", data}), failed);
  }
  e2e::expect_failure(sb_.run({"trust", "list", "--data-dir", "big"}),
                      "信任库加载失败: IO 错误: file too large (limit 67108864 bytes)");
  EXPECT_EQ(fs::file_size(sb_.path("big/trust/keys.json")), 64u * 1024 * 1024 + 1);
}

// A package is read as an archive: what is not a regular file is no archive.
TEST_F(BoundedReads, PackageThatIsNotAFile) {
  for (const std::string file : {"pipe", "dir"}) {
    SCOPED_TRACE(file);
    e2e::expect_failure(sb_.run_bounded(kNoHang, {"verify", file, "--pubkey", "a.pub.json"}),
                        "验签失败: zip 包损坏: invalid Zip archive: " + kNotRegular);
  }
}

}  // namespace
