#pragma once
// orvel::json: the one JSON reader and writer of the Orvel programs.
//
// Reading a tagged message (Command, Event, ControlRequest, ...):
//
//   namespace json = orvel::json;
//   constexpr std::string_view kCommandNames[] = {"ReadAttemptArchive", ..., "Resize", ...};
//   const json::TagSpec kCommandTag{"internally tagged enum Command", kCommandNames};
//
//   struct Resize { std::string session_id; uint16_t cols = 0, rows = 0; };
//   json::Status decode(json::Content c, Resize& r) {
//     return json::StructReader("struct variant Command::Resize")
//         .required("session_id", r.session_id)
//         .required("cols", r.cols)
//         .required("rows", r.rows)
//         .read(c);                        // object form or positional array form
//   }
//
//   std::expected<Command, json::Error> read_command(std::string_view line) {
//     json::Document doc;                   // may be reused across lines
//     auto tagged = doc.parse_tagged(line, kCommandTag);  // errors carry a position
//     if (!tagged) return std::unexpected(tagged.error());
//     Command cmd;
//     switch (tagged->variant) {
//       case kResize: { Resize r; if (auto s = decode(tagged->body, r); !s) return std::unexpected(s.error()); ... }
//       case kList: if (auto s = json::read_unit_variant(*tagged); !s) ...
//     }
//     if (auto s = doc.end(); !s) return std::unexpected(s.error());  // "trailing characters" last
//     return cmd;
//   }
//   // error.text() gives "missing field `type` at line 1 column 19", "invalid value:
//   // integer `70000`, expected u16", ...
//
// Small enumerations:    json::read_unit_enum(c, kSessionKindNames)  -> index
// Enumerations with data: json::read_enum_entry(c, names) + json::expect_unit(...)
// Nested tagged values:  json::read_tagged(c, kAgentEventTag) (string or index tags)
// Records from a file:   json::from_text<T>(text)   (positions on every error)
// Untyped values:        json::Value::parse(text), v.dump(), json::to_value(content)
//
// Writing (compact; Layout::Indented for the pretty files):
//
//   std::string line;
//   json::Writer w(line);
//   w.begin_object();
//   w.serialize_field_str("type", "Resize");
//   w.serialize_field_str("session_id", r.session_id);
//   w.field("cols", r.cols);               // encode(Writer&, const T&) for any T
//   w.field("rows", r.rows);
//   w.end_object();                        // {"type":"Resize","session_id":"s1","cols":80,"rows":24}

#include "json/document.h"
#include "json/error.h"
#include "json/read.h"
#include "json/value.h"
#include "json/writer.h"
