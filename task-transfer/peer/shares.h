#pragma once

// What one connection holds of the listener. A connection that carries a
// request holds a place in the connection table from accept until its request
// is done with (or becomes an observation) and, once its request line has come
// whole, a serving turn while the request is decoded and handled: the node's
// permit and one of its remote address's share. Reading a line holds no turn,
// so lines that arrive slowly never keep a request that has come from being
// served.
//
// The table is shared out among remote addresses. An address holds at most
// its share of the places; and when the table is full, a connection from an
// address holding fewer places than another still gets in: a connection of
// that other address that is not yet served gives its place up (one that has
// sent nothing before one still sending its line or waiting for a user's
// decision, the oldest first) and is cut off. So a few addresses that flood
// the listener with idle or slow connections share the table among
// themselves, and a peer from anywhere else always finds a place.
//
// What paired peers hold for long outside the table (terminal observations)
// is shared out among them as well: PeerPlaces.
//
//   auto table = std::make_shared<ConnectionTable>(32, 16, 8);
//   auto place = table->try_enter(remote_address);   // nothing: no room for it
//   place->sending();                                // its first bytes came
//   co_await (read_line(...) || place->cut_off());   // cut off: give up
//   auto turn = co_await place->serving_share()->acquire();
//   if (!place->serve()) ...                         // cut off meanwhile

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "os/async/limiter.h"
#include "os/async/notify.h"

namespace orvel::transfer_peer {

class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
 public:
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
    // The connection's first bytes have come: it is no longer idle.
    void sending();
    // The request has come whole and is served from now on: the place is no
    // longer given up for another. False when it was given up already.
    bool serve();
    // The request waits for something other than this node's work (a user's
    // decision): meanwhile its place may be given up as a line's may, until
    // serve() again.
    void waiting();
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

  // Must be owned by a shared_ptr: places keep their table alive.
  ConnectionTable(std::uint64_t places, std::uint64_t places_per_address, std::uint64_t serving_per_address)
      : places_(places), per_address_(places_per_address), serving_per_address_(serving_per_address) {}

  // A place for a connection from `address`; nothing when the address holds
  // its share, or the table is full and no address holds more places than
  // this one (after cutting off one of another's when one does).
  std::optional<Place> try_enter(const asio::ip::address& address);

  // Places held now.
  std::uint64_t held();

 private:
  enum class Stage { Idle, Sending, Served, Waiting };
  struct Connection {
    asio::ip::address address;
    Stage stage = Stage::Idle;
    std::shared_ptr<async::Notify> cut;
  };
  struct Address {
    std::uint64_t places = 0;
    std::shared_ptr<async::Limiter> serving;
  };

  // Under the lock: the connection that gives its place up for one more of an
  // address holding `places` (connections_.end() when none does).
  std::map<std::uint64_t, Connection>::iterator yielding(std::uint64_t places);
  // Under the lock: the connection's place is free again.
  void remove(std::map<std::uint64_t, Connection>::iterator it);
  void leave(std::uint64_t id);
  void move_on(std::uint64_t id, Stage from, Stage to);
  bool serve(std::uint64_t id);

  const std::uint64_t places_;
  const std::uint64_t per_address_;
  const std::uint64_t serving_per_address_;
  std::mutex mutex_;  // held only to count and choose
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Connection> connections_;  // by arrival: the oldest first
  std::map<asio::ip::address, Address> addresses_;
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
