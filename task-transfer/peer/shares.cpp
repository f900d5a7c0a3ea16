#include "task-transfer/peer/shares.h"

#include <asio/experimental/awaitable_operators.hpp>

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>

#include <tuple>
#include <vector>

#include "os/async/task.h"

namespace orvel::transfer_peer {

std::string_view Rules::name(Rule r) {
  switch (r) {
    case Rule::PairedKept: return "a paired peer's request or answer is never given up";
    case Rule::ServedKept: return "a request served is never given up";
    case Rule::MovingKept: return "a line or answer in progress at a real rate is never given up";
    case Rule::WholeOnLastBytes: return "a line is served from the moment its end is read or seen unread";
    case Rule::BeyondOwnAddress: return "a newcomer at its address's share may take a free place or another's too";
    case Rule::ProgressInSteps: return "progress is weighed in steps of 64 KiB";
    case Rule::LoanCounted: return "a line's bytes stay counted while a job decodes it";
    case Rule::SharedDecoding: return "the decoding turn goes round the addresses";
    case Rule::PairedDecodingFirst: return "lines of an address a paired peer was served from are decoded first";
    case Rule::GoneLinesLeave: return "a line whose sender went is not decoded, and its bytes go back";
    case Rule::KnownFirst: return "known peers' prompts have a lane of their own, shown first";
    case Rule::KnownTakesPlace: return "a known peer's pairing takes the place of one not known";
    case Rule::DisplacedTold: return "a pairing that gives its place up is told so, shown or not";
    case Rule::AnnouncedNotKnown: return "a peer that only announced itself is not known";
    case Rule::ProofsKept: return "a proof is remembered until its window passes; fresh ones refused when full";
    case Rule::KnownProofsFirst: return "a known initiator's proof takes the place of another's in that memory";
  }
  return "?";
}

// ---------------------------------------------------------------- handles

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

void ConnectionTable::Place::watch(int socket) {
  if (owner_) owner_->watch(id_, socket);
}

bool ConnectionTable::Place::serve() { return owner_ && owner_->serve(id_); }

ConnectionTable::Loan ConnectionTable::Place::lend() { return owner_ ? owner_->lend(id_) : Loan(); }


void ConnectionTable::Place::mark_paired() {
  if (owner_) owner_->mark_paired(id_);
}

bool ConnectionTable::Place::answering(std::uint64_t bytes) { return owner_ && owner_->answering(id_, bytes); }

void ConnectionTable::Place::answered(std::uint64_t n) {
  if (owner_) owner_->answered(id_, n);
}

bool ConnectionTable::Place::counts_answer() const { return owner_ && !owner_->paired(id_); }

bool ConnectionTable::Place::held() const { return owner_ && owner_->holds(id_); }

asio::awaitable<void> ConnectionTable::Place::cut_off() const { return cut_->wait(); }

bool ConnectionTable::LineBytes::try_take(std::uint64_t n) {
  return owner_ && owner_->take_bytes(id_, n, nullptr, false);
}

bool ConnectionTable::LineBytes::try_take_last(std::uint64_t n) {
  return owner_ && owner_->take_bytes(id_, n, nullptr, true);
}

void ConnectionTable::LineBytes::give_back(std::uint64_t n) {
  if (owner_) owner_->give_back_bytes(id_, n);
}

std::uint64_t ConnectionTable::LineBytes::limit() const { return owner_ ? owner_->line_bytes_ : 0; }

ConnectionTable::DecodingTurn& ConnectionTable::DecodingTurn::operator=(DecodingTurn&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
  }
  return *this;
}

void ConnectionTable::DecodingTurn::release() {
  if (auto owner = std::move(owner_)) owner->end_decoding();
}

ConnectionTable::Loan& ConnectionTable::Loan::operator=(Loan&& other) noexcept {
  if (this != &other) {
    repay();
    owner_ = std::move(other.owner_);
    address_ = other.address_;
    bytes_ = other.bytes_;
  }
  return *this;
}

void ConnectionTable::Loan::repay() {
  if (auto owner = std::move(owner_)) owner->repay(address_, bytes_);
  bytes_ = 0;
}

// ---------------------------------------------------------------- the rule

// Who gives its place, or its bytes, up for whom. The rows are tried in order
// and the first that finds something decides. Never given up, by anyone: a
// request that has come whole (waiting for its turn, decoded, handled), a
// paired peer's request or answer, and a line or answer in progress at a real
// rate (32 KiB a second at least, and enough to move what it holds within
// 15 s). Progress is what a connection moved in the last 4 s: line bytes
// received, bytes waiting unread in its socket, answer bytes the peer took.
//
//   wants  newcomer / line                 takes
//   place  its address at its share (16)   its own address's least progressing connection
//   place  any                             a free place
//   place  any                             the least progressing connection, of any address (at equal
//                                          progress, of the address holding the most)
//   bytes  past its own 64 KiB             room in the budget and in its address's half
//   bytes  its address at its half         its own address's least progressing line or answer
//   bytes  the budget full                 the least progressing line or answer, of the address holding
//                                          the most bytes first
//
// So a crowd, of its own address or of any others, gives way to a newcomer
// unless it keeps every place it could take moving at a real rate, and what
// moves at a real rate loses its place and its bytes to no one.
const std::vector<ConnectionTable::Row>& ConnectionTable::share_out() {
  static const std::vector<Row> rows{
      {Wants::Place, When::AtShare, Takes::OwnLeast},   {Wants::Place, When::Always, Takes::Room},
      {Wants::Place, When::Always, Takes::Least},       {Wants::Bytes, When::Always, Takes::Room},
      {Wants::Bytes, When::AtShare, Takes::OwnStalled}, {Wants::Bytes, When::NotAtShare, Takes::Stalled},
  };
  return rows;
}

namespace {

std::int64_t slot_of(ConnectionTable::Clock::time_point t) {
  return t.time_since_epoch() / std::chrono::duration_cast<ConnectionTable::Clock::duration>(ConnectionTable::kSlot);
}

}  // namespace

void ConnectionTable::Progress::add(Clock::time_point now, std::uint64_t n) {
  const std::int64_t number = slot_of(now);
  Slot& slot = slots[static_cast<std::size_t>((number % kSlots + kSlots) % kSlots)];
  if (slot.number != number) slot = Slot{number, 0};
  slot.bytes += n;
  if (n != 0) last = now;
}

std::uint64_t ConnectionTable::Progress::recent(Clock::time_point now) const {
  const std::int64_t number = slot_of(now);
  std::uint64_t sum = 0;
  for (const Slot& slot : slots) {
    if (slot.number > number - kSlots && slot.number <= number) sum += slot.bytes;
  }
  return sum;
}

bool ConnectionTable::in_progress(std::uint64_t recent, std::uint64_t bytes, Clock::duration age) {
  // Bytes a second it must move, over the window or the part of it it has lived.
  const std::uint64_t rate = std::max(kRealRate, bytes / static_cast<std::uint64_t>(kPace.count()));
  const auto lived = std::clamp(age, Clock::duration::zero(), std::chrono::duration_cast<Clock::duration>(kWindow));
  const auto second = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1));
  const std::uint64_t needed =
      rate * static_cast<std::uint64_t>(lived.count()) / static_cast<std::uint64_t>(second.count());
  return recent != 0 && recent >= needed;
}

std::uint64_t ConnectionTable::recent(const Connection& c, Clock::time_point now) const {
  return c.progress.recent(now) + c.unread;
}

std::uint64_t ConnectionTable::load(Resource r, const asio::ip::address& address) const {
  const auto it = addresses_.find(address);
  if (it == addresses_.end()) return 0;
  return r == Resource::Places ? it->second.places : it->second.bytes;
}

bool ConnectionTable::room(Resource r, const asio::ip::address& address, std::uint64_t n) const {
  if (r == Resource::Places) return connections_.size() < places_;
  const std::uint64_t mine = load(Resource::Bytes, address);
  return n <= line_bytes_ && bytes_ <= line_bytes_ - n && n <= line_bytes_per_address_ &&
         mine <= line_bytes_per_address_ - n;
}

void ConnectionTable::observe_answer(Connection& c, Clock::time_point now) {
  std::uint64_t acked = c.written;
  // Bytes the peer has not acknowledged yet: those its reader left in the
  // kernel's buffers are no progress of its.
  int unacked = 0;
  if (c.socket >= 0 && ::ioctl(c.socket, SIOCOUTQ, &unacked) == 0 && unacked > 0) {
    acked -= std::min<std::uint64_t>(acked, static_cast<std::uint64_t>(unacked));
  }
  if (acked > c.acked) {
    c.progress.add(now, acked - c.acked);
    c.acked = acked;
  }
}

void ConnectionTable::observe() {
  const auto now = clock_.steady();
  for (auto& [id, c] : connections_) {
    if (c.stage == Stage::Answering) observe_answer(c, now);
    if (c.socket < 0 || (c.stage != Stage::Idle && c.stage != Stage::Sending)) continue;
    // Bytes that came but that its task has not read yet (a busy loop).
    int waiting = 0;
    c.unread = ::ioctl(c.socket, FIONREAD, &waiting) == 0 && waiting > 0 ? static_cast<std::uint64_t>(waiting) : 0;
    if (c.unread != 0 && c.stage == Stage::Idle) c.stage = Stage::Sending;
    // A whole line waiting there is served from the first look: its task's
    // reader may take it out of the socket long before the task runs on to
    // count it.
    if (c.stage == Stage::Sending && c.bytes == 0 && rules_(Rule::WholeOnLastBytes)) (void)whole_unread(c);
  }
}

bool ConnectionTable::whole_unread(Connection& c) {
  if (!rules_(Rule::WholeOnLastBytes) || c.socket < 0 || c.unread == 0 || c.unread > kOwnBytes || c.unread == c.looked) return false;
  std::vector<char> bytes(c.unread);
  const ssize_t n = ::recv(c.socket, bytes.data(), bytes.size(), MSG_PEEK | MSG_DONTWAIT);
  c.looked = c.unread;
  if (n <= 0 || std::memchr(bytes.data(), '\n', static_cast<std::size_t>(n)) == nullptr) return false;
  c.stage = Stage::Served;
  return true;
}

ConnectionTable::Choice ConnectionTable::choose(Resource r, const asio::ip::address& address, std::uint64_t n,
                                                Connections::const_iterator taker, Clock::time_point now) const {
  const Wants wants = r == Resource::Places ? Wants::Place : Wants::Bytes;
  const bool at_share = r == Resource::Places
                            ? load(r, address) >= per_address_
                            : n > line_bytes_per_address_ || load(r, address) > line_bytes_per_address_ - n;
  const auto& rows = share_out();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    if (row.wants != wants) continue;
    // At its share, a newcomer taking only its own address's places could be
    // locked out by its own address's crowd while places are free.
    if (wants == Wants::Place && at_share && row.takes != Takes::OwnLeast && !rules_(Rule::BeyondOwnAddress)) continue;
    if (row.takes == Takes::Room) {
      if (room(r, address, n)) return {static_cast<int>(i), true, std::nullopt};
      continue;
    }
    if ((row.when == When::AtShare && !at_share) || (row.when == When::NotAtShare && at_share)) continue;
    const bool own_only = row.takes == Takes::OwnLeast || row.takes == Takes::OwnStalled;
    // The key of the one that gives way first: the lowest.
    using Key = std::tuple<std::int64_t, std::int64_t, Clock::time_point, std::uint64_t>;
    std::optional<Key> best;
    std::uint64_t best_id = 0;
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
      const Connection& c = it->second;
      if (it == taker || (own_only && c.address != address)) continue;
      if (c.stage == Stage::Served && rules_(Rule::ServedKept)) continue;
      if (c.stage == Stage::Paired && rules_(Rule::PairedKept)) continue;
      const std::uint64_t moved = recent(c, now);
      const bool moving = in_progress(moved, c.bytes, now - c.since);
      const auto held = static_cast<std::int64_t>(load(r, c.address));
      if (moving && rules_(Rule::MovingKept)) continue;
      Key key;
      // Progress is weighed in steps of 64 KiB: a few KiB (a line of a
      // crowd's, what a reader that never reads lets its kernel take) are
      // no progress, and do not outrank a connection that came a moment ago,
      // whose line may be on its way. At equal progress, of the address
      // holding the most, the oldest first (it has had the longest to move).
      const auto kib = static_cast<std::int64_t>(rules_(Rule::ProgressInSteps) ? moved / kOwnBytes : moved);
      if (r == Resource::Places) {
        key = Key{kib, -held, c.since, it->first};
      } else {
        if (c.stage != Stage::Sending && c.stage != Stage::Answering) continue;
        if (counted(c.bytes) == 0) continue;
        key = Key{-held, kib, c.since, it->first};
      }
      if (!best || key < *best) {
        best = key;
        best_id = it->first;
      }
    }
    if (best) return {static_cast<int>(i), true, best_id};
  }
  return {};
}

// ---------------------------------------------------------------- entering and leaving

std::optional<ConnectionTable::Place> ConnectionTable::try_enter(const asio::ip::address& address, int* row) {
  if (row != nullptr) *row = -1;
  if (places_ == 0 || per_address_ == 0) return std::nullopt;
  std::shared_ptr<async::Notify> cut_off;
  std::vector<std::shared_ptr<async::Notify>> gone;
  std::optional<Place> place;
  {
    std::lock_guard lock(mutex_);
    const auto now = clock_.steady();
    observe();
    const auto choose_place = [&] {
      Choice choice = choose(Resource::Places, address, 1, connections_.end(), now);
      while (choice.yields && whole_unread(connections_.find(*choice.yields)->second)) {
        choice = choose(Resource::Places, address, 1, connections_.end(), now);
      }
      return choice;
    };
    Choice choice = choose_place();
    // A busy loop runs the task of a connection reset a moment ago late: its
    // place is free all the same.
    if (!choice.found && leave_gone(gone)) choice = choose_place();
    if (row != nullptr) *row = choice.row;
    if (!choice.found) return std::nullopt;
    if (choice.yields) {
      auto yields = connections_.find(*choice.yields);
      cut_off = std::move(yields->second.cut);
      remove(yields);
    }
    Address& entry = addresses_[address];
    if (!entry.serving) entry.serving = std::make_shared<async::Limiter>(serving_per_address_);
    ++entry.places;
    const std::uint64_t id = next_id_++;
    auto cut = std::make_shared<async::Notify>();
    Connection c;
    c.address = address;
    c.cut = cut;
    c.progress.last = now;
    c.since = now;
    connections_.emplace(id, std::move(c));
    place.emplace(Place(shared_from_this(), id, entry.serving, std::move(cut)));
  }
  // Its task wakes on its own loop and ends; the place is someone else's now.
  if (cut_off) cut_off->notify_one();
  for (auto& cut : gone) cut->notify_one();
  return place;
}

bool sender_went(int socket) {
  pollfd look{socket, 0, 0};
  return ::poll(&look, 1, 0) > 0 && (look.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

bool ConnectionTable::leave_gone(std::vector<std::shared_ptr<async::Notify>>& gone) {
  if (!rules_(Rule::GoneLinesLeave)) return false;
  const std::size_t before = gone.size();
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (it->second.socket >= 0 && sender_went(it->second.socket)) {
      gone.push_back(std::move(it->second.cut));
      remove(it++);
    } else {
      ++it;
    }
  }
  return gone.size() > before;
}

void ConnectionTable::count(const asio::ip::address& address, std::uint64_t add, std::uint64_t take) {
  Address& entry = addresses_[address];
  entry.bytes = entry.bytes + add - take;
  bytes_ = bytes_ + add - take;
}

void ConnectionTable::set_bytes(Connections::iterator it, std::uint64_t bytes) {
  count(it->second.address, counted(bytes), counted(it->second.bytes));
  it->second.bytes = bytes;
}

bool ConnectionTable::grow(Connections::iterator it, std::uint64_t n,
                           std::vector<std::shared_ptr<async::Notify>>& cut_off, int* row) {
  const std::uint64_t wanted = it->second.bytes + n;
  const std::uint64_t more = counted(wanted) - counted(it->second.bytes);
  if (more == 0) {
    if (row != nullptr) *row = -1;
    it->second.bytes = wanted;
    return true;
  }
  const auto now = clock_.steady();
  observe();
  // Those that give way, taken out as they are found: put back when they
  // would not make room enough after all.
  struct Removed {
    std::uint64_t id;
    Connection connection;
    std::shared_ptr<async::Limiter> serving;
  };
  std::vector<Removed> removed;
  for (;;) {
    Choice choice = choose(Resource::Bytes, it->second.address, more, it, now);
    while (choice.yields && whole_unread(connections_.find(*choice.yields)->second)) {
      choice = choose(Resource::Bytes, it->second.address, more, it, now);
    }
    // The row that decided: room at once, else the one that found the last to give way.
    if (row != nullptr && (removed.empty() || choice.yields || !choice.found)) *row = choice.row;
    if (!choice.found) {
      for (auto r = removed.rbegin(); r != removed.rend(); ++r) {
        Address& entry = addresses_[r->connection.address];
        if (!entry.serving) entry.serving = std::move(r->serving);
        ++entry.places;
        entry.bytes += counted(r->connection.bytes);
        bytes_ += counted(r->connection.bytes);
        connections_.emplace(r->id, std::move(r->connection));
      }
      return false;
    }
    if (!choice.yields) break;
    auto yields = connections_.find(*choice.yields);
    const auto entry = addresses_.find(yields->second.address);
    removed.push_back({yields->first, yields->second, entry != addresses_.end() ? entry->second.serving : nullptr});
    remove(yields);
  }
  for (auto& r : removed) cut_off.push_back(std::move(r.connection.cut));
  set_bytes(it, wanted);
  return true;
}

void ConnectionTable::remove(Connections::iterator it) {
  const Connection& c = it->second;
  auto address = addresses_.find(c.address);
  if (address != addresses_.end()) {
    address->second.bytes -= counted(c.bytes);
    bytes_ -= counted(c.bytes);
    // The address's serving share goes with its last place and its last
    // loan; turns still held keep their limiter alive.
    if (--address->second.places == 0 && address->second.bytes == 0) addresses_.erase(address);
  }
  connections_.erase(it);
}

void ConnectionTable::leave(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = connections_.find(id);
  if (it != connections_.end()) remove(it);
}

void ConnectionTable::repay(const asio::ip::address& address, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  auto it = addresses_.find(address);
  if (it == addresses_.end()) return;
  it->second.bytes -= std::min(bytes, it->second.bytes);
  bytes_ -= std::min(bytes, bytes_);
  if (it->second.places == 0 && it->second.bytes == 0) addresses_.erase(it);
}

ConnectionTable::Loan ConnectionTable::lend(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = connections_.find(id);
  if (it == connections_.end()) return Loan();
  // The counts stay: they move from the connection to the loan.
  if (!rules_(Rule::LoanCounted)) {
    set_bytes(it, 0);
    return Loan();
  }
  Loan loan(shared_from_this(), it->second.address, counted(it->second.bytes));
  it->second.bytes = 0;
  return loan;
}

void ConnectionTable::watch(std::uint64_t id, int socket) {
  std::lock_guard lock(mutex_);
  auto it = connections_.find(id);
  if (it != connections_.end()) it->second.socket = socket;
}

bool ConnectionTable::serve(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = connections_.find(id);
  if (it == connections_.end()) return false;
  if (it->second.stage != Stage::Paired) it->second.stage = Stage::Served;
  it->second.unread = 0;
  return true;
}

bool ConnectionTable::answering(std::uint64_t id, std::uint64_t bytes) {
  std::vector<std::shared_ptr<async::Notify>> cut_off;
  bool counted_in = false;
  {
    std::lock_guard lock(mutex_);
    auto it = connections_.find(id);
    if (it == connections_.end()) return false;
    Connection& c = it->second;
    if (c.stage == Stage::Paired) return true;
    // Its progress from now on is what the peer takes of its answer.
    c.stage = Stage::Answering;
    c.progress = Progress{};
    c.since = clock_.steady();
    c.progress.last = c.since;
    if (bytes <= c.bytes) {
      set_bytes(it, bytes);
      counted_in = true;
    } else {
      counted_in = grow(it, bytes - c.bytes, cut_off, nullptr);
    }
  }
  for (auto& cut : cut_off) cut->notify_one();
  return counted_in;
}

void ConnectionTable::answered(std::uint64_t id, std::uint64_t n) {
  std::lock_guard lock(mutex_);
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  it->second.written += n;
  observe_answer(it->second, clock_.steady());
}

bool ConnectionTable::paired(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  const auto it = connections_.find(id);
  return it != connections_.end() && it->second.stage == Stage::Paired;
}

bool ConnectionTable::holds(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  return connections_.contains(id);
}

void ConnectionTable::mark_paired(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  it->second.stage = Stage::Paired;
  const auto now = clock_.steady();
  if (!paired_from_.contains(it->second.address) && paired_from_.size() >= kPairedAddresses) {
    // Full: the one served from the longest ago goes.
    auto oldest = paired_from_.begin();
    for (auto p = paired_from_.begin(); p != paired_from_.end(); ++p) {
      if (p->second < oldest->second) oldest = p;
    }
    paired_from_.erase(oldest);
  }
  paired_from_[it->second.address] = now;
}

// ---------------------------------------------------------------- the decoding turn

bool ConnectionTable::paired_lately(const asio::ip::address& address, Clock::time_point now) const {
  const auto it = paired_from_.find(address);
  return it != paired_from_.end() && now - it->second < kPairedRemembered;
}

void ConnectionTable::grant_decoding(std::vector<std::shared_ptr<async::Notify>>& wake) {
  if (decoding_) return;
  const auto now = clock_.steady();
  // By address, in turn: the address whose turn (or whose oldest line waiting)
  // came the longest ago goes next, its oldest line first; addresses a paired
  // peer was served from lately before all others. Nothing that came later
  // goes before a line alone at its address, and no address has two turns
  // while another waits.
  std::map<asio::ip::address, std::uint64_t> turn_of;  // an address's place in the turn
  for (const auto& [id, w] : decoding_waits_) {
    if (turn_of.contains(w.address)) continue;
    const auto last = last_decoded_.find(w.address);
    turn_of[w.address] = last == last_decoded_.end() ? id : std::max(id, last->second);
  }
  using Key = std::tuple<bool, std::uint64_t, std::uint64_t>;  // (not a paired peer's address, turn, arrival)
  std::optional<Key> best;
  Waiting* chosen = nullptr;
  for (auto& [id, w] : decoding_waits_) {
    const Key key{rules_(Rule::PairedDecodingFirst) && !paired_lately(w.address, now),
                  rules_(Rule::SharedDecoding) ? turn_of[w.address] : id, id};
    if (!best || key < *best) {
      best = key;
      chosen = &w;
    }
  }
  if (chosen == nullptr) return;
  chosen->granted = true;
  decoding_ = true;
  // Its address's next line waits for the others' turns.
  last_decoded_[chosen->address] = next_wait_++;
  wake.push_back(chosen->wake);
}

ConnectionTable::DecodingWait ConnectionTable::wait_to_decode(const asio::ip::address& address) {
  std::vector<std::shared_ptr<async::Notify>> wake;
  auto notify = std::make_shared<async::Notify>();
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    id = next_wait_++;
    decoding_waits_.emplace(id, Waiting{address, notify, false});
    grant_decoding(wake);
  }
  for (auto& w : wake) w->notify_one();
  return DecodingWait(shared_from_this(), id, std::move(notify));
}

std::optional<ConnectionTable::DecodingTurn> ConnectionTable::try_decoding_turn(const DecodingWait& wait) {
  if (wait.owner_.get() != this) return std::nullopt;
  std::lock_guard lock(mutex_);
  const auto it = decoding_waits_.find(wait.id_);
  if (it == decoding_waits_.end() || !it->second.granted) return std::nullopt;
  const auto address = it->second.address;
  decoding_waits_.erase(it);
  forget_turn_if_idle(address);
  return DecodingTurn(shared_from_this());
}

asio::awaitable<ConnectionTable::DecodingTurn> ConnectionTable::decoding_turn(const DecodingWait& wait) {
  for (;;) {
    auto interest = wait.wake_->prepare();
    if (auto turn = try_decoding_turn(wait)) co_return std::move(*turn);
    co_await interest.wait();
  }
}

void ConnectionTable::stop_waiting(std::uint64_t id) {
  std::vector<std::shared_ptr<async::Notify>> wake;
  {
    std::lock_guard lock(mutex_);
    const auto it = decoding_waits_.find(id);
    if (it == decoding_waits_.end()) return;
    // Given the turn and gone before it took it: the next one's.
    if (it->second.granted) decoding_ = false;
    const auto address = it->second.address;
    decoding_waits_.erase(it);
    forget_turn_if_idle(address);
    grant_decoding(wake);
  }
  for (auto& w : wake) w->notify_one();
}

void ConnectionTable::end_decoding() {
  std::vector<std::shared_ptr<async::Notify>> wake;
  {
    std::lock_guard lock(mutex_);
    decoding_ = false;
    grant_decoding(wake);
  }
  for (auto& w : wake) w->notify_one();
}

void ConnectionTable::forget_turn_if_idle(const asio::ip::address& address) {
  for (const auto& [id, w] : decoding_waits_) {
    if (w.address == address) return;
  }
  // Its next line's turn comes from its arrival.
  last_decoded_.erase(address);
}

std::uint64_t ConnectionTable::waiting_to_decode() {
  std::lock_guard lock(mutex_);
  return decoding_waits_.size();
}

bool ConnectionTable::decoding() {
  std::lock_guard lock(mutex_);
  return decoding_;
}

bool ConnectionTable::take_bytes(const Place& place, std::uint64_t n, int* row, bool last) {
  return place.owner_.get() == this && take_bytes(place.id_, n, row, last);
}

bool ConnectionTable::take_bytes(std::uint64_t id, std::uint64_t n, int* row, bool last) {
  std::vector<std::shared_ptr<async::Notify>> cut_off;
  bool taken = false;
  {
    std::lock_guard lock(mutex_);
    auto it = connections_.find(id);
    if (it == connections_.end()) return false;
    Connection& c = it->second;
    // What arrived is progress, whether or not it fits.
    c.progress.add(clock_.steady(), n);
    c.unread = 0;
    c.looked = 0;
    if (c.stage == Stage::Idle) c.stage = Stage::Sending;
    taken = grow(it, n, cut_off, row);
    // Whole once its end is read, in the same step: its task may take a
    // while on a busy loop to run on to serve(), and the line is not in the
    // socket any more for the next look to find.
    if (taken && last && c.stage != Stage::Paired && rules_(Rule::WholeOnLastBytes)) c.stage = Stage::Served;
  }
  for (auto& cut : cut_off) cut->notify_one();
  return taken;
}

void ConnectionTable::give_back_bytes(std::uint64_t id, std::uint64_t n) {
  std::lock_guard lock(mutex_);
  auto it = connections_.find(id);
  if (it == connections_.end()) return;  // gone: counted out with its place
  set_bytes(it, it->second.bytes - std::min(n, it->second.bytes));
}

std::uint64_t ConnectionTable::held() {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

std::uint64_t ConnectionTable::bytes_held() {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::uint64_t ConnectionTable::bytes_held(const asio::ip::address& address) {
  std::lock_guard lock(mutex_);
  return load(Resource::Bytes, address);
}

// ---------------------------------------------------------------- paired peers' places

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

// ---------------------------------------------------------------- pairing prompts

bool PairingPrompts::known(const KeySources& sources) const {
  return sources.configured || sources.trusted || sources.local || sources.chosen ||
         (sources.announced && !rules_(Rule::AnnouncedNotKnown));
}

std::expected<PairingPrompts::Ticket, PairingPrompts::Refusal> PairingPrompts::try_join(
    const asio::ip::address& address, bool known) {
  std::vector<std::shared_ptr<async::Notify>> to_wake;
  std::shared_ptr<async::Notify> wake;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    const auto mine = per_address_.find(address);
    if ((mine == per_address_.end() ? 0 : mine->second) >= limits_.per_address) {
      auto gone = known && rules_(Rule::KnownTakesPlace) ? give_way(address, Refusal::Share) : nullptr;
      if (!gone) return std::unexpected(Refusal::Share);
      to_wake.push_back(std::move(gone));
    }
    if (entries_.size() >= limits_.waiting) {
      auto gone = known && rules_(Rule::KnownTakesPlace) ? give_way(std::nullopt, Refusal::Full) : nullptr;
      if (!gone) return std::unexpected(Refusal::Full);
      to_wake.push_back(std::move(gone));
    }
    ++per_address_[address];
    id = next_id_++;
    wake = std::make_shared<async::Notify>();
    entries_.emplace(id, Entry{address, known, false, wake});
    for (;;) {
      auto [next, showed] = show_next(clock_.steady());
      if (next) to_wake.push_back(std::move(next));
      if (!showed) break;
    }
  }
  for (auto& w : to_wake) w->notify_one();
  return Ticket(shared_from_this(), id, std::move(wake));
}

std::shared_ptr<async::Notify> PairingPrompts::give_way(const std::optional<asio::ip::address>& address,
                                                        Refusal refusal) {
  // Not shown yet before shown, then of the address waiting with the most,
  // then the newest: the pairings waiting longest keep their places.
  auto best = entries_.end();
  std::tuple<bool, std::uint64_t, std::uint64_t> best_key{};
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    const Entry& e = it->second;
    if (e.known || (address && e.address != *address)) continue;
    const auto key = std::tuple{!e.shown, per_address_[e.address], it->first};
    if (best == entries_.end() || key > best_key) {
      best = it;
      best_key = key;
    }
  }
  if (best == entries_.end()) return nullptr;
  auto wake = best->second.wake;
  // Told whether or not it was shown: its initiator is answered as it would
  // have been had it come now.
  if (!best->second.shown || rules_(Rule::DisplacedTold)) gave_way_[best->first] = refusal;
  erase(best);
  return wake;
}

bool PairingPrompts::in_known_lane(const Entry& e) const { return e.known && rules_(Rule::KnownFirst); }

void PairingPrompts::erase(Entries::iterator it) {
  if (it->second.shown) --(in_known_lane(it->second) ? shown_known_ : shown_);
  if (it->second.shown && !it->second.accepted && !it->second.known) {
    const auto now = clock_.steady();
    Seen& record = remember(it->second.address, now);
    ++record.unaccepted;
    record.last = now;
  }
  const auto mine = per_address_.find(it->second.address);
  if (mine != per_address_.end() && --mine->second == 0) per_address_.erase(mine);
  entries_.erase(it);
}

PairingPrompts::Entries::iterator PairingPrompts::next_to_show(Clock::time_point now) {
  // A known peer's first, in the order they came.
  if (shown_known_ < limits_.prompts) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (in_known_lane(it->second) && !it->second.shown) return it;
    }
  }
  if (shown_ >= limits_.prompts) return entries_.end();
  // The others in turn: the oldest, or by address: one whose prompts were
  // not left unaccepted lately first, then the one shown a prompt the
  // longest ago (then the oldest).
  auto best = entries_.end();
  std::pair<std::uint64_t, Clock::time_point> best_key{};
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (in_known_lane(it->second) || it->second.shown) continue;
    if (oldest_next_) return it;
    std::pair<std::uint64_t, Clock::time_point> key{0, Clock::time_point::min()};
    if (const Seen* record = seen(it->second.address, now)) key = {record->unaccepted, record->last_shown};
    if (best == entries_.end() || key < best_key) {
      best = it;
      best_key = key;
    }
  }
  return best;
}

PairingPrompts::Seen* PairingPrompts::seen(const asio::ip::address& address, Clock::time_point now) {
  const auto it = seen_.find(address);
  if (it == seen_.end()) return nullptr;
  if (now - it->second.last >= kRemembered) {
    seen_.erase(it);
    return nullptr;
  }
  return &it->second;
}

PairingPrompts::Seen& PairingPrompts::remember(const asio::ip::address& address, Clock::time_point now) {
  if (Seen* record = seen(address, now)) return *record;
  if (seen_.size() >= kRememberedAddresses) {
    // Full: the one heard of the longest ago goes.
    auto oldest = seen_.begin();
    for (auto it = seen_.begin(); it != seen_.end(); ++it) {
      if (it->second.last < oldest->second.last) oldest = it;
    }
    seen_.erase(oldest);
  }
  return seen_[address];
}

std::pair<std::shared_ptr<async::Notify>, bool> PairingPrompts::show_next(Clock::time_point now) {
  const auto next = next_to_show(now);
  if (next == entries_.end()) return {nullptr, false};
  if (now < next_prompt_) return {next->second.wake, false};  // it waits for the interval
  next->second.shown = true;
  ++(in_known_lane(next->second) ? shown_known_ : shown_);
  if (!in_known_lane(next->second)) oldest_next_ = !oldest_next_;
  next_prompt_ = now + limits_.interval;
  Seen& record = remember(next->second.address, now);
  record.last_shown = now;
  record.last = now;
  return {next->second.wake, true};
}

void PairingPrompts::accepted(const Ticket& ticket) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(ticket.id_);
  if (it != entries_.end()) it->second.accepted = true;
}

void PairingPrompts::show_due() {
  std::vector<std::shared_ptr<async::Notify>> to_wake;
  {
    std::lock_guard lock(mutex_);
    for (;;) {
      auto [next, showed] = show_next(clock_.steady());
      if (next) to_wake.push_back(std::move(next));
      if (!showed) break;
    }
  }
  for (auto& w : to_wake) w->notify_one();
}

bool PairingPrompts::shown(const Ticket& ticket) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(ticket.id_);
  return it != entries_.end() && it->second.shown;
}

std::optional<PairingPrompts::Refusal> PairingPrompts::gave_way(const Ticket& ticket) {
  std::lock_guard lock(mutex_);
  const auto it = gave_way_.find(ticket.id_);
  if (it == gave_way_.end()) return std::nullopt;
  return it->second;
}

bool PairingPrompts::waits(const Ticket& ticket) {
  std::lock_guard lock(mutex_);
  return entries_.contains(ticket.id_);
}

asio::awaitable<PairingPrompts::Refusal> PairingPrompts::displaced(const Ticket& ticket) {
  for (;;) {
    auto interest = ticket.wake_->prepare();
    if (auto refusal = gave_way(ticket)) co_return *refusal;
    co_await interest.wait();
  }
}

asio::awaitable<std::optional<PairingPrompts::Refusal>> PairingPrompts::turn(const Ticket& ticket) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    auto interest = ticket.wake_->prepare();
    std::vector<std::shared_ptr<async::Notify>> others;
    std::optional<Clock::time_point> until;
    std::optional<std::optional<Refusal>> done;
    {
      std::lock_guard lock(mutex_);
      const auto now = clock_.steady();
      if (const auto gone = gave_way_.find(ticket.id_); gone != gave_way_.end()) {
        done = std::optional<Refusal>(gone->second);
      } else if (const auto mine = entries_.find(ticket.id_); mine == entries_.end()) {
        done = std::optional<Refusal>(Refusal::Full);
      } else {
        for (;;) {
          auto [next, showed] = show_next(now);
          if (next && next != ticket.wake_) others.push_back(std::move(next));
          if (next == ticket.wake_ && !showed) until = next_prompt_;  // next in line: it waits for the interval itself
          if (!showed) break;
        }
        if (mine->second.shown) done = std::optional<Refusal>();
      }
    }
    for (auto& other : others) other->notify_one();
    if (done) co_return *done;
    if (until) {
      (void)co_await (interest.wait() || async::sleep_for(*until - clock_.steady()));
    } else {
      co_await interest.wait();
    }
  }
}

void PairingPrompts::leave(std::uint64_t id) {
  std::vector<std::shared_ptr<async::Notify>> to_wake;
  {
    std::lock_guard lock(mutex_);
    gave_way_.erase(id);
    const auto it = entries_.find(id);
    if (it == entries_.end()) return;
    erase(it);
    for (;;) {
      auto [next, showed] = show_next(clock_.steady());
      if (next) to_wake.push_back(std::move(next));
      if (!showed) break;
    }
  }
  for (auto& w : to_wake) w->notify_one();
}

bool PairingPrompts::first_use(const std::string& proof, Clock::time_point until, bool known) {
  std::lock_guard lock(mutex_);
  const auto now = clock_.steady();
  const auto forget = [this](std::set<std::pair<Clock::time_point, std::string>>::iterator it) {
    const auto entry = proofs_.find(it->second);
    if (entry != proofs_.end()) {
      if (!entry->second.known) unknown_by_end_.erase(*it);
      proofs_.erase(entry);
    }
    by_end_.erase(it);
  };
  while (!by_end_.empty() && by_end_.begin()->first <= now) forget(by_end_.begin());
  if (proofs_.contains(proof)) return false;
  if (proofs_.size() >= kRememberedProofs) {
    // Full: a proof forgotten before its window passes could be used again,
    // so a fresh one is refused; a known initiator's takes the place of
    // another's (the one forgotten soonest), which gains no one anything.
    if (known && rules_(Rule::KnownProofsFirst) && !unknown_by_end_.empty()) {
      forget(by_end_.find(*unknown_by_end_.begin()));
    } else if (!rules_(Rule::ProofsKept)) {
      forget(by_end_.begin());
    } else {
      return false;
    }
  }
  proofs_.emplace(proof, Proof{until, known});
  by_end_.emplace(until, proof);
  if (!known) unknown_by_end_.emplace(until, proof);
  return true;
}

std::uint64_t PairingPrompts::shown() {
  std::lock_guard lock(mutex_);
  return shown_ + shown_known_;
}

std::uint64_t PairingPrompts::waiting() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace orvel::transfer_peer
