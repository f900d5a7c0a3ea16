#include "daemon/session/headless_terminal.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "daemon/log.h"
#include "json/json.h"
#include "os/number.h"
#include "repaint-serializer/repaint.h"

namespace orvel::daemon::session {
namespace {

constexpr std::size_t kOscBufferMax = 64;

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r' ||
                        s.front() == '\v' || s.front() == '\f')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r' ||
                        s.back() == '\v' || s.back() == '\f')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

std::uint64_t scrollback_budget(std::uint16_t cols, std::uint16_t rows, std::uint64_t history) {
  const std::uint64_t lines = history > std::numeric_limits<std::uint64_t>::max() - rows
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : history + rows;
  return saturating_mul(saturating_mul(cols, lines), 20);
}

std::expected<void, std::string> check_terminal_size(std::uint16_t cols, std::uint16_t rows) {
  if (cols == 0 || rows == 0 || cols > kMaxTerminalCols || rows > kMaxTerminalRows) {
    return std::unexpected(fmt::format("terminal size {}x{} is out of range (1 to {} columns, 1 to {} rows)", cols,
                                       rows, kMaxTerminalCols, kMaxTerminalRows));
  }
  return {};
}

bool is_fixed_form_reply(std::string_view r) {
  // CSI, an optional private marker, digits and semicolons, an optional "$",
  // and a final byte of a report the child asked for.
  if (r.size() < 3 || r[0] != '\x1b' || r[1] != '[') return false;
  std::size_t i = 2;
  if (r[i] == '?' || r[i] == '>') ++i;
  while (i < r.size() && ((r[i] >= '0' && r[i] <= '9') || r[i] == ';')) ++i;
  if (i + 2 == r.size() && r[i] == '$' && r[i + 1] == 'y') return true;  // DECRPM
  if (i + 1 != r.size()) return false;
  switch (r[i]) {
    case 'c':  // device attributes
    case 'R':  // cursor position
    case 'n':  // device status
    case 't':  // text area size
      return true;
    default:
      return false;
  }
}

HeadlessTerminal::HeadlessTerminal(vt::Terminal terminal, std::shared_ptr<std::vector<std::string>> replies,
                                   std::uint16_t cols, std::uint16_t rows)
    : terminal_(std::move(terminal)), replies_(std::move(replies)), rows_(rows), cols_(cols) {}

vt::Result<HeadlessTerminal> HeadlessTerminal::create(std::uint16_t cols, std::uint16_t rows,
                                                      std::uint64_t scrollback_limit) {
  auto replies = std::make_shared<std::vector<std::string>>();
  auto terminal = vt::Terminal::create(cols, rows, scrollback_limit);
  if (!terminal) return std::unexpected(terminal.error());
  terminal->set_write_callback([queue = replies.get()](std::string_view reply) {
    if (is_fixed_form_reply(reply)) queue->emplace_back(reply);
  });
  return HeadlessTerminal(std::move(*terminal), std::move(replies), cols, rows);
}

vt::Result<HeadlessTerminal> HeadlessTerminal::restore(const TerminalSnapshot& snapshot, std::uint64_t history) {
  auto terminal = create(snapshot.cols, snapshot.rows, scrollback_budget(snapshot.cols, snapshot.rows, history));
  if (!terminal) return terminal;
  // A row of the repaint ends in a line feed (a soft-wrapped one does not).
  terminal->terminal_.reserve_scrollback(
      static_cast<std::uint64_t>(std::count(snapshot.vt.begin(), snapshot.vt.end(), '\n')));
  terminal->feed_snapshot(snapshot);
  return terminal;
}

vt::Result<HeadlessTerminal> HeadlessTerminal::notice_projection(const TerminalSnapshot& snapshot) {
  auto terminal = create(snapshot.cols, snapshot.rows, 0);
  if (!terminal) return terminal;
  terminal->feed_snapshot(snapshot);
  terminal->take_replies();
  return terminal;
}

vt::Result<HeadlessTerminal> HeadlessTerminal::restore_handoff(const std::optional<TerminalSnapshot>& snapshot,
                                                               std::uint16_t cols, std::uint16_t rows,
                                                               std::uint64_t history) {
  std::string reason = "Handoff terminal snapshot unavailable";
  if (snapshot) {
    auto restored = restore(*snapshot, history);
    if (restored) return restored;
    reason = fmt::format("Handoff terminal restoration failed: {}", restored.error().message());
  }
  log_warn(kHeadlessLogTarget, "[handoff] {}", reason);
  const std::uint16_t c = cols == 0 ? 80 : cols;
  const std::uint16_t r = rows == 0 ? 24 : rows;
  auto blank = create(c, r, scrollback_budget(c, r, history));
  if (!blank) return blank;
  blank->unavailable_reason_ = std::move(reason);
  return blank;
}

vt::Result<HeadlessTerminal> HeadlessTerminal::clone() const {
  auto terminal = terminal_.clone();
  if (!terminal) return std::unexpected(terminal.error());
  HeadlessTerminal copy(std::move(*terminal), std::make_shared<std::vector<std::string>>(), cols_, rows_);
  copy.osc_ = osc_;
  copy.osc_overflow_ = osc_overflow_;
  copy.osc_state_ = osc_state_;
  copy.progress_ = progress_;
  copy.unavailable_reason_ = unavailable_reason_;
  copy.footer_warning_issued_ = footer_warning_issued_;
  return copy;
}

void HeadlessTerminal::feed_snapshot(const TerminalSnapshot& snapshot) {
  // The repaint as it is, then its cursor: the emulator reads a stream, so
  // the pieces need not be joined (a copy of the whole history).
  feed(snapshot.vt);
  feed(fmt::format("{}\x1b[{};{}H", snapshot.cursor_visible ? "\x1b[?25h" : "\x1b[?25l",
                   static_cast<unsigned>(snapshot.cursor_row) + 1, static_cast<unsigned>(snapshot.cursor_col) + 1));
}

void HeadlessTerminal::feed(std::string_view bytes) {
  terminal_.write(bytes);
  scan_progress(bytes);
}

std::vector<std::string> HeadlessTerminal::take_replies() {
  std::vector<std::string> out;
  out.swap(*replies_);
  return out;
}

vt::Result<void> HeadlessTerminal::resize(std::uint16_t cols, std::uint16_t rows) {
  auto resized = terminal_.resize(cols, rows, 0, 0);
  if (!resized) return resized;
  cols_ = cols;
  rows_ = rows;
  return {};
}

void HeadlessTerminal::scan_progress(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (osc_state_ == 0) {
      // Ground: nothing matters before the next ESC.
      const void* esc = std::memchr(bytes.data() + i, 0x1b, bytes.size() - i);
      if (esc == nullptr) return;
      i = static_cast<std::size_t>(static_cast<const char*>(esc) - bytes.data());
    }
    const char ch = bytes[i];
    const auto b = static_cast<unsigned char>(ch);
    switch (osc_state_) {
      case 0:
        if (b == 0x1b) osc_state_ = 1;
        break;
      case 1:
        if (b == 0x1b) break;
        if (b == ']') {
          osc_.clear();
          osc_overflow_ = false;
          osc_state_ = 2;
        } else {
          osc_state_ = 0;
        }
        break;
      case 2:
        if (b == 0x07) {
          complete_osc();
        } else if (b == 0x1b) {
          osc_state_ = 3;
        } else if (osc_overflow_) {
        } else if (osc_.size() >= kOscBufferMax || b >= 0x80) {
          osc_overflow_ = true;
          osc_.clear();
        } else {
          osc_.push_back(ch);
        }
        break;
      default:  // 3: ESC inside an OSC
        if (b == '\\') {
          complete_osc();
        } else if (b == ']') {
          osc_.clear();
          osc_overflow_ = false;
          osc_state_ = 2;
        } else {
          osc_.clear();
          osc_state_ = 0;
        }
        break;
    }
  }
}

void HeadlessTerminal::complete_osc() {
  if (!osc_overflow_) {
    std::vector<std::string_view> pieces;
    std::string_view rest = osc_;
    for (;;) {
      const auto semi = rest.find(';');
      pieces.push_back(rest.substr(0, semi));
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
    if (pieces.size() >= 3 && pieces[0] == "9" && pieces[1] == "4") {
      const auto state = os::parse_unsigned(trim(pieces[2]), 4);
      if (state) {
        ProgressReport report{static_cast<ProgressState>(*state), std::nullopt};
        if (pieces.size() >= 4) {
          const auto percent = os::parse_unsigned(trim(pieces[3]), 100);
          if (percent) report.percent = static_cast<std::uint8_t>(*percent);
        }
        progress_ = report;
      }
    }
  }
  osc_.clear();
  osc_overflow_ = false;
  osc_state_ = 0;
}

vt::Result<std::vector<std::string>> HeadlessTerminal::collect_screen_rows(std::size_t limit,
                                                                          bool separators) const {
  detection::ScreenRows rows;
  if (auto read = rows.collect(terminal_, limit, separators); !read) return std::unexpected(read.error());
  std::vector<std::string> out;
  out.reserve(rows.rows().size());
  for (const auto row : rows.rows()) out.emplace_back(row);
  return out;
}

std::expected<SnapshotResult, std::string> HeadlessTerminal::serialize_snapshot() {
  const auto sync = terminal_.mode(vt::mode::kSyncOutput);
  const bool sync_set = sync && *sync;
  if (sync_set) {
    if (auto reset = terminal_.set_mode(vt::mode::kSyncOutput, false); !reset) return std::unexpected(reset.error().message());
  }
  SnapshotResult result;
  auto repaint = repaint::serialize_terminal_repaint(terminal_);
  if (repaint) {
    result.snapshot.vt = std::move(repaint->stream);
    const auto mouse = terminal_.mode(vt::mode::kMouseSgr);
    if (!mouse) return std::unexpected(mouse.error().message());
    if (*mouse) result.snapshot.vt += "\x1b[?1006h";
  } else {
    log_warn(kHeadlessLogTarget,
             "[headless-terminal] failed to serialize terminal snapshot, falling back to visible text: {}",
             repaint.error());
    auto rows = collect_screen_rows(rows_, false);
    if (!rows) return std::unexpected(rows.error().message());
    for (std::size_t i = 0; i < rows->size(); ++i) {
      if (i > 0) result.snapshot.vt += "\r\n";
      result.snapshot.vt += (*rows)[i];
    }
    result.degraded = true;
  }
  if (sync_set) {
    if (auto set = terminal_.set_mode(vt::mode::kSyncOutput, true); !set) return std::unexpected(set.error().message());
  }
  result.snapshot.version = 1;
  result.snapshot.rows = rows_;
  result.snapshot.cols = cols_;
  result.snapshot.cursor_row = terminal_.cursor_row();
  result.snapshot.cursor_col = terminal_.cursor_col();
  result.snapshot.cursor_visible = terminal_.cursor_visible();
  result.snapshot.saved_at = 0;
  result.snapshot.sequence = 0;
  return result;
}

TransferSnapshot HeadlessTerminal::snapshot_for_transfer() {
  TransferSnapshot out;
  auto snap = serialize_snapshot();
  if (snap) {
    out.unavailable_reason = unavailable_reason_;
    if (!out.unavailable_reason && snap->degraded) {
      out.unavailable_reason = "Terminal serialization degraded; full retained history unavailable";
    }
    out.snapshot = std::move(snap->snapshot);
  } else {
    out.unavailable_reason =
        unavailable_reason_ ? *unavailable_reason_ : fmt::format("Terminal serialization failed: {}", snap.error());
  }
  return out;
}

detection::TerminalView HeadlessTerminal::view() {
  detection::TerminalView v;
  v.terminal = &terminal_;
  if (progress_) v.progress = progress_->state;
  v.footer_warning_issued = &footer_warning_issued_;
  return v;
}

std::string format_headless_debug_line(std::string_view session_id, std::string_view source,
                                       std::optional<AgentProvider> provider, std::string_view cli_version,
                                       std::optional<AgentStatus> detected, std::string_view rule,
                                       const std::vector<std::string>& rows) {
  std::string lines = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) lines += ", ";
    lines += json::debug_quote(rows[i]);
  }
  lines += "]";
  return fmt::format("[headless-terminal-debug] session={} source={} provider={} cli_version={} detected={} rule={} "
                     "lines={}",
                     session_id, source, provider ? json::wire_name(*provider) : std::string_view("none"),
                     cli_version.empty() ? std::string_view("unknown") : cli_version,
                     detected ? json::wire_name(*detected) : std::string_view("none"), rule.empty() ? "none" : rule,
                     lines);
}

}  // namespace orvel::daemon::session
