// The byte parser of the emulator: turns program output into actions (print,
// execute a control, dispatch an escape, CSI or OSC sequence), in the manner of
// the DEC/ANSI state machine. It decodes UTF-8 in the ground state (each
// maximal ill-formed subsequence becomes U+FFFD, a character cut short by ESC
// included) and keeps its state between calls, so characters and sequences
// may be split anywhere. Inside an escape or control sequence DEL and bytes of
// 0x80 and above are skipped, as tmux does: a character there neither prints
// nor ends the sequence. A DCS string, once its introducer has ended, ends only
// at ESC \ (ST), as in tmux: any other escape, control or character is part of
// it. A string sequence (OSC, DCS, SOS, PM, APC) still open a while after it
// began (5 s, as in tmux) is given up when more bytes come: they are read from
// the ground state.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "os/utf8.h"

namespace orvel::vt::detail {

// The parameters, private marker and intermediates of the sequence being parsed.
struct Sequence {
  static constexpr std::size_t kMaxParams = 32;

  std::uint16_t params[kMaxParams];
  std::uint32_t colon_mask = 0;  // bit i: params[i] is followed by ':'
  std::size_t nparams = 0;
  char priv = 0;                 // '<', '=', '>' or '?' right after CSI
  char inter[2] = {0, 0};
  std::uint8_t ninter = 0;       // counts up to 3: more than two is refused by the dispatchers

  // Parameter i, or def when it is absent or 0.
  std::uint16_t param(std::size_t i, std::uint16_t def) const {
    return i < nparams && params[i] != 0 ? params[i] : def;
  }
  bool colon_after(std::size_t i) const { return i < kMaxParams && (colon_mask >> i) & 1u; }
  void clear() {
    nparams = 0;
    colon_mask = 0;
    priv = 0;
    ninter = 0;
  }
};

// What the parser calls. The terminal implements it.
class ParserActions {
 public:
  // A run of printable ASCII (0x20-0x7e), never empty.
  virtual void print_ascii(const unsigned char* p, std::size_t n) = 0;
  // One decoded code point of 0x80 or more (U+FFFD for invalid UTF-8), or a
  // printable ASCII byte outside a run.
  virtual void print(char32_t cp) = 0;
  // A C0 control other than ESC, CAN, SUB and DEL.
  virtual void execute(unsigned char byte) = 0;
  virtual void esc_dispatch(const Sequence& seq, unsigned char final) = 0;
  virtual void csi_dispatch(const Sequence& seq, unsigned char final) = 0;
  // A complete OSC string (without its introducer and terminator); bel tells
  // which terminator ended it, so that answers can use the same one.
  virtual void osc_dispatch(std::string_view data, bool bel) = 0;

 protected:
  ~ParserActions() = default;
};

class Parser {
 public:
  // Longest OSC string kept; a longer one is dropped whole.
  static constexpr std::size_t kMaxOsc = 8192;

  void feed(const unsigned char* p, std::size_t n, ParserActions& actions);
  // Back to the ground state, with no partial character or sequence.
  void reset();
  // How long a string sequence may stay open (5 s unless set).
  void set_string_timeout(std::chrono::steady_clock::duration timeout) { string_timeout_ = timeout; }
  std::size_t memory() const { return osc_.capacity(); }

 private:
  // Dcs*: a DCS introducer (entry, parameters, intermediates, one not
  // understood), then its string and an ESC inside it. Swallow: SOS, PM, APC.
  // The string sequences' states come last, from Osc on.
  enum class State : std::uint8_t {
    Ground, Esc, EscInter, CsiEntry, CsiParam, CsiInter, CsiIgnore, Osc, OscEsc,
    DcsEntry, DcsParam, DcsInter, DcsIgnore, DcsString, DcsEsc, Swallow
  };

  void ground_byte(unsigned char b, ParserActions& a);
  void step(unsigned char b, ParserActions& a);
  std::size_t csi(const unsigned char* p, std::size_t i, std::size_t n, ParserActions& a);
  std::size_t csi_numbers(const unsigned char* p, std::size_t i, std::size_t n);
  std::size_t csi_params(const unsigned char* p, std::size_t i, std::size_t n);
  void to_esc() {
    seq_.clear();
    state_ = State::Esc;
  }
  void begin_string(State state) {
    state_ = state;
    string_began_ = std::chrono::steady_clock::now();
  }
  bool in_string() const { return state_ >= State::Osc; }

  State state_ = State::Ground;
  os::Utf8Decoder utf8_;  // text in the ground state
  Sequence seq_;
  std::string osc_;
  bool osc_overflow_ = false;
  std::chrono::steady_clock::time_point string_began_{};
  std::chrono::steady_clock::duration string_timeout_ = std::chrono::seconds(5);
};

}  // namespace orvel::vt::detail
