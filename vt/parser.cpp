#include "vt/parser.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orvel::vt::detail {

namespace {

// The number of `len` digits (at most three) at p, read from the four bytes
// there: each byte minus '0' is a digit, the digits are moved to the top of
// the word (what follows them is shifted out) and added up in two
// multiplications. No digits read as 0.
[[gnu::always_inline]] inline std::uint32_t digits_value(const unsigned char* p, unsigned len) {
  std::uint32_t w;
  std::memcpy(&w, p, 4);
  // A borrow from a byte after the digits only reaches the bytes after it.
  std::uint32_t d = static_cast<std::uint32_t>(std::uint64_t{w - 0x30303030u} << (8 * (4 - len)));
  d = d * 10 + (d >> 8);  // pairs of digits in bytes 0 and 2
  return (d & 0xFF) * 100 + (d >> 16 & 0xFF);
}

// The count of digits at p, 4 for four or more, read from the four bytes there.
[[gnu::always_inline]] inline unsigned count_digits(const unsigned char* p) {
  std::uint32_t w;
  std::memcpy(&w, p, 4);
  const std::uint32_t x = w - 0x30303030u;
  const std::uint32_t other = (x | (x + 0x76767676u)) & 0x80808080u;
  return static_cast<unsigned>(std::countr_zero(other)) >> 3;
}

}  // namespace

void Parser::reset() {
  state_ = State::Ground;
  utf8_.reset();
  osc_.clear();
  seq_.clear();
}

void Parser::feed(const unsigned char* p, std::size_t n, ParserActions& a) {
  // A string left open too long is given up, as tmux gives up on one.
  if (in_string() && std::chrono::steady_clock::now() - string_began_ >= string_timeout_) reset();
  std::size_t i = 0;
  while (i < n) {
    if (state_ == State::Ground) {
      if (!utf8_.pending()) {
        // Runs of printable ASCII go to the screen in one call.
        std::size_t j = i;
        while (j < n && p[j] >= 0x20 && p[j] < 0x7f) ++j;
        if (j > i) {
          a.print_ascii(p + i, j - i);
          i = j;
          continue;
        }
        if (p[i] == 0x1b && i + 1 < n && p[i + 1] == '[') {
          i = csi(p, i + 2, n, a);
          continue;
        }
        if (p[i] >= 0x80) {
          // A character whose bytes are all here goes out at once; the state
          // machine takes anything else.
          const os::Utf8Char ch =
              os::decode_utf8(std::string_view(reinterpret_cast<const char*>(p), n), i);
          if (ch.valid) {
            a.print(ch.cp);
            i += ch.size;
            continue;
          }
        }
      }
      ground_byte(p[i++], a);
      continue;
    }
    if ((state_ == State::CsiEntry || state_ == State::CsiParam) && p[i] >= '0' && p[i] <= ';') {
      i = csi_params(p, i, n);
      continue;
    }
    step(p[i++], a);
  }
}

// A CSI sequence whose introducer ends at i, read in one go when it is all
// there: a private marker, parameters and the final byte. Anything else (the
// sequence goes on in the next call, intermediates, a control inside) is left
// to the state machine from where this stopped.
std::size_t Parser::csi(const unsigned char* p, std::size_t i, std::size_t n, ParserActions& a) {
  seq_.clear();
  state_ = State::CsiEntry;
  if (i < n && p[i] >= 0x3c && p[i] <= 0x3f) {
    seq_.priv = static_cast<char>(p[i++]);
    state_ = State::CsiParam;
  }
  if (i < n && p[i] >= '0' && p[i] <= ';') i = csi_numbers(p, i, n);
  if (i < n && state_ != State::CsiIgnore && p[i] >= 0x40 && p[i] <= 0x7e) {
    state_ = State::Ground;
    a.csi_dispatch(seq_, p[i]);
    return i + 1;
  }
  return i;
}

// The parameters of a CSI sequence from their start. Where 32 bytes are
// there, they are read at once: which are digits and separators, and the
// value each digit ends with counting the (at most two) digits before it, so
// that each number is the value at the byte before its separator. Then number
// after number while four bytes are there to read each from; the rest (the
// end of the input near, a number of four digits or more) as csi_params reads
// them.
std::size_t Parser::csi_numbers(const unsigned char* p, std::size_t i, std::size_t n) {
  Sequence& s = seq_;
  state_ = State::CsiParam;
  std::size_t np = 0;
  std::uint32_t colons = 0;
  // A single short number, as most sequences have: read at once.
  if (i + 4 <= n) {
    const unsigned len = count_digits(p + i);
    if (len < 4 && p[i + len] != ';' && p[i + len] != ':') {
      s.params[0] = static_cast<std::uint16_t>(digits_value(p + i, len));
      s.nparams = 1;
      s.colon_mask = 0;
      return i + len;
    }
  }
#if defined(__SSE2__)
  if (i + 32 <= n) {
    // Per byte: x = byte - '0'; digits are below 10, ':' is 10 and ';' 11.
    const __m128i zero = _mm_set1_epi8('0'), eleven = _mm_set1_epi8(11), ten = _mm_set1_epi8(10),
                  nine = _mm_set1_epi8(9);
    const __m128i x0 = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), zero);
    const __m128i x1 = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16)), zero);
    const __m128i digit0 = _mm_cmpeq_epi8(_mm_min_epu8(x0, nine), x0);
    const __m128i digit1 = _mm_cmpeq_epi8(_mm_min_epu8(x1, nine), x1);
    auto mask = [](__m128i lo, __m128i hi) {
      return static_cast<std::uint32_t>(_mm_movemask_epi8(lo)) |
             static_cast<std::uint32_t>(_mm_movemask_epi8(hi)) << 16;
    };
    const std::uint32_t param =
        mask(_mm_cmpeq_epi8(_mm_min_epu8(x0, eleven), x0), _mm_cmpeq_epi8(_mm_min_epu8(x1, eleven), x1));
    std::uint32_t digits = mask(digit0, digit1);
    const std::uint32_t colon = mask(_mm_cmpeq_epi8(x0, ten), _mm_cmpeq_epi8(x1, ten));
    // The parameters end within the 32 bytes, or the last number may go on past them.
    const unsigned len = param == UINT32_MAX ? 32 : static_cast<unsigned>(std::countr_zero(~param));
    const std::uint32_t inside = len < 32 ? (1u << len) - 1 : UINT32_MAX;
    const std::uint32_t sep = param & ~digits & inside;
    digits &= inside;
    // Four digits in a row, or a separator in every byte: read as below.
    if ((digits & digits << 1 & digits << 2 & digits << 3) == 0 && sep != UINT32_MAX) {
      // tens[k + 1]: digit k plus ten times a digit just before it; hundreds[k + 1]:
      // the digit two before k when the one between is a digit too. 0 where k is
      // no digit, so index 0 and separators after separators read 0.
      alignas(16) unsigned char tens[32], hundreds[32];
      // The second half of 32 bytes moved K bytes towards their end (the first
      // half is _mm_slli_si128(lo, K)).
#define ORVEL_VT_LATER(lo, hi, K) _mm_or_si128(_mm_slli_si128(hi, K), _mm_srli_si128(lo, 16 - (K)))
      const __m128i d0 = _mm_and_si128(x0, digit0), d1 = _mm_and_si128(x1, digit1);
      const __m128i before0 = _mm_slli_si128(d0, 1), before1 = ORVEL_VT_LATER(d0, d1, 1);
      // Ten times a digit as 8x + 2x: bytes of at most 72 do not spill into the next.
      const __m128i t0 = _mm_and_si128(
          _mm_add_epi8(d0, _mm_add_epi8(_mm_slli_epi16(before0, 3), _mm_add_epi8(before0, before0))), digit0);
      const __m128i t1 = _mm_and_si128(
          _mm_add_epi8(d1, _mm_add_epi8(_mm_slli_epi16(before1, 3), _mm_add_epi8(before1, before1))), digit1);
      const __m128i h0 = _mm_and_si128(_mm_and_si128(_mm_slli_si128(d0, 2), _mm_slli_si128(digit0, 1)), digit0);
      const __m128i h1 =
          _mm_and_si128(_mm_and_si128(ORVEL_VT_LATER(d0, d1, 2), ORVEL_VT_LATER(digit0, digit1, 1)), digit1);
      _mm_store_si128(reinterpret_cast<__m128i*>(tens), _mm_slli_si128(t0, 1));
      _mm_store_si128(reinterpret_cast<__m128i*>(tens + 16), ORVEL_VT_LATER(t0, t1, 1));
      _mm_store_si128(reinterpret_cast<__m128i*>(hundreds), _mm_slli_si128(h0, 1));
      _mm_store_si128(reinterpret_cast<__m128i*>(hundreds + 16), ORVEL_VT_LATER(h0, h1, 1));
#undef ORVEL_VT_LATER
      // Each separator ends a number, and so does the end of the parameters.
      std::uint32_t ends = sep;
      for (; ends != 0; ends &= ends - 1, ++np) {
        const auto at = static_cast<unsigned>(std::countr_zero(ends));
        s.params[np] = static_cast<std::uint16_t>(tens[at] + 100u * hundreds[at]);
      }
      if ((colon & sep) != 0) {
        std::size_t k = 0;
        for (ends = sep; ends != 0; ends &= ends - 1, ++k)
          colons |= ((colon >> std::countr_zero(ends)) & 1u) << k;
      }
      if (len < 32) {
        s.params[np] = static_cast<std::uint16_t>(tens[len] + 100u * hundreds[len]);
        s.nparams = np + 1;
        s.colon_mask = colons;
        return i + len;
      }
      // The last number may go on: from its start.
      i += sep == 0 ? 0 : 32 - static_cast<unsigned>(std::countl_zero(sep));
    }
  }
#endif
  while (i + 4 <= n) {
    const unsigned len = count_digits(p + i);
    if (len == 4) break;
    const std::uint32_t v = digits_value(p + i, len);
    const unsigned char b = p[i + len];
    s.params[np] = static_cast<std::uint16_t>(v);
    if (b != ';' && b != ':') {
      s.nparams = np + 1;
      s.colon_mask = colons;
      return i + len;
    }
    if (b == ':') colons |= 1u << np;
    ++np;
    i += len + 1;
    if (np == Sequence::kMaxParams) {
      s.nparams = np;
      s.colon_mask = colons;
      state_ = State::CsiIgnore;
      return i;
    }
  }
  s.params[np] = 0;
  s.nparams = np + 1;
  s.colon_mask = colons;
  return csi_params(p, i, n);
}

// Digits, ':' and ';' of a CSI sequence, as many as there are in a row.
std::size_t Parser::csi_params(const unsigned char* p, std::size_t i, std::size_t n) {
  Sequence& s = seq_;
  state_ = State::CsiParam;
  std::size_t np = s.nparams;
  if (np == 0) {
    np = 1;
    s.params[0] = 0;
  }
  std::uint32_t v = s.params[np - 1];
  std::uint32_t colons = s.colon_mask;
  for (;;) {
    for (unsigned digit; i < n && (digit = p[i] - '0') < 10u; ++i) v = std::min<std::uint32_t>(v * 10 + digit, 65535);
    if (i >= n) break;
    const unsigned char b = p[i];
    if (b != ';' && b != ':') break;
    ++i;
    s.params[np - 1] = static_cast<std::uint16_t>(v);
    if (b == ':') colons |= 1u << (np - 1);
    if (np == Sequence::kMaxParams) {
      state_ = State::CsiIgnore;
      break;
    }
    ++np;
    v = 0;
  }
  s.params[np - 1] = static_cast<std::uint16_t>(v);
  s.nparams = np;
  s.colon_mask = colons;
  return i;
}

void Parser::ground_byte(unsigned char b, ParserActions& a) {
  auto print = [&](char32_t cp) { a.print(cp); };
  if (b >= 0x80) {
    utf8_.feed(b, print);
    return;
  }
  // An unfinished UTF-8 sequence before this byte is one U+FFFD.
  utf8_.finish(print);
  if (b >= 0x20 && b != 0x7f) a.print(b);
  else if (b == 0x1b) to_esc();
  else if (b != 0x7f) a.execute(b);
}

void Parser::step(unsigned char b, ParserActions& a) {
  // CAN and SUB cancel any sequence; ESC starts a new one.
  switch (state_) {
    case State::Ground:
      ground_byte(b, a);
      return;
    case State::Esc:
      if (b == 0x1b) { seq_.clear(); return; }
      if (b == 0x18 || b == 0x1a) { state_ = State::Ground; return; }
      if (b < 0x20) { a.execute(b); return; }
      if (b <= 0x2f) {
        seq_.inter[0] = static_cast<char>(b);
        seq_.ninter = 1;
        state_ = State::EscInter;
        return;
      }
      if (b == '[') { seq_.clear(); state_ = State::CsiEntry; return; }
      if (b == ']') {
        osc_.clear();
        osc_overflow_ = false;
        begin_string(State::Osc);
        return;
      }
      if (b == 'P') { begin_string(State::DcsEntry); return; }
      if (b == 'X' || b == '^' || b == '_') { begin_string(State::Swallow); return; }
      if (b >= 0x30 && b <= 0x7e) {
        state_ = State::Ground;
        a.esc_dispatch(seq_, b);
        return;
      }
      // DEL and the bytes of a character are skipped: the next byte of the
      // sequence ends it, as in tmux and libvterm.
      return;
    case State::EscInter:
      if (b == 0x1b) { to_esc(); return; }
      if (b == 0x18 || b == 0x1a) { state_ = State::Ground; return; }
      if (b < 0x20) { a.execute(b); return; }
      if (b <= 0x2f) {
        if (seq_.ninter < 2) seq_.inter[seq_.ninter] = static_cast<char>(b);
        seq_.ninter = static_cast<std::uint8_t>(std::min(seq_.ninter + 1, 3));
        return;
      }
      if (b >= 0x7f) return;
      state_ = State::Ground;
      a.esc_dispatch(seq_, b);
      return;
    case State::CsiEntry:
    case State::CsiParam:
    case State::CsiInter:
      if (b == 0x1b) { to_esc(); return; }
      if (b == 0x18 || b == 0x1a) { state_ = State::Ground; return; }
      if (b < 0x20) { a.execute(b); return; }
      // Skipped as after ESC: the parameters around them still count.
      if (b >= 0x7f) return;
      if (b >= 0x40 && b <= 0x7e) {
        state_ = State::Ground;
        a.csi_dispatch(seq_, b);
        return;
      }
      if (b >= 0x20 && b <= 0x2f) {
        if (seq_.ninter < 2) seq_.inter[seq_.ninter] = static_cast<char>(b);
        seq_.ninter = static_cast<std::uint8_t>(std::min(seq_.ninter + 1, 3));
        state_ = State::CsiInter;
        return;
      }
      if (state_ == State::CsiInter) { state_ = State::CsiIgnore; return; }
      if (b >= '0' && b <= ';') {
        csi_params(&b, 0, 1);
        return;
      }
      if (b >= 0x3c && b <= 0x3f && state_ == State::CsiEntry) {
        seq_.priv = static_cast<char>(b);
        state_ = State::CsiParam;
        return;
      }
      state_ = State::CsiIgnore;
      return;
    case State::CsiIgnore:
      if (b == 0x1b) { to_esc(); return; }
      if (b == 0x18 || b == 0x1a) { state_ = State::Ground; return; }
      if (b < 0x20) { a.execute(b); return; }
      if (b >= 0x40 && b <= 0x7e) state_ = State::Ground;
      return;
    case State::Osc:
      if (b == 0x07) {
        state_ = State::Ground;
        if (!osc_overflow_) a.osc_dispatch(osc_, true);
        return;
      }
      if (b == 0x1b) { state_ = State::OscEsc; return; }
      if (b == 0x18 || b == 0x1a) { state_ = State::Ground; return; }
      if (b < 0x20) return;
      if (osc_.size() >= kMaxOsc) osc_overflow_ = true;
      else osc_.push_back(static_cast<char>(b));
      return;
    case State::OscEsc:
      if (b == '\\') {
        state_ = State::Ground;
        if (!osc_overflow_) a.osc_dispatch(osc_, false);
        return;
      }
      // An unterminated OSC is dropped; the ESC starts a new sequence.
      to_esc();
      step(b, a);
      return;
    case State::DcsEntry:
    case State::DcsParam:
    case State::DcsInter:
    case State::DcsIgnore:
      // The introducer: ESC, CAN and SUB end it; controls, DEL and the bytes
      // of characters are skipped; its final byte starts the string.
      if (b == 0x1b) { to_esc(); return; }
      if (b == 0x18 || b == 0x1a) { state_ = State::Ground; return; }
      if (b < 0x20 || b >= 0x7f || state_ == State::DcsIgnore) return;
      if (b >= 0x40) { state_ = State::DcsString; return; }
      if (b <= 0x2f) { state_ = State::DcsInter; return; }
      // Parameters (digits and ';') and a private marker first; anything else
      // of 0x30-0x3f is not understood, and the rest is ignored up to its end.
      if (state_ == State::DcsInter || b == ':' || (state_ == State::DcsParam && b >= 0x3c)) {
        state_ = State::DcsIgnore;
        return;
      }
      state_ = State::DcsParam;
      return;
    case State::DcsString:
      // Read and ignored up to ST, whatever comes before it.
      if (b == 0x1b) state_ = State::DcsEsc;
      return;
    case State::DcsEsc:
      state_ = b == '\\' ? State::Ground : State::DcsString;
      return;
    case State::Swallow:
      // SOS, PM and APC strings are read and ignored.
      if (b == 0x1b) { to_esc(); return; }
      if (b == 0x18 || b == 0x1a) state_ = State::Ground;
      return;
  }
}

}  // namespace orvel::vt::detail
