#pragma once

// One peer line, bounded before it is parsed. A request line may hold 65,536
// bytes while its "type" is not yet visible, then the limit of its type (64 MiB
// for a transfer payload, 8 MiB for most kinds); the type is looked for in the
// bytes read so far after every chunk, and judged as if the bytes had come one
// at a time (a chunk of 64 KiB does not carry a type past the untyped limit),
// so a line is refused as soon as it passes the limit that applies to what it
// shows. The bytes held by the request lines of all connections together are
// bounded by a byte budget as well. Nothing here touches a socket (wire.h
// does).
//
//   LineAssembler line(peer_request_bounds(), &budget);
//   auto taken = line.feed(chunk);   // then line.complete(), line.take()

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "task-transfer/protocol/errors.h"

namespace orvel::transfer_peer {

using transfer_protocol::TransferError;

// The most a buffered reader hands over at once: a task's payload of a
// megabyte arrives in a few dozen reads, not in nearly two hundred.
inline constexpr std::size_t kReadBuffer = 65536;
// A line's first room: most lines are short.
inline constexpr std::size_t kLineFirstRoom = 8192;
// A long line is held in blocks of this size, so that its bytes are copied
// once as they come, not again every time it outgrows its room.
inline constexpr std::size_t kLineBlock = 1 << 20;

// ---------------------------------------------------------------- bounds

struct TypeLimit {
  std::string_view type;
  std::size_t limit;
};

// Limits are byte counts of a line without its "\n" (and a "\r" before it).
struct LineBounds {
  std::string_view label;       // names the line in error texts
  std::size_t untyped = 0;      // while no "type" is visible
  std::size_t other = 0;        // a type the table does not list
  std::span<const TypeLimit> by_type;

  // No line longer than this plus one byte is ever held.
  std::size_t ceiling() const;
  std::size_t limit_for(std::optional<std::string_view> type) const;
};

// "peer request": 65,536 untyped; 67,108,864 for "submit_transfer_payload";
// 65,536 for "observe_companion", "send_companion_event" and "start_pairing";
// else 8,388,608.
const LineBounds& peer_request_bounds();

// ---------------------------------------------------------------- the type scan

// Finds the top-level "type" member of a JSON object from a prefix of its
// text, picking up where the previous (shorter) prefix left off. Any doubt
// gives nothing: not an object, a "type" that is no string, a member name that
// does not decode. Once found, the type stays.
class TypeScan {
 public:
  // `prefix` extends the one given before (the same bytes, maybe more).
  std::optional<std::string_view> scan(std::string_view prefix);

 private:
  std::size_t closing_quote(std::string_view s, std::size_t open);

  enum class State { Start, Body, Found, Never };
  State state_ = State::Start;
  std::size_t pos_ = 0;
  // The string opening at cut_open_ has no closing quote before cut_at_.
  std::size_t cut_open_ = std::string_view::npos;
  std::size_t cut_at_ = 0;
  std::uint32_t depth_ = 0;
  bool name_expected_ = false;
  std::string type_;
};

// The same over one prefix at once.
std::optional<std::string> peek_request_type(std::string_view prefix);

// ---------------------------------------------------------------- the byte budget

// Where a line's bytes are counted while it is held.
class LineBudget {
 public:
  virtual ~LineBudget() = default;
  virtual bool try_take(std::uint64_t n) = 0;
  // The bytes that end the line (none but its end, maybe): from the moment
  // they are taken the line has come whole.
  virtual bool try_take_last(std::uint64_t n) { return try_take(n); }
  virtual void give_back(std::uint64_t n) = 0;
  // The bytes counted there at most, for the refusal's text.
  virtual std::uint64_t limit() const = 0;
};

// Bytes held by the lines of all connections together.
class ByteBudget final : public LineBudget {
 public:
  explicit ByteBudget(std::uint64_t limit) : limit_(limit) {}
  bool try_take(std::uint64_t n) override;
  void give_back(std::uint64_t n) override { held_.fetch_sub(n); }
  std::uint64_t held() const { return held_.load(); }
  std::uint64_t limit() const override { return limit_; }

 private:
  const std::uint64_t limit_;
  std::atomic<std::uint64_t> held_{0};
};

// ---------------------------------------------------------------- one line

// A block of a long line past its first, mapped of its own (kLineBlock
// bytes): its pages go back to the system the moment it goes, so a line put
// together or dropped leaves nothing resident behind it for lines sent again.
class LineBlock {
 public:
  LineBlock();
  ~LineBlock();
  LineBlock(LineBlock&& other) noexcept;
  LineBlock& operator=(LineBlock&& other) noexcept;

  std::size_t size() const { return size_; }
  std::size_t room() const { return kLineBlock - size_; }
  std::string_view view() const { return {data_, size_}; }
  void append(std::string_view bytes);
  void pop_back() { --size_; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

// A whole line's bytes as they came, held in blocks and checked against its
// limit, not yet put together: it owns them, so the work can go to another
// thread and outlive whoever handed it over.
class HeldLine {
 public:
  std::size_t size() const { return size_; }
  // The line in one piece, checked for UTF-8.
  std::expected<std::string, TransferError> join() &&;

 private:
  friend class LineAssembler;
  std::string label_;
  std::string first_;
  std::vector<LineBlock> rest_;
  std::size_t size_ = 0;
};

// Collects one line from the chunks a buffered reader hands it, judging the
// limits after every chunk. Bytes taken from the budget are given back when
// the assembler goes (the listener keeps it until the request is handled).
// The bytes are held in blocks (the first grows from kLineFirstRoom, the
// others are LineBlocks) and put together by take(), or handed over to be put
// together elsewhere: for a long line that is work for a blocking worker, not
// a loop (read_bounded_line, wire.h).
class LineAssembler {
 public:
  explicit LineAssembler(const LineBounds& bounds, LineBudget* budget = nullptr);
  ~LineAssembler();
  LineAssembler(const LineAssembler&) = delete;
  LineAssembler& operator=(const LineAssembler&) = delete;

  // Takes the bytes of `available` up to and including the first "\n"; the
  // count taken (the caller consumes that many), or the line's refusal.
  std::expected<std::size_t, TransferError> feed(std::string_view available);
  bool complete() const { return complete_; }
  // The stream ended before the line did: nothing when no byte came at all,
  // else "{label} is missing newline".
  std::expected<std::optional<std::string>, TransferError> end_of_stream() const;
  // Once complete: the line without its end, checked against its limit and
  // for UTF-8.
  std::expected<std::string, TransferError> take();
  // Once complete: the line's bytes without its end, checked against its
  // limit; join() puts them together and checks them for UTF-8.
  std::expected<HeldLine, TransferError> hand_over();
  // The bytes taken so far.
  std::size_t size() const { return size_; }
  // The budget's bytes are someone else's from now on (they went with the
  // line's memory): none are given back when the assembler goes.
  void release_budget() { taken_from_budget_ = 0; }
  // The limit the line is judged by, as far as its bytes show its type (the
  // limit of its kind once complete).
  std::size_t limit() const { return limit_; }

 private:
  TransferError exceeds(std::size_t limit) const;
  void append(std::string_view bytes);

  const LineBounds& bounds_;
  LineBudget* budget_;
  std::uint64_t taken_from_budget_ = 0;
  // The first block holds at least the bytes the type must show within, so
  // the type is looked for in one piece.
  std::size_t first_block_;
  std::string first_;
  std::vector<LineBlock> rest_;
  std::size_t size_ = 0;
  TypeScan scan_;
  std::size_t limit_;
  bool complete_ = false;
};

}  // namespace orvel::transfer_peer
