#pragma once

// What one connection holds of the listener. A connection that carries a
// request holds a place among the open request connections (the node's
// permit and a place in its remote address's share) and, while its request is
// read and handled, a serving turn (the node's permit and one of its address's
// share). An address gets at most a share of each, so no single address can
// shut the other peers out: a trusted peer from elsewhere is served while one
// address floods the listener with idle connections. An observation that
// streams gives both back and is counted among its kind's observations.
//
//   auto shares = std::make_shared<AddressShares>(16, 8);
//   auto place = shares->try_enter(remote_address);     // nothing: over its share
//   auto turn = co_await place->serving_share()->acquire();

#include <asio/ip/address.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "os/async/limiter.h"

namespace orvel::transfer_peer {

class AddressShares : public std::enable_shared_from_this<AddressShares> {
 public:
  // One open connection of an address; given back when it goes.
  class Place {
   public:
    Place(Place&& other) noexcept = default;
    Place& operator=(Place&& other) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { leave(); }
    // The address's share of the requests served at once.
    const std::shared_ptr<async::Limiter>& serving_share() const { return serving_; }

   private:
    friend class AddressShares;
    Place(std::shared_ptr<AddressShares> owner, asio::ip::address address, std::shared_ptr<async::Limiter> serving)
        : owner_(std::move(owner)), address_(address), serving_(std::move(serving)) {}
    void leave();
    std::shared_ptr<AddressShares> owner_;
    asio::ip::address address_;
    std::shared_ptr<async::Limiter> serving_;
  };

  // Must be owned by a shared_ptr: places keep their table alive.
  AddressShares(std::uint64_t connections, std::uint64_t serving) : connections_(connections), serving_(serving) {}

  // A place for a connection from `address`, nothing when the address holds
  // its share already.
  std::optional<Place> try_enter(const asio::ip::address& address);

 private:
  struct Entry {
    std::uint64_t connections = 0;
    std::shared_ptr<async::Limiter> serving;
  };
  void leave(const asio::ip::address& address);

  const std::uint64_t connections_;
  const std::uint64_t serving_;
  std::mutex mutex_;  // held only to count
  std::map<asio::ip::address, Entry> entries_;
};

// A connection's place among the open request connections.
struct RequestConnection {
  async::Limiter::Permit node;
  AddressShares::Place address;
};

// A request's turn among the requests read or handled at once.
struct ServingTurn {
  async::Limiter::Permit address;
  async::Limiter::Permit node;
};

}  // namespace orvel::transfer_peer
