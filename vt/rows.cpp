#include "vt/rows.h"

#include <algorithm>
#include <atomic>
#include <bit>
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

}  // namespace

// ---- attributes ---------------------------------------------------------------

Attr Attr::from(const Style& s, std::uint32_t link) {
  Attr a;
  a.fg = pack_color(s.fg);
  a.bg = pack_color(s.bg);
  a.ul = pack_color(s.underline_color);
  namespace f = attr_flag;
  a.flags = static_cast<std::uint32_t>(s.underline) | (s.bold ? f::kBold : 0) | (s.italic ? f::kItalic : 0) |
            (s.faint ? f::kFaint : 0) | (s.blink ? f::kBlink : 0) | (s.inverse ? f::kInverse : 0) |
            (s.invisible ? f::kInvisible : 0) | (s.strikethrough ? f::kStrikethrough : 0) |
            (s.overline ? f::kOverline : 0);
  a.link = link;
  return a;
}

Style Attr::style() const {
  Style s;
  s.fg = unpack_color(fg);
  s.bg = unpack_color(bg);
  s.underline_color = unpack_color(ul);
  namespace f = attr_flag;
  s.underline = static_cast<Underline>(std::min<std::uint32_t>(flags & f::kUnderline, 5));
  s.bold = (flags & f::kBold) != 0;
  s.italic = (flags & f::kItalic) != 0;
  s.faint = (flags & f::kFaint) != 0;
  s.blink = (flags & f::kBlink) != 0;
  s.inverse = (flags & f::kInverse) != 0;
  s.invisible = (flags & f::kInvisible) != 0;
  s.strikethrough = (flags & f::kStrikethrough) != 0;
  s.overline = (flags & f::kOverline) != 0;
  return s;
}

// ---- clusters -------------------------------------------------------------------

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

namespace {

// Encoders write through a pointer into room reserved for the most they can
// take; decoders read through a pointer.
using Out = unsigned char*;

// Most bytes of each encoded part.
constexpr std::size_t kMaxVarint = 5, kMaxAttr = 1 + 2 + 3 * 3 + kMaxVarint, kMaxContent = 1 + kMaxVarint;

[[gnu::always_inline]] inline void put_varint(Out& o, std::uint32_t v) {
  while (v >= 0x80) {
    *o++ = static_cast<unsigned char>(0x80 | (v & 0x7F));
    v >>= 7;
  }
  *o++ = static_cast<unsigned char>(v);
}

std::uint32_t get_varint(const unsigned char*& p) {
  std::uint32_t v = 0;
  for (int shift = 0; shift < 32; shift += 7) {
    const unsigned char b = *p++;
    v |= static_cast<std::uint32_t>(b & 0x7F) << shift;
    if (b < 0x80) break;
  }
  return v;
}

// An attribute in 1 to 13 bytes (and its link's number): which colours it has
// and of what kind, and whether flags and a link follow; then the flags, the
// colours (a byte for a palette index, 3 for an RGB value) and the link.
[[gnu::always_inline]] inline void put_color(Out& o, std::uint32_t c, unsigned kind) {
  if (kind == 1) {
    *o++ = static_cast<unsigned char>(c);
  } else {
    o[0] = static_cast<unsigned char>(c >> 16);
    o[1] = static_cast<unsigned char>(c >> 8);
    o[2] = static_cast<unsigned char>(c);
    o += 3;
  }
}

std::uint32_t get_color(const unsigned char*& p, unsigned kind) {
  switch (kind) {
    case 1: return 1u << 24 | *p++;
    case 2: {
      const std::uint32_t c = 2u << 24 | std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
      p += 3;
      return c;
    }
    default: return 0;
  }
}

[[gnu::always_inline]] inline void put_attr(Out& o, const Attr& a) {
  const unsigned fg = a.fg >> 24, bg = a.bg >> 24, ul = a.ul >> 24;
  *o++ = static_cast<unsigned char>(fg | bg << 2 | ul << 4 | (a.flags != 0 ? 1u : 0u) << 6 |
                                    (a.link != 0 ? 1u : 0u) << 7);
  if (a.flags != 0) {
    o[0] = static_cast<unsigned char>(a.flags);
    o[1] = static_cast<unsigned char>(a.flags >> 8);
    o += 2;
  }
  if (fg != 0) put_color(o, a.fg, fg);
  if (bg != 0) put_color(o, a.bg, bg);
  if (ul != 0) put_color(o, a.ul, ul);
  if (a.link != 0) put_varint(o, a.link);
}

Attr get_attr(const unsigned char*& p) {
  const unsigned kinds = *p++;
  Attr a;
  if (kinds & 0x40) {
    a.flags = p[0] | std::uint32_t{p[1]} << 8;
    p += 2;
  }
  a.fg = get_color(p, kinds & 3);
  a.bg = get_color(p, kinds >> 2 & 3);
  a.ul = get_color(p, kinds >> 4 & 3);
  if (kinds & 0x80) a.link = get_varint(p);
  return a;
}

// A cell's content: a narrow character below 0x80 (or a blank) is its own
// byte. Anything else is x = payload << 3 | cluster << 2 | width, written as a
// byte with the high bit set, x's low six bits and a bit saying more follow,
// then the rest of x as a varint.
// Written without a branch for the kinds text mixes at random (a character
// below 0x80, a cluster near the start of the row's cluster bytes): the
// encoding of either is put together in a word, 8 bytes are stored and the
// pointer moves by its length. Larger values (wide characters, clusters far
// along) take the general way.
[[gnu::always_inline]] inline void put_content(Out& o, std::uint32_t v) {
  const std::uint32_t x = (v & Cell::kPayloadMask) << 3 | (v >> 27 & 4u) | v >> Cell::kWidthShift;
  const std::uint32_t y = x >> 6;
  if (y >= 0x80) {
    *o++ = static_cast<unsigned char>(0xC0 | (x & 0x3F));
    put_varint(o, y);
    return;
  }
  const std::uint64_t more = y != 0 ? 1 : 0;
  const std::uint64_t long_form = (0x80u | (x & 0x3F) | more << 6) | std::uint64_t{y} << 8;
  // All ones for a byte of its own: the choice made with masks, not a jump.
  const std::uint64_t small = 0 - static_cast<std::uint64_t>(v < 0x80);
  const std::uint64_t word = (v & small) | (long_form & ~small);
  std::memcpy(o, &word, 8);
  o += 1 + (more & ~small);
}

std::uint32_t get_content(const unsigned char*& p) {
  const unsigned char b = *p++;
  if (b < 0x80) return b;
  std::uint32_t x = b & 0x3F;
  if (b & 0x40) x |= get_varint(p) << 6;
  return (x >> 3) | ((x & 4) != 0 ? Cell::kClusterBit : 0u) | (x & 3) << Cell::kWidthShift;
}

}  // namespace

// ---- the arena ---------------------------------------------------------------------

namespace {

// The head of a block of rows: how many rows (and the arena, while it adds
// to it) hold it. Until a copy of a terminal shares one of its rows, only the
// terminal that wrote the block counts its holders (plain loads and stores,
// as cheap as an integer); once shared, the copy may let its rows go on
// another thread, and every count is an atomic one. A block never goes back
// to unshared.
struct ChunkHead {
  std::atomic<std::uint32_t> holders;
  std::atomic<bool> shared;
};
constexpr std::size_t kChunkHead = 8;
static_assert(sizeof(ChunkHead) <= kChunkHead && kChunkHead % alignof(FrozenRow) == 0);
constexpr std::align_val_t kChunkAlign{FrozenArena::kChunk};

ChunkHead* head_of(const void* p) {
  return reinterpret_cast<ChunkHead*>(reinterpret_cast<std::uintptr_t>(p) & ~(FrozenArena::kChunk - 1));
}

// The flag is set while the terminal that wrote the block is not in use
// (a copy is made from a terminal nobody writes), so its own reads of it,
// relaxed, see it.
void add_holder(ChunkHead* h) {
  if (h->shared.load(std::memory_order_relaxed)) {
    h->holders.fetch_add(1, std::memory_order_relaxed);
  } else {
    h->holders.store(h->holders.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
}

void drop_holder(ChunkHead* h) {
  std::uint32_t left = 0;
  if (h->shared.load(std::memory_order_relaxed)) {
    left = h->holders.fetch_sub(1, std::memory_order_acq_rel) - 1;
  } else {
    left = h->holders.load(std::memory_order_relaxed) - 1;
    h->holders.store(left, std::memory_order_relaxed);
  }
  if (left == 0) {
    h->~ChunkHead();
    ::operator delete(static_cast<void*>(h), kChunkAlign);
  }
}

ChunkHead* new_chunk(std::size_t size) {
  void* block = ::operator new(size, kChunkAlign);
  return new (block) ChunkHead{1, false};
}

constexpr std::size_t aligned(std::size_t n) { return (n + alignof(FrozenRow) - 1) & ~(alignof(FrozenRow) - 1); }

}  // namespace

void FrozenFree::operator()(FrozenRow* p) const { drop_holder(head_of(p)); }

FrozenPtr share(const FrozenPtr& row) {
  if (!row) return nullptr;
  ChunkHead* h = head_of(row.get());
  h->shared.store(true, std::memory_order_relaxed);
  h->holders.fetch_add(1, std::memory_order_relaxed);
  return FrozenPtr(row.get());
}

void FrozenArena::release() {
  if (chunk_ != nullptr) drop_holder(reinterpret_cast<ChunkHead*>(chunk_));
  chunk_ = nullptr;
  used_ = 0;
}

void FrozenArena::next_chunk() {
  ChunkHead* head = new_chunk(kChunk);
  release();
  chunk_ = reinterpret_cast<unsigned char*>(head);
  used_ = kChunkHead;
}

FrozenRow* FrozenArena::commit(std::size_t size) {
  auto* row = reinterpret_cast<FrozenRow*>(chunk_ + used_);
  used_ += aligned(size);
  add_holder(reinterpret_cast<ChunkHead*>(chunk_));
  return row;
}

FrozenRow* FrozenArena::add(const unsigned char* bytes, std::size_t size) {
  if (kChunkHead + size > kChunk) {
    // A block of its own, starting at a multiple of kChunk as the others do.
    unsigned char* row = reinterpret_cast<unsigned char*>(new_chunk(kChunkHead + size)) + kChunkHead;
    std::memcpy(row, bytes, size);
    return reinterpret_cast<FrozenRow*>(row);
  }
  if (room(size) == nullptr) next_chunk();
  std::memcpy(chunk_ + used_, bytes, size);
  return commit(size);
}

FrozenPtr RowParts::freeze(std::span<const Cell> cs, FrozenArena& arena, std::string& enc) const {
  if (cs.empty()) return nullptr;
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

  // put_content stores 8 bytes whatever it keeps.
  std::size_t bound = kMaxAttr + cs.size() * (2 * kMaxVarint + kMaxContent) + clusters.size() + 8;
  if (!pack) {
    bound += attrs.size() * kMaxAttr;
    for (const std::string& l : links) bound += kMaxVarint + l.size();
  }
  // Written in place when the arena has room for the most it can take.
  const std::size_t head = sizeof(FrozenRow);
  unsigned char* at = arena.room(head + bound);
  if (at == nullptr) {
    if (enc.size() < head + bound) enc.resize(head + bound);
    at = reinterpret_cast<unsigned char*>(enc.data());
  }
  unsigned char* const o0 = at + head;
  Out o = o0;
  std::size_t runs_at = 0, content_at = 0, clusters_at = 0, nattrs = 0, nlinks = 0;
  if (pack) {
    if (packed_attr != 0) {
      put_attr(o, attrs[packed_attr]);
      nattrs = 1;
    }
    content_at = static_cast<std::size_t>(o - o0);
    for (const Cell& c : cs) *o++ = static_cast<unsigned char>(c.v);
    runs_at = clusters_at = static_cast<std::size_t>(o - o0);
  } else {
    nattrs = attrs.size() - 1;
    nlinks = links.size();
    for (std::size_t i = 1; i < attrs.size(); ++i) put_attr(o, attrs[i]);
    for (const std::string& l : links) {
      put_varint(o, static_cast<std::uint32_t>(l.size()));
      std::memcpy(o, l.data(), l.size());
      o += l.size();
    }
    // Runs of cells with one attribute; an attribute used for the first time
    // is the next one in the table and needs no number.
    runs_at = static_cast<std::size_t>(o - o0);
    std::uint32_t next_new = 1;
    for (std::size_t i = 0; i < cs.size();) {
      const std::uint32_t a = cs[i].attr;
      std::size_t j = i + 1;
      while (j < cs.size() && cs[j].attr == a) ++j;
      const auto len = static_cast<std::uint32_t>(j - i);
      if (a != 0 && a == next_new) {
        put_varint(o, len << 1);
        ++next_new;
      } else {
        put_varint(o, len << 1 | 1);
        put_varint(o, a);
      }
      i = j;
    }
    content_at = static_cast<std::size_t>(o - o0);
    // Text of narrow characters below 0x80 is a byte a cell as it is; the
    // rest (marks, wide characters, clusters) goes through put_content.
    std::uint32_t any = 0;
    for (const Cell& c : cs) any |= c.v;
    if (any < 0x80) {
      for (const Cell& c : cs) *o++ = static_cast<unsigned char>(c.v);
    } else {
      for (const Cell& c : cs) put_content(o, c.v);
    }
    clusters_at = static_cast<std::size_t>(o - o0);
    if (!clusters.empty()) std::memcpy(o, clusters.data(), clusters.size());
    o += clusters.size();
  }
  const auto used = static_cast<std::size_t>(o - o0);

  auto* f = new (at) FrozenRow;
  f->block_ = static_cast<std::uint32_t>(head + used);
  f->runs_at_ = static_cast<std::uint32_t>(head + runs_at);
  f->content_at_ = static_cast<std::uint32_t>(head + content_at);
  f->clusters_at_ = static_cast<std::uint32_t>(head + clusters_at);
  f->ncells_ = static_cast<std::uint16_t>(cs.size());
  f->nattrs_ = static_cast<std::uint16_t>(nattrs);
  f->nlinks_ = static_cast<std::uint16_t>(nlinks);
  f->packed_ = pack;
  if (at == reinterpret_cast<unsigned char*>(enc.data())) return FrozenPtr(arena.add(at, head + used));
  return FrozenPtr(arena.commit(head + used));
}

std::string_view FrozenRow::packed_bytes() const {
  return {reinterpret_cast<const char*>(base() + content_at_), ncells_};
}

Attr FrozenRow::packed_attr() const {
  const unsigned char* p = base() + sizeof(FrozenRow);
  return nattrs_ != 0 ? get_attr(p) : Attr{};
}

void FrozenRow::thaw(RowParts& out, bool styles) const {
  out.cells.resize(ncells_);
  out.attrs.resize(1);
  out.links.clear();
  const unsigned char* p = base() + sizeof(FrozenRow);
  if (packed_) {
    std::uint32_t a = 0;
    if (nattrs_ != 0 && styles) {
      out.attrs.push_back(get_attr(p));
      a = 1;
    }
    const unsigned char* c = base() + content_at_;
    for (std::size_t i = 0; i < ncells_; ++i) out.cells[i] = c[i] != 0 ? Cell{c[i], a} : Cell{};
    out.clusters.clear();
    return;
  }
  Cell* cells = out.cells.data();
  const unsigned char* c = base() + content_at_;
  for (std::size_t i = 0; i < ncells_; ++i) cells[i] = Cell{get_content(c), 0};
  out.clusters.assign(reinterpret_cast<const char*>(base() + clusters_at_), block_ - clusters_at_);
  if (!styles) return;
  for (std::size_t k = 0; k < nattrs_; ++k) out.attrs.push_back(get_attr(p));
  for (std::size_t k = 0; k < nlinks_; ++k) {
    const std::uint32_t len = get_varint(p);
    out.links.emplace_back(reinterpret_cast<const char*>(p), len);
    p += len;
  }
  p = base() + runs_at_;
  std::uint32_t next_new = 1;
  for (std::size_t x = 0; x < ncells_;) {
    const std::uint32_t run = get_varint(p);
    const std::uint32_t a = (run & 1) != 0 ? get_varint(p) : next_new++;
    const std::size_t end = std::min<std::size_t>(ncells_, x + (run >> 1));
    for (; x < end; ++x) cells[x].attr = a;
    if (run >> 1 == 0) break;
  }
}

// ---- rows -------------------------------------------------------------------------

std::size_t Row::bytes() const {
  return sizeof(Row) + (history ? (frozen ? frozen->bytes() : 0) : heap_bytes(cells.capacity() * sizeof(Cell)));
}

Row Row::shared() const {
  Row r;
  r.cells = cells;
  r.frozen = share(frozen);
  r.charge = charge;
  r.history = history;
  r.wrapped = wrapped;
  r.continuation = continuation;
  return r;
}

bool Row::is_blank() const {
  if (wrapped) return false;
  // A frozen row holds at least one cell that is not a plain blank.
  if (history) return frozen == nullptr;
  for (const Cell& c : cells)
    if (!c.empty_blank()) return false;
  return true;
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
