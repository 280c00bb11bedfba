/*
 * Exercises the trust store on real directories: load reads trust/keys.json below a data
 * directory, add and remove change the list in memory, and save puts it back on disk. Between
 * those steps the tests compare file bytes, modes, links and directory listings, so leftovers and
 * side effects are noticed as well as wrong content. Expected files come from entry_json and
 * file_json, which spell the layout out by hand instead of asking the code under test. The last
 * tests cover TrustLock, which holds a flock on the trust directory.
 */
#include "dvp/trust.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/pkg_fixture.hpp"
#include "support/base64.hpp"
#include "support/io.hpp"
#include "support/json.hpp"

namespace {

namespace fs = std::filesystem;
using dvp::TrustStore;

// A scratch directory removed after each test.
class TrustTest : public ::testing::Test {
 protected:
  std::string at(std::string_view rel) const { return dir_.file(rel); }
  void put(std::string_view rel, std::string_view bytes) const { dir_.write(rel, bytes); }
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  // The iterator throws if the directory does not exist, so callers list only directories they
  // expect to be there.
  std::vector<std::string> listing(std::string_view rel) const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(at(rel))) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  test::TempDir dir_;
};

// Two fixed keys and their texts.
const pkgfx::Signer kA = pkgfx::Signer::generate();
// Both signers are shared by the tests in this program and are never changed, so expected texts
// are built from their accessors instead of being written as literals.
const pkgfx::Signer kB = pkgfx::Signer::generate();

// Inserts the strings as they are, so a name with quotes must arrive already escaped for JSON. The
// text ends at the closing brace; file_json adds the comma or line feed.
std::string entry_json(const std::string& id, const std::string& pub, const std::string& name,
                       std::int64_t added_at) {
  return "    {\n      \"key_id\": \"" + id + "\",\n      \"pubkey\": \"" + pub +
         "\",\n      \"name\": \"" + name + "\",\n      \"added_at\": " + std::to_string(added_at) +
         "\n    }";
}

// With two entries the first is followed by a comma and line feed, the last by a line feed alone.
// An empty list has a form of its own on one line, and neither form ends in a line feed.
std::string file_json(const std::vector<std::string>& entries) {
  if (entries.empty()) return "{\n  \"keys\": []\n}";
  std::string out = "{\n  \"keys\": [\n";
  for (std::size_t i = 0; i < entries.size(); ++i)
    out += entries[i] + (i + 1 < entries.size() ? ",\n" : "\n");
  return out + "  ]\n}";
}

// The shared JSON conformance table holds the trust file's own vectors: each must read
// (and write back) or fail exactly as listed.
TEST(TrustFile, ConformanceVectors) {
  auto text = support::read_file(std::string(DRAVIK_TEST_DATA) + "/json_vectors.json");
  ASSERT_TRUE(text.has_value());
  auto doc = support::json::parse(*text);
  ASSERT_TRUE(doc.has_value()) << doc.error().display();
  int seen = 0;
  // The lookups below are dereferenced without a check, so the table must be well formed: a mode
  // in each vector, and for the chosen ones an id, input_b64, ok, and either output or message.
  for (const auto& v : *doc->as_array()) {
    if (*v.find("mode")->as_string() != "keystore") continue;
    ++seen;
    const std::string& id = *v.find("id")->as_string();
    // Base64 lets a vector hold input that a JSON string could not carry, such as invalid UTF-8.
    auto input = support::base64::decode(*v.find("input_b64")->as_string());
    ASSERT_TRUE(input.has_value()) << id;
    auto keys = dvp::parse_trust_file(*input);
    if (std::get<bool>(v.find("ok")->v)) {
      ASSERT_TRUE(keys.has_value()) << id << ": " << keys.error().display();
      EXPECT_EQ(dvp::trust_file_json(*keys), *v.find("output")->as_string()) << id;
    } else {
      ASSERT_FALSE(keys.has_value()) << id;
      EXPECT_EQ(keys.error().text, *v.find("message")->as_string()) << id;
    }
  }
  // Without this the test would pass on a table that has no keystore vectors, having checked
  // nothing.
  EXPECT_GT(seen, 0);
}

TEST_F(TrustTest, MissingFileIsAnEmptyStoreAndCreatesNothing) {
  auto store = TrustStore::load(at("data"));
  ASSERT_TRUE(store.has_value());
  EXPECT_TRUE(store->keys.empty());
  // The path is filled in even though no file was found, so a later save on this store knows where
  // to write.
  EXPECT_EQ(store->path, at("data") + "/trust/keys.json");
  EXPECT_FALSE(store->resolve(kA.key_id()).has_value());
  EXPECT_FALSE(fs::exists(at("data")));
}

TEST_F(TrustTest, LoadOutcomes) {
  const std::string good_a = entry_json(kA.key_id(), kA.pubkey(), "a", 1);
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;  // display text; empty: loads
    std::size_t keys = 0;
  };
  // Positions in the messages count along the raw text. In the missing-field row the outer object
  // and list open with 10 characters and the entry takes 15, so column 25 is the entry's closing
  // brace, where the lack of pubkey becomes certain. The bad key comes second in one row and first
  // in another, so neither position lets it slip by.
  const std::vector<Case> cases = {
      {"empty object", "{}", "", 0},
      {"empty list", R"({"keys": []})", "", 0},
      {"one key", file_json({good_a}), "", 1},
      {"zero bytes", "",
       "包格式错误: trust/keys.json 解析失败: EOF while parsing a value at line 1 column 0"},
      {"byte-order mark", "\xEF\xBB\xBF{}",
       "包格式错误: trust/keys.json 解析失败: expected value at line 1 column 1"},
      {"missing field", R"({"keys": [{"key_id": "x"}]})",
       "包格式错误: trust/keys.json 解析失败: missing field `pubkey` at line 1 column 25"},
      {"not UTF-8", "{\"keys\": [], \"x\": \"\xFF\"}",
       "IO 错误: stream did not contain valid UTF-8"},
      // One bad key spoils the file even when another key is fine.
      {"pubkey not Base64", file_json({good_a, entry_json("0011223344556677", "???", "b", 2)}),
       "包格式错误: 公钥 base64 解码失败: Invalid symbol 63, offset 0."},
      {"pubkey of 31 bytes",
       file_json(
           {entry_json("0011223344556677", support::base64::encode(std::string(31, 'k')), "b", 2),
            good_a}),
       "包格式错误: 公钥长度非 32 字节"},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same file, so the store loaded next sees that case's bytes alone.
    put("data/trust/keys.json", c.bytes);
    auto store = TrustStore::load(at("data"));
    if (c.error.empty()) {
      ASSERT_TRUE(store.has_value()) << c.name << ": " << store.error().display();
      EXPECT_EQ(store->keys.size(), c.keys) << c.name;
    } else {
      ASSERT_FALSE(store.has_value()) << c.name;
      EXPECT_EQ(store.error().display(), c.error) << c.name;
    }
  }
}

TEST_F(TrustTest, UnreadableFileIsAnIoError) {
  // A directory in the file's place makes reading fail for root too, which removing read
  // permission would not. Such a failure must not be taken for a missing file, which loads as an
  // empty store.
  fs::create_directories(at("data/trust/keys.json"));
  auto store = TrustStore::load(at("data"));
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().display(), "IO 错误: Is a directory (os error 21)");
}

TEST_F(TrustTest, AddAppendsOrReplacesInPlace) {
  // This store has no path and touches no disk; adding and resolving work on the list alone.
  TrustStore store;
  const auto before = support::now_seconds();
  EXPECT_EQ(store.add(kA.key.public_key, "first"), kA.key_id());
  EXPECT_EQ(store.add(kB.key.public_key, "b"), kB.key_id());
  // Adding a known key again updates its name and time but keeps its place, so the list stays at
  // two entries with A at index 0.
  EXPECT_EQ(store.add(kA.key.public_key, "second"), kA.key_id());
  const auto after = support::now_seconds();
  ASSERT_EQ(store.keys.size(), 2u);
  EXPECT_EQ(store.keys[0].key_id, kA.key_id());
  EXPECT_EQ(store.keys[0].pubkey, kA.pubkey());
  EXPECT_EQ(store.keys[0].name, "second");
  // The clock cannot be fixed here, so the time is checked against readings taken on both sides of
  // the calls. All of them may fall in the same second, hence the inclusive bounds.
  EXPECT_GE(store.keys[0].added_at, before);
  EXPECT_LE(store.keys[0].added_at, after);
  EXPECT_EQ(store.keys[1].name, "b");
  EXPECT_EQ(store.resolve(kB.key_id()), kB.key.public_key);
}

// The expected files take added_at from the store that was saved, because the clock supplied it
// and it cannot be written as a literal.
TEST_F(TrustTest, SaveWritesExactBytesAndLoadsBack) {
  auto store = TrustStore::load(at("data"));
  ASSERT_TRUE(store.has_value());
  (void)store->add(kA.key.public_key, "发布方 \"A\"");
  (void)store->add(kB.key.public_key, "");
  ASSERT_TRUE(store->save().has_value());
  // Field order key_id, pubkey, name, added_at; list order kept; no final line feed.
  EXPECT_EQ(
      test::read_file(at("data/trust/keys.json")),
      file_json({entry_json(kA.key_id(), kA.pubkey(), "发布方 \\\"A\\\"", store->keys[0].added_at),
                 entry_json(kB.key_id(), kB.pubkey(), "", store->keys[1].added_at)}));
  // The atomic replacement leaves nothing beside the file.
  EXPECT_EQ(listing("data/trust"), std::vector<std::string>{"keys.json"});

  auto again = TrustStore::load(at("data"));
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(again->keys.size(), 2u);
  // The quotes were escaped in the file and must come back as plain characters.
  EXPECT_EQ(again->keys[0].name, "发布方 \"A\"");
  EXPECT_EQ(again->keys[0].added_at, store->keys[0].added_at);

  ASSERT_TRUE(again->remove(kA.key_id()));
  ASSERT_TRUE(again->save().has_value());
  EXPECT_EQ(test::read_file(at("data/trust/keys.json")),
            file_json({entry_json(kB.key_id(), kB.pubkey(), "", store->keys[1].added_at)}));
  ASSERT_TRUE(again->remove(kB.key_id()));
  ASSERT_TRUE(again->save().has_value());
  // Removing the last key leaves a file with an empty list; the file itself is not deleted.
  EXPECT_EQ(test::read_file(at("data/trust/keys.json")), "{\n  \"keys\": []\n}");
  EXPECT_EQ(listing("data/trust"), std::vector<std::string>{"keys.json"});
}

TEST_F(TrustTest, SaveReplacesTheFileWithPlainCreateMode) {
  put("data/trust/keys.json", "{}");
  ::chmod(at("data/trust/keys.json").c_str(), 0600);
  auto store = TrustStore::load(at("data"));
  ASSERT_TRUE(store.has_value());
  (void)store->add(kA.key.public_key, "a");
  ASSERT_TRUE(store->save().has_value());
  // The umask can be read only by setting it, so it is set to 0 and put back at once. It belongs
  // to the whole process, so files must not be created in between.
  mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(at("data/trust/keys.json").c_str(), &st), 0);
  // With a umask of 022 this expects 0666 & ~022 = 0644. The earlier 0600 is not carried over,
  // unlike in the symbolic link case below.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

// A save killed before its rename leaves a temporary file; the next save (under the lock)
// clears every one of them and nothing else.
TEST_F(TrustTest, SaveRemovesTemporariesOfInterruptedSaves) {
  put("data/trust/keys.json", "{}");
  // The prefix keys.json.tmp- decides what is cleared, even when nothing follows it. The other two
  // names come close: one is a temporary of a different file, the other merely begins like
  // keys.json.
  put("data/trust/keys.json.tmp-123-456", "{\"keys\": [");
  put("data/trust/keys.json.tmp-", "");
  put("data/trust/other.json.tmp-1-2", "kept");
  put("data/trust/keys.jsonx", "kept");
  auto store = TrustStore::load(at("data"));
  ASSERT_TRUE(store.has_value());
  (void)store->add(kA.key.public_key, "a");
  ASSERT_TRUE(store->save().has_value());
  EXPECT_EQ(listing("data/trust"),
            (std::vector<std::string>{"keys.json", "keys.jsonx", "other.json.tmp-1-2"}));
}

// A keys.json that is a symbolic link stays one: the file it names is replaced in its own
// directory and keeps its permission bits; a dangling link is a failure that creates
// nothing.
TEST_F(TrustTest, SaveWritesThroughASymbolicLink) {
  put("real/store.json", file_json({entry_json(kB.key_id(), kB.pubkey(), "b", 1)}));
  // A leftover beside the real file, not beside the link. Its absence from the later listing shows
  // that the clearing happens in the directory of the file being replaced.
  put("real/store.json.tmp-9-9", "");
  ::chmod(at("real/store.json").c_str(), 0640);
  fs::create_directories(at("data/trust"));
  // A relative target is resolved from the directory that holds the link, so two steps up from
  // data/trust lead to the scratch root and then into real.
  fs::create_symlink("../../real/store.json", at("data/trust/keys.json"));
  auto store = TrustStore::load(at("data"));
  ASSERT_TRUE(store.has_value());
  ASSERT_EQ(store->keys.size(), 1u);
  (void)store->add(kA.key.public_key, "a");
  ASSERT_TRUE(store->save().has_value());

  EXPECT_TRUE(fs::is_symlink(at("data/trust/keys.json")));
  // The stored target text must be unchanged; a rename onto the link's own path would have
  // replaced the link with a regular file.
  EXPECT_EQ(fs::read_symlink(at("data/trust/keys.json")), "../../real/store.json");
  auto again = TrustStore::load(at("data"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->keys.size(), 2u);
  struct stat st {};
  ASSERT_EQ(::stat(at("real/store.json").c_str(), &st), 0);
  // The mask also covers the set-id and sticky bits, so none of these may appear on the new file.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(listing("real"), std::vector<std::string>{"store.json"});
  EXPECT_EQ(listing("data/trust"), std::vector<std::string>{"keys.json"});

  fs::create_directories(at("dangling/trust"));
  fs::create_symlink("../../absent/store.json", at("dangling/trust/keys.json"));
  // Loading through a dangling link gives an empty store, the same as a missing file. The problem
  // surfaces at save, which reports ENOENT because the target's directory does not exist and is
  // not created.
  auto empty = TrustStore::load(at("dangling"));
  ASSERT_TRUE(empty.has_value());
  (void)empty->add(kA.key.public_key, "a");
  auto r = empty->save();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "IO 错误: No such file or directory (os error 2)");
  EXPECT_TRUE(fs::is_symlink(at("dangling/trust/keys.json")));
  EXPECT_EQ(listing("dangling/trust"), std::vector<std::string>{"keys.json"});
  EXPECT_FALSE(fs::exists(at("absent")));
}

TEST_F(TrustTest, SaveFailures) {
  // A store that did not come from load has no path, so save has nowhere to write and must say so.
  TrustStore in_memory;
  (void)in_memory.add(kA.key.public_key, "a");
  auto r = in_memory.save();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "包格式错误: 信任库无磁盘路径（内存构造），无法保存");

  // The data directory is a regular file, so the trust directory cannot be made.
  put("file", "x");
  TrustStore blocked;
  // Setting the path by hand skips load, so the error compared below can come only from save.
  blocked.path = at("file/trust/keys.json");
  r = blocked.save();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "IO 错误: Not a directory (os error 20)");
  EXPECT_EQ(test::read_file(at("file")), "x");
}

TEST_F(TrustTest, DuplicatesAndMismatchedIdentifiers) {
  // Both entries claim A's identifier; the second holds B's key.
  put("data/trust/keys.json", file_json({entry_json(kA.key_id(), kA.pubkey(), "1", 1),
                                         entry_json(kA.key_id(), kB.pubkey(), "2", 2),
                                         entry_json("00ff00ff00ff00ff", kB.pubkey(), "3", 3)}));
  // Loading does not compare an identifier with its key, and it keeps duplicates, so all three
  // entries survive.
  auto store = TrustStore::load(at("data"));
  ASSERT_TRUE(store.has_value());
  ASSERT_EQ(store->keys.size(), 3u);
  EXPECT_EQ(store->resolve(kA.key_id()), kA.key.public_key);  // the first one wins
  // B's key is only stored under a wrong identifier, so its true one finds nothing.
  EXPECT_FALSE(store->resolve(kB.key_id()).has_value());
  EXPECT_EQ(store->resolve("00ff00ff00ff00ff"), kB.key.public_key);
  // Identifiers are compared byte for byte.
  std::string upper = kA.key_id();
  // The cast is needed because std::toupper is undefined for negative values other than EOF, which
  // a plain char may hold.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(store->resolve(upper).has_value());
  EXPECT_FALSE(store->remove(upper));

  // Removal takes out every entry with the identifier, not just the one resolve would pick: three
  // entries become one. A second call finds nothing, returns false and leaves the list alone.
  EXPECT_TRUE(store->remove(kA.key_id()));
  ASSERT_EQ(store->keys.size(), 1u);
  EXPECT_EQ(store->keys[0].name, "3");
  EXPECT_FALSE(store->remove(kA.key_id()));
  EXPECT_EQ(store->keys.size(), 1u);
}

TEST(TrustResolve, FirstMatchUndecodableGivesNothing) {
  TrustStore store;
  // Put into the list directly, because load refuses a file that contains such a key.
  store.keys.push_back({kA.key_id(), "not a key", "broken", 0});
  store.keys.push_back({kA.key_id(), kA.pubkey(), "good", 0});
  // The search ends at the first matching identifier. It does not move on to the good entry when
  // that key fails to decode.
  EXPECT_FALSE(store.resolve(kA.key_id()).has_value());
}

TEST_F(TrustTest, LockWithoutCreateMakesNothing) {
  {
    // With false, a missing directory is no error: acquire succeeds and leaves the disk as it was.
    // With true, the directory is made first.
    auto lock = dvp::TrustLock::acquire(at("data/trust"), false);
    ASSERT_TRUE(lock.has_value());
  }
  EXPECT_FALSE(fs::exists(at("data")));
  {
    auto lock = dvp::TrustLock::acquire(at("data/trust"), true);
    ASSERT_TRUE(lock.has_value());
    EXPECT_TRUE(fs::is_directory(at("data/trust")));
  }
  // The lock sits on the directory itself, so no lock file remains after release.
  EXPECT_TRUE(listing("data/trust").empty());

  put("file", "x");
  auto blocked = dvp::TrustLock::acquire(at("file/trust"), true);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().display(), "IO 错误: Not a directory (os error 20)");
}

TEST_F(TrustTest, LockIsExclusiveUntilReleased) {
  fs::create_directories(at("data/trust"));
  // flock belongs to the open file description, so a second descriptor of the same
  // directory competes with the lock even inside one process.
  int probe = ::open(at("data/trust").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(probe, 0);
  {
    auto lock = dvp::TrustLock::acquire(at("data/trust"), false);
    ASSERT_TRUE(lock.has_value());
    // LOCK_NB makes the attempt return at once with EWOULDBLOCK; a blocking call would wait
    // forever, since the holder is this same thread.
    EXPECT_EQ(::flock(probe, LOCK_EX | LOCK_NB), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    auto moved = std::move(*lock);  // the lock travels with the value
    // Moving must neither release the lock nor leave two owners.
    EXPECT_EQ(::flock(probe, LOCK_EX | LOCK_NB), -1);
  }
  // Both the moved-from value and the new owner have been destroyed by now, so the probe gets the
  // lock without waiting.
  EXPECT_EQ(::flock(probe, LOCK_EX | LOCK_NB), 0);
  ::close(probe);
}

}  // namespace
