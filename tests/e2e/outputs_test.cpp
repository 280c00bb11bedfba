// What the tool writes is complete or absent, on a real full disk too, and what stood at
// its output names before stays whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "dvp/keyfile.hpp"
#include "e2e/harness.hpp"
#include "e2e/pkg_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using e2e::Sandbox;

const std::string kNoSpace = "No space left on device (os error 28)";

// A small tmpfs mounted over a directory of the sandbox for one test, unmounted however
// the test ends. Declared after the sandbox, so it goes first.
class SmallDisk {
 public:
  SmallDisk(const fs::path& at, std::size_t bytes) : at_(at) {
    if (::geteuid() != 0) {
      why_ = "mounting a small tmpfs to fill needs root";
      return;
    }
    fs::create_directories(at);
    const std::string opts = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
      why_ = std::string("cannot mount a small tmpfs here: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

  // Writes a filler file until the disk is full, then gives `leave` bytes (whole pages)
  // back.
  void fill(std::size_t leave = 0) const {
    const fs::path filler = at_ / "filler";
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string chunk(65536, 'f');
    for (;;) {
      ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n <= 0) break;
    }
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    ASSERT_GE(static_cast<std::size_t>(st.st_size), leave);
    ASSERT_EQ(::ftruncate(fd, st.st_size - static_cast<off_t>(leave)), 0);
    ::close(fd);
  }
  // Everything on the disk but the filler.
  std::vector<std::string> contents() const {
    auto all = e2e::tree(at_);
    std::erase(all, "filler");
    return all;
  }

 private:
  fs::path at_;
  bool mounted_ = false;
  std::string why_;
};

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!disk_.mounted()) GTEST_SKIP() << disk_.why();
  }
  // A key pair made by keygen outside the small disk: (signing path, public path).
  std::pair<std::string, std::string> keys() {
    auto o = sb_.run({"keygen", "--out", "keys"});
    EXPECT_EQ(o.status, 0) << o.err;
    std::string signing, pub;
    for (auto& e : fs::directory_iterator(sb_.path("keys"))) {
      const std::string name = e.path().filename().string();
      (name.ends_with(".signing.json") ? signing : pub) = "keys/" + name;
    }
    return {signing, pub};
  }

  Sandbox sb_;
  SmallDisk disk_{sb_.path("disk"), 1024 * 1024};
};

TEST_F(FullDisk, BuildOverAGoodPackageLeavesItWhole) {
  const auto [signing, pub] = keys();
  sb_.write("app/manifest.json", R"({"name": "app", "version": "1", "entry": "a.bin"})");
  sb_.write("app/a.bin", random_bytes(200 * 1024, 1));
  const std::string made =
      "已打包: disk/app.dvp (name=app, version=1, files=1, key_id=" + signing.substr(5, 16) +
      ")\n分发给部署方：.dvp 包 + 同目录 key_id 的 .pub.json";
  e2e::expect_report(sb_.run({"build", "app", "--key", signing, "--out", "disk/app.dvp"}), made);
  const std::string good = sb_.read("disk/app.dvp");
  disk_.fill(64 * 1024);

  // The new package needs more room than the old one and the rest of the disk hold.
  sb_.write("app/b.bin", random_bytes(200 * 1024, 2));
  e2e::expect_failure(sb_.run({"build", "app", "--key", signing, "--out", "disk/app.dvp"}),
                      "打包失败: IO 错误: " + kNoSpace);
  EXPECT_TRUE(sb_.read("disk/app.dvp") == good) << "the old package was changed";
  e2e::expect_report(sb_.run({"verify", "disk/app.dvp", "--pubkey", pub}),
                     "验签通过: app 1\n  entry: a.bin");
  // A new name gets nothing at all, not an empty or cut-off package.
  e2e::expect_failure(sb_.run({"build", "app", "--key", signing, "--out", "disk/new.dvp"}),
                      "打包失败: IO 错误: " + kNoSpace);
  EXPECT_EQ(disk_.contents(), std::vector<std::string>{"app.dvp"});
}

TEST_F(FullDisk, KeygenLeavesNoPartialFile) {
  disk_.fill();
  e2e::expect_failure(sb_.run({"keygen", "--out", "disk/none"}), "写私钥文件失败: " + kNoSpace);
  EXPECT_EQ(disk_.contents(), std::vector<std::string>{"none/"});

  // Room for one small file: the signing file is written whole, the public one not at all.
  disk_.fill(4096);
  e2e::expect_failure(sb_.run({"keygen", "--out", "disk/one"}), "写公钥文件失败: " + kNoSpace);
  auto left = disk_.contents();
  ASSERT_EQ(left.size(), 3u) << ::testing::PrintToString(left);
  ASSERT_TRUE(left[2].ends_with(".signing.json")) << left[2];
  auto kf = dvp::parse_key_file(sb_.read("disk/" + left[2]));
  ASSERT_TRUE(kf.has_value());
  EXPECT_TRUE(kf->seed.has_value());
  struct stat st {};
  ASSERT_EQ(::stat(sb_.path("disk/" + left[2]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FullDisk, TrustAddLeavesKeysJsonIntact) {
  const auto a = pkgfx::Signer::generate(), b = pkgfx::Signer::generate();
  sb_.write("a.pub.json", a.pub_json("a"));
  sb_.write("b.pub.json", b.pub_json("b"));
  e2e::expect_report(sb_.run({"trust", "add", "a.pub.json", "--data-dir", "disk/data"}),
                     "已授信 " + a.key_id() + "（a）");
  const std::string stored = sb_.read("disk/data/trust/keys.json");
  disk_.fill();
  e2e::expect_failure(sb_.run({"trust", "add", "b.pub.json", "--data-dir", "disk/data"}),
                      "信任库保存失败: IO 错误: " + kNoSpace);
  EXPECT_EQ(sb_.read("disk/data/trust/keys.json"), stored);
  EXPECT_EQ(disk_.contents(),
            (std::vector<std::string>{"data/", "data/trust/", "data/trust/keys.json"}));
}

// A package is replaced whole: one already at --out keeps its permission bits, a link
// there keeps pointing at the package it names, and no temporary file is left beside it.
TEST(Outputs, BuildReplacesThePackageAtOutWhole) {
  Sandbox sb;
  ASSERT_EQ(sb.run({"keygen", "--out", "keys"}).status, 0);
  std::string signing, pub;
  for (auto& e : fs::directory_iterator(sb.path("keys"))) {
    const std::string name = e.path().string();
    (name.ends_with(".signing.json") ? signing : pub) = name;
  }
  sb.write("app/manifest.json", R"({"name": "app", "version": "1"})");
  sb.write("out/p.dvp", "old");
  fs::permissions(sb.path("out/p.dvp"), fs::perms(0640));
  fs::create_symlink("out/p.dvp", sb.path("link.dvp"));
  for (const std::string out : {"out/p.dvp", "link.dvp"}) {
    SCOPED_TRACE(out);
    auto o = sb.run({"build", "app", "--key", signing, "--out", out});
    ASSERT_EQ(o.status, 0) << o.err;
    e2e::expect_report(sb.run({"verify", out, "--pubkey", pub}),
                       "验签通过: app 1\n  entry: （未声明，按平台后缀自动寻找）");
    EXPECT_EQ(fs::status(sb.path("out/p.dvp")).permissions(), fs::perms(0640));
    EXPECT_TRUE(fs::is_symlink(sb.path("link.dvp")));
    EXPECT_EQ(e2e::tree(sb.path("out")), std::vector<std::string>{"p.dvp"});
  }
}

// A device at --out (a null device, as /dev/null is) is written into, as opening it for
// writing does: the node itself stays, it is not replaced by a package file.
TEST(Outputs, BuildIntoADeviceLeavesTheNode) {
  Sandbox sb;
  const fs::path null = sb.path("null");
  if (::mknod(null.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0)
    GTEST_SKIP() << "cannot make a device node here: " << std::strerror(errno);
  ASSERT_EQ(sb.run({"keygen", "--out", "keys"}).status, 0);
  std::string signing;
  for (auto& e : fs::directory_iterator(sb.path("keys")))
    if (e.path().string().ends_with(".signing.json")) signing = e.path().string();
  sb.write("app/manifest.json", R"({"name": "app", "version": "1"})");
  fs::create_symlink("null", sb.path("link"));
  const auto before = e2e::tree(sb.root());
  for (const std::string out : {"null", "link"}) {
    SCOPED_TRACE(out);
    auto o = sb.run({"build", "app", "--key", signing, "--out", out});
    EXPECT_EQ(o.status, 0) << o.err;
    struct stat st {};
    ASSERT_EQ(::lstat(null.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, ::makedev(1, 3));
    EXPECT_EQ(e2e::tree(sb.root()), before);
  }
}

// Under a file size limit (`ulimit -f`) a write past it fails as on a full disk: the
// command reports it, and neither a temporary file, a stage nor a cut-off output remains.
// (By default the limit's signal would end the process with all of them still there.)
TEST(Outputs, FileSizeLimitFailsTheWriteAndLeavesNothing) {
  Sandbox sb;
  ASSERT_EQ(sb.run({"keygen", "--out", "keys"}).status, 0);
  std::string signing, pub;
  for (auto& e : fs::directory_iterator(sb.path("keys"))) {
    const std::string name = "keys/" + e.path().filename().string();
    (name.ends_with(".signing.json") ? signing : pub) = name;
  }
  sb.write("app/manifest.json", R"({"name": "app", "version": "1", "entry": "lib/a.so"})");
  sb.write("app/lib/a.so", random_bytes(512 * 1024, 3));
  sb.write("app/b.bin", random_bytes(512 * 1024, 4));
  ASSERT_EQ(sb.run({"build", "app", "--key", signing, "--out", "p.dvp"}).status, 0);
  sb.script("strip", "#!/bin/sh\nexit 0\n");
  const auto before = e2e::tree(sb.root());
  const std::string too_large = "File too large (os error 27)";
  const std::vector<std::string> limit{"/usr/bin/prlimit", "--fsize=262144"};
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases{
      {{"build", "app", "--key", signing, "--out", "q.dvp"}, "打包失败: IO 错误: " + too_large},
      {{"build", "app", "--key", signing, "--out", "q.dvp", "--strip"},
       "复制 app/b.bin 失败: " + too_large},
      {{"verify", "p.dvp", "--pubkey", pub}, "验签失败: IO 错误: " + too_large},
      {{"verify", "p.dvp", "--pubkey", pub, "--out", "inst"}, "验签失败: IO 错误: " + too_large},
  };
  for (const char* workers : {"1", "2"}) {
    sb.set_env("DRAVIK_WORKERS", workers);
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::PrintToString(c.args) + " on " + workers + " worker(s)");
      e2e::expect_failure(sb.run_via(limit, c.args), c.message);
      EXPECT_EQ(e2e::tree(sb.root()), before);
    }
  }
}

}  // namespace
