// Help, dispatch and keygen through the real executable.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "cli/cli.hpp"
#include "cli/keyfile.hpp"
#include "dvp/sign.hpp"
#include "e2e/harness.hpp"

namespace {

using e2e::Sandbox;
const std::string kHelp(cli::kHelpText);

TEST(Help, IsFixedText) {
  EXPECT_EQ(kHelp.size(), 1649u);
  EXPECT_EQ(std::count(kHelp.begin(), kHelp.end(), '\n'), 22);
  EXPECT_NE(kHelp.back(), '\n');
}

TEST(Help, HelpWordsPrintHelpOnStdout) {
  Sandbox sb;
  for (std::vector<std::string> args :
       {std::vector<std::string>{}, {"help"}, {"-h"}, {"--help"}, {""}, {"help", "extra"}}) {
    auto o = sb.run(args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, kHelp + "\n");
    EXPECT_EQ(o.err, "");
  }
}

TEST(Help, UnknownCommandsAreCaseSensitive) {
  Sandbox sb;
  for (std::string word : {"HELP", "Keygen", "--version", "list", " keygen"}) {
    auto o = sb.run({word});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "错误: 未知命令: " + word + "\n\n" + kHelp + "\n");
  }
}

TEST(Args, InvalidUtf8IsRefused) {
  Sandbox sb;
  e2e::expect_failure(sb.run({"keygen", "--name", "\xff\xfe"}),
                      "第 3 个参数不是有效的 UTF-8: \xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_TRUE(e2e::tree(sb.root()) == (std::vector<std::string>{"bin/", "tmp/"}));
}

struct Keygen {
  std::string key_id;
  std::string signing_path;
  std::string pub_path;
};

// Checks the exact report and returns what it names.
Keygen expect_keygen_report(const e2e::Outcome& o, const std::string& dir_shown) {
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  std::smatch m;
  static const std::regex re("密钥已生成 key_id=([0-9a-f]{16})\n");
  EXPECT_TRUE(std::regex_search(o.out, m, re)) << o.out;
  if (m.empty()) return {};
  Keygen k{m[1], dir_shown + m[1].str() + ".signing.json", dir_shown + m[1].str() + ".pub.json"};
  EXPECT_EQ(o.out, "密钥已生成 key_id=" + k.key_id + "\n  私钥: " + k.signing_path +
                       "（妥善保管，勿分发）\n  公钥: " + k.pub_path + "\n");
  return k;
}

mode_t current_umask() {
  mode_t m = umask(0);
  umask(m);
  return m;
}

TEST(Keygen, DefaultsWriteBothFilesInCurrentDirectory) {
  Sandbox sb;
  auto o = sb.run({"keygen"});
  auto k = expect_keygen_report(o, "./");
  auto signing = cli::KeyFile::from_json(sb.read(k.signing_path));
  auto pub = cli::KeyFile::from_json(sb.read(k.pub_path));
  ASSERT_TRUE(signing && pub);
  EXPECT_EQ(signing->key_id, k.key_id);
  EXPECT_EQ(signing->name, "default");
  EXPECT_TRUE(signing->secret);
  EXPECT_FALSE(pub->secret);
  ASSERT_TRUE(signing->seed.has_value());
  EXPECT_FALSE(pub->seed.has_value());
  EXPECT_EQ(sb.read(k.pub_path).find("seed"), std::string::npos);
  for (auto* f : {&*signing, &*pub}) {
    EXPECT_EQ(f->key_id, k.key_id);
    EXPECT_EQ(f->algorithm, "ed25519");
    EXPECT_EQ(f->pubkey, signing->pubkey);
    EXPECT_EQ(f->created_at, signing->created_at);
    EXPECT_GT(f->created_at, 1700000000);
  }
  // The stored seed rebuilds the stored public key, and the identifier belongs to it.
  auto key = dvp::signing_key_from_seed_b64(*signing->seed);
  ASSERT_TRUE(key);
  EXPECT_EQ(dvp::encode_pubkey(key->public_key), signing->pubkey);
  EXPECT_EQ(dvp::key_id_of(key->public_key), k.key_id);
  // Written back, each file is byte for byte the pretty form of its record.
  EXPECT_EQ(signing->to_json(), sb.read(k.signing_path));
  EXPECT_EQ(pub->to_json(), sb.read(k.pub_path));

  struct stat st;
  ASSERT_EQ(stat(sb.path(k.signing_path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(sb.path(k.pub_path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~current_umask());
}

TEST(Keygen, OutputDirectoryForms) {
  struct Case {
    std::string out;
    std::string shown;
  };
  for (const Case& c : {Case{"keys/", "keys/"}, Case{"a/b/c", "a/b/c/"}, Case{".", "./"},
                        Case{"", ""}, Case{"x//", "x//"}}) {
    Sandbox sb;
    auto o = sb.run({"keygen", "--out", c.out});
    auto k = expect_keygen_report(o, c.shown);
    EXPECT_TRUE(e2e::fs::is_regular_file(sb.path(k.signing_path))) << c.out;
    EXPECT_TRUE(e2e::fs::is_regular_file(sb.path(k.pub_path))) << c.out;
  }
}

TEST(Keygen, ExistingRegularFileAsOutputFails) {
  Sandbox sb;
  sb.write("taken", "x");
  e2e::expect_failure(sb.run({"keygen", "--out", "taken"}),
                      "创建输出目录失败: File exists (os error 17)");
  EXPECT_EQ(e2e::tree(sb.root()), (std::vector<std::string>{"bin/", "taken", "tmp/"}));

  auto below = sb.run({"keygen", "--out", "taken/sub"});
  EXPECT_EQ(below.err, "错误: 创建输出目录失败: Not a directory (os error 20)\n");
}

TEST(Keygen, SigningFileThatCannotBeWritten) {
  // procfs accepts no new files, even from root.
  Sandbox sb;
  e2e::expect_failure(sb.run({"keygen", "--out", "/proc"}),
                      "写私钥文件失败: No such file or directory (os error 2)");
}

TEST(Keygen, OptionQuirks) {
  struct Case {
    std::vector<std::string> args;
    std::string name;
    std::string shown;
  };
  for (const Case& c : {Case{{"keygen", "--name"}, "default", "./"},
                        Case{{"keygen", "--name", "--out"}, "--out", "./"},
                        Case{{"keygen", "--name", ""}, "", "./"},
                        Case{{"keygen", "--help"}, "default", "./"},
                        Case{{"keygen", "--out", "k", "--name", "发布者 \"一\""}, "发布者 \"一\"", "k/"},
                        Case{{"keygen", "--name", "a", "--name", "b"}, "a", "./"}}) {
    Sandbox sb;
    auto k = expect_keygen_report(sb.run(c.args), c.shown);
    auto f = cli::KeyFile::from_json(sb.read(k.pub_path));
    ASSERT_TRUE(f) << c.args.back();
    EXPECT_EQ(f->name, c.name);
  }
}

TEST(Keygen, EveryRunMakesANewKey) {
  Sandbox sb;
  auto a = expect_keygen_report(sb.run({"keygen"}), "./");
  auto b = expect_keygen_report(sb.run({"keygen"}), "./");
  EXPECT_NE(a.key_id, b.key_id);
}

}  // namespace
