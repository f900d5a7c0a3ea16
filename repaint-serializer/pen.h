// Colours, pens and the SGR sequences that turn one pen into another.
#pragma once

#include <string>

#include "vt/terminal.h"

namespace orvel::repaint {

using Rgb = vt::Rgb;
using Colour = vt::Color;
using Pen = vt::Style;
using Palette = vt::Palette;

// Equality as stored: an RGB colour never equals a palette index here.
bool colours_equal_as_stored(const Colour& a, const Colour& b);

// An RGB colour that equals a palette entry counts as the first such index;
// then default == default, index == index, RGB == RGB.
bool colours_equal(const Colour& a, const Colour& b, const Palette& palette);

// Foreground and background compared through the palette, the rest as stored.
bool pens_equal(const Pen& a, const Pen& b, const Palette& palette);

// Appends the parameters of one colour (base 30 foreground, 40 background),
// each preceded by ';' unless `out` is empty.
void push_color_params(int base, const Colour& colour, const Palette& palette, std::string& out);

// The SGR parameters, joined by ';', that turn `current` into `target`.
// Empty when nothing needs writing.
std::string sgr_style_diff(const Pen& target, const Pen& current, const Palette& palette);

// "\e[<params>m" from the default pen to `pen`, or "" for the default pen.
std::string write_sgr(const Pen& pen, const Palette& palette);

}  // namespace orvel::repaint
