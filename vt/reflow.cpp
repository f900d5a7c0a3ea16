// Resizing: the primary screen reflows its soft-wrapped lines, scrollback
// included, to the new width; the alternate screen is cut.
#include <algorithm>
#include <cstdint>

#include "vt/screen.h"

namespace orvel::vt::detail {

void Grid::reflow_primary(std::uint16_t nc, std::uint16_t nr) {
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
    // drop trailing blanks, but keep the cursor's cell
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

void Grid::resize(std::uint16_t nc, std::uint16_t nr) {
  reflow_primary(nc, nr);
  if (screens[1].exists) resize_plain(screens[1], nc, nr);
  cols = nc;
  rows = nr;
  for (auto& s : screens) {
    s.saved.x = std::min<std::uint16_t>(s.saved.x, nc - 1);
    s.saved.y = std::min<std::uint16_t>(s.saved.y, nr - 1);
  }
  trim_history(screens[0]);
}

}  // namespace orvel::vt::detail
