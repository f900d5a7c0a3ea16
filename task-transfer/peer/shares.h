#pragma once

// What one connection holds of the listener. A connection that carries a
// request holds a place in the connection table from accept until its request
// is done with (or becomes an observation) and, once its request line has come
// whole, a serving turn while the request is decoded and handled: the node's
// permit and one of its remote address's share. Reading a line and writing the
// answer hold no turn, so peers that send or read slowly never keep a request
// that has come from being served. The bytes of its request line are counted
// against the table's byte budget until the place goes.
//
// The table is shared out among remote addresses, its places and its bytes
// alike. An address holds at most its share of the places; and when the table
// is full, a connection from an address holding fewer places than another
// still gets in: a connection of that other address that is not being served
// gives its place up (one that has sent nothing before one still sending its
// line, waiting for a user's decision or being answered, the oldest first) and
// is cut off. An address at its share takes the place of its own oldest such
// connection instead (a peer sharing an address with idle connections still
// gets in). A line that would pass the byte budget cuts off the longest line
// of the address holding the most bytes, when that address would still hold
// more than the line's own; an address holds half the budget at most.
//
// Two kinds of connection are kept for an unknown newcomer: those of an
// address where a paired peer has authenticated lately (vouch()), and one
// pairing per address that its user is deciding (a quarter of the places at
// most). A newcomer from a vouched address may take the place of any other
// connection that is not kept. So a crowd of addresses, each with a few idle or
// slow connections, shares the table among itself, and neither a paired peer
// nor a pairing being decided is cut off for it.
//
// What paired peers hold for long outside the table (terminal observations)
// is shared out among them as well: PeerPlaces.
//
//   auto table = std::make_shared<ConnectionTable>(32, 16, 8, 256 << 20);
//   auto place = table->try_enter(remote_address);   // nothing: no room for it
//   LineBytes bytes = place->line_bytes();           // the line's budget
//   place->sending();                                // its first bytes came
//   co_await (read_line(...) || place->cut_off());   // cut off: give up
//   auto turn = co_await place->serving_share()->acquire();
//   if (!place->serve()) ...                         // cut off meanwhile
//   place->vouch();                                  // a paired peer's request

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
    // The request has come whole and is served from now on: the place is no
    // longer given up for another. False when it was given up already.
    bool serve();
    // The request waits for a user's decision: meanwhile its place may be
    // given up as a line's may (unless it is kept), until serve() again.
    void waiting();
    // The node is done with the request; its answer waits for the peer to
    // read it, and the place may be given up meanwhile.
    void answering();
    // A paired peer has authenticated on this connection: its address is kept.
    void vouch();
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
        line_bytes_per_address_(line_bytes == kUnbounded ? kUnbounded : line_bytes / 2),
        kept_waits_(std::max<std::uint64_t>(places / 4, 1)) {}

  // A place for a connection from `address`; nothing when no connection gives
  // its place up for it (after cutting off the one that does).
  std::optional<Place> try_enter(const asio::ip::address& address);

  // Places held now.
  std::uint64_t held();
  // Request line bytes counted now.
  std::uint64_t bytes_held();

 private:
  enum class Stage { Idle, Sending, Served, Waiting, Answering };
  using Clock = std::chrono::steady_clock;
  struct Connection {
    asio::ip::address address;
    Stage stage = Stage::Idle;
    std::shared_ptr<async::Notify> cut;
    std::uint64_t bytes = 0;
    bool kept_wait = false;  // a pairing the user is deciding, kept for unknown newcomers
  };
  struct Address {
    std::uint64_t places = 0;
    std::uint64_t bytes = 0;
    std::uint64_t kept_waits = 0;
    std::shared_ptr<async::Limiter> serving;
  };
  using Connections = std::map<std::uint64_t, Connection>;

  // Under the lock, all of them.
  bool vouched(const asio::ip::address& address, Clock::time_point now) const;
  // Whether `c` may give its place (or line) up for a newcomer from an address
  // vouched for or not.
  bool may_yield(const Connection& c, bool newcomer_vouched, Clock::time_point now) const;
  // The connection that gives its place up for one more of `address` (which
  // holds `places`), connections_.end() when none does.
  Connections::iterator yielding(const asio::ip::address& address, std::uint64_t places, Clock::time_point now);
  // The line cut off so that `taker` can hold `n` more bytes.
  Connections::iterator yielding_bytes(Connections::iterator taker, std::uint64_t n, Clock::time_point now);
  // The connection's place is free again, and the bytes of its line.
  void remove(Connections::iterator it);
  void leave(std::uint64_t id);
  void move_on(std::uint64_t id, Stage from, Stage to);
  bool serve(std::uint64_t id);
  void answering(std::uint64_t id);
  void waiting(std::uint64_t id);
  void vouch(std::uint64_t id);
  bool take_bytes(std::uint64_t id, std::uint64_t n);
  void give_back_bytes(std::uint64_t id, std::uint64_t n);

  const std::uint64_t places_;
  const std::uint64_t per_address_;
  const std::uint64_t serving_per_address_;
  const std::uint64_t line_bytes_;
  const std::uint64_t line_bytes_per_address_;
  const std::uint64_t kept_waits_;
  std::mutex mutex_;  // held only to count and choose
  std::uint64_t next_id_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t kept_waits_held_ = 0;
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

// A request's turn among the requests handled at once.
struct ServingTurn {
  async::Limiter::Permit address;
  async::Limiter::Permit node;
};

}  // namespace orvel::transfer_peer
