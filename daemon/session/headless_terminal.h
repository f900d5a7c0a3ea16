#pragma once

// A PTY session's headless terminal: the vt emulator fed with every byte the
// child writes. It gives snapshots that repaint the screen and its history (for
// attaching clients, handoffs and attempt archives), is rebuilt from such a
// snapshot (seeded spawns, adopted sessions), shows its screen rows, modes and
// progress reports to the classifier, and collects the emulator's answers to
// the child's queries for the output task to write back.
//
// Only fixed-form answers are kept for the child: device attributes, cursor
// position, device status, mode reports and the text area size. Anything that
// would carry text taken from the output back to the child (colour reports, for
// instance, which a hostile file can fill) is dropped, so output can never type
// into the shell.
//
// Each session holds two: the main terminal (history of 10000 rows' worth) and
// the notice projection (no history), read by the notice rules. A terminal is
// used by one task at a time, under its session's state lock.
//
// Log target: orvel_daemon::headless_terminal.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/detection/screen.h"
#include "daemon/protocol/records.h"
#include "daemon/protocol/rules.h"
#include "vt/terminal.h"

namespace orvel::daemon::session {

inline constexpr std::string_view kHeadlessLogTarget = "orvel_daemon::headless_terminal";

// Rows of history every session terminal is given room for.
inline constexpr std::uint64_t kSessionHistoryRows = 10000;

// The largest terminal a client may ask for: room for any real screen, and a
// bound on what one request can make the daemon allocate.
inline constexpr std::uint16_t kMaxTerminalCols = 2000;
inline constexpr std::uint16_t kMaxTerminalRows = 1000;

// Refuses 0 and sizes above the caps: "terminal size {cols}x{rows} is out of
// range (1 to 2000 columns, 1 to 1000 rows)".
std::expected<void, std::string> check_terminal_size(std::uint16_t cols, std::uint16_t rows);

// cols x (rows + history) x 20 bytes, saturating.
std::uint64_t scrollback_budget(std::uint16_t cols, std::uint16_t rows, std::uint64_t history);

// The last OSC 9;4 progress report of the output.
struct ProgressReport {
  ProgressState state = ProgressState::Removed;
  std::optional<std::uint8_t> percent;
  bool operator==(const ProgressReport&) const = default;
};

// Whether an answer of the emulator may be written to the child.
bool is_fixed_form_reply(std::string_view reply);

struct SnapshotResult {
  TerminalSnapshot snapshot;
  bool degraded = false;  // the vt text is the visible-text fallback
};

// What a handoff or an attempt archive carries.
struct TransferSnapshot {
  std::optional<TerminalSnapshot> snapshot;
  std::optional<std::string> unavailable_reason;
};

class HeadlessTerminal {
 public:
  // A blank terminal; the emulator's error ("invalid value" for a 0 size).
  static vt::Result<HeadlessTerminal> create(std::uint16_t cols, std::uint16_t rows, std::uint64_t scrollback_limit);
  // A terminal of the snapshot's size (history rows of room) fed the snapshot's
  // repaint, its cursor visibility and position. Replies stay pending.
  static vt::Result<HeadlessTerminal> restore(const TerminalSnapshot& snapshot, std::uint64_t history);
  // A notice projection rebuilt from a snapshot: no history, replies dropped.
  static vt::Result<HeadlessTerminal> notice_projection(const TerminalSnapshot& snapshot);
  // The handoff restore: from the snapshot when it is usable, otherwise a blank
  // terminal (80 x 24 for a 0 size) that remembers why (logged).
  static vt::Result<HeadlessTerminal> restore_handoff(const std::optional<TerminalSnapshot>& snapshot,
                                                      std::uint16_t cols, std::uint16_t rows, std::uint64_t history);

  // A copy to be serialised away from the session's state lock (its
  // history is shared, not copied: vt::Terminal::clone). It answers nobody.
  vt::Result<HeadlessTerminal> clone() const;

  HeadlessTerminal(HeadlessTerminal&&) noexcept = default;
  HeadlessTerminal& operator=(HeadlessTerminal&&) noexcept = default;

  // Writes output to the emulator and scans it for progress reports.
  void feed(std::string_view bytes);
  // The pending answers for the child, oldest first; the queue is left empty.
  std::vector<std::string> take_replies();
  bool has_replies() const { return !replies_->empty(); }

  vt::Result<bool> mode(std::uint16_t number) const { return terminal_.mode(number); }
  // Keeps the old size on failure.
  vt::Result<void> resize(std::uint16_t cols, std::uint16_t rows);

  // The visible rows as detection reads them (white space collapsed, blank rows
  // dropped, the last `limit` kept, one empty text per run of blank rows between
  // kept rows when `separators`).
  vt::Result<std::vector<std::string>> collect_screen_rows(std::size_t limit, bool separators) const;

  // The screen and history as a repaint (degraded to the visible text when the
  // serialiser fails; logged). Synchronized output is off while serialising.
  // The repaint is written into `storage`, whose room is kept.
  std::expected<SnapshotResult, std::string> serialize_snapshot();
  // Never fails: the snapshot or the reason why there is none.
  TransferSnapshot snapshot_for_transfer();

  // What the classifier reads.
  detection::TerminalView view();

  const vt::Terminal& terminal() const { return terminal_; }
  vt::Terminal& terminal() { return terminal_; }
  std::uint16_t cols() const { return cols_; }
  std::uint16_t rows() const { return rows_; }
  const std::optional<ProgressReport>& progress() const { return progress_; }
  const std::optional<std::string>& unavailable_reason() const { return unavailable_reason_; }
  void set_unavailable_reason(std::string reason) { unavailable_reason_ = std::move(reason); }

 private:
  HeadlessTerminal(vt::Terminal terminal, std::shared_ptr<std::vector<std::string>> replies, std::uint16_t cols,
                   std::uint16_t rows);
  // The snapshot's repaint, cursor visibility and position.
  void feed_snapshot(const TerminalSnapshot& snapshot);
  void scan_progress(std::string_view bytes);
  void complete_osc();

  vt::Terminal terminal_;
  std::shared_ptr<std::vector<std::string>> replies_;
  std::uint16_t rows_ = 0;
  std::uint16_t cols_ = 0;
  std::string osc_;
  bool osc_overflow_ = false;
  std::uint8_t osc_state_ = 0;
  std::optional<ProgressReport> progress_;
  std::optional<std::string> unavailable_reason_;
  bool footer_warning_issued_ = false;
};

// "[headless-terminal-debug] session={} source={} provider={} cli_version={}
// detected={} rule={} lines=[\"..\", ..]".
std::string format_headless_debug_line(std::string_view session_id, std::string_view source,
                                       std::optional<AgentProvider> provider, std::string_view cli_version,
                                       std::optional<AgentStatus> detected, std::string_view rule,
                                       const std::vector<std::string>& rows);

}  // namespace orvel::daemon::session
