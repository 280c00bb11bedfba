// trust add / list / remove through the real executable.
#include "dvp/trust.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "e2e/harness.hpp"
#include "e2e/pkg_fixture.hpp"
#include "support/io.hpp"

namespace {

using e2e::Outcome;
using e2e::Sandbox;
namespace fs = std::filesystem;

const std::string kHelp(cli::kHelpText);
const std::string kAddUsage =
    "用法: dravik-cli trust add <密钥.json> [--name <名称>] [--data-dir <目录>]";
const std::string kRemoveUsage = "用法: dravik-cli trust remove <key_id> [--data-dir <目录>]";

using e2e::expect_failure;
using e2e::expect_report;

struct Entry {
  std::string key_id, pubkey, name;
  std::int64_t added_at;
};

// keys.json as the store writes it.
std::string store_json(const std::vector<Entry>& entries) {
  if (entries.empty()) return "{\n  \"keys\": []\n}";
  std::string out = "{\n  \"keys\": [\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    out += "    {\n      \"key_id\": \"" + e.key_id + "\",\n      \"pubkey\": \"" + e.pubkey +
           "\",\n      \"name\": \"" + e.name +
           "\",\n      \"added_at\": " + std::to_string(e.added_at) + "\n    }" +
           (i + 1 < entries.size() ? ",\n" : "\n");
  }
  return out + "  ]\n}";
}

class Trust : public ::testing::Test {
 protected:
  Outcome trust(std::vector<std::string> args) {
    args.insert(args.begin(), "trust");
    return sb_.run(args);
  }
  // The added_at values of the store, in order (the clock is not ours to fix).
  std::vector<std::int64_t> times(const std::string& data = "data") {
    auto keys = dvp::parse_trust_file(sb_.read(data + "/trust/keys.json"));
    std::vector<std::int64_t> out;
    if (keys)
      for (auto& k : *keys) out.push_back(k.added_at);
    return out;
  }
  ino_t inode(const std::string& rel) {
    struct stat st {};
    ::stat(sb_.path(rel).c_str(), &st);
    return st.st_ino;
  }

  Sandbox sb_;
  pkgfx::Signer a_ = pkgfx::Signer::generate();
  pkgfx::Signer b_ = pkgfx::Signer::generate();
};

// A data directory whose keys.json path is 4095 bytes long: it can be read and the
// directory can be locked, but no longer name fits beside it, so an atomic save cannot
// make its temporary file. (Tests run as root, where permission bits stop nothing.)
std::string long_data_dir() {
  std::string dir = "long";
  const std::size_t want = 4095 - std::string("/trust/keys.json").size();
  while (dir.size() < want) {
    dir += '/';
    dir.append(std::min<std::size_t>(200, want - dir.size()), 'x');
  }
  return dir;
}

// Writes `bytes` to <dir>/trust/keys.json below `root`, one directory at a time, since
// the whole path is too long for a single call from anywhere but the root.
void write_long(const fs::path& root, const std::string& dir, const std::string& bytes) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
  std::string rest = dir + "/trust";
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string seg = rest.substr(0, slash);
    rest = slash == std::string::npos ? "" : rest.substr(slash + 1);
    ::mkdirat(fd, seg.c_str(), 0777);
    int next = ::openat(fd, seg.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
  }
  int f = ::openat(fd, "keys.json", O_WRONLY | O_CREAT | O_TRUNC, 0666);
  EXPECT_EQ(::write(f, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(f);
  ::close(fd);
}

// The tree is too deep for std::filesystem; rm walks it relative to each directory.
void remove_long(const Sandbox& sb) {
  auto r = support::run_process("rm", {"-rf", "long"}, sb.root().string());
  EXPECT_TRUE(r.success()) << r.err;
}

TEST_F(Trust, AddLabelsAndExactFile) {
  sb_.write("a.pub.json", a_.pub_json("发布方 A"));
  sb_.write("b.pub.json", b_.pub_json(""));
  const auto before = support::now_seconds();
  expect_report(trust({"add", "a.pub.json"}), "已授信 " + a_.key_id() + "（发布方 A）");
  // An empty name in the file falls back to the default label.
  expect_report(trust({"add", "b.pub.json"}), "已授信 " + b_.key_id() + "（unnamed）");
  auto t = times();
  ASSERT_EQ(t.size(), 2u);
  for (auto v : t) {
    EXPECT_GE(v, before);
    EXPECT_LE(v, support::now_seconds());
  }
  EXPECT_EQ(sb_.read("data/trust/keys.json"),
            store_json({{a_.key_id(), a_.pubkey(), "发布方 A", t[0]},
                        {b_.key_id(), b_.pubkey(), "unnamed", t[1]}}));
  // No lock file and no temporary file beside the store.
  EXPECT_EQ(e2e::tree(sb_.path("data")), (std::vector<std::string>{"trust/", "trust/keys.json"}));

  // A again: replaced in place under the new label. --name wins over the file's name,
  // even when it is empty.
  expect_report(trust({"add", "a.pub.json", "--name", "second"}),
                "已授信 " + a_.key_id() + "（second）");
  expect_report(trust({"add", "b.pub.json", "--name", ""}), "已授信 " + b_.key_id() + "（）");
  t = times();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(sb_.read("data/trust/keys.json"),
            store_json({{a_.key_id(), a_.pubkey(), "second", t[0]},
                        {b_.key_id(), b_.pubkey(), "", t[1]}}));
  expect_report(trust({"list"}),
                "信任密钥 2 个:\n  " + a_.key_id() + "  second\n  " + b_.key_id() + "  ");
}

TEST_F(Trust, AddTakesOnlyThePublicPartOfASigningKeyFile) {
  support::json::Object o{
      {"key_id", a_.key_id()},         {"algorithm", "ed25519"}, {"secret", true},
      {"seed", dvp::seed_b64(a_.key)}, {"pubkey", a_.pubkey()},  {"name", "签名"},
      {"created_at", std::int64_t{5}}};
  sb_.write("a.signing.json", support::json::write_pretty(support::json::Value(std::move(o))));
  expect_report(trust({"add", "a.signing.json", "--data-dir", "d"}),
                "已授信 " + a_.key_id() + "（签名）");
  EXPECT_EQ(sb_.read("d/trust/keys.json"),
            store_json({{a_.key_id(), a_.pubkey(), "签名", times("d").at(0)}}));
}

TEST_F(Trust, AddFailuresLeaveTheStoreAlone) {
  sb_.write("a.pub.json", a_.pub_json("a"));
  std::string mismatched = a_.pub_json("a");
  mismatched.replace(mismatched.find(a_.key_id()), 16, "0000000000000000");
  sb_.write("bad.pub.json", mismatched);
  for (std::vector<std::string> args :
       {std::vector<std::string>{"add"}, {"add", "--data-dir"}, {"add", "--name", "-x"}}) {
    expect_failure(trust(args), kAddUsage);
  }
  expect_failure(trust({"add", "absent.json"}),
                 "读取 absent.json 失败: No such file or directory (os error 2)");
  // An empty argument counts as the positional one, even as an option's value.
  expect_failure(trust({"add", "--name", "", "a.pub.json"}),
                 "读取  失败: No such file or directory (os error 2)");
  expect_failure(trust({"add", "bad.pub.json"}),
                 "key_id 与公钥不匹配（文件 bad.pub.json 内 key_id=0000000000000000，公钥派生=" +
                     a_.key_id() + "）");
  EXPECT_FALSE(fs::exists(sb_.path("data")));

  sb_.write("broken/trust/keys.json", "{\"keys\": [");
  expect_failure(
      trust({"add", "a.pub.json", "--data-dir", "broken"}),
      "信任库加载失败: 包格式错误: trust/keys.json 解析失败: EOF while parsing a list at "
      "line 1 column 10");
  EXPECT_EQ(sb_.read("broken/trust/keys.json"), "{\"keys\": [");

  sb_.write("plain", "");
  expect_failure(trust({"add", "a.pub.json", "--data-dir", "plain"}),
                 "信任库加载失败: IO 错误: Not a directory (os error 20)");

  const std::string dir = long_data_dir();
  expect_failure(trust({"add", "a.pub.json", "--data-dir", dir}),
                 "信任库保存失败: IO 错误: File name too long (os error 36)");
  remove_long(sb_);
}

TEST_F(Trust, List) {
  expect_report(trust({"list"}), "信任库为空");
  expect_report(trust({"list", "--data-dir", "a/b"}), "信任库为空");
  EXPECT_EQ(e2e::tree(sb_.root()), (std::vector<std::string>{"bin/", "tmp/"}));

  sb_.write("d/trust/keys.json", "{}");
  expect_report(trust({"list", "--data-dir", "d"}), "信任库为空");
  sb_.write("d/trust/keys.json", store_json({{a_.key_id(), a_.pubkey(), "甲", 1},
                                             {"0123456789abcdef", b_.pubkey(), "", 2},
                                             {a_.key_id(), a_.pubkey(), "again", 3}}));
  // Store order, duplicates and all; no check that an identifier fits its key.
  expect_report(trust({"list", "--data-dir", "d"}), "信任密钥 3 个:\n  " + a_.key_id() +
                                                        "  甲\n  0123456789abcdef  \n  " +
                                                        a_.key_id() + "  again");
  sb_.write("d/trust/keys.json", "{\"keys\": [{\"key_id\": \"x\"}]}");
  expect_failure(trust({"list", "--data-dir", "d"}),
                 "信任库加载失败: 包格式错误: trust/keys.json 解析失败: missing field `pubkey` at "
                 "line 1 column 25");
}

TEST_F(Trust, Remove) {
  // Nothing to remove from, and nothing gets created.
  expect_failure(trust({"remove", a_.key_id()}), "key_id 不存在: " + a_.key_id());
  EXPECT_EQ(e2e::tree(sb_.root()), (std::vector<std::string>{"bin/", "tmp/"}));
  for (std::vector<std::string> args :
       {std::vector<std::string>{"remove"}, {"remove", "--data-dir"}}) {
    expect_failure(trust(args), kRemoveUsage);
  }

  const std::string stored = store_json({{a_.key_id(), a_.pubkey(), "1", 1},
                                         {b_.key_id(), b_.pubkey(), "b", 2},
                                         {a_.key_id(), a_.pubkey(), "2", 3}});
  sb_.write("data/trust/keys.json", stored);
  const ino_t ino = inode("data/trust/keys.json");
  std::string upper = a_.key_id();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& id : {upper, std::string("nope"), " " + a_.key_id()}) {
    expect_failure(trust({"remove", id}), "key_id 不存在: " + id);
  }
  // Not rewritten: same bytes, same file.
  EXPECT_EQ(sb_.read("data/trust/keys.json"), stored);
  EXPECT_EQ(inode("data/trust/keys.json"), ino);

  expect_report(trust({"remove", a_.key_id()}), "已移除 " + a_.key_id());
  EXPECT_EQ(sb_.read("data/trust/keys.json"), store_json({{b_.key_id(), b_.pubkey(), "b", 2}}));
  // The first argument not starting with '-' is the identifier, even an option's value.
  expect_failure(trust({"remove", "--data-dir", "data", b_.key_id()}), "key_id 不存在: data");
  expect_report(trust({"remove", b_.key_id(), "--data-dir", "data"}), "已移除 " + b_.key_id());
  EXPECT_EQ(sb_.read("data/trust/keys.json"), "{\n  \"keys\": []\n}");
  EXPECT_EQ(e2e::tree(sb_.path("data")), (std::vector<std::string>{"trust/", "trust/keys.json"}));
}

TEST_F(Trust, RemoveFailuresLeaveTheStoreAlone) {
  sb_.write("d/trust/keys.json", "\xEF\xBB\xBF{}");
  expect_failure(trust({"remove", a_.key_id(), "--data-dir", "d"}),
                 "信任库加载失败: 包格式错误: trust/keys.json 解析失败: expected value at line 1 "
                 "column 1");
  sb_.write("plain", "");
  expect_failure(trust({"remove", a_.key_id(), "--data-dir", "plain"}),
                 "信任库加载失败: IO 错误: Not a directory (os error 20)");

  const std::string dir = long_data_dir();
  const std::string stored = store_json({{a_.key_id(), a_.pubkey(), "a", 1}});
  write_long(sb_.root(), dir, stored);
  expect_failure(trust({"remove", a_.key_id(), "--data-dir", dir}),
                 "信任库保存失败: IO 错误: File name too long (os error 36)");
  // The store is still readable at that path and still holds the key.
  expect_report(trust({"list", "--data-dir", dir}), "信任密钥 1 个:\n  " + a_.key_id() + "  a");
  remove_long(sb_);
}

TEST_F(Trust, UnknownSubcommand) {
  for (std::string sub : {"show", "ADD", "-h"}) {
    expect_failure(trust({sub, "x"}), "未知子命令: " + sub + "\n\n" + kHelp);
  }
  expect_failure(sb_.run({"trust"}), "未知子命令: \n\n" + kHelp);
  expect_failure(trust({""}), "未知子命令: \n\n" + kHelp);
}

// Sixteen processes add sixteen keys to one store at once; the lock makes every one of
// them survive the others' saves.
TEST_F(Trust, ConcurrentAddsLoseNothing) {
  constexpr int kN = 16;
  std::vector<pkgfx::Signer> keys;
  std::string script;
  for (int i = 0; i < kN; ++i) {
    keys.push_back(pkgfx::Signer::generate());
    sb_.write("k" + std::to_string(i) + ".json", keys.back().pub_json("k" + std::to_string(i)));
    script += "( \"$0\" trust add k" + std::to_string(i) + ".json --data-dir shared > out" +
              std::to_string(i) + " 2>&1; echo $? > status" + std::to_string(i) + " ) &\n";
  }
  script += "wait\n";
  auto r = support::run_process("sh", {"-c", script, DRAVIK_EXE}, sb_.root().string());
  ASSERT_TRUE(r.success()) << r.err;
  for (int i = 0; i < kN; ++i) {
    EXPECT_EQ(sb_.read("status" + std::to_string(i)), "0\n") << sb_.read("out" + std::to_string(i));
  }
  auto listed = trust({"list", "--data-dir", "shared"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out.substr(0, listed.out.find('\n')), "信任密钥 16 个:");
  for (int i = 0; i < kN; ++i) {
    EXPECT_NE(listed.out.find("\n  " + keys[i].key_id() + "  k" + std::to_string(i) + "\n"),
              std::string::npos)
        << i;
  }
  EXPECT_EQ(e2e::tree(sb_.path("shared")), (std::vector<std::string>{"trust/", "trust/keys.json"}));
}

// The rename that replaces keys.json only survives a power loss once the directory holding
// it is synced; strace shows the sync of the trust directory after the rename.
TEST_F(Trust, SaveSyncsTheTrustDirectoryAfterTheRename) {
  if (!support::run_process("strace", {"-V"}).success())
    GTEST_SKIP() << "strace is not installed, so the order of the calls cannot be seen";
  sb_.write("a.pub.json", a_.pub_json("a"));
  for (int round = 0; round < 2; ++round) {  // a new store, then a replaced one
    auto r = support::run_process(
        "strace",
        {"-f", "-qq", "-y", "-e", "trace=rename,renameat,renameat2,fsync,fdatasync", "-o", "trace",
         DRAVIK_EXE, "trust", "add", "a.pub.json", "--data-dir", "d"},
        sb_.root().string(), {e2e::kTraced});
    ASSERT_TRUE(r.success()) << r.err;
    const std::string trace = sb_.read("trace");
    const std::string dir_synced = "<" + fs::canonical(sb_.path("d/trust")).string() + ">) = 0";
    bool renamed = false, synced = false;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("rename") != std::string::npos &&
          line.find("/keys.json\"") != std::string::npos)
        renamed = true;
      else if (renamed && line.find("fsync(") != std::string::npos && line.ends_with(dir_synced))
        synced = true;
    }
    EXPECT_TRUE(renamed) << trace;
    EXPECT_TRUE(synced) << trace;
  }
}

// Saves killed at random moments never leave a store that fails to load, and whatever
// temporary files they leave are gone after the next save.
TEST_F(Trust, KilledSavesLeaveAWholeStoreAndTheNextSaveClearsUp) {
  sb_.write("a.pub.json", a_.pub_json("a"));
  sb_.write("b.pub.json", b_.pub_json("b"));
  expect_report(trust({"add", "a.pub.json"}), "已授信 " + a_.key_id() + "（a）");
  const std::string script =
      "i=0\n"
      "while [ $i -lt 60 ]; do\n"
      "  \"$0\" trust add b.pub.json >/dev/null 2>&1 & pid=$!\n"
      "  sleep 0.00$((i % 10))\n"
      "  kill -9 $pid 2>/dev/null; wait $pid 2>/dev/null\n"
      "  \"$0\" trust list >/dev/null 2>list.err || { cat list.err; exit 1; }\n"
      "  i=$((i + 1))\n"
      "done\n";
  auto r = support::run_process("sh", {"-c", script, DRAVIK_EXE}, sb_.root().string());
  ASSERT_TRUE(r.success()) << r.out << r.err;
  expect_report(trust({"add", "b.pub.json"}), "已授信 " + b_.key_id() + "（b）");
  EXPECT_EQ(e2e::tree(sb_.path("data")), (std::vector<std::string>{"trust/", "trust/keys.json"}));
}

}  // namespace
