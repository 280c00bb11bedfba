// Key files: <key_id>.signing.json and <key_id>.pub.json, as records.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace dvp {

struct KeyFile {
  std::string key_id;
  std::string algorithm;
  bool secret = false;
  std::optional<std::string> seed;
  std::string pubkey;
  std::string name;
  std::int64_t created_at = 0;

  std::string to_json() const;
  static std::expected<KeyFile, support::json::Error> from_json(std::string_view text);
};

inline const support::json::Schema kKeyFileSchema{
    "KeyFile",
    {{"key_id", support::json::FieldType::String, true},
     {"algorithm", support::json::FieldType::String, true},
     {"secret", support::json::FieldType::Bool, false},
     {"seed", support::json::FieldType::OptString, false},
     {"pubkey", support::json::FieldType::String, true},
     {"name", support::json::FieldType::String, false},
     {"created_at", support::json::FieldType::I64, false}}};

// Key files larger than this are refused before they are read.
inline constexpr std::uint64_t kKeyFileLimit = 1024 * 1024;

// Whether the bytes read as a signing key file: a key file record that holds a seed,
// whatever its key or name.
bool is_signing_key_file(std::string_view bytes);

}  // namespace dvp
