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

// ---------------------------------------------------------------- request ids

std::string extract_request_id(std::string_view line) {
  auto value = json::Value::parse(line);
  if (!value || !value->is_object()) return {};
  const json::Value* id = value->find("request_id");
  if (id == nullptr || !id->is_string()) return {};
  return id->as_string();
}

// ---------------------------------------------------------------- text

namespace {

bool is_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Length of the white-space character that starts at p, 0 when none does
// (invalid UTF-8 is no space).
std::size_t space_at(std::string_view s, std::size_t p) {
  const os::Utf8Char c = os::decode_utf8(s, p);
  return c.valid && is_space(c.cp) ? c.size : 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t n = space_at(text, start);
    if (n == 0) break;
    start += n;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Step back to the start of the last character (at most 3 bytes of a space).
    std::size_t p = end - 1;
    while (p > start && (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80 && end - p < 3) --p;
    const std::size_t n = space_at(text, p);
    if (n == 0 || p + n != end) break;
    end = p;
  }
  return text.substr(start, end - start);
}

}  // namespace orvel::transfer_protocol
