// The screens' storage: the rows of both screens, the attributes (style and
// hyperlink) and grapheme clusters that screen rows refer to by number, and the
// primary screen's scrollback within its byte budget.
//
// The tables hold only what the screens use and are collected by scanning the
// screens. A row that goes into the scrollback is frozen with its own copy of
// what it uses (rows.h), so the scrollback's budget pays for everything it
// keeps and the tables never fill up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vt/rows.h"
#include "vt/terminal.h"

namespace orvel::vt::detail {

enum class Charset : std::uint8_t { Ascii, DecSpecial };

struct Cursor {
  std::uint16_t x = 0, y = 0;
  // A saved cursor whose row a resize put into the scrollback: that many rows
  // above the screen's first (y is then 0). Restored, it comes back at the top left.
  std::uint32_t above = 0;
  bool pending_wrap = false;
  // Waiting to wrap at one column on the row of a wide character's second
  // column, where a resize left it on the character that row keeps past its
  // edge (as tmux does): the next resize brings it back to that character, not
  // to the end of the line. Only a resize sets it; printing clears it.
  bool past_edge = false;
  Attr pen{};  // without a link
  bool origin = false;
  Charset g[4] = {Charset::Ascii, Charset::Ascii, Charset::Ascii, Charset::Ascii};
  std::uint8_t gl = 0;
};

struct Screen {
  RowRing lines;  // scrollback rows, then the screen's rows
  std::uint64_t hist_bytes = 0;
  Cursor cur;
  Cursor saved;
  bool exists = false;
};

// Attributes by number. A new attribute is appended; one seen lately is found
// again through a small cache indexed by its hash. The same attribute may so
// get two numbers, which costs nothing but an entry: lookups stay in the
// processor's cache even when every cell has an attribute of its own.
class AttrTable {
 public:
  AttrTable() { clear(); }
  [[gnu::always_inline]] std::uint32_t intern(const Attr& a) {
    // The default is always 0: blank cells are told apart by it.
    if (a == Attr{}) return 0;
    const std::size_t h = hash(a);
    std::uint64_t& slot = recent_[h & (kRecent - 1)];
    // The slot's hash is compared first, so a new attribute does not touch old ones.
    if (slot >> 32 == (h >> 10) && attrs_[static_cast<std::uint32_t>(slot)] == a) return static_cast<std::uint32_t>(slot);
    auto id = static_cast<std::uint32_t>(attrs_.size());
    // Field by field: the attribute is mostly still in registers, and a copy
    // of the whole would read it back wider than it was written.
    Attr& added = attrs_.emplace_back();
    added.fg = a.fg;
    added.bg = a.bg;
    added.ul = a.ul;
    added.flags = a.flags;
    added.link = a.link;
    slot = std::uint64_t{h >> 10} << 32 | id;
    return id;
  }
  const Attr& operator[](std::uint32_t id) const { return attrs_[id]; }
  std::size_t size() const { return attrs_.size(); }
  // Only attrs[0] (the default) left.
  void clear();
  // Keeps the attributes whose map entry is not kDrop, renumbered in order,
  // with their links renumbered by link_map; map becomes old id -> new id.
  static constexpr std::uint32_t kDrop = UINT32_MAX;
  void keep(std::vector<std::uint32_t>& map, const std::vector<std::uint32_t>& link_map);
  std::size_t memory() const { return attrs_.capacity() * sizeof(Attr) + sizeof recent_; }

 private:
  static constexpr std::size_t kRecent = 1024;
  static std::size_t hash(const Attr& a) {
    std::uint64_t h = (std::uint64_t{a.fg} << 32 | a.bg) * 0x9E3779B97F4A7C15ull;
    h ^= (std::uint64_t{a.ul} << 32 | a.flags) * 0xC2B2AE3D27D4EB4Full;
    h ^= std::uint64_t{a.link} * 0x165667B19E3779F9ull;
    return static_cast<std::size_t>(h >> 40);
  }
  void refill();

  std::vector<Attr> attrs_;
  // Each slot: the upper bits of an attribute's hash, then its id.
  std::uint64_t recent_[kRecent];
};

// The grapheme clusters of screen cells by number, their code points one
// after another in one array. A cluster grows where it lies when it is the
// last one, as a cluster being typed is; otherwise it moves to the end.
class ClusterTable {
 public:
  std::size_t size() const { return refs_.size(); }
  // Code points held, those of clusters that moved away included.
  std::size_t held() const { return cps_.size(); }
  std::u32string_view operator[](std::uint32_t id) const {
    const Ref r = refs_[id];
    return {cps_.data() + r.at, r.len};
  }
  std::uint32_t add(std::u32string_view cps) {
    const auto id = static_cast<std::uint32_t>(refs_.size());
    refs_.push_back({static_cast<std::uint32_t>(cps_.size()), static_cast<std::uint32_t>(cps.size())});
    // One by one: most clusters are a character and a mark, and a range
    // insert costs a call to memmove for those two.
    for (char32_t cp : cps) cps_.push_back(cp);
    return id;
  }
  void append(std::uint32_t id, char32_t cp) {
    Ref& r = refs_[id];
    if (r.at + r.len != cps_.size()) {
      const std::size_t from = r.at;
      r.at = static_cast<std::uint32_t>(cps_.size());
      cps_.insert(cps_.end(), cps_.begin() + static_cast<std::ptrdiff_t>(from),
                  cps_.begin() + static_cast<std::ptrdiff_t>(from + r.len));
    }
    cps_.push_back(cp);
    ++r.len;
  }
  void clear() {
    refs_.clear();
    cps_.clear();
  }
  // Keeps the clusters whose map entry is not `drop`, renumbered in order;
  // map becomes old number -> new number.
  void keep(std::vector<std::uint32_t>& map, std::uint32_t drop) {
    // Into the spare array: a cluster that moved may lie after later ones.
    spare_.clear();
    std::size_t n = 0;
    for (std::size_t i = 0; i < refs_.size(); ++i) {
      if (map[i] == drop) continue;
      const Ref r = refs_[i];
      map[i] = static_cast<std::uint32_t>(n);
      refs_[n++] = {static_cast<std::uint32_t>(spare_.size()), r.len};
      spare_.insert(spare_.end(), cps_.begin() + r.at, cps_.begin() + r.at + r.len);
    }
    refs_.resize(n);
    cps_.swap(spare_);
  }
  std::size_t memory() const {
    return refs_.capacity() * sizeof(Ref) + (cps_.capacity() + spare_.capacity()) * sizeof(char32_t);
  }

 private:
  struct Ref {
    std::uint32_t at, len;
  };
  std::vector<Ref> refs_;
  std::vector<char32_t> cps_, spare_;
};

// A map from small numbers to numbers, emptied in constant time.
class ScratchMap {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;
  // Empty, for keys below `size`.
  void reset(std::size_t size);
  std::uint32_t get(std::uint32_t key) const { return stamps_[key] == stamp_ ? values_[key] : kNone; }
  void set(std::uint32_t key, std::uint32_t value) {
    stamps_[key] = stamp_;
    values_[key] = value;
  }
  std::size_t memory() const { return (stamps_.capacity() + values_.capacity()) * 4; }

 private:
  std::vector<std::uint32_t> stamps_, values_;
  std::uint32_t stamp_ = 0;
};

// The number in p of a source's attribute `key` (whose value is a, with the
// link target link_text(a.link)), copied with its link on first use.
template <class LinkText>
std::uint32_t local_attr(RowParts& p, ScratchMap& attr_map, ScratchMap& link_map, std::uint32_t key, Attr a,
                         LinkText link_text) {
  std::uint32_t local = attr_map.get(key);
  if (local != ScratchMap::kNone) return local;
  if (a.link != 0) {
    std::uint32_t l = link_map.get(a.link);
    if (l == ScratchMap::kNone) {
      p.links.emplace_back(link_text(a.link));
      l = static_cast<std::uint32_t>(p.links.size());
      link_map.set(a.link, l);
    }
    a.link = l;
  }
  local = static_cast<std::uint32_t>(p.attrs.size());
  attr_map.set(key, local);
  p.attrs.push_back(a);
  return local;
}

// Both screens of a terminal, the tables their rows refer to, and the
// scrollback of the primary screen.
class Grid {
 public:
  static constexpr std::size_t kMaxClusterCps = 16;

  std::uint16_t cols = 80, rows = 24;
  std::uint64_t max_scrollback = 0;
  std::uint64_t max_scrollback_rows = kDefaultScrollbackRows;
  Screen screens[2];
  int active = 0;

  // Empty screens of cols x rows and empty tables.
  void init(std::uint16_t c, std::uint16_t r);

  bool keeps_history() const { return max_scrollback != 0 && max_scrollback_rows != 0; }
  Screen& scr() { return screens[active]; }
  const Screen& scr() const { return screens[active]; }
  Cursor& cur() { return screens[active].cur; }
  std::size_t hist(const Screen& s) const { return s.lines.size() - rows; }
  Row& srow(std::uint16_t y) { return scr().lines[hist(scr()) + y]; }

  // ---- attributes of new cells
  // The pen of the active screen's cursor.
  [[gnu::always_inline]] void set_pen(const Attr& a) {
    if (cur().pen == a) return;
    cur().pen = a;
    // Interned from the value at hand rather than read back from the pen
    // just stored: a style a cell is the common case of SGR.
    Attr linked = a;
    linked.link = cur_link_;
    pen_attr_ = attrs_.intern(linked);
    pen_valid_ = true;
    bg_valid_ = false;
  }
  // The hyperlink new cells get ("" for none).
  void set_link(std::string_view uri);
  // After the pen or the active cursor changed in another way.
  void pen_changed() { pen_valid_ = bg_valid_ = false; }
  // Attributes of printed cells: the pen and the hyperlink.
  std::uint32_t pen_attr() {
    if (!pen_valid_) refresh_pen();
    return pen_attr_;
  }
  // Blanks erased under the current pen: only its background counts.
  Cell blank() {
    if (!bg_valid_) refresh_bg();
    return Cell{0, bg_attr_};
  }
  // Drops what the screens no longer use once the tables have grown enough.
  // Called between actions only: numbers held across it would go stale.
  void maybe_collect() {
    if (attrs_.size() >= attr_gc_at_ || clusters_.held() >= cluster_gc_at_ || links_.size() >= link_gc_at_ ||
        link_bytes_ >= link_bytes_gc_at_)
      collect();
  }

  // ---- clusters of live cells
  // Appends cp to the cluster of cell c (turning a plain cell into a cluster).
  void append_to_cluster(Cell& c, char32_t cp);
  // The code points of a live cluster cell.
  std::u32string_view cluster(const Cell& c) const { return clusters_[c.cp()]; }

  // ---- rows of the active screen
  void erase_cells(Row& r, std::size_t a, std::size_t b_excl);
  void clear_row(Row& r);
  // Rows [t, b] x columns [l, rgt] of the active screen move up by n; rows
  // scrolled off the screen's top row go to the scrollback unless `keep` is false.
  void scroll_up_region(std::uint16_t t, std::uint16_t b, std::uint16_t l, std::uint16_t rgt, std::size_t n,
                        bool keep = true);
  void scroll_down_region(std::uint16_t t, std::uint16_t b, std::uint16_t l, std::uint16_t rgt, std::size_t n);
  // Drops the active screen's scrollback.
  void clear_history();

  // ---- resize (reflow.cpp)
  void resize(std::uint16_t nc, std::uint16_t nr);

  // ---- reading
  void read_row(const Screen& s, std::size_t idx, RowBuffer& out) const;
  bool read_plain_row(const Screen& s, std::size_t idx, PlainRow& out) const;
  void read_row_text(const Screen& s, std::size_t idx, RowText& out) const;
  // Target of a hyperlink id handed out by read_row.
  std::string_view link(std::uint32_t id) const;
  // Ids handed out for scrollback links are valid until the next change.
  void forget_reads() {
    if (!read_links_.empty()) {
      read_links_.clear();
      read_link_ids_.clear();
    }
  }
  std::size_t memory() const;

 private:
  static constexpr std::uint32_t kReadLinkBase = 1u << 31;

  void refresh_pen();
  void refresh_bg();
  std::uint32_t intern_link(std::string_view uri);
  void collect();
  void push_history_top();
  // A screen row becomes a scrollback row; returns its cells' storage for reuse.
  std::vector<Cell> to_history(Row& r);
  // A scrollback row comes back to the screen.
  void to_live(Row& r, std::uint16_t width);
  void trim_history(Screen& s);
  std::size_t live_cells() const;
  std::uint32_t read_link(std::string_view uri) const;
  void reflow_primary(std::uint16_t nc);
  void resize_height(std::uint16_t nr);
  void resize_plain(Screen& s, std::uint16_t nc, std::uint16_t nr);

  AttrTable attrs_;
  std::vector<std::string> links_;  // [0] unused
  std::unordered_map<std::string, std::uint32_t> link_ids_;
  std::size_t link_bytes_ = 0;
  ClusterTable clusters_;
  std::size_t attr_gc_at_ = 0, cluster_gc_at_ = 0, link_gc_at_ = 0, link_bytes_gc_at_ = 0;
  std::vector<std::uint32_t> gc_maps_[3];

  std::uint32_t cur_link_ = 0;
  std::uint32_t pen_attr_ = 0, bg_attr_ = 0;
  bool pen_valid_ = false, bg_valid_ = false;

  // The row being frozen or thawed: numbers of its attributes and links,
  // and the room it is encoded in.
  RowParts parts_;
  FrozenArena arena_;
  std::vector<std::uint32_t> cluster_cells_;
  ScratchMap attr_map_, link_map_;
  std::string enc_;
  std::vector<std::uint32_t> live_map_;
  // The scrollback row last read.
  mutable RowParts read_parts_;

  mutable std::vector<std::string> read_links_;
  mutable std::unordered_map<std::string, std::uint32_t> read_link_ids_;
};

}  // namespace orvel::vt::detail
