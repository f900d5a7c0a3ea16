#include "task-transfer/peer/shares.h"

#include <vector>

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
  if (owner_) owner_->waiting(id_);
}

void ConnectionTable::Place::answering() {
  if (owner_) owner_->answering(id_);
}

void ConnectionTable::Place::vouch() {
  if (owner_) owner_->vouch(id_);
}

bool ConnectionTable::Place::serve() { return owner_ && owner_->serve(id_); }

asio::awaitable<void> ConnectionTable::Place::cut_off() const { return cut_->wait(); }

bool ConnectionTable::LineBytes::try_take(std::uint64_t n) { return owner_ && owner_->take_bytes(id_, n); }

void ConnectionTable::LineBytes::give_back(std::uint64_t n) {
  if (owner_) owner_->give_back_bytes(id_, n);
}

std::uint64_t ConnectionTable::LineBytes::limit() const { return owner_ ? owner_->line_bytes_ : 0; }

bool ConnectionTable::vouched(const asio::ip::address& address, Clock::time_point now) const {
  const auto it = vouched_.find(address);
  return it != vouched_.end() && now - it->second < kVouchedFor;
}

bool ConnectionTable::may_yield(const Connection& c, bool newcomer_vouched, Clock::time_point now) const {
  if (c.stage == Stage::Served) return false;
  if (newcomer_vouched) return !vouched(c.address, now);
  return !c.kept_wait && !vouched(c.address, now);
}

std::optional<ConnectionTable::Place> ConnectionTable::try_enter(const asio::ip::address& address) {
  if (places_ == 0 || per_address_ == 0) return std::nullopt;
  std::shared_ptr<async::Notify> cut_off;
  std::optional<Place> place;
  {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    const auto known = addresses_.find(address);
    const std::uint64_t mine = known == addresses_.end() ? 0 : known->second.places;
    auto yields = connections_.end();
    if (mine >= per_address_) {
      // At its share: its own oldest connection that sends nothing gives way,
      // else its oldest one not being served; a peer behind the same address
      // as a crowd still gets in.
      for (auto it = connections_.begin(); it != connections_.end(); ++it) {
        const Connection& c = it->second;
        if (c.address != address || c.stage == Stage::Served || c.kept_wait) continue;
        if (c.stage == Stage::Idle) {
          yields = it;
          break;
        }
        if (yields == connections_.end()) yields = it;
      }
      if (yields == connections_.end()) return std::nullopt;
    } else if (connections_.size() >= places_) {
      yields = yielding(address, mine, now);
      if (yields == connections_.end()) return std::nullopt;
    }
    if (yields != connections_.end()) {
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

ConnectionTable::Connections::iterator ConnectionTable::yielding(const asio::ip::address& address,
                                                                 std::uint64_t places, Clock::time_point now) {
  // The address holding the most places (more than the newcomer's) gives one
  // up: its oldest idle connection, else its oldest one sending, waiting or
  // being answered. Among addresses holding as many, the one whose candidate
  // came first. A newcomer from a vouched address takes from any other one,
  // holding the most first.
  const bool newcomer_vouched = vouched(address, now);
  auto best = connections_.end();
  std::uint64_t best_places = places;
  bool best_idle = false;
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    const Connection& c = it->second;
    if (c.address == address || !may_yield(c, newcomer_vouched, now)) continue;
    const std::uint64_t held = addresses_.at(c.address).places;
    const bool idle = c.stage == Stage::Idle;
    const bool first = best == connections_.end() && (held > places || newcomer_vouched);
    if (first || (best != connections_.end() && held > best_places) ||
        (best != connections_.end() && held == best_places && best->second.address == c.address && idle &&
         !best_idle)) {
      best = it;
      best_places = held;
      best_idle = idle;
    }
  }
  return best;
}

ConnectionTable::Connections::iterator ConnectionTable::yielding_bytes(Connections::iterator taker, std::uint64_t n,
                                                                       Clock::time_point now) {
  // The longest line of the address holding the most bytes, when that is more
  // than the taker's address would hold.
  const asio::ip::address& address = taker->second.address;
  const bool newcomer_vouched = vouched(address, now);
  const std::uint64_t would_hold = addresses_.at(address).bytes + n;
  auto best = connections_.end();
  std::uint64_t best_held = 0;
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    const Connection& c = it->second;
    if (it == taker || c.bytes == 0 || c.address == address || !may_yield(c, newcomer_vouched, now)) continue;
    const std::uint64_t held = addresses_.at(c.address).bytes;
    if (held <= would_hold && !newcomer_vouched) continue;
    if (best == connections_.end() || held > best_held ||
        (held == best_held && best->second.address == c.address && c.bytes > best->second.bytes)) {
      best = it;
      best_held = held;
    }
  }
  return best;
}

void ConnectionTable::remove(Connections::iterator it) {
  Connection& c = it->second;
  bytes_ -= c.bytes;
  if (c.kept_wait) --kept_waits_held_;
  auto address = addresses_.find(c.address);
  if (address != addresses_.end()) {
    address->second.bytes -= c.bytes;
    if (c.kept_wait) --address->second.kept_waits;
    // The address's serving share goes with its last place; turns still held
    // keep their limiter alive.
    if (--address->second.places == 0) addresses_.erase(address);
  }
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
  Connection& c = it->second;
  c.stage = Stage::Served;
  if (c.kept_wait) {
    c.kept_wait = false;
    --kept_waits_held_;
    --addresses_.at(c.address).kept_waits;
  }
  return true;
}

void ConnectionTable::waiting(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = connections_.find(id);
  if (it == connections_.end() || it->second.stage != Stage::Served) return;
  Connection& c = it->second;
  c.stage = Stage::Waiting;
  // One pairing per address is kept, a quarter of the places at most: a
  // crowd of pairing requests still shares the table.
  Address& address = addresses_.at(c.address);
  if (address.kept_waits == 0 && kept_waits_held_ < kept_waits_) {
    c.kept_wait = true;
    ++address.kept_waits;
    ++kept_waits_held_;
  }
}

void ConnectionTable::answering(std::uint64_t id) { move_on(id, Stage::Served, Stage::Answering); }

void ConnectionTable::vouch(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  const auto now = Clock::now();
  vouched_[it->second.address] = now;
  if (vouched_.size() <= kVouchedAddresses) return;
  // Full: the least recent goes.
  auto oldest = vouched_.begin();
  for (auto v = vouched_.begin(); v != vouched_.end(); ++v) {
    if (v->second < oldest->second) oldest = v;
  }
  vouched_.erase(oldest);
}

bool ConnectionTable::take_bytes(std::uint64_t id, std::uint64_t n) {
  std::vector<std::shared_ptr<async::Notify>> cut_off;
  bool taken = false;
  {
    std::lock_guard lock(mutex_);
    auto it = connections_.find(id);
    if (it == connections_.end()) return false;
    Address& address = addresses_.at(it->second.address);
    if (n <= line_bytes_per_address_ && address.bytes <= line_bytes_per_address_ - n) {
      const auto now = Clock::now();
      while (n > line_bytes_ || bytes_ > line_bytes_ - n) {
        auto yields = n > line_bytes_ ? connections_.end() : yielding_bytes(it, n, now);
        if (yields == connections_.end()) break;
        cut_off.push_back(std::move(yields->second.cut));
        remove(yields);
      }
      if (n <= line_bytes_ && bytes_ <= line_bytes_ - n) {
        it->second.bytes += n;
        address.bytes += n;
        bytes_ += n;
        taken = true;
      }
    }
  }
  for (auto& cut : cut_off) cut->notify_one();
  return taken;
}

void ConnectionTable::give_back_bytes(std::uint64_t id, std::uint64_t n) {
  std::lock_guard lock(mutex_);
  auto it = connections_.find(id);
  if (it == connections_.end()) return;  // gone: counted out with its place
  const std::uint64_t back = std::min(n, it->second.bytes);
  it->second.bytes -= back;
  addresses_.at(it->second.address).bytes -= back;
  bytes_ -= back;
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

std::uint64_t ConnectionTable::bytes_held() {
  std::lock_guard lock(mutex_);
  return bytes_;
}

}  // namespace orvel::transfer_peer
