// The public face of the emulator; the rooms behind it are the parser
// (parser.*), the screens and their tables (screen.*, reflow.cpp) and the
// terminal's actions (emulator.*, dispatch.cpp, osc.cpp).
#include "vt/terminal.h"

#include <fmt/format.h>

#include <algorithm>
#include <new>

#include "vt/emulator.h"
#include "os/utf8.h"

namespace orvel::vt {

// ---- small public helpers --------------------------------------------------

std::string Error::message() const {
  switch (code_) {
    case ErrorCode::OutOfMemory: return "out of memory";
    case ErrorCode::InvalidValue: return "invalid value";
    case ErrorCode::OutOfSpace: return fmt::format("out of space, {} bytes required", required_);
  }
  return "invalid value";
}

Palette default_palette() {
  Palette p{};
  static constexpr Rgb base[16] = {{0, 0, 0},       {205, 0, 0},   {0, 205, 0},   {205, 205, 0},
                                   {0, 0, 238},     {205, 0, 205}, {0, 205, 205}, {229, 229, 229},
                                   {127, 127, 127}, {255, 0, 0},   {0, 255, 0},   {255, 255, 0},
                                   {92, 92, 255},   {255, 0, 255}, {0, 255, 255}, {255, 255, 255}};
  for (int i = 0; i < 16; ++i) p[i] = base[i];
  static constexpr std::uint8_t lv[6] = {0, 0x5f, 0x87, 0xaf, 0xd7, 0xff};
  for (int i = 0; i < 216; ++i) p[16 + i] = {lv[i / 36], lv[(i / 6) % 6], lv[i % 6]};
  for (int i = 0; i < 24; ++i) {
    auto v = static_cast<std::uint8_t>(8 + 10 * i);
    p[232 + i] = {v, v, v};
  }
  return p;
}

bool is_known_mode(std::uint16_t n) {
  switch (n) {
    case 1: case 6: case 7: case 9: case 12: case 25: case 45: case 47: case 66: case 69:
    case 1000: case 1002: case 1003: case 1004: case 1005: case 1006: case 1015:
    case 1047: case 1048: case 1049: case 2004: case 2026:
    case mode::kInsert: case mode::kLinefeed:
      return true;
    default:
      return false;
  }
}

// ---- RowBuffer ---------------------------------------------------------------

std::string RowBuffer::utf8() const {
  std::string out;
  out.reserve(cells.size());
  for (const auto& c : cells) {
    if (c.is_spacer()) continue;
    if (c.cp_count == 0) {
      out.push_back(' ');
      continue;
    }
    for (char32_t cp : text(c)) os::append_utf8(out, cp);
  }
  return out;
}

// ---- Terminal -----------------------------------------------------------------

namespace {
// Both screens of the largest terminal together.
constexpr std::uint64_t kMaxScreenBytes = 1ull << 27;

Result<void> check_size(std::uint16_t cols, std::uint16_t rows) {
  if (cols == 0 || rows == 0) return Failure(Error(ErrorCode::InvalidValue));
  std::uint64_t need = static_cast<std::uint64_t>(cols) * rows * sizeof(detail::Cell) * 2;
  if (need > kMaxScreenBytes) return Failure(Error(ErrorCode::OutOfSpace, need));
  return {};
}
}  // namespace

Result<Terminal> Terminal::create(const Options& o) {
  if (auto ok = check_size(o.cols, o.rows); !ok) return Failure(ok.error());
  try {
    auto impl = std::make_unique<Impl>();
    impl->grid.max_scrollback = o.max_scrollback;
    impl->grid.max_scrollback_rows = o.max_scrollback_rows;
    impl->parser.set_string_timeout(o.string_timeout);
    impl->init(o.cols, o.rows);
    return Terminal(std::move(impl));
  } catch (const std::bad_alloc&) {
    return Failure(Error(ErrorCode::OutOfMemory));
  }
}

Terminal::Terminal(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Terminal::Terminal(Terminal&&) noexcept = default;
Terminal& Terminal::operator=(Terminal&&) noexcept = default;
Terminal::~Terminal() = default;

Result<Terminal> Terminal::clone() const {
  try {
    auto impl = std::make_unique<Impl>(*impl_);
    impl->callback = nullptr;
    impl->in_callback = false;
    return Terminal(std::move(impl));
  } catch (const std::bad_alloc&) {
    return Failure(Error(ErrorCode::OutOfMemory));
  }
}

void Terminal::reset() { impl_->init(impl_->cols(), impl_->rows()); }

Result<void> Terminal::resize(std::uint16_t cols, std::uint16_t rows, std::uint32_t width_px,
                              std::uint32_t height_px) {
  if (auto ok = check_size(cols, rows); !ok) return ok;
  try {
    impl_->grid.forget_reads();
    impl_->resize(cols, rows);
  } catch (const std::bad_alloc&) {
    return Failure(Error(ErrorCode::OutOfMemory));
  }
  impl_->width_px = width_px;
  impl_->height_px = height_px;
  return {};
}

void Terminal::write(std::string_view bytes) {
  if (bytes.empty()) return;
  impl_->grid.forget_reads();
  impl_->parser.feed(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), *impl_);
}

void Terminal::set_write_callback(WriteCallback cb) { impl_->callback = std::move(cb); }

Result<bool> Terminal::mode(std::uint16_t n) const {
  if (!is_known_mode(n)) return Failure(Error(ErrorCode::InvalidValue));
  return impl_->get_mode(n);
}

Result<void> Terminal::set_mode(std::uint16_t n, bool value) {
  if (!is_known_mode(n)) return Failure(Error(ErrorCode::InvalidValue));
  impl_->apply_mode(n, value);
  return {};
}

std::uint16_t Terminal::cols() const { return impl_->cols(); }
std::uint16_t Terminal::rows() const { return impl_->rows(); }
std::uint16_t Terminal::cursor_col() const { return impl_->scr().cur.x; }
std::uint16_t Terminal::cursor_row() const { return impl_->scr().cur.y; }
bool Terminal::cursor_visible() const { return impl_->m_cursor_visible; }
bool Terminal::cursor_pending_wrap() const { return impl_->scr().cur.pending_wrap; }
std::uint8_t Terminal::cursor_shape() const { return impl_->cursor_shape; }
ScreenKind Terminal::active_screen() const { return static_cast<ScreenKind>(impl_->active()); }

bool Terminal::screen_exists(ScreenKind s) const {
  auto i = static_cast<std::size_t>(s);
  return i < 2 && impl_->grid.screens[i].exists;
}

Result<std::uint64_t> Terminal::total_rows(ScreenKind s) const {
  if (!screen_exists(s)) return Failure(Error(ErrorCode::InvalidValue));
  return impl_->grid.screens[static_cast<int>(s)].lines.size();
}

Result<CursorRecord> Terminal::cursor_record(ScreenKind s) const {
  if (!screen_exists(s)) return Failure(Error(ErrorCode::InvalidValue));
  const detail::Screen& sc = impl_->grid.screens[static_cast<int>(s)];
  // The primary's own cursor is replaced by the alternate's on leaving: what
  // comes back of it is the saved one.
  const bool saved = s == ScreenKind::Primary && impl_->active() == 1;
  const detail::Cursor& c = saved ? sc.saved : sc.cur;
  // One whose row went into the scrollback comes back at the top left.
  if (c.above > 0) return CursorRecord{c.pen.style(), 0, 0, impl_->grid.hist(sc), false};
  return CursorRecord{c.pen.style(), c.x, c.y, impl_->grid.hist(sc), c.pending_wrap};
}

std::uint64_t Terminal::scrollback_rows(ScreenKind s) const {
  if (!screen_exists(s)) return 0;
  return impl_->grid.hist(impl_->grid.screens[static_cast<int>(s)]);
}

std::uint64_t Terminal::scrollback_bytes() const { return impl_->grid.screens[0].hist_bytes; }

void Terminal::reserve_scrollback(std::uint64_t rows) {
  detail::Grid& g = impl_->grid;
  if (!g.keeps_history()) return;
  const std::uint64_t kept = std::min(rows, g.max_scrollback_rows);
  g.screens[0].lines.reserve(static_cast<std::size_t>(kept + g.rows));
}

namespace {
// Row `row` of screen `sc` (null: the screen does not exist) read by
// read(screen, index), or why it cannot be.
template <class Read>
Result<void> read_checked(const detail::Screen* sc, std::uint64_t row, Read read) {
  if (sc == nullptr || row >= sc->lines.size()) return Failure(Error(ErrorCode::InvalidValue));
  try {
    read(*sc, static_cast<std::size_t>(row));
  } catch (const std::bad_alloc&) {
    return Failure(Error(ErrorCode::OutOfMemory));
  }
  return {};
}
}  // namespace

Result<void> Terminal::read_row(ScreenKind s, std::uint64_t row, RowBuffer& out) const {
  const detail::Grid& g = impl_->grid;
  return read_checked(screen_exists(s) ? &g.screens[static_cast<int>(s)] : nullptr, row,
                      [&](const detail::Screen& sc, std::size_t i) { g.read_row(sc, i, out); });
}

Result<bool> Terminal::read_plain_row(ScreenKind s, std::uint64_t row, PlainRow& out) const {
  const detail::Grid& g = impl_->grid;
  bool plain = false;
  auto read = read_checked(screen_exists(s) ? &g.screens[static_cast<int>(s)] : nullptr, row,
                           [&](const detail::Screen& sc, std::size_t i) { plain = g.read_plain_row(sc, i, out); });
  if (!read) return Failure(read.error());
  return plain;
}

Result<void> Terminal::read_screen_row(std::uint16_t row, RowBuffer& out) const {
  if (row >= impl_->rows()) return Failure(Error(ErrorCode::InvalidValue));
  return read_row(active_screen(), impl_->grid.hist(impl_->scr()) + row, out);
}

Result<void> Terminal::read_row_text(ScreenKind s, std::uint64_t row, RowText& out) const {
  const detail::Grid& g = impl_->grid;
  return read_checked(screen_exists(s) ? &g.screens[static_cast<int>(s)] : nullptr, row,
                      [&](const detail::Screen& sc, std::size_t i) { g.read_row_text(sc, i, out); });
}

Result<void> Terminal::read_screen_row_text(std::uint16_t row, RowText& out) const {
  if (row >= impl_->rows()) return Failure(Error(ErrorCode::InvalidValue));
  return read_row_text(active_screen(), impl_->grid.hist(impl_->scr()) + row, out);
}

std::string_view Terminal::hyperlink_uri(std::uint32_t id) const {
  return impl_->grid.link(id);
}

const std::string& Terminal::title() const { return impl_->title; }
const Palette& Terminal::palette() const { return impl_->palette; }
Rgb Terminal::default_foreground() const { return impl_->fg_default; }
Rgb Terminal::default_background() const { return impl_->bg_default; }
std::uint16_t Terminal::margin_top() const { return impl_->top; }
std::uint16_t Terminal::margin_bottom() const { return impl_->bottom; }
std::uint16_t Terminal::margin_left() const { return impl_->left; }
std::uint16_t Terminal::margin_right() const { return impl_->right; }

std::string Terminal::format_scroll_margins() const {
  std::string out;
  const Impl& t = *impl_;
  if (t.top != 0 || t.bottom != t.rows() - 1) out += fmt::format("\x1b[{};{}r", t.top + 1, t.bottom + 1);
  if (t.m_lr_margins && (t.left != 0 || t.right != t.cols() - 1))
    out += fmt::format("\x1b[{};{}s", t.left + 1, t.right + 1);
  return out;
}

std::size_t Terminal::memory_usage() const { return impl_->memory(); }

}  // namespace orvel::vt
