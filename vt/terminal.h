// orvel::vt — the project's terminal emulator.
//
// A Terminal takes the bytes a program writes to its PTY and keeps the screens
// (primary with scrollback, alternate), the cursor, modes, title, palette and
// hyperlinks the way a modern terminal does. Everything the daemon's headless
// terminals, the recovery mirrors and the repaint serialiser read is here.
//
// Coordinates are 0-based. Rows of a screen are numbered from the top of its
// scrollback (0) to the bottom of the screen (total_rows() - 1); the visible
// screen is the last rows() of them.
//
// Views handed out by readers (code points, hyperlink targets) and hyperlink
// ids stay valid until the terminal is next written to, resized or reset.
// Reading a row of the scrollback records its hyperlink targets, so reads too
// need the terminal to themselves.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::vt {

// ---- errors -------------------------------------------------------------

enum class ErrorCode : std::uint8_t { OutOfMemory, InvalidValue, OutOfSpace };

// A failure of the library. message() is "out of memory", "invalid value" or
// "out of space, {} bytes required".
class Error {
 public:
  constexpr Error(ErrorCode code, std::uint64_t required = 0) : code_(code), required_(required) {}
  ErrorCode code() const { return code_; }
  // Bytes that would have been needed (OutOfSpace only).
  std::uint64_t required() const { return required_; }
  std::string message() const;
  friend bool operator==(const Error&, const Error&) = default;

 private:
  ErrorCode code_;
  std::uint64_t required_;
};

template <class T>
using Result = std::expected<T, Error>;
using Failure = std::unexpected<Error>;

// ---- colours and styles -------------------------------------------------

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

struct Color {
  enum class Kind : std::uint8_t { Default, Palette, Rgb };
  Kind kind = Kind::Default;
  std::uint8_t index = 0;  // Kind::Palette
  Rgb rgb{};               // Kind::Rgb

  static constexpr Color none() { return {}; }
  static constexpr Color palette(std::uint8_t i) { return {Kind::Palette, i, {}}; }
  static constexpr Color from_rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return {Kind::Rgb, 0, {r, g, b}};
  }
  bool is_default() const { return kind == Kind::Default; }
  friend bool operator==(const Color&, const Color&) = default;
};

// Numbered as in SGR 4:n.
enum class Underline : std::uint8_t { None = 0, Single = 1, Double = 2, Curly = 3, Dotted = 4, Dashed = 5 };

// The style of a cell, and the pen (current graphic rendition) of a cursor.
struct Style {
  Color fg, bg, underline_color;
  Underline underline = Underline::None;
  bool bold = false, italic = false, faint = false, blink = false, inverse = false,
       invisible = false, strikethrough = false, overline = false;

  bool is_default() const { return *this == Style{}; }
  friend bool operator==(const Style&, const Style&) = default;
};

// 256 RGB entries. The default palette is xterm's:
//   0-7    000000 cd0000 00cd00 cdcd00 0000ee cd00cd 00cdcd e5e5e5
//   8-15   7f7f7f ff0000 00ff00 ffff00 5c5cff ff00ff 00ffff ffffff
//   16-231 6x6x6 cube, levels 00 5f 87 af d7 ff, index 16 + 36r + 6g + b
//   232-255 greys 08, 12, ... ee (8 + 10 i)
using Palette = std::array<Rgb, 256>;
Palette default_palette();

// ---- cells and rows -----------------------------------------------------

enum class CellWidth : std::uint8_t {
  Narrow,      // one column
  Wide,        // first column of a two-column character
  SpacerTail,  // second column of a wide character
  SpacerHead,  // empty last column of a row that a wide character skipped when wrapping
};

enum class ContentKind : std::uint8_t {
  Text,          // a character (code points may be empty: a blank cell)
  TextGrapheme,  // a character with further code points (combining marks, ZWJ sequences...)
  BgPalette,     // blank erased with a palette background; style() is default but bg
  BgRgb,         // blank erased with an RGB background; likewise
};

struct CellInfo {
  CellWidth width = CellWidth::Narrow;
  ContentKind content = ContentKind::Text;
  Style style{};
  // 0 = not part of a hyperlink; otherwise an id for Terminal::hyperlink_uri.
  std::uint32_t hyperlink = 0;
  std::uint32_t cp_offset = 0;  // into RowBuffer::codepoints
  std::uint16_t cp_count = 0;   // 0 for a blank or a spacer

  bool has_text() const { return cp_count != 0; }
  bool is_spacer() const { return width == CellWidth::SpacerTail || width == CellWidth::SpacerHead; }
};

// One row as read; reused between reads to avoid allocating.
struct RowBuffer {
  bool continuation = false;  // this row continues the row above it (soft wrap)
  bool wrapped = false;       // this row soft-wraps into the row below it
  std::vector<CellInfo> cells;  // exactly cols() cells
  std::vector<char32_t> codepoints;

  std::u32string_view text(const CellInfo& c) const {
    return {codepoints.data() + c.cp_offset, c.cp_count};
  }
  // The row's text as UTF-8: a blank cell gives one space, spacers nothing.
  std::string utf8() const;
};

// One row's text without styles or links, for reading what a screen says;
// reused between reads: a warm buffer does not allocate.
// A scrollback row kept as plain ASCII in one style without a link, as it
// is stored: a byte a cell, 0 for a blank cell of the default style. The cells
// past `bytes` (up to cols()) are such blanks too. What read_row would give
// for it, without a cell at a time.
struct PlainRow {
  bool continuation = false;  // as in RowBuffer
  bool wrapped = false;
  std::string_view bytes;     // valid until the terminal changes
  Style style{};              // of every cell that is not 0
};

struct RowText {
  bool continuation = false;  // as in RowBuffer
  bool wrapped = false;
  // The code points of the cells up to the last one with text, cell by cell:
  // a blank cell gives U+0020; the second column of a wide character and a
  // last column that a wrapping wide character skipped give nothing.
  std::u32string text;
  // Blank cells after the last cell with text.
  std::uint16_t trailing_blanks = 0;
};

enum class ScreenKind : std::uint8_t { Primary = 0, Alternate = 1 };

// What a screen remembers about its cursor. For the primary screen while the
// alternate one is active: the cursor that leaving it (mode 1049) restores.
struct CursorRecord {
  Style pen{};
  std::uint16_t col = 0;
  std::uint16_t row = 0;          // on the screen
  std::uint64_t scrollback = 0;   // rows of scrollback above the screen's first row
  bool pending_wrap = false;      // the next character wraps first
};

// ---- modes --------------------------------------------------------------

// Modes are addressed by number: DEC private modes by their own number, ANSI
// modes with ansi_mode(n) (n | 0x8000), e.g. insert mode is 32772.
constexpr std::uint16_t ansi_mode(std::uint16_t n) { return static_cast<std::uint16_t>(n | 0x8000u); }

namespace mode {
inline constexpr std::uint16_t kCursorKeys = 1;
inline constexpr std::uint16_t kOrigin = 6;
inline constexpr std::uint16_t kAutowrap = 7;
inline constexpr std::uint16_t kCursorBlink = 12;
inline constexpr std::uint16_t kCursorVisible = 25;
inline constexpr std::uint16_t kReverseWrap = 45;
inline constexpr std::uint16_t kAltScreenLegacy = 47;
inline constexpr std::uint16_t kKeypad = 66;
inline constexpr std::uint16_t kLeftRightMargins = 69;
inline constexpr std::uint16_t kMouseX10 = 9;
inline constexpr std::uint16_t kMouseNormal = 1000;
inline constexpr std::uint16_t kMouseButton = 1002;
inline constexpr std::uint16_t kMouseAny = 1003;
inline constexpr std::uint16_t kFocus = 1004;
inline constexpr std::uint16_t kMouseUtf8 = 1005;
inline constexpr std::uint16_t kMouseSgr = 1006;
inline constexpr std::uint16_t kMouseUrxvt = 1015;
inline constexpr std::uint16_t kAltScreen = 1047;
inline constexpr std::uint16_t kSaveCursor = 1048;
inline constexpr std::uint16_t kAltScreenSave = 1049;
inline constexpr std::uint16_t kBracketedPaste = 2004;
inline constexpr std::uint16_t kSyncOutput = 2026;
inline constexpr std::uint16_t kInsert = ansi_mode(4);
inline constexpr std::uint16_t kLinefeed = ansi_mode(20);
}  // namespace mode

// True for every mode number mode()/set_mode() accept.
bool is_known_mode(std::uint16_t number);

// ---- the terminal -------------------------------------------------------

// Rows a scrollback keeps unless told otherwise: the history a session's
// terminal is meant to have.
inline constexpr std::uint64_t kDefaultScrollbackRows = 10000;

struct Options {
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
  // Most bytes the primary screen's scrollback may hold; the oldest rows are
  // dropped beyond it. 0 keeps no scrollback. Any value is allowed.
  std::uint64_t max_scrollback = 0;
  // Most rows the scrollback keeps, whatever their size: rows are packed
  // small, so a byte budget alone would keep far more lines than meant.
  std::uint64_t max_scrollback_rows = kDefaultScrollbackRows;
  // A string sequence (OSC, DCS, SOS, PM, APC) still open this long after it
  // began is given up when more output comes, as tmux gives up on one: output
  // after a stray ESC P shows again.
  std::chrono::steady_clock::duration string_timeout = std::chrono::seconds(5);
};

// Called, from inside write(), with every answer the terminal sends back to
// the program: cursor position (CSI 6 n, CSI ? 6 n), device status (CSI 5 n),
// primary and secondary device attributes, mode reports (DECRQM), colour
// queries (OSC 4/10/11/12 with "?") and the text area size (CSI 18 t, 14 t).
// The callback must copy what it keeps and must not write to the terminal.
using WriteCallback = std::function<void(std::string_view)>;

class Terminal {
 public:
  // cols and rows must be at least 1 ("invalid value"); a screen too large to
  // hold gives "out of space, {} bytes required".
  static Result<Terminal> create(const Options& options);
  static Result<Terminal> create(std::uint16_t cols, std::uint16_t rows, std::uint64_t max_scrollback) {
    return create(Options{cols, rows, max_scrollback});
  }

  Terminal(Terminal&&) noexcept;
  Terminal& operator=(Terminal&&) noexcept;
  ~Terminal();

  // A copy of the terminal as it is now, to be read (or written) apart from
  // it: a snapshot serialised away from the lock the original is fed under,
  // say. The scrollback's rows never change once written, so the copy shares
  // them instead of copying them: it costs the screens and a few words a row
  // of history, not the history's bytes. The two may then be used on
  // different threads at once. The copy answers nobody (no write callback).
  Result<Terminal> clone() const;

  // Full reset (RIS): screens, scrollback, modes, title, palette, margins, tabs.
  // Size, scrollback limits and write callback stay.
  void reset();

  // Resize to cols x rows cells; the pixel size is only reported to programs
  // that ask. At a new width the primary screen reflows soft-wrapped lines; at
  // the same width rows only move between the screen and the scrollback.
  Result<void> resize(std::uint16_t cols, std::uint16_t rows, std::uint32_t width_px = 0,
                      std::uint32_t height_px = 0);

  // Room for `rows` rows of primary scrollback (at most its row limit) before
  // a long history is fed, such as a snapshot's repaint.
  void reserve_scrollback(std::uint64_t rows);

  // Feed program output. Sequences may be split across calls anywhere.
  void write(std::string_view bytes);

  void set_write_callback(WriteCallback cb);

  // Modes by number (see namespace mode); an unknown number is "invalid value".
  // Setting a mode acts as the program's own set/reset sequence would.
  Result<bool> mode(std::uint16_t number) const;
  Result<void> set_mode(std::uint16_t number, bool value);

  // ---- size and cursor of the active screen
  std::uint16_t cols() const;
  std::uint16_t rows() const;
  std::uint16_t cursor_col() const;
  std::uint16_t cursor_row() const;
  bool cursor_visible() const;
  // The pending-wrap state: the last character went into the last column.
  bool cursor_pending_wrap() const;
  // DECSCUSR shape as last set (0 = default).
  std::uint8_t cursor_shape() const;

  // ---- screens
  ScreenKind active_screen() const;
  // The primary screen always exists; the alternate once a program entered it.
  bool screen_exists(ScreenKind screen) const;
  // Rows of the screen including its scrollback ("invalid value" when it does not exist).
  Result<std::uint64_t> total_rows(ScreenKind screen) const;
  Result<CursorRecord> cursor_record(ScreenKind screen) const;
  std::uint64_t scrollback_rows(ScreenKind screen) const;
  // Bytes the primary scrollback currently takes.
  std::uint64_t scrollback_bytes() const;

  // Read one row (0 = top of scrollback). "invalid value" when out of range.
  Result<void> read_row(ScreenKind screen, std::uint64_t row, RowBuffer& out) const;
  // Read a visible row of the active screen (0 = top of the screen).
  Result<void> read_screen_row(std::uint16_t row, RowBuffer& out) const;
  // The row when it is a plain scrollback row (true), else false: read_row
  // reads it. "invalid value" when out of range.
  Result<bool> read_plain_row(ScreenKind screen, std::uint64_t row, PlainRow& out) const;
  // The same rows as text only, several times cheaper to read.
  Result<void> read_row_text(ScreenKind screen, std::uint64_t row, RowText& out) const;
  Result<void> read_screen_row_text(std::uint16_t row, RowText& out) const;

  // Target URI of a hyperlink id from CellInfo::hyperlink (empty for an unknown id).
  std::string_view hyperlink_uri(std::uint32_t id) const;

  // ---- other state
  // Window title as set by OSC 0 or 2 (valid UTF-8; empty when unset).
  const std::string& title() const;
  const Palette& palette() const;
  // Default foreground, background and cursor colours as answered to OSC 10/11/12.
  Rgb default_foreground() const;
  Rgb default_background() const;

  // Scroll margins, 0-based inclusive.
  std::uint16_t margin_top() const;
  std::uint16_t margin_bottom() const;
  std::uint16_t margin_left() const;
  std::uint16_t margin_right() const;

  // The VT formatter: the sequences that recreate the scroll margins: DECSTBM
  // ("\e[{top};{bottom}r", 1-based) when the top/bottom region is not the whole
  // screen, and with mode 69 set DECSLRM ("\e[{left};{right}s") when the
  // left/right margins are not the whole width. Empty when there is nothing to set.
  std::string format_scroll_margins() const;

  // Bytes used by the whole terminal (screens, scrollback, tables); for
  // measurements.
  std::size_t memory_usage() const;

  struct Impl;

 private:
  explicit Terminal(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvel::vt
