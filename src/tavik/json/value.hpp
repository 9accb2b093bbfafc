#pragma once
// JSON values: any JSON kind held as such (nlohmann::json as the in-memory type). Numbers without
// fraction or exponent are held as unsigned 64-bit when not negative, signed 64-bit when negative,
// as long as they fit; every other number as a double. Objects keep their keys in ascending byte
// order; a key repeated within one object ends with its last value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tavik/error.hpp"
#include "tavik/json/reader.hpp"

namespace tavik::json {

using Value = nlohmann::json;

// Reads one value at the reader's cursor.
bool read_value(Reader& r, Value& out);

// A whole JSON text as a value (only white space may follow). The error text carries the position.
Result<Value> parse_value(std::string_view text);
std::expected<Value, ReadError> parse_value_detailed(std::string_view text, bool track_path = false);

// The text of the member `key` when `v` is an object and that member is a string; else "".
std::string json_get_string(const Value& v, std::string_view key);

// The member `key` of an object when it is a JSON integer that fits a signed 64-bit value
// (nothing for a fraction, a text, an integer above the range, a missing member or a non-object).
std::optional<std::int64_t> integer_member(const Value& object, std::string_view key);

}  // namespace tavik::json
