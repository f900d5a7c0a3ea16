// The JSON reader: one pass over the text into a flat tree of buffered values.
// Iterative, so nesting depth is bounded by the budget and never by the stack.
// Error positions follow the reader's own counting: "where the reader stood",
// i.e. just past the last byte it looked at.

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "json/digits.h"
#include "json/document.h"
#include "json/read.h"
#include "os/utf8.h"

namespace orvel::json {

using detail::Node;

// The parser proper. Errors use two position rules: error() where the reader stands
// (after the last byte it took), peek_error() including the byte it looked at.
class Parser {
 public:
  Parser(Document& d, std::string_view text)
      : d_(d), s_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()) {
    remaining_depth_ = d.options_.depth_budget;
  }

  Status parse_root();
  std::expected<Tagged, Error> parse_tagged(const TagSpec& spec);
  // One scalar at an offset (value_at).
  Status parse_scalar_at(size_t offset) {
    i_ = offset;
    if (i_ >= n_) return peek_error(text::kEofValue);
    return parse_scalar();
  }
  size_t offset() const { return i_; }

 private:
  struct Frame {
    uint32_t node;
    uint32_t count;      // elements or entries begun
    uint32_t item_mark;  // first node of the element (or the key of the entry) begun last
    bool object;
    bool pending;        // that element or entry is not complete yet
  };

  std::unexpected<Error> error(std::string_view msg) const { return fail(d_.syntax_error_at(i_, msg)); }
  std::unexpected<Error> peek_error(std::string_view msg) const {
    return fail(d_.syntax_error_at(i_ + 1 < n_ ? i_ + 1 : n_, msg));
  }
  std::unexpected<Error> error_msg(std::string msg) const {
    Position p = position_of(d_.text_, i_);
    return fail(Error{std::move(msg), p.line, p.column});
  }

  void skip_ws() {
    while (i_ < n_ && detail::is_blank(s_[i_])) ++i_;
  }
  uint32_t push_node(Kind k, size_t start) {
    uint32_t at = d_.add_node();
    Node& nd = d_.nodes_[at];
    nd.kind = k;
    nd.in_arena = 0;
    nd.truncated = 0;
    nd.packed = 0;
    nd.count = 0;
    nd.next = at + 1;
    nd.start = uint32_t(start);
    nd.end = uint32_t(start);
    nd.u = 0;
    return at;
  }

  Status parse_ident(const char* rest);
  Status parse_number(size_t start);
  Status parse_string(size_t start);  // i_ just after the opening quote
  Status parse_scalar();              // i_ at the first byte of a non-container value
  // i_ at the first element of an array just opened. True when elements were taken:
  // the array is closed, or i_ stands at the comma after the last element taken.
  bool read_packed();
  Status open(bool object);
  Status close();
  // Parses values until the container stack drops back to base_depth.
  Status run(size_t base_depth);
  Status after_value(size_t base_depth, bool& done);
  Status object_key();  // i_ at '"'; reads key, colon
  // After a syntax error: closes the open containers over what was read.
  void truncate(Error error);

  std::expected<size_t, Error> read_tag(const TagSpec& spec);
  Error tag_invalid_type(std::string found) const;

  Document& d_;
  const unsigned char* s_;
  size_t i_ = 0;
  size_t n_;
  uint32_t remaining_depth_;
  uint32_t missing_start_ = detail::kNone;  // where the value being read began
  // The open containers; the first levels live inline so reading a line allocates
  // nothing here, deeper ones (a budget above the default) spill to the heap.
  class FrameStack {
   public:
    void clear() { size_ = 0; }
    size_t size() const { return size_; }
    Frame& back() { return at(size_ - 1); }
    Frame& at(size_t i) { return i < kInline ? inline_[i] : spill_[i - kInline]; }
    void pop_back() { --size_; }
    void push_back(Frame f) {
      if (size_ < kInline) {
        inline_[size_++] = f;
        return;
      }
      if (spill_.size() < size_ + 1 - kInline) spill_.resize(size_ + 1 - kInline);
      spill_[size_ - kInline] = f;
      ++size_;
    }

   private:
    static constexpr size_t kInline = 128;
    Frame inline_[kInline];
    std::vector<Frame> spill_;
    size_t size_ = 0;
  };
  FrameStack stack_;
};

Status Parser::parse_ident(const char* rest) {
  for (const char* r = rest; *r; ++r) {
    if (i_ >= n_) return error(text::kEofValue);
    unsigned char c = s_[i_++];
    if (c != static_cast<unsigned char>(*r)) return error(text::kExpectedIdent);
  }
  return {};
}

Status Parser::parse_number(size_t start) {
  // i_ at the first digit (after an optional '-' already taken).
  bool negative = start < i_;
  if (i_ >= n_) return error(text::kEofValue);
  unsigned char c = s_[i_++];
  uint64_t sig = 0;
  bool overflow = false;  // more integer digits than a u64 holds
  bool nonzero = false;
  if (c == '0') {
    if (i_ < n_ && s_[i_] >= '0' && s_[i_] <= '9') return peek_error(text::kInvalidNumber);
  } else if (c >= '1' && c <= '9') {
    const detail::DigitRun run = detail::digit_run(s_ + i_ - 1, n_ - i_ + 1);
    sig = run.value;
    i_ += run.len - 1;
    nonzero = true;
    while (i_ < n_ && s_[i_] >= '0' && s_[i_] <= '9') {
      uint64_t digit = s_[i_] - '0';
      if (!overflow) {
        if (sig > (UINT64_MAX - digit) / 10) overflow = true;
        else sig = sig * 10 + digit;
      }
      ++i_;
    }
  } else {
    return error(text::kInvalidNumber);
  }
  bool is_float = overflow;
  if (i_ < n_ && s_[i_] == '.') {
    ++i_;
    size_t digits = 0;
    while (i_ < n_ && s_[i_] >= '0' && s_[i_] <= '9') {
      if (s_[i_] != '0') nonzero = true;
      ++i_;
      ++digits;
    }
    if (digits == 0) {
      if (i_ < n_) return peek_error(text::kInvalidNumber);
      return peek_error(text::kEofValue);
    }
    is_float = true;
  }
  if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) {
    ++i_;
    bool positive_exp = true;
    if (i_ < n_ && (s_[i_] == '+' || s_[i_] == '-')) {
      positive_exp = s_[i_] == '+';
      ++i_;
    }
    if (i_ >= n_) return error(text::kEofValue);
    unsigned char e = s_[i_++];
    if (e < '0' || e > '9') return error(text::kInvalidNumber);
    int32_t exp = e - '0';
    while (i_ < n_ && s_[i_] >= '0' && s_[i_] <= '9') {
      int32_t digit = s_[i_] - '0';
      ++i_;
      if (exp > std::numeric_limits<int32_t>::max() / 10 ||
          (exp == std::numeric_limits<int32_t>::max() / 10 && digit > std::numeric_limits<int32_t>::max() % 10)) {
        // An exponent beyond 32 bits: infinity is an error, the rest is zero.
        if (nonzero && positive_exp) return error(text::kNumberOutOfRange);
        while (i_ < n_ && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        uint32_t k = push_node(Kind::F64, start);
        d_.nodes_[k].f = negative ? -0.0 : 0.0;
        d_.nodes_[k].end = uint32_t(i_);
        return {};
      }
      exp = exp * 10 + digit;
    }
    is_float = true;
  }
  uint32_t k = push_node(Kind::U64, start);
  Node& nd = d_.nodes_[k];
  nd.end = uint32_t(i_);
  if (!is_float) {
    if (!negative) {
      nd.u = sig;
      return {};
    }
    if (sig != 0 && sig <= uint64_t(1) << 63) {
      nd.kind = Kind::I64;
      nd.i = sig == (uint64_t(1) << 63) ? std::numeric_limits<int64_t>::min() : -int64_t(sig);
      return {};
    }
    // "-0" and negatives below i64 are floats.
  }
  double v = 0;
  if (detail::small_decimal(s_ + start, i_ - start, v)) {
    Node& nd1 = d_.nodes_[k];
    nd1.kind = Kind::F64;
    nd1.f = v;
    return {};
  }
  const char* first = reinterpret_cast<const char*>(s_ + start);
  const char* last = reinterpret_cast<const char*>(s_ + i_);
  auto res = std::from_chars(first, last, v);
  if (res.ec == std::errc::result_out_of_range) {
    // Decide between overflow (error) and underflow (zero) from the decimal exponent.
    if (!nonzero) {
      v = 0;
    } else {
      const char* q = first + (negative ? 1 : 0);
      long long int_digits = 0, lead_zeros_frac = 0;
      bool seen = false;
      while (q < last && *q >= '0' && *q <= '9') {
        if (*q != '0') seen = true;
        if (seen) ++int_digits;
        ++q;
      }
      if (q < last && *q == '.') {
        ++q;
        while (q < last && *q >= '0' && *q <= '9') {
          if (!seen) {
            if (*q == '0') ++lead_zeros_frac;
            else seen = true;
          }
          ++q;
        }
      }
      long long e10 = 0;
      if (q < last && (*q == 'e' || *q == 'E')) {
        ++q;
        bool neg = false;
        if (*q == '+' || *q == '-') neg = *q++ == '-';
        while (q < last) {
          e10 = e10 * 10 + (*q++ - '0');
          if (e10 > 100000000000LL) break;
        }
        if (neg) e10 = -e10;
      }
      long long magnitude = (int_digits > 0 ? int_digits : -lead_zeros_frac) + e10;
      if (magnitude > 0) return error(text::kNumberOutOfRange);
      v = 0;
    }
    if (negative) v = -v;
  } else if (res.ec != std::errc() || res.ptr != last) {
    return error(text::kInvalidNumber);  // cannot happen: the grammar was checked above
  }
  if (std::isinf(v)) return error(text::kNumberOutOfRange);
  Node& nd2 = d_.nodes_[k];
  nd2.kind = Kind::F64;
  nd2.f = v;
  return {};
}

Status Parser::parse_string(size_t start) {
  size_t run = i_;
  bool escaped = false;
  bool high = false;
  size_t arena_start = d_.arena_.size();
  std::string& arena = d_.arena_;
  for (;;) {
    i_ += detail::plain_run(s_ + i_, n_ - i_, high);
    if (i_ >= n_) return error(text::kEofString);
    unsigned char c = s_[i_];
    if (c == '"') {
      if (escaped) arena.append(reinterpret_cast<const char*>(s_ + run), i_ - run);
      ++i_;
      break;
    }
    if (c != '\\') {
      ++i_;
      return error(text::kControlCharacter);
    }
    if (!escaped) {
      escaped = true;
      arena_start = arena.size();
    }
    arena.append(reinterpret_cast<const char*>(s_ + run), i_ - run);
    ++i_;
    if (i_ >= n_) return error(text::kEofString);
    unsigned char e = s_[i_++];
    switch (e) {
      case '"': arena.push_back('"'); break;
      case '\\': arena.push_back('\\'); break;
      case '/': arena.push_back('/'); break;
      case 'b': arena.push_back('\b'); break;
      case 'f': arena.push_back('\f'); break;
      case 'n': arena.push_back('\n'); break;
      case 'r': arena.push_back('\r'); break;
      case 't': arena.push_back('\t'); break;
      case 'u': {
        auto hex4 = [&]() -> std::expected<uint32_t, Error> {
          if (n_ - i_ < 4) {
            i_ = n_;
            return error(text::kEofString);
          }
          int a = detail::hex_digit(s_[i_]), b = detail::hex_digit(s_[i_ + 1]), cc = detail::hex_digit(s_[i_ + 2]), dd = detail::hex_digit(s_[i_ + 3]);
          i_ += 4;
          if (a < 0 || b < 0 || cc < 0 || dd < 0) return error(text::kInvalidEscape);
          return uint32_t((a << 12) | (b << 8) | (cc << 4) | dd);
        };
        auto n1 = hex4();
        if (!n1) return fail(std::move(n1.error()));
        uint32_t cp = *n1;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return error(text::kLoneLeadingSurrogate);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (i_ >= n_) return error(text::kEofString);
          if (s_[i_] != '\\') {
            ++i_;
            return error(text::kUnexpectedEndOfHexEscape);
          }
          ++i_;
          if (i_ >= n_) return error(text::kEofString);
          if (s_[i_] != 'u') {
            ++i_;
            return error(text::kUnexpectedEndOfHexEscape);
          }
          ++i_;
          auto n2 = hex4();
          if (!n2) return fail(std::move(n2.error()));
          if (*n2 < 0xDC00 || *n2 > 0xDFFF) return error(text::kLoneLeadingSurrogate);
          cp = (((cp - 0xD800) << 10) | (*n2 - 0xDC00)) + 0x10000;
        }
        os::append_utf8(arena, char32_t(cp));
        break;
      }
      default:
        return error(text::kInvalidEscape);
    }
    run = i_;
  }
  uint32_t k = push_node(Kind::String, start);
  Node& nd = d_.nodes_[k];
  nd.end = uint32_t(i_);
  if (escaped) {
    nd.in_arena = 1;
    nd.str = arena_start;
    nd.count = uint32_t(arena.size() - arena_start);
    if (!os::is_valid_utf8(std::string_view(arena).substr(arena_start, nd.count)))
      return error(text::kInvalidCodePoint);
  } else {
    nd.str = start + 1;
    nd.count = uint32_t(i_ - 1 - (start + 1));
    if (high && !os::is_valid_utf8(d_.text_.substr(start + 1, nd.count))) return error(text::kInvalidCodePoint);
  }
  return {};
}

Status Parser::parse_scalar() {
  size_t start = i_;
  unsigned char c = s_[i_];
  switch (c) {
    case 'n': {
      ++i_;
      if (auto s = parse_ident("ull"); !s) return s;
      uint32_t k = push_node(Kind::Null, start);
      d_.nodes_[k].end = uint32_t(i_);
      return {};
    }
    case 't':
    case 'f': {
      ++i_;
      if (auto s = parse_ident(c == 't' ? "rue" : "alse"); !s) return s;
      uint32_t k = push_node(Kind::Bool, start);
      d_.nodes_[k].b = c == 't';
      d_.nodes_[k].end = uint32_t(i_);
      return {};
    }
    case '"':
      ++i_;
      return parse_string(start);
    case '-':
      ++i_;
      return parse_number(start);
    default:
      if (c >= '0' && c <= '9') return parse_number(start);
      return peek_error(text::kExpectedValue);
  }
}

// An array of byte values written without blanks, the shape of every terminal buffer
// on the wire: its elements go to the arena as bytes, a window of text at a time. At
// anything else (a blank, a larger number, another kind of value, the end of the text)
// the elements read so far become nodes and the general reader goes on from the comma
// after the last of them, with its own texts and positions.
bool Parser::read_packed() {
  static_assert(std::endian::native == std::endian::little);
  std::string& arena = d_.arena_;
  const size_t base = arena.size();
  size_t w = base;
  size_t i = i_;
  bool closed = false;
  // At most one element per two bytes of text is left.
  arena.resize(base + std::min<size_t>((n_ - i) / 2 + 1, 64));
  char* out = arena.data();
  size_t cap = arena.size();
  for (;;) {
#ifdef __SSE2__
    // Once eight elements were read a word at a time (a long array: a byte buffer),
    // sixty-four, then sixteen bytes at a time while they hold digits and commas: the
    // commas give each element's end, so the elements are read apart from each other.
    // Anything else (the closing bracket, a blank, a longer number) goes to the
    // word-at-a-time step below.
    const auto window = [&]<size_t W>() {
      if (cap - w < W / 2) {
        arena.resize(w + std::max<size_t>(64, w - base));
        out = arena.data();
        cap = arena.size();
      }
      const detail::ElementWindow b =
          detail::small_elements<W>(s_ + i, 255, [&](uint32_t k, uint32_t v) { out[w + k] = char(v); });
      w += b.count;
      i += b.taken;
      return b.whole;
    };
    if (w - base >= 8) {
      bool whole = true;
      while (whole && n_ - i >= 64) whole = window.template operator()<64>();
      while (whole && n_ - i >= 16) whole = window.template operator()<16>();
    }
#endif
    uint32_t word32 = 0;
    if (n_ - i >= 4) {
      std::memcpy(&word32, s_ + i, 4);
    } else {
      for (size_t k = 0; k < n_ - i; ++k) word32 |= uint32_t(s_[i + k]) << (8 * k);
    }
    const auto [len, value, sep, leading_zero] = detail::leading_digits(word32);
    if (len - 1 >= 3 || leading_zero || value > 255 || (sep != ',' && sep != ']')) break;
    if (w == cap) {
      arena.resize(w + std::min(std::max<size_t>(64, w - base), (n_ - i) / 2 + 1));
      out = arena.data();
      cap = arena.size();
    }
    out[w++] = char(value);
    i += len + 1;
    if (sep == ']') {
      closed = true;
      break;
    }
  }
  arena.resize(w);
  Frame& f = stack_.back();
  if (closed) {
    Node& nd = d_.nodes_[f.node];
    nd.packed = 1;
    nd.str = base;
    f.count = uint32_t(w - base);
    i_ = i - 1;
    (void)close();
    return true;
  }
  size_t at = i_;
  for (size_t k = base; k < w; ++k) {
    const uint8_t v = uint8_t(arena[k]);
    uint32_t node = push_node(Kind::U64, at);
    Node& nd = d_.nodes_[node];
    nd.u = v;
    at += detail::byte_digits(v);
    nd.end = uint32_t(at);
    ++at;
  }
  f.count = uint32_t(w - base);
  arena.resize(base);
  if (w == base) return false;
  i_ = i - 1;
  return true;
}

Status Parser::open(bool object) {
  // A budget of b allows b - 1 open at once; 0 allows none (never "unlimited").
  if (remaining_depth_ <= 1) return peek_error(text::kRecursionLimit);
  --remaining_depth_;
  uint32_t k = push_node(object ? Kind::Object : Kind::Array, i_);
  ++i_;
  stack_.push_back(Frame{k, 0, 0, object, false});
  return {};
}

Status Parser::close() {
  ++i_;
  ++remaining_depth_;
  Frame f = stack_.back();
  stack_.pop_back();
  Node& nd = d_.nodes_[f.node];
  nd.count = f.count;
  nd.next = d_.node_count_;
  nd.end = uint32_t(i_);
  return {};
}

Status Parser::object_key() {
  size_t start = i_;
  uint32_t key = d_.node_count_;
  ++i_;
  if (auto s = parse_string(start); !s) return s;
  // The entry counts from its key: a reader meets the key before its value.
  Frame& f = stack_.back();
  ++f.count;
  f.pending = true;
  f.item_mark = key;
  missing_start_ = detail::kNone;
  skip_ws();
  if (i_ >= n_) return peek_error(text::kEofObject);
  if (s_[i_] != ':') return peek_error(text::kExpectedColon);
  ++i_;
  return {};
}

// The main loop: i_ stands where a value is expected (inside the container on top of
// the stack, or at the top when base_depth == stack size).
Status Parser::run(size_t base_depth) {
  for (;;) {
    // A value is expected here.
    skip_ws();
    missing_start_ = uint32_t(i_);
    if (i_ >= n_) return peek_error(text::kEofValue);
    unsigned char c = s_[i_];
    if (c == '[' || c == '{') {
      bool object = c == '{';
      if (auto s = open(object); !s) return s;
      skip_ws();
      if (i_ >= n_) return peek_error(object ? text::kEofObject : text::kEofList);
      unsigned char p = s_[i_];
      if (p == (object ? '}' : ']')) {
        if (auto s = close(); !s) return s;
      } else if (object) {
        if (p != '"') return peek_error(text::kKeyMustBeString);
        if (auto s = object_key(); !s) return s;
        continue;
      } else if (p >= '0' && p <= '9' && read_packed()) {
        // Read as bytes, whole or up to a comma.
      } else {
        Frame& f = stack_.back();
        ++f.count;
        f.pending = true;
        f.item_mark = d_.node_count_;
        continue;
      }
    } else if (c - unsigned('0') < 10 || c == '-') {
      // Plain integers (byte buffers are long runs of them): up to 19 digits that end
      // the number, taken a word at a time, need no overflow or float handling.
      const bool negative = c == '-';
      size_t j = i_ + negative;
      uint64_t v = 0;
      const bool digit = j < n_ && s_[j] - unsigned('0') < 10;
      if (digit && s_[j] == '0') {
        ++j;
      } else if (digit) {
        const detail::DigitRun r = detail::digit_run(s_ + j, n_ - j);
        v = r.value;
        j += r.len;
      }
      const unsigned char nx = j < n_ ? s_[j] : '0';
      if (!digit || nx - unsigned('0') < 10 || nx == '.' || nx == 'e' || nx == 'E' ||
          (negative && (v == 0 || v > uint64_t(1) << 63))) {
        if (auto s = parse_scalar(); !s) return s;
      } else {
        uint32_t k = push_node(negative ? Kind::I64 : Kind::U64, i_);
        Node& nd = d_.nodes_[k];
        nd.u = negative ? 0 - v : v;
        nd.end = uint32_t(j);
        i_ = j;
      }
    } else {
      if (auto s = parse_scalar(); !s) return s;
    }
    bool done = false;
    if (auto s = after_value(base_depth, done); !s) return s;
    if (done) return {};
  }
}

// After a complete value: close containers as their ends come, stop at the next
// place a value is expected (done = false) or when back at base_depth (done = true).
Status Parser::after_value(size_t base_depth, bool& done) {
  for (;;) {
    if (stack_.size() == base_depth) {
      done = true;
      return {};
    }
    Frame& f = stack_.back();
    f.pending = false;
    skip_ws();
    if (i_ >= n_) return peek_error(f.object ? text::kEofObject : text::kEofList);
    unsigned char c = s_[i_];
    if (f.object) {
      if (c == '}') {
        if (auto s = close(); !s) return s;
        continue;
      }
      if (c != ',') return peek_error(text::kExpectedObjectCommaOrEnd);
      ++i_;
      skip_ws();
      if (i_ >= n_) return peek_error(text::kEofValue);
      c = s_[i_];
      if (c == '"') {
        if (auto s = object_key(); !s) return s;
        done = false;
        return {};
      }
      if (c == '}') return peek_error(text::kTrailingComma);
      return peek_error(text::kKeyMustBeString);
    }
    if (c == ']') {
      if (auto s = close(); !s) return s;
      continue;
    }
    if (c != ',') return peek_error(text::kExpectedListCommaOrEnd);
    ++i_;
    skip_ws();
    if (i_ >= n_) return peek_error(text::kEofValue);
    if (s_[i_] == ']') return peek_error(text::kTrailingComma);
    ++f.count;
    f.pending = true;
    f.item_mark = d_.node_count_;
    done = false;
    return {};
  }
}

Status Parser::parse_root() {
  stack_.clear();
  if (auto s = run(0); !s) {
    truncate(s.error());
    return s;
  }
  d_.value_end_ = i_;
  return {};
}

void Parser::truncate(Error error) {
  if (stack_.size() == 0) {
    // The root itself broke off. A value that began there (a broken literal or
    // number) stays as a missing value, so that a reader refuses it as it refuses
    // what starts that way (an enumeration: "expected value" at its first byte);
    // other readers meet the text's own error.
    d_.node_count_ = 0;
    if (missing_start_ == detail::kNone || missing_start_ >= n_) return;
    uint32_t k = push_node(Kind::Missing, 0);
    d_.nodes_[k].start = missing_start_;
    d_.partial_ = true;
    d_.syntax_error_ = std::move(error);
    return;
  }
  Frame& top = stack_.back();
  if (top.pending) {
    // The key, or the elements before, were read; this value began but broke off.
    d_.node_count_ = top.object ? top.item_mark + 1 : top.item_mark;
    uint32_t k = push_node(Kind::Missing, 0);
    d_.nodes_[k].start = missing_start_;
  }
  for (size_t j = stack_.size(); j-- > 0;) {
    const Frame& f = stack_.at(j);
    Node& nd = d_.nodes_[f.node];
    nd.count = f.count;
    nd.next = d_.node_count_;
    nd.end = uint32_t(n_);
    nd.truncated = 1;
  }
  d_.partial_ = true;
  d_.syntax_error_ = std::move(error);
}

Error Parser::tag_invalid_type(std::string found) const {
  Position p = position_of(d_.text_, i_);
  return Error{"invalid type: " + found + ", expected variant identifier", p.line, p.column};
}

// Reads the tag value at i_ (after the colon, or the first array element) the way a
// string identifier is read: a string naming a variant, else refused.
std::expected<size_t, Error> Parser::read_tag(const TagSpec& spec) {
  skip_ws();
  if (i_ >= n_) return peek_error(text::kEofValue);
  unsigned char c = s_[i_];
  if (c == '[') return fail(tag_invalid_type("sequence"));
  if (c == '{') return fail(tag_invalid_type("map"));
  uint32_t mark = d_.node_count_;
  if (auto s = parse_scalar(); !s) return fail(std::move(s.error()));
  Content v(&d_, uint32_t(mark));
  if (!v.is_string()) {
    std::string found = v.describe();
    d_.node_count_ = mark;
    return fail(tag_invalid_type(std::move(found)));
  }
  std::string_view name = v.as_string();
  auto idx = match_name(name, spec.names);
  if (!idx) {
    Error e = unknown_variant(name, spec.names);
    Position p = position_of(d_.text_, i_);
    e.line = p.line;
    e.column = p.column;
    return fail(std::move(e));
  }
  d_.node_count_ = mark;
  return *idx;
}

std::expected<Tagged, Error> Parser::parse_tagged(const TagSpec& spec) {
  stack_.clear();
  skip_ws();
  if (i_ >= n_) return peek_error(text::kEofValue);
  unsigned char c = s_[i_];
  if (c != '{' && c != '[') {
    if (auto s = parse_scalar(); !s) return fail(std::move(s.error()));
    std::string found = Content(&d_, 0).describe();
    return error_msg("invalid type: " + found + ", expected " + std::string(spec.expecting));
  }
  bool object = c == '{';
  if (auto s = open(object); !s) return fail(std::move(s.error()));
  std::optional<size_t> tag;
  if (!object) {
    skip_ws();
    if (i_ >= n_) return peek_error(text::kEofList);
    if (s_[i_] == ']') {
      ++i_;
      return error_msg(missing_field(spec.key).message);
    }
    auto t = read_tag(spec);
    if (!t) return fail(std::move(t.error()));
    tag = *t;
    // The remaining elements, each read whole.
    bool done = false;
    if (auto s = after_value(0, done); !s) return fail(std::move(s.error()));
    if (!done) {
      if (auto s = run(0); !s) return fail(std::move(s.error()));
    }
  } else {
    // Entries of the top-level object: the tag is taken out as it comes.
    bool first = true;
    for (;;) {
      skip_ws();
      if (i_ >= n_) return peek_error(first ? text::kEofObject : text::kEofObject);
      unsigned char p = s_[i_];
      if (p == '}') break;
      if (!first) {
        if (p != ',') return peek_error(text::kExpectedObjectCommaOrEnd);
        ++i_;
        skip_ws();
        if (i_ >= n_) return peek_error(text::kEofValue);
        p = s_[i_];
        if (p == '}') return peek_error(text::kTrailingComma);
      }
      if (p != '"') return peek_error(text::kKeyMustBeString);
      first = false;
      uint32_t key_mark = d_.node_count_;
      size_t key_start = i_;
      ++i_;
      if (auto s = parse_string(key_start); !s) return fail(std::move(s.error()));
      if (Content(&d_, uint32_t(key_mark)).as_string() == spec.key) {
        d_.node_count_ = key_mark;
        if (tag) {
          // Reported where the reader stands once the object is closed.
          skip_ws();
          if (i_ < n_ && s_[i_] == '}') ++i_;
          return error_msg(duplicate_field(spec.key).message);
        }
        skip_ws();
        if (i_ >= n_) return peek_error(text::kEofObject);
        if (s_[i_] != ':') return peek_error(text::kExpectedColon);
        ++i_;
        auto t = read_tag(spec);
        if (!t) return fail(std::move(t.error()));
        tag = *t;
        continue;
      }
      skip_ws();
      if (i_ >= n_) return peek_error(text::kEofObject);
      if (s_[i_] != ':') return peek_error(text::kExpectedColon);
      ++i_;
      ++stack_.back().count;
      // The entry's value, read whole at depth 1.
      if (auto s = run(1); !s) return fail(std::move(s.error()));
    }
    if (!tag) {
      ++i_;
      return error_msg(missing_field(spec.key).message);
    }
    if (auto s = close(); !s) return fail(std::move(s.error()));
  }
  d_.value_end_ = i_;
  return Tagged{*tag, Content(&d_, 0)};
}

Status Document::parse(std::string_view text) {
  clear();
  if (text.size() > kMaxTextBytes) return fail(too_long(text.size()));
  text_ = text;
  from_text_ = true;
  reserve_nodes_for(text.size());
  reserve_arena_for(text.size());
  Parser p(*this, text);
  try {
    return p.parse_root();
  } catch (const detail::ValuesOverLimit&) {
    node_count_ = 0;
    return fail(values_over_limit(p.offset()));
  }
}

std::expected<Tagged, Error> Document::parse_tagged(std::string_view text, const TagSpec& spec) {
  clear();
  if (text.size() > kMaxTextBytes) return fail(too_long(text.size()));
  text_ = text;
  from_text_ = true;
  reserve_nodes_for(text.size());
  reserve_arena_for(text.size());
  Parser p(*this, text);
  try {
    return p.parse_tagged(spec);
  } catch (const detail::ValuesOverLimit&) {
    node_count_ = 0;
    return fail(values_over_limit(p.offset()));
  }
}

std::expected<Document::Found, Error> Document::value_at(size_t offset) const {
  if (offset < text_.size()) {
    if (text_[offset] == '[') return Found{"sequence", offset};
    if (text_[offset] == '{') return Found{"map", offset};
  }
  Document scratch(options_);
  scratch.text_ = text_;
  scratch.from_text_ = true;
  Parser p(scratch, text_);
  if (auto s = p.parse_scalar_at(offset); !s) return fail(std::move(s.error()));
  return Found{Content(&scratch, 0).describe(), p.offset()};
}


}  // namespace orvel::json
