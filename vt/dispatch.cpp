// The controls, escape and CSI sequences the parser dispatches, SGR and the
// reports sent back to the program.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "vt/emulator.h"

namespace orvel::vt {

using detail::Charset;

void Terminal::Impl::execute(unsigned char b) {
  switch (b) {
    case 0x07: break;
    case 0x08: last_valid = false; cursor_left(1); break;
    case 0x09: last_valid = false; tab_forward(1); break;
    case 0x0A: case 0x0B: case 0x0C: last_valid = false; linefeed(); break;
    case 0x0D: last_valid = false; carriage_return(); break;
    case 0x0E: cur().gl = 1; break;
    case 0x0F: cur().gl = 0; break;
    default: break;
  }
}

void Terminal::Impl::esc_dispatch(const Sequence& seq, unsigned char f) {
  last_valid = false;
  if (seq.ninter == 1) {
    char in = seq.inter[0];
    if (in == '#' && f == '8') {
      decaln();
      return;
    }
    int slot = in == '(' ? 0 : in == ')' ? 1 : in == '*' ? 2 : in == '+' ? 3 : -1;
    if (slot >= 0) cur().g[slot] = f == '0' ? Charset::DecSpecial : Charset::Ascii;
    return;
  }
  if (seq.ninter > 1) return;
  switch (f) {
    case '7': save_cursor(); break;
    case '8': restore_cursor(); break;
    case 'D': index(); break;
    case 'E': carriage_return(); index(); break;
    case 'M': reverse_index(); break;
    case 'H': tabs[cur().x] = 1; break;
    case 'c': init(cols(), rows()); break;
    case '=': m_keypad = true; break;
    case '>': m_keypad = false; break;
    default: break;  // ESC \ (ST) and the rest
  }
}

// REP: at most the rest of the row, as other terminals do, so that a few bytes
// cannot ask for unbounded work.
void Terminal::Impl::repeat(int n) {
  if (!rep_valid) return;
  n = std::min(n, cols() - cur().x);
  char32_t cp = rep_cp;
  if (cp < 0x7f && cur().g[cur().gl] == Charset::Ascii && !m_insert) {
    unsigned char buf[256];
    std::memset(buf, static_cast<int>(cp), sizeof buf);
    while (n > 0) {
      int k = std::min(n, 256);
      print_ascii(buf, static_cast<std::size_t>(k));
      n -= k;
    }
    return;
  }
  Charset save = cur().g[cur().gl];
  cur().g[cur().gl] = Charset::Ascii;  // already mapped
  for (int k = 0; k < n; ++k) print(cp);
  cur().g[cur().gl] = save;
}

void Terminal::Impl::csi_dispatch(const Sequence& seq, unsigned char f) {
  last_valid = false;
  // SGR first: programs send it more than anything else.
  if (f == 'm' && seq.priv == 0 && seq.ninter == 0) {
    sgr(seq);
    return;
  }
  grid.maybe_collect();
  Cursor& c = cur();
  auto param = [&](std::size_t i, std::uint16_t def) { return seq.param(i, def); };
  if (seq.ninter > 0) {
    char in = seq.inter[0];
    if (seq.ninter == 1 && in == ' ' && f == 'q' && seq.priv == 0) {
      cursor_shape = static_cast<std::uint8_t>(std::min<int>(param(0, 0), 6));
    } else if (seq.ninter == 1 && in == '!' && f == 'p' && seq.priv == 0) {
      soft_reset();
    } else if (seq.ninter == 1 && in == '$' && f == 'p') {
      if (seq.priv == '?') report_mode(param(0, 0), false);
      else if (seq.priv == 0) report_mode(param(0, 0), true);
    }
    return;
  }
  if (seq.priv == '?') {
    switch (f) {
      case 'h':
      case 'l':
        for (std::size_t i = 0; i < seq.nparams; ++i)
          if (seq.params[i] < 0x8000 && is_known_mode(seq.params[i])) apply_mode(seq.params[i], f == 'h');
        break;
      case 'J': erase_display(param(0, 0)); break;
      case 'K': erase_line(param(0, 0)); break;
      case 'n':
        if (param(0, 0) == 6) {
          int row = c.y + 1 - (c.origin ? top : 0);
          int col = c.x + 1 - (c.origin ? left : 0);
          reply(fmt::format("\x1b[?{};{}R", row, col));
        }
        break;
      default: break;
    }
    return;
  }
  if (seq.priv == '>') {
    if (f == 'c' && param(0, 0) == 0) reply("\x1b[>1;10;0c");
    return;
  }
  if (seq.priv != 0) return;
  switch (f) {
    case '@': insert_chars(param(0, 1)); break;
    case 'A': cursor_up(param(0, 1)); break;
    case 'B': cursor_down(param(0, 1)); break;
    case 'C': cursor_right(param(0, 1)); break;
    case 'D': cursor_left(param(0, 1)); break;
    case 'E': cursor_down(param(0, 1)); carriage_return(); break;
    case 'F': cursor_up(param(0, 1)); carriage_return(); break;
    case 'G':
    case '`':
      move_to(param(0, 1) - 1, c.origin ? c.y - top : c.y);
      break;
    case 'H':
    case 'f':
      move_to(param(1, 1) - 1, param(0, 1) - 1);
      break;
    case 'I': tab_forward(param(0, 1)); break;
    case 'J': erase_display(param(0, 0)); break;
    case 'K': erase_line(param(0, 0)); break;
    case 'L': insert_lines(param(0, 1)); break;
    case 'M': delete_lines(param(0, 1)); break;
    case 'P': delete_chars(param(0, 1)); break;
    case 'S': grid.scroll_up_region(top, bottom, left, right, param(0, 1)); break;
    case 'T':
      if (seq.nparams <= 1) grid.scroll_down_region(top, bottom, left, right, param(0, 1));
      break;
    case 'X': erase_chars(param(0, 1)); break;
    case 'Z': tab_back(param(0, 1)); break;
    case 'a': cursor_right(param(0, 1)); break;
    case 'b': repeat(param(0, 1)); break;
    case 'c':
      if (param(0, 0) == 0) reply("\x1b[?62;22c");
      break;
    case 'd': move_to(c.origin ? c.x - left : c.x, param(0, 1) - 1); break;
    case 'e': cursor_down(param(0, 1)); break;
    case 'g': {
      int how = param(0, 0);
      if (how == 0) tabs[c.x] = 0;
      else if (how == 3) std::fill(tabs.begin(), tabs.end(), 0);
      break;
    }
    case 'h':
    case 'l':
      for (std::size_t i = 0; i < seq.nparams; ++i)
        if (seq.params[i] == 4 || seq.params[i] == 20) apply_mode(ansi_mode(seq.params[i]), f == 'h');
      break;
    case 'm': sgr(seq); break;
    case 'n': {
      int what = param(0, 0);
      if (what == 5) {
        reply("\x1b[0n");
      } else if (what == 6) {
        int row = c.y + 1 - (c.origin ? top : 0);
        int col = c.x + 1 - (c.origin ? left : 0);
        reply(fmt::format("\x1b[{};{}R", row, col));
      }
      break;
    }
    case 'r': {
      int t = param(0, 1), b = param(1, rows());
      if (b > rows()) b = rows();
      if (t < b) {
        top = static_cast<std::uint16_t>(t - 1);
        bottom = static_cast<std::uint16_t>(b - 1);
        move_to(0, 0);
      }
      break;
    }
    case 's':
      if (m_lr_margins) {
        int l = param(0, 1), r = param(1, cols());
        if (r > cols()) r = cols();
        if (l < r) {
          left = static_cast<std::uint16_t>(l - 1);
          right = static_cast<std::uint16_t>(r - 1);
          move_to(0, 0);
        }
      } else {
        save_cursor();
      }
      break;
    case 't': {
      int op = param(0, 0);
      if (op == 18) reply(fmt::format("\x1b[8;{};{}t", rows(), cols()));
      else if (op == 14 && width_px && height_px) reply(fmt::format("\x1b[4;{};{}t", height_px, width_px));
      else if (op == 16 && width_px && height_px)
        reply(fmt::format("\x1b[6;{};{}t", height_px / rows(), width_px / cols()));
      break;
    }
    case 'u': restore_cursor(); break;
    default: break;
  }
}

// ---- SGR

namespace {

std::uint32_t sgr_palette(std::uint16_t v) {
  return detail::Attr::kPalette | static_cast<std::uint32_t>(std::min<std::uint16_t>(v, 255));
}

void set_flags(std::uint32_t& flags, std::uint32_t bits, bool on) { flags = on ? flags | bits : flags & ~bits; }

// What one SGR parameter without sub-parameters does to the pen; false for
// the extended colours.
[[gnu::always_inline]] inline bool simple_sgr(std::uint16_t p, std::uint32_t& fg, std::uint32_t& bg, std::uint32_t& ul,
                                          std::uint32_t& flags) {
  namespace flag = detail::attr_flag;
  switch (p) {
    case 0: fg = bg = ul = flags = 0; break;
    case 1: set_flags(flags, flag::kBold, true); break;
    case 2: set_flags(flags, flag::kFaint, true); break;
    case 3: set_flags(flags, flag::kItalic, true); break;
    case 4: flags = (flags & ~flag::kUnderline) | static_cast<std::uint32_t>(Underline::Single); break;
    case 5: case 6: set_flags(flags, flag::kBlink, true); break;
    case 7: set_flags(flags, flag::kInverse, true); break;
    case 8: set_flags(flags, flag::kInvisible, true); break;
    case 9: set_flags(flags, flag::kStrikethrough, true); break;
    case 21: flags = (flags & ~flag::kUnderline) | static_cast<std::uint32_t>(Underline::Double); break;
    case 22: set_flags(flags, flag::kBold | flag::kFaint, false); break;
    case 23: set_flags(flags, flag::kItalic, false); break;
    case 24: set_flags(flags, flag::kUnderline, false); break;
    case 25: set_flags(flags, flag::kBlink, false); break;
    case 27: set_flags(flags, flag::kInverse, false); break;
    case 28: set_flags(flags, flag::kInvisible, false); break;
    case 29: set_flags(flags, flag::kStrikethrough, false); break;
    case 38: case 48: case 58: return false;
    case 39: fg = 0; break;
    case 49: bg = 0; break;
    case 53: set_flags(flags, flag::kOverline, true); break;
    case 55: set_flags(flags, flag::kOverline, false); break;
    case 59: ul = 0; break;
    default:
      if (p >= 30 && p <= 37) fg = sgr_palette(p - 30);
      else if (p >= 40 && p <= 47) bg = sgr_palette(p - 40);
      else if (p >= 90 && p <= 97) fg = sgr_palette(p - 90 + 8);
      else if (p >= 100 && p <= 107) bg = sgr_palette(p - 100 + 8);
      break;
  }
  return true;
}

}  // namespace

void Terminal::Impl::sgr(const Sequence& seq) {
  // The pen is kept packed, as cells refer to it.
  using detail::Attr;
  namespace flag = detail::attr_flag;
  // Field by field: a struct written a field at a time and then read
  // whole stalls the processor.
  const Attr& pen = cur().pen;
  std::uint32_t fg = pen.fg, bg = pen.bg, ul = pen.ul, flags = pen.flags;
  const std::size_t nparams = seq.nparams;
  const std::uint16_t* params = seq.params;
  if (nparams == 0) {
    grid.set_pen(Attr{});
    return;
  }
  auto byte = [](std::uint16_t v) { return static_cast<std::uint32_t>(std::min<std::uint16_t>(v, 255)); };
  auto palette = [&](std::uint16_t v) { return Attr::kPalette | byte(v); };
  auto rgb = [&](std::uint16_t r, std::uint16_t g, std::uint16_t b) {
    return Attr::kRgb | byte(r) << 16 | byte(g) << 8 | byte(b);
  };
  // The colour that 38, 48 or 58 sets.
  auto set_color = [&](std::uint16_t which, std::uint32_t color) {
    if (which == 38) fg = color;
    else if (which == 48) bg = color;
    else ul = color;
  };
  if (seq.colon_mask == 0) {
    // Parameters separated by ';' only, the common form.
    for (std::size_t i = 0; i < nparams; ++i) {
      const std::uint16_t p = params[i];
      // A truecolor colour first: programs that colour every cell send it.
      if ((p == 38 || p == 48) && i + 4 < nparams && params[i + 1] == 2) {
        set_color(p, rgb(params[i + 2], params[i + 3], params[i + 4]));
        i += 4;
        continue;
      }
      if (simple_sgr(p, fg, bg, ul, flags)) continue;
      if (i + 1 >= nparams) break;
      if (params[i + 1] == 5) {
        if (i + 2 < nparams) set_color(p, palette(params[i + 2]));
        i += 2;
      } else if (params[i + 1] == 2) {
        if (i + 4 < nparams) set_color(p, rgb(params[i + 2], params[i + 3], params[i + 4]));
        i += 4;
      } else {
        i += 1;
      }
    }
    grid.set_pen(Attr{fg, bg, ul, flags, 0});
    return;
  }
  std::size_t i = 0;
  while (i < nparams) {
    // the group: params[i] and every sub-parameter joined to it by ':'
    std::size_t g_end = i;
    while (g_end < nparams && seq.colon_after(g_end)) ++g_end;
    std::size_t glen = g_end - i + 1;
    if (g_end >= nparams) glen = nparams - i;
    bool colon = glen > 1;
    std::uint16_t p = params[i];
    std::size_t next = i + glen;
    auto ext_color = [&] {
      // 38/48/58: 5;n or 2;r;g;b, colon or semicolon form
      if (colon) {
        if (glen >= 3 && params[i + 1] == 5) {
          set_color(p, palette(params[i + 2]));
        } else if (params[i + 1] == 2 && glen >= 5) {
          std::size_t b = glen >= 6 ? i + 3 : i + 2;
          set_color(p, rgb(params[b], params[b + 1], params[b + 2]));
        }
        return;
      }
      if (i + 1 >= nparams) return;
      if (params[i + 1] == 5) {
        if (i + 2 < nparams) set_color(p, palette(params[i + 2]));
        next = std::min(nparams, i + 3);
      } else if (params[i + 1] == 2) {
        if (i + 4 < nparams) set_color(p, rgb(params[i + 2], params[i + 3], params[i + 4]));
        next = std::min(nparams, i + 5);
      } else {
        next = std::min(nparams, i + 2);
      }
    };
    if (p == 4 && colon) {
      flags = (flags & ~flag::kUnderline) | (params[i + 1] <= 5 ? params[i + 1] : 1u);
    } else if (!simple_sgr(p, fg, bg, ul, flags)) {
      ext_color();
    }
    i = std::max(next, i + 1);
  }
  grid.set_pen(Attr{fg, bg, ul, flags, 0});
}

// ---- reports

void Terminal::Impl::report_mode(std::uint16_t n, bool ansi) {
  std::uint16_t key = ansi ? ansi_mode(n) : n;
  int v = 0;
  if (ansi ? (n == 4 || n == 20) : (is_known_mode(n) && n < 0x8000)) v = get_mode(key) ? 1 : 2;
  reply(fmt::format("\x1b[{}{};{}$y", ansi ? "" : "?", n, v));
}

}  // namespace orvel::vt
