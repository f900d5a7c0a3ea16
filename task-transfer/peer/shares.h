#pragma once

// What one connection holds of the listener. A connection that carries a
// request holds a place in the connection table from accept until its request
// is done with (or becomes an observation, or a pairing waiting for the user)
// and, once its request line has come whole, a serving turn while the request
// is decoded and handled: the node's permit and one of its remote address's
// share. Reading a line and writing the answer hold no turn, so peers that
// send or read slowly never keep a request that has come from being served.
// The bytes of its request line, and then those of its answer, are counted
// against the table's byte budget until the place goes (a paired peer's answer
// is its request's, bounded by its kind, and not counted).
//
// A connection goes through one stage at a time: idle (nothing sent yet),
// sending (its line is arriving), served (its request is decoded and
// handled), answering (its answer waits for the peer to read it) and paired (a
// paired peer has proved itself on it: its request and its answer are that
// peer's). The table is shared out among remote addresses, its places and its
// bytes alike, by one rule (share_out() in shares.cpp): who gives its place up
// for a newcomer, in which order. An address where a paired peer has
// authenticated lately (vouch()) is vouched for, and its connections are kept
// for unknown newcomers while it holds no more than its share of the places.
// Nothing served and nothing of a paired peer ever gives its place up, and an
// address gives up its own connections only when they sent nothing.
//
// What paired peers hold for long outside the table (terminal observations)
// is shared out among them as well: PeerPlaces. Pairings waiting for the user
// leave the table for PairingPrompts, which shares out the user's attention.
//
//   auto table = std::make_shared<ConnectionTable>(32, 16, 8, 256 << 20);
//   auto place = table->try_enter(remote_address);   // nothing: no room for it
//   LineBytes bytes = place->line_bytes();           // the line's budget
//   place->sending();                                // its first bytes came
//   co_await (read_line(...) || place->cut_off());   // cut off: give up
//   auto turn = co_await place->serving_share()->acquire();
//   if (!place->serve()) ...                         // cut off meanwhile
//   place->vouch();                                  // a paired peer's request
//   if (!place->answering(text.size())) ...          // over the budget: no answer

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "os/async/limiter.h"
#include "os/async/notify.h"
#include "task-transfer/peer/line.h"

namespace orvel::transfer_peer {

class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
 public:
  // How long an address stays vouched for after its last authenticated request.
  static constexpr std::chrono::minutes kVouchedFor{10};
  // Addresses remembered as vouched at most (the least recent go first).
  static constexpr std::size_t kVouchedAddresses = 256;
  static constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();

  enum class Stage { Idle, Sending, Served, Answering, Paired };

  // The bytes of one connection's request line, counted in the table's
  // budget; those of a place that has gone are not counted any more.
  class LineBytes final : public LineBudget {
   public:
    bool try_take(std::uint64_t n) override;
    void give_back(std::uint64_t n) override;
    std::uint64_t limit() const override;

   private:
    friend class ConnectionTable;
    LineBytes(std::shared_ptr<ConnectionTable> owner, std::uint64_t id) : owner_(std::move(owner)), id_(id) {}
    std::shared_ptr<ConnectionTable> owner_;
    std::uint64_t id_ = 0;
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
    // The connection's first bytes have come: it is no longer idle.
    void sending();
    // The connection's socket (a descriptor its task keeps open while the
    // place is held): bytes waiting there unread make it not idle either.
    void watch(int socket);
    // The request has come whole and is served from now on: the place is no
    // longer given up for another. False when it was given up already.
    bool serve();
    // A paired peer has authenticated on this connection: its request and
    // answer are never given up, and its address is vouched for.
    void vouch();
    // The node is done with the request; its answer of `bytes` waits for the
    // peer to read it and is counted in the budget in place of the line (a
    // paired peer's is not), and the place may be given up meanwhile. False
    // when the answer would pass the budget (or the place is gone).
    bool answering(std::uint64_t bytes);
    // Whether its answer is counted in the budget (it is not a paired peer's).
    bool counts_answer() const;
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

  // Must be owned by a shared_ptr: places keep their table alive. An address
  // holds at most half of `line_bytes`.
  ConnectionTable(std::uint64_t places, std::uint64_t places_per_address, std::uint64_t serving_per_address,
                  std::uint64_t line_bytes = kUnbounded)
      : places_(places),
        per_address_(places_per_address),
        serving_per_address_(serving_per_address),
        line_bytes_(line_bytes),
        line_bytes_per_address_(line_bytes == kUnbounded ? kUnbounded : line_bytes / 2) {}

  // A place for a connection from `address`; nothing when no connection gives
  // its place up for it (after cutting off the one that does).
  std::optional<Place> try_enter(const asio::ip::address& address);

  // Places held now.
  std::uint64_t held();
  // Request line and answer bytes counted now.
  std::uint64_t bytes_held();

  // The share-out, one row a line: a newcomer of the row's kind takes what
  // the row names, the first row that finds it deciding. (Public for its
  // test, which walks the rows.)
  struct Newcomer {
    static constexpr unsigned AtShare = 1;  // a connection whose address holds its share of the places
    static constexpr unsigned Unknown = 2;  // any other one of an address not vouched for (and its lines)
    static constexpr unsigned Vouched = 4;  // any other one of a vouched address (and its lines)
  };
  enum class Takes {
    OwnIdle,       // an idle connection of its own address
    Room,          // a free place, or room in the byte budget
    Unserved,      // an idle one of another address not kept, else a line arriving or an answer waiting
    Idle,          // an idle connection of another address not kept
    LineOrAnswer,  // a line arriving or an answer waiting, of another address not kept
  };
  struct Row {
    unsigned newcomers;  // Newcomer bits
    Takes takes;
    bool from_richer;  // only of an address holding more than the newcomer's would
  };
  static const std::vector<Row>& share_out();

 private:
  using Clock = std::chrono::steady_clock;
  enum class Resource { Places, Bytes };
  struct Connection {
    asio::ip::address address;
    Stage stage = Stage::Idle;
    std::shared_ptr<async::Notify> cut;
    std::uint64_t bytes = 0;
    int socket = -1;
  };
  struct Address {
    std::uint64_t places = 0;
    std::uint64_t bytes = 0;
    std::shared_ptr<async::Limiter> serving;
  };
  using Connections = std::map<std::uint64_t, Connection>;
  // What gives way for a newcomer: room that is free, a connection, or nothing.
  struct Choice {
    bool found = false;
    Connections::iterator yields;  // end(): free room
  };

  // Under the lock, all of them.
  bool vouched(const asio::ip::address& address, Clock::time_point now) const;
  // An address whose connections unknown newcomers never take: vouched for,
  // and holding no more than its share.
  bool kept(const asio::ip::address& address, Clock::time_point now) const;
  std::uint64_t load(Resource r, const asio::ip::address& address) const;
  // Nothing sent yet: its stage says so and its socket holds no byte unread
  // (one that does moves it on).
  bool idle(Connection& c);
  // The share-out for `n` more bytes (or one more place) of `address`;
  // `taker` is the connection whose line grows (end() for a place).
  Choice gives_way(Resource r, const asio::ip::address& address, std::uint64_t n, Connections::iterator taker,
                   Clock::time_point now);
  bool room(Resource r, std::uint64_t n) const;
  // Takes `n` more bytes for `it`, cutting off what the share-out gives up
  // (its cut notifications go to `cut_off`, sent outside the lock).
  bool grow(Connections::iterator it, std::uint64_t n, std::vector<std::shared_ptr<async::Notify>>& cut_off);
  void count_bytes(Connections::iterator it, std::int64_t delta);
  // The connection's place is free again, and the bytes of its line.
  void remove(Connections::iterator it);
  void leave(std::uint64_t id);
  void sending(std::uint64_t id);
  void watch(std::uint64_t id, int socket);
  bool serve(std::uint64_t id);
  bool answering(std::uint64_t id, std::uint64_t bytes);
  bool paired(std::uint64_t id);
  void vouch(std::uint64_t id);
  bool take_bytes(std::uint64_t id, std::uint64_t n);
  void give_back_bytes(std::uint64_t id, std::uint64_t n);

  const std::uint64_t places_;
  const std::uint64_t per_address_;
  const std::uint64_t serving_per_address_;
  const std::uint64_t line_bytes_;
  const std::uint64_t line_bytes_per_address_;
  std::mutex mutex_;  // held only to count and choose
  std::uint64_t next_id_ = 0;
  std::uint64_t bytes_ = 0;
  Connections connections_;  // by arrival: the oldest first
  std::map<asio::ip::address, Address> addresses_;
  std::map<asio::ip::address, Clock::time_point> vouched_;  // the last authenticated request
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
// remote address. At most `prompts` of them are shown at once and a new one
// at most every `interval`, few and slow enough for a user to decide. When a
// prompt may be shown, a pairing from a peer this node knows (discovered or
// configured, under the key it pairs with) goes first, then the one whose
// address was shown one the longest ago (an address never shown one in the
// last 10 minutes before all), then the oldest: a crowd of made-up peers
// holds a known peer back for one prompt's time at most, and a crowd of
// addresses shares the rest.
//
//   auto ticket = prompts->try_join(address);   // a refusal: answer it
//   prompts->known(*ticket);                    // a known peer's
//   co_await prompts->turn(*ticket);            // then show it; held until the ticket goes
class PairingPrompts : public std::enable_shared_from_this<PairingPrompts> {
 public:
  static constexpr std::chrono::minutes kRemembered{10};
  static constexpr std::size_t kRememberedAddresses = 1024;
  struct Limits {
    std::uint64_t waiting = 256;
    std::uint64_t per_address = 2;
    std::uint64_t prompts = 8;
    std::chrono::steady_clock::duration interval = std::chrono::seconds(1);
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
  explicit PairingPrompts(Limits limits) : limits_(limits) {}

  std::expected<Ticket, Refusal> try_join(const asio::ip::address& address);
  // The ticket's pairing comes from a peer this node knows.
  void known(const Ticket& ticket);
  // Completes once the ticket's prompt may be shown; it holds one of the
  // prompts from then on, until the ticket goes.
  asio::awaitable<void> turn(const Ticket& ticket);

  const Limits& limits() const { return limits_; }
  std::uint64_t shown();
  std::uint64_t waiting();

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    asio::ip::address address;
    bool shown = false;
    std::shared_ptr<async::Notify> wake;
    bool known = false;
  };
  using Entries = std::map<std::uint64_t, Entry>;  // by arrival
  // Under the lock: the entry to show next, end() when none waits.
  Entries::iterator next_to_show(Clock::time_point now);
  // Under the lock: shows the next entry when a prompt is free and the
  // interval has passed; the entry to wake (the one shown, or the next one,
  // which waits for the interval), none when nobody is to be woken.
  std::shared_ptr<async::Notify> show_next(Clock::time_point now);
  void leave(std::uint64_t id);

  const Limits limits_;
  std::mutex mutex_;  // held only to count and choose
  std::uint64_t next_id_ = 0;
  std::uint64_t shown_ = 0;
  Clock::time_point next_prompt_{};
  Entries entries_;
  std::map<asio::ip::address, std::uint64_t> per_address_;
  std::map<asio::ip::address, Clock::time_point> last_shown_;
};

// A request's turn among the requests handled at once.
struct ServingTurn {
  async::Limiter::Permit address;
  async::Limiter::Permit node;
};

}  // namespace orvel::transfer_peer
