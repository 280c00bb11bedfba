// keygen and the key files it writes.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "cli/cli.hpp"
#include "cli/keyfile.hpp"
#include "dvp/sign.hpp"
#include "support/io.hpp"

namespace cli {

namespace json = support::json;

namespace {

using FT = json::FieldType;
const json::Schema kKeyFileSchema{"KeyFile",
                                  {{"key_id", FT::String, true},
                                   {"algorithm", FT::String, true},
                                   {"secret", FT::Bool, false},
                                   {"seed", FT::OptString, false},
                                   {"pubkey", FT::String, true},
                                   {"name", FT::String, false},
                                   {"created_at", FT::I64, false}}};

// A signing key file is created 0600 from the start, never created wider and narrowed.
std::expected<void, support::IoError> write_secret_file(const std::string& path,
                                                        std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(support::IoError::from_errno(errno));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(support::IoError::from_errno(e));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return std::unexpected(support::IoError::from_errno(errno));
  return {};
}

}  // namespace

std::string KeyFile::to_json() const {
  json::Object obj{{"key_id", key_id}, {"algorithm", algorithm}, {"secret", secret}};
  if (seed) obj.emplace_back("seed", *seed);
  obj.emplace_back("pubkey", pubkey);
  obj.emplace_back("name", name);
  obj.emplace_back("created_at", created_at);
  return json::write_pretty(json::Value(std::move(obj)));
}

std::expected<KeyFile, json::Error> KeyFile::from_json(std::string_view text) {
  auto rec = json::parse_record(text, kKeyFileSchema);
  if (!rec) return std::unexpected(rec.error());
  KeyFile k;
  k.key_id = rec->str(0);
  k.algorithm = rec->str(1);
  k.secret = rec->boolean(2);
  if (const auto* s = rec->opt_str(3)) k.seed = *s;
  k.pubkey = rec->str(4);
  k.name = rec->str(5);
  k.created_at = rec->i64(6);
  return k;
}

std::expected<KeyFile, std::string> read_key_file(const std::string& path) {
  auto text = support::read_text_file(path);
  if (!text) return std::unexpected(fmt::format("读取 {} 失败: {}", path, text.error().display()));
  auto kf = KeyFile::from_json(*text);
  if (!kf)
    return std::unexpected(fmt::format("密钥文件 {} 解析失败: {}", path, kf.error().display()));
  if (kf->algorithm != "ed25519")
    return std::unexpected(fmt::format("不支持的算法: {}", kf->algorithm));
  return std::move(*kf);
}

std::expected<PubkeyInfo, std::string> read_pubkey(const std::string& path) {
  auto kf = read_key_file(path);
  if (!kf) return std::unexpected(kf.error());
  auto key = dvp::decode_pubkey(kf->pubkey);
  if (!key) return std::unexpected(fmt::format("公钥无效: {}", key.error().display()));
  std::string derived = dvp::key_id_of(*key);
  if (derived != kf->key_id)
    return std::unexpected(fmt::format("key_id 与公钥不匹配（文件 {} 内 key_id={}，公钥派生={}）",
                                       path, kf->key_id, derived));
  return PubkeyInfo{kf->key_id, *key, kf->name};
}

CmdResult cmd_keygen(Args args) {
  std::string name = flag(args, "--name").value_or("default");
  std::string out = flag(args, "--out").value_or(".");
  if (auto made = support::create_dir_all(out); !made)
    return std::unexpected(fmt::format("创建输出目录失败: {}", made.error().display()));
  auto key = dvp::generate_signing_key();
  if (!key) return std::unexpected(fmt::format("生成密钥失败: {}", key.error().display()));
  std::string key_id = dvp::key_id_of(key->public_key);
  std::int64_t created_at = support::now_seconds();

  KeyFile signing{key_id, "ed25519", true, dvp::seed_b64(*key),
                  dvp::encode_pubkey(key->public_key), name, created_at};
  KeyFile pub = signing;
  pub.secret = false;
  pub.seed.reset();

  std::string signing_path = support::join_path(out, key_id + ".signing.json");
  std::string pub_path = support::join_path(out, key_id + ".pub.json");
  if (auto w = write_secret_file(signing_path, signing.to_json()); !w)
    return std::unexpected(fmt::format("写私钥文件失败: {}", w.error().display()));
  if (auto w = support::write_file(pub_path, pub.to_json()); !w)
    return std::unexpected(fmt::format("写公钥文件失败: {}", w.error().display()));
  return fmt::format("密钥已生成 key_id={}\n  私钥: {}（妥善保管，勿分发）\n  公钥: {}", key_id,
                     signing_path, pub_path);
}

}  // namespace cli
