#pragma once

// The terminal relay of an observed session. After an "observe_session" answer
// the connection carries PeerTerminalEvent lines from the owner of the session
// to the observer, and PeerTerminalControl lines the other way; one compact
// JSON object per line.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/json.h"
#include "json/record.h"
#include "task-transfer/protocol/common.h"

namespace orvel::transfer_protocol {

// ---------------------------------------------------------------- events (owner -> observer)

namespace tevt {
struct Snapshot {
  static constexpr std::string_view json_name = "Snapshot";
  std::string session_id;
  json::Value snapshot;  // the daemon's terminal snapshot as an untyped object
  bool operator==(const Snapshot&) const = default;
};
struct Output {
  static constexpr std::string_view json_name = "Output";
  std::string session_id;
  Bytes data;
  bool operator==(const Output&) const = default;
};
struct Exit {
  static constexpr std::string_view json_name = "Exit";
  std::string session_id;
  std::int32_t code = 0;
  bool operator==(const Exit&) const = default;
};
struct Error {
  static constexpr std::string_view json_name = "Error";
  std::string session_id;
  std::string message;
  bool operator==(const Error&) const = default;
};
// The owner's answer to one numbered control: taken into the session's input
// queue (it will run), or refused with why (it never runs). Sent only to an
// observer that asked for receipts (its observe_session named an input run).
struct InputReceipt {
  static constexpr std::string_view json_name = "InputReceipt";
  std::string session_id;
  std::uint64_t sequence = 0;
  std::optional<std::string> refusal;
  bool operator==(const InputReceipt&) const = default;
};

template <class V>
void fields(Snapshot& x, V& v) {
  v("session_id", x.session_id);
  v("snapshot", x.snapshot);
}
template <class V>
void fields(Output& x, V& v) {
  v("session_id", x.session_id);
  v("data", x.data);
}
template <class V>
void fields(Exit& x, V& v) {
  v("session_id", x.session_id);
  v("code", x.code);
}
template <class V>
void fields(Error& x, V& v) {
  v("session_id", x.session_id);
  v("message", x.message);
}
template <class V>
void fields(InputReceipt& x, V& v) {
  v("session_id", x.session_id);
  v("sequence", x.sequence);
  v("refusal", x.refusal, json::trailing, json::omit_absent);
}
}  // namespace tevt

struct PeerTerminalEvent {
  static constexpr std::string_view json_name = "PeerTerminalEvent";
  static constexpr json::Tagging json_tagging{.key = "type", .names = json::Case::Snake};
  using Snapshot = tevt::Snapshot;
  using Output = tevt::Output;
  using Exit = tevt::Exit;
  using Error = tevt::Error;
  using InputReceipt = tevt::InputReceipt;
  using Variant = std::variant<Snapshot, Output, Exit, Error, InputReceipt>;
  Variant value;
  bool operator==(const PeerTerminalEvent&) const = default;
};

// "{", "type", "session_id", the other keys, "}"; only a receipt's absent
// refusal left out.
std::string peer_terminal_event_to_json(const PeerTerminalEvent& event);

// Longest event line an observer takes from a peer: room for the largest
// snapshot the daemon hands out (its subscriber mailboxes hold 8 MiB), and no
// more, so that one line cannot exhaust the observer's memory.
inline constexpr std::size_t kMaxTerminalEventLine = 16u << 20;
// Reads one event line; a longer line fails with "terminal event line exceeds
// 16777216 bytes" before anything is parsed.
std::expected<PeerTerminalEvent, json::Error> parse_peer_terminal_event(std::string_view line);

// ---------------------------------------------------------------- controls (observer -> owner)

// Where one input (or resize) of a session stands among those its initiator
// sent: the initiator's run (a token drawn at its start, so that a restarted
// initiator starts a new count) and its number in that run, rising in the
// order the keys were typed, whatever path each takes to the owner. Older
// nodes send none and ignore it.
struct InputOrder {
  static constexpr std::string_view json_name = "InputOrder";
  std::string run;
  std::uint64_t sequence = 0;
  bool operator==(const InputOrder&) const = default;
};
template <class V>
void fields(InputOrder& x, V& v) {
  v("run", x.run);
  v("sequence", x.sequence);
}

namespace tctl {
// On a stream the run is the observation's (observe_session's "input_run").
struct Input {
  static constexpr std::string_view json_name = "Input";
  std::string session_id;
  Bytes data;
  bool submission_boundary = false;  // written only when true
  bool control_input = false;        // written only when true
  std::optional<std::uint64_t> sequence;
  bool operator==(const Input&) const = default;
};
struct Resize {
  static constexpr std::string_view json_name = "Resize";
  std::string session_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::optional<std::uint64_t> sequence;
  bool operator==(const Resize&) const = default;
};

template <class V>
void fields(Input& x, V& v) {
  v("session_id", x.session_id);
  v("data", x.data);
  v("submission_boundary", x.submission_boundary, json::defaulted, json::omit_false);
  v("control_input", x.control_input, json::defaulted, json::omit_false);
  v("sequence", x.sequence, json::named_only);
}
template <class V>
void fields(Resize& x, V& v) {
  v("session_id", x.session_id);
  v("cols", x.cols);
  v("rows", x.rows);
  v("sequence", x.sequence, json::named_only);
}
}  // namespace tctl

struct PeerTerminalControl {
  static constexpr std::string_view json_name = "PeerTerminalControl";
  static constexpr json::Tagging json_tagging{.key = "type", .names = json::Case::Snake};
  using Input = tctl::Input;
  using Resize = tctl::Resize;
  using Variant = std::variant<Input, Resize>;
  Variant value;
  bool operator==(const PeerTerminalControl&) const = default;
};

// The control's number in its run, when its initiator numbered it.
std::optional<std::uint64_t> control_sequence(const PeerTerminalControl& control);

std::string peer_terminal_control_to_json(const PeerTerminalControl& control);

// The owner takes at most 4096 bytes of input in one control ("terminal input
// exceeds 4096 bytes"); a control line is bounded accordingly: 4096 bytes
// written as numbers take at most 16 KiB, the rest is a session id and keys.
inline constexpr std::size_t kMaxTerminalInputBytes = 4096;
inline constexpr std::size_t kMaxTerminalControlLine = 64u << 10;
// Reads one control line; a longer line fails with "terminal control line
// exceeds 65536 bytes" before anything is parsed.
std::expected<PeerTerminalControl, json::Error> parse_peer_terminal_control(std::string_view line);

// ---------------------------------------------------------------- lines

// Splits a byte stream into lines ("\n"), refusing a line longer than its
// bound as soon as the bytes seen prove it, so that a peer that never ends a
// line costs at most the bound.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line) : max_line_(max_line) {}

  // Takes the next bytes of the stream.
  void feed(std::string_view bytes);
  // The next whole line without its "\n", nullopt until one has arrived, or
  // "line exceeds {} bytes" once the line under way is longer than the bound.
  std::expected<std::optional<std::string>, std::string> next();
  // At the end of the stream: the last line when it had no "\n".
  std::optional<std::string> rest();

 private:
  std::size_t max_line_;
  std::string pending_;
  std::size_t start_ = 0;    // first byte of pending_ not given out
  std::size_t scanned_ = 0;  // bytes after start_ known to hold no "\n"
};

}  // namespace orvel::transfer_protocol
