/*
 * Reads a package manifest and a signature block from JSON, writes the block back, and builds the
 * canonical text from a manifest digest and its file rows. The rows come either as a plain list of
 * FileHash or in a FileRows, which packs their short texts into one buffer; both go through the
 * same payload builder, so equal rows give equal bytes. A FileRows is filled by add, then put in
 * order by keep_last_per_path, and only after that can find search it. Parse failures are returned
 * as a DvpError in the Result.
 */
#include "dvp/format.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "dvp/hash.hpp"
#include "support/text.hpp"

namespace dvp {

namespace json = support::json;

namespace {

// Must stay defined ahead of kSignatureBlockSchema, which holds its address for the rows of
// "files".
const json::Schema kFileHashSchema{
    "FileHash",
    {{"path", json::FieldType::String, true}, {"sha256", json::FieldType::String, true}}};

}  // namespace

// These key names are repeated as literals in to_json and block_of; a key renamed in one place
// must be renamed in all three, or a written block no longer reads back.
const json::Schema kSignatureBlockSchema{
    "SignatureBlock",
    {{"algorithm", json::FieldType::String, true},
     {"key_id", json::FieldType::String, true},
     {"pubkey", json::FieldType::String, true},
     {"signed_at", json::FieldType::I64, true},
     {"manifest_sha256", json::FieldType::String, true},
     {"files", json::FieldType::RecordList, true, &kFileHashSchema},
     {"signature", json::FieldType::String, true}}};

// Brings the accepted shapes of "entry" down to two kinds: "a" and ["a"] both become a List
// holding one string, while an object becomes a PlatformMap. Null returns the default EntrySpec,
// and an empty array gives a List with nothing in it. One element that is not a string fails the
// whole value.
Result<EntrySpec> parse_entry_spec(const json::Value& value) {
  EntrySpec parsed;
  if (value.is_null()) return parsed;
  if (const auto* s = value.as_string()) {
    parsed.kind = EntrySpec::Kind::List;
    parsed.list.push_back(*s);
    return parsed;
  }
  if (const auto* arr = value.as_array()) {
    parsed.kind = EntrySpec::Kind::List;
    for (const auto& el : *arr) {
      const auto* s = el.as_string();
      if (!s) return std::unexpected(DvpError::format("entry 数组元素必须为字符串"));
      parsed.list.push_back(*s);
    }
    return parsed;
  }
  if (const auto* obj = value.as_object()) {
    // Parsed objects are already in byte order of their keys; sort anyway so a value
    // built by hand is visited the same way.
    std::vector<const std::pair<std::string, json::Value>*> members;
    // Pointers are sorted instead of the members, since the value is const and its strings need no
    // copy until they are accepted.
    for (const auto& m : *obj) members.push_back(&m);
    std::stable_sort(members.begin(), members.end(),
                     [](auto* a, auto* b) { return a->first < b->first; });
    parsed.kind = EntrySpec::Kind::PlatformMap;
    for (const auto* m : members) {
      const auto* s = m->second.as_string();
      if (!s)
        return std::unexpected(DvpError::format(fmt::format("entry.{} 必须为字符串", m->first)));
      parsed.map.emplace_back(m->first, *s);
    }
    return parsed;
  }
  return std::unexpected(DvpError::format("entry 形态非法（支持字符串/数组/平台映射）"));
}

Result<DvpManifest> DvpManifest::parse(std::string_view bytes) {
  auto value = json::parse(bytes);
  if (!value)
    return std::unexpected(
        DvpError::format(fmt::format("manifest.json 解析失败: {}", value.error().display())));
  return manifest_from_value(*value);
}

// Only a missing or invalid name, a malformed entry or an unsupported integer format is an error.
// A version or min_framework of the wrong type is passed over and leaves its field as it was
// constructed.
Result<DvpManifest> manifest_from_value(const json::Value& value) {
  const json::Value* name = value.is_object() ? value.find("name") : nullptr;
  if (!name || !name->is_string()) return std::unexpected(DvpError::format("manifest 缺少 name"));
  DvpManifest m;
  m.name = std::string(support::trim_ws(*name->as_string()));
  // Checked after trimming, so the name that passes is exactly the one stored.
  if (!valid_component(m.name))
    return std::unexpected(DvpError::format(fmt::format("非法应用名: {}", m.name)));
  if (const auto* v = value.find("version"); v && v->is_string())
    m.version = std::string(support::trim_ws(*v->as_string()));
  const json::Value* entry = value.find("entry");
  auto parsed = parse_entry_spec(entry ? *entry : json::Value());
  if (!parsed) return std::unexpected(parsed.error());
  m.entry = std::move(*parsed);
  if (const auto* dvp = value.find("dvp"); dvp && dvp->is_object()) {
    // Only a plain non-negative integer is tested; anything else passes untested.
    if (const auto* f = dvp->find("format")) {
      if (const auto* n = std::get_if<std::uint64_t>(&f->v); n && *n != kFormatVersion)
        return std::unexpected(DvpError::format(
            fmt::format("不支持的包格式版本: {}（当前支持 {}）", *n, kFormatVersion)));
    }
    if (const auto* mf = dvp->find("min_framework"); mf && mf->is_string()) {
      auto t = support::trim_ws(*mf->as_string());
      // A text of blanks alone counts as not given.
      if (!t.empty()) m.min_framework = std::string(t);
    }
  }
  // Set whatever the manifest held, so it also covers one with no "dvp" object or no "format".
  m.format = kFormatVersion;
  return m;
}

std::string SignatureBlock::to_json() const {
  json::Array rows;
  rows.reserve(files.size());
  for (const auto& f : files)
    rows.emplace_back(json::Object{{"path", f.path}, {"sha256", f.sha256}});
  json::Object obj{{"algorithm", algorithm},
                   {"key_id", key_id},
                   {"pubkey", pubkey},
                   {"signed_at", signed_at},
                   {"manifest_sha256", manifest_sha256},
                   {"files", std::move(rows)},
                   {"signature", signature}};
  return json::write_pretty(json::Value(std::move(obj)));
}

namespace {

// Shared by both from_json overloads. It looks fields up by name without checking them, so the
// record must already have been parsed against kSignatureBlockSchema.
SignatureBlock block_of(json::Record& rec) {
  SignatureBlock b;
  b.algorithm = rec.take_str("algorithm");
  b.key_id = rec.take_str("key_id");
  b.pubkey = rec.take_str("pubkey");
  b.signed_at = rec.i64("signed_at");
  b.manifest_sha256 = rec.take_str("manifest_sha256");
  for (const auto& row : rec.list("files")) b.files.push_back({row.str("path"), row.str("sha256")});
  b.signature = rec.take_str("signature");
  return b;
}

}  // namespace

Result<SignatureBlock> SignatureBlock::from_json(std::string_view bytes) {
  auto rec = json::parse_record(bytes, kSignatureBlockSchema);
  if (!rec) return std::unexpected(DvpError::json(rec.error().display()));
  return block_of(*rec);
}

// Hands each row to `rows` as the parser delivers it, instead of gathering them in a list first.
// Rows are appended in file order, with duplicates, so keep_last_per_path has to run before find.
// On an error, rows already added are not taken back out.
Result<SignatureBlock> SignatureBlock::from_json(std::string_view bytes, FileRows& rows) {
  // Every row text fits in the block's own size.
  rows.reserve_text(bytes.size());
  auto rec =
      json::parse_record(bytes, kSignatureBlockSchema, [&](const json::Field&, json::Record&& row) {
        rows.add(row.take_str("path"), row.take_str("sha256"));
      });
  if (!rec) return std::unexpected(DvpError::json(rec.error().display()));
  return block_of(*rec);
}

namespace {

// Rows are sorted by (path, sha256) as bytes, through their indices; the order they come in
// does not matter.
template <class PathOf, class ShaOf>
std::string build_payload(std::string_view manifest_sha256, std::size_t n, PathOf path_of,
                          ShaOf sha_of) {
  // Sorting indices leaves the caller's rows untouched and lets one builder serve both containers.
  // Duplicate rows are kept, each with its own line.
  std::vector<std::size_t> sorted(n);
  for (std::size_t i = 0; i < n; ++i) sorted[i] = i;
  std::stable_sort(sorted.begin(), sorted.end(), [&](std::size_t a, std::size_t b) {
    const std::string_view pa = path_of(a), pb = path_of(b);
    if (pa != pb) return pa < pb;
    return sha_of(a) < sha_of(b);
  });
  // The exact size when it is more than the usual guess: growing a long payload would hold
  // it twice for a moment.
  std::size_t exact = 11 + manifest_sha256.size();
  // The 11 above is the ten bytes of the "DVP-SIG-1" line plus the newline after the digest; the 2
  // here is a row's tab and newline. With a 64-byte digest and one row of a 30-byte path and a
  // 64-byte hash, exact is 75 + 96 = 171, more than the guess of 160, so 171 is reserved.
  for (std::size_t i = 0; i < n; ++i) exact += path_of(i).size() + sha_of(i).size() + 2;
  std::string out;
  out.reserve(std::max(64 + 96 * n, exact));
  out += "DVP-SIG-1\n";
  out += manifest_sha256;
  out += '\n';
  for (std::size_t i : sorted) {
    out += path_of(i);
    out += '\t';
    out += sha_of(i);
    out += '\n';
  }
  return out;
}

}  // namespace

std::string canonical_payload(std::string_view manifest_sha256, std::span<const FileHash> rows) {
  return build_payload(
      manifest_sha256, rows.size(), [&](std::size_t i) -> std::string_view { return rows[i].path; },
      [&](std::size_t i) -> std::string_view { return rows[i].sha256; });
}

std::string canonical_payload_of(std::string_view manifest_sha256, const FileRows& rows) {
  return build_payload(
      manifest_sha256, rows.size(), [&](std::size_t i) { return rows.path(i); },
      [&](std::size_t i) { return rows.sha256(i); });
}

// Capped because keep never lets short_ grow to kLong bytes, so a larger reservation could not be
// used.
void FileRows::reserve_text(std::size_t bytes) {
  short_.reserve(std::min<std::size_t>(bytes, kLong - 1));
}

FileRows::Text FileRows::keep(std::string&& s) {
  // A long text keeps its own buffer: copying it would hold it twice for a moment.
  constexpr std::size_t kShort = 4096;
  // An offset into short_ must stay below kLong, the bit that marks a text as held in long_. Once
  // short_ has no room left under that limit, even a small text goes to long_.
  if (s.size() <= kShort && short_.size() + s.size() < kLong) {
    Text t{static_cast<std::uint32_t>(short_.size()), static_cast<std::uint32_t>(s.size())};
    short_ += s;
    return t;
  }
  long_.push_back(std::move(s));
  // For a long text, `at` is its index in long_ with the kLong bit set: the first one gets 0 |
  // kLong. The length stays 0 because text takes the size from the string itself.
  return Text{static_cast<std::uint32_t>(long_.size() - 1) | kLong, 0};
}

// The view points into storage owned by this FileRows. Don't hold it across an add, which may move
// the buffer.
std::string_view FileRows::text(Text t) const {
  if (t.at & kLong) return long_[t.at & ~kLong];
  return std::string_view(short_).substr(t.at, t.len);
}

void FileRows::add(std::string&& path, std::string&& sha256) {
  Row r;
  r.path = keep(std::move(path));
  r.sha256 = keep(std::move(sha256));
  rows_.push_back(r);
}

// Leaves the rows sorted by path with no path twice, which is what find relies on; a later add
// breaks that order until this runs again. For example a=1, b=2, a=3 sorts to a=1, a=3, b=2 and
// ends as a=3, b=2. Texts of dropped rows stay in their buffers.
void FileRows::keep_last_per_path() {
  // A stable sort keeps rows of one path in the order they came; the last of them counts.
  std::stable_sort(rows_.begin(), rows_.end(),
                   [&](const Row& a, const Row& b) { return text(a.path) < text(b.path); });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (i + 1 < rows_.size() && text(rows_[i + 1].path) == text(rows_[i].path)) continue;
    // kept never passes i, so the copy overwrites only rows already looked at.
    rows_[kept++] = rows_[i];
  }
  rows_.resize(kept);
  rows_.shrink_to_fit();
}

// Binary search, valid only after keep_last_per_path. lower_bound gives the first row not below
// `path`, which may be a different path or the end, hence the second test.
std::optional<std::string_view> FileRows::find(std::string_view path) const {
  auto it = std::lower_bound(rows_.begin(), rows_.end(), path,
                             [&](const Row& r, std::string_view p) { return text(r.path) < p; });
  if (it == rows_.end() || text(it->path) != path) return std::nullopt;
  return text(it->sha256);
}

}  // namespace dvp
