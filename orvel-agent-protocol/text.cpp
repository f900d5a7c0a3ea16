#include "orvel-agent-protocol/text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "os/utf8.h"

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

std::string_view trim_unicode(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const os::Utf8Char c = os::decode_utf8(text, start);
    if (!c.valid || !is_unicode_white_space(c.cp)) break;
    start += c.size;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Step back over at most three continuation bytes to the lead byte.
    std::size_t lead = end - 1;
    while (lead > start && end - lead < 4 &&
           (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80)
      --lead;
    const os::Utf8Char c = os::decode_utf8(text.substr(0, end), lead);
    if (!c.valid || c.size != end - lead || !is_unicode_white_space(c.cp)) break;
    end = lead;
  }
  return text.substr(start, end - start);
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
