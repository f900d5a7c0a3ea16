// Resizing: at a new width the primary screen reflows its soft-wrapped lines,
// scrollback included; at the same width rows only move between the screen and
// the scrollback. The alternate screen is cut.
#include <algorithm>
#include <cstdint>
#include <new>
#include <utility>

#include "vt/screen.h"

namespace orvel::vt::detail {

void Grid::reflow_primary(std::uint16_t nc, std::uint16_t nr) {
  Screen& s = screens[0];
  const std::uint16_t oc = cols;
  const std::size_t h = hist(s);
  const std::size_t cabs = h + s.cur.y;
  const std::size_t cx = s.cur.x;
  const std::size_t total = s.lines.size();
  // Every row in the scrollback's form, so that lines join whatever they refer to.
  for (std::size_t k = h; k < total; ++k) to_history(s.lines[k]);

  std::deque<Row> out;
  std::size_t new_cabs = 0, new_cx = 0;
  // The line being cut: its cells refer to line.attrs and line.links, and a
  // cluster cell to the source row and offset that hold its code points.
  RowParts line, piece;
  std::vector<std::pair<const FrozenRow*, std::uint32_t>> clusters;
  char32_t buf[32];
  std::size_t i = 0;
  bool first_cont = total > 0 && s.lines[0].continuation;
  while (i < total) {
    std::size_t j = i;
    while (j + 1 < total && s.lines[j].wrapped) ++j;
    line.clear();
    clusters.clear();
    std::size_t cursor_off = SIZE_MAX;
    for (std::size_t k = i; k <= j; ++k) {
      const FrozenRow* f = s.lines[k].frozen.get();
      std::size_t start = line.cells.size();
      std::size_t n = k < j ? oc : s.lines[k].size();
      if (f) {
        attr_map_.reset(f->attr_count());
        link_map_.reset(f->link_count() + 1);
      }
      for (std::size_t x = 0; x < n; ++x) {
        Cell c = f ? f->at(x) : Cell{};
        if (c.attr != 0)
          c.attr = local_attr(line, attr_map_, link_map_, c.attr, f->attr(c.attr),
                              [&](std::uint32_t l) { return f->link(l); });
        if (c.cluster()) {
          if (clusters.size() > Cell::kPayloadMask) throw std::bad_alloc();
          clusters.emplace_back(f, c.cp());
          c.set_cluster(static_cast<std::uint32_t>(clusters.size() - 1));
        }
        line.cells.push_back(c);
      }
      // a spacer head only stood in for the wide character moved to the next row
      if (k < j && line.cells.size() > start && line.cells.back().width() == CellWidth::SpacerHead)
        line.cells.pop_back();
      if (k == cabs) {
        // The cursor may sit past the last written cell of the line's last row.
        if (k == j && line.cells.size() < start + cx + 1) line.cells.resize(start + cx + 1);
        cursor_off = std::min(start + cx, line.cells.size());
      }
    }
    // drop trailing blanks, but keep the cursor's cell
    std::vector<Cell>& cells = line.cells;
    std::size_t keep = cells.size();
    while (keep > 0 && cells[keep - 1].empty_blank()) --keep;
    if (cursor_off != SIZE_MAX && cursor_off + 1 > keep) keep = cursor_off + 1;
    cells.resize(keep);
    std::size_t pos = 0;
    std::size_t row_start_idx = out.size();
    do {
      std::size_t take = std::min<std::size_t>(nc, cells.size() - pos);
      std::size_t end = pos + take;
      bool head = false;
      if (end < cells.size() && take > 1 && cells[end - 1].width() == CellWidth::Wide) {
        --end;
        head = true;
      }
      piece.clear();
      attr_map_.reset(line.attrs.size());
      link_map_.reset(line.links.size() + 1);
      for (std::size_t x = pos; x < end; ++x) {
        Cell c = cells[x];
        if (c.attr != 0)
          c.attr = local_attr(piece, attr_map_, link_map_, c.attr, line.attrs[c.attr],
                              [&](std::uint32_t l) -> const std::string& { return line.links[l - 1]; });
        if (c.cluster()) {
          auto [f, offset] = clusters[c.cp()];
          c.set_cluster(static_cast<std::uint32_t>(piece.clusters.size()));
          append_cluster(piece.clusters, f->cluster(offset, buf));
        }
        piece.cells.push_back(c);
      }
      std::vector<Cell>& pc = piece.cells;
      if (!pc.empty() && (pc[0].width() == CellWidth::SpacerTail || (nc == 1 && pc[0].width() == CellWidth::Wide)))
        pc[0] = Cell{};
      if (head) pc.push_back(Cell::make(0, 0, CellWidth::SpacerHead));
      while (!pc.empty() && pc.back().empty_blank()) pc.pop_back();
      if (cursor_off != SIZE_MAX && cursor_off >= pos && cursor_off < end) {
        new_cabs = out.size();
        new_cx = cursor_off - pos;
      }
      pos = end;
      Row& nrw = out.emplace_back();
      nrw.history = true;
      nrw.frozen = piece.freeze(pc);
      nrw.charge = static_cast<std::uint32_t>(nrw.bytes());
      nrw.wrapped = pos < cells.size();
    } while (pos < cells.size());
    for (std::size_t k = i; k <= j; ++k) s.lines[k] = Row{};  // release as we go
    if (row_start_idx == 0 && first_cont) out[0].continuation = true;
    if (cursor_off != SIZE_MAX && cursor_off >= cells.size()) {
      new_cabs = out.size() - 1;
      new_cx = std::min<std::size_t>(nc - 1, cursor_off);
    }
    i = j + 1;
  }
  // fit the rows: drop blank rows below the cursor, then the screen is the last rows
  while (out.size() > new_cabs + 1 && out.back().is_blank()) out.pop_back();
  while (out.size() < nr) out.emplace_back();
  std::size_t nh = out.size() - nr;
  // Content below the cursor may push the cursor's row into the scrollback:
  // the content is kept and the cursor stays on the screen's top row.
  if (new_cabs < nh) new_cabs = nh;
  s.lines = std::move(out);
  s.hist_bytes = 0;
  for (std::size_t k = 0; k < s.lines.size(); ++k) {
    Row& r = s.lines[k];
    if (k < nh) s.hist_bytes += r.charge;
    else to_live(r, nc);
    if (k > 0) r.continuation = s.lines[k - 1].wrapped;
  }
  s.cur.y = static_cast<std::uint16_t>(new_cabs - nh);
  s.cur.x = static_cast<std::uint16_t>(std::min<std::size_t>(new_cx, nc - 1));
  s.cur.pending_wrap = false;
}

// The same width: the rows stay as they are. As after a reflow, blank rows
// below the cursor go, and the screen is the last rows: rows move between it
// and the scrollback.
void Grid::resize_height(std::uint16_t nr) {
  Screen& s = screens[0];
  const std::size_t h = hist(s);
  std::size_t cabs = h + s.cur.y;
  std::size_t n = s.lines.size();
  while (n > cabs + 1 && s.lines[n - 1].is_blank()) --n;
  s.lines.resize(n);
  while (s.lines.size() < nr) s.lines.emplace_back();
  const std::size_t nh = s.lines.size() - nr;
  for (std::size_t k = nh; k < h; ++k) {
    s.hist_bytes -= std::min<std::uint64_t>(s.hist_bytes, s.lines[k].charge);
    to_live(s.lines[k], cols);
  }
  for (std::size_t k = h; k < nh; ++k) {
    to_history(s.lines[k]);
    s.hist_bytes += s.lines[k].charge;
  }
  for (std::size_t k = std::max(h, nh); k < s.lines.size(); ++k) to_live(s.lines[k], cols);
  if (cabs < nh) {
    // The cursor's row went into the scrollback: the cursor stays on the top row.
    cabs = nh;
    s.cur.pending_wrap = false;
  }
  s.cur.y = static_cast<std::uint16_t>(cabs - nh);
}

void Grid::resize_plain(Screen& s, std::uint16_t nc, std::uint16_t nr) {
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
    if (r.cells.size() > nc) {
      r.cells.resize(nc);
      if (r.cells[nc - 1].width() == CellWidth::Wide) r.cells[nc - 1] = Cell{};
      r.wrapped = false;
    }
    r.cells.resize(nc);
  }
  s.cur.x = std::min<std::uint16_t>(s.cur.x, nc - 1);
  s.cur.y = std::min<std::uint16_t>(s.cur.y, nr - 1);
  s.cur.pending_wrap = false;
}

void Grid::resize(std::uint16_t nc, std::uint16_t nr) {
  if (nc == cols) resize_height(nr);
  else reflow_primary(nc, nr);
  if (screens[1].exists) resize_plain(screens[1], nc, nr);
  cols = nc;
  rows = nr;
  for (auto& s : screens) {
    s.saved.x = std::min<std::uint16_t>(s.saved.x, nc - 1);
    s.saved.y = std::min<std::uint16_t>(s.saved.y, nr - 1);
  }
  trim_history(screens[0]);
  collect();
}

}  // namespace orvel::vt::detail
