// manifest.json, signature.json and the canonical payload.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dvp/error.hpp"
#include "support/json.hpp"

namespace dvp {

inline constexpr std::uint32_t kFormatVersion = 1;

struct EntrySpec {
  enum class Kind { Undeclared, List, PlatformMap };
  Kind kind = Kind::Undeclared;
  std::vector<std::string> list;                         // Kind::List
  std::vector<std::pair<std::string, std::string>> map;  // Kind::PlatformMap, key order

  static Result<EntrySpec> parse(const support::json::Value& value);
};

struct DvpManifest {
  std::string name;
  std::string version;
  EntrySpec entry;
  std::uint32_t format = kFormatVersion;
  std::optional<std::string> min_framework;

  static Result<DvpManifest> parse(std::string_view bytes);
  static Result<DvpManifest> from_value(const support::json::Value& value);
};

struct FileHash {
  std::string path;
  std::string sha256;
};

inline const support::json::Schema kFileHashSchema{
    "FileHash",
    {{"path", support::json::FieldType::String, true},
     {"sha256", support::json::FieldType::String, true}}};

struct SignatureBlock {
  std::string algorithm;
  std::string key_id;
  std::string pubkey;
  std::int64_t signed_at = 0;
  std::string manifest_sha256;
  std::vector<FileHash> files;
  std::string signature;

  // Pretty JSON in field order.
  std::string to_json() const;
  // A typed-reading failure is a Json error carrying the reader's exact text.
  static Result<SignatureBlock> from_json(std::string_view bytes);
};

// signature.json: every field required, `files` a list of FileHash records.
inline const support::json::Schema kSignatureBlockSchema{
    "SignatureBlock",
    {{"algorithm", support::json::FieldType::String, true},
     {"key_id", support::json::FieldType::String, true},
     {"pubkey", support::json::FieldType::String, true},
     {"signed_at", support::json::FieldType::I64, true},
     {"manifest_sha256", support::json::FieldType::String, true},
     {"files", support::json::FieldType::RecordList, true, &kFileHashSchema},
     {"signature", support::json::FieldType::String, true}}};

std::string canonical_payload(std::string_view manifest_sha256, std::span<const FileHash> rows);

}  // namespace dvp
