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

// The value of `entry` (JSON null when missing) as an EntrySpec.
Result<EntrySpec> parse_entry_spec(const support::json::Value& value);
// A manifest from its parsed document, as DvpManifest::parse reads one.
Result<DvpManifest> manifest_from_value(const support::json::Value& value);

struct FileHash {
  std::string path;
  std::string sha256;
};

// The rows of a signature block as a verifier holds them: short texts side by side in one
// buffer, long ones as they were read, and 16 bytes of bookkeeping per row, so that a block
// of many rows costs little more than its own text.
class FileRows {
 public:
  // Room for this many bytes of short texts, so the buffer never moves while rows are added.
  void reserve_text(std::size_t bytes);
  void add(std::string&& path, std::string&& sha256);
  std::size_t size() const { return rows_.size(); }
  std::string_view path(std::size_t i) const { return text(rows_[i].path); }
  std::string_view sha256(std::size_t i) const { return text(rows_[i].sha256); }

  // Keeps one row per path, the last one added, in ascending byte order of paths: the
  // signed digest of each path. Texts of the dropped rows stay in the buffer.
  void keep_last_per_path();
  // After keep_last_per_path: the digest signed for `path`, if any.
  std::optional<std::string_view> find(std::string_view path) const;

 private:
  // A text in `short_` at `at`, or (with kLong set) the long text number `at`.
  struct Text {
    std::uint32_t at = 0;
    std::uint32_t len = 0;
  };
  struct Row {
    Text path;
    Text sha256;
  };
  static constexpr std::uint32_t kLong = 0x80000000U;
  Text keep(std::string&& s);
  std::string_view text(Text t) const;

  std::string short_;
  std::vector<std::string> long_;
  std::vector<Row> rows_;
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
  // A typed-reading failure is a Json error carrying the reader's exact text.
  static Result<SignatureBlock> from_json(std::string_view bytes);
  // The same reading with the rows going to `rows` (in block order); `files` stays empty.
  static Result<SignatureBlock> from_json(std::string_view bytes, FileRows& rows);
};

// signature.json: every field required, `files` a list of FileHash records.
extern const support::json::Schema kSignatureBlockSchema;

std::string canonical_payload(std::string_view manifest_sha256, std::span<const FileHash> rows);
// The same payload from rows held as a verifier holds them.
std::string canonical_payload_of(std::string_view manifest_sha256, const FileRows& rows);

}  // namespace dvp
