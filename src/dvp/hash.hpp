// Package paths, hex text and SHA-256 digests.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "dvp/error.hpp"
#include "support/io.hpp"

namespace dvp {

Result<std::string> normalize_pkg_path(std::string_view text);
bool valid_component(std::string_view text);
std::string to_hex(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);
// Digest of everything read from `fd` in 64 KiB chunks. Takes ownership of `fd` and
// closes it on every path.
std::expected<std::string, support::IoError> sha256_hex_reader(int fd);

}  // namespace dvp
