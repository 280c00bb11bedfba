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
