#include "task-transfer/peer/shares.h"

#include <asio/experimental/awaitable_operators.hpp>

#include <sys/socket.h>

#include <vector>

#include "os/async/task.h"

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
  if (owner_) owner_->sending(id_);
}

void ConnectionTable::Place::watch(int socket) {
  if (owner_) owner_->watch(id_, socket);
}

bool ConnectionTable::Place::answering(std::uint64_t bytes) { return owner_ && owner_->answering(id_, bytes); }

bool ConnectionTable::Place::counts_answer() const { return owner_ && !owner_->paired(id_); }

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

// Who gives its place, or its line's bytes, up for a newcomer. The rows are
// tried in order and the first that finds something decides. An address is
// kept when it is vouched for and holds no more than its share of the
// places: unknown newcomers never take its connections. Never taken by
// anyone: a request being served, a paired peer's request or answer, a
// connection that sent something for a newcomer of its own address.
//
//   newcomer                  takes                                              from an address
//   at its address's share    the oldest idle connection                         its own
//   any                       a free place, or room in the byte budget           -
//   at its share, or unknown  an idle one, else the oldest line or answer         not kept, holding the most, more than its own would
//   vouched                   an idle one, the oldest of the address holding most not kept
//   vouched                   the oldest line or answer of the address holding most not kept
//
// (Lines ask for bytes, never for a place; idle connections hold none, and a
// line's bytes are taken from the longest line rather than the oldest.) So a
// crowd of addresses shares the table among itself, an address at its share
// makes room among what its own connections left unused, and neither a paired
// peer nor a line that came from its address is cut off for a crowd.
const std::vector<ConnectionTable::Row>& ConnectionTable::share_out() {
  static const std::vector<Row> rows{
      {Newcomer::AtShare, Takes::OwnIdle, false},
      {Newcomer::AtShare | Newcomer::Unknown | Newcomer::Vouched, Takes::Room, false},
      {Newcomer::AtShare | Newcomer::Unknown, Takes::Unserved, true},
      {Newcomer::Vouched, Takes::Idle, false},
      {Newcomer::Vouched, Takes::LineOrAnswer, false},
  };
  return rows;
}

bool ConnectionTable::vouched(const asio::ip::address& address, Clock::time_point now) const {
  const auto it = vouched_.find(address);
  return it != vouched_.end() && now - it->second < kVouchedFor;
}

bool ConnectionTable::kept(const asio::ip::address& address, Clock::time_point now) const {
  if (!vouched(address, now)) return false;
  const auto it = addresses_.find(address);
  return it == addresses_.end() || it->second.places <= per_address_;
}

std::uint64_t ConnectionTable::load(Resource r, const asio::ip::address& address) const {
  const auto it = addresses_.find(address);
  if (it == addresses_.end()) return 0;
  return r == Resource::Places ? it->second.places : it->second.bytes;
}

bool ConnectionTable::room(Resource r, std::uint64_t n) const {
  if (r == Resource::Places) return connections_.size() < places_;
  return n <= line_bytes_ && bytes_ <= line_bytes_ - n;
}

bool ConnectionTable::idle(Connection& c) {
  if (c.stage != Stage::Idle) return false;
  // Bytes that came but that its task has not read yet (a busy loop) are sent.
  char byte = 0;
  if (c.socket >= 0 && ::recv(c.socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) c.stage = Stage::Sending;
  return c.stage == Stage::Idle;
}

ConnectionTable::Choice ConnectionTable::gives_way(Resource r, const asio::ip::address& address, std::uint64_t n,
                                                   Connections::iterator taker, Clock::time_point now) {
  unsigned newcomer = vouched(address, now) ? Newcomer::Vouched : Newcomer::Unknown;
  if (r == Resource::Places && load(r, address) >= per_address_) newcomer = Newcomer::AtShare;
  const std::uint64_t would_hold = load(r, address) + (r == Resource::Bytes ? n : 0);
  for (const Row& row : share_out()) {
    if ((row.newcomers & newcomer) == 0) continue;
    if (row.takes == Takes::Room) {
      if (room(r, n)) return {true, connections_.end()};
      continue;
    }
    // The best so far: of the address holding the most, idle before the
    // rest (a row that takes both), then the oldest (for bytes: the longest).
    auto best = connections_.end();
    std::uint64_t best_load = 0;
    bool best_idle = false;
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
      Connection& c = it->second;
      if (it == taker || (r == Resource::Bytes && c.bytes == 0)) continue;
      const bool own = c.address == address;
      if (row.takes == Takes::OwnIdle ? !own : (own || kept(c.address, now))) continue;
      const bool is_idle = idle(c);
      const bool line_or_answer = c.stage == Stage::Sending || c.stage == Stage::Answering;
      const bool fits = row.takes == Takes::LineOrAnswer ? line_or_answer
                        : row.takes == Takes::Unserved   ? is_idle || line_or_answer
                                                         : is_idle;
      if (!fits) continue;
      const std::uint64_t held = load(r, c.address);
      if (row.from_richer && held <= would_hold) continue;
      const bool better =
          best == connections_.end() || held > best_load ||
          (held == best_load && ((is_idle && !best_idle) ||
                                 (is_idle == best_idle && r == Resource::Bytes && c.bytes > best->second.bytes)));
      if (better) {
        best = it;
        best_load = held;
        best_idle = is_idle;
      }
    }
    if (best != connections_.end()) return {true, best};
  }
  return {};
}

std::optional<ConnectionTable::Place> ConnectionTable::try_enter(const asio::ip::address& address) {
  if (places_ == 0 || per_address_ == 0) return std::nullopt;
  std::shared_ptr<async::Notify> cut_off;
  std::optional<Place> place;
  {
    std::lock_guard lock(mutex_);
    const Choice choice = gives_way(Resource::Places, address, 1, connections_.end(), Clock::now());
    if (!choice.found) return std::nullopt;
    if (choice.yields != connections_.end()) {
      cut_off = std::move(choice.yields->second.cut);
      remove(choice.yields);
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

void ConnectionTable::count_bytes(Connections::iterator it, std::int64_t delta) {
  const auto n = static_cast<std::uint64_t>(delta);  // two's complement: adding it takes away
  it->second.bytes += n;
  addresses_.at(it->second.address).bytes += n;
  bytes_ += n;
}

bool ConnectionTable::grow(Connections::iterator it, std::uint64_t n,
                           std::vector<std::shared_ptr<async::Notify>>& cut_off) {
  const Address& address = addresses_.at(it->second.address);
  if (n > line_bytes_ || n > line_bytes_per_address_ || address.bytes > line_bytes_per_address_ - n) return false;
  const auto now = Clock::now();
  for (;;) {
    const Choice choice = gives_way(Resource::Bytes, it->second.address, n, it, now);
    if (!choice.found) return false;
    if (choice.yields == connections_.end()) break;
    cut_off.push_back(std::move(choice.yields->second.cut));
    remove(choice.yields);
  }
  count_bytes(it, static_cast<std::int64_t>(n));
  return true;
}

void ConnectionTable::remove(Connections::iterator it) {
  Connection& c = it->second;
  bytes_ -= c.bytes;
  auto address = addresses_.find(c.address);
  if (address != addresses_.end()) {
    address->second.bytes -= c.bytes;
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

void ConnectionTable::watch(std::uint64_t id, int socket) {
  std::lock_guard lock(mutex_);
  auto it = connections_.find(id);
  if (it != connections_.end()) it->second.socket = socket;
}

void ConnectionTable::sending(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = connections_.find(id);
  if (it != connections_.end() && it->second.stage == Stage::Idle) it->second.stage = Stage::Sending;
}

bool ConnectionTable::serve(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = connections_.find(id);
  if (it == connections_.end()) return false;
  it->second.stage = Stage::Served;
  return true;
}

bool ConnectionTable::answering(std::uint64_t id, std::uint64_t bytes) {
  std::vector<std::shared_ptr<async::Notify>> cut_off;
  bool counted = false;
  {
    std::lock_guard lock(mutex_);
    auto it = connections_.find(id);
    if (it == connections_.end()) return false;
    Connection& c = it->second;
    if (c.stage == Stage::Paired) return true;
    c.stage = Stage::Answering;
    if (bytes <= c.bytes) {
      count_bytes(it, -static_cast<std::int64_t>(c.bytes - bytes));
      counted = true;
    } else {
      counted = grow(it, bytes - c.bytes, cut_off);
    }
  }
  for (auto& cut : cut_off) cut->notify_one();
  return counted;
}

bool ConnectionTable::paired(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  const auto it = connections_.find(id);
  return it != connections_.end() && it->second.stage == Stage::Paired;
}

void ConnectionTable::vouch(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  it->second.stage = Stage::Paired;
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
    taken = grow(it, n, cut_off);
  }
  for (auto& cut : cut_off) cut->notify_one();
  return taken;
}

void ConnectionTable::give_back_bytes(std::uint64_t id, std::uint64_t n) {
  std::lock_guard lock(mutex_);
  auto it = connections_.find(id);
  if (it == connections_.end()) return;  // gone: counted out with its place
  count_bytes(it, -static_cast<std::int64_t>(std::min(n, it->second.bytes)));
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

std::expected<PairingPrompts::Ticket, PairingPrompts::Refusal> PairingPrompts::try_join(
    const asio::ip::address& address) {
  std::shared_ptr<async::Notify> wake;
  std::shared_ptr<async::Notify> to_wake;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    if (entries_.size() >= limits_.waiting) return std::unexpected(Refusal::Full);
    const auto mine = per_address_.find(address);
    if ((mine == per_address_.end() ? 0 : mine->second) >= limits_.per_address) {
      return std::unexpected(Refusal::Share);
    }
    ++per_address_[address];
    id = next_id_++;
    wake = std::make_shared<async::Notify>();
    entries_.emplace(id, Entry{address, false, wake});
    to_wake = show_next(Clock::now());
  }
  if (to_wake) to_wake->notify_one();
  return Ticket(shared_from_this(), id, std::move(wake));
}

void PairingPrompts::known(const Ticket& ticket) {
  std::shared_ptr<async::Notify> to_wake;
  {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(ticket.id_);
    if (it == entries_.end() || it->second.known) return;
    it->second.known = true;
    to_wake = show_next(Clock::now());
  }
  if (to_wake) to_wake->notify_one();
}

PairingPrompts::Entries::iterator PairingPrompts::next_to_show(Clock::time_point now) {
  // Known peers first, then the address shown one the longest ago, then the oldest.
  auto best = entries_.end();
  std::pair<bool, Clock::time_point> best_key{};
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->second.shown) continue;
    auto last = Clock::time_point::min();
    if (const auto seen = last_shown_.find(it->second.address);
        seen != last_shown_.end() && now - seen->second < kRemembered) {
      last = seen->second;
    }
    const std::pair<bool, Clock::time_point> key{!it->second.known, last};
    if (best == entries_.end() || key < best_key) {
      best = it;
      best_key = key;
    }
  }
  return best;
}

std::shared_ptr<async::Notify> PairingPrompts::show_next(Clock::time_point now) {
  if (shown_ >= limits_.prompts) return nullptr;
  const auto next = next_to_show(now);
  if (next == entries_.end()) return nullptr;
  if (now < next_prompt_) return next->second.wake;  // it waits for the interval
  next->second.shown = true;
  ++shown_;
  next_prompt_ = now + limits_.interval;
  last_shown_[next->second.address] = now;
  if (last_shown_.size() > kRememberedAddresses) {
    auto oldest = last_shown_.begin();
    for (auto it = last_shown_.begin(); it != last_shown_.end(); ++it) {
      if (it->second < oldest->second) oldest = it;
    }
    last_shown_.erase(oldest);
  }
  return next->second.wake;
}

asio::awaitable<void> PairingPrompts::turn(const Ticket& ticket) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    auto interest = ticket.wake_->prepare();
    std::shared_ptr<async::Notify> other;
    std::optional<Clock::time_point> until;
    {
      std::lock_guard lock(mutex_);
      const auto now = Clock::now();
      const auto mine = entries_.find(ticket.id_);
      if (mine == entries_.end()) co_return;
      other = show_next(now);
      if (mine->second.shown) co_return;
      // Next in line: it waits for the interval itself.
      if (other == ticket.wake_) {
        until = next_prompt_;
        other.reset();
      }
    }
    if (other) other->notify_one();
    if (until) {
      (void)co_await (interest.wait() || async::sleep_for(*until - Clock::now()));
    } else {
      co_await interest.wait();
    }
  }
}

void PairingPrompts::leave(std::uint64_t id) {
  std::shared_ptr<async::Notify> to_wake;
  {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(id);
    if (it == entries_.end()) return;
    if (it->second.shown) --shown_;
    const auto mine = per_address_.find(it->second.address);
    if (mine != per_address_.end() && --mine->second == 0) per_address_.erase(mine);
    entries_.erase(it);
    to_wake = show_next(Clock::now());
  }
  if (to_wake) to_wake->notify_one();
}

std::uint64_t PairingPrompts::shown() {
  std::lock_guard lock(mutex_);
  return shown_;
}

std::uint64_t PairingPrompts::waiting() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace orvel::transfer_peer
