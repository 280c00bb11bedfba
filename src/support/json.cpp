// JSON reader and pretty writer. The reader makes one left-to-right pass and stops at the
// first error; every error remembers the byte offset it belongs to, and line and column are
// worked out from that offset only when the error leaves the module.
#include "support/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "support/text.hpp"

namespace support::json {

namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kControlInString =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

constexpr std::size_t kUnplaced = SIZE_MAX;

// A reading error. Typed reading raises "missing field" and friends without a place; the
// record being read gives them its reader position once it has looked for its closing bracket.
struct Fault {
  std::string message;
  std::size_t offset = kUnplaced;
};

template <class T>
using Res = std::expected<T, Fault>;
using Status = std::expected<void, Fault>;

#define JSON_TRY(expr)                                    \
  do {                                                    \
    if (auto try_st_ = (expr); !try_st_) {                \
      return std::unexpected(std::move(try_st_.error())); \
    }                                                     \
  } while (0)

// A number literal classified by its text.
struct Number {
  enum class Kind { Unsigned, Negative, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

// True when s * 10 + d does not fit below or at `max`.
template <class T>
bool grows_past(T s, T d, T max) {
  return s >= max / 10 && (s > max / 10 || d > max % 10);
}

// The nearest double to 10^k for k = 0..308.
const std::array<double, 309>& powers_of_ten() {
  static const std::array<double, 309> table = [] {
    std::array<double, 309> t{};
    for (int k = 0; k < 309; ++k) {
      char text[8];
      auto end = fmt::format_to(text, "1e{}", k);
      std::from_chars(text, end, t[static_cast<std::size_t>(k)]);
    }
    return t;
  }();
  return table;
}

void append_double(std::string& out, double d);
std::string debug_quoted(std::string_view text);

// A string quoted in a message is cut after this many bytes (at a character boundary) and
// marked with "…": a value of several MiB must not become a message several times as long.
constexpr std::size_t kShownStringMax = 1024;

std::string shown_part(std::string_view s) {
  if (s.size() <= kShownStringMax) return std::string(s);
  std::size_t cut = kShownStringMax;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut)) + "…";
}

std::string describe(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned:
      return fmt::format("integer `{}`", n.u);
    case Number::Kind::Negative:
      return fmt::format("integer `{}`", n.i);
    case Number::Kind::Float: {
      std::string out = "floating point `";
      append_double(out, n.f);
      out += '`';
      return out;
    }
  }
  return {};
}

Fault invalid_type(std::string_view unexpected, std::string_view expected) {
  return Fault{fmt::format("invalid type: {}, expected {}", unexpected, expected)};
}

Value to_value(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned:
      return Value(n.u);
    case Number::Kind::Negative:
      return Value(n.i);
    case Number::Kind::Float:
      return Value(n.f);
  }
  return Value();
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct Reader {
  std::string_view in;
  std::size_t pos = 0;
  // Nesting left before the limit; the limit trips when this reaches zero.
  std::size_t depth_left = kMaxDepth + 1;
  // Takes the elements of the outer record's lists instead of the list (see ListSink).
  const ListSink* sink = nullptr;
  std::size_t record_depth = 0;  // records open around the reader

  explicit Reader(std::string_view bytes) : in(bytes) {}

  bool at_end() const { return pos >= in.size(); }
  // The byte at the reader, or 0 at the end (0 never matches what callers look for).
  unsigned char peek0() const { return pos < in.size() ? static_cast<unsigned char>(in[pos]) : 0; }

  // Reported just after the bytes consumed so far.
  Fault here(std::string_view message) const { return Fault{std::string(message), pos}; }
  // Reported just after the byte looked at but not consumed (the end when there is none).
  Fault at_peek(std::string_view message) const {
    return Fault{std::string(message), std::min(in.size(), pos + 1)};
  }
  Fault placed(Fault f) const {
    if (f.offset == kUnplaced) f.offset = pos;
    return f;
  }

  // Skips whitespace and returns the next byte without consuming it, or -1 at the end.
  int skip_ws() {
    while (pos < in.size()) {
      unsigned char c = static_cast<unsigned char>(in[pos]);
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
      ++pos;
    }
    return -1;
  }

  // ---- literals and numbers ----

  // null, true or false starting at `c`, consumed; nothing when `c` starts none of them.
  std::optional<Res<Value>> literal(int c) {
    const char* rest = c == 'n' ? "ull" : c == 't' ? "rue" : c == 'f' ? "alse" : nullptr;
    if (rest == nullptr) return std::nullopt;
    ++pos;
    if (auto r = ident(rest); !r) return Res<Value>(std::unexpected(std::move(r.error())));
    return Res<Value>(c == 'n' ? Value() : Value(c == 't'));
  }

  Status ident(std::string_view rest) {
    for (char want : rest) {
      if (at_end()) return std::unexpected(here(kEofValue));
      if (in[pos++] != want) return std::unexpected(here(kExpectedIdent));
    }
    return {};
  }

  // Reads a number whose sign (if any) has been consumed.
  Res<Number> number(bool positive) {
    if (at_end()) return std::unexpected(here(kEofValue));
    unsigned char c = static_cast<unsigned char>(in[pos++]);
    if (c == '0') {
      // Only one leading zero.
      if (is_digit(peek0())) return std::unexpected(at_peek(kInvalidNumber));
      return number_tail(positive, 0);
    }
    if (c < '1' || c > '9') return std::unexpected(here(kInvalidNumber));
    std::uint64_t s = c - '0';
    for (;;) {
      unsigned char d = peek0();
      if (!is_digit(d)) return number_tail(positive, s);
      std::uint64_t digit = d - '0';
      if (grows_past<std::uint64_t>(s, digit, UINT64_MAX)) {
        auto f = long_integer(positive, s);
        if (!f) return std::unexpected(std::move(f.error()));
        return as_float(*f);
      }
      ++pos;
      s = s * 10 + digit;
    }
  }

  static Number as_float(double f) {
    Number n;
    n.kind = Number::Kind::Float;
    n.f = f;
    return n;
  }

  Res<Number> number_tail(bool positive, std::uint64_t s) {
    unsigned char c = peek0();
    if (c == '.' || c == 'e' || c == 'E') {
      auto f = c == '.' ? fraction(positive, s, 0) : exponent(positive, s, 0);
      if (!f) return std::unexpected(std::move(f.error()));
      return as_float(*f);
    }
    Number n;
    if (positive) {
      n.u = s;
      return n;
    }
    // -0 and anything below -2^63 are floats.
    if (s == 0 || s > (std::uint64_t{1} << 63)) return as_float(-static_cast<double>(s));
    n.kind = Number::Kind::Negative;
    n.i = s == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(s);
    return n;
  }

  // Integer digits beyond 64 bits are dropped and scale the value instead.
  Res<double> long_integer(bool positive, std::uint64_t s) {
    std::int64_t exp = 0;
    for (;;) {
      unsigned char c = peek0();
      if (is_digit(c)) {
        ++pos;
        ++exp;
      } else if (c == '.') {
        return fraction(positive, s, exp);
      } else if (c == 'e' || c == 'E') {
        return exponent(positive, s, exp);
      } else {
        return from_parts(positive, s, exp);
      }
    }
  }

  Res<double> fraction(bool positive, std::uint64_t s, std::int64_t exp_before) {
    ++pos;  // '.'
    std::int64_t exp_after = 0;
    while (is_digit(peek0())) {
      std::uint64_t digit = peek0() - '0';
      if (grows_past<std::uint64_t>(s, digit, UINT64_MAX)) {
        // Fraction digits that no longer fit are ignored.
        while (is_digit(peek0())) ++pos;
        return exponent_or_end(positive, s, exp_before + exp_after);
      }
      ++pos;
      s = s * 10 + digit;
      --exp_after;
    }
    if (exp_after == 0) {
      return std::unexpected(at_peek(at_end() ? kEofValue : kInvalidNumber));
    }
    return exponent_or_end(positive, s, exp_before + exp_after);
  }

  Res<double> exponent_or_end(bool positive, std::uint64_t s, std::int64_t exp) {
    unsigned char c = peek0();
    if (c == 'e' || c == 'E') return exponent(positive, s, exp);
    return from_parts(positive, s, exp);
  }

  Res<double> exponent(bool positive, std::uint64_t s, std::int64_t start) {
    ++pos;  // 'e' or 'E'
    bool positive_exp = true;
    if (peek0() == '+') {
      ++pos;
    } else if (peek0() == '-') {
      ++pos;
      positive_exp = false;
    }
    if (at_end()) return std::unexpected(here(kEofValue));
    unsigned char c = static_cast<unsigned char>(in[pos++]);
    if (!is_digit(c)) return std::unexpected(here(kInvalidNumber));
    std::int32_t e = c - '0';
    while (is_digit(peek0())) {
      std::int32_t digit = peek0() - '0';
      ++pos;
      if (grows_past<std::int32_t>(e, digit, INT32_MAX)) {
        // An exponent this long is infinity for a non-zero value, zero otherwise.
        if (s != 0 && positive_exp) return std::unexpected(here(kNumberOutOfRange));
        while (is_digit(peek0())) ++pos;
        return positive ? 0.0 : -0.0;
      }
      e = e * 10 + digit;
    }
    return from_parts(positive, s, positive_exp ? start + e : start - e);
  }

  // Deliberately not correctly rounded: one conversion of the significand, then one
  // multiplication or division by a power of ten. Reading must give the same doubles
  // everywhere the tool's files are read.
  Res<double> from_parts(bool positive, std::uint64_t s, std::int64_t exp) {
    const auto& pow10 = powers_of_ten();
    double f = static_cast<double>(s);
    for (;;) {
      std::uint64_t mag =
          exp < 0 ? 0 - static_cast<std::uint64_t>(exp) : static_cast<std::uint64_t>(exp);
      if (mag < pow10.size()) {
        if (exp >= 0) {
          f *= pow10[mag];
          if (std::isinf(f)) return std::unexpected(here(kNumberOutOfRange));
        } else {
          f /= pow10[mag];
        }
        break;
      }
      if (f == 0) break;
      if (exp >= 0) return std::unexpected(here(kNumberOutOfRange));
      f /= 1e308;
      exp += 308;
    }
    return positive ? f : -f;
  }

  // ---- strings ----

  // Moves to the next quote, backslash or control byte.
  void scan_plain() {
    while (pos < in.size()) {
      unsigned char c = static_cast<unsigned char>(in[pos]);
      if (c == '"' || c == '\\' || c < 0x20) return;
      ++pos;
    }
  }

  Res<std::uint32_t> hex4() {
    if (in.size() - pos < 4) {
      pos = in.size();
      return std::unexpected(here(kEofString));
    }
    std::uint32_t n = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      int v = hex_value(static_cast<unsigned char>(in[pos++]));
      if (v < 0) ok = false;
      n = (n << 4) | static_cast<std::uint32_t>(v & 0xF);
    }
    if (!ok) return std::unexpected(here(kInvalidEscape));
    return n;
  }

  Status unicode_escape(std::string& out) {
    auto first = hex4();
    if (!first) return std::unexpected(std::move(first.error()));
    std::uint32_t n = *first;
    if (n >= 0xDC00 && n <= 0xDFFF) return std::unexpected(here(kLoneSurrogate));
    if (n < 0xD800 || n > 0xDBFF) {
      append_utf8(out, n);
      return {};
    }
    // A high surrogate must be followed by an escaped low surrogate.
    if (at_end()) return std::unexpected(here(kEofString));
    if (in[pos++] != '\\') return std::unexpected(here(kEndOfHexEscape));
    if (at_end()) return std::unexpected(here(kEofString));
    if (in[pos++] != 'u') return std::unexpected(here(kEndOfHexEscape));
    auto second = hex4();
    if (!second) return std::unexpected(std::move(second.error()));
    std::uint32_t low = *second;
    if (low < 0xDC00 || low > 0xDFFF) return std::unexpected(here(kLoneSurrogate));
    append_utf8(out, (((n - 0xD800) << 10) | (low - 0xDC00)) + 0x10000);
    return {};
  }

  Status escape(std::string& out) {
    if (at_end()) return std::unexpected(here(kEofString));
    switch (in[pos++]) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u':
        return unicode_escape(out);
      default:
        return std::unexpected(here(kInvalidEscape));
    }
    return {};
  }

  // Reads a string whose opening quote has been consumed.
  Status string(std::string& out) {
    out.clear();
    std::size_t start = pos;
    for (;;) {
      scan_plain();
      if (at_end()) return std::unexpected(here(kEofString));
      char c = in[pos];
      if (c == '"') {
        out.append(in.substr(start, pos - start));
        ++pos;
        // Checked once the whole string is known, so other string errors come first.
        if (!is_valid_utf8(out)) return std::unexpected(here(kInvalidCodePoint));
        return {};
      }
      if (c == '\\') {
        out.append(in.substr(start, pos - start));
        ++pos;
        JSON_TRY(escape(out));
        start = pos;
        continue;
      }
      ++pos;
      return std::unexpected(here(kControlInString));
    }
  }

  // Passes over a string whose opening quote has been consumed. Only the escape syntax
  // and control bytes are checked, and a control byte is reported before itself.
  Status skip_string() {
    for (;;) {
      scan_plain();
      if (at_end()) return std::unexpected(here(kEofString));
      char c = in[pos];
      if (c == '"') {
        ++pos;
        return {};
      }
      if (c != '\\') return std::unexpected(here(kControlInString));
      ++pos;
      if (at_end()) return std::unexpected(here(kEofString));
      switch (in[pos++]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          break;
        case 'u': {
          auto n = hex4();
          if (!n) return std::unexpected(std::move(n.error()));
          break;
        }
        default:
          return std::unexpected(here(kInvalidEscape));
      }
    }
  }

  // ---- skipping values that nobody reads ----

  // Number syntax only; a sign, if any, has been consumed. Range is not checked.
  Status skip_number() {
    unsigned char c = at_end() ? 0 : static_cast<unsigned char>(in[pos++]);
    if (c == '0') {
      if (is_digit(peek0())) return std::unexpected(at_peek(kInvalidNumber));
    } else if (c >= '1' && c <= '9') {
      while (is_digit(peek0())) ++pos;
    } else {
      return std::unexpected(here(kInvalidNumber));
    }
    if (peek0() == '.') {
      ++pos;
      if (!is_digit(peek0())) return std::unexpected(at_peek(kInvalidNumber));
      while (is_digit(peek0())) ++pos;
    }
    if (peek0() == 'e' || peek0() == 'E') {
      ++pos;
      if (peek0() == '+' || peek0() == '-') ++pos;
      unsigned char d = at_end() ? 0 : static_cast<unsigned char>(in[pos++]);
      if (!is_digit(d)) return std::unexpected(here(kInvalidNumber));
      while (is_digit(peek0())) ++pos;
    }
    return {};
  }

  // Skips one value of any depth without recursion: the open brackets live on a stack of
  // bytes, so unread members may nest as deep as they like. Otherwise it accepts what
  // value() accepts, and fails where value() fails with the same message, except that:
  // strings are not checked for UTF-8 or for paired surrogates, nor numbers for range; a
  // control byte in a string is placed before itself; a comma before a closing bracket is
  // "expected value" in a list and "key must be a string" in an object; the input ending
  // inside a number is "invalid number", and ending after a comma in an object is
  // "EOF while parsing an object". Record errors show these texts, so they stay.
  Status skip_value() {
    std::string open;  // enclosing brackets, innermost last
    for (;;) {
      int c = skip_ws();
      bool opened = false;
      if (auto lit = literal(c)) {
        JSON_TRY(*lit);
      } else {
        switch (c) {
          case -1:
            return std::unexpected(at_peek(kEofValue));
          case '-':
            ++pos;
            JSON_TRY(skip_number());
            break;
          case '"':
            ++pos;
            JSON_TRY(skip_string());
            break;
          case '[':
          case '{':
            ++pos;
            open += static_cast<char>(c);
            opened = true;
            break;
          default:
            if (!is_digit(c)) return std::unexpected(at_peek(kExpectedValue));
            JSON_TRY(skip_number());
        }
      }
      if (!opened && open.empty()) return {};
      // After a value: a comma, or closing brackets. Right after an opening bracket: an
      // immediate close, or the first member.
      bool after_value = !opened;
      for (;;) {
        char frame = open.back();
        int d = skip_ws();
        if (d == ',' && after_value) {
          ++pos;
          break;
        }
        if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
          ++pos;
          open.pop_back();
          if (open.empty()) return {};
          after_value = true;
          continue;
        }
        if (d < 0) return std::unexpected(at_peek(frame == '[' ? kEofList : kEofObject));
        if (after_value) {
          return std::unexpected(
              at_peek(frame == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd));
        }
        break;
      }
      if (open.back() == '{') {
        int k = skip_ws();
        if (k < 0) return std::unexpected(at_peek(kEofObject));
        if (k != '"') return std::unexpected(at_peek(kKeyMustBeString));
        ++pos;
        JSON_TRY(skip_string());
        JSON_TRY(colon());
      }
    }
  }

  // ---- containers ----

  Status colon() {
    int c = skip_ws();
    if (c == ':') {
      ++pos;
      return {};
    }
    return std::unexpected(at_peek(c < 0 ? kEofObject : kExpectedColon));
  }

  // Moves to the next element of an array; false at the closing bracket (not consumed).
  Res<bool> next_element(bool& first) {
    int c = skip_ws();
    if (c < 0) return std::unexpected(at_peek(kEofList));
    if (c == ']') return false;
    if (c == ',' && !first) {
      ++pos;
      int d = skip_ws();
      if (d == ']') return std::unexpected(at_peek(kTrailingComma));
      if (d < 0) return std::unexpected(at_peek(kEofValue));
      return true;
    }
    if (!first) return std::unexpected(at_peek(kExpectedListCommaOrEnd));
    first = false;
    return true;
  }

  // Reads the next member's key; false at the closing brace (not consumed).
  Res<bool> next_key(bool& first, std::string& key) {
    int c = skip_ws();
    if (c == '}') return false;
    if (c < 0) return std::unexpected(at_peek(kEofObject));
    if (c == ',' && !first) {
      ++pos;
      c = skip_ws();
    } else if (first) {
      first = false;
    } else {
      return std::unexpected(at_peek(kExpectedObjectCommaOrEnd));
    }
    if (c == '"') {
      ++pos;
      JSON_TRY(string(key));
      return true;
    }
    if (c == '}') return std::unexpected(at_peek(kTrailingComma));
    if (c < 0) return std::unexpected(at_peek(kEofValue));
    return std::unexpected(at_peek(kKeyMustBeString));
  }

  Status end_array() {
    int c = skip_ws();
    if (c == ']') {
      ++pos;
      return {};
    }
    if (c == ',') {
      ++pos;
      bool comma_then_close = skip_ws() == ']';
      return std::unexpected(at_peek(comma_then_close ? kTrailingComma : kTrailingCharacters));
    }
    return std::unexpected(at_peek(c < 0 ? kEofList : kTrailingCharacters));
  }

  Status end_object() {
    int c = skip_ws();
    if (c == '}') {
      ++pos;
      return {};
    }
    if (c == ',') return std::unexpected(at_peek(kTrailingComma));
    return std::unexpected(at_peek(c < 0 ? kEofObject : kTrailingCharacters));
  }

  // Runs `body` inside a bracket at the reader, then closes the bracket. The body's own
  // error wins over the closing one; an unplaced error takes the position after closing.
  template <class T, class Body>
  Res<T> nested(char bracket, Body body) {
    if (--depth_left == 0) return std::unexpected(at_peek(kRecursionLimit));
    ++pos;
    Res<T> ret = body();
    ++depth_left;
    Status end = bracket == '[' ? end_array() : end_object();
    if (!ret) return std::unexpected(placed(std::move(ret.error())));
    if (!end) return std::unexpected(placed(std::move(end.error())));
    return ret;
  }

  Status end_of_input() {
    if (skip_ws() >= 0) return std::unexpected(at_peek(kTrailingCharacters));
    return {};
  }

  // The error for a value of the wrong JSON type, read far enough to name it.
  Fault wrong_type(std::string_view expected) {
    Fault f;
    switch (peek0()) {
      case 'n':
        ++pos;
        if (auto st = ident("ull"); !st) return st.error();
        f = invalid_type("null", expected);
        break;
      case 't':
        ++pos;
        if (auto st = ident("rue"); !st) return st.error();
        f = invalid_type("boolean `true`", expected);
        break;
      case 'f':
        ++pos;
        if (auto st = ident("alse"); !st) return st.error();
        f = invalid_type("boolean `false`", expected);
        break;
      case '"': {
        ++pos;
        std::string s;
        if (auto st = string(s); !st) return st.error();
        f = invalid_type("string " + debug_quoted(shown_part(s)), expected);
        break;
      }
      case '[':
        f = invalid_type("sequence", expected);
        break;
      case '{':
        f = invalid_type("map", expected);
        break;
      default: {
        unsigned char c = peek0();
        if (c != '-' && !is_digit(c)) return at_peek(kExpectedValue);
        if (c == '-') ++pos;
        auto n = number(c != '-');
        if (!n) return n.error();
        f = invalid_type(describe(*n), expected);
      }
    }
    return placed(std::move(f));
  }

  // ---- generic values ----

  Res<Value> value() {
    int c = skip_ws();
    if (auto lit = literal(c)) return std::move(*lit);
    switch (c) {
      case -1:
        return std::unexpected(at_peek(kEofValue));
      case '"': {
        ++pos;
        std::string s;
        JSON_TRY(string(s));
        return Value(std::move(s));
      }
      case '[':
        return nested<Value>('[', [this]() -> Res<Value> { return array(); });
      case '{':
        return nested<Value>('{', [this]() -> Res<Value> { return object(); });
      default:
        break;
    }
    if (c != '-' && !is_digit(c)) return std::unexpected(at_peek(kExpectedValue));
    if (c == '-') ++pos;
    auto n = number(c != '-');
    if (!n) return std::unexpected(std::move(n.error()));
    return to_value(*n);
  }

  Res<Value> array() {
    Array items;
    bool first = true;
    for (;;) {
      auto more = next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return Value(std::move(items));
      auto v = value();
      if (!v) return std::unexpected(std::move(v.error()));
      items.push_back(std::move(*v));
    }
  }

  // Calls `each(key)` for every member of an object whose '{' is consumed, with the
  // reader right after the key: `each` reads the colon and the value.
  template <class Each>
  Status each_member(Each each) {
    bool first = true;
    std::string key;
    for (;;) {
      auto more = next_key(first, key);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
      JSON_TRY(each(key));
    }
  }

  Res<Value> object() {
    Object members;
    JSON_TRY(each_member([&](std::string& key) -> Status {
      JSON_TRY(colon());
      auto v = value();
      if (!v) return std::unexpected(std::move(v.error()));
      members.emplace_back(std::move(key), std::move(*v));
      return {};
    }));
    // Sorting once at the end keeps big objects linear-logarithmic. A stable sort leaves
    // repeated keys in input order, and the last of them wins.
    std::stable_sort(members.begin(), members.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
      if (kept != i) members[kept] = std::move(members[i]);
      ++kept;
    }
    members.erase(members.begin() + static_cast<std::ptrdiff_t>(kept), members.end());
    return Value(std::move(members));
  }

  // ---- typed records ----

  Res<FieldValue> string_field() {
    int c = skip_ws();
    if (c < 0) return std::unexpected(at_peek(kEofValue));
    if (c != '"') return std::unexpected(wrong_type("a string"));
    ++pos;
    std::string s;
    JSON_TRY(string(s));
    return FieldValue(std::move(s));
  }

  Res<FieldValue> bool_field() {
    int c = skip_ws();
    if (c < 0) return std::unexpected(at_peek(kEofValue));
    if (c == 't' || c == 'f') {
      ++pos;
      JSON_TRY(ident(c == 't' ? "rue" : "alse"));
      return FieldValue(c == 't');
    }
    return std::unexpected(wrong_type("a boolean"));
  }

  Res<FieldValue> i64_field() {
    int c = skip_ws();
    if (c < 0) return std::unexpected(at_peek(kEofValue));
    if (c != '-' && !is_digit(c)) return std::unexpected(wrong_type("i64"));
    if (c == '-') ++pos;
    auto n = number(c != '-');
    if (!n) return std::unexpected(std::move(n.error()));
    switch (n->kind) {
      case Number::Kind::Negative:
        return FieldValue(n->i);
      case Number::Kind::Unsigned:
        if (n->u <= static_cast<std::uint64_t>(INT64_MAX)) {
          return FieldValue(static_cast<std::int64_t>(n->u));
        }
        return std::unexpected(
            here(fmt::format("invalid value: integer `{}`, expected i64", n->u)));
      case Number::Kind::Float:
        break;
    }
    return std::unexpected(placed(invalid_type(describe(*n), "i64")));
  }

  Res<FieldValue> list_field(const Field& list) {
    int c = skip_ws();
    if (c < 0) return std::unexpected(at_peek(kEofValue));
    if (c != '[') return std::unexpected(wrong_type("a sequence"));
    const ListSink* to = record_depth == 1 ? sink : nullptr;
    return nested<FieldValue>('[', [&]() -> Res<FieldValue> {
      std::vector<Record> rows;
      bool first = true;
      for (;;) {
        auto more = next_element(first);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return FieldValue(std::move(rows));
        auto row = record(*list.element);
        if (!row) return std::unexpected(std::move(row.error()));
        if (to != nullptr) {
          (*to)(list, std::move(*row));
        } else {
          rows.push_back(std::move(*row));
        }
      }
    });
  }

  Res<FieldValue> field(const Field& f) {
    switch (f.type) {
      case FieldType::String:
        return string_field();
      case FieldType::OptString:
        if (skip_ws() == 'n') {
          ++pos;
          JSON_TRY(ident("ull"));
          return FieldValue();
        }
        return string_field();
      case FieldType::Bool:
        return bool_field();
      case FieldType::I64:
        return i64_field();
      case FieldType::RecordList:
        if (f.element == nullptr) return std::unexpected(here(kExpectedValue));
        return list_field(f);
    }
    return std::unexpected(here(kExpectedValue));
  }

  static Record defaults(const Schema& s) {
    Record rec;
    rec.schema = &s;
    rec.fields.reserve(s.fields.size());
    for (const Field& f : s.fields) {
      switch (f.type) {
        case FieldType::String:
          rec.fields.emplace_back(std::string());
          break;
        case FieldType::OptString:
          rec.fields.emplace_back(std::monostate());
          break;
        case FieldType::Bool:
          rec.fields.emplace_back(false);
          break;
        case FieldType::I64:
          rec.fields.emplace_back(std::int64_t{0});
          break;
        case FieldType::RecordList:
          rec.fields.emplace_back(std::vector<Record>());
          break;
      }
    }
    return rec;
  }

  // A record given as an object: members by name, in any order.
  Res<Record> record_members(const Schema& s) {
    Record rec = defaults(s);
    std::vector<bool> seen(s.fields.size(), false);
    JSON_TRY(each_member([&](const std::string& key) -> Status {
      auto it = std::find_if(s.fields.begin(), s.fields.end(),
                             [&](const Field& f) { return f.name == key; });
      if (it == s.fields.end()) {
        JSON_TRY(colon());
        return skip_value();
      }
      auto idx = static_cast<std::size_t>(it - s.fields.begin());
      // Raised before the repeated value is looked at.
      if (seen[idx]) return std::unexpected(Fault{fmt::format("duplicate field `{}`", it->name)});
      JSON_TRY(colon());
      auto v = field(*it);
      if (!v) return std::unexpected(std::move(v.error()));
      rec.fields[idx] = std::move(*v);
      seen[idx] = true;
      return {};
    }));
    for (std::size_t i = 0; i < s.fields.size(); ++i) {
      if (s.fields[i].required && !seen[i]) {
        return std::unexpected(Fault{fmt::format("missing field `{}`", s.fields[i].name)});
      }
    }
    return rec;
  }

  // A record given as an array of its field values in schema order.
  Res<Record> record_elements(const Schema& s) {
    Record rec = defaults(s);
    bool first = true;
    for (std::size_t i = 0; i < s.fields.size(); ++i) {
      auto more = next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) {
        if (!s.fields[i].required) continue;
        return std::unexpected(Fault{fmt::format(
            "invalid length {}, expected struct {} with {} elements", i, s.name, s.fields.size())});
      }
      auto v = field(s.fields[i]);
      if (!v) return std::unexpected(std::move(v.error()));
      rec.fields[i] = std::move(*v);
    }
    return rec;
  }

  Res<Record> record(const Schema& s) {
    int c = skip_ws();
    if (c < 0) return std::unexpected(at_peek(kEofValue));
    if (c != '[' && c != '{') return std::unexpected(wrong_type(fmt::format("struct {}", s.name)));
    ++record_depth;
    auto rec = c == '[' ? nested<Record>('[', [&] { return record_elements(s); })
                        : nested<Record>('{', [&] { return record_members(s); });
    --record_depth;
    return rec;
  }
};

#undef JSON_TRY

Error to_error(std::string_view in, const Fault& f) {
  std::size_t offset = std::min(f.offset, in.size());
  Error e;
  e.message = f.message;
  std::string_view before = in.substr(0, offset);
  e.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  std::size_t lf = before.rfind('\n');
  e.column = lf == std::string_view::npos ? offset : offset - lf - 1;
  return e;
}

// ---- writing ----

// Shortest round-trip digits, laid out as plain decimals for moderate magnitudes and with
// an exponent otherwise; a whole number keeps ".0" so it reads back as a double.
void append_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  if (std::signbit(d)) out += '-';
  d = std::fabs(d);
  if (d == 0) {
    out += "0.0";
    return;
  }
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // "d.ddde+xx"
  std::size_t e_at = sci.find('e');
  std::string digits(1, sci[0]);
  if (e_at > 2) digits.append(sci.substr(2, e_at - 2));
  std::string_view exp_text = sci.substr(e_at + 1);
  bool neg_exp = exp_text.front() == '-';
  exp_text.remove_prefix(1);
  int exp10 = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  if (neg_exp) exp10 = -exp10;

  const int n = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // position of the decimal point relative to the digits
  const int k = kk - n;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void append_indent(std::string& out, std::size_t level) {
  out.append(level * 2, ' ');
}

// A container's items one per line, indented one level deeper than its brackets; an
// empty one stays on its line.
template <class Items, class Each>
void append_items(std::string& out, const Items& items, std::string_view brackets,
                  std::size_t level, Each each) {
  out += brackets[0];
  if (items.empty()) {
    out += brackets[1];
    return;
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    out += i == 0 ? "\n" : ",\n";
    append_indent(out, level + 1);
    each(items[i]);
  }
  out += '\n';
  append_indent(out, level);
  out += brackets[1];
}

void append_pretty(std::string& out, const Value& v, std::size_t level) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int64_t>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          append_double(out, x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          append_string(out, x);
        } else if constexpr (std::is_same_v<T, Array>) {
          append_items(out, x, "[]", level,
                       [&](const Value& item) { append_pretty(out, item, level + 1); });
        } else {
          append_items(out, x, "{}", level, [&](const auto& member) {
            append_string(out, member.first);
            out += ": ";
            append_pretty(out, member.second, level + 1);
          });
        }
      },
      v.v);
}

// ---- debug quoting of unexpected strings ----

// Code points shown as \u{…} when a string is quoted in an error: the general categories
// Cc, Cf, Cs, Co, Cn, Zl, Zp and Zs (space aside), and Grapheme_Extend. Unicode 14 data.
struct CodeRange {
  std::uint32_t first, last;
};
constexpr CodeRange kEscapedRanges[] = {
    {0x0, 0x1f},        {0x7f, 0xa0},       {0xad, 0xad},       {0x300, 0x36f},
    {0x378, 0x379},     {0x380, 0x383},     {0x38b, 0x38b},     {0x38d, 0x38d},
    {0x3a2, 0x3a2},     {0x483, 0x489},     {0x530, 0x530},     {0x557, 0x558},
    {0x58b, 0x58c},     {0x590, 0x5bd},     {0x5bf, 0x5bf},     {0x5c1, 0x5c2},
    {0x5c4, 0x5c5},     {0x5c7, 0x5cf},     {0x5eb, 0x5ee},     {0x5f5, 0x605},
    {0x610, 0x61a},     {0x61c, 0x61c},     {0x64b, 0x65f},     {0x670, 0x670},
    {0x6d6, 0x6dd},     {0x6df, 0x6e4},     {0x6e7, 0x6e8},     {0x6ea, 0x6ed},
    {0x70e, 0x70f},     {0x711, 0x711},     {0x730, 0x74c},     {0x7a6, 0x7b0},
    {0x7b2, 0x7bf},     {0x7eb, 0x7f3},     {0x7fb, 0x7fd},     {0x816, 0x819},
    {0x81b, 0x823},     {0x825, 0x827},     {0x829, 0x82f},     {0x83f, 0x83f},
    {0x859, 0x85d},     {0x85f, 0x85f},     {0x86b, 0x86f},     {0x88f, 0x89f},
    {0x8ca, 0x902},     {0x93a, 0x93a},     {0x93c, 0x93c},     {0x941, 0x948},
    {0x94d, 0x94d},     {0x951, 0x957},     {0x962, 0x963},     {0x981, 0x981},
    {0x984, 0x984},     {0x98d, 0x98e},     {0x991, 0x992},     {0x9a9, 0x9a9},
    {0x9b1, 0x9b1},     {0x9b3, 0x9b5},     {0x9ba, 0x9bc},     {0x9be, 0x9be},
    {0x9c1, 0x9c6},     {0x9c9, 0x9ca},     {0x9cd, 0x9cd},     {0x9cf, 0x9db},
    {0x9de, 0x9de},     {0x9e2, 0x9e5},     {0x9fe, 0xa02},     {0xa04, 0xa04},
    {0xa0b, 0xa0e},     {0xa11, 0xa12},     {0xa29, 0xa29},     {0xa31, 0xa31},
    {0xa34, 0xa34},     {0xa37, 0xa37},     {0xa3a, 0xa3d},     {0xa41, 0xa58},
    {0xa5d, 0xa5d},     {0xa5f, 0xa65},     {0xa70, 0xa71},     {0xa75, 0xa75},
    {0xa77, 0xa82},     {0xa84, 0xa84},     {0xa8e, 0xa8e},     {0xa92, 0xa92},
    {0xaa9, 0xaa9},     {0xab1, 0xab1},     {0xab4, 0xab4},     {0xaba, 0xabc},
    {0xac1, 0xac8},     {0xaca, 0xaca},     {0xacd, 0xacf},     {0xad1, 0xadf},
    {0xae2, 0xae5},     {0xaf2, 0xaf8},     {0xafa, 0xb01},     {0xb04, 0xb04},
    {0xb0d, 0xb0e},     {0xb11, 0xb12},     {0xb29, 0xb29},     {0xb31, 0xb31},
    {0xb34, 0xb34},     {0xb3a, 0xb3c},     {0xb3e, 0xb3f},     {0xb41, 0xb46},
    {0xb49, 0xb4a},     {0xb4d, 0xb5b},     {0xb5e, 0xb5e},     {0xb62, 0xb65},
    {0xb78, 0xb82},     {0xb84, 0xb84},     {0xb8b, 0xb8d},     {0xb91, 0xb91},
    {0xb96, 0xb98},     {0xb9b, 0xb9b},     {0xb9d, 0xb9d},     {0xba0, 0xba2},
    {0xba5, 0xba7},     {0xbab, 0xbad},     {0xbba, 0xbbe},     {0xbc0, 0xbc0},
    {0xbc3, 0xbc5},     {0xbc9, 0xbc9},     {0xbcd, 0xbcf},     {0xbd1, 0xbe5},
    {0xbfb, 0xc00},     {0xc04, 0xc04},     {0xc0d, 0xc0d},     {0xc11, 0xc11},
    {0xc29, 0xc29},     {0xc3a, 0xc3c},     {0xc3e, 0xc40},     {0xc45, 0xc57},
    {0xc5b, 0xc5c},     {0xc5e, 0xc5f},     {0xc62, 0xc65},     {0xc70, 0xc76},
    {0xc81, 0xc81},     {0xc8d, 0xc8d},     {0xc91, 0xc91},     {0xca9, 0xca9},
    {0xcb4, 0xcb4},     {0xcba, 0xcbc},     {0xcbf, 0xcbf},     {0xcc2, 0xcc2},
    {0xcc5, 0xcc6},     {0xcc9, 0xcc9},     {0xccc, 0xcdc},     {0xcdf, 0xcdf},
    {0xce2, 0xce5},     {0xcf0, 0xcf0},     {0xcf3, 0xd01},     {0xd0d, 0xd0d},
    {0xd11, 0xd11},     {0xd3b, 0xd3c},     {0xd3e, 0xd3e},     {0xd41, 0xd45},
    {0xd49, 0xd49},     {0xd4d, 0xd4d},     {0xd50, 0xd53},     {0xd57, 0xd57},
    {0xd62, 0xd65},     {0xd80, 0xd81},     {0xd84, 0xd84},     {0xd97, 0xd99},
    {0xdb2, 0xdb2},     {0xdbc, 0xdbc},     {0xdbe, 0xdbf},     {0xdc7, 0xdcf},
    {0xdd2, 0xdd7},     {0xddf, 0xde5},     {0xdf0, 0xdf1},     {0xdf5, 0xe00},
    {0xe31, 0xe31},     {0xe34, 0xe3e},     {0xe47, 0xe4e},     {0xe5c, 0xe80},
    {0xe83, 0xe83},     {0xe85, 0xe85},     {0xe8b, 0xe8b},     {0xea4, 0xea4},
    {0xea6, 0xea6},     {0xeb1, 0xeb1},     {0xeb4, 0xebc},     {0xebe, 0xebf},
    {0xec5, 0xec5},     {0xec7, 0xecf},     {0xeda, 0xedb},     {0xee0, 0xeff},
    {0xf18, 0xf19},     {0xf35, 0xf35},     {0xf37, 0xf37},     {0xf39, 0xf39},
    {0xf48, 0xf48},     {0xf6d, 0xf7e},     {0xf80, 0xf84},     {0xf86, 0xf87},
    {0xf8d, 0xfbd},     {0xfc6, 0xfc6},     {0xfcd, 0xfcd},     {0xfdb, 0xfff},
    {0x102d, 0x1030},   {0x1032, 0x1037},   {0x1039, 0x103a},   {0x103d, 0x103e},
    {0x1058, 0x1059},   {0x105e, 0x1060},   {0x1071, 0x1074},   {0x1082, 0x1082},
    {0x1085, 0x1086},   {0x108d, 0x108d},   {0x109d, 0x109d},   {0x10c6, 0x10c6},
    {0x10c8, 0x10cc},   {0x10ce, 0x10cf},   {0x1249, 0x1249},   {0x124e, 0x124f},
    {0x1257, 0x1257},   {0x1259, 0x1259},   {0x125e, 0x125f},   {0x1289, 0x1289},
    {0x128e, 0x128f},   {0x12b1, 0x12b1},   {0x12b6, 0x12b7},   {0x12bf, 0x12bf},
    {0x12c1, 0x12c1},   {0x12c6, 0x12c7},   {0x12d7, 0x12d7},   {0x1311, 0x1311},
    {0x1316, 0x1317},   {0x135b, 0x135f},   {0x137d, 0x137f},   {0x139a, 0x139f},
    {0x13f6, 0x13f7},   {0x13fe, 0x13ff},   {0x1680, 0x1680},   {0x169d, 0x169f},
    {0x16f9, 0x16ff},   {0x1712, 0x1714},   {0x1716, 0x171e},   {0x1732, 0x1733},
    {0x1737, 0x173f},   {0x1752, 0x175f},   {0x176d, 0x176d},   {0x1771, 0x177f},
    {0x17b4, 0x17b5},   {0x17b7, 0x17bd},   {0x17c6, 0x17c6},   {0x17c9, 0x17d3},
    {0x17dd, 0x17df},   {0x17ea, 0x17ef},   {0x17fa, 0x17ff},   {0x180b, 0x180f},
    {0x181a, 0x181f},   {0x1879, 0x187f},   {0x1885, 0x1886},   {0x18a9, 0x18a9},
    {0x18ab, 0x18af},   {0x18f6, 0x18ff},   {0x191f, 0x1922},   {0x1927, 0x1928},
    {0x192c, 0x192f},   {0x1932, 0x1932},   {0x1939, 0x193f},   {0x1941, 0x1943},
    {0x196e, 0x196f},   {0x1975, 0x197f},   {0x19ac, 0x19af},   {0x19ca, 0x19cf},
    {0x19db, 0x19dd},   {0x1a17, 0x1a18},   {0x1a1b, 0x1a1d},   {0x1a56, 0x1a56},
    {0x1a58, 0x1a60},   {0x1a62, 0x1a62},   {0x1a65, 0x1a6c},   {0x1a73, 0x1a7f},
    {0x1a8a, 0x1a8f},   {0x1a9a, 0x1a9f},   {0x1aae, 0x1b03},   {0x1b34, 0x1b3a},
    {0x1b3c, 0x1b3c},   {0x1b42, 0x1b42},   {0x1b4d, 0x1b4f},   {0x1b6b, 0x1b73},
    {0x1b7f, 0x1b81},   {0x1ba2, 0x1ba5},   {0x1ba8, 0x1ba9},   {0x1bab, 0x1bad},
    {0x1be6, 0x1be6},   {0x1be8, 0x1be9},   {0x1bed, 0x1bed},   {0x1bef, 0x1bf1},
    {0x1bf4, 0x1bfb},   {0x1c2c, 0x1c33},   {0x1c36, 0x1c3a},   {0x1c4a, 0x1c4c},
    {0x1c89, 0x1c8f},   {0x1cbb, 0x1cbc},   {0x1cc8, 0x1cd2},   {0x1cd4, 0x1ce0},
    {0x1ce2, 0x1ce8},   {0x1ced, 0x1ced},   {0x1cf4, 0x1cf4},   {0x1cf8, 0x1cf9},
    {0x1cfb, 0x1cff},   {0x1dc0, 0x1dff},   {0x1f16, 0x1f17},   {0x1f1e, 0x1f1f},
    {0x1f46, 0x1f47},   {0x1f4e, 0x1f4f},   {0x1f58, 0x1f58},   {0x1f5a, 0x1f5a},
    {0x1f5c, 0x1f5c},   {0x1f5e, 0x1f5e},   {0x1f7e, 0x1f7f},   {0x1fb5, 0x1fb5},
    {0x1fc5, 0x1fc5},   {0x1fd4, 0x1fd5},   {0x1fdc, 0x1fdc},   {0x1ff0, 0x1ff1},
    {0x1ff5, 0x1ff5},   {0x1fff, 0x200f},   {0x2028, 0x202f},   {0x205f, 0x206f},
    {0x2072, 0x2073},   {0x208f, 0x208f},   {0x209d, 0x209f},   {0x20c1, 0x20ff},
    {0x218c, 0x218f},   {0x2427, 0x243f},   {0x244b, 0x245f},   {0x2b74, 0x2b75},
    {0x2b96, 0x2b96},   {0x2cef, 0x2cf1},   {0x2cf4, 0x2cf8},   {0x2d26, 0x2d26},
    {0x2d28, 0x2d2c},   {0x2d2e, 0x2d2f},   {0x2d68, 0x2d6e},   {0x2d71, 0x2d7f},
    {0x2d97, 0x2d9f},   {0x2da7, 0x2da7},   {0x2daf, 0x2daf},   {0x2db7, 0x2db7},
    {0x2dbf, 0x2dbf},   {0x2dc7, 0x2dc7},   {0x2dcf, 0x2dcf},   {0x2dd7, 0x2dd7},
    {0x2ddf, 0x2dff},   {0x2e5e, 0x2e7f},   {0x2e9a, 0x2e9a},   {0x2ef4, 0x2eff},
    {0x2fd6, 0x2fef},   {0x2ffc, 0x3000},   {0x302a, 0x302f},   {0x3040, 0x3040},
    {0x3097, 0x309a},   {0x3100, 0x3104},   {0x3130, 0x3130},   {0x318f, 0x318f},
    {0x31e4, 0x31ef},   {0x321f, 0x321f},   {0xa48d, 0xa48f},   {0xa4c7, 0xa4cf},
    {0xa62c, 0xa63f},   {0xa66f, 0xa672},   {0xa674, 0xa67d},   {0xa69e, 0xa69f},
    {0xa6f0, 0xa6f1},   {0xa6f8, 0xa6ff},   {0xa7cb, 0xa7cf},   {0xa7d2, 0xa7d2},
    {0xa7d4, 0xa7d4},   {0xa7da, 0xa7f1},   {0xa802, 0xa802},   {0xa806, 0xa806},
    {0xa80b, 0xa80b},   {0xa825, 0xa826},   {0xa82c, 0xa82f},   {0xa83a, 0xa83f},
    {0xa878, 0xa87f},   {0xa8c4, 0xa8cd},   {0xa8da, 0xa8f1},   {0xa8ff, 0xa8ff},
    {0xa926, 0xa92d},   {0xa947, 0xa951},   {0xa954, 0xa95e},   {0xa97d, 0xa982},
    {0xa9b3, 0xa9b3},   {0xa9b6, 0xa9b9},   {0xa9bc, 0xa9bd},   {0xa9ce, 0xa9ce},
    {0xa9da, 0xa9dd},   {0xa9e5, 0xa9e5},   {0xa9ff, 0xa9ff},   {0xaa29, 0xaa2e},
    {0xaa31, 0xaa32},   {0xaa35, 0xaa3f},   {0xaa43, 0xaa43},   {0xaa4c, 0xaa4c},
    {0xaa4e, 0xaa4f},   {0xaa5a, 0xaa5b},   {0xaa7c, 0xaa7c},   {0xaab0, 0xaab0},
    {0xaab2, 0xaab4},   {0xaab7, 0xaab8},   {0xaabe, 0xaabf},   {0xaac1, 0xaac1},
    {0xaac3, 0xaada},   {0xaaec, 0xaaed},   {0xaaf6, 0xab00},   {0xab07, 0xab08},
    {0xab0f, 0xab10},   {0xab17, 0xab1f},   {0xab27, 0xab27},   {0xab2f, 0xab2f},
    {0xab6c, 0xab6f},   {0xabe5, 0xabe5},   {0xabe8, 0xabe8},   {0xabed, 0xabef},
    {0xabfa, 0xabff},   {0xd7a4, 0xd7af},   {0xd7c7, 0xd7ca},   {0xd7fc, 0xf8ff},
    {0xfa6e, 0xfa6f},   {0xfada, 0xfaff},   {0xfb07, 0xfb12},   {0xfb18, 0xfb1c},
    {0xfb1e, 0xfb1e},   {0xfb37, 0xfb37},   {0xfb3d, 0xfb3d},   {0xfb3f, 0xfb3f},
    {0xfb42, 0xfb42},   {0xfb45, 0xfb45},   {0xfbc3, 0xfbd2},   {0xfd90, 0xfd91},
    {0xfdc8, 0xfdce},   {0xfdd0, 0xfdef},   {0xfe00, 0xfe0f},   {0xfe1a, 0xfe2f},
    {0xfe53, 0xfe53},   {0xfe67, 0xfe67},   {0xfe6c, 0xfe6f},   {0xfe75, 0xfe75},
    {0xfefd, 0xff00},   {0xff9e, 0xff9f},   {0xffbf, 0xffc1},   {0xffc8, 0xffc9},
    {0xffd0, 0xffd1},   {0xffd8, 0xffd9},   {0xffdd, 0xffdf},   {0xffe7, 0xffe7},
    {0xffef, 0xfffb},   {0xfffe, 0xffff},   {0x1000c, 0x1000c}, {0x10027, 0x10027},
    {0x1003b, 0x1003b}, {0x1003e, 0x1003e}, {0x1004e, 0x1004f}, {0x1005e, 0x1007f},
    {0x100fb, 0x100ff}, {0x10103, 0x10106}, {0x10134, 0x10136}, {0x1018f, 0x1018f},
    {0x1019d, 0x1019f}, {0x101a1, 0x101cf}, {0x101fd, 0x1027f}, {0x1029d, 0x1029f},
    {0x102d1, 0x102e0}, {0x102fc, 0x102ff}, {0x10324, 0x1032c}, {0x1034b, 0x1034f},
    {0x10376, 0x1037f}, {0x1039e, 0x1039e}, {0x103c4, 0x103c7}, {0x103d6, 0x103ff},
    {0x1049e, 0x1049f}, {0x104aa, 0x104af}, {0x104d4, 0x104d7}, {0x104fc, 0x104ff},
    {0x10528, 0x1052f}, {0x10564, 0x1056e}, {0x1057b, 0x1057b}, {0x1058b, 0x1058b},
    {0x10593, 0x10593}, {0x10596, 0x10596}, {0x105a2, 0x105a2}, {0x105b2, 0x105b2},
    {0x105ba, 0x105ba}, {0x105bd, 0x105ff}, {0x10737, 0x1073f}, {0x10756, 0x1075f},
    {0x10768, 0x1077f}, {0x10786, 0x10786}, {0x107b1, 0x107b1}, {0x107bb, 0x107ff},
    {0x10806, 0x10807}, {0x10809, 0x10809}, {0x10836, 0x10836}, {0x10839, 0x1083b},
    {0x1083d, 0x1083e}, {0x10856, 0x10856}, {0x1089f, 0x108a6}, {0x108b0, 0x108df},
    {0x108f3, 0x108f3}, {0x108f6, 0x108fa}, {0x1091c, 0x1091e}, {0x1093a, 0x1093e},
    {0x10940, 0x1097f}, {0x109b8, 0x109bb}, {0x109d0, 0x109d1}, {0x10a01, 0x10a0f},
    {0x10a14, 0x10a14}, {0x10a18, 0x10a18}, {0x10a36, 0x10a3f}, {0x10a49, 0x10a4f},
    {0x10a59, 0x10a5f}, {0x10aa0, 0x10abf}, {0x10ae5, 0x10aea}, {0x10af7, 0x10aff},
    {0x10b36, 0x10b38}, {0x10b56, 0x10b57}, {0x10b73, 0x10b77}, {0x10b92, 0x10b98},
    {0x10b9d, 0x10ba8}, {0x10bb0, 0x10bff}, {0x10c49, 0x10c7f}, {0x10cb3, 0x10cbf},
    {0x10cf3, 0x10cf9}, {0x10d24, 0x10d2f}, {0x10d3a, 0x10e5f}, {0x10e7f, 0x10e7f},
    {0x10eaa, 0x10eac}, {0x10eae, 0x10eaf}, {0x10eb2, 0x10eff}, {0x10f28, 0x10f2f},
    {0x10f46, 0x10f50}, {0x10f5a, 0x10f6f}, {0x10f82, 0x10f85}, {0x10f8a, 0x10faf},
    {0x10fcc, 0x10fdf}, {0x10ff7, 0x10fff}, {0x11001, 0x11001}, {0x11038, 0x11046},
    {0x1104e, 0x11051}, {0x11070, 0x11070}, {0x11073, 0x11074}, {0x11076, 0x11081},
    {0x110b3, 0x110b6}, {0x110b9, 0x110ba}, {0x110bd, 0x110bd}, {0x110c2, 0x110cf},
    {0x110e9, 0x110ef}, {0x110fa, 0x11102}, {0x11127, 0x1112b}, {0x1112d, 0x11135},
    {0x11148, 0x1114f}, {0x11173, 0x11173}, {0x11177, 0x11181}, {0x111b6, 0x111be},
    {0x111c9, 0x111cc}, {0x111cf, 0x111cf}, {0x111e0, 0x111e0}, {0x111f5, 0x111ff},
    {0x11212, 0x11212}, {0x1122f, 0x11231}, {0x11234, 0x11234}, {0x11236, 0x11237},
    {0x1123e, 0x1127f}, {0x11287, 0x11287}, {0x11289, 0x11289}, {0x1128e, 0x1128e},
    {0x1129e, 0x1129e}, {0x112aa, 0x112af}, {0x112df, 0x112df}, {0x112e3, 0x112ef},
    {0x112fa, 0x11301}, {0x11304, 0x11304}, {0x1130d, 0x1130e}, {0x11311, 0x11312},
    {0x11329, 0x11329}, {0x11331, 0x11331}, {0x11334, 0x11334}, {0x1133a, 0x1133c},
    {0x1133e, 0x1133e}, {0x11340, 0x11340}, {0x11345, 0x11346}, {0x11349, 0x1134a},
    {0x1134e, 0x1134f}, {0x11351, 0x1135c}, {0x11364, 0x113ff}, {0x11438, 0x1143f},
    {0x11442, 0x11444}, {0x11446, 0x11446}, {0x1145c, 0x1145c}, {0x1145e, 0x1145e},
    {0x11462, 0x1147f}, {0x114b0, 0x114b0}, {0x114b3, 0x114b8}, {0x114ba, 0x114ba},
    {0x114bd, 0x114bd}, {0x114bf, 0x114c0}, {0x114c2, 0x114c3}, {0x114c8, 0x114cf},
    {0x114da, 0x1157f}, {0x115af, 0x115af}, {0x115b2, 0x115b7}, {0x115bc, 0x115bd},
    {0x115bf, 0x115c0}, {0x115dc, 0x115ff}, {0x11633, 0x1163a}, {0x1163d, 0x1163d},
    {0x1163f, 0x11640}, {0x11645, 0x1164f}, {0x1165a, 0x1165f}, {0x1166d, 0x1167f},
    {0x116ab, 0x116ab}, {0x116ad, 0x116ad}, {0x116b0, 0x116b5}, {0x116b7, 0x116b7},
    {0x116ba, 0x116bf}, {0x116ca, 0x116ff}, {0x1171b, 0x1171f}, {0x11722, 0x11725},
    {0x11727, 0x1172f}, {0x11747, 0x117ff}, {0x1182f, 0x11837}, {0x11839, 0x1183a},
    {0x1183c, 0x1189f}, {0x118f3, 0x118fe}, {0x11907, 0x11908}, {0x1190a, 0x1190b},
    {0x11914, 0x11914}, {0x11917, 0x11917}, {0x11930, 0x11930}, {0x11936, 0x11936},
    {0x11939, 0x1193c}, {0x1193e, 0x1193e}, {0x11943, 0x11943}, {0x11947, 0x1194f},
    {0x1195a, 0x1199f}, {0x119a8, 0x119a9}, {0x119d4, 0x119db}, {0x119e0, 0x119e0},
    {0x119e5, 0x119ff}, {0x11a01, 0x11a0a}, {0x11a33, 0x11a38}, {0x11a3b, 0x11a3e},
    {0x11a47, 0x11a4f}, {0x11a51, 0x11a56}, {0x11a59, 0x11a5b}, {0x11a8a, 0x11a96},
    {0x11a98, 0x11a99}, {0x11aa3, 0x11aaf}, {0x11af9, 0x11bff}, {0x11c09, 0x11c09},
    {0x11c30, 0x11c3d}, {0x11c3f, 0x11c3f}, {0x11c46, 0x11c4f}, {0x11c6d, 0x11c6f},
    {0x11c90, 0x11ca8}, {0x11caa, 0x11cb0}, {0x11cb2, 0x11cb3}, {0x11cb5, 0x11cff},
    {0x11d07, 0x11d07}, {0x11d0a, 0x11d0a}, {0x11d31, 0x11d45}, {0x11d47, 0x11d4f},
    {0x11d5a, 0x11d5f}, {0x11d66, 0x11d66}, {0x11d69, 0x11d69}, {0x11d8f, 0x11d92},
    {0x11d95, 0x11d95}, {0x11d97, 0x11d97}, {0x11d99, 0x11d9f}, {0x11daa, 0x11edf},
    {0x11ef3, 0x11ef4}, {0x11ef9, 0x11faf}, {0x11fb1, 0x11fbf}, {0x11ff2, 0x11ffe},
    {0x1239a, 0x123ff}, {0x1246f, 0x1246f}, {0x12475, 0x1247f}, {0x12544, 0x12f8f},
    {0x12ff3, 0x12fff}, {0x1342f, 0x143ff}, {0x14647, 0x167ff}, {0x16a39, 0x16a3f},
    {0x16a5f, 0x16a5f}, {0x16a6a, 0x16a6d}, {0x16abf, 0x16abf}, {0x16aca, 0x16acf},
    {0x16aee, 0x16af4}, {0x16af6, 0x16aff}, {0x16b30, 0x16b36}, {0x16b46, 0x16b4f},
    {0x16b5a, 0x16b5a}, {0x16b62, 0x16b62}, {0x16b78, 0x16b7c}, {0x16b90, 0x16e3f},
    {0x16e9b, 0x16eff}, {0x16f4b, 0x16f4f}, {0x16f88, 0x16f92}, {0x16fa0, 0x16fdf},
    {0x16fe4, 0x16fef}, {0x16ff2, 0x16fff}, {0x187f8, 0x187ff}, {0x18cd6, 0x18cff},
    {0x18d09, 0x1afef}, {0x1aff4, 0x1aff4}, {0x1affc, 0x1affc}, {0x1afff, 0x1afff},
    {0x1b123, 0x1b14f}, {0x1b153, 0x1b163}, {0x1b168, 0x1b16f}, {0x1b2fc, 0x1bbff},
    {0x1bc6b, 0x1bc6f}, {0x1bc7d, 0x1bc7f}, {0x1bc89, 0x1bc8f}, {0x1bc9a, 0x1bc9b},
    {0x1bc9d, 0x1bc9e}, {0x1bca0, 0x1cf4f}, {0x1cfc4, 0x1cfff}, {0x1d0f6, 0x1d0ff},
    {0x1d127, 0x1d128}, {0x1d165, 0x1d165}, {0x1d167, 0x1d169}, {0x1d16e, 0x1d182},
    {0x1d185, 0x1d18b}, {0x1d1aa, 0x1d1ad}, {0x1d1eb, 0x1d1ff}, {0x1d242, 0x1d244},
    {0x1d246, 0x1d2df}, {0x1d2f4, 0x1d2ff}, {0x1d357, 0x1d35f}, {0x1d379, 0x1d3ff},
    {0x1d455, 0x1d455}, {0x1d49d, 0x1d49d}, {0x1d4a0, 0x1d4a1}, {0x1d4a3, 0x1d4a4},
    {0x1d4a7, 0x1d4a8}, {0x1d4ad, 0x1d4ad}, {0x1d4ba, 0x1d4ba}, {0x1d4bc, 0x1d4bc},
    {0x1d4c4, 0x1d4c4}, {0x1d506, 0x1d506}, {0x1d50b, 0x1d50c}, {0x1d515, 0x1d515},
    {0x1d51d, 0x1d51d}, {0x1d53a, 0x1d53a}, {0x1d53f, 0x1d53f}, {0x1d545, 0x1d545},
    {0x1d547, 0x1d549}, {0x1d551, 0x1d551}, {0x1d6a6, 0x1d6a7}, {0x1d7cc, 0x1d7cd},
    {0x1da00, 0x1da36}, {0x1da3b, 0x1da6c}, {0x1da75, 0x1da75}, {0x1da84, 0x1da84},
    {0x1da8c, 0x1deff}, {0x1df1f, 0x1e0ff}, {0x1e12d, 0x1e136}, {0x1e13e, 0x1e13f},
    {0x1e14a, 0x1e14d}, {0x1e150, 0x1e28f}, {0x1e2ae, 0x1e2bf}, {0x1e2ec, 0x1e2ef},
    {0x1e2fa, 0x1e2fe}, {0x1e300, 0x1e7df}, {0x1e7e7, 0x1e7e7}, {0x1e7ec, 0x1e7ec},
    {0x1e7ef, 0x1e7ef}, {0x1e7ff, 0x1e7ff}, {0x1e8c5, 0x1e8c6}, {0x1e8d0, 0x1e8ff},
    {0x1e944, 0x1e94a}, {0x1e94c, 0x1e94f}, {0x1e95a, 0x1e95d}, {0x1e960, 0x1ec70},
    {0x1ecb5, 0x1ed00}, {0x1ed3e, 0x1edff}, {0x1ee04, 0x1ee04}, {0x1ee20, 0x1ee20},
    {0x1ee23, 0x1ee23}, {0x1ee25, 0x1ee26}, {0x1ee28, 0x1ee28}, {0x1ee33, 0x1ee33},
    {0x1ee38, 0x1ee38}, {0x1ee3a, 0x1ee3a}, {0x1ee3c, 0x1ee41}, {0x1ee43, 0x1ee46},
    {0x1ee48, 0x1ee48}, {0x1ee4a, 0x1ee4a}, {0x1ee4c, 0x1ee4c}, {0x1ee50, 0x1ee50},
    {0x1ee53, 0x1ee53}, {0x1ee55, 0x1ee56}, {0x1ee58, 0x1ee58}, {0x1ee5a, 0x1ee5a},
    {0x1ee5c, 0x1ee5c}, {0x1ee5e, 0x1ee5e}, {0x1ee60, 0x1ee60}, {0x1ee63, 0x1ee63},
    {0x1ee65, 0x1ee66}, {0x1ee6b, 0x1ee6b}, {0x1ee73, 0x1ee73}, {0x1ee78, 0x1ee78},
    {0x1ee7d, 0x1ee7d}, {0x1ee7f, 0x1ee7f}, {0x1ee8a, 0x1ee8a}, {0x1ee9c, 0x1eea0},
    {0x1eea4, 0x1eea4}, {0x1eeaa, 0x1eeaa}, {0x1eebc, 0x1eeef}, {0x1eef2, 0x1efff},
    {0x1f02c, 0x1f02f}, {0x1f094, 0x1f09f}, {0x1f0af, 0x1f0b0}, {0x1f0c0, 0x1f0c0},
    {0x1f0d0, 0x1f0d0}, {0x1f0f6, 0x1f0ff}, {0x1f1ae, 0x1f1e5}, {0x1f203, 0x1f20f},
    {0x1f23c, 0x1f23f}, {0x1f249, 0x1f24f}, {0x1f252, 0x1f25f}, {0x1f266, 0x1f2ff},
    {0x1f6d8, 0x1f6dc}, {0x1f6ed, 0x1f6ef}, {0x1f6fd, 0x1f6ff}, {0x1f774, 0x1f77f},
    {0x1f7d9, 0x1f7df}, {0x1f7ec, 0x1f7ef}, {0x1f7f1, 0x1f7ff}, {0x1f80c, 0x1f80f},
    {0x1f848, 0x1f84f}, {0x1f85a, 0x1f85f}, {0x1f888, 0x1f88f}, {0x1f8ae, 0x1f8af},
    {0x1f8b2, 0x1f8ff}, {0x1fa54, 0x1fa5f}, {0x1fa6e, 0x1fa6f}, {0x1fa75, 0x1fa77},
    {0x1fa7d, 0x1fa7f}, {0x1fa87, 0x1fa8f}, {0x1faad, 0x1faaf}, {0x1fabb, 0x1fabf},
    {0x1fac6, 0x1facf}, {0x1fada, 0x1fadf}, {0x1fae8, 0x1faef}, {0x1faf7, 0x1faff},
    {0x1fb93, 0x1fb93}, {0x1fbcb, 0x1fbef}, {0x1fbfa, 0x1ffff}, {0x2a6e0, 0x2a6ff},
    {0x2b739, 0x2b73f}, {0x2b81e, 0x2b81f}, {0x2cea2, 0x2ceaf}, {0x2ebe1, 0x2f7ff},
    {0x2fa1e, 0x2ffff}, {0x3134b, 0x10ffff}};

bool escaped_in_debug(std::uint32_t cp) {
  auto it = std::upper_bound(std::begin(kEscapedRanges), std::end(kEscapedRanges), cp,
                             [](std::uint32_t c, const CodeRange& r) { return c < r.first; });
  return it != std::begin(kEscapedRanges) && cp <= std::prev(it)->last;
}

// Decodes the UTF-8 sequence at `i` (already validated) and advances `i` past it.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[k]));
  };
  std::uint32_t c = b(i);
  std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  if (i + len > s.size()) len = 1;
  std::uint32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
  i += len;
  return cp;
}

}  // namespace

std::string debug_escape(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    std::uint32_t cp = next_code_point(text, i);
    switch (cp) {
      case 0:
        out += "\\0";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      default:
        break;
    }
    if (escaped_in_debug(cp)) {
      out += fmt::format("\\u{{{:x}}}", cp);
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

namespace {

std::string debug_quoted(std::string_view text) {
  return '"' + debug_escape(text) + '"';
}

}  // namespace

std::string Error::display() const {
  return fmt::format("{} at line {} column {}", message, line, column);
}

const Value* Value::find(std::string_view key) const {
  const Object* obj = as_object();
  if (obj == nullptr) return nullptr;
  // Hand-built objects need not be sorted, so no binary search here.
  for (const auto& [k, v] : *obj) {
    if (k == key) return &v;
  }
  return nullptr;
}

void set_sorted(Object& obj, std::string key, Value value) {
  auto it =
      std::lower_bound(obj.begin(), obj.end(), key,
                       [](const auto& member, const std::string& k) { return member.first < k; });
  if (it != obj.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    obj.emplace(it, std::move(key), std::move(value));
  }
}

std::expected<Value, Error> parse(std::string_view bytes) {
  Reader r(bytes);
  auto v = r.value();
  if (v) {
    if (auto end = r.end_of_input(); !end) return std::unexpected(to_error(bytes, end.error()));
    return std::move(*v);
  }
  return std::unexpected(to_error(bytes, v.error()));
}

std::expected<void, Error> skip(std::string_view bytes) {
  Reader r(bytes);
  if (auto st = r.skip_value(); !st) return std::unexpected(to_error(bytes, st.error()));
  if (auto end = r.end_of_input(); !end) return std::unexpected(to_error(bytes, end.error()));
  return {};
}

std::string write_pretty(const Value& value) {
  std::string out;
  append_pretty(out, value, 0);
  return out;
}

const FieldValue& Record::at(std::string_view name, FieldType type) const {
  if (schema != nullptr) {
    for (std::size_t i = 0; i < schema->fields.size() && i < fields.size(); ++i) {
      const Field& f = schema->fields[i];
      if (f.name == name && f.type == type) return fields[i];
    }
  }
  // A misspelt name or the wrong accessor would otherwise read as an empty value.
  std::abort();
}

std::string Record::str(std::string_view name) const {
  const auto* s = std::get_if<std::string>(&at(name, FieldType::String));
  return s != nullptr ? *s : std::string();
}

std::string Record::take_str(std::string_view name) {
  auto* s = std::get_if<std::string>(&at(name, FieldType::String));
  return s != nullptr ? std::move(*s) : std::string();
}

std::optional<std::string> Record::opt_str(std::string_view name) const {
  const auto* s = std::get_if<std::string>(&at(name, FieldType::OptString));
  return s != nullptr ? std::optional<std::string>(*s) : std::nullopt;
}

bool Record::boolean(std::string_view name) const {
  const auto* b = std::get_if<bool>(&at(name, FieldType::Bool));
  return b != nullptr && *b;
}

std::int64_t Record::i64(std::string_view name) const {
  const auto* n = std::get_if<std::int64_t>(&at(name, FieldType::I64));
  return n != nullptr ? *n : 0;
}

std::span<const Record> Record::list(std::string_view name) const {
  const auto* rows = std::get_if<std::vector<Record>>(&at(name, FieldType::RecordList));
  return rows != nullptr ? std::span<const Record>(*rows) : std::span<const Record>();
}

std::expected<Record, Error> parse_record(std::string_view bytes, const Schema& schema) {
  return parse_record(bytes, schema, nullptr);
}

std::expected<Record, Error> parse_record(std::string_view bytes, const Schema& schema,
                                          const ListSink& sink) {
  Reader r(bytes);
  if (sink) r.sink = &sink;
  auto rec = r.record(schema);
  if (!rec) return std::unexpected(to_error(bytes, r.placed(std::move(rec.error()))));
  if (auto end = r.end_of_input(); !end) return std::unexpected(to_error(bytes, end.error()));
  return std::move(*rec);
}

}  // namespace support::json
