#include "repaint-serializer/pen.h"

#include <fmt/core.h>

#include <optional>

namespace orvel::repaint {
namespace {

std::optional<std::uint8_t> palette_index_of(const Rgb& rgb, const Palette& palette) {
  for (std::size_t i = 0; i < palette.size(); ++i) {
    if (palette[i] == rgb) return static_cast<std::uint8_t>(i);
  }
  return std::nullopt;
}

Colour normalised(const Colour& c, const Palette& palette) {
  if (c.kind == Colour::Kind::Rgb) {
    if (auto idx = palette_index_of(c.rgb, palette)) return Colour::palette(*idx);
  }
  return c;
}

void push(std::string& out, std::string_view param) {
  if (!out.empty()) out.push_back(';');
  out.append(param);
}

void push_number(std::string& out, unsigned value) {
  if (!out.empty()) out.push_back(';');
  fmt::format_to(std::back_inserter(out), "{}", value);
}

bool flags_and_underline_equal(const Pen& a, const Pen& b) {
  return a.underline == b.underline && colours_equal_as_stored(a.underline_color, b.underline_color) &&
         a.bold == b.bold &&
         a.italic == b.italic && a.faint == b.faint && a.blink == b.blink && a.inverse == b.inverse &&
         a.invisible == b.invisible && a.strikethrough == b.strikethrough && a.overline == b.overline;
}

const char* underline_code(vt::Underline style) {
  switch (style) {
    case vt::Underline::None: return "24";
    case vt::Underline::Single: return "4";
    case vt::Underline::Double: return "4:2";
    case vt::Underline::Curly: return "4:3";
    case vt::Underline::Dotted: return "4:4";
    case vt::Underline::Dashed: return "4:5";
  }
  return "4";
}

}  // namespace

bool colours_equal_as_stored(const Colour& a, const Colour& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Colour::Kind::Default: return true;
    case Colour::Kind::Palette: return a.index == b.index;
    case Colour::Kind::Rgb: return a.rgb == b.rgb;
  }
  return false;
}

bool colours_equal(const Colour& a, const Colour& b, const Palette& palette) {
  return colours_equal_as_stored(normalised(a, palette), normalised(b, palette));
}

bool pens_equal(const Pen& a, const Pen& b, const Palette& palette) {
  return colours_equal(a.fg, b.fg, palette) && colours_equal(a.bg, b.bg, palette) && flags_and_underline_equal(a, b);
}

void push_color_params(int base, const Colour& colour, const Palette& palette, std::string& out) {
  const Colour c = normalised(colour, palette);
  switch (c.kind) {
    case Colour::Kind::Default:
      push_number(out, static_cast<unsigned>(base + 9));
      return;
    case Colour::Kind::Palette:
      if (c.index < 8) {
        push_number(out, static_cast<unsigned>(base + c.index));
      } else if (c.index < 16) {
        push_number(out, static_cast<unsigned>(base + 60 + c.index - 8));
      } else {
        push_number(out, static_cast<unsigned>(base + 8));
        push(out, "5");
        push_number(out, c.index);
      }
      return;
    case Colour::Kind::Rgb:
      push_number(out, static_cast<unsigned>(base + 8));
      push(out, "2");
      push_number(out, c.rgb.r);
      push_number(out, c.rgb.g);
      push_number(out, c.rgb.b);
      return;
  }
}

std::string sgr_style_diff(const Pen& target, const Pen& current, const Palette& palette) {
  std::string out;
  if (pens_equal(target, current, palette)) return out;
  static const Pen kDefault{};
  if (pens_equal(target, kDefault, palette)) {
    // Unreachable with current == default (equal pens above), kept for clarity.
    if (!pens_equal(current, kDefault, palette)) out.push_back('0');
    return out;
  }
  if (!colours_equal(target.fg, current.fg, palette)) push_color_params(30, target.fg, palette, out);
  if (!colours_equal(target.bg, current.bg, palette)) push_color_params(40, target.bg, palette, out);
  if (flags_and_underline_equal(target, current)) return out;

  if (target.inverse != current.inverse) push(out, target.inverse ? "7" : "27");
  if (target.bold != current.bold || target.faint != current.faint) {
    if (current.bold || current.faint) push(out, "22");
    if (target.bold) push(out, "1");
    if (target.faint) push(out, "2");
  }
  const bool both_none = target.underline == vt::Underline::None && current.underline == vt::Underline::None;
  const bool colour_differs = !colours_equal_as_stored(target.underline_color, current.underline_color);
  const bool style_written = !both_none && (target.underline != current.underline || colour_differs);
  if (style_written) push(out, underline_code(target.underline));
  if (style_written || colour_differs) {
    const Colour& uc = target.underline_color;
    if (uc.kind == Colour::Kind::Palette) {
      push(out, fmt::format("58:5:{}", uc.index));
    } else if (uc.kind == Colour::Kind::Rgb) {
      push(out, fmt::format("58:2::{}:{}:{}", uc.rgb.r, uc.rgb.g, uc.rgb.b));
    } else if (colour_differs) {
      // Without this the receiving pen would keep the old underline colour.
      push(out, "59");
    }
  }
  if (target.overline != current.overline) push(out, target.overline ? "53" : "55");
  if (target.blink != current.blink) push(out, target.blink ? "5" : "25");
  if (target.invisible != current.invisible) push(out, target.invisible ? "8" : "28");
  if (target.italic != current.italic) push(out, target.italic ? "3" : "23");
  if (target.strikethrough != current.strikethrough) push(out, target.strikethrough ? "9" : "29");
  return out;
}

std::string write_sgr(const Pen& pen, const Palette& palette) {
  std::string params = sgr_style_diff(pen, Pen{}, palette);
  if (params.empty()) return params;
  return "\x1b[" + params + "m";
}

}  // namespace orvel::repaint
