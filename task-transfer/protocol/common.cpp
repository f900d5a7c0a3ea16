#include "task-transfer/protocol/common.h"

#include "task-transfer/protocol/reading.h"

#include "os/utf8.h"

namespace orvel::transfer_protocol {

// ---------------------------------------------------------------- transport

json::Status decode(json::Content c, TransferTransport& out) {
  // Null or {} beside the name in a buffered line; only null where the value
  // came from an untyped value or straight from a file's text.
  const json::Document& doc = c.document();
  const auto form = doc.from_text() && !doc.direct() ? json::UnitForm::NullOrEmptyObject : json::UnitForm::NullOnly;
  auto index = json::read_unit_enum(c, kTransportNames, form);
  if (!index) return std::unexpected(std::move(index.error()));
  out = static_cast<TransferTransport>(*index);
  return {};
}

json::Value transport_to_value(TransferTransport t) { return json::Value(transport_name(t)); }

json::Status Borrowed::read(json::Content c, std::string_view& out) {
  // A string without escapes is held as a view into the text itself.
  if (!c.is_string() || c.n().in_arena) return std::unexpected(c.invalid_type("a borrowed string"));
  out = c.as_string();
  return {};
}

// ---------------------------------------------------------------- records

json::Value companion_event_to_json(const CompanionEvent& v) { return to_untyped_value(v); }

void serialize_companion_event(const CompanionEvent& event, std::string& out) {
  json::Writer w(out);
  encode(w, event);
}

std::expected<CompanionEvent, json::Error> deserialize_companion_event(std::string_view text) {
  return json::from_text<CompanionEvent>(text);
}

// ---------------------------------------------------------------- request ids

std::string extract_request_id(std::string_view line, std::size_t values_limit) {
  json::ReadOptions options;
  options.values_limit = values_limit;
  auto value = json::Value::parse(line, options);
  if (!value || !value->is_object()) return {};
  const json::Value* id = value->find("request_id");
  if (id == nullptr || !id->is_string()) return {};
  return std::string(id->as_string());
}

}  // namespace orvel::transfer_protocol
