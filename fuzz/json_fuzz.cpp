// Feeds arbitrary bytes to the JSON reader: generic values, the pretty writer's round trip,
// skipping (how records pass over members they do not know) against parsing, and typed
// reading of the records the tool reads from outside files.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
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

// The byte offset an error's line and column stand for.
std::size_t offset_of(const json::Error& e, std::string_view input) {
  std::size_t line_start = 0;
  for (std::size_t line = 1; line < e.line; ++line) line_start = input.find('\n', line_start) + 1;
  return line_start + e.column;
}

// The brackets still open at the end of `text`, innermost last. Only asked of text the
// parser read to its end without an error, so strings and brackets are well formed.
std::string open_brackets(std::string_view text) {
  std::string open;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      open += c;
    } else if ((c == ']' || c == '}') && !open.empty()) {
      open.pop_back();
    }
  }
  return open;
}

// Skipping must accept what parsing accepts, and fail where parsing fails with the same
// message at the same place, but for the differences that skip_value in json.cpp lists:
// their texts are what the tool prints for members that records do not know.
void check_skip_agrees(std::string_view input,
                       const std::expected<json::Value, json::Error>& parsed) {
  const auto skipped = json::skip(input);
  auto disagree = [&] {
    std::fprintf(stderr, "json_fuzz: parse: %s; skip: %s\n",
                 parsed ? "accepted" : parsed.error().display().c_str(),
                 skipped ? "accepted" : skipped.error().display().c_str());
    std::abort();
  };
  if (parsed) {
    if (!skipped) disagree();
    return;
  }
  const json::Error& p = parsed.error();
  const std::size_t at = offset_of(p, input);
  const bool control = p.message.starts_with("control character");
  // Depth, UTF-8, surrogate pairs and range are checked by parsing only: skipping goes on
  // past them, so all that can be said is that it does not fail earlier (a control byte, as
  // below, placed before itself: a high surrogate's escape followed by one ends both).
  if (p.message == "recursion limit exceeded" || p.message == "invalid unicode code point" ||
      p.message == "lone leading surrogate in hex escape" ||
      p.message == "unexpected end of hex escape" || p.message == "number out of range") {
    if (!skipped) {
      check_position(skipped.error(), input);
      const bool before_itself = skipped.error().message.starts_with("control character");
      if (offset_of(skipped.error(), input) + (before_itself ? 1 : 0) < at) disagree();
    }
    return;
  }
  if (skipped) disagree();
  std::string message = p.message;
  std::size_t place = at;
  const std::size_t last_text = input.find_last_not_of(" \t\n\r");
  if (control) {
    --place;  // before the byte rather than after it
  } else if (p.message == "trailing comma") {
    message = input[at - 1] == ']' ? "expected value" : "key must be a string";
  } else if (p.message == "EOF while parsing a value" && at == input.size() && !input.empty()) {
    if (std::string_view("-+.eE").find(input.back()) != std::string_view::npos) {
      message = "invalid number";  // the input ends inside a number
    } else if (last_text != std::string_view::npos && input[last_text] == ',' &&
               open_brackets(input).ends_with('{')) {
      message = "EOF while parsing an object";
    }
  }
  const json::Error& s = skipped.error();
  if (s.message != message || offset_of(s, input) != place) disagree();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  const auto value = json::parse(input);
  check_skip_agrees(input, value);
  if (!value) {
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
