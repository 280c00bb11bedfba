// Key files: <key_id>.signing.json and <key_id>.pub.json.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "dvp/keyfile.hpp"
#include "dvp/sign.hpp"
#include "support/json.hpp"

namespace cli {

// The record and its limits belong to the package library, which also looks for key files
// among the files it packs.
using dvp::KeyFile;
using dvp::kKeyFileLimit;
using dvp::kKeyFileSchema;

std::expected<KeyFile, std::string> read_key_file(const std::string& path);

struct PubkeyInfo {
  std::string key_id;
  dvp::PublicKey key;
  std::string name;
};
std::expected<PubkeyInfo, std::string> read_pubkey(const std::string& path);

}  // namespace cli
