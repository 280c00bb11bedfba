// Package writer: artifact directory -> signed .dvp archive.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dvp/error.hpp"
#include "dvp/sign.hpp"

namespace dvp {

struct PackResult {
  std::string name;
  std::string version;
  std::uint64_t files = 0;
};

Result<PackResult> pack_dir(const std::string& dir, const SigningKey& key, const std::string& out);

// (package path, source path) pairs of every artifact file below `dir`.
using FileList = std::vector<std::pair<std::string, std::string>>;
Result<void> collect_files(const std::string& root, const std::string& dir, FileList& list);

}  // namespace dvp
