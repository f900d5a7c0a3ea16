#include "orvel-agent-protocol/text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace orvel::agent_protocol {

bool is_unicode_white_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

namespace {

// Decodes the well-formed UTF-8 character starting at s[i]; returns its
// length, or 0 when the bytes there are not a well-formed character.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) { cp = c; return 1; }
  std::size_t len;
  char32_t v;
  char32_t min;
  if (c >= 0xC2 && c <= 0xDF) { len = 2; v = c & 0x1F; min = 0x80; }
  else if (c >= 0xE0 && c <= 0xEF) { len = 3; v = c & 0x0F; min = 0x800; }
  else if (c >= 0xF0 && c <= 0xF4) { len = 4; v = c & 0x07; min = 0x10000; }
  else return 0;
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  cp = v;
  return len;
}

}  // namespace

std::string_view trim_unicode(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    char32_t cp;
    std::size_t len = decode_at(text, start, cp);
    if (len == 0 || !is_unicode_white_space(cp)) break;
    start += len;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Step back over at most three continuation bytes to the lead byte.
    std::size_t lead = end - 1;
    while (lead > start && end - lead < 4 &&
           (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80)
      --lead;
    char32_t cp;
    std::size_t len = decode_at(text, lead, cp);
    if (len != end - lead || !is_unicode_white_space(cp)) break;
    end = lead;
  }
  return text.substr(start, end - start);
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp;
    std::size_t len = decode_at(text, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

namespace {

// Length of the ill-formed subpart that starts at s[i] (at least 1).
std::size_t ill_formed_length(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) need = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t k = 1;
  for (; k < need && i + k < s.size(); ++k) {
    unsigned char t = b(i + k);
    if (k == 1 ? (t < lo || t > hi) : (t & 0xC0) != 0x80) break;
  }
  return k;
}

}  // namespace

std::string_view valid_utf8(std::string_view text, std::string& storage) {
  if (is_valid_utf8(text)) return text;
  storage.clear();
  storage.reserve(text.size() + 8);
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp;
    std::size_t len = decode_at(text, i, cp);
    if (len != 0) {
      storage.append(text.substr(i, len));
      i += len;
    } else {
      storage.append("\xEF\xBF\xBD");
      i += ill_formed_length(text, i);
    }
  }
  return storage;
}

std::string plain_decimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  std::size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  int exp = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (digits == "0") {
    out += "0";
    return out;
  }
  // digits = d0 d1 d2 ..., value = d0.d1d2... x 10^exp
  if (exp >= 0) {
    std::size_t int_len = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
    } else {
      out += digits.substr(0, int_len);
      out += '.';
      out += digits.substr(int_len);
    }
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  }
  return out;
}

}  // namespace orvel::agent_protocol
