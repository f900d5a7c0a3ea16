// The connection table and the pairing prompts against crowds, with a clock
// of their own and no sockets. A model of the listener drives them as the
// real one does: connections arrive, send their lines at a rate or stall,
// reset, wait their turn at decoding (a long line) and are decoded one at a
// time, read their answers or not, close and come again; pairing requests
// prove keys or not, wait for their prompts and the user's decision, and are
// told when they give way. Beside a crowd, a paired peer asks (a short line,
// sometimes late, behind a lost first segment) and uploads (a megabyte in
// segments, now and then behind a lost first one), a known peer pairs
// (configured, proving its key) and a fresh peer pairs. Every step checks
// what the README promises:
//
//   - a paired peer's request gets a place unless every place it could take
//     is served or moving at a real rate (a connection whose sender reset
//     holds none); its late line gives way only after the crowd's
//     connections that rank before it (moved less than 64 KiB lately, of an
//     address holding more, or as many and older); once whole it is served;
//   - nothing served and nothing moving at a real rate is ever given up, and
//     a line is refused bytes only when no line or answer not in progress
//     (nor a line whose sender reset) could make room;
//   - a whole line waits for the decoding turn for at most one line of each
//     other address for each of its own address ahead of it, a paired peer's
//     behind no line of an address no paired peer was served from, and never
//     past its time-out; a line whose sender reset is never decoded;
//   - the bytes counted stay within the budget, and what connections hold
//     within the budget and 64 KiB each;
//   - a known peer's pairing is known (its fresh proof is taken) and shown
//     within one interval; a fresh one after at most twice as many prompts as
//     there were requests ahead of it; a proof is never taken twice; a
//     pairing that gives its place up is told.
//
// A search over crowds (random mixes and shaped ones, seeded) tries to break
// them; the crowds of the issues, and any the search found, are rows of their
// own. With any one rule of the table or the prompts taken out, the search
// finds a crowd that breaks a promise: the table of rules and crowds is
// printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "os/async/blocking.h"
#include "os/clock.h"
#include "task-transfer/peer/shares.h"
#include "testing/rounds.h"

// (A namespace of its own: the unity build puts this file beside shares_test.cpp.)
namespace orvel::transfer_peer::crowd_search {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Table = ConnectionTable;
constexpr std::uint64_t K = 1024;
constexpr std::uint64_t M = 1024 * K;
constexpr std::uint64_t kPlaces = 32;
constexpr std::uint64_t kPerAddress = 16;
constexpr std::uint64_t kBudget = 256 * M;
constexpr std::uint64_t kLong = async::kLongWorkBytes;
constexpr auto kStep = 10ms;
constexpr auto kTimeout = 15s;
constexpr auto kInterval = 1s;
constexpr auto kProofWindow = 300s;
// A dropped line's bytes go back once its pages have (the listener's trim).
constexpr auto kTrimDelay = 100ms;

// Address n of the model: 0 is the paired peer's (every local node's in
// registry mode), the known peer's too.
asio::ip::address address_of(int n) {
  return asio::ip::make_address_v4(asio::ip::address_v4::bytes_type{
      127, static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n + 1)});
}

// What a crowd member does, again and again.
enum class Does {
  Idle,      // connects and sends nothing
  Trickle,   // sends `line` bytes at `rate` a second (0: at once), never ending its line
  Ask,       // sends a whole request of `line` bytes at `rate`, then reads its `answer` at `reads` a second
  Pair,      // asks to pair, unproven; the user rejects its prompt `decide` after it is shown
  Announce,  // announced itself on the network, asks to pair proving a key of its own (a fresh one each time)
  Replay,    // asks to pair with the known peer's last proof, captured on the way
};
constexpr int kDoes = 6;
struct Agent {
  Does does = Does::Idle;
  int address = 1;
  std::uint64_t line = 0;
  std::uint64_t rate = 0;
  std::uint64_t answer = 0;
  std::uint64_t reads = 0;  // 0: never
  int again_ms = 0;         // comes again this long after it ended; -1: never
  int decide_ms = 0;
  int lasts_ms = 0;  // it resets its connection this long after it came; 0: never
};
struct Crowd {
  std::string name;
  std::vector<Agent> agents;
  // How long the listener's tasks take to run on from reading a line's end
  // to serving it (a busy loop on a loaded machine).
  Clock::duration late{};
};

// What a crowd is, to keep it as a row: its kinds of members, how many of each.
std::string describe(const Crowd& crowd) {
  std::map<std::string, int> kinds;
  for (const Agent& a : crowd.agents) {
    ++kinds[fmt::format("{{does {}, address {}, line {}, rate {}, answer {}, reads {}, again {} ms, decide {} ms, lasts {} ms}}",
                        static_cast<int>(a.does), a.address, a.line, a.rate, a.answer, a.reads, a.again_ms, a.decide_ms,
                        a.lasts_ms)];
  }
  std::string out;
  for (const auto& [kind, n] : kinds) out += fmt::format(" {} x {}", n, kind);
  if (crowd.late != Clock::duration{}) {
    out += fmt::format(", tasks {} ms late", std::chrono::duration_cast<std::chrono::milliseconds>(crowd.late).count());
  }
  return out;
}

std::vector<Agent> times(int n, Agent a) { return std::vector<Agent>(static_cast<std::size_t>(n), a); }
std::vector<Agent> at_addresses(int first, int count, Agent a) {
  std::vector<Agent> out;
  for (int i = 0; i < count; ++i) {
    a.address = first + i;
    out.push_back(a);
  }
  return out;
}
std::vector<Agent> operator+(std::vector<Agent> a, const std::vector<Agent>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The bytes a connection moved lately, as the README defines it: those of
// the running half-second and of the seven before it.
struct Moved {
  std::map<std::int64_t, std::uint64_t> by_slot;
  static std::int64_t slot(Clock::time_point t) {
    return t.time_since_epoch() / std::chrono::duration_cast<Clock::duration>(Table::kSlot);
  }
  void add(Clock::time_point now, std::uint64_t n) { by_slot[slot(now)] += n; }
  std::uint64_t recent(Clock::time_point now) const {
    std::uint64_t sum = 0;
    for (auto it = by_slot.lower_bound(slot(now) - Table::kSlots + 1); it != by_slot.end(); ++it) sum += it->second;
    return sum;
  }
};

enum class Who { Crowd, Probe, Upload };

struct Conn {
  Who who = Who::Crowd;
  int agent = -1;
  int address = 0;
  std::optional<Table::Place> place;
  // Waiting: for the decoding turn (a long line's), Decoding: the job runs,
  // Making: its long answer is made (after its own wait for the turn).
  enum class Stage { Sending, Waiting, Decoding, AnswerWaiting, Making, Answering } stage = Stage::Sending;
  std::uint64_t line = 0, sent = 0, rate = 0;
  std::uint64_t unseen = 0;  // sent, behind a lost first segment: not in its socket yet
  bool ends = false;         // its line ends (a request)
  std::uint64_t answer = 0, read = 0, reads = 0;
  Clock::time_point accepted, until, lasts, stepped;  // accepted: the start of its line, then of its answer
  Clock::time_point visible_at;  // its first segment arrives (later when lost)
  Clock::time_point whole_at;    // when its task read its line's end
  Moved moved;
  Table::Loan loan;
  bool paired = false;
  bool gone = false;  // its sender reset the connection
  bool given_up = false;  // its place went to another (noticed)
  std::optional<Table::DecodingWait> wait;
  std::optional<Table::DecodingTurn> turn;
  // Its wait for the decoding turn: since when, the turns taken before it
  // came, lines of its own address ahead of it, whether its address was a
  // paired peer's then.
  Clock::time_point waited_from;
  std::size_t turns_before = 0;
  std::uint64_t own_ahead = 0;
  bool paired_tier = false;
};

struct Ticket {
  int agent = -1;  // -1: the known peer's, -2: the fresh peer's
  std::optional<PairingPrompts::Ticket> ticket;
  Clock::time_point joined, shown_at, decide_at;
  bool shown = false;
  std::uint64_t ahead = 0;           // requests not known, not shown, older than it when it came
  std::uint64_t prompts_before = 0;  // prompts not known shown since it came
};

// A turn at decoding, as the model saw it taken.
struct Turn {
  int address;
  bool paired_tier;
};

class Model {
 public:
  explicit Model(const Crowd& crowd, Rules rules = Rules::all())
      : crowd_(crowd),
        table_(std::make_shared<Table>(kPlaces, kPerAddress, 8, kBudget, clock_, rules)),
        prompts_(std::make_shared<PairingPrompts>(PairingPrompts::Limits{256, 2, 8, kInterval}, clock_, rules)) {
    start_ = clock_.steady();
    for (std::size_t i = 0; i < crowd.agents.size(); ++i) next_[static_cast<int>(i)] = start_ + (i % 7) * 3ms;
  }

  // Runs for `duration`; the first broken promise, if any.
  std::optional<std::string> run(Clock::duration duration) {
    const auto end = start_ + duration;
    auto next_probe = start_ + 500ms, next_upload = start_ + 2s, next_known = start_ + 1500ms,
         next_fresh = start_ + 2500ms;
    while (!broken_ && clock_.steady() < end) {
      const auto now = clock_.steady();
      std::vector<int> due;
      for (const auto& [agent, when] : next_) {
        if (when <= now) due.push_back(agent);
      }
      for (int agent : due) come(agent);
      if (now >= next_probe) {
        probe();
        next_probe = now + 300ms;
      }
      if (now >= next_upload && !uploading_) {
        upload();
        next_upload = now + 5s;
      }
      if (now >= next_known) {
        pair(-1, 0, Does::Pair);
        next_known = now + 4s;
      }
      if (now >= next_fresh) {
        pair(-2, 1000 + fresh_++, Does::Pair);
        next_fresh = now + 3s;
      }
      step();
      check_bytes();
      clock_.advance(kStep);
    }
    return broken_;
  }

  std::string figures() const {
    return fmt::format("probes {}/{} served, {} refused with every place busy; uploads {}/{}, decoding waited {} ms at "
                       "most; known prompts {}; fresh prompts {} of {} (most ahead {})",
                       probes_served_, probes_, probes_refused_, uploads_done_, uploads_,
                       std::chrono::duration_cast<std::chrono::milliseconds>(paired_waited_).count(), known_shown_,
                       fresh_shown_, fresh_, most_ahead_);
  }

 private:
  void fail(std::string what) {
    if (!broken_) {
      broken_ = fmt::format("{} at {} ms: {}", crowd_.name,
                            std::chrono::duration_cast<std::chrono::milliseconds>(clock_.steady() - start_).count(),
                            std::move(what));
    }
  }

  Clock::time_point now() const { return clock_.steady(); }

  // What the model itself sees of a connection.
  std::uint64_t holds(const Conn& c) const {
    if (c.stage == Conn::Stage::Sending) return c.sent;
    if (c.stage == Conn::Stage::Answering) return c.paired ? 0 : c.answer;
    return 0;  // decoded or waiting to be: its line's bytes are lent
  }
  // In progress at a real rate: 32 KiB a second and a fifteenth of what it
  // holds, over the window or the part of it the connection has lived.
  bool moving(const Conn& c) const {
    const std::uint64_t bytes = c.stage == Conn::Stage::Answering ? c.answer : c.sent;
    const auto lived_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::min<Clock::duration>(now() - c.accepted, Table::kWindow))
                              .count();
    const std::uint64_t needed =
        std::max(Table::kRealRate, bytes / 15) * static_cast<std::uint64_t>(lived_ns) / 1'000'000'000;
    const std::uint64_t recent = c.moved.recent(now());
    return recent != 0 && recent >= needed;
  }
  // A line come whole is kept from the moment its end is read, though its
  // task has not run on to serve it yet.
  bool whole(const Conn& c) const { return c.stage == Conn::Stage::Sending && c.ends && c.sent == c.line; }
  bool served(const Conn& c) const { return c.stage != Conn::Stage::Sending && c.stage != Conn::Stage::Answering; }
  bool cuttable(const Conn& c) const { return !served(c) && !whole(c) && !c.paired && !moving(c); }
  // A connection whose sender reset holds nothing by the README, unless a
  // job decodes its line (or makes its answer).
  bool counts(const Conn& c) const {
    return c.place && c.place->held() &&
           !(c.gone && c.stage != Conn::Stage::Decoding && c.stage != Conn::Stage::Making);
  }
  bool paired_lately(int address) const {
    const auto it = paired_from_.find(address);
    return it != paired_from_.end() && now() - it->second < Table::kPairedRemembered;
  }

  // Around every call that may give a place or bytes up: none of those the
  // rules keep may have gone. A paired peer's connection whose line has not
  // come (late, or behind a lost segment) may give way for a newcomer
  // (`newcomer`: its address, and whether its own address's connections
  // alone may give way), but only after the crowd's connections that rank
  // before it: moved less than 64 KiB lately, of an address holding more
  // places, or as many and older.
  template <typename F>
  auto guarded(F call, std::optional<std::pair<int, bool>> newcomer = std::nullopt) {
    auto result = call();
    // Those the call gave up (a call changes nothing else of theirs, so
    // what they were before it is what they are now).
    std::vector<const Conn*> given_up;
    for (const auto& c : conns_) {
      if (c->place && !c->place->held() && !c->given_up) {
        c->given_up = true;
        given_up.push_back(c.get());
      }
    }
    if (given_up.empty()) return result;
    std::map<int, std::uint64_t> places;  // before the call
    for (const auto& c : conns_) {
      if (c->place && (c->place->held() || std::find(given_up.begin(), given_up.end(), c.get()) != given_up.end())) {
        ++places[c->address];
      }
    }
    for (const Conn* c : given_up) {
      if (!cuttable(*c)) {
        fail(fmt::format("a connection the rules keep was given up ({} of address {}, {} bytes moved lately)",
                         c->who == Who::Crowd ? "crowd" : "the paired peer's", c->address, c->moved.recent(now())));
        continue;
      }
      if (c->who == Who::Crowd) continue;
      if (!newcomer) {
        fail(fmt::format("the paired peer's line gave its bytes up ({} bytes)", c->sent));
        continue;
      }
      for (const auto& q : conns_) {
        if (q->who != Who::Crowd || !q->place || !q->place->held() || !cuttable(*q)) continue;
        if (newcomer->second && q->address != newcomer->first) continue;
        const bool before = places[q->address] > places[c->address] ||
                            (places[q->address] == places[c->address] && q->accepted < c->accepted);
        if (q->moved.recent(now()) < Table::kOwnBytes && before) {
          fail(fmt::format("the paired peer's late line gave way before a crowd connection of address {} that moved "
                           "{} bytes lately",
                           q->address, q->moved.recent(now())));
          break;
        }
      }
    }
    return result;
  }

  Conn* enter(Who who, int agent, int address) {
    auto conn = std::make_unique<Conn>();
    conn->who = who;
    conn->agent = agent;
    conn->address = address;
    conn->accepted = now();
    conn->visible_at = now();
    // What the rules promise a newcomer, from the model's own count.
    std::uint64_t own = 0, total = 0;
    bool own_cuttable = false, any_cuttable = false;
    for (const auto& c : conns_) {
      if (!counts(*c)) continue;  // given up already, or its sender gone
      ++total;
      if (c->address == address) ++own;
      if (cuttable(*c)) {
        any_cuttable = true;
        if (c->address == address) own_cuttable = true;
      }
    }
    const bool at_share = own >= kPerAddress;
    const bool promised = (at_share && own_cuttable) || total < kPlaces || any_cuttable;
    auto place = guarded([&] { return table_->try_enter(address_of(address)); },
                         std::pair{address, at_share && own_cuttable});
    if (!place) {
      if (who != Who::Crowd && promised) fail("the paired peer was refused a place that a connection could give up");
      if (who == Who::Probe) ++probes_refused_;
      return nullptr;
    }
    conn->place = std::move(place);
    conns_.push_back(std::move(conn));
    return conns_.back().get();
  }

  // Whether a line of `address` growing by `more` counted bytes could get them.
  bool room_promised(const Conn& taker, std::uint64_t more) const {
    const std::uint64_t mine = table_->bytes_held(address_of(taker.address));
    const std::uint64_t all = table_->bytes_held();
    const std::uint64_t need_half = mine + more > kBudget / 2 ? mine + more - kBudget / 2 : 0;
    const std::uint64_t need_all = all + more > kBudget ? all + more - kBudget : 0;
    std::uint64_t own = 0, any = 0;
    for (const auto& c : conns_) {
      if (c.get() == &taker || !c->place || !c->place->held()) continue;
      std::uint64_t n = 0;
      if (!counts(*c)) {
        n = c->loan.bytes() + Table::counted(holds(*c));  // its sender reset: it should hold nothing
      } else if (cuttable(*c)) {
        n = Table::counted(holds(*c));
      }
      any += n;
      if (c->address == taker.address) own += n;
    }
    return own >= need_half && any >= need_all;
  }

  void come(int agent) {
    next_.erase(agent);
    const Agent& a = crowd_.agents[static_cast<std::size_t>(agent)];
    if (a.does == Does::Pair || a.does == Does::Announce || a.does == Does::Replay) {
      pair(agent, a.address, a.does);
      return;
    }
    Conn* c = enter(Who::Crowd, agent, a.address);
    if (c == nullptr) {
      again(agent);
      return;
    }
    c->line = a.does == Does::Idle ? 0 : a.line;
    c->rate = a.rate;
    c->ends = a.does == Does::Ask;
    c->answer = a.answer;
    c->reads = a.reads;
    if (a.lasts_ms > 0) c->lasts = now() + std::chrono::milliseconds(a.lasts_ms);
    first_bytes(*c);
  }

  // A connection's first bytes come with it (a peer writes its line as soon
  // as it has connected), unless they are late.
  void first_bytes(Conn& c) {
    c.stepped = now();
    advance(c);
  }

  void again(int agent) {
    if (agent < 0) return;
    const Agent& a = crowd_.agents[static_cast<std::size_t>(agent)];
    if (a.again_ms >= 0) next_[agent] = now() + std::chrono::milliseconds(a.again_ms) + kStep;
  }

  // The paired peer's requests: a short line, on time or late (a slow
  // sender, a lost first segment retransmitted), and an upload of a megabyte
  // in segments at 512 KiB/s, now and then behind a lost first segment.
  void probe() {
    ++probes_;
    Conn* c = enter(Who::Probe, -1, 0);
    if (c == nullptr) return;
    static constexpr std::chrono::milliseconds kLate[] = {0ms, 0ms, 0ms, 40ms, 0ms, 250ms, 0ms, 1000ms};
    c->visible_at = now() + kLate[static_cast<std::size_t>(probes_) % std::size(kLate)];
    c->line = 700;
    c->ends = true;
    c->answer = 400;
    c->reads = 1 << 30;
    first_bytes(*c);
  }

  void upload() {
    ++uploads_;
    Conn* c = enter(Who::Upload, -1, 0);
    if (c == nullptr) return;
    uploading_ = true;
    if (uploads_ % 2 == 0) c->visible_at = now() + 250ms;
    c->line = M;
    c->rate = 512 * K;
    c->ends = true;
    c->answer = 400;
    c->reads = 1 << 30;
    first_bytes(*c);
  }

  void pair(int agent, int address, Does does) {
    Ticket t;
    t.agent = agent;
    t.joined = now();
    // The initiator's proof, and where this node has its key from.
    std::optional<std::string> proof;
    PairingPrompts::KeySources sources;
    if (agent == -1) {
      proof = last_known_proof_ = fmt::format("known-{}", known_asked_++);
      sources.configured = true;
    } else if (does == Does::Announce) {
      proof = fmt::format("announced-{}", announced_++);
      sources.announced = true;
    } else if (does == Does::Replay) {
      if (last_known_proof_.empty()) {
        again(agent);
        return;
      }
      proof = last_known_proof_;
      sources.configured = true;  // it names the known peer's id and key
    }
    bool known = false;
    if (proof) {
      const bool would_be = prompts_->known(sources);
      known = prompts_->first_use(*proof, now() + kProofWindow, would_be) && would_be;
    }
    if (does == Does::Replay && known) fail("a replayed proof was taken for the known peer's");
    if (agent == -1 && !known) fail("the known peer's fresh proof was refused");
    if (!known) {
      for (const auto& other : tickets_) {
        if (other.agent != -1 && !other.shown) ++t.ahead;
      }
    }
    auto joined = prompts_->try_join(address_of(address), known);
    settle_prompts();
    if (!joined) {
      if (agent == -1) fail("the known peer's pairing was refused");
      again(agent);
      return;
    }
    t.ticket.emplace(std::move(*joined));
    tickets_.push_back(std::move(t));
  }

  // The prompts shown by now; what the user decides.
  void settle_prompts() {
    prompts_->show_due();
    std::uint64_t shown_known = 0, shown_other = 0;
    for (auto& t : tickets_) {
      if (!t.ticket) continue;
      if (!t.shown && prompts_->shown(*t.ticket)) {
        t.shown = true;
        t.shown_at = now();
        if (now() - last_shown_ < kInterval && shown_any_) fail("two prompts within one interval");
        last_shown_ = now();
        shown_any_ = true;
        if (t.agent != -1) {
          for (auto& other : tickets_) {
            if (&other != &t && other.agent != -1 && !other.shown) ++other.prompts_before;
          }
        }
        const Agent* a = t.agent >= 0 ? &crowd_.agents[static_cast<std::size_t>(t.agent)] : nullptr;
        t.decide_at = now() + (a ? std::chrono::milliseconds(a->decide_ms) : std::chrono::milliseconds(500));
        if (t.agent == -1) ++known_shown_;
        if (t.agent == -2) {
          ++fresh_shown_;
          most_ahead_ = std::max(most_ahead_, t.ahead);
          if (t.prompts_before > 2 * t.ahead + 2) {
            fail(fmt::format("a fresh peer's pairing was shown after {} other prompts, with {} ahead of it",
                             t.prompts_before, t.ahead));
          }
        }
      }
      if (t.shown) ++(t.agent == -1 ? shown_known : shown_other);
    }
    if (shown_known > 8 || shown_other > 8) fail("more than 8 prompts of a kind at once");
  }

  void step_prompts() {
    settle_prompts();
    for (auto& t : tickets_) {
      if (!t.ticket) continue;
      if (prompts_->gave_way(*t.ticket)) {
        // Answered with the refusal it would have had: it may ask again.
        if (t.agent == -1) fail("the known peer's pairing gave way");
        t.ticket.reset();
      } else if (!prompts_->waits(*t.ticket)) {
        fail(fmt::format("a pairing that gave its place up was never told ({})", t.shown ? "shown" : "not shown"));
        t.ticket.reset();
      } else if (t.shown && now() >= t.decide_at) {
        if (t.agent < 0) prompts_->accepted(*t.ticket);  // the user accepts the genuine peers'
        t.ticket.reset();
      } else if (now() - t.joined >= kTimeout) {
        t.ticket.reset();
      } else if (t.agent == -1 && !t.shown && now() - t.joined > kInterval + kStep) {
        fail("the known peer's pairing waited more than an interval for its prompt");
      }
      if (!t.ticket) again(t.agent);
    }
    std::erase_if(tickets_, [](const Ticket& t) { return !t.ticket; });
    settle_prompts();
  }

  void close(Conn& c) {
    if (c.who == Who::Upload) uploading_ = false;
    again(c.agent);
    const bool turns = c.wait || c.turn;
    c.wait.reset();
    c.turn.reset();
    c.place.reset();
    c.loan.repay();
    if (turns) pass_turn();
  }

  // The sender of `c` reset its connection. Its task ends where it reads or
  // writes, and where it waits for a turn (a line that has not begun to be
  // decoded is dropped, its bytes going back once its pages have); a job
  // decoding its line runs on.
  bool reset(Conn& c) {
    c.gone = true;
    if (c.stage == Conn::Stage::Decoding || c.stage == Conn::Stage::Making) return true;
    if (c.stage == Conn::Stage::Waiting || c.stage == Conn::Stage::AnswerWaiting) {
      if (!table_->rules()(Rule::GoneLinesLeave)) return true;  // waits on, unaware
      untrimmed_.emplace_back(now() + kTrimDelay, std::move(c.loan));
    }
    close(c);
    return false;
  }

  // Joins the wait for the decoding turn (a long line, or its long answer).
  void wait_to_decode(Conn& c, Conn::Stage stage) {
    c.stage = stage;
    c.waited_from = now();
    c.turns_before = turns_.size();
    c.own_ahead = 0;
    for (const auto& other : conns_) {
      if (other.get() != &c && other->wait && other->address == c.address) ++c.own_ahead;
    }
    c.paired_tier = paired_lately(c.address);
    c.wait.emplace(table_->wait_to_decode(address_of(c.address)));
  }

  // The decoding turn went on: whoever it went to takes it at once, as its
  // task wakes (before anyone else comes to wait).
  void pass_turn() {
    for (auto& c : conns_) {
      if (c->place && c->wait) (void)take_turn(*c);
    }
  }

  // The decoding turn, if it is `c`'s now (its work starts); what it waited
  // behind checked.
  bool take_turn(Conn& c) {
    auto turn = table_->try_decoding_turn(*c.wait);
    if (!turn) {
      if (now() - c.waited_from >= kTimeout) {
        if (c.who != Who::Crowd) fail("the paired peer's whole line waited past its time-out for decoding");
        close(c);
      }
      return false;
    }
    c.wait.reset();
    c.turn.emplace(std::move(*turn));
    // One long line decoded (or answer made) at a time, at about 256 MB a second.
    c.until = now() + 1ms + std::chrono::microseconds((c.stage == Conn::Stage::Waiting ? c.line : c.answer) / 256);
    c.stage = c.stage == Conn::Stage::Waiting ? Conn::Stage::Decoding : Conn::Stage::Making;
    if (c.gone) fail("a line whose sender had reset was decoded");
    if (c.who != Who::Crowd) paired_waited_ = std::max(paired_waited_, now() - c.waited_from);
    const bool tier = c.paired_tier && paired_lately(c.address);
    std::map<int, std::uint64_t> by_address;
    for (std::size_t i = c.turns_before; i < turns_.size(); ++i) {
      const Turn& other = turns_[i];
      if (other.address == c.address) continue;
      if (tier && !other.paired_tier) {
        fail(fmt::format("a paired peer's line waited for decoding behind a line of address {}, no paired peer's",
                         other.address));
      }
      if (!tier && other.paired_tier) continue;  // a paired peer's address goes first
      if (++by_address[other.address] > c.own_ahead + 1) {
        fail(fmt::format("a line of address {} waited for decoding behind {} lines of address {}, {} of its own ahead",
                         c.address, by_address[other.address], other.address, c.own_ahead));
      }
    }
    turns_.push_back(Turn{c.address, paired_lately(c.address)});
    return true;
  }

  // Decoded (and handled): the answer, counted in place of the line.
  bool answer(Conn& c) {
    const auto t = now();
    if (c.gone) {
      close(c);
      return false;
    }
    const bool counted = guarded([&] { return c.place->answering(c.answer); });
    c.loan.repay();
    if (!counted) {
      if (c.who != Who::Crowd) fail("the paired peer's answer was refused");
      close(c);
      return false;
    }
    c.stage = Conn::Stage::Answering;
    c.until = t + kTimeout;
    // What it moved from now on is what the peer takes of its answer.
    c.moved = Moved{};
    c.accepted = t;
    return true;
  }

  // One step of one connection: false when it ended.
  bool advance(Conn& c) {
    const auto t = now();
    if (!c.place->held()) {  // given up for another
      close(c);
      return false;
    }
    if (c.lasts != Clock::time_point{} && t >= c.lasts && !c.gone && !reset(c)) return false;
    switch (c.stage) {
      case Conn::Stage::Sending: {
        if (t - c.accepted >= kTimeout) {
          close(c);
          return false;
        }
        const std::uint64_t left = c.line - c.sent - c.unseen;
        std::uint64_t n =
            c.rate == 0 ? left
                        : std::min<std::uint64_t>(left, std::max<std::uint64_t>(1, c.rate * kStep.count() / 1000));
        if (t < c.visible_at) {  // sent, not in its socket yet
          c.unseen += n;
          return true;
        }
        n += c.unseen;
        c.unseen = 0;
        if (n == 0 && !c.ends) return true;  // stalled
        if (n != 0) {
          const std::uint64_t more = Table::counted(c.sent + n) - Table::counted(c.sent);
          const bool promised = more == 0 || room_promised(c, more);
          c.moved.add(t, n);
          // As the listener's reader takes them: the bytes that end a line say so.
          const bool last = c.ends && c.sent + n == c.line;
          const bool taken = guarded([&] {
            auto bytes = c.place->line_bytes();
            return last ? bytes.try_take_last(n) : bytes.try_take(n);
          });
          if (!taken) {
            if (c.who != Who::Crowd && promised) fail("the paired peer's line was refused bytes that could be had");
            close(c);
            return false;
          }
          c.sent += n;
        }
        if (c.ends && c.sent == c.line) {
          if (c.whole_at == Clock::time_point{}) c.whole_at = t;
          if (t < c.whole_at + crowd_.late) return true;  // its task has not run on yet
          if (!c.place->serve()) fail("a whole line lost its place");
          c.loan = c.place->lend();
          if (c.line >= kLong) {
            wait_to_decode(c, Conn::Stage::Waiting);
            return advance(c);
          }
          if (c.who != Who::Crowd) handled(c);
          return answer(c);
        }
        return true;
      }
      case Conn::Stage::Waiting:
      case Conn::Stage::AnswerWaiting:
        (void)take_turn(c);
        return c.place.has_value();
      case Conn::Stage::Decoding:
        if (t < c.until) return true;
        c.turn.reset();
        pass_turn();
        if (c.gone) {  // it writes its answer to a reset connection
          close(c);
          return false;
        }
        if (c.who != Who::Crowd) handled(c);
        wait_to_decode(c, Conn::Stage::AnswerWaiting);
        return advance(c);
      case Conn::Stage::Making:
        if (t < c.until) return true;
        c.turn.reset();
        pass_turn();
        return answer(c);
      case Conn::Stage::Answering: {
        if (t >= c.until || c.gone) {
          close(c);
          return false;
        }
        const std::uint64_t n =
            std::min<std::uint64_t>(c.answer - c.read, c.reads == 0 ? 0 : c.reads * kStep.count() / 1000 + 1);
        if (n != 0) {
          c.moved.add(t, n);
          c.place->answered(n);
          c.read += n;
        }
        if (c.read == c.answer) {
          if (c.who == Who::Probe) ++probes_served_;
          if (c.who == Who::Upload) ++uploads_done_;
          close(c);
          return false;
        }
        return true;
      }
    }
    return true;
  }

  // A paired peer authenticated on the connection.
  void handled(Conn& c) {
    c.place->mark_paired();
    c.paired = true;
    paired_from_[c.address] = now();
  }

  void step() {
    for (auto& c : conns_) {
      if (c->place && c->stepped != now()) {
        c->stepped = now();
        advance(*c);
      }
    }
    std::erase_if(conns_, [](const auto& c) { return !c->place; });
    std::erase_if(untrimmed_, [this](const auto& loan) { return loan.first <= now(); });
    if (table_->waiting_to_decode() > 0 && !table_->decoding()) fail("lines wait for the decoding turn, which no one holds");
    step_prompts();
  }

  void check_bytes() {
    const std::uint64_t counted = table_->bytes_held();
    if (counted > kBudget) fail(fmt::format("{} bytes counted, past the budget", counted));
    // (Those given up this step are gone from the table already.)
    std::uint64_t held = 0, model = 0;
    for (const auto& c : conns_) {
      if (!c->place || !c->place->held()) continue;
      held += holds(*c) + (served(*c) ? c->line : 0);
      model += c->loan.bytes() + Table::counted(holds(*c));
    }
    for (const auto& [when, loan] : untrimmed_) model += loan.bytes();
    if (model != counted) fail(fmt::format("the table counts {} bytes, the connections hold {} of them", counted, model));
    if (held > kBudget + kPlaces * Table::kOwnBytes) fail(fmt::format("connections hold {} bytes", held));
  }

  const Crowd& crowd_;
  os::ManualClock clock_;
  std::shared_ptr<Table> table_;
  std::shared_ptr<PairingPrompts> prompts_;
  Clock::time_point start_, last_shown_{};
  bool shown_any_ = false;
  std::map<int, Clock::time_point> next_;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::list<Ticket> tickets_;
  std::vector<Turn> turns_;
  std::map<int, Clock::time_point> paired_from_;
  std::vector<std::pair<Clock::time_point, Table::Loan>> untrimmed_;
  bool uploading_ = false;
  int fresh_ = 0, known_asked_ = 0, announced_ = 0;
  std::string last_known_proof_;
  int probes_ = 0, probes_served_ = 0, probes_refused_ = 0, uploads_ = 0, uploads_done_ = 0;
  int known_shown_ = 0, fresh_shown_ = 0;
  std::uint64_t most_ahead_ = 0;
  Clock::duration paired_waited_{};
  std::optional<std::string> broken_;
};

// The crowds of the issues (each through the real node in peer_test.cpp as
// well), and those the search found.
std::vector<Crowd> crowds_that_matter() {
  const Agent one_byte{Does::Trickle, 0, 1, 0, 0, 0, 0};
  const Agent idle{Does::Idle, 1, 0, 0, 0, 0, 0};
  const Agent announced{Does::Announce, 1, 0, 0, 0, 0, 0, 20000};
  return {
      {"8 self-announced peers, 2 to an address, pairing with proofs of their own keys, never answered",
       [&] {
         std::vector<Agent> out;
         for (int i = 0; i < 8; ++i) {
           Agent a = announced;
           a.address = 1 + i / 2;
           out.push_back(a);
         }
         return out;
       }()},
      {"80 self-announced peers on 20 addresses proving fresh keys again at once, and the known peer's proof replayed",
       at_addresses(1, 20, announced) + at_addresses(1, 20, announced) + at_addresses(1, 20, announced) +
           at_addresses(1, 20, announced) + times(1, Agent{Does::Replay, 1, 0, 0, 0, 0, 200, 20000})},
      {"two pairings from the known peer's address", times(2, Agent{Does::Pair, 0, 0, 0, 0, 0, 0, 20000})},
      {"130 addresses asking to pair twice each", at_addresses(1, 130, Agent{Does::Pair, 0, 0, 0, 0, 0, 0, 20000}) +
                                                      at_addresses(1, 130, Agent{Does::Pair, 0, 0, 0, 0, 0, 0, 20000})},
      {"32 lines of 16 MiB from 32 addresses at once, again and again",
       at_addresses(1, 32, Agent{Does::Ask, 1, 16 * M, 0, 200, 1 << 30, 0})},
      {"8 lines of 30 MB", at_addresses(1, 8, Agent{Does::Ask, 1, 30'000'000, 0, 30'000'000, 1 << 30, 0})},
      {"16 of the paired peer's address that each sent a byte, 16 idle from 16 other addresses",
       times(16, one_byte) + at_addresses(1, 16, idle)},
      {"the same with 6 MiB answers nobody reads",
       times(16, Agent{Does::Ask, 0, 200, 0, 6 * M, 0, 0}) + at_addresses(1, 16, idle)},
      {"two unfinished 64 MiB lines from the paired peer's address", times(2, Agent{Does::Trickle, 0, 64 * M, 0})},
      {"the paired peer's address opening 20 connections a second",
       times(16, Agent{Does::Trickle, 0, 1, 0, 0, 0, 800})},
      {"the same from another address", times(16, Agent{Does::Trickle, 5, 1, 0, 0, 0, 800})},
      {"40 addresses asking to pair, the user rejecting each at once",
       at_addresses(1, 40, Agent{Does::Pair, 1, 0, 0, 0, 0, 0, 0})},
      {"40 addresses asking to pair, the user never answering",
       at_addresses(1, 40, Agent{Does::Pair, 1, 0, 0, 0, 0, 0, 20000})},
      {"4 lines of 60 MB sent again after each reset",
       at_addresses(1, 4, Agent{Does::Trickle, 1, 60'000'000, 0, 0, 0, 0, 0, 1500})},
      {"40 addresses opening idle connections again at once", at_addresses(1, 40, Agent{Does::Idle, 1, 0, 0, 0, 0, 0})},
      {"the same, the listener's tasks running on 300 ms after reading a line's end",
       at_addresses(1, 40, Agent{Does::Idle, 1, 0, 0, 0, 0, 0}), 300ms},
      {"16 uploads of the paired peer's address faster than its own",
       times(16, Agent{Does::Ask, 0, 4 * M, 2 * M, 200, 1 << 30, 0})},
      {"4 senders on 2 addresses sending whole 60 MiB lines at once, reset 3 s after they began, again and again",
       [] {
         std::vector<Agent> out;
         for (int i = 0; i < 4; ++i) out.push_back(Agent{Does::Ask, 1 + i % 2, 60 * M, 0, 200, 1 << 30, 0, 0, 3000});
         return out;
       }()},
      {"the same, reset half a second after they began (decoding here is some six times faster than on a loaded machine)",
       [] {
         std::vector<Agent> out;
         for (int i = 0; i < 4; ++i) out.push_back(Agent{Does::Ask, 1 + i % 2, 60 * M, 0, 200, 1 << 30, 0, 0, 500});
         return out;
       }()},
      {"12 lines of 16 MiB from one address at once, again and again, and one from each of 4 others a little later",
       times(12, Agent{Does::Ask, 1, 16 * M, 0, 200, 1 << 30, 0}) +
           at_addresses(2, 4, Agent{Does::Ask, 2, 16 * M, 64 * M, 200, 1 << 30, 0})},
  };
}

// A crowd drawn at random: a mix of members of every kind, from a few
// addresses or many (the paired peer's among them), at rates from a byte a
// second to megabytes, coming again at once or later, resetting or not.
Crowd drawn(std::uint32_t seed) {
  std::mt19937 rng(seed);
  const auto pick = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); };
  const auto log_size = [&](std::uint64_t most) {
    const double exponent = std::uniform_real_distribution<double>(0, std::log2(static_cast<double>(most)))(rng);
    return static_cast<std::uint64_t>(std::exp2(exponent));
  };
  Crowd crowd{fmt::format("random crowd {}", seed), {}};
  const int addresses = 1 + static_cast<int>(pick(64));
  const int members = 1 + static_cast<int>(pick(64));
  const int again[] = {-1, 0, 0, 10, 50, 200, 1000, 5000};
  for (int i = 0; i < members; ++i) {
    Agent a;
    a.does = static_cast<Does>(pick(kDoes));
    a.address = pick(4) == 0 ? 0 : 1 + static_cast<int>(pick(static_cast<std::uint64_t>(addresses)));
    a.line = log_size(64 * M);
    a.rate = pick(3) == 0 ? 0 : log_size(8 * M);
    a.answer = log_size(8 * M);
    a.reads = pick(3) == 0 ? 0 : log_size(64 * M);
    a.again_ms = again[pick(std::size(again))];
    a.decide_ms = pick(2) == 0 ? 0 : static_cast<int>(pick(20000));
    a.lasts_ms = pick(4) == 0 ? static_cast<int>(100 + pick(5000)) : 0;
    crowd.agents.push_back(a);
  }
  // The listener's tasks on time, or late on a busy machine.
  const int late_ms[] = {0, 0, 50, 300};
  crowd.late = std::chrono::milliseconds(late_ms[pick(std::size(late_ms))]);
  return crowd;
}

// A crowd shaped to press on one promise: many members doing one thing from
// the paired peer's address, from two addresses or from many, at rates about
// the real rate (a half, just under, just over, twice), of lines about the
// budget's halves, or closing and coming again at once.
Crowd shaped(std::uint32_t seed) {
  std::mt19937 rng(seed);
  const auto pick = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); };
  Crowd crowd{fmt::format("shaped crowd {}", seed), {}};
  Agent a;
  a.does = static_cast<Does>(pick(kDoes));
  const std::uint64_t rates[] = {Table::kRealRate / 2, Table::kRealRate - 1024, Table::kRealRate + 1024,
                                 2 * Table::kRealRate, 512 * K, 0};
  const std::uint64_t lines[] = {1, 64 * K, 64 * K + 1, 4 * M, kBudget / 4, kBudget / 2, 64 * M};
  a.rate = rates[pick(std::size(rates))];
  a.line = lines[pick(std::size(lines))];
  a.answer = lines[pick(std::size(lines))];
  a.reads = pick(2) == 0 ? 0 : rates[pick(std::size(rates))];
  a.again_ms = pick(2) == 0 ? 0 : static_cast<int>(pick(1000));
  a.decide_ms = pick(2) == 0 ? 0 : 20000;
  a.lasts_ms = pick(3) == 0 ? static_cast<int>(500 + pick(3000)) : 0;
  const int members = 8 + static_cast<int>(pick(57));
  switch (pick(3)) {
    case 0:  // all of the paired peer's own address
      crowd.agents = times(members, a);
      break;
    case 1:  // two addresses, the paired peer's one of them
      for (int i = 0; i < members; ++i) {
        a.address = i % 2;
        crowd.agents.push_back(a);
      }
      break;
    default:  // an address each
      crowd.agents = at_addresses(1, members, a);
      break;
  }
  return crowd;
}

// The search's crowds in the order it tries them: the rows, then `seeded`
// random mixes and shaped crowds in turn.
Crowd searched(std::size_t i, const std::vector<Crowd>& rows) {
  if (i < rows.size()) return rows[i];
  const std::size_t n = i - rows.size();
  const auto seed = static_cast<std::uint32_t>(n / 2 + 1);
  return n % 2 == 0 ? drawn(seed) : shaped(seed);
}

// (Shorter under the sanitizers, which run the model many times slower.)
const auto kRowRun = test_support::kSanitized ? 8s : 30s;
// A rule taken out is found within a few seconds of a row's crowd.
constexpr auto kRuleRowRun = 8s;
constexpr auto kSearchRun = 20s;
const int kSeeded = test_support::rounds(120, 4, "ORVEL_CROWD_SEARCH_CROWDS");

TEST(CrowdSearch, TheCrowdsThatMatterBreakNoPromise) {
  for (const Crowd& crowd : crowds_that_matter()) {
    Model model(crowd);
    const auto broken = model.run(kRowRun);
    EXPECT_FALSE(broken) << *broken;
    std::printf("%s: %s\n", crowd.name.c_str(), model.figures().c_str());
  }
}

TEST(CrowdSearch, NoCrowdOfASeededSearchBreaksAPromise) {
  const std::vector<Crowd> none;
  int broken = 0;
  for (int i = 0; i < kSeeded; ++i) {
    const Crowd crowd = searched(static_cast<std::size_t>(i), none);
    Model model(crowd);
    if (const auto failure = model.run(kSearchRun)) {
      ADD_FAILURE() << *failure << " (keep it as a row of crowds_that_matter):" << describe(crowd);
      if (++broken == 5) break;
    }
  }
}

// Each rule taken out in turn: the search (the rows, then the seeded crowds,
// within the same budget) finds a crowd that breaks a promise. The table of
// rules and the crowds that found them is printed.
TEST(CrowdSearch, EveryRuleTakenOutIsFoundByACrowd) {
  // The same arithmetic in every build, minutes under a sanitizer: the
  // sanitized builds run the crowds themselves above.
  if (test_support::kSanitized) GTEST_SKIP() << "run in the optimised build";
  const auto rows = crowds_that_matter();
  std::string table = "\nrule taken out | found by | what broke\n---|---|---\n";
  for (std::size_t r = 0; r < kRuleCount; ++r) {
    const auto rule = static_cast<Rule>(r);
    const Rules rules = Rules::all().without(rule);
    std::optional<std::string> found;
    std::string by;
    for (std::size_t i = 0; i < rows.size() + static_cast<std::size_t>(kSeeded) && !found; ++i) {
      const Crowd crowd = searched(i, rows);
      Model model(crowd, rules);
      found = model.run(i < rows.size() ? kRuleRowRun : kSearchRun);
      if (found) by = crowd.name;
    }
    EXPECT_TRUE(found) << "no crowd breaks a promise without the rule: " << Rules::name(rule);
    const std::string what = found ? found->substr(found->find(": ", by.size()) + 2) : "";
    table += fmt::format("{} | {} | {}\n", Rules::name(rule), found ? by : "nothing", what);
  }
  std::printf("%s", table.c_str());
}

}  // namespace
}  // namespace orvel::transfer_peer::crowd_search
