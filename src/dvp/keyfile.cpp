/*
 * Turns key file records into JSON text and back, checks that the key material in a file really
 * belongs to the key_id it states, and writes a new key as a pair of files. Reading runs from a
 * size-capped read through parse_key_file and the algorithm check to one of two proofs, picked by
 * the KeyUse. Writing builds both records from one SigningKey, and what a record holds decides its
 * text and its file mode. Parsing alone proves nothing about a key; only the read path ties it to
 * its id.
 */
#include "dvp/keyfile.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "dvp/limits.hpp"
#include "support/file.hpp"
#include "support/io.hpp"

namespace dvp {

namespace json = support::json;

namespace {

const json::Schema kKeyFileSchema{"KeyFile",
                                  {{"key_id", json::FieldType::String, true},
                                   {"algorithm", json::FieldType::String, true},
                                   {"secret", json::FieldType::Bool, false},
                                   {"seed", json::FieldType::OptString, false},
                                   {"pubkey", json::FieldType::String, true},
                                   {"name", json::FieldType::String, false},
                                   {"created_at", json::FieldType::I64, false}}};

}  // namespace

// Fields come out in the order they are added here. A record without a seed gets no seed field at
// all, rather than a null one.
std::string key_file_json(const KeyFile& record) {
  json::Object obj{
      {"key_id", record.key_id}, {"algorithm", record.algorithm}, {"secret", record.secret}};
  if (record.seed) obj.emplace_back("seed", *record.seed);
  obj.emplace_back("pubkey", record.pubkey);
  obj.emplace_back("name", record.name);
  obj.emplace_back("created_at", record.created_at);
  return json::write_pretty(json::Value(std::move(obj)));
}

// Checks the shape of the record only: algorithm, key encodings and key_id are taken as text, so a
// caller that needs a usable key must prove them afterwards.
std::expected<KeyFile, json::Error> parse_key_file(std::string_view text) {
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
  if (bytes.size() > kKeyFileCap) return false;
  // Only a JSON object can be one: most files are let go at their first byte.
  const auto first = std::find_if(bytes.begin(), bytes.end(), [](char c) {
    return c != ' ' && c != '\t' && c != '\n' && c != '\r';
  });
  // Empty or all-blank input leaves `first` at the end, which must be tested before it is
  // dereferenced.
  if (first == bytes.end() || *first != '{') return false;
  auto kf = parse_key_file(bytes);
  // The presence of a seed decides, not the `secret` flag, and the seed is not decoded: a damaged
  // one still counts.
  return kf && kf->seed.has_value();
}

namespace {

Result<PublicKey> prove_public(const KeyFile& record, const std::string& path) {
  auto key = decode_pubkey(record.pubkey);
  if (!key) return std::unexpected(DvpError::format("公钥无效: " + key.error().display()));
  // The id is derived again from the key itself, so an edited key_id or a swapped pubkey is
  // refused.
  const std::string derived = key_id_of(*key);
  if (derived != record.key_id)
    return std::unexpected(DvpError::format(fmt::format(
        "key_id 与公钥不匹配（文件 {} 内 key_id={}，公钥派生={}）", path, record.key_id, derived)));
  return *key;
}

// The seed is what signs, so it alone is proven against the key_id the packages will carry.
Result<SigningKey> prove_signing(const KeyFile& record, const std::string& path) {
  if (!record.seed)
    return std::unexpected(
        DvpError::format(fmt::format("{} 不含私钥种子（须用 signing.json）", path)));
  auto key = signing_key_from_seed_b64(*record.seed);
  if (!key) return std::unexpected(DvpError::format("私钥种子无效: " + key.error().display()));
  if (key_id_of(key->public_key) != record.key_id)
    return std::unexpected(DvpError::format(fmt::format("key_id 与私钥不匹配（文件 {}）", path)));
  return *key;
}

}  // namespace

Result<ProvenKey> v0::read_key_file(const std::string& path, KeyUse use) {
  auto text = support::read_text_file(path, kKeyFileCap);
  if (!text) return std::unexpected(io_error(text.error()));
  auto record = parse_key_file(*text);
  if (!record)
    return std::unexpected(
        DvpError::format(fmt::format("密钥文件 {} 解析失败: {}", path, record.error().display())));
  // An exact match: "Ed25519" is refused too.
  if (record->algorithm != "ed25519")
    return std::unexpected(DvpError::format(fmt::format("不支持的算法: {}", record->algorithm)));
  // The record moves into the result first, so from here on the proofs read `out.record`;
  // `*record` is already moved from. For Verify the signing key stays empty.
  ProvenKey out{std::move(*record), {}, std::nullopt};
  if (use == KeyUse::Verify) {
    auto key = prove_public(out.record, path);
    if (!key) return std::unexpected(key.error());
    out.public_key = *key;
  } else {
    auto key = prove_signing(out.record, path);
    if (!key) return std::unexpected(key.error());
    // Taken from the key the seed yields, not from the record's pubkey text, which this branch
    // does not decode.
    out.public_key = key->public_key;
    out.signing_key = *key;
  }
  return out;
}

KeyFileRecords v0::key_file_records(const SigningKey& key, std::string_view name,
                                    std::int64_t created_at) {
  // Positional values, which must follow the order of KeyFile's fields.
  KeyFile signing{key_id_of(key.public_key),     "ed25519",         true,      seed_b64(key),
                  encode_pubkey(key.public_key), std::string(name), created_at};
  // The public record is a copy, so both files share key_id, name and created_at. Dropping the
  // seed also matters to write_key_file, which chooses the mode by it.
  KeyFile pub = signing;
  pub.secret = false;
  pub.seed.reset();
  return {std::move(signing), std::move(pub)};
}

Result<void> v0::write_key_file(const std::string& path, const KeyFile& record) {
  // Never replaces or follows what is at the name, and appears whole or not at all. A
  // signing key file is created 0600 from the start, never wider and narrowed.
  if (auto w = support::write_new_file(path, key_file_json(record), record.seed ? 0600 : 0666); !w)
    return std::unexpected(io_error(w.error()));
  return {};
}

// Key_id "ab" gives ab.signing.json and ab.pub.json.
KeyFilePaths v0::key_file_paths(const std::string& dir, std::string_view key_id) {
  return {support::join_path(dir, fmt::format("{}.signing.json", key_id)),
          support::join_path(dir, fmt::format("{}.pub.json", key_id))};
}

Result<KeyFilePaths> v0::write_key_files(const std::string& dir, const SigningKey& key,
                                         std::string_view name) {
  if (auto made = support::create_dir_all(dir); !made)
    return std::unexpected(io_error(made.error()));
  const KeyFileRecords records = key_file_records(key, name, support::now_seconds());
  KeyFilePaths paths = key_file_paths(dir, records.signing.key_id);
  // The signing file goes first: if it cannot be written, no public file is made for it.
  if (auto w = write_key_file(paths.signing, records.signing); !w)
    return std::unexpected(w.error());
  if (auto w = write_key_file(paths.pub, records.pub); !w) return std::unexpected(w.error());
  return paths;
}

}  // namespace dvp
