// Rows and cells. A row on a screen holds one 8-byte cell a column, whose
// numbers refer to the grid's tables (screen.h). A row that has gone into the
// scrollback is frozen into one heap block that holds everything it refers
// to, packed: its attributes, hyperlink targets and grapheme clusters.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vt/terminal.h"

namespace orvel::vt::detail {

// The flags of an attribute: the underline style, then one bit each.
namespace attr_flag {
inline constexpr std::uint32_t kUnderline = 7, kBold = 1u << 3, kItalic = 1u << 4, kFaint = 1u << 5,
                               kBlink = 1u << 6, kInverse = 1u << 7, kInvisible = 1u << 8,
                               kStrikethrough = 1u << 9, kOverline = 1u << 10;
}

// A style and a hyperlink in 20 bytes. A colour is its kind in the top byte
// and its palette index or RGB value below.
struct Attr {
  static constexpr std::uint32_t kPalette = 1u << 24, kRgb = 2u << 24;

  std::uint32_t fg = 0, bg = 0, ul = 0;
  std::uint32_t flags = 0;  // underline style, then one bit per attribute
  // On a screen: id in the grid's link table. In a frozen row: its link
  // number (1-based). 0: no hyperlink.
  std::uint32_t link = 0;

  static Attr from(const Style& s, std::uint32_t link = 0);
  Style style() const;
  friend bool operator==(const Attr&, const Attr&) = default;
};
static_assert(sizeof(Attr) == 20);

// One cell in 8 bytes. v: bits 0-28 code point (or cluster number with
// kClusterBit), bit 29 cluster, bits 30-31 width class. attr: 0 is the default
// style without a link.
struct Cell {
  std::uint32_t v = 0;
  std::uint32_t attr = 0;

  static constexpr std::uint32_t kPayloadMask = (1u << 29) - 1;
  static constexpr std::uint32_t kClusterBit = 1u << 29;
  static constexpr int kWidthShift = 30;

  // The code point; for a cluster its number (on a screen) or its offset in
  // the frozen row's cluster bytes.
  std::uint32_t cp() const { return v & kPayloadMask; }
  CellWidth width() const { return static_cast<CellWidth>(v >> kWidthShift); }
  bool cluster() const { return (v & kClusterBit) != 0; }
  bool empty_blank() const { return v == 0 && attr == 0; }
  void set_width(CellWidth w) {
    v = (v & ~(3u << kWidthShift)) | (static_cast<std::uint32_t>(w) << kWidthShift);
  }
  void set_cluster(std::uint32_t n) { v = (v & ~kPayloadMask) | kClusterBit | n; }
  static Cell make(std::uint32_t cp, std::uint32_t attr, CellWidth w = CellWidth::Narrow) {
    return Cell{cp | (static_cast<std::uint32_t>(w) << kWidthShift), attr};
  }
};
static_assert(sizeof(Cell) == 8);

// Heap blocks cost their size plus the allocator's header.
constexpr std::size_t kBlockOverhead = 16;

class FrozenRow;
struct FrozenFree {
  void operator()(FrozenRow* p) const;
};
using FrozenPtr = std::unique_ptr<FrozenRow, FrozenFree>;
// Another holder of the same row (null for null): a frozen row never changes,
// so a copy of a terminal shares its scrollback instead of copying it. Made
// while the row's terminal is not in use; the holders may then live on
// different threads.
FrozenPtr share(const FrozenPtr& row);

// Where frozen rows are kept: one after another in blocks of kChunk bytes
// (a row larger than that has a block of its own), each block counting the
// rows it holds and given back when the last one goes. Rows mostly leave
// the scrollback in the order they came, so a block empties as a whole; a
// heap block a row cost as much again in the allocator as writing the row,
// most of it for the row freed long after, when it is no longer in the
// processor's cache.
class FrozenArena {
 public:
  static constexpr std::size_t kChunk = 64 * 1024;

  FrozenArena() = default;
  // A copy (of a terminal's grid) adds its rows to blocks of its own.
  FrozenArena(const FrozenArena&) : FrozenArena() {}
  FrozenArena& operator=(const FrozenArena&) = delete;
  ~FrozenArena() { release(); }

  // Room for a row of up to `bound` bytes; null when the current block has
  // not that much left (the row is then written elsewhere and placed by add).
  unsigned char* room(std::size_t bound) {
    if (chunk_ != nullptr && used_ + bound <= kChunk) return chunk_ + used_;
    return nullptr;
  }
  // The row of `size` bytes written at room().
  FrozenRow* commit(std::size_t size);
  // A row of `size` bytes written at `bytes`, copied into a block.
  FrozenRow* add(const unsigned char* bytes, std::size_t size);
  // Bytes of the current block not used yet.
  std::size_t spare() const { return chunk_ != nullptr ? kChunk - used_ : 0; }

 private:
  void release();
  void next_chunk();

  unsigned char* chunk_ = nullptr;  // the block rows are added to
  std::size_t used_ = 0;
};

// Grapheme clusters as a frozen row keeps them: each is its number of code
// points, then each code point in groups of seven bits, low group first, the
// high bit set on all but the last. put_cluster writes one at o, which has
// room for it, and returns its end.
inline unsigned char* put_cluster(unsigned char* o, std::u32string_view cps) {
  *o++ = static_cast<unsigned char>(cps.size());
  for (char32_t cp : cps) {
    while (cp >= 0x80) {
      *o++ = static_cast<unsigned char>(0x80 | (cp & 0x7F));
      cp >>= 7;
    }
    *o++ = static_cast<unsigned char>(cp);
  }
  return o;
}
std::u32string_view read_cluster(const char* p, char32_t (&buf)[32]);
// Appends the cluster at p to out as it is; returns its offset in out.
std::uint32_t copy_cluster(std::string& out, const char* p);

// What a frozen row is made of; attrs[0] is the default and is not stored.
// Cells refer to attributes by index and to clusters by offset; a link
// number in an attribute counts from 1 in links.
struct RowParts {
  std::vector<Cell> cells;
  std::vector<Attr> attrs{Attr{}};
  std::vector<std::string> links;
  std::string clusters;

  void clear() {
    cells.clear();
    attrs.resize(1);
    links.clear();
    clusters.clear();
  }
  // A row in `arena` holding cells [0, n) of `cells` and what they refer to;
  // null for no cells. `scratch` is room to encode in.
  FrozenPtr freeze(std::span<const Cell> cells, FrozenArena& arena, std::string& scratch) const;
};

// A scrollback row in one block: this header, then either a byte a cell
// (plain ASCII in one style without a link, that style first) or the row
// encoded: its attributes, link targets, runs of cells that share an
// attribute, the cells' contents and the clusters. Rows are read whole.
class FrozenRow {
 public:
  std::size_t size() const { return ncells_; }
  std::size_t bytes() const { return block_ + kBlockOverhead; }
  // Everything the row holds, in the form RowParts::freeze takes (out is
  // cleared first). Without `styles` the cells' attributes are 0 and
  // out.attrs and out.links stay empty.
  void thaw(RowParts& out, bool styles = true) const;
  // A byte a cell in one attribute (the default when it has none), 0 a blank
  // of the default attribute.
  bool packed() const { return packed_; }
  std::string_view packed_bytes() const;
  Attr packed_attr() const;

 private:
  friend struct RowParts;
  const unsigned char* base() const { return reinterpret_cast<const unsigned char*>(this); }

  std::uint32_t block_ = 0;
  std::uint32_t runs_at_ = 0, content_at_ = 0, clusters_at_ = 0;
  std::uint16_t ncells_ = 0, nattrs_ = 0, nlinks_ = 0;
  bool packed_ = false;
};

// A row of a screen or of the scrollback.
struct Row {
  std::vector<Cell> cells;    // a screen row: cols() cells
  FrozenPtr frozen;           // a scrollback row (null when it holds nothing)
  std::uint32_t charge = 0;   // bytes() when the row went into the scrollback
  bool history = false;       // a scrollback row
  bool wrapped = false;       // soft-wraps into the next row
  bool continuation = false;  // continues the row above (kept for the oldest scrollback row)

  std::size_t bytes() const;
  // Nothing written and no soft wrap.
  bool is_blank() const;
  // A copy that shares the frozen row (see share()).
  Row shared() const;
};

// The rows of a screen, scrollback first: a ring over an array whose size is
// a power of two, so that finding a row takes a mask (printing looks its row
// up for every run of text), and rows come at the end and go from the front
// in constant time. Rows go in and out in the middle by moving the others.
class RowRing {
 public:
  template <class R, class Ring>
  class Iter {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    using pointer = R*;
    using reference = R&;
    Iter() = default;
    Iter(Ring* ring, std::size_t i) : ring_(ring), i_(i) {}
    R& operator*() const { return (*ring_)[i_]; }
    R* operator->() const { return &(*ring_)[i_]; }
    R& operator[](difference_type n) const { return (*ring_)[i_ + static_cast<std::size_t>(n)]; }
    Iter& operator++() { ++i_; return *this; }
    Iter operator++(int) { Iter t = *this; ++i_; return t; }
    Iter& operator--() { --i_; return *this; }
    Iter operator--(int) { Iter t = *this; --i_; return t; }
    Iter& operator+=(difference_type n) { i_ += static_cast<std::size_t>(n); return *this; }
    Iter& operator-=(difference_type n) { i_ -= static_cast<std::size_t>(n); return *this; }
    friend Iter operator+(Iter a, difference_type n) { return a += n; }
    friend Iter operator+(difference_type n, Iter a) { return a += n; }
    friend Iter operator-(Iter a, difference_type n) { return a -= n; }
    friend difference_type operator-(const Iter& a, const Iter& b) {
      return static_cast<difference_type>(a.i_) - static_cast<difference_type>(b.i_);
    }
    friend bool operator==(const Iter& a, const Iter& b) { return a.i_ == b.i_; }
    friend auto operator<=>(const Iter& a, const Iter& b) { return a.i_ <=> b.i_; }
    std::size_t index() const { return i_; }

   private:
    Ring* ring_ = nullptr;
    std::size_t i_ = 0;
  };
  using iterator = Iter<Row, RowRing>;
  using const_iterator = Iter<const Row, const RowRing>;

  RowRing() = default;
  RowRing(RowRing&&) noexcept = default;
  RowRing& operator=(RowRing&&) noexcept = default;
  // The same rows, scrollback rows shared (Row::shared).
  RowRing(const RowRing& other) : buf_(other.buf_.size()), size_(other.size_), mask_(other.mask_) {
    for (std::size_t k = 0; k < size_; ++k) buf_[k] = other[k].shared();
  }
  RowRing& operator=(const RowRing&) = delete;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return buf_.size(); }
  Row& operator[](std::size_t i) { return buf_[(head_ + i) & mask_]; }
  const Row& operator[](std::size_t i) const { return buf_[(head_ + i) & mask_]; }
  Row& front() { return (*this)[0]; }
  Row& back() { return (*this)[size_ - 1]; }
  iterator begin() { return {this, 0}; }
  iterator end() { return {this, size_}; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }

  // Room for `n` rows, so that a ring about to be filled is not moved at
  // every doubling.
  void reserve(std::size_t n) {
    if (n > buf_.size()) regrow(std::bit_ceil(n));
  }
  Row& emplace_back() {
    if (size_ == buf_.size()) regrow(buf_.empty() ? 16 : buf_.size() * 2);
    ++size_;
    return back();
  }
  void push_back(Row&& r) { emplace_back() = std::move(r); }
  void pop_front() {
    front() = Row{};
    head_ = (head_ + 1) & mask_;
    --size_;
  }
  void pop_back() {
    back() = Row{};
    --size_;
  }
  void erase(iterator first, iterator last) {
    const std::size_t a = first.index(), b = last.index(), n = b - a;
    if (a == 0) {
      for (std::size_t k = 0; k < n; ++k) pop_front();
      return;
    }
    for (std::size_t k = a; k + n < size_; ++k) (*this)[k] = std::move((*this)[k + n]);
    for (std::size_t k = 0; k < n; ++k) pop_back();
  }
  void erase(iterator at) { erase(at, at + 1); }
  void insert(iterator at, Row&& r) {
    emplace_back();
    for (std::size_t k = size_ - 1; k > at.index(); --k) (*this)[k] = std::move((*this)[k - 1]);
    (*this)[at.index()] = std::move(r);
  }
  void clear() {
    buf_.clear();
    head_ = size_ = 0;
    mask_ = 0;
  }

 private:
  void regrow(std::size_t capacity) {
    std::vector<Row> bigger(capacity);
    for (std::size_t k = 0; k < size_; ++k) bigger[k] = std::move((*this)[k]);
    buf_ = std::move(bigger);
    head_ = 0;
    mask_ = buf_.size() - 1;
  }

  std::vector<Row> buf_;
  std::size_t head_ = 0, size_ = 0, mask_ = 0;
};

// Before cells [a, b] of a row are overwritten: a wide character cut in half
// loses its other half.
inline void split_wide(Row& r, std::size_t a, std::size_t b, std::uint16_t ncols) {
  Cell* c = r.cells.data();
  if (a > 0 && c[a].width() == CellWidth::SpacerTail && c[a - 1].width() == CellWidth::Wide) c[a - 1] = Cell{};
  if (b + 1 < ncols && c[b].width() == CellWidth::Wide && c[b + 1].width() == CellWidth::SpacerTail) c[b + 1] = Cell{};
}
// After cells moved: orphaned halves at the edges of [a, b] become blanks.
void fix_edges(Row& r, std::size_t a, std::size_t b, std::uint16_t ncols);
// Cells [x, e] move right by k (at most e - x + 1), those pushed past e are
// lost, and k copies of `fill` take the freed columns. A wide character cut
// at x loses its head; one starting at x moves whole.
void insert_cells(Row& r, std::size_t x, std::size_t e, std::size_t k, Cell fill, std::uint16_t ncols);

}  // namespace orvel::vt::detail
