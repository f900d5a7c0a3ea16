#include "vt/screen.h"

#include <algorithm>

namespace orvel::vt::detail {

namespace {
constexpr std::size_t kMaxStyles = 65536;
constexpr std::size_t kMaxLinks = 65536;
constexpr std::size_t kMaxLinkBytes = 8u << 20;
constexpr std::size_t kMaxGraphemes = 1u << 20;
}  // namespace

// ---- rows ---------------------------------------------------------------------

void Row::unpack(std::size_t width) {
  if (is_packed) {
    std::vector<Cell> c(std::max(width, packed.size()));
    for (std::size_t i = 0; i < packed.size(); ++i) c[i] = at(i);
    cells = std::move(c);
    std::vector<char>().swap(packed);
    is_packed = false;
  }
  if (cells.size() < width) cells.resize(width);
}

void Row::compact() {
  if (is_packed) return;
  std::size_t n = cells.size();
  while (n > 0 && cells[n - 1].empty_blank()) --n;
  bool pack = true;
  std::uint16_t st = 0;
  bool have_style = false;
  for (std::size_t i = 0; i < n && pack; ++i) {
    const Cell& c = cells[i];
    if (c.v == 0 && c.style == 0 && c.link == 0) continue;
    if (c.link != 0 || c.v >= 0x80 || c.v == 0) {
      pack = false;
      break;
    }
    if (!have_style) {
      st = c.style;
      have_style = true;
    } else if (c.style != st) {
      pack = false;
    }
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

bool Row::is_blank() const {
  if (wrapped) return false;
  std::size_t n = size();
  for (std::size_t i = 0; i < n; ++i)
    if (!at(i).empty_blank()) return false;
  return true;
}

void split_wide(Row& r, std::size_t a, std::size_t b, std::uint16_t ncols) {
  if (a > 0 && r.cells[a].width() == CellWidth::SpacerTail && r.cells[a - 1].width() == CellWidth::Wide)
    r.cells[a - 1] = Cell{};
  if (b + 1 < ncols && r.cells[b].width() == CellWidth::Wide && r.cells[b + 1].width() == CellWidth::SpacerTail)
    r.cells[b + 1] = Cell{};
}

void fix_edges(Row& r, std::size_t a, std::size_t b, std::uint16_t ncols) {
  if (r.cells[a].width() == CellWidth::SpacerTail && (a == 0 || r.cells[a - 1].width() != CellWidth::Wide))
    r.cells[a] = Cell{};
  if (r.cells[b].width() == CellWidth::Wide && (b + 1 >= ncols || r.cells[b + 1].width() != CellWidth::SpacerTail))
    r.cells[b] = Cell{};
  if (b + 1 < ncols && r.cells[b + 1].width() == CellWidth::SpacerTail && r.cells[b].width() != CellWidth::Wide)
    r.cells[b + 1] = Cell{};
  if (a > 0 && r.cells[a - 1].width() == CellWidth::Wide && r.cells[a].width() != CellWidth::SpacerTail)
    r.cells[a - 1] = Cell{};
}

std::size_t StyleHash::operator()(const Style& s) const {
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

// ---- the grid -------------------------------------------------------------------

void Grid::init(std::uint16_t c, std::uint16_t r) {
  cols = c;
  rows = r;
  styles_.clear();
  style_ids_.clear();
  styles_.push_back(Style{});
  style_ids_.emplace(Style{}, 0);
  links_.assign(1, std::string());
  link_ids_.clear();
  link_bytes_ = 0;
  cur_link = 0;
  graphemes_.clear();
  grapheme_gc_at_ = 4096;
  bg_style_valid_ = false;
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
}

// ---- tables

std::uint16_t Grid::intern_style(const Style& s) {
  if (s.is_default()) return 0;
  auto it = style_ids_.find(s);
  if (it != style_ids_.end()) return it->second;
  if (styles_.size() >= kMaxStyles) {
    if (style_gc_cooldown_ > 0) {
      --style_gc_cooldown_;
      return 0;
    }
    collect();
    if (styles_.size() >= kMaxStyles - kMaxStyles / 8) style_gc_cooldown_ = 4096;
    if (styles_.size() >= kMaxStyles) return 0;
  }
  auto id = static_cast<std::uint16_t>(styles_.size());
  styles_.push_back(s);
  style_ids_.emplace(s, id);
  return id;
}

void Grid::set_pen(const Style& s) {
  cur().pen = s;
  cur().style = intern_style(s);
  bg_style_valid_ = false;
}

std::uint16_t Grid::bg_style() {
  if (!bg_style_valid_) {
    Style b;
    b.bg = cur().pen.bg;
    bg_style_cache_ = intern_style(b);
    bg_style_valid_ = true;
  }
  return bg_style_cache_;
}

std::uint16_t Grid::intern_link(const std::string& uri) {
  auto it = link_ids_.find(uri);
  if (it != link_ids_.end()) return it->second;
  if (links_.size() >= kMaxLinks || link_bytes_ + uri.size() > kMaxLinkBytes) {
    if (link_gc_cooldown_ > 0) {
      --link_gc_cooldown_;
      return 0;
    }
    collect();
    if (links_.size() >= kMaxLinks - kMaxLinks / 8 || link_bytes_ > kMaxLinkBytes - kMaxLinkBytes / 8)
      link_gc_cooldown_ = 256;
    if (links_.size() >= kMaxLinks || link_bytes_ + uri.size() > kMaxLinkBytes) return 0;
  }
  auto id = static_cast<std::uint16_t>(links_.size());
  links_.push_back(uri);
  link_ids_.emplace(uri, id);
  link_bytes_ += uri.size();
  return id;
}

bool Grid::append_to_cluster(Cell& cell, char32_t cp) {
  if (cell.grapheme()) {
    std::uint32_t g = cell.cp();
    if (g < graphemes_.size() && graphemes_[g].size() < kMaxGraphemeCps) graphemes_[g].push_back(cp);
    return true;
  }
  if (graphemes_.size() >= grapheme_gc_at_) collect();
  if (graphemes_.size() >= kMaxGraphemes) return false;
  // collect() may have renumbered the cell's style and link, never its code point
  std::u32string g;
  g.push_back(cell.cp());
  g.push_back(cp);
  cell.v = (cell.v & ~Cell::kCpMask) | Cell::kGraphemeBit | static_cast<std::uint32_t>(graphemes_.size());
  graphemes_.push_back(std::move(g));
  return true;
}

char32_t Grid::base_cp(const Cell& c) const {
  if (const auto* g = grapheme(c)) return g->empty() ? 0 : (*g)[0];
  return c.cp();
}

// Drops styles, links and graphemes no cell refers to any more.
void Grid::collect() {
  std::vector<std::int32_t> smap(styles_.size(), -1), lmap(links_.size(), -1), gmap(graphemes_.size(), -1);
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
    if (smap[i] == 0) {
      smap[i] = static_cast<std::int32_t>(ns.size());
      ns.push_back(styles_[i]);
    }
  for (std::size_t i = 0; i < lmap.size(); ++i)
    if (lmap[i] == 0) {
      lmap[i] = static_cast<std::int32_t>(nl.size());
      nl.push_back(std::move(links_[i]));
    }
  for (std::size_t i = 0; i < gmap.size(); ++i)
    if (gmap[i] == 0) {
      gmap[i] = static_cast<std::int32_t>(ng.size());
      ng.push_back(std::move(graphemes_[i]));
    }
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
  styles_ = std::move(ns);
  style_ids_.clear();
  for (std::size_t i = 0; i < styles_.size(); ++i) style_ids_.emplace(styles_[i], static_cast<std::uint16_t>(i));
  links_ = std::move(nl);
  link_ids_.clear();
  link_bytes_ = 0;
  for (std::size_t i = 1; i < links_.size(); ++i) {
    link_ids_.emplace(links_[i], static_cast<std::uint16_t>(i));
    link_bytes_ += links_[i].size();
  }
  graphemes_ = std::move(ng);
  // Collecting scans every cell: let garbage grow with the retained cells so
  // that the scan stays cheap per cluster added.
  grapheme_gc_at_ = std::max({std::size_t{4096}, graphemes_.size() * 2, total_cells() / 32});
  bg_style_valid_ = false;
}

// ---- rows of the active screen

void Grid::erase_cells(Row& r, std::size_t a, std::size_t b_excl) {
  if (a >= b_excl) return;
  split_wide(r, a, b_excl - 1, cols);
  Cell f = blank();
  std::fill(r.cells.begin() + a, r.cells.begin() + b_excl, f);
}

void Grid::clear_row(Row& r) {
  r.unpack(cols);
  std::fill(r.cells.begin(), r.cells.end(), blank());
  r.wrapped = false;
  r.continuation = false;
}

void Grid::push_history_top() {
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
void Grid::to_history(Row& r) {
  r.compact();
  r.extra = 0;
  if (r.is_packed) return;
  std::size_t extra = 0;
  for (const Cell& c : r.cells)
    if (const auto* g = grapheme(c)) extra += sizeof(std::u32string) + g->capacity() * sizeof(char32_t);
  r.extra = static_cast<std::uint32_t>(std::min<std::size_t>(extra, UINT32_MAX));
}

std::size_t Grid::total_cells() const {
  std::size_t n = 0;
  for (const auto& s : screens) n += s.lines.size();
  return n * cols;
}

void Grid::trim_history(Screen& s) {
  while (s.hist_bytes > max_scrollback && hist(s) > 0) {
    s.hist_bytes -= std::min(s.hist_bytes, static_cast<std::uint64_t>(s.lines.front().bytes()));
    bool wrapped = s.lines.front().wrapped;
    s.lines.pop_front();
    s.lines.front().continuation = wrapped;
  }
}

void Grid::clear_history() {
  Screen& s = scr();
  s.lines.erase(s.lines.begin(), s.lines.begin() + static_cast<std::ptrdiff_t>(hist(s)));
  s.hist_bytes = 0;
}

void Grid::scroll_up_region(std::uint16_t t, std::uint16_t b, std::uint16_t l, std::uint16_t rgt, std::size_t n,
                            bool keep) {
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

void Grid::scroll_down_region(std::uint16_t t, std::uint16_t b, std::uint16_t l, std::uint16_t rgt, std::size_t n) {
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

// ---- reading

void Grid::read_row(const Screen& s, std::size_t idx, RowBuffer& out) const {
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
    const Style& st = style(c.style);
    if (c.grapheme()) {
      if (const auto* g = grapheme(c)) {
        out.codepoints.insert(out.codepoints.end(), g->begin(), g->end());
        ci.cp_count = static_cast<std::uint16_t>(g->size());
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

std::size_t Grid::memory() const {
  std::size_t m = 0;
  for (auto& s : screens)
    for (auto& r : s.lines) m += r.bytes();
  m += styles_.capacity() * sizeof(Style) + style_ids_.size() * (sizeof(Style) + 24);
  for (auto& l : links_) m += sizeof(std::string) + l.capacity();
  for (auto& g : graphemes_) m += sizeof(std::u32string) + g.capacity() * 4;
  return m;
}

}  // namespace orvel::vt::detail
