#include "dvp/trust.hpp"

#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "dvp/limits.hpp"
#include "support/io.hpp"

namespace dvp {

namespace json = support::json;

namespace {

constexpr std::string_view kTrustDirName = "trust";
constexpr std::string_view kFileName = "keys.json";

const json::Schema kTrustedKeySchema{"TrustedKey",
                                     {{"key_id", json::FieldType::String, true},
                                      {"pubkey", json::FieldType::String, true},
                                      {"name", json::FieldType::String, true},
                                      {"added_at", json::FieldType::I64, true}}};
// keys.json holds nothing but the list; a missing `keys` reads as empty.
const json::Schema kTrustFileSchema{
    "OnDisk", {{"keys", json::FieldType::RecordList, false, &kTrustedKeySchema}}};

}  // namespace

std::string trust_dir_of(const std::string& data_dir) {
  return support::join_path(data_dir, kTrustDirName);
}

Result<std::vector<TrustedKey>> parse_trust_file(std::string_view text) {
  auto rec = json::parse_record(text, kTrustFileSchema);
  if (!rec) return std::unexpected(DvpError::json(rec.error().display()));
  std::vector<TrustedKey> keys;
  for (const auto& k : rec->list("keys"))
    keys.push_back({k.str("key_id"), k.str("pubkey"), k.str("name"), k.i64("added_at")});
  return keys;
}

std::string trust_file_json(const std::vector<TrustedKey>& keys) {
  json::Array list;
  list.reserve(keys.size());
  for (const auto& k : keys) {
    list.emplace_back(json::Object{
        {"key_id", k.key_id}, {"pubkey", k.pubkey}, {"name", k.name}, {"added_at", k.added_at}});
  }
  return json::write_pretty(json::Value(json::Object{{"keys", std::move(list)}}));
}

Result<TrustStore> TrustStore::load(const std::string& data_dir) {
  return load_dir(trust_dir_of(data_dir));
}

Result<TrustStore> TrustStore::load_dir(const std::string& trust_dir) {
  TrustStore store;
  store.path = support::join_path(trust_dir, kFileName);
  auto text = support::read_text_file(*store.path, kTrustStoreCap);
  if (!text) {
    // No file yet is simply an empty store; nothing is created by looking.
    if (text.error().os_code == ENOENT) return store;
    return std::unexpected(io_error(text.error()));
  }
  auto keys = parse_trust_file(*text);
  if (!keys) {
    return std::unexpected(
        DvpError::format(fmt::format("trust/keys.json 解析失败: {}", keys.error().text)));
  }
  // One undecodable key spoils the whole file: a store is never half-trusted.
  for (const auto& k : *keys) {
    if (auto pk = decode_pubkey(k.pubkey); !pk) return std::unexpected(pk.error());
  }
  store.keys = std::move(*keys);
  return store;
}

std::string TrustStore::add(const PublicKey& key, std::string name) {
  TrustedKey rec{key_id_of(key), encode_pubkey(key), std::move(name), support::now_seconds()};
  std::string id = rec.key_id;
  auto same =
      std::find_if(keys.begin(), keys.end(), [&](const TrustedKey& k) { return k.key_id == id; });
  if (same != keys.end()) {
    *same = std::move(rec);
  } else {
    keys.push_back(std::move(rec));
  }
  return id;
}

namespace {

DvpError os_error(int code) {
  return io_error(support::IoError::from_errno(code));
}

// A save killed between creating its temporary file and renaming it leaves the file
// behind; the lock the caller holds means no other save is writing one now.
void remove_stale_temporaries(const std::string& dir, const std::string& file_name) {
  auto names = support::list_dir(dir.empty() ? "." : dir);
  if (!names) return;
  const std::string prefix = file_name + ".tmp-";
  for (const auto& name : *names) {
    if (name.starts_with(prefix)) ::unlink(support::join_path(dir, name).c_str());
  }
}

// Makes the rename itself durable: until the directory is synced, a power loss can bring
// back the old file after the save was reported.
Result<void> sync_dir(const std::string& dir) {
  auto fd = support::open_dir_at(AT_FDCWD, dir.empty() ? "." : dir);
  if (!fd) return std::unexpected(io_error(fd.error()));
  // Some file systems cannot sync a directory at all; nothing more can be done there.
  if (::fsync(fd->get()) != 0 && errno != EINVAL) return std::unexpected(os_error(errno));
  return {};
}

}  // namespace

Result<void> TrustStore::save() const {
  if (!path) return std::unexpected(DvpError::format("信任库无磁盘路径（内存构造），无法保存"));
  const std::string parent = std::filesystem::path(*path).parent_path().string();
  if (!parent.empty()) {
    if (auto made = support::create_dir_all(parent); !made)
      return std::unexpected(io_error(made.error()));
  }
  // Through a link, the file it names is replaced and the link stays.
  auto target = support::through_link(*path);
  if (!target) return std::unexpected(io_error(target.error()));
  const bool through_link = *target != *path;
  // A linked store keeps the permission bits of the file the link names.
  mode_t mode = 0666;
  if (through_link) {
    struct stat st;
    if (::stat(target->c_str(), &st) != 0) return std::unexpected(os_error(errno));
    mode = st.st_mode & 07777;
  }
  const std::filesystem::path target_path(*target);
  const std::string dir = target_path.parent_path().string();
  remove_stale_temporaries(dir, target_path.filename().string());

  const std::string bytes = trust_file_json(keys);
  // Replaced whole by rename, so a crash mid-save leaves the old store or the new one.
  if (auto w = support::write_file_atomic(*target, bytes, mode); !w)
    return std::unexpected(io_error(w.error()));
  if (through_link && ::chmod(target->c_str(), mode) != 0) return std::unexpected(os_error(errno));
  return sync_dir(dir);
}

bool TrustStore::remove(std::string_view key_id) {
  return std::erase_if(keys, [&](const TrustedKey& k) { return k.key_id == key_id; }) > 0;
}

std::optional<PublicKey> TrustStore::resolve(std::string_view key_id) const {
  auto it = std::find_if(keys.begin(), keys.end(),
                         [&](const TrustedKey& k) { return k.key_id == key_id; });
  if (it == keys.end()) return std::nullopt;
  auto pk = decode_pubkey(it->pubkey);
  if (!pk) return std::nullopt;
  return *pk;
}

Result<TrustLock> TrustLock::acquire(const std::string& trust_dir, bool create) {
  if (create) {
    if (auto made = support::create_dir_all(trust_dir); !made)
      return std::unexpected(io_error(made.error()));
  }
  // The directory itself is locked, so no lock file is ever left behind.
  auto dir = support::open_dir_at(AT_FDCWD, trust_dir);
  if (!dir) {
    // Nothing to guard yet; the load that follows reports whatever is wrong.
    const int err = dir.error().os_code;
    if (!create && (err == ENOENT || err == ENOTDIR)) return TrustLock(support::Fd());
    return std::unexpected(io_error(dir.error()));
  }
  while (::flock(dir->get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(io_error(support::IoError::from_errno(errno)));
  }
  return TrustLock(std::move(*dir));
}

Result<bool> v0::update_trust_store(const std::string& data_dir,
                                    const std::function<bool(TrustStore&)>& change) {
  auto lock = TrustLock::acquire(trust_dir_of(data_dir), true);
  if (!lock) return std::unexpected(lock.error());
  auto store = TrustStore::load(data_dir);
  if (!store) return std::unexpected(store.error());
  if (!change(*store)) return false;
  if (auto saved = store->save(); !saved) return std::unexpected(saved.error());
  return true;
}

}  // namespace dvp
