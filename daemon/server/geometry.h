#pragma once

// Applying a size the viewer registry decided, and the terminal-geometry log
// record that every geometry decision leaves (geometry commands, Detach, the
// clean-up of a closed connection).

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "daemon/session/viewers.h"
#include "daemon/state.h"

namespace orvel::daemon {

// The viewer registry's name for a connection.
inline session::ViewerKey viewer_key(ConnectionKey key) { return reinterpret_cast<std::uintptr_t>(key); }

struct ResizeApplied {
  session::TerminalSize size;
};
struct ResizeFailed {
  std::string text;
  bool session_missing = false;  // "session not found: {}"
};
// Nothing asked for a new size (monostate), applied, or failed.
using ResizeOutcome = std::variant<std::monostate, ResizeApplied, ResizeFailed>;

// Resizes the session (PTY and terminals), records the size in its registry
// entry, queues the recovery mirror's resize and sends every subscriber a fresh
// Snapshot ahead of any later output. The caller holds the id's registration
// lock and not the registry's mutex.
asio::awaitable<ResizeOutcome> apply_terminal_resize(DaemonState& daemon, const std::string& session_id,
                                                     session::TerminalSize size);

struct GeometryEvent {
  std::string_view cause;
  const std::string& session_id;
  session::ViewerKey writer = 0;
  std::optional<std::string> viewer;
  std::optional<std::uint64_t> generation;
  session::GeometrySummary before;
  session::GeometrySummary after;
  std::optional<session::TerminalSize> proposed;
  const ResizeOutcome& outcome;
};
// "event=terminal_geometry cause=… outcome=…": Warn when failed, Info when
// applied or the owner changed, Debug otherwise.
std::string geometry_event_line(const GeometryEvent& event);
void log_terminal_geometry_event(const GeometryEvent& event);

}  // namespace orvel::daemon
