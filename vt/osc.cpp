// Operating system commands: title, hyperlinks, palette and dynamic colours.
#include <fmt/format.h>

#include <algorithm>

#include "vt/emulator.h"
#include "os/utf8.h"

namespace orvel::vt {

namespace {

// Text for the title and link targets: valid UTF-8 without control characters.
std::string sanitize_utf8(std::string_view in) {
  std::string out = os::to_valid_utf8(in);
  std::erase_if(out, [](char ch) { return (ch >= 0 && ch < 0x20) || ch == 0x7f; });
  return out;
}

std::string color_spec(Rgb c) {
  return fmt::format("rgb:{:02x}{:02x}/{:02x}{:02x}/{:02x}{:02x}", c.r, c.r, c.g, c.g, c.b, c.b);
}

int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// "rgb:r/g/b" with 1 to 4 hex digits a component, or "#rgb" with 1 to 4 digits.
bool parse_color(std::string_view s, Rgb& out) {
  auto scale = [&](std::string_view h, int& v) {
    if (h.empty() || h.size() > 4) return false;
    unsigned acc = 0;
    for (char ch : h) {
      int d = hex_value(ch);
      if (d < 0) return false;
      acc = acc * 16 + static_cast<unsigned>(d);
    }
    unsigned maxv = (1u << (4 * h.size())) - 1;
    v = static_cast<int>((acc * 255 + maxv / 2) / maxv);
    return true;
  };
  if (s.starts_with("rgb:")) {
    s.remove_prefix(4);
    int v[3];
    for (int k = 0; k < 3; ++k) {
      auto slash = s.find('/');
      std::string_view part = k < 2 ? s.substr(0, slash) : s;
      if (k < 2 && slash == std::string_view::npos) return false;
      if (!scale(part, v[k])) return false;
      if (k < 2) s.remove_prefix(slash + 1);
    }
    out = {static_cast<std::uint8_t>(v[0]), static_cast<std::uint8_t>(v[1]), static_cast<std::uint8_t>(v[2])};
    return true;
  }
  if (s.starts_with("#")) {
    s.remove_prefix(1);
    if (s.empty() || s.size() % 3 != 0 || s.size() > 12) return false;
    std::size_t n = s.size() / 3;
    int v[3];
    for (int k = 0; k < 3; ++k) {
      // #rgb means r0 g0 b0: the digits are the high ones
      std::string_view part = s.substr(k * n, n);
      unsigned acc = 0;
      for (char ch : part) {
        int d = hex_value(ch);
        if (d < 0) return false;
        acc = acc * 16 + static_cast<unsigned>(d);
      }
      int shift = static_cast<int>(n) * 4 - 8;
      v[k] = shift >= 0 ? static_cast<int>(acc >> shift) : static_cast<int>(acc << -shift);
    }
    out = {static_cast<std::uint8_t>(v[0]), static_cast<std::uint8_t>(v[1]), static_cast<std::uint8_t>(v[2])};
    return true;
  }
  return false;
}

// A palette index of at most three digits; -1 otherwise.
int palette_index(std::string_view idx) {
  if (idx.empty() || idx.size() > 3) return -1;
  int n = 0;
  for (char ch : idx) {
    if (ch < '0' || ch > '9') return -1;
    n = n * 10 + (ch - '0');
  }
  return n <= 255 ? n : -1;
}

}  // namespace

void Terminal::Impl::osc_dispatch(std::string_view s, bool bel) {
  std::size_t semi = s.find(';');
  std::string_view num = s.substr(0, semi);
  std::string_view rest = semi == std::string_view::npos ? std::string_view{} : s.substr(semi + 1);
  int code = -1;
  if (!num.empty() && num.size() <= 4 &&
      std::all_of(num.begin(), num.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    code = 0;
    for (char ch : num) code = code * 10 + (ch - '0');
  }
  const char* term = bel ? "\x07" : "\x1b\\";
  switch (code) {
    case 0:
    case 2:
      if (semi != std::string_view::npos) title = os::utf8_prefix(sanitize_utf8(rest), 1024);
      break;
    case 4: {
      // pairs of index;spec
      while (!rest.empty()) {
        std::size_t a = rest.find(';');
        if (a == std::string_view::npos) break;
        std::string_view idx = rest.substr(0, a);
        rest.remove_prefix(a + 1);
        std::size_t b = rest.find(';');
        std::string_view spec = rest.substr(0, b);
        rest = b == std::string_view::npos ? std::string_view{} : rest.substr(b + 1);
        int n = palette_index(idx);
        if (n < 0) continue;
        if (spec == "?") {
          reply(fmt::format("\x1b]4;{};{}{}", n, color_spec(palette[n]), term));
        } else {
          Rgb c;
          if (parse_color(spec, c)) palette[n] = c;
        }
      }
      break;
    }
    case 8: {
      // 8;params;uri — an empty uri ends the link
      std::size_t b = rest.find(';');
      if (semi == std::string_view::npos || b == std::string_view::npos) break;
      grid.maybe_collect();
      grid.set_link(sanitize_utf8(rest.substr(b + 1)));
      break;
    }
    case 10:
    case 11:
    case 12: {
      // each following spec applies to the next dynamic colour
      int which = code;
      while (semi != std::string_view::npos && which <= 12) {
        std::size_t b = rest.find(';');
        std::string_view spec = rest.substr(0, b);
        Rgb& target = which == 10 ? fg_default : which == 11 ? bg_default : cursor_color;
        if (spec == "?") {
          reply(fmt::format("\x1b]{};{}{}", which, color_spec(target), term));
        } else {
          Rgb c;
          if (parse_color(spec, c)) target = c;
        }
        if (b == std::string_view::npos) break;
        rest.remove_prefix(b + 1);
        ++which;
      }
      break;
    }
    case 104: {
      Palette d = default_palette();
      if (rest.empty()) {
        palette = d;
        break;
      }
      while (true) {
        std::size_t b = rest.find(';');
        int n = palette_index(rest.substr(0, b));
        if (n >= 0) palette[n] = d[n];
        if (b == std::string_view::npos) break;
        rest.remove_prefix(b + 1);
      }
      break;
    }
    case 110: fg_default = {255, 255, 255}; break;
    case 111: bg_default = {0, 0, 0}; break;
    case 112: cursor_color = {255, 255, 255}; break;
    default:
      break;  // OSC 1, 7, 9, 52, 133, ... have no effect on the screen
  }
}

}  // namespace orvel::vt
