#include "dvp/hash.hpp"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "support/file.hpp"
#include "support/sha256.hpp"
#include "support/text.hpp"

namespace dvp {

namespace {

bool is_ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Whether valid UTF-8 text is in Normalization Form C. Extractors on some systems write
// names in that form, so two names that differ only in it would land on one file.
bool is_nfc(std::string_view text) {
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return true;
  utf8proc_uint8_t* normal = nullptr;
  const utf8proc_ssize_t len =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                   static_cast<utf8proc_ssize_t>(text.size()), &normal,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  // Text the library cannot take (invalid UTF-8, which was decoded lossily before it got
  // here, or no memory) is not in the form either.
  const bool same = len >= 0 && static_cast<std::size_t>(len) == text.size() &&
                    std::memcmp(normal, text.data(), text.size()) == 0;
  std::free(normal);
  return same;
}

}  // namespace

// The signed payload joins rows as path TAB digest LF without escaping, so a path holding
// a TAB or LF could stand for several rows; a NUL would cut the name the system sees.
Result<void> refuse_control_chars(std::string_view p) {
  const bool control = std::any_of(p.begin(), p.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
  if (!control) return {};
  // Escaped, so the message stays on one line and carries no terminal control codes.
  return std::unexpected(
      DvpError::format(fmt::format("包内路径不得含控制字符: {}", support::debug_escape(p))));
}

Result<std::string> normalize_pkg_path(std::string_view text) {
  const std::string_view p = support::trim_ws(text);
  if (p.empty()) return std::unexpected(DvpError::format("包内路径为空"));
  if (p.front() == '/' || p.front() == '\\') {
    return std::unexpected(DvpError::format(fmt::format("包内路径不得为绝对路径: {}", p)));
  }
  if (p.find('\\') != std::string_view::npos) {
    return std::unexpected(DvpError::format(fmt::format("包内路径必须使用正斜杠: {}", p)));
  }
  if (p.size() >= 2 && p[1] == ':' && is_ascii_letter(p[0])) {
    return std::unexpected(DvpError::format(fmt::format("包内路径不得含盘符: {}", p)));
  }
  // Segments are examined in order: the first bad one decides which message is shown.
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = p.find('/', start);
    const std::string_view seg =
        p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg.empty()) {
      return std::unexpected(DvpError::format(fmt::format("包内路径不得含空段: {}", p)));
    }
    if (seg == "." || seg == "..") {
      return std::unexpected(DvpError::format(fmt::format("包内路径不得含 ./.. 段: {}", p)));
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (auto ok = refuse_control_chars(p); !ok) return std::unexpected(ok.error());
  if (!is_nfc(p)) {
    return std::unexpected(DvpError::format(
        fmt::format("包内路径须为 Unicode NFC 形式: {}", support::debug_escape(p))));
  }
  return std::string(p);
}

bool valid_component(std::string_view text) {
  if (support::trim_ws(text).empty()) return false;
  // The untrimmed text is judged: " app " is a name, and so is " . ".
  if (text == "." || text == "..") return false;
  return text.find_first_of("/\\") == std::string_view::npos;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  const support::Sha256Digest digest = support::sha256(bytes);
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::expected<void, support::IoError> Sha256::start() {
  state_.start();
  return {};
}

std::expected<void, support::IoError> Sha256::update(std::string_view bytes) {
  state_.update(bytes.data(), bytes.size());
  return {};
}

std::expected<std::string, support::IoError> Sha256::finish_hex() {
  const support::Sha256Digest digest = state_.finish();
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

Result<std::string> sha256_hex_reader(int fd) {
  support::Fd owned(fd);
  Sha256 sha;
  if (auto s = sha.start(); !s) return std::unexpected(io_error(s.error()));
  auto read = support::stream_fd(
      owned.get(),
      [&](std::string_view chunk) -> Result<void> {
        if (auto u = sha.update(chunk); !u) return std::unexpected(io_error(u.error()));
        return {};
      },
      [](const support::IoError& e) { return io_error(e); });
  if (!read) return std::unexpected(read.error());
  auto hex = sha.finish_hex();
  if (!hex) return std::unexpected(io_error(hex.error()));
  return std::move(*hex);
}

}  // namespace dvp
