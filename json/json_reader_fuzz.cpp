// Fuzz target of the JSON reader: any bytes are read without a crash, untyped values
// read straight from the text agree with the buffered reader, an accepted text written
// back (compact and indented) reads again as the same value, the byte counter
// agrees with the written text, and the tagged and typed readers stay within bounds.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "json/value_storage.h"

namespace json = orvel::json;

namespace {

void check(bool ok, const char* what, std::string_view text) {
  if (ok) return;
  std::fprintf(stderr, "json fuzz: %s for %.*s\n", what, int(text.size() > 400 ? 400 : text.size()), text.data());
  std::abort();
}

constexpr std::string_view kNames[] = {"Input", "Resize", "List"};
const json::TagSpec kSpec{"internally tagged enum Command", kNames};

struct Resize {
  std::string session_id;
  uint16_t cols = 0, rows = 0;
  std::optional<std::vector<uint8_t>> data;
  std::optional<double> ratio;
};

json::Status decode(json::Content c, Resize& r) {
  return json::StructReader("struct variant Command::Resize")
      .required("session_id", r.session_id)
      .required("cols", r.cols)
      .required("rows", r.rows)
      .optional_trailing("data", r.data)
      .optional_trailing("ratio", r.ratio)
      .read(c);
}

void check_value_round_trip(std::string_view text) {
  auto v = json::Value::parse(text);
  // Read straight from the text only what the buffered reader reads, as the same value.
  json::Document doc;
  const bool buffered = doc.parse(text) && doc.end();
  check(buffered == v.has_value(), "the two readers disagree on the text", text);
  if (json::Value direct; json::detail::read_value_directly(text, 128, direct)) {
    check(buffered && direct == json::to_value(doc.root()), "read straight as another value", text);
    check(json::to_string(direct) == json::to_string(json::to_value(doc.root())), "read straight as other bytes", text);
  }
  if (!v) {
    check(!v.error().message.empty(), "empty error text", text);
    return;
  }
  std::string compact = json::to_string(*v);
  auto again = json::Value::parse(compact);
  check(again.has_value(), "written text not readable", compact);
  check(*again == *v, "written text reads as another value", compact);
  check(json::to_string(*again) == compact, "second writing differs", compact);

  std::string indented = json::to_string(*v, json::Layout::Indented);
  auto from_indented = json::Value::parse(indented);
  check(from_indented.has_value() && *from_indented == *v, "indented text reads as another value", indented);

  json::Writer counter{json::Writer::CountBytes{}};
  counter.value(*v);
  check(counter.count() == compact.size(), "byte counter disagrees with the text", compact);
}

void check_tagged(std::string_view text) {
  json::Document doc;
  auto t = doc.parse_tagged(text, kSpec);
  if (!t) {
    check(t.error().has_position(), "first-stage error without a position", text);
    return;
  }
  check(t->variant < std::size(kNames), "variant out of range", text);
  if (t->variant == 1) {
    Resize r;
    auto s = decode(t->body, r);
    if (!s) check(!s.error().has_position(), "buffered-entry error with a position", text);
  } else if (t->variant == 2) {
    (void)json::read_unit_variant(*t);
  }
  (void)doc.end();
  // Every buffered value converts into an untyped one and describes itself.
  (void)json::to_string(json::to_value(doc.root()));
}

void check_typed_from_text(std::string_view text) {
  auto r = json::from_text<Resize>(text);
  if (!r) check(r.error().has_position(), "direct-read error without a position", text);
  auto e = json::from_text<std::vector<uint8_t>>(text);
  (void)e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_value_round_trip(text);
  check_tagged(text);
  check_typed_from_text(text);
  return 0;
}
