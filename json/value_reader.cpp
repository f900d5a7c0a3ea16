// Untyped values read straight from the text: the elements of each open array and the
// members of each open object wait on two stacks and move into one block of their
// final size when it closes, so a value costs one pass and one allocation per
// container or long string. An array of small integers only (a byte buffer) waits
// on a stack of its own, two bytes an element. Only well-formed texts are read here;
// at anything else the reader gives up and the buffered reader reads the text again
// for its error.

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "json/digits.h"
#include "json/document.h"
#include "json/value.h"
#include "json/value_storage.h"
#include "os/utf8.h"

namespace orvel::json {

namespace detail {

namespace {

struct Frame {
  bool object;
  size_t start;        // first element or member of this container on its stack
  size_t small_start;  // an array's first element on the small integers' stack
};

// Integers up to this wait on the small integers' stack.
constexpr uint64_t kSmall = 0xFFFF;

// The stacks, kept by each thread for its next text (each up to kKeptReaderBytes),
// so that reading a line neither grows them again from nothing nor faults in fresh
// pages once the allocator has given its free ones back.
struct Scratch {
  std::vector<Frame> frames;
  std::vector<Value> values;     // elements of the open arrays
  std::vector<uint16_t> smalls;  // elements of open arrays that hold small integers only
  std::vector<Member> members;   // members of the open objects, the last one's value
                                 // pending while it is read
  std::string buf;               // a string with escapes, resolved
  bool busy = false;

  template <class V>
  static void keep(V& v) {
    v.clear();
    if (v.capacity() * sizeof(typename V::value_type) > kKeptReaderBytes) V().swap(v);
  }

  void done() {
    keep(frames);
    keep(values);
    keep(smalls);
    keep(members);
    keep(buf);
    busy = false;
  }
};

class DirectReader {
 public:
  DirectReader(std::string_view text, uint32_t depth_budget, Scratch& scratch)
      : s_(reinterpret_cast<const unsigned char*>(text.data())),
        n_(text.size()),
        budget_(depth_budget),
        frames_(scratch.frames),
        values_(scratch.values),
        smalls_(scratch.smalls),
        members_(scratch.members),
        buf_(scratch.buf) {}

  // Flattened: the stacks' appends and the small steps are the inner loop, and a call
  // apiece costs more than the work.
  [[gnu::flatten]] bool read(Value& out) {
    for (;;) {
      skip_blanks();
      if (i_ >= n_) return false;
      if (s_[i_] - unsigned('0') < 10 && !frames_.empty() && !frames_.back().object) {
        const size_t before = i_;
        small_integers();
        if (i_ != before) continue;  // each taken with its comma: a value comes next
      }
      const unsigned char c = s_[i_];
      Value v;
      if (c == '[' || c == '{') {
        if (frames_.size() + 2 > budget_) return false;
        ++i_;
        skip_blanks();
        if (i_ >= n_) return false;
        if (c == '[') {
          if (s_[i_] == ']') {
            ++i_;
            v = Value(Array());
          } else {
            frames_.push_back(Frame{false, values_.size(), smalls_.size()});
            continue;
          }
        } else if (s_[i_] == '}') {
          ++i_;
          v = Value(Object());
        } else {
          frames_.push_back(Frame{true, members_.size(), 0});
          if (!key()) return false;
          continue;
        }
      } else if (!scalar(v)) {
        return false;
      }
      // A complete value: place it, close what ends after it, stop where the next
      // value is expected.
      for (;;) {
        if (frames_.empty()) {
          skip_blanks();
          if (i_ != n_) return false;
          out = std::move(v);
          return true;
        }
        const Frame f = frames_.back();
        if (f.object) members_.back().second = std::move(v);
        else place(f, std::move(v));
        skip_blanks();
        if (i_ >= n_) return false;
        const unsigned char d = s_[i_++];
        if (d == ',') {
          if (f.object && !key()) return false;
          break;
        }
        if (d != (f.object ? '}' : ']')) return false;
        frames_.pop_back();
        if (f.object) {
          v = object_of(members_.data() + f.start, members_.size() - f.start);
          members_.resize(f.start);
        } else if (values_.size() == f.start) {
          v = array_of_small(smalls_.data() + f.small_start, smalls_.size() - f.small_start);
          smalls_.resize(f.small_start);
        } else {
          v = array_of(values_.data() + f.start, values_.size() - f.start);
          values_.resize(f.start);
        }
      }
    }
  }

 private:
  // An element of the array on top: a small integer waits on its own stack while
  // the array holds nothing else; the first other element takes those before it
  // over as values.
  void place(const Frame& f, Value v) {
    if (values_.size() == f.start) {
      if (v.is_u64() && v.as_u64() <= kSmall) {
        smalls_.push_back(uint16_t(v.as_u64()));
        return;
      }
      for (size_t k = f.small_start; k < smalls_.size(); ++k) values_.push_back(Value(uint64_t{smalls_[k]}));
      smalls_.resize(f.small_start);
    }
    values_.push_back(std::move(v));
  }

  // Small integers the text runs of, in the array on top.
  template <class T>
  void push_smalls(const T* found, size_t n) {
    if (values_.size() == frames_.back().start) {
      smalls_.insert(smalls_.end(), found, found + n);
    } else {
      for (size_t k = 0; k < n; ++k) values_.push_back(Value(uint64_t{found[k]}));
    }
  }

  void skip_blanks() {
    while (i_ < n_ && is_blank(s_[i_])) ++i_;
  }

  // In an array at a digit: integers of up to three digits each followed by a comma
  // (byte buffers, small counts) taken a word at a time, and once eight were (a long
  // run: a byte buffer), a window of text at a time, until anything else.
  void small_integers() {
    for (int k = 0; k < 8; ++k)
      if (!small_integer()) return;
#ifdef __SSE2__
    const auto window = [&]<size_t W>() {
      uint32_t found[W / 2];
      const ElementWindow b = small_elements<W>(s_ + i_, 999, [&](uint32_t k, uint32_t v) { found[k] = v; });
      push_smalls(found, b.count);
      i_ += b.taken;
      return b.whole;
    };
    bool whole = true;
    while (whole && n_ - i_ >= 64) whole = window.template operator()<64>();
    while (whole && n_ - i_ >= 16) whole = window.template operator()<16>();
#endif
    while (small_integer()) {
    }
  }

  bool small_integer() {
    if (n_ - i_ < 4) return false;
    uint32_t word;
    std::memcpy(&word, s_ + i_, 4);
    const LeadingDigits d = leading_digits(word);
    if (d.len - 1 >= 3 || d.next != ',' || d.leading_zero) return false;
    const uint32_t one = d.value;
    push_smalls(&one, 1);
    i_ += d.len + 1;
    return true;
  }

  // At the key's opening quote (after blanks): the key, its colon, the blanks after.
  bool key() {
    skip_blanks();
    if (i_ >= n_ || s_[i_] != '"') return false;
    ++i_;
    std::string_view k;
    if (!string(k)) return false;
    members_.push_back(Member{Key(k), Value()});
    skip_blanks();
    if (i_ >= n_ || s_[i_] != ':') return false;
    ++i_;
    return true;
  }

  bool scalar(Value& v) {
    const unsigned char c = s_[i_];
    switch (c) {
      case '"': {
        ++i_;
        std::string_view sv;
        if (!string(sv)) return false;
        v = Value(sv);
        return true;
      }
      case 't': return literal("true", 4) && (v = Value(true), true);
      case 'f': return literal("false", 5) && (v = Value(false), true);
      case 'n': return literal("null", 4);
      default: return number(v);
    }
  }

  bool literal(const char* word, size_t len) {
    if (n_ - i_ < len || std::memcmp(s_ + i_, word, len) != 0) return false;
    i_ += len;
    return true;
  }

  // Just after the opening quote. Plain runs are skipped sixteen bytes at a time; the
  // text is checked as UTF-8 only when a byte above 0x7F was met.
  bool string(std::string_view& out) {
    const size_t start = i_;
    bool high = false;
    bool escaped = false;
    size_t run = start;
    for (;;) {
      i_ += plain_run(s_ + i_, n_ - i_, high);
      if (i_ >= n_) return false;
      const unsigned char c = s_[i_];
      if (c == '"') break;
      if (c != '\\') return false;
      if (!escaped) {
        escaped = true;
        buf_.clear();
      }
      buf_.append(reinterpret_cast<const char*>(s_ + run), i_ - run);
      if (!escape()) return false;
      run = i_;
    }
    if (escaped) {
      buf_.append(reinterpret_cast<const char*>(s_ + run), i_ - run);
      out = buf_;
    } else {
      out = std::string_view(reinterpret_cast<const char*>(s_ + start), i_ - start);
    }
    ++i_;
    return !high || os::is_valid_utf8(out);
  }

  // At a backslash: one escape appended to buf_.
  bool escape() {
    if (n_ - i_ < 2) return false;
    const unsigned char e = s_[i_ + 1];
    i_ += 2;
    switch (e) {
      case '"': buf_.push_back('"'); return true;
      case '\\': buf_.push_back('\\'); return true;
      case '/': buf_.push_back('/'); return true;
      case 'b': buf_.push_back('\b'); return true;
      case 'f': buf_.push_back('\f'); return true;
      case 'n': buf_.push_back('\n'); return true;
      case 'r': buf_.push_back('\r'); return true;
      case 't': buf_.push_back('\t'); return true;
      case 'u': break;
      default: return false;
    }
    uint32_t cp;
    if (!hex4(cp) || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      uint32_t low;
      if (n_ - i_ < 2 || s_[i_] != '\\' || s_[i_ + 1] != 'u') return false;
      i_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = (((cp - 0xD800) << 10) | (low - 0xDC00)) + 0x10000;
    }
    os::append_utf8(buf_, char32_t(cp));
    return true;
  }

  bool hex4(uint32_t& cp) {
    if (n_ - i_ < 4) return false;
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = hex_digit(s_[i_ + k]);
      if (h < 0) return false;
      cp = cp << 4 | uint32_t(h);
    }
    i_ += 4;
    return true;
  }

  // The buffered reader's kinds: u64 for a non-negative integer that fits, i64 for a
  // negative one, f64 for the rest ("-0" too). Numbers at the edge of the float
  // range (out of it, or read as zero) are left to the buffered reader.
  bool number(Value& v) {
    const size_t start = i_;
    const bool negative = s_[i_] == '-';
    if (negative) ++i_;
    if (i_ >= n_) return false;
    uint64_t sig = 0;
    bool is_float = false;
    if (s_[i_] == '0') {
      ++i_;
    } else if (s_[i_] >= '1' && s_[i_] <= '9') {
      const DigitRun run = digit_run(s_ + i_, n_ - i_);
      sig = run.value;
      i_ += run.len;
      while (i_ < n_ && s_[i_] >= '0' && s_[i_] <= '9') {
        const uint64_t digit = s_[i_++] - '0';
        if (is_float || sig > (UINT64_MAX - digit) / 10) is_float = true;
        else sig = sig * 10 + digit;
      }
    } else {
      return false;
    }
    if (i_ < n_ && s_[i_] == '.') {
      const size_t first = ++i_;
      while (i_ < n_ && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      if (i_ == first) return false;
      is_float = true;
    }
    if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < n_ && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      const size_t first = i_;
      while (i_ < n_ && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      if (i_ == first || i_ - first > 9) return false;
      is_float = true;
    }
    if (i_ < n_ && s_[i_] >= '0' && s_[i_] <= '9') return false;  // a leading zero
    if (!is_float) {
      if (!negative) {
        v = Value(sig);
        return true;
      }
      if (sig != 0 && sig <= uint64_t(1) << 63) {
        v = Value(sig == uint64_t(1) << 63 ? std::numeric_limits<int64_t>::min() : -int64_t(sig));
        return true;
      }
    }
    double f = 0;
    if (small_decimal(s_ + start, i_ - start, f)) {
      v = Value(f);
      return true;
    }
    const char* first = reinterpret_cast<const char*>(s_ + start);
    const char* last = reinterpret_cast<const char*>(s_ + i_);
    const auto res = std::from_chars(first, last, f);
    if (res.ec != std::errc() || res.ptr != last || std::isinf(f)) return false;
    v = Value(f);
    return true;
  }

  const unsigned char* s_;
  size_t i_ = 0;
  size_t n_;
  uint32_t budget_;
  std::vector<Frame>& frames_;
  std::vector<Value>& values_;
  std::vector<uint16_t>& smalls_;
  std::vector<Member>& members_;
  std::string& buf_;
};

}  // namespace

bool read_value_directly(std::string_view text, uint32_t depth_budget, Value& out) {
  if (text.size() > Document::kMaxTextBytes) return false;
  ChunkScope chunks(text.size());
  thread_local Scratch kept;
  Scratch fresh;
  Scratch& scratch = kept.busy ? fresh : kept;
  scratch.busy = true;
  const bool read = DirectReader(text, depth_budget, scratch).read(out);
  scratch.done();
  return read;
}

}  // namespace detail

}  // namespace orvel::json
