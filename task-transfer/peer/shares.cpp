#include "task-transfer/peer/shares.h"

namespace orvel::transfer_peer {

ConnectionTable::Place& ConnectionTable::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    leave();
    owner_ = std::move(other.owner_);
    id_ = other.id_;
    serving_ = std::move(other.serving_);
    cut_ = std::move(other.cut_);
  }
  return *this;
}

void ConnectionTable::Place::leave() {
  if (auto owner = std::move(owner_)) owner->leave(id_);
}

void ConnectionTable::Place::sending() {
  if (owner_) owner_->move_on(id_, Stage::Idle, Stage::Sending);
}

void ConnectionTable::Place::waiting() {
  if (owner_) owner_->move_on(id_, Stage::Served, Stage::Waiting);
}

bool ConnectionTable::Place::serve() { return owner_ && owner_->serve(id_); }

asio::awaitable<void> ConnectionTable::Place::cut_off() const { return cut_->wait(); }

std::optional<ConnectionTable::Place> ConnectionTable::try_enter(const asio::ip::address& address) {
  if (places_ == 0 || per_address_ == 0) return std::nullopt;
  std::shared_ptr<async::Notify> cut_off;
  std::optional<Place> place;
  {
    std::lock_guard lock(mutex_);
    const auto known = addresses_.find(address);
    const std::uint64_t mine = known == addresses_.end() ? 0 : known->second.places;
    if (mine >= per_address_) return std::nullopt;
    if (connections_.size() >= places_) {
      auto yields = yielding(mine);
      if (yields == connections_.end()) return std::nullopt;
      cut_off = std::move(yields->second.cut);
      remove(yields);
    }
    Address& entry = addresses_[address];
    if (!entry.serving) entry.serving = std::make_shared<async::Limiter>(serving_per_address_);
    ++entry.places;
    const std::uint64_t id = next_id_++;
    auto cut = std::make_shared<async::Notify>();
    connections_.emplace(id, Connection{address, Stage::Idle, cut});
    place.emplace(Place(shared_from_this(), id, entry.serving, std::move(cut)));
  }
  // Its task wakes on its own loop and ends; the place is someone else's now.
  if (cut_off) cut_off->notify_one();
  return place;
}

std::map<std::uint64_t, ConnectionTable::Connection>::iterator ConnectionTable::yielding(std::uint64_t places) {
  // The address holding the most places (more than the newcomer's) gives one
  // up: its oldest idle connection, else its oldest one sending or waiting. Among
  // addresses holding as many, the one whose candidate came first.
  auto best = connections_.end();
  std::uint64_t best_places = places;
  bool best_idle = false;
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    const Connection& c = it->second;
    if (c.stage == Stage::Served) continue;
    const std::uint64_t held = addresses_.at(c.address).places;
    const bool idle = c.stage == Stage::Idle;
    if (held > best_places || (best != connections_.end() && held == best_places &&
                                best->second.address == c.address && idle && !best_idle)) {
      best = it;
      best_places = held;
      best_idle = idle;
    }
  }
  return best;
}

void ConnectionTable::remove(std::map<std::uint64_t, Connection>::iterator it) {
  auto address = addresses_.find(it->second.address);
  // The address's serving share goes with its last place; turns still held
  // keep their limiter alive.
  if (address != addresses_.end() && --address->second.places == 0) addresses_.erase(address);
  connections_.erase(it);
}

void ConnectionTable::leave(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = connections_.find(id);
  if (it != connections_.end()) remove(it);
}

void ConnectionTable::move_on(std::uint64_t id, Stage from, Stage to) {
  std::lock_guard lock(mutex_);
  auto it = connections_.find(id);
  if (it != connections_.end() && it->second.stage == from) it->second.stage = to;
}

bool ConnectionTable::serve(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = connections_.find(id);
  if (it == connections_.end()) return false;
  it->second.stage = Stage::Served;
  return true;
}

std::expected<PeerPlaces::Place, PeerPlaces::Refusal> PeerPlaces::try_take(const std::string& peer) {
  std::lock_guard lock(mutex_);
  if (held_ >= places_) return std::unexpected(Refusal::Full);
  if (share_ == 0) return std::unexpected(Refusal::Share);
  std::uint64_t& mine = by_peer_[peer];
  if (mine >= share_) return std::unexpected(Refusal::Share);
  ++mine;
  ++held_;
  return Place(shared_from_this(), peer);
}

void PeerPlaces::give_back(const std::string& peer) {
  std::lock_guard lock(mutex_);
  --held_;
  auto it = by_peer_.find(peer);
  if (it != by_peer_.end() && --it->second == 0) by_peer_.erase(it);
}

std::uint64_t ConnectionTable::held() {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

}  // namespace orvel::transfer_peer
