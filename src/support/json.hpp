// JSON reader (generic values and typed records) and the pretty writer.
// Error texts and their positions are part of the tool's output. Prints nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace support::json {

struct Error {
  std::string message;  // e.g. "missing field `key_id`"
  std::size_t line = 1;
  std::size_t column = 0;
  // message + " at line L column C"
  std::string display() const;
};

struct Value;
using Array = std::vector<Value>;
// Member list. The parser keeps keys unique and in ascending byte order; values built by
// hand (records) keep the order they were built in, which is the order written.
using Object = std::vector<std::pair<std::string, Value>>;

struct Value {
  // null, bool, non-negative integer, negative integer, double, string, array, object
  std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array,
               Object>
      v = nullptr;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v(b) {}
  Value(std::uint64_t n) : v(n) {}
  Value(std::int64_t n) : v(n) {}
  Value(double d) : v(d) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(Array a) : v(std::move(a)) {}
  Value(Object o) : v(std::move(o)) {}
  // Copies go alternative by alternative: the variant's own copy constructor, should
  // copying a string or a list run out of memory, destroys a value it never made.
  Value(const Value& o) { assign(o); }
  Value& operator=(const Value& o) {
    if (this != &o) assign(o);
    return *this;
  }
  Value(Value&&) noexcept = default;
  Value& operator=(Value&&) noexcept = default;
  ~Value() = default;

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(v); }
  bool is_string() const { return std::holds_alternative<std::string>(v); }
  bool is_object() const { return std::holds_alternative<Object>(v); }
  bool is_array() const { return std::holds_alternative<Array>(v); }
  const std::string* as_string() const { return std::get_if<std::string>(&v); }
  const Object* as_object() const { return std::get_if<Object>(&v); }
  Object* as_object() { return std::get_if<Object>(&v); }
  const Array* as_array() const { return std::get_if<Array>(&v); }
  // Member lookup in an object (nullptr when not an object or no such key).
  const Value* find(std::string_view key) const;

 private:
  void assign(const Value& o) {
    std::visit([this](const auto& x) { v = x; }, o.v);
  }
};

// Sets a member of a sorted object, keeping byte order of keys (replaces an existing key).
void set_sorted(Object& obj, std::string key, Value value);

inline constexpr std::size_t kMaxDepth = 127;

// Reads exactly one value from raw bytes (strings must be valid UTF-8).
std::expected<Value, Error> parse(std::string_view bytes);

// Passes over exactly one value the way a record passes over a member it does not know,
// building nothing. It checks less than parse (see skip_value in json.cpp for how its errors
// differ); the fuzz target holds the two grammars to that.
std::expected<void, Error> skip(std::string_view bytes);

// Pretty form: two-space indent, "key": value, empty containers as {} / [],
// no line feed at the end. Objects are written in their stored order.
std::string write_pretty(const Value& value);

// ---- Typed reading of records ----

enum class FieldType {
  String,     // JSON string; default "" when optional
  OptString,  // JSON string or null; absent when missing or null
  Bool,       // default false
  I64,        // signed 64-bit integer; default 0
  RecordList  // array of records of `element`; default empty
};

struct Schema;

struct Field {
  std::string_view name;
  FieldType type;
  bool required;
  const Schema* element = nullptr;  // for RecordList
};

struct Schema {
  std::string_view name;  // e.g. "KeyFile", used in "struct KeyFile"
  std::vector<Field> fields;
};

struct Record;
using FieldValue =
    std::variant<std::monostate, std::string, bool, std::int64_t, std::vector<Record>>;

struct Record {
  const Schema* schema = nullptr;
  // One value per schema field, in schema order. Missing optional fields hold their
  // default; an absent OptString holds std::monostate.
  std::vector<FieldValue> fields;

  // Values by field name, one accessor per field type: str and take_str for String,
  // opt_str for OptString, boolean for Bool, i64 for I64, list for RecordList. A name the
  // schema lacks, or an accessor of another type, is a mistake in the calling code that no
  // input can cause, so it aborts rather than reading as a default. Nothing here throws.
  std::string str(std::string_view name) const;
  // Moves a string field out (the record keeps an empty one), sparing a copy of a long text.
  std::string take_str(std::string_view name);
  std::optional<std::string> opt_str(std::string_view name) const;
  bool boolean(std::string_view name) const;
  std::int64_t i64(std::string_view name) const;
  std::span<const Record> list(std::string_view name) const;

 private:
  // The value of the field `name`, which the schema must declare with type `type`.
  const FieldValue& at(std::string_view name, FieldType type) const;
  FieldValue& at(std::string_view name, FieldType type) {
    return const_cast<FieldValue&>(std::as_const(*this).at(name, type));
  }
};

// Reads one record (an object, or an array of field values in schema order) from raw
// bytes, with the exact error texts of typed reading.
std::expected<Record, Error> parse_record(std::string_view bytes, const Schema& schema);

// Receives the elements of the record lists of a record as they are read, so that a long list
// need not be held as records; such a list field reads as empty afterwards. Elements of a read
// that fails later may have been delivered already.
using ListSink = std::function<void(const Field& list, Record&& element)>;

// parse_record with every record list of the outer record delivered to `sink`.
std::expected<Record, Error> parse_record(std::string_view bytes, const Schema& schema,
                                          const ListSink& sink);

}  // namespace support::json
