// Key files: <key_id>.signing.json and <key_id>.pub.json. The record (KeyFile), the reader
// that proves a file for its use and the writer are declared with the public interface.
#pragma once

#include <expected>
#include <string_view>

#include "dvp/error.hpp"
#include "support/json.hpp"

namespace dvp {

// The record's text (pretty JSON in field order) and back; a reading failure is the JSON
// reader's own error.
std::string key_file_json(const KeyFile& record);
std::expected<KeyFile, support::json::Error> parse_key_file(std::string_view text);

// Whether the bytes read as a signing key file: a key file record that holds a seed,
// whatever its key or name.
bool is_signing_key_file(std::string_view bytes);

}  // namespace dvp
