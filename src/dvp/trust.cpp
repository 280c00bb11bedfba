#include "dvp/trust.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "support/io.hpp"

namespace dvp {

namespace json = support::json;

namespace {

constexpr std::string_view kTrustDirName = "trust";
constexpr std::string_view kFileName = "keys.json";

using FT = json::FieldType;
const json::Schema kTrustedKeySchema{"TrustedKey",
                                     {{"key_id", FT::String, true},
                                      {"pubkey", FT::String, true},
                                      {"name", FT::String, true},
                                      {"added_at", FT::I64, true}}};
// The file's own record holds nothing but the list; a missing `keys` reads as empty.
const json::Schema kOnDiskSchema{"OnDisk", {{"keys", FT::RecordList, false, &kTrustedKeySchema}}};

}  // namespace

std::string trust_dir_of(const std::string& data_dir) {
  return support::join_path(data_dir, kTrustDirName);
}

std::expected<std::vector<TrustedKey>, json::Error> parse_trust_file(std::string_view text) {
  auto rec = json::parse_record(text, kOnDiskSchema);
  if (!rec) return std::unexpected(rec.error());
  std::vector<TrustedKey> keys;
  for (const auto& k : rec->list(0)) keys.push_back({k.str(0), k.str(1), k.str(2), k.i64(3)});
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
  auto text = support::read_text_file(*store.path);
  if (!text) {
    // No file yet is simply an empty store; nothing is created by looking.
    if (text.error().os_code == ENOENT) return store;
    return std::unexpected(DvpError::io(text.error()));
  }
  auto keys = parse_trust_file(*text);
  if (!keys) {
    return std::unexpected(
        DvpError::format(fmt::format("trust/keys.json 解析失败: {}", keys.error().display())));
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

Result<void> TrustStore::save() const {
  if (!path) return std::unexpected(DvpError::format("信任库无磁盘路径（内存构造），无法保存"));
  const std::string parent = std::filesystem::path(*path).parent_path().string();
  if (!parent.empty()) {
    if (auto made = support::create_dir_all(parent); !made)
      return std::unexpected(DvpError::io(made.error()));
  }
  const std::string bytes = trust_file_json(keys);
  // Replaced whole by rename, so a crash mid-save leaves the old store or the new one.
  if (auto w = support::write_file_atomic(*path, bytes, 0666); !w)
    return std::unexpected(DvpError::io(w.error()));
  return {};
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
      return std::unexpected(DvpError::io(made.error()));
  }
  // The directory itself is locked, so no lock file is ever left behind.
  int fd = ::open(trust_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // Nothing to guard yet; the load that follows reports whatever is wrong.
    if (!create && (err == ENOENT || err == ENOTDIR)) return TrustLock(-1);
    return std::unexpected(DvpError::io(support::IoError::from_errno(err)));
  }
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    return std::unexpected(DvpError::io(support::IoError::from_errno(err)));
  }
  return TrustLock(fd);
}

TrustLock::~TrustLock() {
  // Closing the only descriptor releases the lock.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace dvp
