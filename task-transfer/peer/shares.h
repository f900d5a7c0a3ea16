#pragma once

// What one connection holds of the listener. A connection that carries a
// request holds a place in the connection table from accept until its request
// is done with (or becomes an observation, or a pairing waiting for the user)
// and, once its request line has come whole, a serving turn while the request
// is decoded and handled: the node's permit and one of its remote address's
// share. Reading a line and writing the answer hold no turn, so peers that
// send or read slowly never keep a request that has come from being served.
// The bytes of its request line, and then those of its answer, are counted
// against the table's byte budget until the place goes, past the first 64 KiB
// of each, which are the connection's own: a short request never waits for the
// budget (a paired peer's answer is its request's, bounded by its kind, and not
// counted).
//
// A connection goes through one stage at a time: idle (nothing sent yet),
// sending (its line is arriving), served (its line is whole, from the moment
// its end is seen in the socket or read: it waits for its turn or is decoded
// and handled), answering (its answer waits for the peer to read it) and
// paired (a paired peer has proved itself on it: its request and its answer
// are that peer's). Nothing served and nothing paired is ever given
// up. Everything else is ranked by the progress it made lately (the bytes it
// moved in the last 4 s; a peer cannot be told from a crowd before it has
// authenticated, but a line arriving at 512 KiB/s can be told from one that
// sends a byte a second), and the one that made the least gives way, by one
// rule (share_out() in shares.cpp): for a newcomer, the place of the least
// progressing connection (its own address's when its address holds its share);
// for bytes, those of a line or answer not in progress at a real rate.
//
// Bytes whose memory a job still holds (a line being decoded on the blocking
// pool, whose connection may be gone already) stay counted until the job lets
// them go: a Loan.
//
// What paired peers hold for long outside the table (terminal observations)
// is shared out among them as well: PeerPlaces. Pairings waiting for the user
// leave the table for PairingPrompts, which shares out the user's attention.
//
// Everything here decides from counts and a clock, never from a socket but for
// the one look it is told to take (watch()): a model of connections drives it
// as the listener does (crowd_test.cpp).
//
//   auto table = std::make_shared<ConnectionTable>(32, 16, 8, 256 << 20);
//   auto place = table->try_enter(remote_address);   // nothing: no room for it
//   LineBytes bytes = place->line_bytes();           // the line's budget (and its progress)
//   co_await (read_line(...) || place->cut_off());   // cut off: give up
//   if (!place->serve()) ...                         // the line is whole; cut off meanwhile
//   auto loan = place->lend();                       // its bytes go with the line to be decoded
//   auto wait = table->wait_to_decode(address);      // a long line's turn at decoding
//   auto turn = co_await table->decoding_turn(wait); // held by the job that decodes it
//   place->mark_paired();                            // a paired peer's request
//   if (!place->answering(text.size())) ...          // over the budget: no answer
//   place->answered(n);                              // the peer took n bytes of it

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/async/limiter.h"
#include "os/async/notify.h"
#include "os/clock.h"
#include "task-transfer/peer/line.h"

namespace orvel::transfer_peer {

// The rules the share-out, the decoding turn and the prompts follow. The node
// keeps them all; a test takes one out to find the crowd that then breaks a
// promise (crowd_test.cpp), so that none is kept that guards nothing.
enum class Rule : std::uint8_t {
  PairedKept,           // a paired peer's request or answer is never given up
  ServedKept,           // a request served is never given up
  MovingKept,           // a line or answer in progress at a real rate is never given up
  WholeOnLastBytes,     // a line is served from the moment its end is read or seen unread
  BeyondOwnAddress,     // a newcomer at its address's share may take a free place or another's too
  ProgressInSteps,      // progress is weighed in steps of 64 KiB
  LoanCounted,          // a line's bytes stay counted while a job decodes it
  SharedDecoding,       // the decoding turn goes round the addresses
  PairedDecodingFirst,  // lines of an address a paired peer was served from lately are decoded first
  GoneLinesLeave,       // a line whose sender went is not decoded, and its bytes go back
  KnownFirst,           // known peers' prompts have a lane of their own, shown first
  KnownTakesPlace,      // a known peer's pairing takes the place of one not known
  DisplacedTold,        // a pairing that gives its place up is told so, shown or not
  AnnouncedNotKnown,    // a peer that only announced itself on the network is not known
  ProofsKept,           // a proof is remembered until its window passes; fresh ones refused when full
  KnownProofsFirst,     // a known initiator's proof takes the place of another's in that memory
};
inline constexpr std::size_t kRuleCount = 16;

class Rules {
 public:
  static constexpr Rules all() { return Rules((1u << kRuleCount) - 1); }
  constexpr Rules without(Rule r) const { return Rules(bits_ & ~bit(r)); }
  constexpr bool operator()(Rule r) const { return (bits_ & bit(r)) != 0; }
  static std::string_view name(Rule r);

 private:
  constexpr explicit Rules(std::uint32_t bits) : bits_(bits) {}
  static constexpr std::uint32_t bit(Rule r) { return 1u << static_cast<unsigned>(r); }
  std::uint32_t bits_;
};

// Whether the connection's sender has gone: it reset the connection, or the
// socket failed. An end of stream alone does not tell: a sender may
// half-close after its line and still read the answer.
bool sender_went(int socket);

class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();
  // A line's first bytes and an answer's are the connection's own, outside the budget.
  static constexpr std::uint64_t kOwnBytes = 64 * 1024;
  // Progress: the bytes a connection moved in the last window, counted in
  // slots (a peer's sending may pause for a moment without losing it).
  static constexpr std::chrono::milliseconds kSlot{500};
  static constexpr int kSlots = 8;
  static constexpr std::chrono::milliseconds kWindow = kSlot * kSlots;
  // In progress at a real rate: this many bytes a second at least, and
  // enough to move all it holds within the pace, over the window (or the
  // part of it the connection has lived).
  static constexpr std::uint64_t kRealRate = 32 * 1024;
  static constexpr std::chrono::seconds kPace{15};

  enum class Stage { Idle, Sending, Served, Answering, Paired };

  // The bytes of one connection's request line, counted in the table's
  // budget; those of a place that has gone are not counted any more. Each
  // take is progress.
  class LineBytes final : public LineBudget {
   public:
    bool try_take(std::uint64_t n) override;
    // The line has come whole with them: served from then on, never given
    // up, though its task has not run on to serve() yet.
    bool try_take_last(std::uint64_t n) override;
    void give_back(std::uint64_t n) override;
    std::uint64_t limit() const override;

   private:
    friend class ConnectionTable;
    LineBytes(std::shared_ptr<ConnectionTable> owner, std::uint64_t id) : owner_(std::move(owner)), id_(id) {}
    std::shared_ptr<ConnectionTable> owner_;
    std::uint64_t id_ = 0;
  };

  // Bytes counted apart from any connection while their memory is held
  // elsewhere; counted until it goes.
  class Loan {
   public:
    Loan() = default;
    Loan(Loan&& other) noexcept = default;
    Loan& operator=(Loan&& other) noexcept;
    Loan(const Loan&) = delete;
    Loan& operator=(const Loan&) = delete;
    ~Loan() { repay(); }
    std::uint64_t bytes() const { return bytes_; }
    void repay();

   private:
    friend class ConnectionTable;
    Loan(std::shared_ptr<ConnectionTable> owner, asio::ip::address address, std::uint64_t bytes)
        : owner_(std::move(owner)), address_(address), bytes_(bytes) {}
    std::shared_ptr<ConnectionTable> owner_;
    asio::ip::address address_;
    std::uint64_t bytes_ = 0;
  };

  // One open connection's place; given back when it goes.
  class Place {
   public:
    Place(Place&& other) noexcept = default;
    Place& operator=(Place&& other) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { leave(); }

    // The address's share of the requests served at once.
    const std::shared_ptr<async::Limiter>& serving_share() const { return serving_; }
    // The budget its request line's bytes are taken from.
    LineBytes line_bytes() const { return LineBytes(owner_, id_); }
    // The connection's socket (a descriptor its task keeps open while the
    // place is held): the table looks at the bytes waiting there unread
    // (its task may not have run yet), which are progress too.
    void watch(int socket);
    // The request line has come whole: it is served from now on and never
    // given up. False when the place was given up already.
    bool serve();
    // The counted bytes of its line, to travel with the line's memory (a job
    // decoding it); the connection holds none of them any more.
    Loan lend();
    // A paired peer has authenticated on this connection: its request and
    // answer are never given up, and the lines of its address go first to
    // be decoded for a while.
    void mark_paired();
    // The node is done with the request; its answer of `bytes` waits for the
    // peer to read it and is counted in the budget in place of what the
    // connection held (a paired peer's is not), and the place may be given up
    // meanwhile. False when the answer would pass the budget (or the place is
    // gone).
    bool answering(std::uint64_t bytes);
    // `n` more bytes of its answer went to the connection's socket; what the
    // peer has acknowledged of them is its progress.
    void answered(std::uint64_t n);
    // Whether its answer is counted in the budget (it is not a paired peer's).
    bool counts_answer() const;
    // Whether it still holds its place (not given up for another).
    bool held() const;
    // Completes once the place has been given up for another connection.
    asio::awaitable<void> cut_off() const;

   private:
    friend class ConnectionTable;
    Place(std::shared_ptr<ConnectionTable> owner, std::uint64_t id, std::shared_ptr<async::Limiter> serving,
          std::shared_ptr<async::Notify> cut)
        : owner_(std::move(owner)), id_(id), serving_(std::move(serving)), cut_(std::move(cut)) {}
    void leave();
    std::shared_ptr<ConnectionTable> owner_;
    std::uint64_t id_ = 0;
    std::shared_ptr<async::Limiter> serving_;
    std::shared_ptr<async::Notify> cut_;
  };

  // The turn at the one long line decoded, or long answer made, at a time
  // node-wide: held by the job that does it, given back when it goes.
  class DecodingTurn {
   public:
    DecodingTurn(DecodingTurn&& other) noexcept = default;
    DecodingTurn& operator=(DecodingTurn&& other) noexcept;
    DecodingTurn(const DecodingTurn&) = delete;
    DecodingTurn& operator=(const DecodingTurn&) = delete;
    ~DecodingTurn() { release(); }
    void release();

   private:
    friend class ConnectionTable;
    explicit DecodingTurn(std::shared_ptr<ConnectionTable> owner) : owner_(std::move(owner)) {}
    std::shared_ptr<ConnectionTable> owner_;
  };

  // A line (or answer) waiting for its turn at decoding; leaving the wait
  // (its sender went, its time ran out) lets the others go on.
  class DecodingWait {
   public:
    DecodingWait(DecodingWait&& other) noexcept = default;
    DecodingWait& operator=(DecodingWait&&) = delete;
    DecodingWait(const DecodingWait&) = delete;
    DecodingWait& operator=(const DecodingWait&) = delete;
    ~DecodingWait() {
      if (auto owner = std::move(owner_)) owner->stop_waiting(id_);
    }

   private:
    friend class ConnectionTable;
    DecodingWait(std::shared_ptr<ConnectionTable> owner, std::uint64_t id, std::shared_ptr<async::Notify> wake)
        : owner_(std::move(owner)), id_(id), wake_(std::move(wake)) {}
    std::shared_ptr<ConnectionTable> owner_;
    std::uint64_t id_ = 0;
    std::shared_ptr<async::Notify> wake_;
  };

  // How long an address a paired peer was served from keeps its lines first
  // in the decoding turn, and how many such addresses are remembered.
  static constexpr std::chrono::minutes kPairedRemembered{10};
  static constexpr std::size_t kPairedAddresses = 1024;

  // Must be owned by a shared_ptr: places keep their table alive. An address
  // holds at most half of `line_bytes`.
  ConnectionTable(std::uint64_t places, std::uint64_t places_per_address, std::uint64_t serving_per_address,
                  std::uint64_t line_bytes = kUnbounded, const os::Clock& clock = os::system_clock(),
                  Rules rules = Rules::all())
      : places_(places),
        per_address_(places_per_address),
        serving_per_address_(serving_per_address),
        line_bytes_(line_bytes),
        line_bytes_per_address_(line_bytes == kUnbounded ? kUnbounded : line_bytes / 2),
        clock_(clock),
        rules_(rules) {}

  const Rules& rules() const { return rules_; }

  // Joins the wait for the decoding turn, for a line (or answer) of
  // `address`. The turn goes round the addresses with lines waiting: the one
  // whose last turn (or, since it had none, whose oldest line waiting) came
  // the longest ago goes next, its oldest line first; addresses a paired
  // peer was served from lately go before the others. So a line waits for at
  // most one line of each other address for each of its own address ahead
  // of it, and a line alone at its address only for lines that were waiting
  // when it came.
  DecodingWait wait_to_decode(const asio::ip::address& address);
  // Completes with the turn once it is the wait's.
  asio::awaitable<DecodingTurn> decoding_turn(const DecodingWait& wait);
  // Without waiting: the turn, when it is the wait's now.
  std::optional<DecodingTurn> try_decoding_turn(const DecodingWait& wait);
  // Lines waiting for the decoding turn; whether the turn is held.
  std::uint64_t waiting_to_decode();
  bool decoding();

  // A place for a connection from `address`; nothing when no connection gives
  // its place up for it (after cutting off the one that does). `row`: the row
  // of share_out() that decided (-1: none).
  std::optional<Place> try_enter(const asio::ip::address& address, int* row = nullptr);
  // `n` more bytes for the line of `place`, as LineBytes takes them, telling
  // the row that decided (the last one, when several connections gave way);
  // `last`: they end the line.
  bool take_bytes(const Place& place, std::uint64_t n, int* row, bool last = false);

  // Places held now.
  std::uint64_t held();
  // Request line and answer bytes counted now (loans included).
  std::uint64_t bytes_held();
  // Of them, those of one address.
  std::uint64_t bytes_held(const asio::ip::address& address);
  std::uint64_t places() const { return places_; }
  std::uint64_t places_per_address() const { return per_address_; }
  std::uint64_t byte_budget() const { return line_bytes_; }

  // Whether a line or answer holding `bytes` that moved `recent` bytes in the
  // last window is in progress at a real rate; a connection younger than a
  // window (`age`) is judged by the part of the window it has lived.
  static bool in_progress(std::uint64_t recent, std::uint64_t bytes, Clock::duration age = kWindow);
  // The bytes of a line or answer of `bytes` that the budget counts.
  static std::uint64_t counted(std::uint64_t bytes) { return bytes > kOwnBytes ? bytes - kOwnBytes : 0; }

  // The share-out, one row a line: who gives its place, or its bytes, up for
  // whom. The rows are tried in order and the first that finds something
  // decides. (Public for its tests, which walk the rows.)
  enum class Wants { Place, Bytes };
  enum class Takes {
    OwnLeast,    // its own address's least progressing connection, not served
    Room,        // a free place, or room in the budget and in its address's half
    Least,       // the least progressing connection not served, of any address
    OwnStalled,  // its own address's least progressing line or answer not in progress
    Stalled,     // the least progressing line or answer not in progress, of any address
  };
  // Whether its address holds its share of the places (or its half of the
  // budget's bytes).
  enum class When { Always, AtShare, NotAtShare };
  struct Row {
    Wants wants;
    When when;
    Takes takes;
  };
  static const std::vector<Row>& share_out();

 private:
  enum class Resource { Places, Bytes };
public:
  // The bytes a connection moved lately: those of the running slot and the
  // slots before it that make up the window.
  struct Progress {
    struct Slot {
      std::int64_t number = -1;
      std::uint64_t bytes = 0;
    };
    std::array<Slot, kSlots> slots{};
    Clock::time_point last;  // the last progress (accept at first)
    void add(Clock::time_point now, std::uint64_t n);
    std::uint64_t recent(Clock::time_point now) const;
  };

 private:
  struct Connection {
    asio::ip::address address;
    Stage stage = Stage::Idle;
    std::shared_ptr<async::Notify> cut;
    std::uint64_t bytes = 0;  // of its line, then of its answer
    Progress progress;  // of its line, then of its answer
    Clock::time_point since;  // the start of its line (accept), then of its answer
    std::uint64_t written = 0;  // answer bytes handed to its socket
    std::uint64_t acked = 0;    // of them, those the peer acknowledged (counted as progress)
    std::uint64_t unread = 0;   // bytes seen waiting in its socket at the last look
    std::uint64_t looked = 0;  // of them, those looked into for the line's end
    int socket = -1;
  };
  struct Address {
    std::uint64_t places = 0;
    std::uint64_t bytes = 0;  // counted, loans included
    std::shared_ptr<async::Limiter> serving;
  };
  using Connections = std::map<std::uint64_t, Connection>;
  // What the share-out found: room, a connection to give way, or nothing.
  struct Choice {
    int row = -1;
    bool found = false;
    std::optional<std::uint64_t> yields;  // nothing: room
  };

  // Under the lock, all of them.
  // Looks at the sockets of the connections that may give way: bytes waiting
  // unread there are progress (and a line arriving, or one come whole).
  void observe();
  // The answer bytes the peer has acknowledged since the last look are progress.
  void observe_answer(Connection& c, Clock::time_point now);
  // Looks into the bytes waiting unread in the socket of one about to give
  // way: when they end its line, the line has come whole (its task has not
  // read it yet), and it is served from now on.
  bool whole_unread(Connection& c);
  // Takes out the connections whose senders reset them (or whose sockets
  // failed) before their tasks ran on to leave, their cuts added to `gone`:
  // such a connection holds no place. Whether any was.
  bool leave_gone(std::vector<std::shared_ptr<async::Notify>>& gone);
  // Chooses from what the table holds; changes nothing.
  Choice choose(Resource r, const asio::ip::address& address, std::uint64_t n, Connections::const_iterator taker,
                Clock::time_point now) const;
  std::uint64_t load(Resource r, const asio::ip::address& address) const;
  std::uint64_t recent(const Connection& c, Clock::time_point now) const;
  bool room(Resource r, const asio::ip::address& address, std::uint64_t n) const;
  // Takes `n` more raw bytes for `it`, cutting off what the share-out gives
  // up (their cut notifications go to `cut_off`, sent outside the lock).
  bool grow(Connections::iterator it, std::uint64_t n, std::vector<std::shared_ptr<async::Notify>>& cut_off, int* row);
  // Sets the raw bytes of `it`, counting the change.
  void set_bytes(Connections::iterator it, std::uint64_t bytes);
  void count(const asio::ip::address& address, std::uint64_t add, std::uint64_t take);
  // The connection's place is free again, and the bytes it counted.
  void remove(Connections::iterator it);
  void leave(std::uint64_t id);
  void repay(const asio::ip::address& address, std::uint64_t bytes);
  Loan lend(std::uint64_t id);
  void watch(std::uint64_t id, int socket);
  bool serve(std::uint64_t id);
  bool answering(std::uint64_t id, std::uint64_t bytes);
  void answered(std::uint64_t id, std::uint64_t n);
  bool paired(std::uint64_t id);
  bool holds(std::uint64_t id);
  void mark_paired(std::uint64_t id);
  // Under the lock: gives the decoding turn to the waiting line that ranks
  // first, when it is free (the wait to wake goes to `wake`).
  void grant_decoding(std::vector<std::shared_ptr<async::Notify>>& wake);
  bool paired_lately(const asio::ip::address& address, Clock::time_point now) const;
  void stop_waiting(std::uint64_t id);
  void end_decoding();
  void forget_turn_if_idle(const asio::ip::address& address);
  bool take_bytes(std::uint64_t id, std::uint64_t n, int* row, bool last);
  void give_back_bytes(std::uint64_t id, std::uint64_t n);

  const std::uint64_t places_;
  const std::uint64_t per_address_;
  const std::uint64_t serving_per_address_;
  const std::uint64_t line_bytes_;
  const std::uint64_t line_bytes_per_address_;
  const os::Clock& clock_;
  const Rules rules_;
  std::mutex mutex_;  // held only to count and choose
  std::uint64_t next_id_ = 0;
  std::uint64_t bytes_ = 0;  // counted, loans included
  Connections connections_;  // by arrival: the oldest first
  std::map<asio::ip::address, Address> addresses_;
  // Lines waiting for the decoding turn, by arrival; whether it is held.
  struct Waiting {
    asio::ip::address address;
    std::shared_ptr<async::Notify> wake;
    bool granted = false;  // the turn is its, not taken yet
  };
  std::map<std::uint64_t, Waiting> decoding_waits_;
  std::uint64_t next_wait_ = 0;  // numbers waits and turns, in the order they come
  // Of addresses with lines waiting, when their last turn came.
  std::map<asio::ip::address, std::uint64_t> last_decoded_;
  bool decoding_ = false;
  // Addresses a paired peer was served from, and when last.
  std::map<asio::ip::address, Clock::time_point> paired_from_;
};

// A connection's place among the open request connections.
using RequestConnection = ConnectionTable::Place;

// Places that paired peers hold for long (terminal observations): at most
// `places` at once, `share` of them for one peer, so that one paired peer
// cannot take them all.
class PeerPlaces : public std::enable_shared_from_this<PeerPlaces> {
 public:
  class Place {
   public:
    Place(Place&& other) noexcept = default;
    Place& operator=(Place&&) = delete;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() {
      if (auto owner = std::move(owner_)) owner->give_back(peer_);
    }

   private:
    friend class PeerPlaces;
    Place(std::shared_ptr<PeerPlaces> owner, std::string peer) : owner_(std::move(owner)), peer_(std::move(peer)) {}
    std::shared_ptr<PeerPlaces> owner_;
    std::string peer_;
  };
  enum class Refusal { Full, Share };

  // Must be owned by a shared_ptr: places keep it alive.
  PeerPlaces(std::uint64_t places, std::uint64_t share) : places_(places), share_(share) {}

  std::expected<Place, Refusal> try_take(const std::string& peer);
  std::uint64_t places() const { return places_; }
  std::uint64_t share() const { return share_; }

 private:
  void give_back(const std::string& peer);

  const std::uint64_t places_;
  const std::uint64_t share_;
  std::mutex mutex_;  // held only to count
  std::uint64_t held_ = 0;
  std::map<std::string, std::uint64_t, std::less<>> by_peer_;
};

// The pairings waiting at this node for its user, and the prompts the
// desktop shows. A pairing waits here, outside the request connections (so no
// newcomer cuts it off): at most `waiting` at once and `per_address` of one
// remote address. A pairing from a peer this node knows (known(): under the
// key it pairs with, from a source no crowd can make itself a place in, and
// proving it holds that key) is never refused for others: when there is no
// room it takes the place of one that is not known (not shown yet if it can),
// which gives way and is told so (displaced()), with the refusal it would
// have had. A new prompt is shown at most every `interval`,
// a known peer's first, and at most `prompts` of them at once, the known
// peers' apart from the others': a crowd delays a known peer's prompt by one
// interval at most. The others share the rest in turn: one prompt goes to the
// pairing waiting longest, the next to the one whose address was shown one
// the longest ago (an address not shown one in the last 10 minutes before
// all), so that neither a crowd of addresses nor a crowd of one address
// starves the oldest request outright.
//
//   auto ticket = prompts->try_join(address, known);   // a refusal: answer it
//   auto gave_way = co_await prompts->turn(*ticket);   // nothing: show it now; held until the ticket goes
//   co_await (decision || prompts->displaced(*ticket)); // shown: the user decides, or it gives way
class PairingPrompts : public std::enable_shared_from_this<PairingPrompts> {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::minutes kRemembered{10};
  static constexpr std::size_t kRememberedAddresses = 1024;
  struct Limits {
    std::uint64_t waiting = 256;
    std::uint64_t per_address = 2;
    std::uint64_t prompts = 8;
    Clock::duration interval = std::chrono::seconds(1);
  };
  enum class Refusal { Full, Share };

  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept = default;
    Ticket& operator=(Ticket&&) = delete;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() {
      if (auto owner = std::move(owner_)) owner->leave(id_);
    }

   private:
    friend class PairingPrompts;
    Ticket(std::shared_ptr<PairingPrompts> owner, std::uint64_t id, std::shared_ptr<async::Notify> wake)
        : owner_(std::move(owner)), id_(id), wake_(std::move(wake)) {}
    std::shared_ptr<PairingPrompts> owner_;
    std::uint64_t id_ = 0;
    std::shared_ptr<async::Notify> wake_;
  };

  // Must be owned by a shared_ptr: tickets keep it alive.
  explicit PairingPrompts(Limits limits, const os::Clock& clock = os::system_clock(), Rules rules = Rules::all())
      : limits_(limits), clock_(clock), rules_(rules) {}

  // Where this node has an initiator's id with the key it pairs with from.
  struct KeySources {
    bool configured = false;  // an external peer the desktop configured
    bool trusted = false;     // paired before, not revoked
    bool local = false;       // a registry entry: a node of this user's on this machine
    bool chosen = false;      // this node's user asked to pair with it lately
    bool announced = false;   // it announced itself on the network (mDNS): anyone can
  };
  // Whether an initiator with these sources is known (it still has to prove
  // it holds the key): what anyone can announce makes no one known.
  bool known(const KeySources& sources) const;

  std::expected<Ticket, Refusal> try_join(const asio::ip::address& address, bool known = false);
  // Completes once the ticket's prompt may be shown (nothing; it holds one
  // of the prompts from then on, until the ticket goes), or once it gave its
  // place up to a known peer's pairing (the refusal to answer).
  asio::awaitable<std::optional<Refusal>> turn(const Ticket& ticket);
  // Completes once the ticket gave its place up to a known peer's pairing,
  // shown or not (the refusal to answer); never otherwise.
  asio::awaitable<Refusal> displaced(const Ticket& ticket);

  // The user accepted the ticket's pairing. A prompt shown and left
  // otherwise (rejected, timed out, its initiator gone) counts against its
  // address for a while: such addresses go after the others in their turn.
  void accepted(const Ticket& ticket);

  // Without waiting: shows what may be shown by now, and tells a ticket's lot.
  void show_due();
  bool shown(const Ticket& ticket);
  // The refusal a ticket that gave its place up is told (what turn() and
  // displaced() complete with).
  std::optional<Refusal> gave_way(const Ticket& ticket);
  // Whether the ticket still holds its place among the waiting.
  bool waits(const Ticket& ticket);

  const Limits& limits() const { return limits_; }
  std::uint64_t shown();
  std::uint64_t waiting();

  // Proofs of a key that pairings carried are used once: false when `proof`
  // (its initiator and request) was seen before, while its window lasts
  // (`until`), or when the memory of proofs is full. A known initiator's
  // (`known`) takes the place of another's there: anyone can make proofs
  // with keys of its own, and fill the memory with them.
  bool first_use(const std::string& proof, Clock::time_point until, bool known);
  static constexpr std::size_t kRememberedProofs = 1024;

 private:
  struct Entry {
    asio::ip::address address;
    bool known = false;
    bool shown = false;
    std::shared_ptr<async::Notify> wake;
    bool accepted = false;
  };
  // What the prompts of an address came to lately.
  struct Seen {
    Clock::time_point last_shown;
    std::uint64_t unaccepted = 0;  // prompts shown and not accepted
    Clock::time_point last;        // its last prompt shown or left
  };
  using Entries = std::map<std::uint64_t, Entry>;  // by arrival
  // Under the lock: the entry to show next, end() when none may be.
  Entries::iterator next_to_show(Clock::time_point now);
  // Under the lock: shows the next entry when a prompt is free and the
  // interval has passed; the entry to wake (the one shown, or the next one,
  // which waits for the interval; none when nobody is to be woken) and
  // whether it was shown.
  std::pair<std::shared_ptr<async::Notify>, bool> show_next(Clock::time_point now);
  // Under the lock: an entry that is not known gives its place up for a
  // known one (of `address` when its share is the want).
  std::shared_ptr<async::Notify> give_way(const std::optional<asio::ip::address>& address, Refusal refusal);
  // Whether an entry is shown in the known peers' lane.
  bool in_known_lane(const Entry& e) const;
  void erase(Entries::iterator it);
  void leave(std::uint64_t id);
  // Under the lock: the address's record, forgotten once old.
  Seen* seen(const asio::ip::address& address, Clock::time_point now);
  Seen& remember(const asio::ip::address& address, Clock::time_point now);

  const Limits limits_;
  const os::Clock& clock_;
  const Rules rules_;
  std::mutex mutex_;  // held only to count and choose
  std::uint64_t next_id_ = 0;
  std::uint64_t shown_ = 0;        // not known
  std::uint64_t shown_known_ = 0;  // known
  bool oldest_next_ = true;        // the next prompt of the others goes to the oldest
  Clock::time_point next_prompt_{};
  Entries entries_;
  std::map<std::uint64_t, Refusal> gave_way_;  // tickets whose place went to a known peer
  std::map<asio::ip::address, std::uint64_t> per_address_;
  std::map<asio::ip::address, Seen> seen_;
  struct Proof {
    Clock::time_point until;  // its window's end
    bool known = false;
  };
  std::map<std::string, Proof, std::less<>> proofs_;
  // The same by the end of their windows: all of them, those of initiators not known.
  std::set<std::pair<Clock::time_point, std::string>> by_end_, unknown_by_end_;
};

// A request's turn among the requests handled at once.
struct ServingTurn {
  async::Limiter::Permit address;
  async::Limiter::Permit node;
};

}  // namespace orvel::transfer_peer
