// The JSON writer. Every target appends to a std::string; the byte counter and the
// chunked sink drain that string as it fills, so they hold only a small part of a text.

#include "json/writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "json/digits.h"

namespace orvel::json {

namespace {

// Escape letter per byte: 0 copied as it is, 'u' for the six-character form.
constexpr auto kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['"'] = '"';
  t['\\'] = '\\';
  t[0x08] = 'b';
  t[0x09] = 't';
  t[0x0A] = 'n';
  t[0x0C] = 'f';
  t[0x0D] = 'r';
  return t;
}();

// The letters of the two-byte escapes kEscape gives.
constexpr auto kShortEscape = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (kEscape[size_t(c)] != 0 && kEscape[size_t(c)] != 'u') t[static_cast<unsigned char>(kEscape[size_t(c)])] = true;
  }
  return t;
}();

// "0," .. "255," padded to four bytes, with their lengths, for byte arrays.
struct ByteText {
  char text[256][4];
  uint8_t len[256];
};
constexpr ByteText kByteText = [] {
  ByteText t{};
  for (int b = 0; b < 256; ++b) {
    int k = 0;
    if (b >= 100) t.text[b][k++] = char('0' + b / 100);
    if (b >= 10) t.text[b][k++] = char('0' + (b / 10) % 10);
    t.text[b][k++] = char('0' + b % 10);
    t.text[b][k++] = ',';
    t.len[b] = uint8_t(k);
  }
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

// "00" .. "99".
constexpr auto kDigitPairs = [] {
  std::array<char, 200> t{};
  for (int i = 0; i < 100; ++i) {
    t[2 * i] = char('0' + i / 10);
    t[2 * i + 1] = char('0' + i % 10);
  }
  return t;
}();

constexpr uint64_t kPow10[20] = {1ull, 10ull, 100ull, 1000ull, 10000ull, 100000ull, 1000000ull, 10000000ull,
                                 100000000ull, 1000000000ull, 10000000000ull, 100000000000ull, 1000000000000ull,
                                 10000000000000ull, 100000000000000ull, 1000000000000000ull,
                                 10000000000000000ull, 100000000000000000ull, 1000000000000000000ull,
                                 10000000000000000000ull};

inline uint32_t decimal_digits(uint64_t v) {
  const uint32_t t = uint32_t(64 - std::countl_zero(v | 1)) * 1233 >> 12;
  return t + ((v | 1) >= kPow10[t]);
}

// Writes x < 10^8 at p without leading zeros and returns the end; two digits a step.
inline char* write_up_to_eight(char* p, uint32_t x) {
  const uint32_t n = decimal_digits(x);
  char* q = p + n;
  while (x >= 100) {
    const uint32_t r = x % 100;
    x /= 100;
    q -= 2;
    std::memcpy(q, &kDigitPairs[2 * r], 2);
  }
  if (x >= 10) std::memcpy(q - 2, &kDigitPairs[2 * x], 2);
  else q[-1] = char('0' + x);
  return p + n;
}

// Writes the eight digits of x < 10^8 at p, leading zeros included; the four pairs
// come apart without waiting on each other.
inline void write_eight(char* p, uint32_t x) {
  const uint32_t high = x / 10000, low = x % 10000;
  std::memcpy(p, &kDigitPairs[2 * (high / 100)], 2);
  std::memcpy(p + 2, &kDigitPairs[2 * (high % 100)], 2);
  std::memcpy(p + 4, &kDigitPairs[2 * (low / 100)], 2);
  std::memcpy(p + 6, &kDigitPairs[2 * (low % 100)], 2);
}

// Writes v's decimal digits at p (room for 20) and returns the end: the leading
// digits, then eight at a time.
inline char* write_decimal(char* p, uint64_t v) {
  constexpr uint64_t k8 = 100000000, k16 = k8 * k8;
  if (v < k8) return write_up_to_eight(p, uint32_t(v));
  if (v < k16) {
    p = write_up_to_eight(p, uint32_t(v / k8));
    write_eight(p, uint32_t(v % k8));
    return p + 8;
  }
  const uint64_t rest = v % k16;
  p = write_up_to_eight(p, uint32_t(v / k16));
  write_eight(p, uint32_t(rest / k8));
  write_eight(p + 8, uint32_t(rest % k8));
  return p + 16;
}

// Appends an optional comma, a minus sign and a magnitude in one step.
inline void append_integer(std::string& out, bool comma, bool negative, uint64_t magnitude) {
  const size_t old = out.size();
  out.resize_and_overwrite(old + 22, [&](char* p, size_t) {
    char* q = p + old;
    *q = ',';
    q += comma;
    *q = '-';
    q += negative;
    return size_t(write_decimal(q, magnitude) - p);
  });
}

inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t r = a + b;
  return r < a ? UINT64_MAX : r;
}

}  // namespace

namespace {

// Writes s with its escapes at q (room for six bytes per byte of s); returns the end.
// Runs that need no escape are copied in one piece.
char* write_escaped(char* q, std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    const char* run = p;
    bool high = false;  // bytes above 0x7F are copied as they are
    p += detail::plain_run(reinterpret_cast<const unsigned char*>(p), size_t(end - p), high);
    std::memcpy(q, run, size_t(p - run));
    q += p - run;
    if (p == end) break;
    const unsigned char c = static_cast<unsigned char>(*p++);
    const char esc = kEscape[c];
    q[0] = '\\';
    if (esc == 'u') {
      q[1] = 'u';
      q[2] = '0';
      q[3] = '0';
      q[4] = kHex[c >> 4];
      q[5] = kHex[c & 0xF];
      q += 6;
    } else {
      q[1] = esc;
      q += 2;
    }
  }
  return q;
}

// Bytes of a string written per step: room is reserved for their worst case only.
constexpr size_t kStringStep = 4096;

// Appends `before` (if not 0), the string's bytes with their escapes, and `after` (if
// not 0); with the quotes when `quoted`.
void append_string(std::string& out, char before, std::string_view s, bool quoted, char after) {
  size_t off = 0;
  do {
    const std::string_view part = s.substr(off, kStringStep);
    const bool first = off == 0;
    off += part.size();
    const bool last = off >= s.size();
    const size_t old = out.size();
    out.resize_and_overwrite(old + 6 * part.size() + 4, [&](char* base, size_t) {
      char* q = base + old;
      if (first) {
        *q = before;
        q += before != 0;
        *q = '"';
        q += quoted;
      }
      q = write_escaped(q, part);
      if (last) {
        *q = '"';
        q += quoted;
        *q = after;
        q += after != 0;
      }
      return size_t(q - base);
    });
  } while (off < s.size());
}

void append_escaped(std::string& out, std::string_view s) { append_string(out, 0, s, false, 0); }

// Byte-array elements, each followed by a comma (the caller removes the last one).
void append_byte_elements(std::string& out, std::span<const uint8_t> b) {
  size_t old = out.size();
  out.resize(old + 4 * b.size());
  char* base = out.data() + old;
  char* p = base;
  for (uint8_t x : b) {
    std::memcpy(p, kByteText.text[x], 4);
    p += kByteText.len[x];
  }
  out.resize(old + size_t(p - base));
}

// Integer elements of an array from `v` on, written in one step until another kind
// comes or n are written (a comma before each but the first unless `comma`); returns
// how many were written.
size_t append_integer_run(std::string& out, bool comma, const Value* v, size_t n) {
  size_t k = 0;
  const size_t old = out.size();
  out.resize_and_overwrite(old + 22 * n, [&](char* p, size_t) {
    char* q = p + old;
    for (; k < n; ++k) {
      const Value& e = v[k];
      uint64_t magnitude;
      bool negative = false;
      if (e.is_u64()) {
        magnitude = e.as_u64();
        if (magnitude < 256) {
          // A byte value, as byte arrays write it (its comma after it is written over).
          *q = ',';
          q += comma;
          std::memcpy(q, kByteText.text[magnitude], 4);
          q += kByteText.len[magnitude] - 1;
          comma = true;
          continue;
        }
      } else if (e.is_i64()) {
        negative = true;
        magnitude = 0 - uint64_t(e.as_i64());
      } else {
        break;
      }
      *q = ',';
      q += comma;
      *q = '-';
      q += negative;
      q = write_decimal(q, magnitude);
      comma = true;
    }
    return size_t(q - p);
  });
  return k;
}

// Integers written per step: the room reserved for them stays small.
constexpr size_t kIntegerRun = 256;

// Input bytes written between two hand-overs to a chunked sink or counter, so that
// neither holds more than about one chunk of a long string or byte buffer.
constexpr size_t kSlice = 2048;

}  // namespace

void write_json_string(std::string& out, std::string_view s) { append_string(out, 0, s, true, 0); }
void write_json_string_content(std::string& out, std::string_view s) { append_string(out, 0, s, false, 0); }

size_t json_string_length(std::string_view s) {
  // Plain runs are counted sixteen bytes a step (a counted payload of tens of
  // megabytes of base64 is one run).
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t size = s.size();
  size_t n = 2;
  size_t at = 0;
  while (at < size) {
    bool high = false;
    const size_t run = detail::plain_run(p + at, size - at, high);
    n += run;
    at += run;
    if (at == size) break;
    const char esc = kEscape[p[at++]];
    n += esc == 'u' ? 6 : 2;
  }
  return n;
}

bool is_written_string_content(std::string_view content) {
  const auto* p = reinterpret_cast<const unsigned char*>(content.data());
  const size_t size = content.size();
  size_t at = 0;
  while (at < size) {
    bool high = false;
    at += detail::plain_run(p + at, size - at, high);
    if (at == size) break;
    // Only an escape may stop a run here, and only the one written for its byte.
    if (p[at] != '\\' || size - at < 2) return false;
    const unsigned char kind = p[at + 1];
    if (kind == 'u') {
      if (size - at < 6 || p[at + 2] != '0' || p[at + 3] != '0') return false;
      // Lower-case digits, of a byte written this way.
      const auto digit = [](unsigned char c) {
        if (c >= '0' && c <= '9') return c - '0';
        return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      };
      const int hi = digit(p[at + 4]), lo = digit(p[at + 5]);
      if (hi < 0 || lo < 0 || kEscape[size_t(hi * 16 + lo)] != 'u') return false;
      at += 6;
      continue;
    }
    // A short escape, of a byte written this way.
    if (!kShortEscape[kind]) return false;
    at += 2;
  }
  return true;
}

Writer::Writer(std::string& out, Layout layout) : out_(&out), layout_(layout), counted_(0) {
  // For a caller's string, count() reports what this writer appended.
  base_ = out.size();
}

Writer::Writer(CountBytes, Layout layout) : out_(&own_), layout_(layout), limit_(4096) {}

Writer::Writer(ChunkSink sink, size_t chunk_size, Layout layout)
    : out_(&own_), layout_(layout), limit_(chunk_size == 0 ? 1 : chunk_size), chunk_size_(limit_), sink_(std::move(sink)) {}

void Writer::drain(bool final) {
  if (chunk_size_ == 0) {
    counted_ = saturating_add(counted_, out_->size());
    out_->clear();
    return;
  }
  if (failed()) {
    out_->clear();
    return;
  }
  size_t off = 0;
  while (out_->size() - off >= chunk_size_) {
    auto s = sink_(std::string_view(*out_).substr(off, chunk_size_));
    off += chunk_size_;
    counted_ = saturating_add(counted_, chunk_size_);
    if (!s) {
      status_ = std::move(s);
      out_->clear();
      return;
    }
  }
  if (final && out_->size() > off) {
    auto s = sink_(std::string_view(*out_).substr(off));
    counted_ = saturating_add(counted_, out_->size() - off);
    off = out_->size();
    if (!s) status_ = std::move(s);
  }
  out_->erase(0, off);
}

const Status& Writer::finish() {
  if (limit_ != 0) drain(true);
  return status_;
}

uint64_t Writer::count() const {
  if (limit_ == 0) return out_->size() - base_;
  return saturating_add(counted_, out_->size());
}

void Writer::newline_indent() {
  out_->push_back('\n');
  out_->append(size_t(depth_) * 2, ' ');
}

void Writer::before_value() {
  if (layout_ == Layout::Compact) {
    if (need_comma_) out_->push_back(',');
    return;
  }
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ > 0) {
    if (need_comma_) out_->push_back(',');
    newline_indent();
  }
}

void Writer::begin_object() {
  before_value();
  out_->push_back('{');
  ++depth_;
  need_comma_ = false;
}

void Writer::end_object() {
  --depth_;
  if (layout_ == Layout::Indented && need_comma_) newline_indent();
  out_->push_back('}');
  need_comma_ = true;
  after_write();
}

void Writer::begin_array() {
  before_value();
  out_->push_back('[');
  ++depth_;
  need_comma_ = false;
}

void Writer::end_array() {
  --depth_;
  if (layout_ == Layout::Indented && need_comma_) newline_indent();
  out_->push_back(']');
  need_comma_ = true;
  after_write();
}

void Writer::key(std::string_view k) {
  if (layout_ == Layout::Compact) {
    append_string(*out_, need_comma_ ? ',' : 0, k, true, ':');
  } else {
    if (need_comma_) out_->push_back(',');
    newline_indent();
    write_json_string(*out_, k);
    out_->append(": ", 2);
    after_key_ = true;
  }
  need_comma_ = false;
}

void Writer::null() {
  before_value();
  out_->append("null", 4);
  need_comma_ = true;
  after_write();
}

void Writer::boolean(bool b) {
  before_value();
  if (b) out_->append("true", 4);
  else out_->append("false", 5);
  need_comma_ = true;
  after_write();
}

void Writer::u64(uint64_t v) {
  if (layout_ == Layout::Compact) {
    append_integer(*out_, need_comma_, false, v);
  } else {
    before_value();
    append_integer(*out_, false, false, v);
  }
  need_comma_ = true;
  after_write();
}

void Writer::i64(int64_t v) {
  const bool negative = v < 0;
  const uint64_t magnitude = negative ? 0 - uint64_t(v) : uint64_t(v);
  if (layout_ == Layout::Compact) {
    append_integer(*out_, need_comma_, negative, magnitude);
  } else {
    before_value();
    append_integer(*out_, false, negative, magnitude);
  }
  need_comma_ = true;
  after_write();
}

void Writer::f64(double v) {
  before_value();
  write_f64(*out_, v);
  need_comma_ = true;
  after_write();
}

void Writer::string(std::string_view s) {
  if (layout_ == Layout::Compact && (limit_ == 0 || s.size() <= kSlice)) {
    append_string(*out_, need_comma_ ? ',' : 0, s, true, 0);
    need_comma_ = true;
    after_write();
    return;
  }
  before_value();
  if (limit_ == 0 || s.size() <= kSlice) {
    write_json_string(*out_, s);
  } else if (chunk_size_ == 0) {
    counted_ = saturating_add(counted_, json_string_length(s));
  } else {
    out_->push_back('"');
    for (size_t off = 0; off < s.size(); off += kSlice) {
      append_escaped(*out_, s.substr(off, kSlice));
      after_write();
    }
    out_->push_back('"');
  }
  need_comma_ = true;
  after_write();
}

void Writer::raw(std::string_view json_text) {
  before_value();
  out_->append(json_text);
  need_comma_ = true;
  after_write();
}

void Writer::bytes(std::span<const uint8_t> b) {
  if (layout_ == Layout::Indented) {
    begin_array();
    for (uint8_t x : b) u64(x);
    end_array();
    return;
  }
  before_value();
  std::string& out = *out_;
  if (b.empty()) {
    out.append("[]", 2);
  } else if (limit_ == 0 || b.size() <= kSlice) {
    out.push_back('[');
    append_byte_elements(out, b);
    out.back() = ']';
  } else if (chunk_size_ == 0) {
    uint64_t n = 1;  // '[' and ']' less the comma after the last element
    for (uint8_t x : b) n += kByteText.len[x];
    counted_ = saturating_add(counted_, n);
  } else {
    out.push_back('[');
    for (size_t off = 0; off < b.size(); off += kSlice) {
      if (off != 0) out_->push_back(',');
      append_byte_elements(*out_, b.subspan(off, std::min(kSlice, b.size() - off)));
      out_->pop_back();
      after_write();
    }
    out_->push_back(']');
  }
  need_comma_ = true;
  after_write();
}

void Writer::write_scalar(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: null(); return;
    case Value::Kind::Bool: boolean(v.as_bool()); return;
    case Value::Kind::U64: u64(v.as_u64()); return;
    case Value::Kind::I64: i64(v.as_i64()); return;
    case Value::Kind::F64: f64(v.as_f64()); return;
    case Value::Kind::String: string(v.as_string()); return;
    case Value::Kind::Array:
    case Value::Kind::Object: return;
  }
}

// Nested values are written from a stack of their own, not by recursion.
void Writer::value(const Value& root) {
  if (!root.is_container()) {
    write_scalar(root);
    return;
  }
  struct Frame {
    const Value* v;
    size_t next;
  };
  std::vector<Frame> stack;
  auto open = [&](const Value& v) {
    if (v.is_array()) begin_array();
    else begin_object();
    stack.push_back({&v, 0});
  };
  open(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const Value* child;
    if (f.v->is_array()) {
      const Value::Array& a = f.v->as_array();
      if (f.next == a.size()) {
        end_array();
        stack.pop_back();
        continue;
      }
      if (layout_ == Layout::Compact && (a[f.next].is_u64() || a[f.next].is_i64())) {
        f.next += append_integer_run(*out_, need_comma_, &a[f.next], std::min(kIntegerRun, a.size() - f.next));
        need_comma_ = true;
        after_write();
        continue;
      }
      child = &a[f.next++];
    } else {
      const Value::Object& o = f.v->as_object();
      if (f.next == o.size()) {
        end_object();
        stack.pop_back();
        continue;
      }
      const Value::Member& m = o[f.next++];
      key(m.first);
      child = &m.second;
    }
    if (child->is_container()) open(*child);
    else write_scalar(*child);
  }
}


}  // namespace orvel::json
