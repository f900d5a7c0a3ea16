// Writes a terminal as a byte stream that, fed to a freshly reset terminal of
// the same size, repaints it: screens, scrollback, styles, links, soft wraps,
// cursor, scroll margins and the modes a program set.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "repaint-serializer/pen.h"
#include "repaint-serializer/screen_writer.h"
#include "vt/terminal.h"

namespace orvel::repaint {

struct Repaint {
  std::string stream;
  std::uint16_t cursor_col = 0;
  std::uint16_t cursor_row = 0;
};

// Errors carry the emulator's error text.
std::expected<Repaint, std::string> serialize_terminal_repaint(const vt::Terminal& terminal);

// Writes a repaint into a freshly reset terminal of its size, then places the
// cursor (0-based, of the active screen) and sets its visibility as recorded
// beside the stream; absent values are left as the stream left them. Every
// restorer goes through here: the cursor is moved only when the stream left it
// elsewhere, since a move would clear a wrap the stream left pending.
void restore_repaint(vt::Terminal& terminal, std::string_view stream, std::optional<std::uint16_t> cursor_row,
                     std::optional<std::uint16_t> cursor_col, std::optional<bool> cursor_visible);

// One screen's rows; std::nullopt when the terminal has no such screen.
std::expected<std::optional<std::string>, std::string> write_screen_rows(const vt::Terminal& terminal,
                                                                         vt::ScreenKind screen);

// The trailing DECSTBM/DECSLRM sequences of the emulator's margin formatter.
std::expected<std::string, std::string> scroll_margin_sequences(const vt::Terminal& terminal);

}  // namespace orvel::repaint
