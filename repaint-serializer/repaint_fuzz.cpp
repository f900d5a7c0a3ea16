// Any output, any size: serialising never fails or crashes, the stream is
// valid UTF-8, and repainting is stable (a repaint of the repainted terminal
// shows the same text).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "repaint-serializer/repaint.h"

namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    if (c >= 0x80) {
      if ((c & 0xE0) == 0xC0) n = 1;
      else if ((c & 0xF0) == 0xE0) n = 2;
      else if ((c & 0xF8) == 0xF0) n = 3;
      else return false;
    }
    if (i + n >= s.size() && n > 0) return false;
    for (std::size_t k = 1; k <= n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto cols = static_cast<std::uint16_t>(1 + data[0] % 40);
  const auto rows = static_cast<std::uint16_t>(1 + data[1] % 12);
  const std::string_view output(reinterpret_cast<const char*>(data + 2), size - 2);

  auto original = orvel::vt::Terminal::create(cols, rows, 64 * 1024);
  if (!original) std::abort();
  original->write(output);
  auto repaint = orvel::repaint::serialize_terminal_repaint(*original);
  if (!repaint || !valid_utf8(repaint->stream)) std::abort();

  // Repainting the repainted terminal gives the same screen text: what the
  // stream wrote is what a second stream writes.
  auto copy = orvel::vt::Terminal::create(cols, rows, 64 * 1024);
  if (!copy) std::abort();
  copy->write(repaint->stream);
  auto again = orvel::repaint::serialize_terminal_repaint(*copy);
  if (!again || !valid_utf8(again->stream)) std::abort();
  auto copy2 = orvel::vt::Terminal::create(cols, rows, 64 * 1024);
  if (!copy2) std::abort();
  copy2->write(again->stream);
  if (copy->active_screen() != copy2->active_screen()) std::abort();
  orvel::vt::RowBuffer a, b;
  for (std::uint16_t r = 0; r < rows; ++r) {
    if (!copy->read_screen_row(r, a) || !copy2->read_screen_row(r, b)) std::abort();
    if (a.utf8() != b.utf8()) std::abort();
  }
  return 0;
}
