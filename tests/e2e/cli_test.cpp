// Help, dispatch and keygen through the real executable.
#include "cli/cli.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "dvp/keyfile.hpp"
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
  auto signing = dvp::parse_key_file(sb.read(k.signing_path));
  auto pub = dvp::parse_key_file(sb.read(k.pub_path));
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
  EXPECT_EQ(dvp::key_file_json(*signing), sb.read(k.signing_path));
  EXPECT_EQ(dvp::key_file_json(*pub), sb.read(k.pub_path));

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
  for (const Case& c :
       {Case{{"keygen", "--name"}, "default", "./"},
        Case{{"keygen", "--name", "--out"}, "--out", "./"},
        Case{{"keygen", "--name", ""}, "", "./"}, Case{{"keygen", "--help"}, "default", "./"},
        Case{{"keygen", "--out", "k", "--name", "发布者 \"一\""}, "发布者 \"一\"", "k/"},
        Case{{"keygen", "--name", "a", "--name", "b"}, "a", "./"}}) {
    Sandbox sb;
    auto k = expect_keygen_report(sb.run(c.args), c.shown);
    auto f = dvp::parse_key_file(sb.read(k.pub_path));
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

// keygen never replaces or follows what already stands at its target names: an existing
// file or link there is a failure of that file's write, and nothing half-written or
// temporary is left. The random source is fixed, so the names are known in advance.
TEST(Keygen, NeverReplacesWhatIsAtItsTargetNames) {
  auto key = dvp::signing_key_from_seed(e2e::fixed_seed());
  ASSERT_TRUE(key.has_value());
  const std::string id = dvp::key_id_of(key->public_key);
  const std::string signing = "k/" + id + ".signing.json", pub = "k/" + id + ".pub.json";
  const std::string exists = "File exists (os error 17)";
  struct Case {
    const char* label;
    std::string planted;  // the name that is taken
    bool as_link;         // by a link to victim (else by a file of its own)
    std::string message;
  };
  for (const Case& c : {Case{"signing file", signing, false, "写私钥文件失败: " + exists},
                        Case{"signing link", signing, true, "写私钥文件失败: " + exists},
                        Case{"public file", pub, false, "写公钥文件失败: " + exists},
                        Case{"public link", pub, true, "写公钥文件失败: " + exists}}) {
    SCOPED_TRACE(c.label);
    Sandbox sb;
    e2e::fix_random(sb);
    sb.write("victim", "victim");
    e2e::fs::create_directories(sb.path("k"));
    if (c.as_link) {
      e2e::fs::create_symlink("../victim", sb.path(c.planted));
    } else {
      sb.write(c.planted, "old");
      ::chmod(sb.path(c.planted).c_str(), 0644);
    }
    e2e::expect_failure(sb.run({"keygen", "--out", "k"}), c.message);
    EXPECT_EQ(sb.read("victim"), "victim");
    EXPECT_EQ(e2e::fs::is_symlink(sb.path(c.planted)), c.as_link);
    std::vector<std::string> left{id + (c.planted == pub ? ".pub.json" : ".signing.json")};
    if (c.planted == pub) {
      // The signing file came first and is complete.
      left.insert(left.begin(), id + ".signing.json");
      auto kf = dvp::parse_key_file(sb.read(signing));
      ASSERT_TRUE(kf.has_value());
      EXPECT_EQ(kf->key_id, id);
    }
    std::sort(left.begin(), left.end());
    // Names only: a link is listed as itself, not as where it points.
    std::vector<std::string> names;
    for (auto& e : e2e::fs::directory_iterator(sb.path("k")))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, left);
    if (!c.as_link) {
      EXPECT_EQ(sb.read(c.planted), "old");
      struct stat st;
      ASSERT_EQ(::stat(sb.path(c.planted).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0644u);
    }
  }
  // A dangling link is taken as well: nothing is created where it points.
  Sandbox sb;
  e2e::fix_random(sb);
  e2e::fs::create_directories(sb.path("k"));
  e2e::fs::create_symlink("../absent", sb.path(signing));
  e2e::expect_failure(sb.run({"keygen", "--out", "k"}), "写私钥文件失败: " + exists);
  EXPECT_FALSE(e2e::fs::exists(sb.path("absent")));
  // With the names free, the fixed key is what keygen reports.
  Sandbox free;
  e2e::fix_random(free);
  auto made = expect_keygen_report(free.run({"keygen"}), "./");
  EXPECT_EQ(made.key_id, id);
}

}  // namespace
