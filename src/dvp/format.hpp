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
  std::vector<std::string> list;                            // Kind::List
  std::vector<std::pair<std::string, std::string>> map;     // Kind::PlatformMap, key order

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
  static std::expected<SignatureBlock, support::json::Error> from_json(std::string_view bytes);
};

std::string canonical_payload(std::string_view manifest_sha256, std::span<const FileHash> rows);

}  // namespace dvp
