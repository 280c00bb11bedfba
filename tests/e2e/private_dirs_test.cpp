// The verification directory and the strip staging directory belong to the tool alone:
// private whatever the umask, out of reach of other users, and nothing in them reuses a
// name someone else made or follows a link.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "common.hpp"
#include "e2e/harness.hpp"
#include "e2e/pkg_fixture.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using e2e::Sandbox;

const std::string kManifest = R"({"name": "app", "version": "1", "entry": "a.so"})";

bool have_strace() {
  return support::run_process("strace", {"-V"}).success();
}

// Runs the executable under strace, which logs every directory it makes, and returns each
// "dvp-verify-N" directory made with its mode.
struct Made {
  std::string path;
  std::string mode;
};
std::vector<Made> verify_dirs_made(const Sandbox& sb, const std::vector<std::string>& args,
                                   const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::string> all{"-f", "-qq", "-e", "trace=mkdir,mkdirat", "-o", "trace", DRAVIK_EXE};
  all.insert(all.end(), args.begin(), args.end());
  auto r = support::run_process("strace", all, sb.root().string(), env);
  EXPECT_TRUE(r.success()) << r.err;
  static const std::regex made(
      R"re(mkdir(?:at)?\((?:[^,]+, )?"([^"]*dvp-verify-\d+)", (0\d+)\) = 0)re");
  std::vector<Made> out;
  const std::string trace = sb.read("trace");
  for (std::sregex_iterator it(trace.begin(), trace.end(), made), end; it != end; ++it)
    out.push_back({(*it)[1], (*it)[2]});
  return out;
}

class VerifyDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    pkgfx::write_package(sb_.path("p.dvp").string(), signer_, kManifest, {{"a.so", "lib"}});
    sb_.write("a.pub.json", signer_.pub_json("a"));
  }
  Sandbox sb_;
  pkgfx::Signer signer_ = pkgfx::Signer::generate();
};

TEST_F(VerifyDirectory, PrivateWhateverTheUmask) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed, so the directory is not seen";
  e2e::ScopedUmask open_umask(0);
  auto made = verify_dirs_made(sb_, {"verify", "p.dvp", "--pubkey", "a.pub.json"},
                               {{"TMPDIR", sb_.tmp().string()}, e2e::kTraced});
  ASSERT_EQ(made.size(), 1u) << sb_.read("trace");
  EXPECT_EQ(made[0].mode, "0700");
  EXPECT_TRUE(made[0].path.starts_with(sb_.tmp().string() + "/dvp-verify-")) << made[0].path;
  EXPECT_TRUE(fs::is_empty(sb_.tmp()));
}

// A directory that already stands at the name verify picks is not used, and not removed
// either: it is not the tool's. The random source is fixed so that the name is known.
TEST_F(VerifyDirectory, NameAlreadyTakenIsNotUsed) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed, so the name is not seen";
  e2e::fix_random(sb_);
  const std::vector<std::pair<std::string, std::string>> env{
      {"TMPDIR", sb_.tmp().string()},
      {"LD_PRELOAD", DRAVIK_FIXED_RANDOM},
      {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"}};
  auto made = verify_dirs_made(sb_, {"verify", "p.dvp", "--pubkey", "a.pub.json"}, env);
  ASSERT_EQ(made.size(), 1u) << sb_.read("trace");
  const fs::path taken = made[0].path;

  sb_.write("victim", "victim");
  fs::create_directories(taken);
  fs::create_symlink(sb_.path("victim"), taken / "manifest.json");
  e2e::expect_failure(sb_.run({"verify", "p.dvp", "--pubkey", "a.pub.json"}),
                      "验签失败: IO 错误: File exists (os error 17)");
  EXPECT_EQ(sb_.read("victim"), "victim");
  EXPECT_TRUE(fs::is_symlink(taken / "manifest.json"));
}

// A TMPDIR that does not exist yet is made with its missing parents, 0777 before the umask
// (an existing one is no error); the tool's own directory in it is still 0700, and is gone
// afterwards. A stand-in strip tool reports the mode of the staging directory.
TEST(MissingTmpdir, MadeWithItsParentsAndOnlyTheToolsDirectoryIsPrivate) {
  Sandbox sb;
  sb.script("llvm-strip",
            "#!/bin/sh\n[ \"$1\" = --version ] && exit 0\nstat -c %a \"${2%/*}\" > '" +
                sb.path("mode").string() + "'\n");
  ASSERT_EQ(sb.run({"keygen", "--out", "keys"}).status, 0);
  std::string signing, pub;
  for (auto& e : fs::directory_iterator(sb.path("keys"))) {
    const std::string p = e.path().string();
    (p.ends_with(".signing.json") ? signing : pub) = p;
  }
  sb.write("app/manifest.json", kManifest);
  sb.write("app/a.so", "lib");
  ASSERT_EQ(sb.run({"build", "app", "--key", signing, "--out", "p.dvp"}).status, 0);

  e2e::ScopedUmask open_umask(0);
  struct Row {
    const char* label;
    std::vector<std::string> args;
    std::string out_head;           // how the report begins
    std::string tmpdir;             // below tmp/
    std::vector<std::string> tree;  // of tmp/ afterwards
  };
  const std::vector<std::string> verify{"verify", "p.dvp", "--pubkey", pub};
  const std::string verified = "验签通过: app 1\n  entry: a.so\n";
  const std::vector<Row> rows{
      {"verify, all missing", verify, verified, "v/w", {"v/", "v/w/"}},
      {"verify, parent there", verify, verified, "v/x", {"v/", "v/w/", "v/x/"}},
      {"verify, all there", verify, verified, "v/x", {"v/", "v/w/", "v/x/"}},
      {"build --strip",
       {"build", "app", "--key", signing, "--out", "s.dvp", "--strip"},
       "已打包: s.dvp ",
       "s/t/u",
       {"s/", "s/t/", "s/t/u/", "v/", "v/w/", "v/x/"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    sb.set_env("TMPDIR", sb.tmp().string() + "/" + row.tmpdir);
    const auto o = sb.run(row.args);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(o.out.starts_with(row.out_head)) << o.out;
    EXPECT_EQ(e2e::tree(sb.tmp()), row.tree);
    for (const auto& dir : row.tree)
      EXPECT_EQ(fs::status(sb.tmp() / dir).permissions(), fs::perms::all) << dir;
  }
  EXPECT_EQ(sb.read("mode"), "700\n");

  if (!have_strace()) GTEST_SKIP() << "strace is not installed, so verify's directory is not seen";
  const std::string missing = sb.tmp().string() + "/q/r";
  auto made = verify_dirs_made(sb, verify, {{"TMPDIR", missing}, e2e::kTraced});
  ASSERT_EQ(made.size(), 1u) << sb.read("trace");
  EXPECT_EQ(made[0].mode, "0700");
  EXPECT_TRUE(made[0].path.starts_with(missing + "/dvp-verify-")) << made[0].path;
  EXPECT_TRUE(fs::is_empty(missing));
}

// Under --strip a stand-in strip tool reports the mode of the staging directory and then,
// as the user nobody, tries to swap the library it is about to strip. The staging
// directory is 0700 under umask 000, so the swap fails and the package carries the
// publisher's own library.
TEST(Staging, PrivateAndOutOfReachOfOtherUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as a second user (nobody) needs root";
  if (!support::run_process("setpriv", {"--version"}).success())
    GTEST_SKIP() << "setpriv is not installed, so no second user can act";
  Sandbox sb;
  // The temporary directory as on a real system: reachable by everyone, sticky.
  fs::permissions(sb.root(), fs::perms(0755));
  fs::permissions(sb.tmp(), fs::perms(01777));
  sb.script("llvm-strip",
            "#!/bin/sh\n"
            "[ \"$1\" = --version ] && exit 0\n"
            "stat -c %a \"${2%/*}\" > '" +
                sb.path("mode").string() +
                "'\n"
                "setpriv --reuid=65534 --regid=65534 --clear-groups sh -c "
                "'printf evil > \"$1.new\" && mv -f \"$1.new\" \"$1\"' sh \"$2\" 2>/dev/null\n"
                "echo $? > '" +
                sb.path("swap").string() + "'\n");
  ASSERT_EQ(sb.run({"keygen", "--out", "keys"}).status, 0);
  std::string key;
  for (auto& e : fs::directory_iterator(sb.path("keys")))
    if (e.path().string().ends_with(".signing.json")) key = e.path().string();
  sb.write("app/manifest.json", kManifest);
  sb.write("app/a.so", "the publisher's library");

  e2e::ScopedUmask open_umask(0);
  auto o = sb.run({"build", "app", "--key", key, "--out", "app.dvp", "--strip"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(sb.read("mode"), "700\n");
  EXPECT_NE(sb.read("swap"), "0\n");
  for (const auto& [name, data] : test::read_entries(sb.path("app.dvp").string())) {
    if (name == "a.so") {
      EXPECT_EQ(data, "the publisher's library");
    }
  }
}

// A umask that takes the owner's own write bit (0222, 0277) does not stop the tool from
// filling the directories it makes for itself: verify checks the package and build --strip
// packs its stage, leaving nothing, and verify --out gives what it installs the modes that
// umask asks for. Root would not notice the missing bits, so a root test runs the tool as
// nobody.
TEST(RestrictiveUmask, TheToolsOwnDirectoriesStayUsable) {
  Sandbox sb;
  std::vector<std::string> as_user;
  if (::geteuid() == 0) {
    if (!support::run_process("setpriv", {"--version"}).success())
      GTEST_SKIP() << "setpriv is not installed, so the tool cannot run as an ordinary user";
    as_user = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    fs::permissions(sb.root(), fs::perms(0777));
    fs::permissions(sb.tmp(), fs::perms(01777));
  }
  const auto signer = pkgfx::Signer::generate();
  const std::string manifest = R"({"name": "app", "version": "1", "entry": "lib/x/a.so"})";
  pkgfx::write_package(sb.path("p.dvp").string(), signer, manifest,
                       {{"lib/x/a.so", "A"}, {"lib/b.so", "B"}, {"c.txt", "C"}});
  sb.write("a.pub.json", signer.pub_json("a"));
  sb.write("app/manifest.json", manifest);
  sb.write("app/lib/x/a.so", "A");
  sb.script("strip", "#!/bin/sh\nexit 0\n");
  auto run = [&](const std::vector<std::string>& args) {
    return as_user.empty() ? sb.run(args) : sb.run_via(as_user, args);
  };
  ASSERT_EQ(run({"keygen", "--out", "keys"}).status, 0);
  std::string key;
  for (auto& e : fs::directory_iterator(sb.path("keys")))
    if (e.path().string().ends_with(".signing.json")) key = e.path().string();
  for (const mode_t mask : {0222, 0277}) {
    SCOPED_TRACE(mask);
    e2e::ScopedUmask restrictive(mask);
    e2e::expect_report(run({"verify", "p.dvp", "--pubkey", "a.pub.json"}),
                       "验签通过: app 1\n  entry: lib/x/a.so");
    EXPECT_TRUE(fs::is_empty(sb.tmp()));
    const std::string package = "built" + std::to_string(mask) + ".dvp";
    const auto built = run({"build", "app", "--key", key, "--out", package, "--strip"});
    EXPECT_EQ(built.status, 0) << built.err;
    EXPECT_TRUE(fs::is_empty(sb.tmp()));
    const std::string target = "out" + std::to_string(mask);
    e2e::expect_report(run({"verify", "p.dvp", "--pubkey", "a.pub.json", "--out", target}),
                       "验签通过: app 1\n  entry: lib/x/a.so\n  已解包到: " + target);
    struct stat st {};
    for (const std::string rel : {"", "/lib", "/lib/x"}) {
      ASSERT_EQ(::lstat(sb.path(target + rel).c_str(), &st), 0) << rel;
      EXPECT_EQ(st.st_mode & 07777, 0755 & ~mask) << rel;
    }
    for (const std::string rel : {"/lib/x/a.so", "/c.txt", "/manifest.json"}) {
      ASSERT_EQ(::lstat(sb.path(target + rel).c_str(), &st), 0) << rel;
      EXPECT_EQ(st.st_mode & 07777, 0644 & ~mask) << rel;
    }
  }
  // An output directory is the user's, made as the umask says: its parent, made first,
  // cannot take it, and the message says why.
  e2e::ScopedUmask restrictive(0222);
  e2e::expect_failure(run({"keygen", "--out", "made/new"}),
                      "创建输出目录失败: Permission denied (os error 13)");
}

}  // namespace
