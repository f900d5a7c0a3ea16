#include "daemon/detection/text.h"

namespace orvel::daemon::detection {

void append_collapsed(std::string& out, std::string_view s) {
  bool first = true;
  std::size_t i = 0;
  while (i < s.size()) {
    // Skip white space, then take one word.
    std::size_t j = i;
    if (is_white_space(next_code_point(s, j))) {
      i = j;
      continue;
    }
    const std::size_t word = i;
    while (i < s.size()) {
      std::size_t k = i;
      if (is_white_space(next_code_point(s, k))) break;
      i = k;
    }
    if (!first) out.push_back(' ');
    out.append(s.substr(word, i - word));
    first = false;
  }
}

std::string ascii_lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::size_t find_lowered(std::string_view haystack, std::string_view needle, std::size_t from) {
  if (needle.empty()) return from <= haystack.size() ? from : std::string_view::npos;
  if (needle.size() > haystack.size()) return std::string_view::npos;
  const char first = needle[0];
  for (std::size_t i = from; i + needle.size() <= haystack.size(); ++i) {
    if (ascii_lower(haystack[i]) != first) continue;
    std::size_t k = 1;
    while (k < needle.size() && ascii_lower(haystack[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

bool contains_lowered(std::string_view haystack, std::string_view lowered_needle) {
  return find_lowered(haystack, lowered_needle) != std::string_view::npos;
}

std::size_t count_code_points(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += code_point_length(s, i)) ++n;
  return n;
}

std::size_t prefix_bytes(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  while (n > 0 && i < s.size()) {
    i += code_point_length(s, i);
    --n;
  }
  return i;
}

}  // namespace orvel::daemon::detection
