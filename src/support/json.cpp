// STUB: replaced by the real reader/writer.
#include "support/json.hpp"
namespace support::json {
std::string Error::display() const { return message + " at line " + std::to_string(line) + " column " + std::to_string(column); }
const Value* Value::find(std::string_view) const { return nullptr; }
void set_sorted(Object&, std::string, Value) {}
std::expected<Value, Error> parse(std::string_view) { return std::unexpected(Error{"stub"}); }
std::string write_pretty(const Value&) { return {}; }
std::expected<Record, Error> parse_record(std::string_view, const Schema&) { return std::unexpected(Error{"stub"}); }
}
