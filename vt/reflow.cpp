// Resizing, as tmux does it. The height changes first, at the old width: a
// shorter screen loses the rows below the cursor, then its top rows go into
// the scrollback; a taller one takes rows back from the scrollback, then gets
// blank rows. A new width then reflows every soft-wrapped line of the primary
// screen, scrollback included, and the screen is the last rows. A line is as
// long as its text: blanks erased in a colour after it fill its last row as
// far as that goes but make no row of their own. The cursor moves with its
// cell; one past the text of its row (or waiting to wrap) goes to the end of
// its line's text. So does the cursor that leaving the alternate screen
// restores, which may end up in the scrollback. At one column a wide
// character's second column starts a row of its own, and a cursor keeps to
// its cell through that too. The alternate screen is cut, not reflowed: its
// rows stay where they are.
#include <algorithm>
#include <cstdint>
#include <new>
#include <utility>

#include "vt/screen.h"

namespace orvel::vt::detail {

namespace {

// A cursor carried through a resize: where it was (row from the top of the
// scrollback, column) and, once placed in the line being cut, its offset in
// that line, or `end` for the end of the line's text.
struct Mark {
  Cursor* cursor;
  std::size_t row, col;
  bool pending, past_edge;
  std::size_t offset = SIZE_MAX;
  bool end = false;
  std::size_t new_row = 0, new_col = 0;
  bool new_pending = false, new_past_edge = false;
};

// Text, a wide character's halves and the column it skipped; not a blank,
// whatever its background.
bool is_content(Cell c) { return c.v != 0; }

}  // namespace

void Grid::reflow_primary(std::uint16_t nc) {
  Screen& s = screens[0];
  const std::uint16_t oc = cols;
  const std::size_t h = hist(s);
  const std::size_t total = s.lines.size();
  const std::size_t saved_row =
      s.saved.above > 0 ? h - std::min<std::size_t>(h, s.saved.above) : std::min(h + s.saved.y, total - 1);
  Mark marks[2] = {{&s.cur, h + s.cur.y, s.cur.x, s.cur.pending_wrap, s.cur.past_edge},
                   {&s.saved, saved_row, s.saved.x, s.saved.pending_wrap, s.saved.past_edge}};
  const std::size_t nmarks = active == 1 ? 2 : 1;
  // Every row in the scrollback's form, so that lines join whatever they refer to.
  for (std::size_t k = h; k < total; ++k)
    if (!s.lines[k].history) to_history(s.lines[k]);

  RowRing out;
  // The line being cut, a window at a time: win holds its cells from the
  // first one not yet cut (at pos); the cell at index x of win is cell
  // base + x of the line. Its cells refer to win.attrs, win.links and
  // win.clusters. src is the row being read into it.
  RowParts win, src, piece, fresh;
  std::vector<std::size_t> quirks;
  std::size_t i = 0;
  const bool first_cont = total > 0 && s.lines[0].continuation;
  while (i < total) {
    std::size_t j = i;
    while (j + 1 < total && s.lines[j].wrapped) ++j;
    win.clear();
    std::size_t pos = 0, base = 0;
    // Offsets in the line: the end of its text (keep) and of its cells that
    // are not plain blanks (fill).
    std::size_t keep = 0, fill = 0;
    // The last row read ended in a wide character without its second column.
    bool half = false;
    // At one column, the wide characters that get an empty row before them
    // (offsets in the line, in order), and the next one to come.
    quirks.clear();
    std::size_t next_quirk = 0;
    const std::size_t row_start_idx = out.size();

    // Cuts one row from pos: at most nc cells of win.cells[pos, size); the
    // line's text ends at `text` (relative to base). At one column the rows
    // are tmux's: a wide character has a row of its own, its second column
    // starts the next one, and a narrow character after that shares the row
    // past its edge (it stands in the row's column here: the second column
    // shows nothing).
    auto cut = [&](std::size_t size, std::size_t text) {
      // The row shows cells [first, end) and the line goes on at next.
      std::size_t first = pos, end = pos + std::min<std::size_t>(nc, size - pos), next = end;
      bool head = false;
      if (nc > 1) {
        if (end < size && win.cells[end - 1].width() == CellWidth::Wide) {
          next = --end;
          head = true;
        }
      } else if (pos < size && win.cells[pos].width() == CellWidth::SpacerTail) {
        if (pos + 1 < size && win.cells[pos + 1].width() != CellWidth::Wide) {
          first = pos + 1;
          end = next = pos + 2;
        } else {
          end = pos;
          head = true;  // nothing to show: a spacer head keeps the row out of the line's text
        }
      } else if (next_quirk < quirks.size() && quirks[next_quirk] == base + pos) {
        ++next_quirk;
        end = next = pos;
        head = true;
      }
      piece.clear();
      attr_map_.reset(win.attrs.size());
      link_map_.reset(win.links.size() + 1);
      for (std::size_t x = first; x < end; ++x) {
        Cell c = win.cells[x];
        if (c.attr != 0)
          c.attr = local_attr(piece, attr_map_, link_map_, c.attr, win.attrs[c.attr],
                              [&](std::uint32_t l) -> const std::string& { return win.links[l - 1]; });
        if (c.cluster()) c.set_cluster(copy_cluster(piece.clusters, win.clusters.data() + c.cp()));
        piece.cells.push_back(c);
      }
      std::vector<Cell>& pc = piece.cells;
      if (!pc.empty() && pc[0].width() == CellWidth::SpacerTail) pc[0] = Cell{};
      if (head) pc.push_back(Cell::make(0, 0, CellWidth::SpacerHead));
      while (!pc.empty() && pc.back().empty_blank()) pc.pop_back();
      const bool last = next >= text;
      for (std::size_t m = 0; m < nmarks; ++m) {
        Mark& mk = marks[m];
        if (mk.row < i || mk.row > j) continue;
        std::size_t col;
        if (mk.end) {
          if (!last) continue;
          col = base + pos <= keep ? keep - (base + pos) : 0;
          mk.new_past_edge = false;
        } else {
          if (mk.offset < base + pos || mk.offset >= base + next) continue;
          col = mk.offset - (base + pos);
          mk.new_past_edge = col >= nc;
        }
        mk.new_row = out.size();
        mk.new_pending = col >= nc;
        mk.new_col = mk.new_pending ? nc - 1u : col;
      }
      pos = next;
      Row& nrw = out.emplace_back();
      nrw.history = true;
      nrw.frozen = piece.freeze(pc, arena_, enc_);
      nrw.charge = static_cast<std::uint32_t>(nrw.bytes());
      nrw.wrapped = pos < text;
    };
    // Cells the row cut from pos takes at least: one column takes the
    // character after a wide one's second column with it.
    auto span = [&]() -> std::size_t {
      if (nc > 1 || pos + 1 >= win.cells.size()) return nc;
      return win.cells[pos].width() == CellWidth::SpacerTail && win.cells[pos + 1].width() != CellWidth::Wide ? 2
                                                                                                            : 1;
    };

    for (std::size_t k = i; k <= j; ++k) {
      const Row& r = s.lines[k];
      if (r.frozen) r.frozen->thaw(src);
      else src.clear();
      const std::size_t n = k < j ? oc : src.cells.size();
      // Where the cursors on this row go: a column past the row's text, or a
      // wrap pending, goes to the end of the line's text. After a row that
      // lost the second column of its wide character, the first column is
      // that second column.
      const std::size_t pad = half ? base + win.cells.size() - 1 : SIZE_MAX;
      half = false;
      for (std::size_t m = 0; m < nmarks; ++m) {
        Mark& mk = marks[m];
        if (mk.row != k) continue;
        std::size_t used = std::min(n, src.cells.size());
        while (used > 0 && (!is_content(src.cells[used - 1]) ||
                            src.cells[used - 1].width() == CellWidth::SpacerHead))
          --used;
        if (pad != SIZE_MAX) used = std::max<std::size_t>(used, 1);
        if (mk.pending) {
          // Past the edge of a wide character's second column: on the
          // character the row keeps there, if it still holds one.
          const bool kept = mk.past_edge && pad != SIZE_MAX && !src.cells.empty() && is_content(src.cells[0]) &&
                            src.cells[0].width() != CellWidth::SpacerHead;
          if (!kept) mk.end = true;
        } else if (mk.col >= used) {
          mk.end = true;
        } else if (pad != SIZE_MAX && mk.col == 0) {
          mk.offset = pad;
        }
      }
      attr_map_.reset(src.attrs.size());
      link_map_.reset(src.links.size() + 1);
      const std::size_t row_begin = win.cells.size();
      for (std::size_t x = 0; x < n; ++x) {
        for (std::size_t m = 0; m < nmarks; ++m)
          if (marks[m].row == k && marks[m].col == x && !marks[m].end && marks[m].offset == SIZE_MAX)
            marks[m].offset = base + win.cells.size();
        Cell c = x < src.cells.size() ? src.cells[x] : Cell{};
        if (c.attr != 0)
          c.attr = local_attr(win, attr_map_, link_map_, c.attr, src.attrs[c.attr],
                              [&](std::uint32_t l) -> const std::string& { return src.links[l - 1]; });
        if (c.cluster()) {
          if (win.clusters.size() > Cell::kPayloadMask) throw std::bad_alloc();
          c.set_cluster(copy_cluster(win.clusters, src.clusters.data() + c.cp()));
        }
        win.cells.push_back(c);
        // A row one column wide holds a wide character without its second column.
        if (c.width() == CellWidth::Wide && (x + 1 >= n || x + 1 >= src.cells.size() ||
                                             src.cells[x + 1].width() != CellWidth::SpacerTail)) {
          win.cells.push_back(Cell::make(0, c.attr, CellWidth::SpacerTail));
          half = x + 1 >= n;
        }
      }
      // The row's text and coloured blanks end where its last ones are.
      for (std::size_t e = win.cells.size(); e > row_begin; --e) {
        if (win.cells[e - 1].empty_blank()) continue;
        fill = base + e;
        while (e > row_begin && !is_content(win.cells[e - 1])) --e;
        if (e > row_begin) keep = base + e;
        break;
      }
      // At one column tmux cuts each row after its first character (after its
      // second when the first went into the row of the second column of a wide
      // character ending the row before): a wide character there gets an
      // empty row before it.
      if (nc == 1) {
        std::size_t at = row_begin + 1;
        if (row_begin > 0 && row_begin < win.cells.size() &&
            win.cells[row_begin - 1].width() == CellWidth::SpacerTail &&
            win.cells[row_begin].width() != CellWidth::Wide)
          ++at;
        if (at < win.cells.size() && win.cells[at].width() == CellWidth::Wide) quirks.push_back(base + at);
      }
      // a spacer head only stood in for a wide character moved to the next
      // row, or for the second column of one at one column
      if (win.cells.size() > pos && win.cells.back().width() == CellWidth::SpacerHead) {
        win.cells.pop_back();
        keep = std::min(keep, base + win.cells.size());
        fill = std::min(fill, base + win.cells.size());
      }
      // Rows are cut as soon as text is known to follow them.
      for (;;) {
        const std::size_t known = std::min(keep - base, win.cells.size());
        if (known <= pos + span()) break;
        cut(win.cells.size(), keep - base);
      }
      // What has been cut goes, now and then, so the window stays small.
      if (pos >= 4096 && pos * 2 >= win.cells.size()) {
        fresh.clear();
        attr_map_.reset(win.attrs.size());
        link_map_.reset(win.links.size() + 1);
        for (std::size_t x = pos; x < win.cells.size(); ++x) {
          Cell c = win.cells[x];
          if (c.attr != 0)
            c.attr = local_attr(fresh, attr_map_, link_map_, c.attr, win.attrs[c.attr],
                                [&](std::uint32_t l) -> const std::string& { return win.links[l - 1]; });
          if (c.cluster()) c.set_cluster(copy_cluster(fresh.clusters, win.clusters.data() + c.cp()));
          fresh.cells.push_back(c);
        }
        std::swap(win, fresh);
        base += pos;
        pos = 0;
      }
    }
    // The rest of the line: its text, then the coloured blanks after it that
    // fit in its last row.
    win.cells.resize(std::max(keep, fill) - base);
    do {
      cut(win.cells.size(), keep - base);
    } while (pos < keep - base);
    for (std::size_t k = i; k <= j; ++k) s.lines[k] = Row{};  // release as we go
    if (row_start_idx == 0 && first_cont) out[0].continuation = true;
    i = j + 1;
  }
  while (out.size() < rows) out.emplace_back();
  const std::size_t nh = out.size() - rows;
  s.lines = std::move(out);
  s.hist_bytes = 0;
  for (std::size_t k = 0; k < s.lines.size(); ++k) {
    Row& r = s.lines[k];
    if (k < nh) s.hist_bytes += r.charge;
    else to_live(r, nc);
    if (k > 0) r.continuation = s.lines[k - 1].wrapped;
  }
  for (std::size_t m = 0; m < nmarks; ++m) {
    const Mark& mk = marks[m];
    Cursor& c = *mk.cursor;
    c.pending_wrap = mk.new_pending;
    c.past_edge = mk.new_past_edge;
    c.x = static_cast<std::uint16_t>(mk.new_col);
    c.y = 0;
    c.above = 0;
    if (mk.new_row >= nh) {
      c.y = static_cast<std::uint16_t>(mk.new_row - nh);
    } else if (m == 1) {
      // Content below pushed the row into the scrollback: the cursor that
      // leaving the alternate screen restores keeps to it there.
      c.above = static_cast<std::uint32_t>(nh - mk.new_row);
    } else {
      c.x = 0;
      c.pending_wrap = c.past_edge = false;
    }
  }
}

void Grid::resize_height(std::uint16_t nr) {
  Screen& s = screens[0];
  const std::size_t h = hist(s);
  if (nr < rows) {
    const std::size_t below = rows - 1u - s.cur.y;
    const std::size_t drop = std::min<std::size_t>(below, rows - nr);
    s.lines.erase(s.lines.end() - static_cast<std::ptrdiff_t>(drop), s.lines.end());
  }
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
  s.cur.y = static_cast<std::uint16_t>(h + s.cur.y - nh);
  if (active == 1) {
    // The cursor that leaving the alternate screen restores keeps to its row,
    // in the scrollback too.
    const std::size_t row = s.saved.above > 0 ? h - std::min<std::size_t>(h, s.saved.above)
                                              : std::min(h + s.saved.y, s.lines.size() - 1);
    s.saved.above = static_cast<std::uint32_t>(row < nh ? nh - row : 0);
    s.saved.y = static_cast<std::uint16_t>(row < nh ? 0 : row - nh);
  }
}

void Grid::resize_plain(Screen& s, std::uint16_t nc, std::uint16_t nr) {
  const std::uint16_t oc = cols;
  std::size_t h = hist(s);
  Cursor& c = s.cur;
  if (nr < rows) {
    int drop_top = std::max(0, static_cast<int>(c.y) - (nr - 1));
    for (int k = 0; k < drop_top; ++k) s.lines.erase(s.lines.begin() + static_cast<std::ptrdiff_t>(h));
    c.y = static_cast<std::uint16_t>(c.y - drop_top);
    while (s.lines.size() > h + nr) s.lines.pop_back();
  }
  while (s.lines.size() < h + nr) s.lines.emplace_back();
  c.y = std::min<std::uint16_t>(c.y, nr - 1);
  if (nc != oc) {
    // The cursor's column as tmux counts it, one past the edge while a wrap
    // is pending: past a narrower edge it waits to wrap there, and a wider
    // one puts it after the character it waited on, where the next one goes.
    std::size_t col = c.x + (c.pending_wrap ? 1u : 0u);
    // At one column, waiting on a wide character's second column: after the
    // character, in its row.
    if (oc == 1 && c.pending_wrap && c.y > 0 && s.lines[h + c.y].cells[0].width() == CellWidth::SpacerHead) {
      const Row& above = s.lines[h + c.y - 1u];
      if (above.wrapped && above.cells[0].width() == CellWidth::Wide) {
        --c.y;
        col = 2;
      }
    }
    c.x = static_cast<std::uint16_t>(std::min<std::size_t>(col, nc - 1u));
    c.pending_wrap = col >= nc;
  }
  c.past_edge = false;
  for (std::size_t k = h; k < s.lines.size(); ++k) {
    Row& r = s.lines[k];
    if (r.cells.size() > nc) {
      r.cells.resize(nc);
      if (r.cells[nc - 1].width() == CellWidth::Wide) r.cells[nc - 1] = Cell{};
      r.wrapped = false;
    }
    r.cells.resize(nc);
  }
  if (nc <= oc) return;
  // The edge the rows were cut at is gone: a column a wide character skipped
  // there is a blank one, and at one column a wide character gets its second
  // column back in its row. The row that held that column is left blank, and
  // the line goes on through it only where it went on past it.
  for (std::size_t k = h; k < s.lines.size(); ++k) {
    Row& r = s.lines[k];
    Cell& edge = r.cells[oc - 1u];
    if (edge.width() == CellWidth::SpacerHead) edge = Cell{};
    if (oc == 1 && edge.width() == CellWidth::Wide) {
      r.cells[1] = Cell::make(0, edge.attr, CellWidth::SpacerTail);
      // (The last row's wrap leads nowhere.)
      if (r.wrapped && k + 1 < s.lines.size() && s.lines[k + 1].cells[0].width() == CellWidth::SpacerHead)
        r.wrapped = k + 2 < s.lines.size() && s.lines[k + 1].wrapped;
    }
  }
}

void Grid::resize(std::uint16_t nc, std::uint16_t nr) {
  if (nr != rows) resize_height(nr);
  if (screens[1].exists) resize_plain(screens[1], nc, nr);
  rows = nr;
  if (nc != cols) reflow_primary(nc);
  cols = nc;
  for (auto& s : screens) {
    s.saved.x = std::min<std::uint16_t>(s.saved.x, nc - 1);
    s.saved.y = std::min<std::uint16_t>(s.saved.y, nr - 1);
  }
  trim_history(screens[0]);
  collect();
}

}  // namespace orvel::vt::detail
