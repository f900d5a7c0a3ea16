#pragma once

// Small read and write helpers over the project's JSON library, shaped for
// the loose reading that the adapters do (a member of the wrong kind counts
// as absent).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel-agent-protocol/event.h"

namespace orvel::agent_protocol::jv {

// Parses one JSON text into an untyped value (objects sorted by key, a
// repeated key keeping its last value). Only blanks may follow the value.
std::optional<JsonValue> parse(std::string_view text);

bool is_null(const JsonValue* v);
bool is_object(const JsonValue* v);
bool is_array(const JsonValue* v);
bool is_number(const JsonValue* v);

// The member `key` of an object; nullptr when `v` is no object or lacks it.
const JsonValue* member(const JsonValue* v, std::string_view key);
inline const JsonValue* member(const JsonValue& v, std::string_view key) {
  return member(&v, key);
}

// The text of a string value; none for any other kind.
std::optional<std::string> as_string(const JsonValue* v);
std::optional<bool> as_bool(const JsonValue* v);
// An integer held without fraction or exponent, within the width's range.
std::optional<std::uint64_t> as_u64(const JsonValue* v);
std::optional<std::int64_t> as_i64(const JsonValue* v);
// Any JSON number as a float.
std::optional<double> as_f64(const JsonValue* v);

// Elements of an array (empty for any other kind).
std::size_t array_size(const JsonValue* v);
const JsonValue* array_at(const JsonValue* v, std::size_t index);

// Members of an object in key order (empty for any other kind).
std::vector<std::pair<std::string_view, const JsonValue*>> members(const JsonValue* v);

// Builders.
JsonValue null_value();
JsonValue string_value(std::string s);
JsonValue bool_value(bool b);
JsonValue object_value(std::vector<std::pair<std::string, JsonValue>> members);
JsonValue array_value(std::vector<JsonValue> elements);

// Compact text of a value, object keys in byte order.
std::string compact(const JsonValue& v);
// A JSON string literal of the text: quotes, escapes, UTF-8 as is.
std::string string_literal(std::string_view text);

}  // namespace orvel::agent_protocol::jv
