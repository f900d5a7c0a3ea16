// Random bytes with random resizes, mode changes and full reads: the terminal
// must neither crash nor grow beyond its scrollback budget, a wide character
// always keeps both its halves (at one column it has a row of its own), and a
// row read as text says what the full read of it says. Inputs of up to
// 64 KiB (run with -max_len=65536), terminals of up to 300 x 100 and budgets
// of up to 4 MiB reach the scrollback's own limits: tables collected while
// full, rows frozen and trimmed, long lines reflowed.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vt/terminal.h"

using namespace orvel::vt;

namespace {

// The text-only read of a row, derived from the full one.
bool same_text(const RowBuffer& row, const RowText& text) {
  std::u32string want;
  std::size_t blanks = 0;
  for (const CellInfo& c : row.cells) {
    if (c.is_spacer()) continue;
    if (!c.has_text()) {
      ++blanks;
      continue;
    }
    want.append(blanks, U' ');
    blanks = 0;
    want += row.text(c);
  }
  return text.text == want && text.trailing_blanks == blanks && text.wrapped == row.wrapped &&
         text.continuation == row.continuation;
}

constexpr std::uint16_t kModes[] = {1, 6, 7, 25, 45, 47, 66, 69, 1000, 1002, 1003, 1004, 1006, 1047, 1048, 1049, 2004, 2026, 32772, 32788};
constexpr std::size_t kMaxCols = 300, kMaxRows = 100;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  auto cols = static_cast<std::uint16_t>(1 + (data[0] | data[1] << 8) % kMaxCols);
  auto rows = static_cast<std::uint16_t>(1 + data[2] % kMaxRows);
  std::uint64_t budget = static_cast<std::uint64_t>(data[3]) << 14;
  data += 4;
  size -= 4;
  auto t = Terminal::create(cols, rows, budget);
  if (!t) std::abort();
  std::size_t replies = 0;
  t->set_write_callback([&](std::string_view s) { replies += s.size(); });
  RowBuffer rb;
  RowText rt;
  std::size_t i = 0;
  while (i < size) {
    std::uint8_t op = data[i++];
    if (op == 0xFE && i + 3 <= size) {
      // resize
      auto c = static_cast<std::uint16_t>(1 + (data[i] | data[i + 1] << 8) % kMaxCols);
      auto r = static_cast<std::uint16_t>(1 + data[i + 2] % kMaxRows);
      i += 3;
      if (!t->resize(c, r, c * 8u, r * 16u)) std::abort();
      if (t->cols() != c || t->rows() != r) std::abort();
      continue;
    }
    if (op == 0xFA && i + 1 <= size) {
      // another height only
      auto r = static_cast<std::uint16_t>(1 + data[i++] % kMaxRows);
      if (!t->resize(t->cols(), r)) std::abort();
      continue;
    }
    if (op == 0xFD && i + 1 <= size) {
      std::uint16_t m = kModes[data[i] % std::size(kModes)];
      (void)t->set_mode(m, data[i] & 0x80);
      ++i;
      continue;
    }
    if (op == 0xFC) {
      // read everything, as the serialiser does
      for (int s = 0; s < 2; ++s) {
        auto screen = static_cast<ScreenKind>(s);
        auto n = t->total_rows(screen);
        if (!n) continue;
        for (std::uint64_t k = 0; k < *n; ++k) {
          if (!t->read_row(screen, k, rb)) std::abort();
          if (rb.cells.size() != t->cols()) std::abort();
          for (std::size_t x = 0; x < rb.cells.size(); ++x) {
            const CellInfo& c = rb.cells[x];
            if (c.hyperlink != 0 && t->hyperlink_uri(c.hyperlink).empty()) std::abort();
            const bool tail_next = x + 1 < rb.cells.size() && rb.cells[x + 1].width == CellWidth::SpacerTail;
            if ((c.width == CellWidth::Wide) != tail_next && t->cols() > 1) std::abort();
          }
          if (!t->read_row_text(screen, k, rt) || !same_text(rb, rt)) std::abort();
        }
        if (!t->cursor_record(screen)) std::abort();
      }
      (void)t->format_scroll_margins();
      continue;
    }
    if (op == 0xFB) {
      t->reset();
      continue;
    }
    // a chunk of output: the length comes from the op byte
    std::size_t len = std::min<std::size_t>(size - i + 1, (op & 0x3F) + 1);
    t->write(std::string_view(reinterpret_cast<const char*>(data + i - 1), len));
    i += len - 1;
    if (t->cursor_col() >= t->cols() || t->cursor_row() >= t->rows()) std::abort();
    if (t->scrollback_bytes() > budget) std::abort();
  }
  // screens, scrollback and tables stay bounded
  std::size_t screen_bytes = static_cast<std::size_t>(t->cols()) * t->rows() * 8 * 2 + t->rows() * 256u;
  if (t->memory_usage() > budget + screen_bytes + (64u << 20)) std::abort();
  return 0;
}
