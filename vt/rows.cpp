#include "vt/rows.h"

#include <algorithm>
#include <new>

namespace orvel::vt::detail {

namespace {

std::size_t heap_bytes(std::size_t n) { return n ? n + kBlockOverhead : 0; }

std::uint32_t pack_color(const Color& c) {
  switch (c.kind) {
    case Color::Kind::Default: return 0;
    case Color::Kind::Palette: return 1u << 24 | c.index;
    case Color::Kind::Rgb: return 2u << 24 | std::uint32_t{c.rgb.r} << 16 | std::uint32_t{c.rgb.g} << 8 | c.rgb.b;
  }
  return 0;
}

Color unpack_color(std::uint32_t v) {
  switch (v >> 24) {
    case 1: return Color::palette(static_cast<std::uint8_t>(v));
    case 2:
      return Color::from_rgb(static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
                             static_cast<std::uint8_t>(v));
    default: return Color::none();
  }
}

// An attribute as a frozen row stores it: flags fit 11 bits and a row has
// at most 65535 links.
struct StoredAttr {
  std::uint32_t fg, bg, ul;
  std::uint16_t flags, link;
};
static_assert(sizeof(StoredAttr) == 16);

constexpr std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

}  // namespace

// ---- attributes ---------------------------------------------------------------

Attr Attr::from(const Style& s, std::uint32_t link) {
  Attr a;
  a.fg = pack_color(s.fg);
  a.bg = pack_color(s.bg);
  a.ul = pack_color(s.underline_color);
  a.flags = static_cast<std::uint32_t>(s.underline) | s.bold << 3 | s.italic << 4 | s.faint << 5 | s.blink << 6 |
            s.inverse << 7 | s.invisible << 8 | s.strikethrough << 9 | s.overline << 10;
  a.link = link;
  return a;
}

Style Attr::style() const {
  Style s;
  s.fg = unpack_color(fg);
  s.bg = unpack_color(bg);
  s.underline_color = unpack_color(ul);
  s.underline = static_cast<Underline>(std::min<std::uint32_t>(flags & 7, 5));
  s.bold = flags >> 3 & 1;
  s.italic = flags >> 4 & 1;
  s.faint = flags >> 5 & 1;
  s.blink = flags >> 6 & 1;
  s.inverse = flags >> 7 & 1;
  s.invisible = flags >> 8 & 1;
  s.strikethrough = flags >> 9 & 1;
  s.overline = flags >> 10 & 1;
  return s;
}

// ---- clusters -------------------------------------------------------------------

void append_cluster(std::string& out, std::u32string_view cps) {
  out.push_back(static_cast<char>(cps.size()));
  for (char32_t cp : cps) {
    while (cp >= 0x80) {
      out.push_back(static_cast<char>(0x80 | (cp & 0x7F)));
      cp >>= 7;
    }
    out.push_back(static_cast<char>(cp));
  }
}

std::u32string_view read_cluster(const char* p, char32_t (&buf)[32]) {
  const auto* q = reinterpret_cast<const unsigned char*>(p);
  std::size_t n = std::min<std::size_t>(*q++, std::size(buf));
  for (std::size_t k = 0; k < n; ++k) {
    char32_t cp = 0;
    for (int shift = 0;; shift += 7) {
      unsigned char b = *q++;
      cp |= static_cast<char32_t>(b & 0x7F) << shift;
      if (b < 0x80) break;
    }
    buf[k] = cp;
  }
  return {buf, n};
}

std::uint32_t copy_cluster(std::string& out, const char* p) {
  const auto offset = static_cast<std::uint32_t>(out.size());
  const auto* q = reinterpret_cast<const unsigned char*>(p);
  std::size_t n = *q, len = 1;
  for (std::size_t k = 0; k < n; ++k)
    while (q[len++] >= 0x80) {
    }
  out.append(p, len);
  return offset;
}

// ---- frozen rows ------------------------------------------------------------------

void FrozenFree::operator()(FrozenRow* p) const { ::operator delete(p); }

FrozenPtr RowParts::freeze(std::span<const Cell> cs) const {
  // Plain ASCII in one style without a link: a byte a cell.
  bool pack = true;
  std::uint32_t packed_attr = 0;
  bool have_attr = false;
  for (const Cell& c : cs) {
    if (c.empty_blank()) continue;
    if (c.v == 0 || c.v >= 0x80 || (have_attr && c.attr != packed_attr)) {
      pack = false;
      break;
    }
    packed_attr = c.attr;
    have_attr = true;
  }
  if (pack && attrs[packed_attr].link != 0) pack = false;
  if (pack && cs.empty()) return nullptr;

  const std::size_t nattrs = pack ? (packed_attr != 0 ? 1 : 0) : attrs.size() - 1;
  const std::size_t nlinks = pack ? 0 : links.size();
  std::size_t link_text = 0;
  for (std::size_t i = 0; i < nlinks; ++i) link_text += links[i].size();
  const std::size_t attrs_at = sizeof(FrozenRow);
  const std::size_t cells_at = attrs_at + nattrs * sizeof(StoredAttr);
  const std::size_t links_at = align4(cells_at + cs.size() * (pack ? 1 : sizeof(Cell)));
  const std::size_t clusters_at = links_at + nlinks * 4 + link_text;
  const std::size_t total = clusters_at + (pack ? 0 : clusters.size());

  void* block = ::operator new(total);
  auto* f = new (block) FrozenRow;
  char* base = static_cast<char*>(block);
  f->block_ = static_cast<std::uint32_t>(total);
  f->ncells_ = static_cast<std::uint32_t>(cs.size());
  f->nattrs_ = static_cast<std::uint32_t>(nattrs);
  f->nlinks_ = static_cast<std::uint32_t>(nlinks);
  f->cells_at_ = static_cast<std::uint32_t>(cells_at);
  f->links_at_ = static_cast<std::uint32_t>(links_at);
  f->clusters_at_ = static_cast<std::uint32_t>(clusters_at);
  f->packed_ = pack;
  auto store = [&](std::size_t slot, const Attr& a) {
    StoredAttr s{a.fg, a.bg, a.ul, static_cast<std::uint16_t>(a.flags), static_cast<std::uint16_t>(a.link)};
    std::memcpy(base + attrs_at + slot * sizeof s, &s, sizeof s);
  };
  if (pack) {
    if (nattrs) store(0, attrs[packed_attr]);
    for (std::size_t i = 0; i < cs.size(); ++i) base[cells_at + i] = static_cast<char>(cs[i].v);
  } else {
    for (std::size_t i = 1; i < attrs.size(); ++i) store(i - 1, attrs[i]);
    if (!cs.empty()) std::memcpy(base + cells_at, cs.data(), cs.size() * sizeof(Cell));
  }
  std::memset(base + cells_at + cs.size() * (pack ? 1 : sizeof(Cell)), 0,
              links_at - (cells_at + cs.size() * (pack ? 1 : sizeof(Cell))));
  std::size_t text_at = links_at + nlinks * 4;
  for (std::size_t i = 0; i < nlinks; ++i) {
    std::memcpy(base + text_at, links[i].data(), links[i].size());
    text_at += links[i].size();
    auto end = static_cast<std::uint32_t>(text_at);
    std::memcpy(base + links_at + i * 4, &end, 4);
  }
  if (!pack && !clusters.empty()) std::memcpy(base + clusters_at, clusters.data(), clusters.size());
  return FrozenPtr(f);
}

Attr FrozenRow::attr(std::uint32_t i) const {
  if (i == 0 || i > nattrs_) return Attr{};
  StoredAttr s;
  std::memcpy(&s, base() + sizeof(FrozenRow) + (i - 1) * sizeof s, sizeof s);
  return Attr{s.fg, s.bg, s.ul, s.flags, s.link};
}

void FrozenRow::thaw(RowParts& out, bool styles) const {
  out.cells.resize(ncells_);
  for (std::size_t i = 0; i < ncells_; ++i) out.cells[i] = at(i);
  out.attrs.resize(1);
  out.links.clear();
  if (styles) {
    for (std::uint32_t i = 1; i <= nattrs_; ++i) out.attrs.push_back(attr(i));
    for (std::uint32_t n = 1; n <= nlinks_; ++n) out.links.emplace_back(link(n));
  }
  out.clusters.assign(base() + clusters_at_, block_ - clusters_at_);
}

std::string_view FrozenRow::link(std::uint32_t n) const {
  if (n == 0 || n > nlinks_) return {};
  auto end_of = [&](std::uint32_t k) {
    if (k == 0) return static_cast<std::uint32_t>(links_at_ + nlinks_ * 4);
    std::uint32_t e;
    std::memcpy(&e, base() + links_at_ + (k - 1) * 4, 4);
    return e;
  };
  std::uint32_t from = end_of(n - 1), to = end_of(n);
  return {base() + from, to - from};
}

// ---- rows -------------------------------------------------------------------------

std::size_t Row::bytes() const {
  return sizeof(Row) + (history ? (frozen ? frozen->bytes() : 0) : heap_bytes(cells.capacity() * sizeof(Cell)));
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

void insert_cells(Row& r, std::size_t x, std::size_t e, std::size_t k, Cell fill, std::uint16_t ncols) {
  if (r.cells[x].width() == CellWidth::SpacerTail) {
    split_wide(r, x, x, ncols);
    r.cells[x] = Cell{};
  }
  std::move_backward(r.cells.begin() + x, r.cells.begin() + (e + 1 - k), r.cells.begin() + e + 1);
  std::fill(r.cells.begin() + x, r.cells.begin() + x + k, fill);
  fix_edges(r, x, e, ncols);
}

}  // namespace orvel::vt::detail
