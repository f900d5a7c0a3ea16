#include "task-transfer/protocol/daemon_link.h"

#include <fmt/format.h>

#include "os/fd.h"
#include "task-transfer/protocol/reading.h"

namespace orvel::transfer_protocol {

namespace d = orvel::daemon;

// ---------------------------------------------------------------- commands

DaemonCommand input_command(std::string session_id, Bytes data, bool submission_boundary, bool control_input) {
  if (control_input) return {d::Command::InputControl{std::move(session_id), std::move(data)}};
  if (submission_boundary) return {d::Command::InputBoundary{std::move(session_id), std::move(data)}};
  return {d::Command::Input{std::move(session_id), std::move(data)}};
}

DaemonCommand control_command(PeerTerminalControl control) {
  if (auto* input = std::get_if<PeerTerminalControl::Input>(&control.value)) {
    return input_command(std::move(input->session_id), std::move(input->data), input->submission_boundary,
                         input->control_input);
  }
  auto& resize = std::get<PeerTerminalControl::Resize>(control.value);
  return {d::Command::Resize{std::move(resize.session_id), resize.cols, resize.rows}};
}

std::string_view control_kind(const PeerTerminalControl& control) {
  return std::holds_alternative<PeerTerminalControl::Input>(control.value) ? "input" : "resize";
}

std::string daemon_command_line(const DaemonCommand& command) {
  std::string line = d::command_to_json_string(command);
  line.push_back('\n');
  return line;
}

// ---------------------------------------------------------------- replies

namespace {

// One Event, read with the thread's warm document: a fresh document per line
// took and gave back room for the line's values every time (about 100 KiB
// for an ordinary Output line), and the allocator handed those pages back to
// the system after each line, which cost far more than the reading.
std::expected<DaemonEvent, json::Error> read_event(std::string_view text) {
  return json::read_tagged_text<DaemonEvent>(text, json::ReadOptions{.depth_budget = 128});
}

}  // namespace

std::expected<DaemonEvent, std::string> read_daemon_reply(std::string_view line) {
  auto event = read_event(trim_white_space(line));
  if (!event) return std::unexpected(event.error().text());
  return std::move(*event);
}

std::expected<void, std::string> judge_daemon_reply(std::string_view what, const DaemonEvent& reply) {
  if (std::holds_alternative<d::Event::Ok>(reply.value)) return {};
  if (auto* error = std::get_if<d::Event::Error>(&reply.value)) return std::unexpected(error->message);
  return std::unexpected(fmt::format("unexpected daemon {} response: {}", what, json::debug_text(reply)));
}

json::Value snapshot_to_value(const d::TerminalSnapshot& s) {
  json::Value v = json::Value::object();
  v.set("version", json::Value(std::uint64_t{s.version}));
  v.set("rows", json::Value(std::uint64_t{s.rows}));
  v.set("cols", json::Value(std::uint64_t{s.cols}));
  v.set("cursor_row", json::Value(std::uint64_t{s.cursor_row}));
  v.set("cursor_col", json::Value(std::uint64_t{s.cursor_col}));
  v.set("cursor_visible", json::Value(s.cursor_visible));
  v.set("saved_at", json::Value(s.saved_at));
  v.set("sequence", json::Value(s.sequence));
  v.set("vt", json::Value(s.vt));
  return v;
}

std::expected<PeerTerminalEvent, std::string> judge_observe_reply(std::string_view session_id,
                                                                  const DaemonEvent& reply) {
  if (auto* snapshot = std::get_if<d::Event::Snapshot>(&reply.value); snapshot && snapshot->session_id == session_id) {
    return PeerTerminalEvent{PeerTerminalEvent::Snapshot{snapshot->session_id, snapshot_to_value(snapshot->snapshot)}};
  }
  if (auto* error = std::get_if<d::Event::Error>(&reply.value)) return std::unexpected(error->message);
  return std::unexpected(fmt::format("unexpected daemon observe response: {}", json::debug_text(reply)));
}

// ---------------------------------------------------------------- relaying an observation

std::expected<std::optional<PeerTerminalEvent>, std::string> ObservationRelay::on_daemon_line(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto event = read_event(line);
  if (!event) return std::unexpected(event.error().text());
  using PE = PeerTerminalEvent;
  std::optional<PE> out;
  std::visit(
      [&](auto& kind) {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, d::Event::Error>) {
          // Whatever session it names, an error ends the observation.
          out = PE{PE::Error{session_id_, std::move(kind.message)}};
        } else if constexpr (std::is_same_v<K, d::Event::Output>) {
          if (kind.session_id == session_id_) out = PE{PE::Output{std::move(kind.session_id), std::move(kind.data)}};
        } else if constexpr (std::is_same_v<K, d::Event::Exit>) {
          if (kind.session_id == session_id_) out = PE{PE::Exit{std::move(kind.session_id), kind.code}};
        } else if constexpr (std::is_same_v<K, d::Event::Snapshot>) {
          if (kind.session_id == session_id_) {
            out = PE{PE::Snapshot{std::move(kind.session_id), snapshot_to_value(kind.snapshot)}};
          }
        }
      },
      event->value);
  if (out && (std::holds_alternative<PE::Exit>(out->value) || std::holds_alternative<PE::Error>(out->value))) {
    finished_ = true;
  }
  return out;
}

std::expected<PeerTerminalControl, std::string> ObservationRelay::on_control_line(std::string_view line) const {
  auto control = parse_peer_terminal_control(line);
  if (!control) return std::unexpected(control.error().text());
  if (auto* input = std::get_if<PeerTerminalControl::Input>(&control->value)) {
    if (input->session_id != session_id_) return std::unexpected(std::string(kControlSessionMismatch));
    if (input->data.size() > kMaxTerminalInputBytes) {
      return std::unexpected(fmt::format("terminal input exceeds {} bytes", kMaxTerminalInputBytes));
    }
    return std::move(*control);
  }
  if (std::get<PeerTerminalControl::Resize>(control->value).session_id != session_id_) {
    return std::unexpected(std::string(kControlSessionMismatch));
  }
  return std::move(*control);
}

// ---------------------------------------------------------------- blocking link

std::expected<void, std::string> DaemonLink::write(const DaemonCommand& command) {
  if (auto w = os::write_all(fd_, daemon_command_line(command)); !w) return std::unexpected(w.error().text());
  return {};
}

std::expected<std::string, std::string> DaemonLink::next_line() {
  char buffer[8192];
  for (;;) {
    auto line = lines_.next();
    if (!line) return std::unexpected(fmt::format("daemon {}", line.error()));
    if (*line) return std::move(**line);
    auto n = os::read_some(fd_, buffer);
    if (!n) return std::unexpected(n.error().text());
    if (*n == 0) {
      if (auto last = lines_.rest()) return std::move(*last);
      return std::unexpected(std::string(kDaemonClosed));
    }
    lines_.feed(std::string_view(buffer, *n));
  }
}

std::expected<void, std::string> DaemonLink::request(std::string_view what, const DaemonCommand& command) {
  if (auto w = write(command); !w) return w;
  auto line = next_line();
  if (!line) return std::unexpected(std::move(line.error()));
  auto reply = read_daemon_reply(*line);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return judge_daemon_reply(what, *reply);
}

std::expected<void, std::string> DaemonLink::send_input(const PeerRequest::SendSessionInput& r) {
  return request("input", input_command(r.session_id, r.data, r.submission_boundary, r.control_input));
}

std::expected<void, std::string> DaemonLink::resize(const PeerRequest::ResizeSession& r) {
  return request("resize", DaemonCommand{d::Command::Resize{r.session_id, r.cols, r.rows}});
}

std::expected<PeerTerminalEvent, std::string> DaemonLink::observe(std::string_view session_id) {
  if (auto w = write(DaemonCommand{d::Command::ObserveSnapshot{std::string(session_id)}}); !w) {
    return std::unexpected(std::move(w.error()));
  }
  auto line = next_line();
  if (!line) return std::unexpected(std::move(line.error()));
  auto reply = read_daemon_reply(*line);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return judge_observe_reply(session_id, *reply);
}

}  // namespace orvel::transfer_protocol
