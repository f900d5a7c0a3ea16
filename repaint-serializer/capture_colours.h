// Test support: the repaint writes an RGB colour that equals an entry of the
// default palette as that entry, which looks the same. Captures keep the two
// apart, so the original's are rewritten the same way before comparing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "testing/tmux_harness.h"

namespace orvel::repaint {

inline void palette_equal_colours_as_indices(test_support::tmux::Capture& capture) {
  const vt::Palette palette = vt::default_palette();
  auto fix = [&](vt::Color& c) {
    if (c.kind != vt::Color::Kind::Rgb) return;
    for (std::size_t i = 0; i < palette.size(); ++i) {
      if (palette[i] == c.rgb) {
        c = vt::Color::palette(static_cast<std::uint8_t>(i));
        return;
      }
    }
  };
  for (auto* rows : {&capture.primary, &capture.alternate}) {
    for (auto& row : *rows) {
      for (auto& cell : row.cells) {
        fix(cell.style.fg);
        fix(cell.style.bg);
      }
    }
  }
}

}  // namespace orvel::repaint
