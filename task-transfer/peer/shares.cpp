#include "task-transfer/peer/shares.h"

namespace orvel::transfer_peer {

AddressShares::Place& AddressShares::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    leave();
    owner_ = std::move(other.owner_);
    address_ = other.address_;
    serving_ = std::move(other.serving_);
  }
  return *this;
}

void AddressShares::Place::leave() {
  if (auto owner = std::move(owner_)) owner->leave(address_);
}

std::optional<AddressShares::Place> AddressShares::try_enter(const asio::ip::address& address) {
  if (connections_ == 0) return std::nullopt;
  std::lock_guard lock(mutex_);
  Entry& entry = entries_[address];
  if (entry.connections >= connections_) return std::nullopt;
  if (!entry.serving) entry.serving = std::make_shared<async::Limiter>(serving_);
  ++entry.connections;
  return Place(shared_from_this(), address, entry.serving);
}

void AddressShares::leave(const asio::ip::address& address) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(address);
  if (it == entries_.end()) return;
  // The address's serving share goes with its last connection; turns still
  // held keep their limiter alive.
  if (--it->second.connections == 0) entries_.erase(it);
}

}  // namespace orvel::transfer_peer
