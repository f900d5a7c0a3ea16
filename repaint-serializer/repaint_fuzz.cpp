// Any output, any size: serialising never fails or crashes, the stream is
// valid UTF-8, a restored terminal shows what the original showed, and
// repainting is a fixpoint: the repaint of the restored terminal is the same
// bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "os/utf8.h"
#include "repaint-serializer/repaint.h"

namespace {

using orvel::repaint::Repaint;
using orvel::vt::Terminal;

Repaint repaint_of(const Terminal& t) {
  auto repaint = orvel::repaint::serialize_terminal_repaint(t);
  if (!repaint || !orvel::os::is_valid_utf8(repaint->stream)) std::abort();
  return std::move(*repaint);
}

Terminal restored(const Repaint& repaint, std::uint16_t cols, std::uint16_t rows, bool visible) {
  auto t = Terminal::create(cols, rows, 64 * 1024);
  if (!t) std::abort();
  orvel::repaint::restore_repaint(*t, repaint.stream, repaint.cursor_row, repaint.cursor_col, visible);
  return std::move(*t);
}

// A row's text, an empty column counting as a space whether it is blank or
// the last column a wrapping wide character skipped: a repaint cannot make the
// latter unless the row still wraps.
std::u32string row_text(const orvel::vt::RowBuffer& row) {
  std::u32string out;
  for (const orvel::vt::CellInfo& cell : row.cells) {
    if (cell.width == orvel::vt::CellWidth::SpacerTail) continue;
    if (cell.has_text()) {
      out += row.text(cell);
    } else {
      out += U' ';
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto cols = static_cast<std::uint16_t>(1 + data[0] % 40);
  const auto rows = static_cast<std::uint16_t>(1 + data[1] % 12);
  const std::string_view output(reinterpret_cast<const char*>(data + 2), size - 2);

  auto original = Terminal::create(cols, rows, 64 * 1024);
  if (!original) std::abort();
  original->write(output);
  const Repaint first = repaint_of(*original);
  const Terminal copy = restored(first, cols, rows, original->cursor_visible());
  if (copy.active_screen() != original->active_screen() || copy.cursor_row() != original->cursor_row() ||
      copy.cursor_col() != original->cursor_col() || copy.cursor_visible() != original->cursor_visible()) {
    std::abort();
  }
  orvel::vt::RowBuffer a, b;
  for (std::uint16_t r = 0; r < rows; ++r) {
    if (!original->read_screen_row(r, a) || !copy.read_screen_row(r, b)) std::abort();
    if (row_text(a) != row_text(b)) std::abort();
  }

  const Repaint second = repaint_of(copy);
  if (second.stream == first.stream) return 0;
  // Blanks written as spaces (under a pending wrap, the active cursor's or the
  // saved primary one's, before a soft wrap in a one-row terminal) change the
  // first repaint; the next ones are stable.
  const bool saved_wrap = original->active_screen() == orvel::vt::ScreenKind::Alternate &&
                          original->cursor_record(orvel::vt::ScreenKind::Primary)->pending_wrap;
  if (rows != 1 && !original->cursor_pending_wrap() && !saved_wrap) std::abort();
  const Repaint third = repaint_of(restored(second, cols, rows, original->cursor_visible()));
  if (third.stream != second.stream) std::abort();
  return 0;
}
