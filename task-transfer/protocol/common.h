#pragma once

// What every message of the task transfer service shares: the transport of a
// transfer, byte buffers, and the two records that requests carry (a hand-made
// peer and a visual companion event).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "json/record.h"
#include "os/utf8.h"

namespace orvel::transfer_protocol {

namespace json = orvel::json;

using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------- transport

// How a transfer or a task pull travels; "auto" leaves the choice to the service.
enum class TransferTransport : std::uint8_t { Auto, Lan, Cloud };

inline constexpr std::string_view kTransportNames[] = {"auto", "lan", "cloud"};
inline json::NameList json_names(TransferTransport) { return kTransportNames; }
inline std::string_view transport_name(TransferTransport t) {
  return kTransportNames[static_cast<std::size_t>(t)];
}

// A string naming the transport, or an object with that one key. The key's
// value may be null or {} in a buffered line; only null when the document was
// loaded from an untyped value or is a file read straight from its text.
json::Status decode(json::Content c, TransferTransport& out);
// The transport as an untyped value: its name.
json::Value transport_to_value(TransferTransport t);

// ---------------------------------------------------------------- field codecs

// A string taken as it stands in the text: an escape fails with "a borrowed string".
struct Borrowed {
  static json::Status read(json::Content c, std::string& out) { return json::decode_borrowed_string(c, out); }
  static json::Status read(json::Content c, std::string_view& out);  // a view into the text read
  static void write(json::Writer& w, std::string_view v) { w.string(v); }
};

// ---------------------------------------------------------------- shared shapes

// Kinds of several message types that carry nothing but the request's id, or
// the id and a transfer, or one untyped value, share these shapes; the name
// keeps the kinds apart.
template <json::Name N>
struct RequestIdOnly {
  static constexpr std::string_view json_name = N.view();
  std::string request_id;
  bool operator==(const RequestIdOnly&) const = default;
};
template <json::Name N, class V>
void fields(RequestIdOnly<N>& x, V& v) {
  v("request_id", x.request_id);
}
template <json::Name N>
struct TransferRef {
  static constexpr std::string_view json_name = N.view();
  std::string request_id;
  std::string transfer_id;
  bool operator==(const TransferRef&) const = default;
};
template <json::Name N, class V>
void fields(TransferRef<N>& x, V& v) {
  v("request_id", x.request_id);
  v("transfer_id", x.transfer_id);
}
// An answer holding what the remote side produced, under Key ("listing",
// "diff", "graph", "attempts", "archive"); any value, null included.
template <json::Name N, json::Name Key>
struct ValueAnswer {
  static constexpr std::string_view json_name = N.view();
  std::string request_id;
  json::Value value;
  bool operator==(const ValueAnswer&) const = default;
};
template <json::Name N, json::Name Key, class V>
void fields(ValueAnswer<N, Key>& x, V& v) {
  v("request_id", x.request_id);
  v(Key.view(), x.value);
}

// ---------------------------------------------------------------- records

// A peer that the desktop application configures by hand (the "peer" of
// "upsert_external_peer"). Read only; the reader checks the form, not the values.
struct ExternalPeer {
  static constexpr std::string_view json_name = "ExternalPeer";
  std::string peer_id;
  std::string display_name;
  std::string endpoint;
  std::string public_key;
  std::uint32_t protocol_version = 0;
  bool accepting_transfers = false;
  bool operator==(const ExternalPeer&) const = default;
};
template <class V>
void fields(ExternalPeer& x, V& v) {
  v("peer_id", x.peer_id);
  v("display_name", x.display_name);
  v("endpoint", x.endpoint);
  v("public_key", x.public_key);
  v("protocol_version", x.protocol_version);
  v("accepting_transfers", x.accepting_transfers);
}

// A user's action in a visual companion document. "type" is an ordinary field
// here, the kind of action, not a message tag. Written with every key, "id" as
// null when absent (the companion proof's form).
struct CompanionEvent {
  static constexpr std::string_view json_name = "CompanionEvent";
  // Inside an opened proof a long array fails with "fewer elements in array";
  // inside a control request's line with "8 elements in sequence".
  static constexpr json::RecordOptions json_options{.long_array = json::LongArray::FewerElements};
  std::string session_id;
  std::string revision;
  std::string event_id;
  std::string type;
  std::string choice;
  std::string text;
  std::optional<std::string> id;
  std::uint64_t timestamp = 0;
  bool operator==(const CompanionEvent&) const = default;
};
// "session_id" and "revision" may be missing from the front of the positional
// form only because it ends before them: a short array names the position of
// "event_id" or of the first later field missing.
template <class V>
void fields(CompanionEvent& x, V& v) {
  v("session_id", x.session_id, json::defaulted);
  v("revision", x.revision, json::defaulted);
  v("event_id", x.event_id);
  v("type", x.type);
  v("choice", x.choice);
  v("text", x.text);
  v("id", x.id);
  v("timestamp", x.timestamp);
}
json::Value companion_event_to_json(const CompanionEvent& v);
// The event log's line form, appended to `out`: compact, members in declaration
// order (session_id first, timestamp last), "id" as null when absent.
void serialize_companion_event(const CompanionEvent& event, std::string& out);
std::expected<CompanionEvent, json::Error> deserialize_companion_event(std::string_view text);

// ---------------------------------------------------------------- request ids

// The string value of the top-level "request_id" of a line that reads whole as a
// JSON object (a repeated key: its last value); the empty string in every other
// case (a line whose values would take more than `values_limit` bytes too).
// Lets a line that fails to read still be answered with its id.
std::string extract_request_id(std::string_view line, std::size_t values_limit = json::ReadOptions{}.values_limit);

// ---------------------------------------------------------------- text

// The text without white space (in the Unicode sense: tab to carriage return,
// blank, next line, no-break space and the other Unicode spaces) at both ends.
using os::trim_white_space;

}  // namespace orvel::transfer_protocol
