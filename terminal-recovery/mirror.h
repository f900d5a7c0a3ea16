// A terminal mirror: the service's copy of one session's terminal.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "recovery-protocol/recovery_protocol.h"
#include "vt/terminal.h"

namespace orvel::recovery {

// The content of "<sessionId>.json": the recovery protocol's snapshot record.
using recovery_protocol::RecoverySnapshot;

struct TerminalMirror {
  std::string session_id;
  vt::Terminal terminal;
  std::uint64_t last_sequence = 0;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;

  void write(std::string_view bytes) { terminal.write(bytes); }
  // Error: the emulator's text.
  std::expected<void, std::string> resize(std::uint16_t new_cols, std::uint16_t new_rows);
};

// Room for about 10000 lines beyond the screen at 20 bytes per cell.
std::uint64_t mirror_scrollback_bytes(std::uint16_t cols, std::uint16_t rows);

std::expected<TerminalMirror, std::string> create_terminal_mirror(std::string session_id, std::uint16_t cols,
                                                                  std::uint16_t rows);
std::expected<void, std::string> restore_terminal_mirror(TerminalMirror& mirror, const RecoverySnapshot& snapshot);
// The two halves of a restore: the one that can fail (the mirror emptied and
// set to the snapshot's size and sequence), then the replay of its screen and
// history (all CPU, and no failure), which may run on another thread.
std::expected<void, std::string> prepare_restore(TerminalMirror& mirror, const RecoverySnapshot& snapshot);
void replay_snapshot(TerminalMirror& mirror, const RecoverySnapshot& snapshot);
// `saved_at` is the wall-clock time of taking, in milliseconds.
std::expected<RecoverySnapshot, std::string> snapshot_terminal_mirror(const TerminalMirror& mirror,
                                                                      std::uint64_t saved_at);

}  // namespace orvel::recovery
