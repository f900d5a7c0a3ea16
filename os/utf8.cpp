#include "os/utf8.h"

#include <cstring>

namespace orvel::os {

std::string_view trim_white_space_start(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const Utf8Char c = decode_utf8(text, start);
    if (!c.valid || !is_white_space(c.cp)) break;
    start += c.size;
  }
  return text.substr(start);
}

std::string_view trim_white_space_end(std::string_view text) {
  while (!text.empty()) {
    const Utf8Char c = decode_last_utf8(text);
    if (!c.valid || !is_white_space(c.cp)) break;
    text.remove_suffix(c.size);
  }
  return text;
}

bool is_valid_utf8(std::string_view text) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // ASCII eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, text.data() + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Char c = decode_utf8(text, i);
    if (!c.valid) return false;
    i += c.size;
  }
  return true;
}

std::string_view valid_utf8(std::string_view text, std::string& storage) {
  if (is_valid_utf8(text)) return text;
  storage.clear();
  storage.reserve(text.size() + 8);
  std::size_t i = 0;
  while (i < text.size()) {
    const Utf8Char c = decode_utf8(text, i);
    if (c.valid) {
      storage.append(text.substr(i, c.size));
    } else {
      storage.append("\xEF\xBF\xBD");
    }
    i += c.size;
  }
  return storage;
}

std::string to_valid_utf8(std::string_view text) {
  std::string storage;
  const std::string_view v = valid_utf8(text, storage);
  return v.data() == storage.data() ? std::move(storage) : std::string(v);
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t n = max_bytes;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

}  // namespace orvel::os
