#include "terminal-recovery/mirror.h"

#include <fmt/core.h>

#include "repaint-serializer/repaint.h"

namespace orvel::recovery {

std::uint64_t mirror_scrollback_bytes(std::uint16_t cols, std::uint16_t rows) {
  return 20ull * cols * (static_cast<std::uint64_t>(rows) + 10000ull);
}

std::expected<void, std::string> TerminalMirror::resize(std::uint16_t new_cols, std::uint16_t new_rows) {
  if (auto r = terminal.resize(new_cols, new_rows, 0, 0); !r) return std::unexpected(r.error().message());
  cols = new_cols;
  rows = new_rows;
  return {};
}

std::expected<TerminalMirror, std::string> create_terminal_mirror(std::string session_id, std::uint16_t cols,
                                                                  std::uint16_t rows) {
  auto terminal = vt::Terminal::create(cols, rows, mirror_scrollback_bytes(cols, rows));
  if (!terminal) return std::unexpected(fmt::format("failed to create terminal mirror: {}", terminal.error().message()));
  return TerminalMirror{std::move(session_id), std::move(*terminal), 0, cols, rows};
}

std::expected<void, std::string> prepare_restore(TerminalMirror& mirror, const RecoverySnapshot& snapshot) {
  mirror.terminal.reset();
  if (auto r = mirror.resize(snapshot.cols, snapshot.rows); !r) {
    return std::unexpected(fmt::format("failed to resize terminal mirror: {}", r.error()));
  }
  mirror.last_sequence = snapshot.sequence;
  return {};
}

void replay_snapshot(TerminalMirror& mirror, const RecoverySnapshot& snapshot) {
  repaint::restore_repaint(mirror.terminal, snapshot.serialized, snapshot.cursor_row, snapshot.cursor_col,
                           snapshot.cursor_visible);
}

std::expected<void, std::string> restore_terminal_mirror(TerminalMirror& mirror, const RecoverySnapshot& snapshot) {
  if (auto prepared = prepare_restore(mirror, snapshot); !prepared) return prepared;
  replay_snapshot(mirror, snapshot);
  return {};
}

std::expected<RecoverySnapshot, std::string> snapshot_terminal_mirror(const TerminalMirror& mirror,
                                                                      std::uint64_t saved_at) {
  auto repaint = repaint::serialize_terminal_repaint(mirror.terminal);
  if (!repaint) return std::unexpected(fmt::format("failed to serialize terminal mirror: {}", repaint.error()));
  RecoverySnapshot snap;
  snap.session_id = mirror.session_id;
  snap.serialized = std::move(repaint->stream);
  snap.cols = mirror.cols;
  snap.rows = mirror.rows;
  snap.cursor_row = repaint->cursor_row;
  snap.cursor_col = repaint->cursor_col;
  snap.cursor_visible = mirror.terminal.cursor_visible();
  snap.saved_at = saved_at;
  snap.sequence = mirror.last_sequence;
  return snap;
}

}  // namespace orvel::recovery
