// Feeds arbitrary bytes to the JSON reader: generic values, the pretty writer's round trip,
// and typed reading of the records the tool reads from outside files.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "dvp/format.hpp"
#include "dvp/keyfile.hpp"
#include "support/json.hpp"

namespace {

namespace json = support::json;
// Distance in representable doubles; equal signs only.
std::uint64_t ulps_apart(double a, double b) {
  if (std::signbit(a) != std::signbit(b)) return a == b ? 0 : UINT64_MAX;
  std::uint64_t x;
  std::uint64_t y;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return x > y ? x - y : y - x;
}

// Reading back the writer's text must give the same tree. Doubles may move by a few units
// in the last place: reading is not correctly rounded, so the shortest digits of a double
// need not lead back to exactly that double.
bool same_tree(const json::Value& a, const json::Value& b) {
  if (a.v.index() != b.v.index()) return false;
  if (const auto* d = std::get_if<double>(&a.v)) return ulps_apart(*d, std::get<double>(b.v)) <= 8;
  if (const auto* arr = a.as_array()) {
    const json::Array& other = *b.as_array();
    if (arr->size() != other.size()) return false;
    for (std::size_t i = 0; i < arr->size(); ++i) {
      if (!same_tree((*arr)[i], other[i])) return false;
    }
    return true;
  }
  if (const auto* obj = a.as_object()) {
    const json::Object& other = *b.as_object();
    if (obj->size() != other.size()) return false;
    for (std::size_t i = 0; i < obj->size(); ++i) {
      if ((*obj)[i].first != other[i].first) return false;
      if (!same_tree((*obj)[i].second, other[i].second)) return false;
    }
    return true;
  }
  return std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, json::Array> || std::is_same_v<T, json::Object>) {
          return false;
        } else {
          return x == std::get<T>(b.v);
        }
      },
      a.v);
}

bool has_double(const json::Value& v) {
  if (std::holds_alternative<double>(v.v)) return true;
  if (const auto* arr = v.as_array()) return std::any_of(arr->begin(), arr->end(), has_double);
  if (const auto* obj = v.as_object()) {
    return std::any_of(obj->begin(), obj->end(),
                       [](const auto& member) { return has_double(member.second); });
  }
  return false;
}

void check_position(const json::Error& e, std::string_view input) {
  if (e.message.empty() || e.line < 1 || e.column > input.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto value = json::parse(input); !value) {
    check_position(value.error(), input);
  } else {
    std::string text = json::write_pretty(*value);
    auto again = json::parse(text);
    if (!again) std::abort();  // the writer produced something the reader rejects
    if (!same_tree(*value, *again)) std::abort();
    if (!has_double(*value) && json::write_pretty(*again) != text) std::abort();
  }

  // The records read from outside files; what they read must write back and read again.
  if (auto kf = dvp::parse_key_file(input); !kf) {
    check_position(kf.error(), input);
  } else if (!dvp::parse_key_file(dvp::key_file_json(*kf))) {
    std::abort();
  }
  if (auto block = dvp::SignatureBlock::from_json(input); !block) {
    // The library's error carries the reader's text; the position is checked on the
    // record reader itself.
    if (block.error().kind != dvp::ErrorKind::Json) std::abort();
    auto rec = json::parse_record(input, dvp::kSignatureBlockSchema);
    if (rec) std::abort();
    check_position(rec.error(), input);
  } else if (!dvp::SignatureBlock::from_json(block->to_json())) {
    std::abort();
  }
  return 0;
}
