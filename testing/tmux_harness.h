// Test support: plays byte streams into a real tmux pane and reads back what tmux
// shows, as cells comparable with orvel::vt::Terminal.
//
// tmux runs on a socket in a private directory, with no configuration file;
// every play starts the server, feeds the bytes through `cat` on a raw tty,
// waits for a title sentinel written after them, captures the pane
// (`capture-pane -p -e`, with history, and with -J to learn which rows
// soft-wrap) and kills the server.
//
// What a tmux capture cannot tell, and so is not compared:
//   - the background of blank cells after a row's last written cell (tmux drops
//     them from captures even with -N), so trailing cells compare by text only;
//   - hyperlinks, the window title (the sentinel overwrites it), the alternate
//     screen once left, and the scrollback of the alternate screen (tmux keeps
//     the primary history above it).
#pragma once

#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "vt/terminal.h"

namespace orvel::test_support::tmux {

using vt::Style;
using vt::Terminal;

struct Cell {
  std::string text;       // UTF-8 of the grapheme; empty for a blank
  bool wide = false;      // first column of a two-column character
  bool spacer = false;    // second column of a wide character
  bool reported = true;   // false: past the row's captured end, style unknown
  Style style{};
};

struct Row {
  std::vector<Cell> cells;  // exactly cols cells
  bool wrapped = false;     // soft-wraps into the next row
};

struct Capture {
  std::uint16_t cols = 0, rows = 0;
  // The primary screen: its scrollback rows, then its rows() screen rows.
  std::vector<Row> primary;
  std::uint64_t primary_history = 0;
  bool alternate_active = false;
  std::vector<Row> alternate;  // the alternate screen's rows while it is active
  // Cursor of the active screen; pending_wrap when the last character filled
  // the last column and the next one will wrap.
  std::uint16_t cursor_col = 0, cursor_row = 0;
  bool pending_wrap = false;
  bool cursor_visible = true;
};

// One step of a played stream: its bytes, then a resize of the terminal to
// cols x rows unless those are 0.
struct Step {
  std::string bytes;
  std::uint16_t cols = 0, rows = 0;
};

// The same steps played into our emulator.
std::expected<void, std::string> play_terminal(Terminal& term, const std::vector<Step>& steps);

// A tmux server on a socket of its own, killed when this object goes.
class Server {
 public:
  // `tag` goes into the name of the server's directory under /tmp.
  explicit Server(std::string_view tag);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Feed `bytes` to a fresh cols x rows pane and capture it.
  std::expected<Capture, std::string> play(std::string_view bytes, std::uint16_t cols, std::uint16_t rows);
  // Feed the steps one after another to a fresh cols x rows pane, resizing
  // the window where a step asks, and capture it.
  std::expected<Capture, std::string> play(const std::vector<Step>& steps, std::uint16_t cols,
                                           std::uint16_t rows);

  const std::string& socket() const { return socket_; }

 private:
  std::expected<std::string, std::string> tmux(const std::vector<std::string>& args);
  // Polls until the pane's title is `title` (the pane has taken in what came before it).
  std::expected<void, std::string> wait_title(const std::string& title);
  void kill();

  std::string dir_;
  std::string socket_;
  std::vector<std::string> play_files_;  // the streams and go-aheads of the play under way
  bool running_ = false;
};

// True when a tmux binary can be run.
bool available();

// Parse the output of `capture-pane -p -e` (plain) and of the same with -J
// (joined) into rows of `cols` cells.
std::expected<std::vector<Row>, std::string> parse_capture(std::string_view plain, std::string_view joined,
                                                           std::uint16_t cols);

// The same model read from our emulator.
std::expected<Capture, std::string> capture_terminal(const Terminal& term);

struct CompareOptions {
  // Compare the primary scrollback too; otherwise only the screens.
  bool history = true;
  // Compare the soft-wrap flags of rows.
  bool wrap_flags = true;
  // Most differences reported.
  std::size_t limit = 20;
};

// Differences between two captures, one line each ("primary screen row 3 col 7:
// ..."). Empty when they agree.
std::vector<std::string> compare(const Capture& expected, const Capture& actual, const CompareOptions& options = {});

// The capture as plain text, one line per row, marked "+" where the row
// soft-wraps, for looking at a difference.
std::string render(const Capture& capture);

// Describes a style as SGR-like text, for messages.
std::string describe(const Style& style);

// One recording of vt/corpus/manifest.txt: "<file> <cols> <rows> [screen-only]".
// "screen-only": tmux's history differs from ours, so only the screen is compared.
struct CorpusEntry {
  std::string file;
  std::uint16_t cols = 80, rows = 24;
  bool screen_only = false;
};

inline void PrintTo(const CorpusEntry& e, std::ostream* os) { *os << e.file << " " << e.cols << "x" << e.rows; }

std::vector<CorpusEntry> read_corpus_manifest();
// The bytes of a corpus file (a missing file fails the test).
std::string read_corpus_file(const std::string& file);


}  // namespace orvel::test_support::tmux
