// Placeholder implementation: a blank terminal that ignores its input.
#include "vt/terminal.h"

#include <fmt/format.h>

namespace orvel::vt {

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
  static constexpr Rgb base[16] = {{0, 0, 0},       {205, 0, 0},     {0, 205, 0},     {205, 205, 0},
                                   {0, 0, 238},     {205, 0, 205},   {0, 205, 205},   {229, 229, 229},
                                   {127, 127, 127}, {255, 0, 0},     {0, 255, 0},     {255, 255, 0},
                                   {92, 92, 255},   {255, 0, 255},   {0, 255, 255},   {255, 255, 255}};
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

std::string RowBuffer::utf8() const { return std::string(cells.size(), ' '); }

struct Terminal::Impl {
  std::uint16_t cols, rows;
  Palette palette = default_palette();
  std::string title;
  WriteCallback cb;
};

Result<Terminal> Terminal::create(const Options& o) {
  if (o.cols == 0 || o.rows == 0) return std::unexpected(Error(ErrorCode::InvalidValue));
  auto impl = std::make_unique<Impl>();
  impl->cols = o.cols;
  impl->rows = o.rows;
  return Terminal(std::move(impl));
}

Terminal::Terminal(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Terminal::Terminal(Terminal&&) noexcept = default;
Terminal& Terminal::operator=(Terminal&&) noexcept = default;
Terminal::~Terminal() = default;

void Terminal::reset() {}
Result<void> Terminal::resize(std::uint16_t c, std::uint16_t r, std::uint32_t, std::uint32_t) {
  if (c == 0 || r == 0) return std::unexpected(Error(ErrorCode::InvalidValue));
  impl_->cols = c;
  impl_->rows = r;
  return {};
}
void Terminal::write(std::string_view) {}
void Terminal::set_write_callback(WriteCallback cb) { impl_->cb = std::move(cb); }
Result<bool> Terminal::mode(std::uint16_t n) const {
  if (!is_known_mode(n)) return std::unexpected(Error(ErrorCode::InvalidValue));
  return n == 7 || n == 25;
}
Result<void> Terminal::set_mode(std::uint16_t n, bool) {
  if (!is_known_mode(n)) return std::unexpected(Error(ErrorCode::InvalidValue));
  return {};
}
std::uint16_t Terminal::cols() const { return impl_->cols; }
std::uint16_t Terminal::rows() const { return impl_->rows; }
std::uint16_t Terminal::cursor_col() const { return 0; }
std::uint16_t Terminal::cursor_row() const { return 0; }
bool Terminal::cursor_visible() const { return true; }
bool Terminal::cursor_pending_wrap() const { return false; }
std::uint8_t Terminal::cursor_shape() const { return 0; }
ScreenKind Terminal::active_screen() const { return ScreenKind::Primary; }
bool Terminal::screen_exists(ScreenKind s) const { return s == ScreenKind::Primary; }
Result<std::uint64_t> Terminal::total_rows(ScreenKind s) const {
  if (!screen_exists(s)) return std::unexpected(Error(ErrorCode::InvalidValue));
  return impl_->rows;
}
Result<CursorRecord> Terminal::cursor_record(ScreenKind s) const {
  if (!screen_exists(s)) return std::unexpected(Error(ErrorCode::InvalidValue));
  return CursorRecord{};
}
std::uint64_t Terminal::scrollback_rows(ScreenKind) const { return 0; }
std::uint64_t Terminal::scrollback_bytes() const { return 0; }
Result<void> Terminal::read_row(ScreenKind s, std::uint64_t row, RowBuffer& out) const {
  if (!screen_exists(s) || row >= impl_->rows) return std::unexpected(Error(ErrorCode::InvalidValue));
  out.continuation = out.wrapped = false;
  out.cells.assign(impl_->cols, CellInfo{});
  out.codepoints.clear();
  return {};
}
Result<void> Terminal::read_screen_row(std::uint16_t row, RowBuffer& out) const {
  return read_row(ScreenKind::Primary, row, out);
}
std::string_view Terminal::hyperlink_uri(std::uint32_t) const { return {}; }
const std::string& Terminal::title() const { return impl_->title; }
const Palette& Terminal::palette() const { return impl_->palette; }
Rgb Terminal::default_foreground() const { return {255, 255, 255}; }
Rgb Terminal::default_background() const { return {0, 0, 0}; }
std::uint16_t Terminal::margin_top() const { return 0; }
std::uint16_t Terminal::margin_bottom() const { return impl_->rows - 1; }
std::uint16_t Terminal::margin_left() const { return 0; }
std::uint16_t Terminal::margin_right() const { return impl_->cols - 1; }
std::string Terminal::format_scroll_margins() const { return {}; }
std::size_t Terminal::memory_usage() const { return sizeof(Impl); }

}  // namespace orvel::vt
