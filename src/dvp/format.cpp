#include "dvp/format.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "dvp/hash.hpp"
#include "support/text.hpp"

namespace dvp {

namespace json = support::json;

Result<EntrySpec> EntrySpec::parse(const json::Value& value) {
  EntrySpec parsed;
  if (value.is_null()) return parsed;
  if (const auto* s = value.as_string()) {
    parsed.kind = Kind::List;
    parsed.list.push_back(*s);
    return parsed;
  }
  if (const auto* arr = value.as_array()) {
    parsed.kind = Kind::List;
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
    for (const auto& m : *obj) members.push_back(&m);
    std::stable_sort(members.begin(), members.end(),
                     [](auto* a, auto* b) { return a->first < b->first; });
    parsed.kind = Kind::PlatformMap;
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
  return from_value(*value);
}

Result<DvpManifest> DvpManifest::from_value(const json::Value& value) {
  const json::Value* name = value.is_object() ? value.find("name") : nullptr;
  if (!name || !name->is_string()) return std::unexpected(DvpError::format("manifest 缺少 name"));
  DvpManifest m;
  m.name = std::string(support::trim_ws(*name->as_string()));
  if (!valid_component(m.name))
    return std::unexpected(DvpError::format(fmt::format("非法应用名: {}", m.name)));
  if (const auto* v = value.find("version"); v && v->is_string())
    m.version = std::string(support::trim_ws(*v->as_string()));
  const json::Value* entry = value.find("entry");
  auto parsed = EntrySpec::parse(entry ? *entry : json::Value());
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
      if (!t.empty()) m.min_framework = std::string(t);
    }
  }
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

Result<SignatureBlock> SignatureBlock::from_json(std::string_view bytes) {
  auto rec = json::parse_record(bytes, kSignatureBlockSchema);
  if (!rec) return std::unexpected(DvpError::json(rec.error().display()));
  SignatureBlock b;
  b.algorithm = rec->str("algorithm");
  b.key_id = rec->str("key_id");
  b.pubkey = rec->str("pubkey");
  b.signed_at = rec->i64("signed_at");
  b.manifest_sha256 = rec->str("manifest_sha256");
  for (const auto& row : rec->list("files"))
    b.files.push_back({row.str("path"), row.str("sha256")});
  b.signature = rec->str("signature");
  return b;
}

std::string canonical_payload(std::string_view manifest_sha256, std::span<const FileHash> rows) {
  std::vector<const FileHash*> sorted;
  sorted.reserve(rows.size());
  for (const auto& r : rows) sorted.push_back(&r);
  std::stable_sort(sorted.begin(), sorted.end(), [](const FileHash* a, const FileHash* b) {
    if (a->path != b->path) return a->path < b->path;
    return a->sha256 < b->sha256;
  });
  std::string out;
  out.reserve(64 + 96 * rows.size());
  out += "DVP-SIG-1\n";
  out += manifest_sha256;
  out += '\n';
  for (const auto* r : sorted) {
    out += r->path;
    out += '\t';
    out += r->sha256;
    out += '\n';
  }
  return out;
}

}  // namespace dvp
