#include "vt/terminal.h"
#include "vt/utf8.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <new>
#include <unordered_map>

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

namespace {

// Replaces invalid UTF-8 with U+FFFD and drops control characters.
std::string sanitize_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    auto b = static_cast<unsigned char>(in[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != 0x7f) out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    int need = 0;
    char32_t cp = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) { need = 1; cp = b & 0x1F; }
    else if (b == 0xE0) { need = 2; cp = b & 0x0F; lo = 0xA0; }
    else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) { need = 2; cp = b & 0x0F; }
    else if (b == 0xED) { need = 2; cp = b & 0x0F; hi = 0x9F; }
    else if (b == 0xF0) { need = 3; cp = b & 0x07; lo = 0x90; }
    else if (b >= 0xF1 && b <= 0xF3) { need = 3; cp = b & 0x07; }
    else if (b == 0xF4) { need = 3; cp = b & 0x07; hi = 0x8F; }
    ++i;
    bool ok = need > 0;
    for (int k = 0; ok && k < need; ++k) {
      if (i >= in.size()) { ok = false; break; }
      auto c = static_cast<unsigned char>(in[i]);
      if (c < lo || c > hi) { ok = false; break; }
      cp = (cp << 6) | (c & 0x3F);
      lo = 0x80; hi = 0xBF;
      ++i;
    }
    append_utf8(out, ok ? cp : 0xFFFD);
  }
  return out;
}

std::string truncate_utf8(std::string s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  return s;
}

// ---- storage ------------------------------------------------------------------

// One cell in 8 bytes. Bits 0-20: code point (or grapheme pool index when
// kGraphemeBit is set); bits 21-22: width class; bit 23: grapheme.
struct Cell {
  std::uint32_t v = 0;
  std::uint16_t style = 0;
  std::uint16_t link = 0;

  static constexpr std::uint32_t kCpMask = 0x1FFFFF;
  static constexpr int kWidthShift = 21;
  static constexpr std::uint32_t kGraphemeBit = 1u << 23;

  std::uint32_t cp() const { return v & kCpMask; }
  CellWidth width() const { return static_cast<CellWidth>((v >> kWidthShift) & 3); }
  bool grapheme() const { return (v & kGraphemeBit) != 0; }
  bool empty_blank() const { return v == 0 && style == 0 && link == 0; }
  static Cell make(std::uint32_t cp, std::uint16_t style, std::uint16_t link, CellWidth w = CellWidth::Narrow) {
    return Cell{cp | (static_cast<std::uint32_t>(w) << kWidthShift), style, link};
  }
};
static_assert(sizeof(Cell) == 8);

// A row: full cells while on screen; scrollback rows are trimmed of trailing
// blanks and, when they hold plain ASCII in one style, packed to a byte a cell.
struct Row {
  std::vector<Cell> cells;
  std::vector<char> packed;
  std::uint16_t packed_style = 0;
  bool is_packed = false;
  bool wrapped = false;       // soft-wraps into the next row
  bool continuation = false;  // continues the row above (kept for the oldest scrollback row)
  std::uint32_t extra = 0;    // bytes of grapheme clusters a scrollback row holds

  std::size_t size() const { return is_packed ? packed.size() : cells.size(); }
  Cell at(std::size_t i) const {
    if (is_packed) {
      if (i >= packed.size()) return {};
      auto c = static_cast<unsigned char>(packed[i]);
      return c == 0 ? Cell{} : Cell{c, packed_style, 0};
    }
    return i < cells.size() ? cells[i] : Cell{};
  }
  std::size_t bytes() const {
    return sizeof(Row) + 16 + cells.capacity() * sizeof(Cell) + (packed.capacity() ? packed.capacity() + 16 : 0) +
           extra;
  }
  void unpack(std::size_t width) {
    if (is_packed) {
      std::vector<Cell> c(std::max(width, packed.size()));
      for (std::size_t i = 0; i < packed.size(); ++i) c[i] = at(i);
      cells = std::move(c);
      std::vector<char>().swap(packed);
      is_packed = false;
    }
    if (cells.size() < width) cells.resize(width);
  }
  // Trim and pack for the scrollback.
  void compact() {
    if (is_packed) return;
    std::size_t n = cells.size();
    while (n > 0 && cells[n - 1].empty_blank()) --n;
    bool pack = true;
    std::uint16_t st = 0;
    bool have_style = false;
    for (std::size_t i = 0; i < n && pack; ++i) {
      const Cell& c = cells[i];
      if (c.v == 0 && c.style == 0 && c.link == 0) continue;
      if (c.link != 0 || c.v >= 0x80 || c.v == 0) { pack = false; break; }
      if (!have_style) { st = c.style; have_style = true; }
      else if (c.style != st) pack = false;
    }
    if (pack) {
      std::vector<char> p(n);
      for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<char>(cells[i].v);
      packed = std::move(p);
      packed_style = st;
      is_packed = true;
      std::vector<Cell>().swap(cells);
    } else if (n != cells.size() || cells.capacity() != n) {
      cells.resize(n);
      cells.shrink_to_fit();
    }
  }
};

struct StyleHash {
  std::size_t operator()(const Style& s) const {
    auto col = [](const Color& c) {
      return (static_cast<std::size_t>(c.kind) << 32) ^ (static_cast<std::size_t>(c.index) << 24) ^
             (static_cast<std::size_t>(c.rgb.r) << 16) ^ (static_cast<std::size_t>(c.rgb.g) << 8) ^ c.rgb.b;
    };
    std::size_t h = col(s.fg);
    h = h * 1000003u ^ col(s.bg);
    h = h * 1000003u ^ col(s.underline_color);
    std::size_t flags = static_cast<std::size_t>(s.underline) | (s.bold << 3) | (s.italic << 4) | (s.faint << 5) |
                        (s.blink << 6) | (s.inverse << 7) | (s.invisible << 8) | (s.strikethrough << 9) |
                        (s.overline << 10);
    return h * 1000003u ^ flags;
  }
};

enum class Charset : std::uint8_t { Ascii, DecSpecial };

struct Cursor {
  std::uint16_t x = 0, y = 0;
  bool pending_wrap = false;
  Style pen{};
  std::uint16_t style = 0;  // interned pen
  bool origin = false;
  Charset g[4] = {Charset::Ascii, Charset::Ascii, Charset::Ascii, Charset::Ascii};
  std::uint8_t gl = 0;
};

struct Screen {
  std::deque<Row> lines;  // scrollback rows, then the screen's rows
  std::uint64_t hist_bytes = 0;
  Cursor cur;
  Cursor saved;
  bool exists = false;
};

enum class PState : std::uint8_t {
  Ground, Esc, EscInter, CsiEntry, CsiParam, CsiInter, CsiIgnore, Osc, OscEsc, Swallow
};

enum class MouseEvent : std::uint8_t { None, X10, Normal, Button, Any };
enum class MouseFormat : std::uint8_t { X10, Utf8, Sgr, Urxvt };

constexpr std::size_t kMaxParams = 32;
constexpr std::size_t kMaxOsc = 8192;
constexpr std::size_t kMaxGraphemeCps = 16;
constexpr std::uint64_t kMaxScreenBytes = 1ull << 27;
constexpr std::size_t kMaxStyles = 65536;
constexpr std::size_t kMaxLinks = 65536;
constexpr std::size_t kMaxLinkBytes = 8u << 20;
constexpr std::size_t kMaxGraphemes = 1u << 20;

char32_t dec_special(char32_t c) {
  static constexpr char16_t map[32] = {
      0x0020, 0x25C6, 0x2592, 0x2409, 0x240C, 0x240D, 0x240A, 0x00B0, 0x00B1, 0x2424, 0x240B,
      0x2518, 0x2510, 0x250C, 0x2514, 0x253C, 0x23BA, 0x23BB, 0x2500, 0x23BC, 0x23BD, 0x251C,
      0x2524, 0x2534, 0x252C, 0x2502, 0x2264, 0x2265, 0x03C0, 0x2260, 0x00A3, 0x00B7};
  if (c >= 0x5f && c <= 0x7e) return map[c - 0x5f];
  return c;
}

bool is_regional(char32_t cp) { return cp >= 0x1F1E6 && cp <= 0x1F1FF; }

int char_width(char32_t cp) {
  if (cp < 0x7f) return cp >= 0x20 ? 1 : 0;
  int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
  return w < 0 ? 0 : (w > 2 ? 2 : w);
}

}  // namespace

// ---- the terminal state ------------------------------------------------------------

struct Terminal::Impl {
  std::uint16_t cols = 80, rows = 24;
  std::uint32_t width_px = 0, height_px = 0;
  std::uint64_t max_scrollback = 0;
  Screen screens[2];
  int active = 0;

  // modes
  bool m_cursor_keys = false, m_autowrap = true, m_cursor_blink = false, m_cursor_visible = true,
       m_reverse_wrap = false, m_keypad = false, m_lr_margins = false, m_focus = false,
       m_bracketed_paste = false, m_sync = false, m_insert = false, m_linefeed = false;
  MouseEvent mouse_event = MouseEvent::None;
  MouseFormat mouse_format = MouseFormat::X10;
  std::uint8_t cursor_shape = 0;

  std::uint16_t top = 0, bottom = 23, left = 0, right = 79;
  std::vector<std::uint8_t> tabs;

  // tables shared by both screens
  std::vector<Style> styles;
  std::unordered_map<Style, std::uint16_t, StyleHash> style_ids;
  std::uint16_t bg_style_cache = 0;
  bool bg_style_valid = false;
  std::vector<std::string> links;  // [0] unused
  std::unordered_map<std::string, std::uint16_t> link_ids;
  std::size_t link_bytes = 0;
  std::uint16_t cur_link = 0;
  std::vector<std::u32string> graphemes;
  std::size_t grapheme_gc_at = 4096;
  std::size_t style_gc_cooldown = 0, link_gc_cooldown = 0;

  Palette palette = default_palette();
  Rgb fg_default{255, 255, 255}, bg_default{0, 0, 0}, cursor_color{255, 255, 255};
  std::string title;
  WriteCallback callback;
  bool in_callback = false;

  // parser
  PState ps = PState::Ground;
  std::uint8_t utf8_need = 0;
  std::uint32_t utf8_cp = 0;
  std::uint8_t utf8_lo = 0x80, utf8_hi = 0xBF;
  std::uint16_t params[kMaxParams];
  std::uint32_t colon_mask = 0;  // bit i: params[i] is followed by ':'
  std::size_t nparams = 0;
  bool param_started = false;
  char priv = 0;
  char inter[2] = {0, 0};
  std::uint8_t ninter = 0;
  std::string osc;
  bool osc_overflow = false;

  // grapheme joining: the last printed code point
  bool last_valid = false;
  char32_t last_cp = 0;
  utf8proc_int32_t gstate = 0;
  char32_t rep_cp = 0;  // for REP
  bool rep_valid = false;

  // ---- basics
  Screen& scr() { return screens[active]; }
  const Screen& scr() const { return screens[active]; }
  Cursor& cur() { return screens[active].cur; }
  std::size_t hist(const Screen& s) const { return s.lines.size() - rows; }
  Row& srow(std::uint16_t y) { return scr().lines[hist(scr()) + y]; }

  void init(std::uint16_t c, std::uint16_t r) {
    cols = c;
    rows = r;
    styles.clear();
    style_ids.clear();
    styles.push_back(Style{});
    style_ids.emplace(Style{}, 0);
    links.assign(1, std::string());
    link_ids.clear();
    link_bytes = 0;
    cur_link = 0;
    graphemes.clear();
    grapheme_gc_at = 4096;
    bg_style_valid = false;
    for (auto& s : screens) {
      s.lines.clear();
      s.hist_bytes = 0;
      s.cur = Cursor{};
      s.saved = Cursor{};
      s.exists = false;
      for (int i = 0; i < rows; ++i) s.lines.emplace_back().cells.resize(cols);
    }
    screens[0].exists = true;
    active = 0;
    m_cursor_keys = m_cursor_blink = m_reverse_wrap = m_keypad = m_lr_margins = m_focus = false;
    m_bracketed_paste = m_sync = m_insert = m_linefeed = false;
    m_autowrap = m_cursor_visible = true;
    mouse_event = MouseEvent::None;
    mouse_format = MouseFormat::X10;
    cursor_shape = 0;
    reset_margins();
    reset_tabs();
    palette = default_palette();
    fg_default = {255, 255, 255};
    bg_default = {0, 0, 0};
    cursor_color = {255, 255, 255};
    title.clear();
    ps = PState::Ground;
    utf8_need = 0;
    osc.clear();
    last_valid = rep_valid = false;
  }

  void reset_margins() {
    top = 0;
    bottom = rows - 1;
    left = 0;
    right = cols - 1;
  }
  void reset_tabs() {
    tabs.assign(cols, 0);
    for (std::size_t i = 8; i < cols; i += 8) tabs[i] = 1;
  }

  // ---- style / link / grapheme tables
  std::uint16_t intern_style(const Style& s) {
    if (s.is_default()) return 0;
    auto it = style_ids.find(s);
    if (it != style_ids.end()) return it->second;
    if (styles.size() >= kMaxStyles) {
      if (style_gc_cooldown > 0) {
        --style_gc_cooldown;
        return 0;
      }
      collect();
      if (styles.size() >= kMaxStyles - kMaxStyles / 8) style_gc_cooldown = 4096;
      if (styles.size() >= kMaxStyles) return 0;
    }
    auto id = static_cast<std::uint16_t>(styles.size());
    styles.push_back(s);
    style_ids.emplace(s, id);
    return id;
  }

  void set_pen(const Style& s) {
    cur().pen = s;
    cur().style = intern_style(s);
    bg_style_valid = false;
  }

  // Style of blanks erased under the current pen: only its background counts.
  std::uint16_t bg_style() {
    if (!bg_style_valid) {
      Style b;
      b.bg = cur().pen.bg;
      bg_style_cache = intern_style(b);
      bg_style_valid = true;
    }
    return bg_style_cache;
  }
  Cell blank() { return Cell{0, bg_style(), 0}; }

  std::uint16_t intern_link(const std::string& uri) {
    auto it = link_ids.find(uri);
    if (it != link_ids.end()) return it->second;
    if (links.size() >= kMaxLinks || link_bytes + uri.size() > kMaxLinkBytes) {
      if (link_gc_cooldown > 0) {
        --link_gc_cooldown;
        return 0;
      }
      collect();
      if (links.size() >= kMaxLinks - kMaxLinks / 8 || link_bytes > kMaxLinkBytes - kMaxLinkBytes / 8)
        link_gc_cooldown = 256;
      if (links.size() >= kMaxLinks || link_bytes + uri.size() > kMaxLinkBytes) return 0;
    }
    auto id = static_cast<std::uint16_t>(links.size());
    links.push_back(uri);
    link_ids.emplace(uri, id);
    link_bytes += uri.size();
    return id;
  }

  // Drops styles, links and graphemes no cell refers to any more.
  void collect() {
    std::vector<std::int32_t> smap(styles.size(), -1), lmap(links.size(), -1), gmap(graphemes.size(), -1);
    smap[0] = 0;
    lmap[0] = 0;
    auto mark_cell = [&](const Cell& c) {
      if (c.style < smap.size()) smap[c.style] = 0;
      if (c.link < lmap.size()) lmap[c.link] = 0;
      if (c.grapheme() && c.cp() < gmap.size()) gmap[c.cp()] = 0;
    };
    for (auto& s : screens) {
      for (auto& r : s.lines) {
        if (r.is_packed) {
          if (r.packed_style < smap.size()) smap[r.packed_style] = 0;
        } else {
          for (auto& c : r.cells) mark_cell(c);
        }
      }
      smap[s.cur.style] = 0;
      smap[s.saved.style] = 0;
    }
    if (cur_link < lmap.size()) lmap[cur_link] = 0;
    // new numbering
    std::vector<Style> ns;
    std::vector<std::string> nl;
    std::vector<std::u32string> ng;
    for (std::size_t i = 0; i < smap.size(); ++i)
      if (smap[i] == 0) { smap[i] = static_cast<std::int32_t>(ns.size()); ns.push_back(styles[i]); }
    for (std::size_t i = 0; i < lmap.size(); ++i)
      if (lmap[i] == 0) { lmap[i] = static_cast<std::int32_t>(nl.size()); nl.push_back(std::move(links[i])); }
    for (std::size_t i = 0; i < gmap.size(); ++i)
      if (gmap[i] == 0) { gmap[i] = static_cast<std::int32_t>(ng.size()); ng.push_back(std::move(graphemes[i])); }
    auto fix_cell = [&](Cell& c) {
      c.style = c.style < smap.size() && smap[c.style] >= 0 ? static_cast<std::uint16_t>(smap[c.style]) : 0;
      c.link = c.link < lmap.size() && lmap[c.link] >= 0 ? static_cast<std::uint16_t>(lmap[c.link]) : 0;
      if (c.grapheme()) {
        std::uint32_t g = c.cp();
        if (g < gmap.size() && gmap[g] >= 0)
          c.v = (c.v & ~Cell::kCpMask) | static_cast<std::uint32_t>(gmap[g]);
        else
          c.v = (c.v & ~(Cell::kCpMask | Cell::kGraphemeBit)) | 0xFFFD;
      }
    };
    for (auto& s : screens) {
      for (auto& r : s.lines) {
        if (r.is_packed) r.packed_style = static_cast<std::uint16_t>(smap[r.packed_style]);
        else for (auto& c : r.cells) fix_cell(c);
      }
      s.cur.style = static_cast<std::uint16_t>(smap[s.cur.style]);
      s.saved.style = static_cast<std::uint16_t>(smap[s.saved.style]);
    }
    cur_link = cur_link < lmap.size() && lmap[cur_link] >= 0 ? static_cast<std::uint16_t>(lmap[cur_link]) : 0;
    styles = std::move(ns);
    style_ids.clear();
    for (std::size_t i = 0; i < styles.size(); ++i) style_ids.emplace(styles[i], static_cast<std::uint16_t>(i));
    links = std::move(nl);
    link_ids.clear();
    link_bytes = 0;
    for (std::size_t i = 1; i < links.size(); ++i) {
      link_ids.emplace(links[i], static_cast<std::uint16_t>(i));
      link_bytes += links[i].size();
    }
    graphemes = std::move(ng);
    // Collecting scans every cell: let garbage grow with the retained cells so
    // that the scan stays cheap per cluster added.
    grapheme_gc_at = std::max({std::size_t{4096}, graphemes.size() * 2, total_cells() / 32});
    bg_style_valid = false;
  }

  // ---- write-back
  void reply(std::string_view s) {
    if (!callback || in_callback) return;
    in_callback = true;
    callback(s);
    in_callback = false;
  }

  // ---- cell helpers
  // Before cells [a, b] of a row are overwritten: a wide character cut in half
  // loses its other half.
  static void split_wide(Row& r, std::size_t a, std::size_t b, std::uint16_t ncols) {
    if (a > 0 && r.cells[a].width() == CellWidth::SpacerTail && r.cells[a - 1].width() == CellWidth::Wide)
      r.cells[a - 1] = Cell{};
    if (b + 1 < ncols && r.cells[b].width() == CellWidth::Wide && r.cells[b + 1].width() == CellWidth::SpacerTail)
      r.cells[b + 1] = Cell{};
  }
  // After cells moved: orphaned halves at the edges of [a, b] become blanks.
  static void fix_edges(Row& r, std::size_t a, std::size_t b, std::uint16_t ncols) {
    if (r.cells[a].width() == CellWidth::SpacerTail && (a == 0 || r.cells[a - 1].width() != CellWidth::Wide))
      r.cells[a] = Cell{};
    if (r.cells[b].width() == CellWidth::Wide && (b + 1 >= ncols || r.cells[b + 1].width() != CellWidth::SpacerTail))
      r.cells[b] = Cell{};
    if (b + 1 < ncols && r.cells[b + 1].width() == CellWidth::SpacerTail && r.cells[b].width() != CellWidth::Wide)
      r.cells[b + 1] = Cell{};
    if (a > 0 && r.cells[a - 1].width() == CellWidth::Wide && r.cells[a].width() != CellWidth::SpacerTail)
      r.cells[a - 1] = Cell{};
  }
  void erase_cells(Row& r, std::size_t a, std::size_t b_excl) {
    if (a >= b_excl) return;
    split_wide(r, a, b_excl - 1, cols);
    Cell f = blank();
    std::fill(r.cells.begin() + a, r.cells.begin() + b_excl, f);
  }
  void clear_row(Row& r) {
    r.unpack(cols);
    std::fill(r.cells.begin(), r.cells.end(), blank());
    r.wrapped = false;
    r.continuation = false;
  }

  std::uint16_t right_edge() const {
    const Cursor& c = screens[active].cur;
    return c.x <= right ? right : static_cast<std::uint16_t>(cols - 1);
  }
  bool full_region() const { return top == 0 && bottom == rows - 1 && left == 0 && right == cols - 1; }

  // ---- scrolling
  void push_history_top() {
    // The screen's first row becomes scrollback; a new blank row enters at the bottom.
    Screen& s = scr();
    std::size_t h = hist(s);
    if (max_scrollback == 0 || active == 1) {
      Row r = std::move(s.lines[h]);
      s.lines.erase(s.lines.begin() + static_cast<std::ptrdiff_t>(h));
      clear_row(r);
      s.lines.push_back(std::move(r));
      return;
    }
    Row& old = s.lines[h];
    to_history(old);
    s.hist_bytes += old.bytes();
    Row nr;
    nr.cells.assign(cols, blank());
    s.lines.push_back(std::move(nr));
    trim_history(s);
  }
  // A row entering the scrollback is compacted and charged for its clusters.
  void to_history(Row& r) {
    r.compact();
    r.extra = 0;
    if (r.is_packed) return;
    std::size_t extra = 0;
    for (const Cell& c : r.cells)
      if (c.grapheme() && c.cp() < graphemes.size())
        extra += sizeof(std::u32string) + graphemes[c.cp()].capacity() * sizeof(char32_t);
    r.extra = static_cast<std::uint32_t>(std::min<std::size_t>(extra, UINT32_MAX));
  }

  std::size_t total_cells() const {
    std::size_t n = 0;
    for (const auto& s : screens) n += s.lines.size();
    return n * cols;
  }

  void trim_history(Screen& s) {
    while (s.hist_bytes > max_scrollback && hist(s) > 0) {
      s.hist_bytes -= std::min(s.hist_bytes, static_cast<std::uint64_t>(s.lines.front().bytes()));
      bool wrapped = s.lines.front().wrapped;
      s.lines.pop_front();
      s.lines.front().continuation = wrapped;
    }
  }

  // Rows scrolled off the screen's top row go to the scrollback unless they are
  // deleted (DL).
  void scroll_up_region(std::uint16_t t, std::uint16_t b, std::uint16_t l, std::uint16_t rgt, std::size_t n,
                        bool keep = true) {
    if (t > b || l > rgt) return;
    std::size_t height = b - t + 1;
    if (n > height) n = height;
    if (n == 0) return;
    Screen& s = scr();
    if (keep && t == 0 && b == rows - 1 && l == 0 && rgt == cols - 1 && active == 0) {
      for (std::size_t i = 0; i < n; ++i) push_history_top();
      return;
    }
    if (keep && t == 0 && l == 0 && rgt == cols - 1 && active == 0 && max_scrollback > 0) {
      // A region from the top row also feeds the scrollback, as in xterm: inline
      // programs insert their history above a viewport this way.
      for (std::size_t i = 0; i < n; ++i) {
        std::size_t h = hist(s);
        Row& old = s.lines[h];
        to_history(old);
        s.hist_bytes += old.bytes();
        Row nr;
        nr.cells.assign(cols, blank());
        s.lines.insert(s.lines.begin() + static_cast<std::ptrdiff_t>(h + b + 1), std::move(nr));
        s.lines[h + b].wrapped = false;
        trim_history(s);
      }
      return;
    }
    std::size_t h = hist(s);
    if (l == 0 && rgt == cols - 1) {
      auto first = s.lines.begin() + static_cast<std::ptrdiff_t>(h + t);
      auto last = s.lines.begin() + static_cast<std::ptrdiff_t>(h + b + 1);
      std::rotate(first, first + static_cast<std::ptrdiff_t>(n), last);
      for (std::size_t y = b + 1 - n; y <= b; ++y) clear_row(s.lines[h + y]);
      if (t > 0) s.lines[h + t - 1].wrapped = false;
      s.lines[h + b].wrapped = false;
      return;
    }
    for (std::size_t y = t; y <= b; ++y) {
      Row& dst = s.lines[h + y];
      if (y + n <= b) {
        Row& src = s.lines[h + y + n];
        std::copy(src.cells.begin() + l, src.cells.begin() + rgt + 1, dst.cells.begin() + l);
      } else {
        std::fill(dst.cells.begin() + l, dst.cells.begin() + rgt + 1, blank());
      }
      fix_edges(dst, l, rgt, cols);
    }
  }

  void scroll_down_region(std::uint16_t t, std::uint16_t b, std::uint16_t l, std::uint16_t rgt, std::size_t n) {
    if (t > b || l > rgt) return;
    std::size_t height = b - t + 1;
    if (n > height) n = height;
    if (n == 0) return;
    Screen& s = scr();
    std::size_t h = hist(s);
    if (l == 0 && rgt == cols - 1) {
      auto first = s.lines.begin() + static_cast<std::ptrdiff_t>(h + t);
      auto last = s.lines.begin() + static_cast<std::ptrdiff_t>(h + b + 1);
      std::rotate(first, last - static_cast<std::ptrdiff_t>(n), last);
      for (std::size_t y = t; y < t + n; ++y) clear_row(s.lines[h + y]);
      if (t > 0) s.lines[h + t - 1].wrapped = false;
      s.lines[h + b].wrapped = false;
      return;
    }
    for (std::size_t yy = b + 1; yy-- > t;) {
      Row& dst = s.lines[h + yy];
      if (yy >= t + n) {
        Row& src = s.lines[h + yy - n];
        std::copy(src.cells.begin() + l, src.cells.begin() + rgt + 1, dst.cells.begin() + l);
      } else {
        std::fill(dst.cells.begin() + l, dst.cells.begin() + rgt + 1, blank());
      }
      fix_edges(dst, l, rgt, cols);
    }
  }

  void index() {
    Cursor& c = cur();
    c.pending_wrap = false;
    if (c.y == bottom) {
      if (c.x >= left && c.x <= right) scroll_up_region(top, bottom, left, right, 1);
    } else if (c.y < rows - 1) {
      ++c.y;
    }
  }
  void reverse_index() {
    Cursor& c = cur();
    c.pending_wrap = false;
    if (c.y == top) {
      if (c.x >= left && c.x <= right) scroll_down_region(top, bottom, left, right, 1);
    } else if (c.y > 0) {
      --c.y;
    }
  }
  void carriage_return() {
    Cursor& c = cur();
    c.pending_wrap = false;
    if (c.origin || c.x >= left) c.x = left;
    else c.x = 0;
  }
  void linefeed() {
    index();
    if (m_linefeed) carriage_return();
  }

  void wrap_line() {
    Cursor& c = cur();
    bool inside = c.x >= left && c.x <= right;
    srow(c.y).wrapped = true;
    index();
    c.x = inside ? left : 0;
    srow(c.y).continuation = true;
  }

  // ---- printing
  void print_ascii(const unsigned char* p, std::size_t len) {
    Cursor& c = cur();
    if (c.g[c.gl] != Charset::Ascii || m_insert) {
      for (std::size_t i = 0; i < len; ++i) print(p[i]);
      return;
    }
    last_valid = true;
    gstate = 0;
    last_cp = p[len - 1];
    rep_cp = last_cp;
    rep_valid = true;
    while (len > 0) {
      if (c.pending_wrap) {
        if (m_autowrap) {
          c.pending_wrap = false;
          wrap_line();
        } else {
          c.pending_wrap = false;
        }
      }
      std::uint16_t edge = right_edge();
      Row& r = srow(c.y);
      std::size_t avail = static_cast<std::size_t>(edge - c.x + 1);
      std::size_t k = std::min(len, avail);
      split_wide(r, c.x, c.x + k - 1, cols);
      Cell* out = r.cells.data() + c.x;
      std::uint32_t st = c.style;
      std::uint16_t lk = cur_link;
      for (std::size_t i = 0; i < k; ++i) out[i] = Cell{p[i], static_cast<std::uint16_t>(st), lk};
      p += k;
      len -= k;
      if (c.x + k > edge) {
        c.x = edge;
        if (m_autowrap) {
          c.pending_wrap = true;
        } else if (len > 0) {
          split_wide(r, edge, edge, cols);
          r.cells[edge] = Cell{p[len - 1], static_cast<std::uint16_t>(st), lk};
          len = 0;
        }
      } else {
        c.x = static_cast<std::uint16_t>(c.x + k);
      }
    }
  }

  void print(char32_t cp) {
    Cursor& c = cur();
    if (c.g[c.gl] == Charset::DecSpecial) cp = dec_special(cp);
    if (cp >= 0x80) {
      // The break state must describe the cell being joined and nothing else:
      // a repaint writes cells one after another from a fresh state.
      if (!last_valid) {
        gstate = 0;
      } else if (!utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(last_cp),
                                                   static_cast<utf8proc_int32_t>(cp), &gstate)) {
        last_cp = cp;
        attach(cp);
        return;
      }
    } else {
      gstate = 0;
    }
    int w = char_width(cp);
    if (w == 0) {
      last_valid = false;
      gstate = 0;
      return;
    }
    last_valid = true;
    last_cp = cp;
    rep_cp = cp;
    rep_valid = true;
    if (c.pending_wrap) {
      c.pending_wrap = false;
      if (m_autowrap) wrap_line();
    }
    std::uint16_t edge = right_edge();
    std::uint16_t lmargin = c.x >= left ? left : 0;
    if (w == 2) {
      if (edge == lmargin) {
        // No room for a wide character anywhere in this region.
        last_valid = false;
        return;
      }
      if (c.x == edge) {
        if (!m_autowrap) {
          last_valid = false;
          return;
        }
        Row& r = srow(c.y);
        split_wide(r, c.x, c.x, cols);
        r.cells[c.x] = Cell::make(0, 0, 0, CellWidth::SpacerHead);
        wrap_line();
        edge = right_edge();
      }
    }
    Row& r = srow(c.y);
    if (m_insert) {
      std::size_t x = c.x;
      if (x + w <= edge) {
        split_wide(r, x, x, cols);
        std::move_backward(r.cells.begin() + x, r.cells.begin() + edge + 1 - w, r.cells.begin() + edge + 1);
        fix_edges(r, x, edge, cols);
      }
    }
    split_wide(r, c.x, c.x + w - 1, cols);
    std::uint32_t v = cp;
    r.cells[c.x] = Cell::make(v, c.style, cur_link, w == 2 ? CellWidth::Wide : CellWidth::Narrow);
    if (w == 2) r.cells[c.x + 1] = Cell::make(0, c.style, cur_link, CellWidth::SpacerTail);
    if (c.x + w > edge) {
      c.x = edge;
      if (m_autowrap) c.pending_wrap = true;
    } else {
      c.x = static_cast<std::uint16_t>(c.x + w);
    }
  }

  // Adds a code point to the cluster of the last printed cell.
  void attach(char32_t cp) {
    Cursor& c = cur();
    int x = c.pending_wrap ? c.x : c.x - 1;
    if (x < 0) return;
    Row& r = srow(c.y);
    if (r.cells[x].width() == CellWidth::SpacerTail && x > 0) --x;
    Cell& cell = r.cells[x];
    if (cell.cp() == 0 && !cell.grapheme()) return;
    if (cell.grapheme()) {
      std::uint32_t g = cell.cp();
      if (g < graphemes.size() && graphemes[g].size() < kMaxGraphemeCps) graphemes[g].push_back(cp);
    } else {
      if (graphemes.size() >= grapheme_gc_at) collect();
      if (graphemes.size() >= kMaxGraphemes) return;
      // collect() may have remapped nothing in this cell (it holds a plain code point)
      std::u32string g;
      g.push_back(cell.cp());
      g.push_back(cp);
      cell.v = (cell.v & ~Cell::kCpMask) | Cell::kGraphemeBit | static_cast<std::uint32_t>(graphemes.size());
      graphemes.push_back(std::move(g));
    }
    // VS16 asks for emoji presentation: a narrow pictograph becomes wide when there
    // is room; so does a pair of regional indicators (a flag).
    if ((cp == 0xFE0F || is_regional(cp)) && cell.width() == CellWidth::Narrow && !c.pending_wrap && x + 1 == c.x) {
      std::uint32_t base = cell.grapheme() ? graphemes[cell.cp()][0] : cell.cp();
      const auto* prop = utf8proc_get_property(static_cast<utf8proc_int32_t>(base));
      std::uint16_t edge = right_edge();
      bool widen = cp == 0xFE0F ? prop->boundclass == UTF8PROC_BOUNDCLASS_EXTENDED_PICTOGRAPHIC : is_regional(base);
      if (widen && c.x <= edge) {
        split_wide(r, c.x, c.x, cols);
        cell.v = (cell.v & ~(3u << Cell::kWidthShift)) | (static_cast<std::uint32_t>(CellWidth::Wide) << Cell::kWidthShift);
        r.cells[c.x] = Cell::make(0, cell.style, cell.link, CellWidth::SpacerTail);
        if (c.x == edge) {
          if (m_autowrap) c.pending_wrap = true;
        } else {
          ++c.x;
        }
      }
    }
  }

  // ---- cursor movement
  void move_to(int x, int y) {
    Cursor& c = cur();
    int minx = 0, maxx = cols - 1, miny = 0, maxy = rows - 1;
    if (c.origin) {
      x += left;
      y += top;
      minx = left;
      maxx = right;
      miny = top;
      maxy = bottom;
    }
    c.x = static_cast<std::uint16_t>(std::clamp(x, minx, maxx));
    c.y = static_cast<std::uint16_t>(std::clamp(y, miny, maxy));
    c.pending_wrap = false;
  }
  void cursor_up(int n) {
    Cursor& c = cur();
    int lim = c.y >= top ? top : 0;
    c.y = static_cast<std::uint16_t>(std::max(lim, c.y - n));
    c.pending_wrap = false;
  }
  void cursor_down(int n) {
    Cursor& c = cur();
    int lim = c.y <= bottom ? bottom : rows - 1;
    c.y = static_cast<std::uint16_t>(std::min(lim, c.y + n));
    c.pending_wrap = false;
  }
  void cursor_right(int n) {
    Cursor& c = cur();
    int lim = c.x <= right ? right : cols - 1;
    c.x = static_cast<std::uint16_t>(std::min(lim, c.x + n));
    c.pending_wrap = false;
  }
  void cursor_left(int n) {
    Cursor& c = cur();
    bool reverse = m_reverse_wrap && m_autowrap;
    if (c.pending_wrap && reverse) --n;
    c.pending_wrap = false;
    int lim = c.x >= left ? left : 0;
    if (!reverse) {
      c.x = static_cast<std::uint16_t>(std::max(lim, c.x - n));
      return;
    }
    while (n > 0) {
      int step = std::min(n, c.x - lim);
      c.x = static_cast<std::uint16_t>(c.x - step);
      n -= step;
      if (n == 0) break;
      // at the left margin: back to the end of the row above when it soft-wrapped
      if (c.y == top || c.y == 0) break;
      if (!srow(static_cast<std::uint16_t>(c.y - 1)).wrapped) break;
      --c.y;
      c.x = right;
      --n;
    }
  }
  void tab_forward(int n) {
    Cursor& c = cur();
    std::uint16_t edge = c.x <= right ? right : static_cast<std::uint16_t>(cols - 1);
    if (c.x >= edge) return;  // at the edge a tab changes nothing, not even a pending wrap
    while (n-- > 0 && c.x < edge) {
      ++c.x;
      while (c.x < edge && !tabs[c.x]) ++c.x;
    }
    c.pending_wrap = false;
  }
  void tab_back(int n) {
    Cursor& c = cur();
    std::uint16_t lim = c.x >= left ? left : 0;
    while (n-- > 0 && c.x > lim) {
      --c.x;
      while (c.x > lim && !tabs[c.x]) --c.x;
    }
    c.pending_wrap = false;
  }

  // ---- editing
  void erase_display(int how) {
    Cursor& c = cur();
    c.pending_wrap = false;
    switch (how) {
      case 0: {
        Row& r = srow(c.y);
        erase_cells(r, c.x, cols);
        r.wrapped = false;
        for (int y = c.y + 1; y < rows; ++y) clear_row(srow(static_cast<std::uint16_t>(y)));
        break;
      }
      case 1: {
        for (int y = 0; y < c.y; ++y) clear_row(srow(static_cast<std::uint16_t>(y)));
        erase_cells(srow(c.y), 0, static_cast<std::size_t>(c.x) + 1);
        break;
      }
      case 2: {
        for (int y = 0; y < rows; ++y) clear_row(srow(static_cast<std::uint16_t>(y)));
        std::size_t h = hist(scr());
        if (h > 0) scr().lines[h - 1].wrapped = false;
        break;
      }
      case 3: {
        Screen& s = scr();
        std::size_t h = hist(s);
        s.lines.erase(s.lines.begin(), s.lines.begin() + static_cast<std::ptrdiff_t>(h));
        s.hist_bytes = 0;
        break;
      }
      default:
        break;
    }
  }
  void erase_line(int how) {
    Cursor& c = cur();
    c.pending_wrap = false;
    Row& r = srow(c.y);
    switch (how) {
      case 0: erase_cells(r, c.x, cols); r.wrapped = false; break;
      case 1: erase_cells(r, 0, static_cast<std::size_t>(c.x) + 1); break;
      case 2: erase_cells(r, 0, cols); r.wrapped = false; break;
      default: break;
    }
  }
  void erase_chars(int n) {
    Cursor& c = cur();
    c.pending_wrap = false;
    std::size_t end = std::min<std::size_t>(cols, static_cast<std::size_t>(c.x) + std::max(n, 1));
    erase_cells(srow(c.y), c.x, end);
  }
  void insert_chars(int n) {
    Cursor& c = cur();
    if (c.x < left || c.x > right) return;
    c.pending_wrap = false;
    Row& r = srow(c.y);
    std::size_t x = c.x, e = right;
    std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(n), e - x + 1);
    // Only a wide character cut at x loses its head; one starting at x moves whole.
    if (r.cells[x].width() == CellWidth::SpacerTail) {
      split_wide(r, x, x, cols);
      r.cells[x] = Cell{};
    }
    std::move_backward(r.cells.begin() + x, r.cells.begin() + (e + 1 - k), r.cells.begin() + e + 1);
    std::fill(r.cells.begin() + x, r.cells.begin() + x + k, blank());
    fix_edges(r, x, e, cols);
  }
  void delete_chars(int n) {
    Cursor& c = cur();
    if (c.x < left || c.x > right) return;
    c.pending_wrap = false;
    Row& r = srow(c.y);
    std::size_t x = c.x, e = right;
    std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(n), e - x + 1);
    split_wide(r, x, x + k - 1, cols);
    std::move(r.cells.begin() + x + k, r.cells.begin() + e + 1, r.cells.begin() + x);
    std::fill(r.cells.begin() + (e + 1 - k), r.cells.begin() + e + 1, blank());
    fix_edges(r, x, e, cols);
  }
  void insert_lines(int n) {
    Cursor& c = cur();
    if (c.y < top || c.y > bottom || c.x < left || c.x > right) return;
    scroll_down_region(c.y, bottom, left, right, static_cast<std::size_t>(n));
    c.x = left;
    c.pending_wrap = false;
  }
  void delete_lines(int n) {
    Cursor& c = cur();
    if (c.y < top || c.y > bottom || c.x < left || c.x > right) return;
    scroll_up_region(c.y, bottom, left, right, static_cast<std::size_t>(n), false);
    c.x = left;
    c.pending_wrap = false;
  }

  // ---- cursor save/restore and screens
  void save_cursor() { scr().saved = cur(); }
  void restore_cursor() {
    Cursor s = scr().saved;
    s.x = std::min<std::uint16_t>(s.x, cols - 1);
    s.y = std::min<std::uint16_t>(s.y, rows - 1);
    scr().cur = s;
    bg_style_valid = false;
  }
  void switch_screen(int to, bool clear) {
    if (to == active) {
      if (clear && to == 1) for (int y = 0; y < rows; ++y) clear_row(srow(static_cast<std::uint16_t>(y)));
      return;
    }
    Cursor from = cur();
    active = to;
    Screen& s = scr();
    if (to == 1 && !s.exists) {
      s.exists = true;
      s.lines.clear();
      for (int i = 0; i < rows; ++i) s.lines.emplace_back().cells.assign(cols, Cell{});
    }
    // The cursor carries over, as on a real terminal.
    s.cur = from;
    bg_style_valid = false;
    if (clear) for (int y = 0; y < rows; ++y) clear_row(srow(static_cast<std::uint16_t>(y)));
    last_valid = false;
  }

  void soft_reset() {
    m_cursor_visible = true;
    m_autowrap = true;
    m_insert = false;
    m_cursor_keys = false;
    m_keypad = false;
    m_reverse_wrap = false;
    Cursor& c = cur();
    c.origin = false;
    c.pending_wrap = false;
    for (auto& g : c.g) g = Charset::Ascii;
    c.gl = 0;
    set_pen(Style{});
    reset_margins();
    scr().saved = Cursor{};
  }

  // ---- modes
  bool get_mode(std::uint16_t n) const {
    switch (n) {
      case 1: return m_cursor_keys;
      case 6: return screens[active].cur.origin;
      case 7: return m_autowrap;
      case 9: return mouse_event == MouseEvent::X10;
      case 12: return m_cursor_blink;
      case 25: return m_cursor_visible;
      case 45: return m_reverse_wrap;
      case 47: case 1047: case 1049: return active == 1;
      case 66: return m_keypad;
      case 69: return m_lr_margins;
      case 1000: return mouse_event == MouseEvent::Normal;
      case 1002: return mouse_event == MouseEvent::Button;
      case 1003: return mouse_event == MouseEvent::Any;
      case 1004: return m_focus;
      case 1005: return mouse_format == MouseFormat::Utf8;
      case 1006: return mouse_format == MouseFormat::Sgr;
      case 1015: return mouse_format == MouseFormat::Urxvt;
      case 1048: return false;
      case 2004: return m_bracketed_paste;
      case 2026: return m_sync;
      case mode::kInsert: return m_insert;
      case mode::kLinefeed: return m_linefeed;
      default: return false;
    }
  }
  void apply_mode(std::uint16_t n, bool on) {
    switch (n) {
      case 1: m_cursor_keys = on; break;
      case 6:
        cur().origin = on;
        move_to(0, 0);
        break;
      case 7: m_autowrap = on; if (!on) cur().pending_wrap = false; break;
      case 9: mouse_event = on ? MouseEvent::X10 : MouseEvent::None; break;
      case 12: m_cursor_blink = on; break;
      case 25: m_cursor_visible = on; break;
      case 45: m_reverse_wrap = on; break;
      case 47: switch_screen(on ? 1 : 0, false); break;
      case 1047:
        if (on) switch_screen(1, false);
        else {
          if (active == 1) for (int y = 0; y < rows; ++y) clear_row(srow(static_cast<std::uint16_t>(y)));
          switch_screen(0, false);
        }
        break;
      case 1048:
        if (on) save_cursor(); else restore_cursor();
        break;
      case 1049:
        if (on) {
          if (active == 0) save_cursor();
          switch_screen(1, true);
        } else if (active == 1) {
          switch_screen(0, false);
          restore_cursor();
        }
        break;
      case 66: m_keypad = on; break;
      case 69:
        m_lr_margins = on;
        if (!on) { left = 0; right = cols - 1; }
        break;
      case 1000: mouse_event = on ? MouseEvent::Normal : MouseEvent::None; break;
      case 1002: mouse_event = on ? MouseEvent::Button : MouseEvent::None; break;
      case 1003: mouse_event = on ? MouseEvent::Any : MouseEvent::None; break;
      case 1004: m_focus = on; break;
      case 1005: mouse_format = on ? MouseFormat::Utf8 : MouseFormat::X10; break;
      case 1006: mouse_format = on ? MouseFormat::Sgr : MouseFormat::X10; break;
      case 1015: mouse_format = on ? MouseFormat::Urxvt : MouseFormat::X10; break;
      case 2004: m_bracketed_paste = on; break;
      case 2026: m_sync = on; break;
      case mode::kInsert: m_insert = on; break;
      case mode::kLinefeed: m_linefeed = on; break;
      default: break;
    }
  }

  // ---- SGR
  std::uint16_t param(std::size_t i, std::uint16_t def) const {
    return i < nparams && params[i] != 0 ? params[i] : def;
  }
  bool colon_after(std::size_t i) const { return i < 32 && (colon_mask >> i) & 1u; }

  void sgr() {
    Style s = cur().pen;
    if (nparams == 0) {
      set_pen(Style{});
      return;
    }
    std::size_t i = 0;
    while (i < nparams) {
      // the group: params[i] and every sub-parameter joined to it by ':'
      std::size_t g_end = i;
      while (g_end < nparams && colon_after(g_end)) ++g_end;
      std::size_t glen = g_end - i + 1;
      if (g_end >= nparams) glen = nparams - i;
      bool colon = glen > 1;
      std::uint16_t p = params[i];
      std::size_t next = i + glen;
      auto ext_color = [&](Color& target) {
        // 38/48/58: 5;n or 2;r;g;b, colon or semicolon form
        if (colon) {
          if (glen >= 3 && params[i + 1] == 5) {
            target = Color::palette(static_cast<std::uint8_t>(std::min<int>(params[i + 2], 255)));
          } else if (params[i + 1] == 2 && glen >= 5) {
            std::size_t b = glen >= 6 ? i + 3 : i + 2;
            target = Color::from_rgb(static_cast<std::uint8_t>(std::min<int>(params[b], 255)),
                                     static_cast<std::uint8_t>(std::min<int>(params[b + 1], 255)),
                                     static_cast<std::uint8_t>(std::min<int>(params[b + 2], 255)));
          }
          return;
        }
        if (i + 1 >= nparams) return;
        if (params[i + 1] == 5) {
          if (i + 2 < nparams) target = Color::palette(static_cast<std::uint8_t>(std::min<int>(params[i + 2], 255)));
          next = std::min(nparams, i + 3);
        } else if (params[i + 1] == 2) {
          if (i + 4 < nparams)
            target = Color::from_rgb(static_cast<std::uint8_t>(std::min<int>(params[i + 2], 255)),
                                     static_cast<std::uint8_t>(std::min<int>(params[i + 3], 255)),
                                     static_cast<std::uint8_t>(std::min<int>(params[i + 4], 255)));
          next = std::min(nparams, i + 5);
        } else {
          next = std::min(nparams, i + 2);
        }
      };
      switch (p) {
        case 0: s = Style{}; break;
        case 1: s.bold = true; break;
        case 2: s.faint = true; break;
        case 3: s.italic = true; break;
        case 4:
          if (colon) {
            std::uint16_t u = params[i + 1];
            s.underline = u <= 5 ? static_cast<Underline>(u) : Underline::Single;
          } else {
            s.underline = Underline::Single;
          }
          break;
        case 5: case 6: s.blink = true; break;
        case 7: s.inverse = true; break;
        case 8: s.invisible = true; break;
        case 9: s.strikethrough = true; break;
        case 21: s.underline = Underline::Double; break;
        case 22: s.bold = s.faint = false; break;
        case 23: s.italic = false; break;
        case 24: s.underline = Underline::None; break;
        case 25: s.blink = false; break;
        case 27: s.inverse = false; break;
        case 28: s.invisible = false; break;
        case 29: s.strikethrough = false; break;
        case 38: ext_color(s.fg); break;
        case 39: s.fg = Color{}; break;
        case 48: ext_color(s.bg); break;
        case 49: s.bg = Color{}; break;
        case 53: s.overline = true; break;
        case 55: s.overline = false; break;
        case 58: ext_color(s.underline_color); break;
        case 59: s.underline_color = Color{}; break;
        default:
          if (p >= 30 && p <= 37) s.fg = Color::palette(static_cast<std::uint8_t>(p - 30));
          else if (p >= 40 && p <= 47) s.bg = Color::palette(static_cast<std::uint8_t>(p - 40));
          else if (p >= 90 && p <= 97) s.fg = Color::palette(static_cast<std::uint8_t>(p - 90 + 8));
          else if (p >= 100 && p <= 107) s.bg = Color::palette(static_cast<std::uint8_t>(p - 100 + 8));
          break;
      }
      i = std::max(next, i + 1);
    }
    set_pen(s);
  }

  // ---- reports
  void report_mode(std::uint16_t n, bool ansi) {
    std::uint16_t key = ansi ? ansi_mode(n) : n;
    int v = 0;
    if (ansi ? (n == 4 || n == 20) : (is_known_mode(n) && n < 0x8000)) v = get_mode(key) ? 1 : 2;
    reply(fmt::format("\x1b[{}{};{}$y", ansi ? "" : "?", n, v));
  }

  static std::string color_spec(Rgb c) {
    return fmt::format("rgb:{:02x}{:02x}/{:02x}{:02x}/{:02x}{:02x}", c.r, c.r, c.g, c.g, c.b, c.b);
  }

  static bool parse_color(std::string_view s, Rgb& out) {
    auto hexv = [](char ch) -> int {
      if (ch >= '0' && ch <= '9') return ch - '0';
      if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
      if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
      return -1;
    };
    auto scale = [&](std::string_view h, int& v) {
      if (h.empty() || h.size() > 4) return false;
      unsigned acc = 0;
      for (char ch : h) {
        int d = hexv(ch);
        if (d < 0) return false;
        acc = acc * 16 + static_cast<unsigned>(d);
      }
      unsigned maxv = (1u << (4 * h.size())) - 1;
      v = static_cast<int>((acc * 255 + maxv / 2) / maxv);
      return true;
    };
    if (s.starts_with("rgb:")) {
      s.remove_prefix(4);
      int v[3];
      for (int k = 0; k < 3; ++k) {
        auto slash = s.find('/');
        std::string_view part = k < 2 ? s.substr(0, slash) : s;
        if (k < 2 && slash == std::string_view::npos) return false;
        if (!scale(part, v[k])) return false;
        if (k < 2) s.remove_prefix(slash + 1);
      }
      out = {static_cast<std::uint8_t>(v[0]), static_cast<std::uint8_t>(v[1]), static_cast<std::uint8_t>(v[2])};
      return true;
    }
    if (s.starts_with("#")) {
      s.remove_prefix(1);
      if (s.empty() || s.size() % 3 != 0 || s.size() > 12) return false;
      std::size_t n = s.size() / 3;
      int v[3];
      for (int k = 0; k < 3; ++k) {
        // #rgb means r0 g0 b0: the digits are the high ones
        std::string_view part = s.substr(k * n, n);
        unsigned acc = 0;
        for (char ch : part) {
          int d = hexv(ch);
          if (d < 0) return false;
          acc = acc * 16 + static_cast<unsigned>(d);
        }
        int shift = static_cast<int>(n) * 4 - 8;
        v[k] = shift >= 0 ? static_cast<int>(acc >> shift) : static_cast<int>(acc << -shift);
      }
      out = {static_cast<std::uint8_t>(v[0]), static_cast<std::uint8_t>(v[1]), static_cast<std::uint8_t>(v[2])};
      return true;
    }
    return false;
  }

  void osc_dispatch(bool bel) {
    if (osc_overflow) return;
    std::string_view s = osc;
    std::size_t semi = s.find(';');
    std::string_view num = s.substr(0, semi);
    std::string_view rest = semi == std::string_view::npos ? std::string_view{} : s.substr(semi + 1);
    int code = -1;
    if (!num.empty() && num.size() <= 4 && std::all_of(num.begin(), num.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
      code = 0;
      for (char ch : num) code = code * 10 + (ch - '0');
    }
    const char* term = bel ? "\x07" : "\x1b\\";
    switch (code) {
      case 0:
      case 2:
        if (semi != std::string_view::npos) title = truncate_utf8(sanitize_utf8(rest), 1024);
        break;
      case 4: {
        // pairs of index;spec
        while (!rest.empty()) {
          std::size_t a = rest.find(';');
          if (a == std::string_view::npos) break;
          std::string_view idx = rest.substr(0, a);
          rest.remove_prefix(a + 1);
          std::size_t b = rest.find(';');
          std::string_view spec = rest.substr(0, b);
          rest = b == std::string_view::npos ? std::string_view{} : rest.substr(b + 1);
          int n = 0;
          if (idx.empty() || idx.size() > 3) continue;
          bool ok = true;
          for (char ch : idx) {
            if (ch < '0' || ch > '9') ok = false;
            else if (n < 1000) n = n * 10 + (ch - '0');  // bounded: long indices are refused below
          }
          if (!ok || n > 255) continue;
          if (spec == "?") {
            reply(fmt::format("\x1b]4;{};{}{}", n, color_spec(palette[n]), term));
          } else {
            Rgb c;
            if (parse_color(spec, c)) palette[n] = c;
          }
        }
        break;
      }
      case 8: {
        // 8;params;uri — an empty uri ends the link
        std::size_t b = rest.find(';');
        if (semi == std::string_view::npos || b == std::string_view::npos) break;
        std::string uri = sanitize_utf8(rest.substr(b + 1));
        cur_link = uri.empty() ? 0 : intern_link(uri);
        break;
      }
      case 10:
      case 11:
      case 12: {
        // each following spec applies to the next dynamic colour
        int which = code;
        while (semi != std::string_view::npos && which <= 12) {
          std::size_t b = rest.find(';');
          std::string_view spec = rest.substr(0, b);
          Rgb& target = which == 10 ? fg_default : which == 11 ? bg_default : cursor_color;
          if (spec == "?") {
            reply(fmt::format("\x1b]{};{}{}", which, color_spec(target), term));
          } else {
            Rgb c;
            if (parse_color(spec, c)) target = c;
          }
          if (b == std::string_view::npos) break;
          rest.remove_prefix(b + 1);
          ++which;
        }
        break;
      }
      case 104: {
        Palette d = default_palette();
        if (rest.empty()) {
          palette = d;
          break;
        }
        while (true) {
          std::size_t b = rest.find(';');
          std::string_view idx = rest.substr(0, b);
          int n = 0;
          bool ok = !idx.empty() && idx.size() <= 3;
          for (char ch : idx) {
            if (ch < '0' || ch > '9') ok = false;
            else if (n < 1000) n = n * 10 + (ch - '0');  // bounded: long indices are refused below
          }
          if (ok && n <= 255) palette[n] = d[n];
          if (b == std::string_view::npos) break;
          rest.remove_prefix(b + 1);
        }
        break;
      }
      case 110: fg_default = {255, 255, 255}; break;
      case 111: bg_default = {0, 0, 0}; break;
      case 112: cursor_color = {255, 255, 255}; break;
      default:
        break;  // OSC 1, 7, 9, 52, 133, ... have no effect on the screen
    }
  }

  // ---- escape dispatch
  void esc_dispatch(unsigned char f) {
    last_valid = false;
    if (ninter == 1) {
      char in = inter[0];
      if (in == '#' && f == '8') {
        decaln();
        return;
      }
      int slot = in == '(' ? 0 : in == ')' ? 1 : in == '*' ? 2 : in == '+' ? 3 : -1;
      if (slot >= 0) cur().g[slot] = f == '0' ? Charset::DecSpecial : Charset::Ascii;
      return;
    }
    if (ninter > 1) return;
    switch (f) {
      case '7': save_cursor(); break;
      case '8': restore_cursor(); break;
      case 'D': index(); break;
      case 'E': carriage_return(); index(); break;
      case 'M': reverse_index(); break;
      case 'H': tabs[cur().x] = 1; break;
      case 'c': init(cols, rows); break;
      case '=': m_keypad = true; break;
      case '>': m_keypad = false; break;
      default: break;  // ESC \ (ST) and the rest
    }
  }

  void decaln() {
    reset_margins();
    for (int y = 0; y < rows; ++y) {
      Row& r = srow(static_cast<std::uint16_t>(y));
      std::fill(r.cells.begin(), r.cells.end(), Cell{'E', 0, 0});
      r.wrapped = false;
      r.continuation = false;
    }
    cur().origin = false;
    move_to(0, 0);
  }

  void csi_dispatch(unsigned char f) {
    last_valid = false;
    Cursor& c = cur();
    if (ninter > 0) {
      char in = inter[0];
      if (ninter == 1 && in == ' ' && f == 'q' && priv == 0) {
        std::uint16_t v = param(0, 0);
        cursor_shape = static_cast<std::uint8_t>(std::min<int>(v, 6));
      } else if (ninter == 1 && in == '!' && f == 'p' && priv == 0) {
        soft_reset();
      } else if (ninter == 1 && in == '$' && f == 'p') {
        if (priv == '?') report_mode(param(0, 0), false);
        else if (priv == 0) report_mode(param(0, 0), true);
      }
      return;
    }
    if (priv == '?') {
      switch (f) {
        case 'h':
        case 'l':
          for (std::size_t i = 0; i < nparams; ++i)
            if (params[i] < 0x8000 && is_known_mode(params[i])) apply_mode(params[i], f == 'h');
          break;
        case 'J': erase_display(param(0, 0)); break;
        case 'K': erase_line(param(0, 0)); break;
        case 'n':
          if (param(0, 0) == 6) {
            int row = c.y + 1 - (c.origin ? top : 0);
            int col = c.x + 1 - (c.origin ? left : 0);
            reply(fmt::format("\x1b[?{};{}R", row, col));
          }
          break;
        default: break;
      }
      return;
    }
    if (priv == '>') {
      if (f == 'c' && param(0, 0) == 0) reply("\x1b[>1;10;0c");
      return;
    }
    if (priv != 0) return;
    switch (f) {
      case '@': insert_chars(param(0, 1)); break;
      case 'A': cursor_up(param(0, 1)); break;
      case 'B': cursor_down(param(0, 1)); break;
      case 'C': cursor_right(param(0, 1)); break;
      case 'D': cursor_left(param(0, 1)); break;
      case 'E': cursor_down(param(0, 1)); carriage_return(); break;
      case 'F': cursor_up(param(0, 1)); carriage_return(); break;
      case 'G':
      case '`':
        move_to(param(0, 1) - 1, c.origin ? c.y - top : c.y);
        break;
      case 'H':
      case 'f':
        move_to(param(1, 1) - 1, param(0, 1) - 1);
        break;
      case 'I': tab_forward(param(0, 1)); break;
      case 'J': erase_display(param(0, 0)); break;
      case 'K': erase_line(param(0, 0)); break;
      case 'L': insert_lines(param(0, 1)); break;
      case 'M': delete_lines(param(0, 1)); break;
      case 'P': delete_chars(param(0, 1)); break;
      case 'S': scroll_up_region(top, bottom, left, right, param(0, 1)); break;
      case 'T':
        if (nparams <= 1) scroll_down_region(top, bottom, left, right, param(0, 1));
        break;
      case 'X': erase_chars(param(0, 1)); break;
      case 'Z': tab_back(param(0, 1)); break;
      case 'a': cursor_right(param(0, 1)); break;
      case 'b':
        if (rep_valid) {
          char32_t cp = rep_cp;
          int n = param(0, 1);
          if (cp < 0x7f && cur().g[cur().gl] == Charset::Ascii && !m_insert) {
            unsigned char buf[256];
            std::memset(buf, static_cast<int>(cp), sizeof buf);
            while (n > 0) {
              int k = std::min(n, 256);
              print_ascii(buf, static_cast<std::size_t>(k));
              n -= k;
            }
          } else {
            Charset save = cur().g[cur().gl];
            cur().g[cur().gl] = Charset::Ascii;  // already mapped
            for (int k = 0; k < n; ++k) print(cp);
            cur().g[cur().gl] = save;
          }
        }
        break;
      case 'c':
        if (param(0, 0) == 0) reply("\x1b[?62;22c");
        break;
      case 'd': move_to(c.origin ? c.x - left : c.x, param(0, 1) - 1); break;
      case 'e': cursor_down(param(0, 1)); break;
      case 'g': {
        int how = param(0, 0);
        if (how == 0) tabs[c.x] = 0;
        else if (how == 3) std::fill(tabs.begin(), tabs.end(), 0);
        break;
      }
      case 'h':
      case 'l':
        for (std::size_t i = 0; i < nparams; ++i)
          if (params[i] == 4 || params[i] == 20) apply_mode(ansi_mode(params[i]), f == 'h');
        break;
      case 'm': sgr(); break;
      case 'n': {
        int what = param(0, 0);
        if (what == 5) {
          reply("\x1b[0n");
        } else if (what == 6) {
          int row = c.y + 1 - (c.origin ? top : 0);
          int col = c.x + 1 - (c.origin ? left : 0);
          reply(fmt::format("\x1b[{};{}R", row, col));
        }
        break;
      }
      case 'r': {
        int t = param(0, 1), b = param(1, rows);
        if (b > rows) b = rows;
        if (t < b) {
          top = static_cast<std::uint16_t>(t - 1);
          bottom = static_cast<std::uint16_t>(b - 1);
          move_to(0, 0);
        }
        break;
      }
      case 's':
        if (m_lr_margins) {
          int l = param(0, 1), r = param(1, cols);
          if (r > cols) r = cols;
          if (l < r) {
            left = static_cast<std::uint16_t>(l - 1);
            right = static_cast<std::uint16_t>(r - 1);
            move_to(0, 0);
          }
        } else {
          save_cursor();
        }
        break;
      case 't': {
        int op = param(0, 0);
        if (op == 18) reply(fmt::format("\x1b[8;{};{}t", rows, cols));
        else if (op == 14 && width_px && height_px) reply(fmt::format("\x1b[4;{};{}t", height_px, width_px));
        else if (op == 16 && width_px && height_px)
          reply(fmt::format("\x1b[6;{};{}t", height_px / rows, width_px / cols));
        break;
      }
      case 'u': restore_cursor(); break;
      default: break;
    }
  }

  void execute(unsigned char b) {
    switch (b) {
      case 0x07: break;
      case 0x08: last_valid = false; cursor_left(1); break;
      case 0x09: last_valid = false; tab_forward(1); break;
      case 0x0A: case 0x0B: case 0x0C: last_valid = false; linefeed(); break;
      case 0x0D: last_valid = false; carriage_return(); break;
      case 0x0E: cur().gl = 1; break;
      case 0x0F: cur().gl = 0; break;
      default: break;
    }
  }

  // ---- the parser
  void clear_seq() {
    nparams = 0;
    colon_mask = 0;
    param_started = false;
    priv = 0;
    ninter = 0;
  }

  void feed(const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
      if (ps == PState::Ground) {
        if (utf8_need == 0) {
          std::size_t j = i;
          while (j < n && p[j] >= 0x20 && p[j] < 0x7f) ++j;
          if (j > i) {
            print_ascii(p + i, j - i);
            i = j;
            continue;
          }
        }
        ground_byte(p[i++]);
        continue;
      }
      step(p[i++]);
    }
  }

  void ground_byte(unsigned char b) {
    if (utf8_need != 0) {
      if (b >= utf8_lo && b <= utf8_hi) {
        utf8_cp = (utf8_cp << 6) | (b & 0x3F);
        utf8_lo = 0x80;
        utf8_hi = 0xBF;
        if (--utf8_need == 0) print(utf8_cp);
        return;
      }
      utf8_need = 0;
      print(0xFFFD);
      // fall through: the byte starts afresh
    }
    if (b < 0x20 || b == 0x7f) {
      if (b == 0x1b) {
        clear_seq();
        ps = PState::Esc;
      } else if (b != 0x7f) {
        execute(b);
      }
      return;
    }
    if (b < 0x80) {
      print(b);
      return;
    }
    utf8_lo = 0x80;
    utf8_hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) { utf8_need = 1; utf8_cp = b & 0x1F; }
    else if (b == 0xE0) { utf8_need = 2; utf8_cp = b & 0x0F; utf8_lo = 0xA0; }
    else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) { utf8_need = 2; utf8_cp = b & 0x0F; }
    else if (b == 0xED) { utf8_need = 2; utf8_cp = b & 0x0F; utf8_hi = 0x9F; }
    else if (b == 0xF0) { utf8_need = 3; utf8_cp = b & 0x07; utf8_lo = 0x90; }
    else if (b >= 0xF1 && b <= 0xF3) { utf8_need = 3; utf8_cp = b & 0x07; }
    else if (b == 0xF4) { utf8_need = 3; utf8_cp = b & 0x07; utf8_hi = 0x8F; }
    else print(0xFFFD);
  }

  void csi_param_byte(unsigned char b) {
    if (nparams == 0) {
      nparams = 1;
      params[0] = 0;
    }
    if (b >= '0' && b <= '9') {
      std::uint32_t v = params[nparams - 1] * 10u + (b - '0');
      params[nparams - 1] = static_cast<std::uint16_t>(std::min<std::uint32_t>(v, 65535));
    } else {  // ';' or ':'
      if (b == ':' && nparams - 1 < 32) colon_mask |= 1u << (nparams - 1);
      if (nparams < kMaxParams) {
        params[nparams++] = 0;
      } else {
        ps = PState::CsiIgnore;
      }
    }
  }

  void step(unsigned char b) {
    switch (ps) {
      case PState::Ground:
        ground_byte(b);
        return;
      case PState::Esc:
        if (b == 0x1b) { clear_seq(); return; }
        if (b == 0x18 || b == 0x1a) { ps = PState::Ground; return; }
        if (b < 0x20) { execute(b); return; }
        if (b >= 0x20 && b <= 0x2f) {
          inter[0] = static_cast<char>(b);
          ninter = 1;
          ps = PState::EscInter;
          return;
        }
        if (b == '[') { clear_seq(); ps = PState::CsiEntry; return; }
        if (b == ']') { osc.clear(); osc_overflow = false; ps = PState::Osc; return; }
        if (b == 'P' || b == 'X' || b == '^' || b == '_') { ps = PState::Swallow; return; }
        if (b >= 0x30 && b <= 0x7e) {
          ps = PState::Ground;
          esc_dispatch(b);
          return;
        }
        if (b >= 0x80) ps = PState::Ground;
        return;
      case PState::EscInter:
        if (b == 0x1b) { clear_seq(); ps = PState::Esc; return; }
        if (b == 0x18 || b == 0x1a) { ps = PState::Ground; return; }
        if (b < 0x20) { execute(b); return; }
        if (b <= 0x2f) {
          if (ninter < 2) inter[ninter] = static_cast<char>(b);
          ninter = static_cast<std::uint8_t>(std::min(ninter + 1, 3));
          return;
        }
        ps = PState::Ground;
        if (b <= 0x7e) esc_dispatch(b);
        return;
      case PState::CsiEntry:
      case PState::CsiParam:
      case PState::CsiInter:
        if (b == 0x1b) { clear_seq(); ps = PState::Esc; return; }
        if (b == 0x18 || b == 0x1a) { ps = PState::Ground; return; }
        if (b < 0x20) { execute(b); return; }
        if (b >= 0x40 && b <= 0x7e) {
          ps = PState::Ground;
          csi_dispatch(b);
          return;
        }
        if (b >= 0x20 && b <= 0x2f) {
          if (ninter < 2) inter[ninter] = static_cast<char>(b);
          ninter = static_cast<std::uint8_t>(std::min(ninter + 1, 3));
          ps = PState::CsiInter;
          return;
        }
        if (ps == PState::CsiInter) { ps = PState::CsiIgnore; return; }
        if ((b >= '0' && b <= '9') || b == ';' || b == ':') {
          ps = PState::CsiParam;
          csi_param_byte(b);
          return;
        }
        if (b >= 0x3c && b <= 0x3f && ps == PState::CsiEntry) {
          priv = static_cast<char>(b);
          ps = PState::CsiParam;
          return;
        }
        ps = PState::CsiIgnore;
        return;
      case PState::CsiIgnore:
        if (b == 0x1b) { clear_seq(); ps = PState::Esc; return; }
        if (b == 0x18 || b == 0x1a) { ps = PState::Ground; return; }
        if (b < 0x20) { execute(b); return; }
        if (b >= 0x40 && b <= 0x7e) ps = PState::Ground;
        return;
      case PState::Osc:
        if (b == 0x07) { ps = PState::Ground; osc_dispatch(true); return; }
        if (b == 0x1b) { ps = PState::OscEsc; return; }
        if (b == 0x18 || b == 0x1a) { ps = PState::Ground; return; }
        if (b < 0x20) return;
        if (osc.size() >= kMaxOsc) osc_overflow = true;
        else osc.push_back(static_cast<char>(b));
        return;
      case PState::OscEsc:
        if (b == '\\') {
          ps = PState::Ground;
          osc_dispatch(false);
          return;
        }
        // an unterminated OSC is dropped; the ESC starts a new sequence
        clear_seq();
        ps = PState::Esc;
        step(b);
        return;
      case PState::Swallow:
        if (b == 0x1b) { clear_seq(); ps = PState::Esc; return; }
        if (b == 0x18 || b == 0x1a) ps = PState::Ground;
        return;
    }
  }

  // ---- resize
  static bool row_blank(const Row& r) {
    if (r.wrapped) return false;
    std::size_t n = r.size();
    for (std::size_t i = 0; i < n; ++i)
      if (!r.at(i).empty_blank()) return false;
    return true;
  }

  void reflow_primary(std::uint16_t nc, std::uint16_t nr) {
    Screen& s = screens[0];
    std::uint16_t oc = cols;
    std::size_t h = hist(s);
    std::size_t cabs = h + s.cur.y;
    std::size_t cx = s.cur.x;
    std::deque<Row> out;
    std::size_t new_cabs = 0, new_cx = 0;
    std::vector<Cell> line;
    std::size_t i = 0;
    const std::size_t total = s.lines.size();
    bool first_cont = total > 0 && s.lines[0].continuation;
    while (i < total) {
      std::size_t j = i;
      while (j + 1 < total && s.lines[j].wrapped) ++j;
      line.clear();
      std::size_t cursor_off = SIZE_MAX;
      for (std::size_t k = i; k <= j; ++k) {
        Row& r = s.lines[k];
        std::size_t start = line.size();
        std::size_t n = k < j ? oc : r.size();
        for (std::size_t x = 0; x < n; ++x) line.push_back(r.at(x));
        // a spacer head only stood in for the wide character moved to the next row
        if (k < j && line.size() > start && line.back().width() == CellWidth::SpacerHead) line.pop_back();
        if (k == cabs) cursor_off = std::min(start + cx, line.size());
        r = Row{};  // release as we go
      }
      // drop spacer heads (placeholders of the old width) and trailing blanks, but keep the cursor's cell
      std::size_t keep = line.size();
      while (keep > 0 && line[keep - 1].empty_blank()) --keep;
      if (cursor_off != SIZE_MAX && cursor_off + 1 > keep) keep = cursor_off + 1;
      line.resize(keep);
      std::size_t pos = 0;
      std::size_t row_start_idx = out.size();
      do {
        Row nrw;
        std::size_t take = std::min<std::size_t>(nc, line.size() - pos);
        std::size_t end = pos + take;
        bool head = false;
        if (end < line.size() && take > 0 && line[end - 1].width() == CellWidth::Wide) {
          if (take > 1) {
            --end;
            head = true;
          }
        }
        nrw.cells.assign(line.begin() + static_cast<std::ptrdiff_t>(pos), line.begin() + static_cast<std::ptrdiff_t>(end));
        if (!nrw.cells.empty() && (nrw.cells[0].width() == CellWidth::SpacerTail ||
                                   (nc == 1 && nrw.cells[0].width() == CellWidth::Wide)))
          nrw.cells[0] = Cell{};
        if (head) nrw.cells.push_back(Cell::make(0, 0, 0, CellWidth::SpacerHead));
        if (cursor_off != SIZE_MAX && cursor_off >= pos && cursor_off < end) {
          new_cabs = out.size();
          new_cx = cursor_off - pos;
        }
        pos = end;
        nrw.wrapped = pos < line.size();
        out.push_back(std::move(nrw));
      } while (pos < line.size());
      if (row_start_idx == 0 && first_cont) out[0].continuation = true;
      if (cursor_off != SIZE_MAX && cursor_off >= line.size()) {
        new_cabs = out.size() - 1;
        new_cx = std::min<std::size_t>(nc - 1, cursor_off);
      }
      i = j + 1;
    }
    // fit the rows: drop blank rows below the cursor, then the screen is the last rows
    while (out.size() > new_cabs + 1 && row_blank(out.back())) out.pop_back();
    while (out.size() < nr) out.emplace_back();
    std::size_t nh = out.size() - nr;
    // Content below the cursor may push the cursor's row into the scrollback:
    // the content is kept and the cursor stays on the screen's top row.
    if (new_cabs < nh) new_cabs = nh;
    s.lines = std::move(out);
    s.hist_bytes = 0;
    for (std::size_t k = 0; k < s.lines.size(); ++k) {
      Row& r = s.lines[k];
      if (k < nh) {
        to_history(r);
        s.hist_bytes += r.bytes();
      } else {
        r.unpack(nc);
        if (r.cells.size() > nc) r.cells.resize(nc);
      }
      if (k > 0) r.continuation = s.lines[k - 1].wrapped;
    }
    s.cur.y = static_cast<std::uint16_t>(new_cabs - nh);
    s.cur.x = static_cast<std::uint16_t>(std::min<std::size_t>(new_cx, nc - 1));
    s.cur.pending_wrap = false;
  }

  void resize_plain(Screen& s, std::uint16_t nc, std::uint16_t nr) {
    // the alternate screen does not reflow
    std::size_t h = hist(s);
    if (nr < rows) {
      int drop_top = std::max(0, static_cast<int>(s.cur.y) - (nr - 1));
      for (int k = 0; k < drop_top; ++k) s.lines.erase(s.lines.begin() + static_cast<std::ptrdiff_t>(h));
      s.cur.y = static_cast<std::uint16_t>(s.cur.y - drop_top);
      while (s.lines.size() > h + nr) s.lines.pop_back();
    }
    while (s.lines.size() < h + nr) s.lines.emplace_back();
    for (std::size_t k = h; k < s.lines.size(); ++k) {
      Row& r = s.lines[k];
      r.unpack(nc);
      if (r.cells.size() > nc) {
        r.cells.resize(nc);
        if (r.cells[nc - 1].width() == CellWidth::Wide) r.cells[nc - 1] = Cell{};
        r.wrapped = false;
      }
    }
    s.cur.x = std::min<std::uint16_t>(s.cur.x, nc - 1);
    s.cur.y = std::min<std::uint16_t>(s.cur.y, nr - 1);
    s.cur.pending_wrap = false;
  }

  void resize(std::uint16_t nc, std::uint16_t nr) {
    if (nc == cols && nr == rows) return;
    reflow_primary(nc, nr);
    if (screens[1].exists) resize_plain(screens[1], nc, nr);
    std::uint16_t oc = cols;
    cols = nc;
    rows = nr;
    for (auto& s : screens) {
      s.saved.x = std::min<std::uint16_t>(s.saved.x, nc - 1);
      s.saved.y = std::min<std::uint16_t>(s.saved.y, nr - 1);
    }
    reset_margins();
    std::vector<std::uint8_t> t(nc, 0);
    for (std::size_t x = 0; x < nc; ++x) t[x] = x < oc ? tabs[x] : (x % 8 == 0 && x > 0);
    tabs = std::move(t);
    trim_history(screens[0]);
    last_valid = false;
  }

  // ---- reading
  void read_row(const Screen& s, std::size_t idx, RowBuffer& out) const {
    const Row& r = s.lines[idx];
    out.wrapped = r.wrapped;
    out.continuation = idx > 0 ? s.lines[idx - 1].wrapped : r.continuation;
    out.cells.resize(cols);
    out.codepoints.clear();
    for (std::size_t x = 0; x < cols; ++x) {
      Cell c = r.at(x);
      CellInfo& ci = out.cells[x];
      ci.width = c.width();
      ci.hyperlink = c.link;
      ci.cp_offset = static_cast<std::uint32_t>(out.codepoints.size());
      ci.cp_count = 0;
      const Style& st = c.style < styles.size() ? styles[c.style] : styles[0];
      if (c.grapheme()) {
        std::uint32_t g = c.cp();
        if (g < graphemes.size()) {
          out.codepoints.insert(out.codepoints.end(), graphemes[g].begin(), graphemes[g].end());
          ci.cp_count = static_cast<std::uint16_t>(graphemes[g].size());
        }
        ci.content = ContentKind::TextGrapheme;
        ci.style = st;
      } else if (c.cp() != 0) {
        out.codepoints.push_back(c.cp());
        ci.cp_count = 1;
        ci.content = ContentKind::Text;
        ci.style = st;
      } else if (ci.width == CellWidth::SpacerTail) {
        ci.content = ContentKind::Text;
        ci.style = st;
      } else if (!st.bg.is_default()) {
        ci.content = st.bg.kind == Color::Kind::Palette ? ContentKind::BgPalette : ContentKind::BgRgb;
        ci.style = Style{};
        ci.style.bg = st.bg;
      } else {
        ci.content = ContentKind::Text;
        ci.style = Style{};
      }
    }
  }

  std::size_t memory() const {
    std::size_t m = sizeof(Impl);
    for (auto& s : screens)
      for (auto& r : s.lines) m += r.bytes();
    m += styles.capacity() * sizeof(Style) + style_ids.size() * (sizeof(Style) + 24);
    for (auto& l : links) m += sizeof(std::string) + l.capacity();
    for (auto& g : graphemes) m += sizeof(std::u32string) + g.capacity() * 4;
    m += osc.capacity() + title.capacity() + tabs.capacity();
    return m;
  }
};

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
    for (char32_t cp : text(c)) append_utf8(out, cp);
  }
  return out;
}

// ---- Terminal -----------------------------------------------------------------

namespace {
Result<void> check_size(std::uint16_t cols, std::uint16_t rows) {
  if (cols == 0 || rows == 0) return Failure(Error(ErrorCode::InvalidValue));
  std::uint64_t need = static_cast<std::uint64_t>(cols) * rows * sizeof(Cell) * 2;
  if (need > kMaxScreenBytes) return Failure(Error(ErrorCode::OutOfSpace, need));
  return {};
}
}  // namespace

Result<Terminal> Terminal::create(const Options& o) {
  if (auto ok = check_size(o.cols, o.rows); !ok) return Failure(ok.error());
  try {
    auto impl = std::make_unique<Impl>();
    impl->max_scrollback = o.max_scrollback;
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

void Terminal::reset() { impl_->init(impl_->cols, impl_->rows); }

Result<void> Terminal::resize(std::uint16_t cols, std::uint16_t rows, std::uint32_t width_px,
                              std::uint32_t height_px) {
  if (auto ok = check_size(cols, rows); !ok) return ok;
  try {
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
  impl_->feed(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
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

std::uint16_t Terminal::cols() const { return impl_->cols; }
std::uint16_t Terminal::rows() const { return impl_->rows; }
std::uint16_t Terminal::cursor_col() const { return impl_->scr().cur.x; }
std::uint16_t Terminal::cursor_row() const { return impl_->scr().cur.y; }
bool Terminal::cursor_visible() const { return impl_->m_cursor_visible; }
bool Terminal::cursor_pending_wrap() const { return impl_->scr().cur.pending_wrap; }
std::uint8_t Terminal::cursor_shape() const { return impl_->cursor_shape; }
ScreenKind Terminal::active_screen() const { return static_cast<ScreenKind>(impl_->active); }

bool Terminal::screen_exists(ScreenKind s) const {
  auto i = static_cast<std::size_t>(s);
  return i < 2 && impl_->screens[i].exists;
}

Result<std::uint64_t> Terminal::total_rows(ScreenKind s) const {
  if (!screen_exists(s)) return Failure(Error(ErrorCode::InvalidValue));
  return impl_->screens[static_cast<int>(s)].lines.size();
}

Result<CursorRecord> Terminal::cursor_record(ScreenKind s) const {
  if (!screen_exists(s)) return Failure(Error(ErrorCode::InvalidValue));
  const Screen& sc = impl_->screens[static_cast<int>(s)];
  return CursorRecord{sc.cur.pen, sc.cur.x, sc.cur.y, impl_->hist(sc)};
}

std::uint64_t Terminal::scrollback_rows(ScreenKind s) const {
  if (!screen_exists(s)) return 0;
  return impl_->hist(impl_->screens[static_cast<int>(s)]);
}

std::uint64_t Terminal::scrollback_bytes() const { return impl_->screens[0].hist_bytes; }

Result<void> Terminal::read_row(ScreenKind s, std::uint64_t row, RowBuffer& out) const {
  if (!screen_exists(s)) return Failure(Error(ErrorCode::InvalidValue));
  const Screen& sc = impl_->screens[static_cast<int>(s)];
  if (row >= sc.lines.size()) return Failure(Error(ErrorCode::InvalidValue));
  try {
    impl_->read_row(sc, static_cast<std::size_t>(row), out);
  } catch (const std::bad_alloc&) {
    return Failure(Error(ErrorCode::OutOfMemory));
  }
  return {};
}

Result<void> Terminal::read_screen_row(std::uint16_t row, RowBuffer& out) const {
  if (row >= impl_->rows) return Failure(Error(ErrorCode::InvalidValue));
  const Screen& sc = impl_->scr();
  return read_row(active_screen(), impl_->hist(sc) + row, out);
}

std::string_view Terminal::hyperlink_uri(std::uint32_t id) const {
  if (id == 0 || id >= impl_->links.size()) return {};
  return impl_->links[id];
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
  if (t.top != 0 || t.bottom != t.rows - 1) out += fmt::format("\x1b[{};{}r", t.top + 1, t.bottom + 1);
  if (t.m_lr_margins && (t.left != 0 || t.right != t.cols - 1))
    out += fmt::format("\x1b[{};{}s", t.left + 1, t.right + 1);
  return out;
}

std::size_t Terminal::memory_usage() const { return impl_->memory(); }

}  // namespace orvel::vt
