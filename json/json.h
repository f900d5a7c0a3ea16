#pragma once
// orvel::json: the one JSON reader and writer of the Orvel programs.
//
// Records, tagged messages and small enumerations are described once, by a field
// table, and read, written and shown from it (json/record.h has the how-to):
//
//   struct Resize {
//     static constexpr std::string_view json_name = "Resize";
//     std::string session_id;
//     uint16_t cols = 0, rows = 0;
//   };
//   template <class V>
//   void fields(Resize& r, V& v) {
//     v("session_id", r.session_id);
//     v("cols", r.cols);
//     v("rows", r.rows);
//   }
//   struct Command {
//     static constexpr std::string_view json_name = "Command";
//     static constexpr json::Tagging json_tagging{};   // "type", names as they stand
//     std::variant<Resize, json::Unit<"List">> value;
//   };
//
//   auto cmd = json::from_text<Command>(line);  // errors: "missing field `type` at line 1
//                                               // column 19", "invalid value: integer `70000`,
//                                               // expected u16", ...
//   std::string text = json::to_string(*cmd);   // {"type":"Resize","session_id":"s1",...}
//   json::debug_text(*cmd);                     // Resize { session_id: "s1", cols: 80, rows: 24 }
//
// Every readable type T has an ADL `json::Status decode(json::Content, T&)`, every
// writable one `void encode(json::Writer&, const T&)`; a whole text is read with
// json::from_text<T> and written with json::to_string (Layout::Indented for the pretty
// files).
//
// Lower levels, for readers that follow their own steps:
//   Buffered values:       json::Document, json::Content (document.h)
//   Struct readers:        json::StructReader (read.h)
//   Small enumerations:    json::read_unit_enum, json::read_enum_entry + json::expect_unit
//   Nested tagged values:  json::read_tagged(c, spec) (string or index tags)
//   Untyped values:        json::Value::parse(text), json::to_value(content)
//   Writing by hand:       json::Writer: begin_object(), field("k", v), end_object()

#include "json/document.h"
#include "json/error.h"
#include "json/read.h"
#include "json/record.h"
#include "json/value.h"
#include "json/writer.h"
