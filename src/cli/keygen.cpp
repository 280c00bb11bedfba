// keygen and the key files it writes.
#include <fmt/format.h>

#include "cli/cli.hpp"
#include "cli/keyfile.hpp"
#include "dvp/sign.hpp"
#include "support/file.hpp"
#include "support/io.hpp"

namespace cli {

namespace json = support::json;

std::expected<KeyFile, std::string> read_key_file(const std::string& path) {
  auto text = support::read_text_file(path, kKeyFileLimit);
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

  KeyFile signing{key_id, "ed25519", true, dvp::seed_b64(*key), dvp::encode_pubkey(key->public_key),
                  name,   created_at};
  KeyFile pub = signing;
  pub.secret = false;
  pub.seed.reset();

  std::string signing_path = support::join_path(out, key_id + ".signing.json");
  std::string pub_path = support::join_path(out, key_id + ".pub.json");
  // Each file appears whole or not at all, and never replaces or follows what is at its
  // name. A signing key file is created 0600 from the start, never wider and narrowed.
  if (auto w = support::write_new_file(signing_path, signing.to_json(), 0600); !w)
    return std::unexpected(fmt::format("写私钥文件失败: {}", w.error().display()));
  if (auto w = support::write_new_file(pub_path, pub.to_json(), 0666); !w)
    return std::unexpected(fmt::format("写公钥文件失败: {}", w.error().display()));
  return fmt::format("密钥已生成 key_id={}\n  私钥: {}（妥善保管，勿分发）\n  公钥: {}", key_id,
                     signing_path, pub_path);
}

}  // namespace cli
