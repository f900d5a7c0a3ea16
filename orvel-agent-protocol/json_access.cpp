#include "orvel-agent-protocol/json_access.h"

#include "json/json.h"

namespace orvel::agent_protocol::jv {

std::optional<JsonValue> parse(std::string_view text) {
  auto parsed = JsonValue::parse(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

bool is_null(const JsonValue* v) { return v && v->is_null(); }
bool is_object(const JsonValue* v) { return v && v->is_object(); }
bool is_array(const JsonValue* v) { return v && v->is_array(); }
bool is_number(const JsonValue* v) { return v && v->is_number(); }

const JsonValue* member(const JsonValue* v, std::string_view key) {
  return v ? v->find(key) : nullptr;
}

std::optional<std::string> as_string(const JsonValue* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

std::optional<bool> as_bool(const JsonValue* v) {
  if (!v || !v->is_bool()) return std::nullopt;
  return v->as_bool();
}

std::optional<std::uint64_t> as_u64(const JsonValue* v) {
  if (!v || !v->is_u64()) return std::nullopt;
  return v->as_u64();
}

std::optional<std::int64_t> as_i64(const JsonValue* v) {
  if (!v) return std::nullopt;
  if (v->is_i64()) return v->as_i64();
  if (v->is_u64() && v->as_u64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v->as_u64());
  return std::nullopt;
}

std::optional<double> as_f64(const JsonValue* v) {
  if (!v || !v->is_number()) return std::nullopt;
  return v->number_as_f64();
}

std::size_t array_size(const JsonValue* v) { return is_array(v) ? v->as_array().size() : 0; }

const JsonValue* array_at(const JsonValue* v, std::size_t index) {
  if (!is_array(v) || index >= v->as_array().size()) return nullptr;
  return &v->as_array()[index];
}

std::vector<std::pair<std::string_view, const JsonValue*>> members(const JsonValue* v) {
  std::vector<std::pair<std::string_view, const JsonValue*>> out;
  if (!is_object(v)) return out;
  for (const auto& [key, value] : v->as_object()) out.emplace_back(key, &value);
  return out;
}

JsonValue null_value() { return JsonValue(); }
JsonValue string_value(std::string s) { return JsonValue(std::move(s)); }
JsonValue bool_value(bool b) { return JsonValue(b); }

JsonValue object_value(std::vector<std::pair<std::string, JsonValue>> members) {
  JsonValue v = JsonValue::object();
  for (auto& [key, value] : members) v.set(key, std::move(value));
  return v;
}

JsonValue array_value(std::vector<JsonValue> elements) {
  return JsonValue(JsonValue::Array(std::move(elements)));
}

std::string compact(const JsonValue& v) { return orvel::json::to_string(v); }

std::string string_literal(std::string_view text) {
  std::string out;
  orvel::json::write_json_string(out, text);
  return out;
}

}  // namespace orvel::agent_protocol::jv
