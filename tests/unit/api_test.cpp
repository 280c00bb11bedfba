// The installable library's interface, used as a consumer uses it: public header only,
// linked against the shared library.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <dvp/dvp.hpp>
#include <filesystem>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common.hpp"

namespace {

namespace fs = std::filesystem;

// A publisher with its own temporary directory and a fresh key pair for each instance. Members
// initialize in declaration order, so id has to stay below key: it is computed from
// key.public_key.
struct Publisher {
  test::TempDir dir;
  dvp::SigningKey key = *dvp::generate_signing_key();
  std::string id = dvp::key_id_of(key.public_key);

  // An artifact directory packed into a package; returns the package path.
  std::string pack(const std::string& manifest) {
    // manifest.json lies inside the packed directory, next to two payload files, while the package
    // goes to out/, beside app/ rather than in it. A second call on the same instance would reuse
    // all these paths.
    dir.write("app/manifest.json", manifest);
    dir.write("app/lib/libhello.so", "library bytes");
    dir.write("app/share/readme.txt", "hello");
    auto packed = dvp::pack_dir(dir.file("app"), key, dir.file("out/app.dvp"));
    // EXPECT rather than ASSERT, because a fatal assertion returns void and this method returns a
    // string. The streamed error is evaluated only when the check fails, so a good result is not
    // asked for its error.
    EXPECT_TRUE(packed) << packed.error().display();
    return dir.file("out/app.dvp");
  }
  dvp::TrustStore trusting() const {
    // Built anew on each call and returned by value, so a caller can change its store without
    // affecting another's.
    dvp::TrustStore store;
    (void)store.add(key.public_key, "publisher");
    return store;
  }
};

TEST(ApiTest, ErrorKindsDisplayTheirOwnTemplates) {
  // Each pair holds an error and its full display text: a prefix chosen by the kind, then the
  // detail. BadSignature is the exception here, since its text is the prefix alone with no colon
  // or detail.
  const std::vector<std::pair<dvp::DvpError, std::string>> cases = {
      {{dvp::ErrorKind::Io, "No such file or directory (os error 2)"},
       "IO 错误: No such file or directory (os error 2)"},
      {{dvp::ErrorKind::Zip, "bad"}, "zip 包损坏: bad"},
      {{dvp::ErrorKind::Json, "bad"}, "JSON 解析失败: bad"},
      {{dvp::ErrorKind::Format, "包内路径为空"}, "包格式错误: 包内路径为空"},
      {{dvp::ErrorKind::UntrustedKey, "3f9c0d2a71b84e55"},
       "签名者密钥不在信任库: 3f9c0d2a71b84e55"},
      {{dvp::ErrorKind::BadSignature, ""}, "签名校验失败"},
      {{dvp::ErrorKind::Tampered, "lib/a.so"}, "文件被篡改: lib/a.so"},
      {{dvp::ErrorKind::Limit, "x"}, "超出解包限制: x"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
  // The macro is expanded in this translation unit while version() answers from the library, so a
  // header and a library of different versions fail here.
  EXPECT_EQ(dvp::version(), DVP_VERSION);
}

TEST(ApiTest, KeyFilesRoundTripAndTheSigningFileIsPrivate) {
  test::TempDir dir;
  auto key = dvp::generate_signing_key();
  ASSERT_TRUE(key);
  // Nothing in this test creates keys/new beforehand, so the write has to make the missing
  // directories itself.
  auto paths = dvp::write_key_files(dir.file("keys/new"), *key, "release");
  ASSERT_TRUE(paths) << paths.error().display();
  const std::string id = dvp::key_id_of(key->public_key);
  EXPECT_EQ(paths->signing, dir.file("keys/new/" + id + ".signing.json"));
  EXPECT_EQ(paths->pub, dir.file("keys/new/" + id + ".pub.json"));
  struct stat st {};
  ASSERT_EQ(::stat(paths->signing.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions: read and write for
  // the owner, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto signing = dvp::read_key_file(paths->signing, dvp::KeyUse::Sign);
  ASSERT_TRUE(signing) << signing.error().display();
  EXPECT_EQ(signing->record.key_id, id);
  EXPECT_EQ(signing->record.name, "release");
  EXPECT_TRUE(signing->record.secret);
  EXPECT_EQ(signing->public_key, key->public_key);
  // Fatal, because the next line dereferences signing_key, which is filled in when the file is
  // read for signing.
  ASSERT_TRUE(signing->signing_key);
  EXPECT_EQ(signing->signing_key->seed, key->seed);

  auto pub = dvp::read_key_file(paths->pub, dvp::KeyUse::Verify);
  ASSERT_TRUE(pub) << pub.error().display();
  EXPECT_EQ(pub->public_key, key->public_key);
  // Both files must carry the same creation time. The two are compared with each other, as the
  // value itself depends on when the test runs.
  EXPECT_EQ(pub->record.created_at, signing->record.created_at);
  EXPECT_FALSE(pub->record.seed);
  EXPECT_FALSE(pub->signing_key);
  // A public key file cannot sign.
  auto cannot = dvp::read_key_file(paths->pub, dvp::KeyUse::Sign);
  ASSERT_FALSE(cannot);
  // error().text is the bare detail; the prefix for the error kind appears only in display().
  EXPECT_EQ(cannot.error().text, paths->pub + " 不含私钥种子（须用 signing.json）");

  auto decoded = dvp::decode_pubkey(dvp::encode_pubkey(key->public_key));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, key->public_key);
}

// The writer never follows or replaces what is at the name: a link planted where the
// signing file goes does not receive the seed, and an existing file keeps its bytes.
TEST(ApiTest, KeyFileWriterRefusesWhatIsAlreadyThere) {
  test::TempDir dir;
  auto key = *dvp::generate_signing_key();
  // Building the records and paths separately from the writing gives the test the exact file
  // names, so it can occupy them before a writer runs.
  const dvp::KeyFileRecords records = dvp::key_file_records(key, "k", 0);
  const dvp::KeyFilePaths paths = dvp::key_file_paths(dir.file("keys"), records.signing.key_id);
  dir.write("victim", "victim");
  dir.write("keys/" + records.pub.key_id + ".pub.json", "mine");
  // The link needs keys/ to exist, which the preceding write of the public file has seen to. Its
  // target is an ordinary file whose bytes would change if a writer followed the link.
  fs::create_symlink(dir.file("victim"), paths.signing);

  // One name is taken by a symbolic link and the other by a regular file; both must give the same
  // error 17, so the link itself counts as an existing file.
  for (const auto& [path, record] :
       {std::pair{paths.signing, records.signing}, std::pair{paths.pub, records.pub}}) {
    auto w = dvp::write_key_file(path, record);
    ASSERT_FALSE(w) << path;
    EXPECT_EQ(w.error().display(), "IO 错误: File exists (os error 17)");
  }
  EXPECT_EQ(dir.read("victim"), "victim");
  EXPECT_EQ(dir.read("keys/" + records.pub.key_id + ".pub.json"), "mine");
  // The call that writes the pair must refuse as well, not just the single-file writer.
  auto again = dvp::write_key_files(dir.file("keys"), key, "k");
  ASSERT_FALSE(again);
  EXPECT_EQ(dir.read("victim"), "victim");
}

TEST(ApiTest, KeyFilesThatDoNotProveThemselvesAreRefused) {
  test::TempDir dir;
  auto a = *dvp::generate_signing_key();
  auto b = *dvp::generate_signing_key();
  auto pa = *dvp::write_key_files(dir.file("a"), a, "a");
  auto pb = *dvp::write_key_files(dir.file("b"), b, "b");
  const std::string id_a = dvp::key_id_of(a.public_key);
  const std::string id_b = dvp::key_id_of(b.public_key);

  // A signing file whose seed belongs to another key than its key_id and pubkey.
  std::string signing_a = dir.read("a/" + id_a + ".signing.json");
  std::string seed_b = dir.read("b/" + id_b + ".signing.json");
  // Cuts the seed text out of the JSON. The searched prefix is 9 characters long, counting its
  // quotes, colon and space, so the slice starts at the value and ends before the next quote. A
  // change in the spacing of the written JSON would break this.
  auto seed_of = [](const std::string& text) {
    auto at = text.find("\"seed\": \"") + 9;
    return text.substr(at, text.find('"', at) - at);
  };
  std::string mixed = signing_a;
  // The count must cover the whole seed text or the JSON would be damaged: 32 bytes in padded
  // base64 take (32 + 2) / 3 * 4 = 44 characters.
  mixed.replace(mixed.find(seed_of(signing_a)), 44, seed_of(seed_b));
  dir.write("mixed.signing.json", mixed);
  // A public file whose key_id was edited.
  std::string edited = dir.read("a/" + id_a + ".pub.json");
  // A key id is 16 characters long, so this swaps one whole id for another. Only the first
  // occurrence is replaced, and the public key stays that of a.
  edited.replace(edited.find(id_a), 16, id_b);
  dir.write("edited.pub.json", edited);
  std::string upper = dir.read("a/" + id_a + ".pub.json");
  // Changes just the case of the first letter, so the algorithm name has to match exactly.
  upper.replace(upper.find("ed25519"), 7, "Ed25519");
  dir.write("upper.pub.json", upper);

  const std::vector<std::tuple<std::string, dvp::KeyUse, std::string>> cases = {
      {"mixed.signing.json", dvp::KeyUse::Sign,
       "包格式错误: key_id 与私钥不匹配（文件 " + dir.file("mixed.signing.json") + "）"},
      {"edited.pub.json", dvp::KeyUse::Verify,
       "包格式错误: key_id 与公钥不匹配（文件 " + dir.file("edited.pub.json") +
           " 内 key_id=" + id_b + "，公钥派生=" + id_a + "）"},
      {"upper.pub.json", dvp::KeyUse::Verify, "包格式错误: 不支持的算法: Ed25519"},
  };
  for (const auto& [name, use, text] : cases) {
    auto read = dvp::read_key_file(dir.file(name), use);
    ASSERT_FALSE(read) << name;
    EXPECT_EQ(read.error().kind, dvp::ErrorKind::Format) << name;
    EXPECT_EQ(read.error().display(), text);
  }
  auto missing = dvp::read_key_file(dir.file("none.pub.json"), dvp::KeyUse::Verify);
  ASSERT_FALSE(missing);
  // A file that cannot be opened is an Io error, unlike the files above, which are readable but
  // have the wrong content.
  EXPECT_EQ(missing.error().kind, dvp::ErrorKind::Io);
}

TEST(ApiTest, VerifyReturnsTheManifestAndRefusesKeysItDoesNotTrust) {
  Publisher p;
  // The input is deliberately untidy: spaces around the name and min_framework, which must come
  // back trimmed, and windows listed ahead of linux.
  const std::string pkg = p.pack(
      R"({"name": " app ", "version": "1.2.0", "entry": {"windows": "./w.dll", "linux": "./l.so"},)"
      R"( "dvp": {"format": 1, "min_framework": " 3.1 "}})");

  auto v = dvp::verify_package(pkg, p.trusting());
  ASSERT_TRUE(v) << v.error().display();
  EXPECT_EQ(v->key_id, p.id);
  const dvp::DvpManifest* m = &v->manifest;
  EXPECT_EQ(m->name, "app");
  EXPECT_EQ(m->version, "1.2.0");
  EXPECT_EQ(m->min_framework, "3.1");
  EXPECT_EQ(m->format, 1u);
  EXPECT_EQ(m->entry.kind, dvp::EntrySpec::Kind::PlatformMap);
  // The map comes back ordered by platform name, not in manifest order, and the paths keep their
  // leading "./".
  const std::vector<std::pair<std::string, std::string>> map = {{"linux", "./l.so"},
                                                                {"windows", "./w.dll"}};
  EXPECT_EQ(m->entry.map, map);

  auto stranger = dvp::verify_package(pkg, dvp::TrustStore{});
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().kind, dvp::ErrorKind::UntrustedKey);
  EXPECT_EQ(stranger.error().text, p.id);

  // A store holding another key under the signer's id.
  dvp::TrustStore impostor;
  // Pushed straight into keys because add() takes a public key and a name, with no way to pair
  // p.id with a foreign key. The id is then found, so the refusal is BadSignature and not
  // UntrustedKey.
  impostor.keys.push_back(
      {p.id, dvp::encode_pubkey(dvp::generate_signing_key()->public_key), "", 0});
  auto refused = dvp::verify_package(pkg, impostor);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, dvp::ErrorKind::BadSignature);
}

// What was checked lands at the destination whole, or nothing does; it must not exist.
TEST(ApiTest, UnpackInstallsTheCheckedFilesCompleteOrNotAtAll) {
  Publisher p;
  // Neither version nor the dvp object is given, and the entries "a" and "b" name no packed file;
  // unpacking must accept all of this.
  const std::string pkg = p.pack(R"({"name": "app", "entry": ["a", "b"]})");
  const std::string dest = p.dir.file("dest/inner");
  auto v = dvp::unpack_package(pkg, dest, p.trusting());
  ASSERT_TRUE(v) << v.error().display();
  EXPECT_EQ(v->manifest.entry.kind, dvp::EntrySpec::Kind::List);
  EXPECT_EQ(v->manifest.entry.list, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(v->key_id, p.id);
  // The manifest is not counted among the files. The two payload files are listed in path order,
  // and "library bytes" is 13 bytes long.
  ASSERT_EQ(v->files.size(), 2u);
  EXPECT_EQ(v->files[0].path, "lib/libhello.so");
  EXPECT_EQ(v->files[0].size, 13u);
  EXPECT_EQ(v->files[1].path, "share/readme.txt");
  EXPECT_EQ(v->files[1].sha256,
            "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");  // "hello"
  EXPECT_EQ(p.dir.read("dest/inner/lib/libhello.so"), "library bytes");
  EXPECT_EQ(p.dir.read("dest/inner/share/readme.txt"), "hello");
  EXPECT_EQ(fs::status(dest).permissions() & fs::perms::others_write, fs::perms::none);

  // Again onto what now exists: refused before the package is read.
  auto again = dvp::unpack_package("no-such.dvp", dest, p.trusting());
  ASSERT_FALSE(again);
  // A missing package would give os error 2, so error 17 shows which check came first.
  EXPECT_EQ(again.error().display(), "IO 错误: File exists (os error 17)");

  auto too_many = dvp::unpack_package(pkg, p.dir.file("dest2"), p.trusting(), {.entries = 3});
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().kind, dvp::ErrorKind::Limit);
  // The limit counts every entry in the package, not just the two payload files: 4 exceeds 3, and
  // the count appears in the message.
  EXPECT_EQ(too_many.error().text, "条目数 4 超上限 3");
  EXPECT_FALSE(fs::exists(p.dir.file("dest2")));
  // No staging directory stays beside the destinations either.
  for (const auto& e : fs::directory_iterator(p.dir.path))
    EXPECT_FALSE(e.path().filename().string().starts_with(".dvp-stage-")) << e.path();
}

TEST(ApiTest, TrustStoreUpdatesAreSavedOnlyWhenTheChangeSaysSo) {
  test::TempDir dir;
  auto a = *dvp::generate_signing_key();
  auto b = *dvp::generate_signing_key();
  const std::string data = dir.file("data");

  // A data directory that does not exist loads as an empty store, and loading must not create it.
  auto empty = dvp::TrustStore::load(data);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->keys.empty());
  EXPECT_FALSE(fs::exists(data));

  // The callback changes the store it is handed but returns false. The call still succeeds,
  // carrying that false, and no keys.json appears.
  auto unchanged = dvp::update_trust_store(data, [&](dvp::TrustStore& s) {
    (void)s.add(a.public_key, "a");
    return false;
  });
  ASSERT_TRUE(unchanged);
  EXPECT_FALSE(*unchanged);
  EXPECT_FALSE(fs::exists(data + "/trust/keys.json"));

  auto added = dvp::update_trust_store(data, [&](dvp::TrustStore& s) {
    (void)s.add(a.public_key, "a");
    (void)s.add(b.public_key, "b");
    (void)s.add(a.public_key, "a again");  // replaces in place
    return true;
  });
  // Two levels of result: the outer one says whether the update worked, the inner one is what the
  // callback returned.
  ASSERT_TRUE(added) << added.error().display();
  EXPECT_TRUE(*added);
  auto loaded = dvp::TrustStore::load(data);
  ASSERT_TRUE(loaded);
  // Three adds leave two keys, since the second add of a takes over its slot at index 0 with the
  // new name and b stays at index 1.
  ASSERT_EQ(loaded->keys.size(), 2u);
  EXPECT_EQ(loaded->keys[0].key_id, dvp::key_id_of(a.public_key));
  EXPECT_EQ(loaded->keys[0].name, "a again");
  EXPECT_EQ(loaded->keys[0].pubkey, dvp::encode_pubkey(a.public_key));
  EXPECT_EQ(loaded->keys[1].name, "b");

  // The result of remove() doubles as the decision to save: true when the key was there, so the
  // shortened store is written.
  auto removed = dvp::update_trust_store(
      data, [&](dvp::TrustStore& s) { return s.remove(dvp::key_id_of(a.public_key)); });
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  loaded = dvp::TrustStore::load(data);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->keys.size(), 1u);
  EXPECT_EQ(loaded->keys[0].name, "b");

  dir.write("bad/trust/keys.json", "{");
  auto bad = dvp::TrustStore::load(dir.file("bad"));
  ASSERT_FALSE(bad);
  // A damaged store is an error, not an empty store, and its kind is Format even though the fault
  // is in the JSON.
  EXPECT_EQ(bad.error().kind, dvp::ErrorKind::Format);
}

}  // namespace
