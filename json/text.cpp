// Number and string texts shared by the writers and the error descriptions.

#include <utf8proc.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "json/read.h"
#include "json/writer.h"
#include "os/utf8.h"

namespace orvel::json {

namespace {

// Shortest round-trip digits of a finite, non-zero |v| and the decimal exponent of
// the first digit (v = d.ddd * 10^exp).
struct Digits {
  char d[24];
  int n;
  int exp;
};

Digits shortest_digits(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  Digits out{};
  const char* p = buf;
  if (*p == '-') ++p;
  out.d[out.n++] = *p++;
  if (*p == '.') {
    ++p;
    while (*p != 'e') out.d[out.n++] = *p++;
  }
  ++p;  // 'e'
  bool neg = *p == '-';
  ++p;
  int e = 0;
  while (p < r.ptr) e = e * 10 + (*p++ - '0');
  out.exp = neg ? -e : e;
  return out;
}

// Writes the float rule into buf (at least 40 bytes); returns the length.
size_t format_float(char* buf, double v, bool signed_exponent) {
  char* o = buf;
  if (std::signbit(v)) *o++ = '-';
  if (v == 0) {
    std::memcpy(o, "0.0", 3);
    return size_t(o + 3 - buf);
  }
  Digits dg = shortest_digits(v);
  int e = dg.exp;
  if (e >= -5 && e <= 15) {
    if (e >= dg.n - 1) {
      std::memcpy(o, dg.d, dg.n);
      o += dg.n;
      for (int k = 0; k < e - (dg.n - 1); ++k) *o++ = '0';
      *o++ = '.';
      *o++ = '0';
    } else if (e >= 0) {
      std::memcpy(o, dg.d, e + 1);
      o += e + 1;
      *o++ = '.';
      std::memcpy(o, dg.d + e + 1, dg.n - (e + 1));
      o += dg.n - (e + 1);
    } else {
      *o++ = '0';
      *o++ = '.';
      for (int k = 0; k < -e - 1; ++k) *o++ = '0';
      std::memcpy(o, dg.d, dg.n);
      o += dg.n;
    }
  } else {
    *o++ = dg.d[0];
    if (dg.n > 1) {
      *o++ = '.';
      std::memcpy(o, dg.d + 1, dg.n - 1);
      o += dg.n - 1;
    }
    *o++ = 'e';
    if (e < 0) *o++ = '-';
    else if (signed_exponent) *o++ = '+';
    auto r = std::to_chars(o, o + 8, e < 0 ? -e : e);
    o = r.ptr;
  }
  return size_t(o - buf);
}

}  // namespace

void write_f64(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[48];
  out.append(buf, format_float(buf, v, true));
}

std::string format_float_description(double v, FloatStyle style) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[48];
  return std::string(buf, format_float(buf, v, style == FloatStyle::SignedExponent));
}

std::string describe_u64(uint64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string describe_i64(int64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string describe_str(std::string_view s) { return "string " + debug_quote(s); }

namespace {
bool is_grapheme_extend(utf8proc_int32_t cp) {
  // Emoji modifiers extend grapheme clusters but are printable on their own.
  if (cp >= 0x1F3FB && cp <= 0x1F3FF) return false;
  return utf8proc_get_property(cp)->boundclass == UTF8PROC_BOUNDCLASS_EXTEND;
}
bool is_printable(utf8proc_int32_t cp) {
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return false;
    case UTF8PROC_CATEGORY_ZS:
      return cp == ' ';
    default:
      return true;
  }
}
void push_hex_escape(std::string& out, uint32_t cp) {
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, cp, 16);
  out += "\\u{";
  out.append(buf, r.ptr);
  out += '}';
}
}  // namespace

std::string debug_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\0': out += "\\0"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default:
          if (c < 0x20 || c == 0x7F) push_hex_escape(out, c);
          else out += char(c);
      }
      ++i;
      continue;
    }
    // Not UTF-8 never comes from a JSON text; the one policy applies (U+FFFD for each
    // maximal ill-formed subpart).
    const os::Utf8Char ch = os::decode_utf8(s, i);
    if (!ch.valid) out += "\xEF\xBF\xBD";
    else if (is_grapheme_extend(utf8proc_int32_t(ch.cp)) || !is_printable(utf8proc_int32_t(ch.cp))) push_hex_escape(out, uint32_t(ch.cp));
    else out.append(s.data() + i, ch.size);
    i += ch.size;
  }
  out += '"';
  return out;
}

}  // namespace orvel::json
