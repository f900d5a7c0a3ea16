// Writes the rows of one screen as bytes that redraw them in a fresh terminal.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "repaint-serializer/pen.h"

namespace orvel::repaint {

struct Cell {
  std::string text;                 // grapheme as UTF-8; empty for blanks and spacers
  std::optional<std::string> link;  // hyperlink target
  Pen pen;
  std::uint16_t width = 1;          // 1 narrow, 2 wide, 0 spacer
  bool skipped = false;             // a blank last column a wrapping wide character skipped

  bool is_spacer() const { return width == 0; }
  bool is_blank() const { return width != 0 && text.empty(); }
  bool has_content() const { return !text.empty() || width == 0; }
};

struct Row {
  std::vector<Cell> cells;
  bool continuation = false;  // soft-wrapped into from the row above
};

struct CursorRecord {
  Pen pen;
  std::uint16_t col = 0;
  std::uint16_t row = 0;
  std::uint64_t rows_above = 0;  // scrollback rows above the screen's first row
  // The next character wraps (active screen only). No cursor move can recreate
  // that: `wrap_cell`, the cell that ends in the cursor's column, is written again.
  bool pending_wrap = false;
  Cell wrap_cell;
};

// A link target as it may be written inside OSC 8: characters below 32 and
// DEL removed (they would end or corrupt the sequence). Empty means no link.
std::optional<std::string> sanitize_link(std::string_view target);

// Writes `cell` where the receiving cursor stands (at the cell's first column)
// and makes its pen `pen`; a blank becomes a space with its background. Used to
// leave the cursor waiting to wrap after a character in the last column.
void write_cell_again(std::string& out, const Cell& cell, Pen& pen, const Palette& palette);

// Writes `cell` again so that it ends in column `col` of `row` (0-based, as the
// receiver addresses the cursor) with the wrap pending there, where no margin
// makes text wrap: a right margin is set at that column for the write and
// reset after, leaving mode 69 as `lr_mode`. False, writing nothing, in the
// first column, where no right margin can be.
bool write_cell_at_margin(std::string& out, unsigned row, unsigned col, const Cell& cell, bool lr_mode, Pen& pen,
                          const Palette& palette);

// Rows are handed in one at a time, from the top of the scrollback to the
// bottom of the screen, so a large scrollback never has to be held as cells.
class ScreenWriter {
 public:
  // `initial_pen` is the pen the receiving terminal has before this screen's bytes.
  ScreenWriter(std::uint16_t cols, std::uint16_t rows, std::uint64_t total_rows, const Palette& palette,
               const Pen& initial_pen = Pen{});

  void add_row(const Row& row);
  // The same for a row as the emulator gives it, where `convert` makes the
  // writer's cell of the cell at an index. It is asked only for cells that
  // need more than their byte (text beyond one ASCII character, colours and
  // pens other than the one in force, links, wide characters) and for the
  // first and last two, so a row of plain text costs little more than its bytes.
  using ConvertCell = std::function<void(std::size_t index, Cell& out)>;
  void add_row(const vt::RowBuffer& row, const ConvertCell& convert);
  // The same for a plain scrollback row, which needs no conversion at all.
  void add_row(const vt::PlainRow& row);
  std::string finish(const CursorRecord& cursor);
  // The receiving terminal's pen after the stream of finish().
  const Pen& final_pen() const { return current_; }

 private:
  struct Position {
    std::uint64_t row = 0;
    std::uint64_t col = 0;
  };
  struct Tail {  // what the separator after a finished row needs of it
    std::uint64_t pending = 0;
    bool has_last = false;
    bool last_has_content = false;
    bool last_skipped = false;
    Colour last_bg;
    bool has_second_last = false;
    bool second_last_blank = false;
    Colour second_last_bg;
  };

  // Before a row's cells, with its first cell (none for an empty row).
  void begin_row(bool continuation, const Cell* first);
  // One cell in column `col`; a wide character covers the columns before
  // `covered_until`, whatever they hold.
  void add_cell(const Cell& cell, std::uint64_t col, std::uint64_t& covered_until);
  // After a row's cells, with its last two (none where the row is shorter).
  void end_row(const Cell* last, const Cell* second_last);
  // The cells of a row from `cells` (screen_writer.cpp), the plain ones
  // written without a Cell.
  template <class Cells>
  void add_cells(bool continuation, const Cells& cells);
  void write_separator(bool continuation, const Cell* first);
  // After a wide character at one column, the row that follows (with its
  // first cell, null where it starts a line) is where the receiver put the
  // character's second column: made what the row shows. True when that is
  // the separator.
  bool after_wide_alone(bool continuation, const Cell* first);
  // Undoes the second column of the wide character at [wide_at_, wide_end_)
  // where no row of it follows: `last` when its row is the screen's last.
  // True when the receiver's cursor is then at the start of the next row.
  bool keep_wide_alone(bool last);
  void flush_pending();
  void write_link(const std::optional<std::string>& link);
  void open_sgr(const std::string& params, const Pen& pen);
  void set_pen(const Pen& pen);
  void clear_background();
  bool bg_differs_from_default(const Pen& pen) const;

  std::uint16_t cols_;
  std::uint16_t rows_;
  std::uint64_t total_rows_;
  const Palette& palette_;

  // Rows and separators in order, in one buffer; row_ends_[r] is where row r's
  // own output ends (its separator follows), so trailing rows can be cut off.
  std::string out_;
  std::vector<std::size_t> row_ends_;
  Pen current_;
  std::optional<std::string> link_;
  std::uint64_t pending_ = 0;
  Position cursor_;
  Position content_end_;
  std::uint64_t row_index_ = 0;
  // Where the last text cell's output ends, and its text: text written right
  // after it may join its cluster.
  std::size_t text_end_ = std::string::npos;
  std::string last_text_;
  bool have_previous_ = false;
  Tail tail_;
  // One column: the last row written holds a wide character, at [wide_at_,
  // wide_end_) of out_, whose second column the receiver put in the next row
  // (a spacer head, the cursor waiting to wrap there).
  bool second_column_ = false;
  // The receiver waits to wrap before that character: it wraps into its row.
  bool wide_wraps_ = false;
  std::size_t wide_at_ = 0;
  std::size_t wide_end_ = 0;
  // The row being written is that second column: its cell is there already.
  bool on_second_column_ = false;
  // The receiver's row being written continues the one above (it wrapped into it).
  bool row_continues_ = false;
};

}  // namespace orvel::repaint
