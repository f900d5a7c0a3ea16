#include "vt/screen.h"

#include <algorithm>

namespace orvel::vt::detail {

void AttrTable::clear() {
  attrs_.assign(1, Attr{});
  refill();
}

void AttrTable::refill() {
  std::fill(std::begin(recent_), std::end(recent_), 0);
  for (std::uint32_t id = 1; id < attrs_.size(); ++id) {
    const std::size_t h = hash(attrs_[id]);
    recent_[h & (kRecent - 1)] = std::uint64_t{h >> 10} << 32 | id;
  }
}

void AttrTable::keep(std::vector<std::uint32_t>& map, const std::vector<std::uint32_t>& link_map) {
  // In place: kept entries only move down. The storage stays for the entries
  // that come before the next collection.
  std::size_t n = 0;
  for (std::size_t i = 0; i < attrs_.size(); ++i) {
    if (map[i] == kDrop) continue;
    map[i] = static_cast<std::uint32_t>(n);
    attrs_[n] = attrs_[i];
    attrs_[n].link = link_map[attrs_[n].link];
    ++n;
  }
  attrs_.resize(n);
  if (attrs_.capacity() > 8 * n + 65536) attrs_.shrink_to_fit();
  refill();
}

void ScratchMap::reset(std::size_t size) {
  if (stamps_.size() < size) {
    stamps_.resize(size, 0);
    values_.resize(size, 0);
  }
  if (++stamp_ == 0) {
    std::fill(stamps_.begin(), stamps_.end(), 0);
    stamp_ = 1;
  }
}

// ---- rows -----------------------------------------------------------------------

// ---- the grid -------------------------------------------------------------------

void Grid::init(std::uint16_t c, std::uint16_t r) {
  cols = c;
  rows = r;
  attrs_.clear();
  links_.assign(1, std::string());
  link_ids_.clear();
  link_bytes_ = 0;
  clusters_.clear();
  cur_link_ = 0;
  pen_changed();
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
  forget_reads();
  collect();
}

// ---- attributes of new cells

void Grid::set_link(std::string_view uri) {
  cur_link_ = uri.empty() ? 0 : intern_link(uri);
  pen_valid_ = false;
}

void Grid::refresh_pen() {
  Attr a = cur().pen;
  a.link = cur_link_;
  pen_attr_ = attrs_.intern(a);
  pen_valid_ = true;
}

void Grid::refresh_bg() {
  Attr b;
  b.bg = cur().pen.bg;
  bg_attr_ = attrs_.intern(b);
  bg_valid_ = true;
}

std::uint32_t Grid::intern_link(std::string_view uri) {
  std::string key(uri);
  auto it = link_ids_.find(key);
  if (it != link_ids_.end()) return it->second;
  auto id = static_cast<std::uint32_t>(links_.size());
  link_bytes_ += key.size();
  links_.push_back(key);
  link_ids_.emplace(std::move(key), id);
  return id;
}

void Grid::append_to_cluster(Cell& cell, char32_t cp) {
  if (cell.cluster()) {
    if (clusters_[cell.cp()].size() < kMaxClusterCps) clusters_.append(cell.cp(), cp);
    return;
  }
  const char32_t cps[2] = {cell.cp(), cp};
  cell.set_cluster(clusters_.add({cps, 2}));
}

std::size_t Grid::live_cells() const {
  return (static_cast<std::size_t>(rows) * (screens[1].exists ? 2 : 1)) * cols;
}

// Keeps only the attributes, links and clusters that screen rows, the pen and
// the current hyperlink use. Scrollback rows hold their own copies.
void Grid::collect() {
  constexpr std::uint32_t kDrop = AttrTable::kDrop;
  // The maps keep their room from one collection to the next.
  std::vector<std::uint32_t>& amap = gc_maps_[0];
  std::vector<std::uint32_t>& cmap = gc_maps_[1];
  std::vector<std::uint32_t>& lmap = gc_maps_[2];
  amap.assign(attrs_.size(), kDrop);
  cmap.assign(clusters_.size(), kDrop);
  lmap.assign(links_.size(), kDrop);
  amap[0] = 0;
  lmap[0] = 0;
  auto live_rows = [&](auto&& fn) {
    for (auto& s : screens) {
      if (!s.exists) continue;
      for (std::size_t k = hist(s); k < s.lines.size(); ++k) fn(s.lines[k]);
    }
  };
  live_rows([&](Row& r) {
    for (const Cell& c : r.cells) {
      amap[c.attr] = 0;
      if (c.cluster()) cmap[c.cp()] = 0;
    }
  });
  if (cur_link_ != 0) lmap[cur_link_] = 0;
  for (std::size_t i = 0; i < amap.size(); ++i)
    if (amap[i] != kDrop) lmap[attrs_[i].link] = 0;

  std::vector<std::string> links;
  for (std::size_t i = 0; i < lmap.size(); ++i) {
    if (lmap[i] == kDrop) continue;
    lmap[i] = static_cast<std::uint32_t>(links.size());
    links.push_back(std::move(links_[i]));
  }
  links_ = std::move(links);
  link_ids_.clear();
  link_bytes_ = 0;
  for (std::size_t i = 1; i < links_.size(); ++i) {
    link_ids_.emplace(links_[i], static_cast<std::uint32_t>(i));
    link_bytes_ += links_[i].size();
  }
  cur_link_ = lmap[cur_link_];

  attrs_.keep(amap, lmap);

  clusters_.keep(cmap, kDrop);

  live_rows([&](Row& r) {
    for (Cell& c : r.cells) {
      c.attr = amap[c.attr];
      if (c.cluster()) c.set_cluster(cmap[c.cp()]);
    }
  });
  pen_changed();

  // The next collection comes once the tables have grown by at least a
  // quarter of the screens' cells: the scan stays cheap per entry added.
  const std::size_t cells = live_cells();
  attr_gc_at_ = std::max<std::size_t>(16384, 2 * attrs_.size() + cells / 4);
  cluster_gc_at_ = std::max<std::size_t>(16384, 2 * clusters_.held() + cells);
  link_gc_at_ = std::max<std::size_t>(4096, 2 * links_.size() + cells / 4);
  link_bytes_gc_at_ = std::max<std::size_t>(4u << 20, 2 * link_bytes_);
}

// ---- rows of the active screen

void Grid::erase_cells(Row& r, std::size_t a, std::size_t b_excl) {
  if (a >= b_excl) return;
  split_wide(r, a, b_excl - 1, cols);
  std::fill(r.cells.begin() + a, r.cells.begin() + b_excl, blank());
}

void Grid::clear_row(Row& r) {
  r.cells.resize(cols);
  std::fill(r.cells.begin(), r.cells.end(), blank());
  r.wrapped = false;
  r.continuation = false;
}

void Grid::push_history_top() {
  // The screen's first row becomes scrollback; a new blank row enters at the bottom.
  Screen& s = scr();
  std::size_t h = hist(s);
  if (!keeps_history() || active == 1) {
    Row r = std::move(s.lines[h]);
    s.lines.erase(s.lines.begin() + static_cast<std::ptrdiff_t>(h));
    clear_row(r);
    s.lines.push_back(std::move(r));
    return;
  }
  Row& old = s.lines[h];
  Row nr;
  nr.cells = to_history(old);
  s.hist_bytes += old.charge;
  nr.cells.assign(cols, blank());
  s.lines.push_back(std::move(nr));
  trim_history(s);
}

std::vector<Cell> Grid::to_history(Row& r) {
  std::vector<Cell>& cells = r.cells;
  std::size_t n = cells.size();
  while (n > 0 && cells[n - 1].empty_blank()) --n;
  if (r.wrapped) {
    // Spaces that end a soft-wrapped row in a pen that shows nothing but a
    // background are kept as the blanks they look like. A one-row terminal
    // can only be repainted with spaces there (the row scrolls away at the
    // wrap), and the restored scrollback must cost what the original did.
    std::size_t k = n;
    while (k > 0 && cells[k - 1].v == ' ') {
      const Attr& a = attrs_[cells[k - 1].attr];
      if (a.fg != 0 || a.ul != 0 || a.flags != 0 || a.link != 0) break;
      cells[--k].v = 0;
    }
    while (n > 0 && cells[n - 1].empty_blank()) --n;
  }
  RowParts& p = parts_;
  p.clear();
  std::uint32_t any_attr = 0;
  for (std::size_t i = 0; i < n; ++i) any_attr |= cells[i].attr;
  if (any_attr != 0) {
    attr_map_.reset(attrs_.size());
    link_map_.reset(links_.size());
    for (std::size_t i = 0; i < n; ++i) {
      Cell& c = cells[i];
      if (c.attr != 0)
        c.attr = local_attr(p, attr_map_, link_map_, c.attr, attrs_[c.attr],
                            [&](std::uint32_t id) -> const std::string& { return links_[id]; });
    }
  }
  // The cells holding a cluster are listed first, without a branch a cell:
  // text mixes them with plain cells at random.
  cluster_cells_.resize(n + 1);
  std::uint32_t* listed = cluster_cells_.data();
  std::size_t k = 0;
  for (std::size_t i = 0; i < n; ++i) {
    listed[k] = static_cast<std::uint32_t>(i);
    k += (cells[i].v & Cell::kClusterBit) != 0 ? 1 : 0;
  }
  if (k > 0) {
    // Each cluster takes at most its length byte and 3 bytes a code point.
    p.clusters.resize_and_overwrite(k * (1 + 3 * kMaxClusterCps), [&](char* data, std::size_t) {
      auto* o = reinterpret_cast<unsigned char*>(data);
      for (std::size_t j = 0; j < k; ++j) {
        Cell& c = cells[listed[j]];
        const std::u32string_view cps = clusters_[c.cp()].substr(0, kMaxClusterCps);
        c.set_cluster(static_cast<std::uint32_t>(o - reinterpret_cast<unsigned char*>(data)));
        o = put_cluster(o, cps);
      }
      return static_cast<std::size_t>(o - reinterpret_cast<unsigned char*>(data));
    });
  }
  r.frozen = p.freeze({cells.data(), n}, arena_, enc_);
  r.history = true;
  std::vector<Cell> spare = std::move(cells);
  spare.clear();
  r.cells = {};
  r.charge = static_cast<std::uint32_t>(r.bytes());
  return spare;
}

void Grid::to_live(Row& r, std::uint16_t width) {
  if (!r.history) {
    r.cells.resize(width);
    return;
  }
  std::vector<Cell> cells(width);
  if (const FrozenRow* f = r.frozen.get()) {
    RowParts& p = parts_;
    f->thaw(p);
    std::vector<std::uint32_t>& live = live_map_;
    live.assign(p.attrs.size(), AttrTable::kDrop);
    live[0] = 0;
    char32_t buf[32];
    const std::size_t n = std::min<std::size_t>(p.cells.size(), width);
    for (std::size_t i = 0; i < n; ++i) {
      Cell c = p.cells[i];
      if (c.attr != 0) {
        if (live[c.attr] == AttrTable::kDrop) {
          Attr a = p.attrs[c.attr];
          if (a.link != 0) a.link = intern_link(p.links[a.link - 1]);
          live[c.attr] = attrs_.intern(a);
        }
        c.attr = live[c.attr];
      }
      if (c.cluster()) {
        auto cps = read_cluster(p.clusters.data() + c.cp(), buf);
        c.set_cluster(clusters_.add(cps));
      }
      cells[i] = c;
    }
  }
  r.cells = std::move(cells);
  r.frozen.reset();
  r.history = false;
  r.charge = 0;
}

void Grid::trim_history(Screen& s) {
  while ((s.hist_bytes > max_scrollback || hist(s) > max_scrollback_rows) && hist(s) > 0) {
    s.hist_bytes -= std::min<std::uint64_t>(s.hist_bytes, s.lines.front().charge);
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
  if (keep && t == 0 && l == 0 && rgt == cols - 1 && active == 0 && keeps_history()) {
    // A region from the top row also feeds the scrollback, as in xterm: inline
    // programs insert their history above a viewport this way.
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t h = hist(s);
      Row& old = s.lines[h];
      Row nr;
      nr.cells = to_history(old);
      s.hist_bytes += old.charge;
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

std::uint32_t Grid::read_link(std::string_view uri) const {
  std::string key(uri);
  auto it = read_link_ids_.find(key);
  if (it != read_link_ids_.end()) return it->second;
  auto id = kReadLinkBase + static_cast<std::uint32_t>(read_links_.size());
  read_links_.push_back(key);
  read_link_ids_.emplace(std::move(key), id);
  return id;
}

std::string_view Grid::link(std::uint32_t id) const {
  if (id >= kReadLinkBase) {
    id -= kReadLinkBase;
    return id < read_links_.size() ? std::string_view(read_links_[id]) : std::string_view{};
  }
  return id == 0 || id >= links_.size() ? std::string_view{} : std::string_view(links_[id]);
}

void Grid::read_row(const Screen& s, std::size_t idx, RowBuffer& out) const {
  const Row& r = s.lines[idx];
  out.wrapped = r.wrapped;
  out.continuation = idx > 0 ? s.lines[idx - 1].wrapped : r.continuation;
  out.cells.resize(cols);
  out.codepoints.clear();
  // A scrollback row is read whole into read_parts_ first.
  const RowParts* f = nullptr;
  const Cell* cells = r.cells.data();
  std::size_t ncells = r.cells.size();
  if (r.history) {
    read_parts_.clear();
    if (r.frozen) r.frozen->thaw(read_parts_);
    f = &read_parts_;
    cells = read_parts_.cells.data();
    ncells = read_parts_.cells.size();
  }
  // Neighbouring cells mostly share their attributes.
  std::uint32_t last_attr = 0;
  Style st{};
  std::uint32_t link = 0;
  char32_t buf[32];
  for (std::size_t x = 0; x < cols; ++x) {
    const Cell c = x < ncells ? cells[x] : Cell{};
    if (c.attr != last_attr) {
      last_attr = c.attr;
      const Attr& a = f ? f->attrs[c.attr] : attrs_[c.attr];
      st = a.style();
      link = a.link == 0 ? 0 : f ? read_link(f->links[a.link - 1]) : a.link;
    }
    CellInfo& ci = out.cells[x];
    ci.width = c.width();
    ci.hyperlink = link;
    ci.cp_offset = static_cast<std::uint32_t>(out.codepoints.size());
    ci.cp_count = 0;
    if (c.cluster()) {
      std::u32string_view cps =
          f ? read_cluster(f->clusters.data() + c.cp(), buf) : clusters_[c.cp()];
      out.codepoints.insert(out.codepoints.end(), cps.begin(), cps.end());
      ci.cp_count = static_cast<std::uint16_t>(cps.size());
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

bool Grid::read_plain_row(const Screen& s, std::size_t idx, PlainRow& out) const {
  const Row& r = s.lines[idx];
  if (!r.history || !r.frozen || !r.frozen->packed()) return false;
  out.wrapped = r.wrapped;
  out.continuation = idx > 0 ? s.lines[idx - 1].wrapped : r.continuation;
  const std::string_view bytes = r.frozen->packed_bytes();
  out.bytes = bytes.substr(0, std::min<std::size_t>(bytes.size(), cols));
  out.style = r.frozen->packed_attr().style();
  return true;
}

namespace {

// The text of a row of `size` cells read by at(i) (a cluster's code points by
// cluster(cell)) in a terminal `cols` wide.
template <class At, class ClusterOf>
void row_text(std::size_t size, std::uint16_t cols, At at, ClusterOf cluster, RowText& out) {
  // Trailing cells without text: blanks are counted, spacers are nothing.
  std::size_t n = std::min<std::size_t>(size, cols);
  std::size_t blanks = cols - n;
  // Plain blanks (v == 0) four at a time first: most rows end in a long run of them.
  for (; n >= 4 && (at(n - 1).v | at(n - 2).v | at(n - 3).v | at(n - 4).v) == 0; n -= 4) blanks += 4;
  for (; n > 0; --n) {
    const Cell c = at(n - 1);
    if (c.cp() != 0 || c.cluster()) break;
    if (c.width() != CellWidth::SpacerTail && c.width() != CellWidth::SpacerHead) ++blanks;
  }
  out.trailing_blanks = static_cast<std::uint16_t>(blanks);
  // Each pass has room for a code point a cell and one cluster more; a
  // cluster that would take the room of the cells after it ends the pass.
  constexpr std::size_t kSlack = 32;
  static_assert(kSlack >= Grid::kMaxClusterCps, "a cluster must fit in a pass");
  std::u32string& text = out.text;
  text.clear();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t used = text.size();
    text.resize_and_overwrite(used + (n - i) + kSlack, [&](char32_t* data, std::size_t room) {
      char32_t* p = data + used;
      char32_t* const end = data + room;
      for (; i < n; ++i) {
        const Cell c = at(i);
        // A narrow cell with one code point or none.
        if ((c.v & ~Cell::kPayloadMask) == 0) {
          *p++ = c.v != 0 ? c.v : U' ';
          continue;
        }
        if (c.width() == CellWidth::SpacerTail || c.width() == CellWidth::SpacerHead) continue;
        if (!c.cluster()) {
          *p++ = c.cp() != 0 ? c.cp() : U' ';
          continue;
        }
        const std::u32string_view cps = cluster(c);
        if (static_cast<std::size_t>(end - p) < cps.size() + (n - i - 1)) break;
        p = std::copy(cps.begin(), cps.end(), p);
      }
      return static_cast<std::size_t>(p - data);
    });
  }
}

}  // namespace

void Grid::read_row_text(const Screen& s, std::size_t idx, RowText& out) const {
  const Row& r = s.lines[idx];
  out.wrapped = r.wrapped;
  out.continuation = idx > 0 ? s.lines[idx - 1].wrapped : r.continuation;
  if (!r.history) {
    const Cell* cells = r.cells.data();
    row_text(r.cells.size(), cols, [cells](std::size_t i) { return cells[i]; },
             [this](Cell c) { return clusters_[c.cp()]; }, out);
  } else {
    read_parts_.clear();
    if (r.frozen) r.frozen->thaw(read_parts_, false);
    const Cell* cells = read_parts_.cells.data();
    const char* clusters = read_parts_.clusters.data();
    char32_t buf[32];
    row_text(read_parts_.cells.size(), cols, [cells](std::size_t i) { return cells[i]; },
             [clusters, &buf](Cell c) { return read_cluster(clusters + c.cp(), buf); }, out);
  }
}

std::size_t Grid::memory() const {
  std::size_t m = 0;
  for (auto& s : screens) {
    for (auto& r : s.lines) m += r.history ? r.charge : r.bytes();
    m += (s.lines.capacity() - s.lines.size()) * sizeof(Row);
  }
  m += attrs_.memory() + link_ids_.size() * 48;
  for (auto& l : links_) m += sizeof(std::string) + l.capacity();
  m += clusters_.memory();
  for (const RowParts* p : {&parts_, static_cast<const RowParts*>(&read_parts_)})
    m += p->cells.capacity() * sizeof(Cell) + p->attrs.capacity() * sizeof(Attr) + p->clusters.capacity();
  m += attr_map_.memory() + link_map_.memory() + enc_.capacity() + arena_.spare() + live_map_.capacity() * 4 +
       cluster_cells_.capacity() * 4;
  for (const auto& map : gc_maps_) m += map.capacity() * 4;
  for (auto& l : read_links_) m += sizeof(std::string) * 2 + l.capacity() + 48;
  return m;
}

}  // namespace orvel::vt::detail
