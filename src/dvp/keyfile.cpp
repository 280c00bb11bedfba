#include "dvp/keyfile.hpp"

#include <algorithm>

namespace dvp {

namespace json = support::json;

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
  k.key_id = rec->str("key_id");
  k.algorithm = rec->str("algorithm");
  k.secret = rec->boolean("secret");
  k.seed = rec->opt_str("seed");
  k.pubkey = rec->str("pubkey");
  k.name = rec->str("name");
  k.created_at = rec->i64("created_at");
  return k;
}

bool is_signing_key_file(std::string_view bytes) {
  if (bytes.size() > kKeyFileLimit) return false;
  // Only a JSON object can be one: most files are let go at their first byte.
  const auto first = std::find_if(bytes.begin(), bytes.end(), [](char c) {
    return c != ' ' && c != '\t' && c != '\n' && c != '\r';
  });
  if (first == bytes.end() || *first != '{') return false;
  auto kf = KeyFile::from_json(bytes);
  return kf && kf->seed.has_value();
}

}  // namespace dvp
