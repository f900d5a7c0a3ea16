// The connection table on its own: the share-out walked row by row (who gives
// its place or its line's bytes up for whom), a flood of addresses, the
// pairing prompts, and the places paired peers hold for long.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "os/clock.h"
#include "task-transfer/peer/shares.h"
#include "testing/async_run.h"

namespace orvel::transfer_peer {
namespace {

asio::ip::address at(int n) { return asio::ip::make_address("127.0.0." + std::to_string(n)); }

using namespace std::chrono_literals;
using S = ConnectionTable::Stage;
constexpr std::uint64_t K = 1024;
constexpr std::uint64_t M = 1024 * K;
constexpr std::uint64_t kOwn = ConnectionTable::kOwnBytes;

// One connection of a case: its address, its stage, the bytes its line holds
// (or its answer, once answering) and the bytes it moved in the last window.
struct Conn {
  int address;
  S stage;
  std::uint64_t bytes = 0;
  std::uint64_t recent = 0;
};

// A table as a case describes it, built in order (the first is the oldest):
// every connection comes and sends what it holds at once, then a few seconds
// pass, then those that are moving move `recent` bytes (a line's part of what
// it holds).
struct Built {
  std::unique_ptr<os::ManualClock> clock = std::make_unique<os::ManualClock>();
  std::shared_ptr<ConnectionTable> table;
  std::vector<std::optional<ConnectionTable::Place>> places;
};

Built build(std::uint64_t places, std::uint64_t per_address, std::uint64_t budget, const std::vector<Conn>& conns) {
  Built b;
  b.table = std::make_shared<ConnectionTable>(places, per_address, 8, budget, *b.clock);
  for (const Conn& c : conns) {
    auto p = b.table->try_enter(at(c.address));
    EXPECT_TRUE(p.has_value()) << "address " << c.address;
    const bool line = c.stage == S::Sending || c.stage == S::Served || c.stage == S::Paired;
    if (line) {
      // What it holds in the end: what came at first, and what it moved lately.
      const std::uint64_t first = c.stage == S::Sending && c.bytes > c.recent ? c.bytes - c.recent : c.bytes;
      EXPECT_TRUE(p->line_bytes().try_take(std::max<std::uint64_t>(first, 1)));
    }
    if (c.stage == S::Served || c.stage == S::Answering || c.stage == S::Paired) {
      EXPECT_TRUE(p->serve());
    }
    if (c.stage == S::Answering) {
      EXPECT_TRUE(p->answering(c.bytes));
    }
    if (c.stage == S::Paired) p->mark_paired();
    b.places.push_back(std::move(p));
  }
  b.clock->advance(5s);  // past the window
  for (std::size_t i = 0; i < conns.size(); ++i) {
    if (conns[i].recent == 0) continue;
    if (conns[i].stage == S::Answering) {
      b.places[i]->answered(conns[i].recent);
    } else {
      EXPECT_TRUE(b.places[i]->line_bytes().try_take(conns[i].recent));
    }
  }
  b.clock->advance(10ms);
  return b;
}

// Each row of the share-out, and what it never does. A case fills a table of
// four places (two for one address) and a budget of 8 MiB (4 MiB for one
// address; a line's first 64 KiB are its own), then a newcomer asks for a
// place, or a line asks for bytes; the case names the row that decides and
// the connection that gives way by its index (-1: none).
TEST(ConnectionTableTest, TheShareOutRowByRow) {
  struct Case {
    std::string name;
    int row;  // the row of share_out() that decides (-1: none does)
    std::vector<Conn> conns;
    int newcomer;              // its address
    std::optional<int> taker;  // bytes: the connection whose line grows, else a new place
    std::uint64_t bytes = 0;
    bool admitted = true;
    int gives_way = -1;
  };
  const Case cases[] = {
      // At its share (two), an address makes room among its own, the least progressing first...
      {"own stalled line before own line moving", 0, {{1, S::Sending, K, 64 * K}, {1, S::Sending, K}}, 1, {}, 0, true, 1},
      {"own idle one, even with places free", 0, {{1, S::Idle}, {1, S::Sending, K, 100 * K}}, 1, {}, 0, true, 0},
      {"own idle one before own answer read at a real rate", 0, {{1, S::Answering, 200 * K, 100 * K}, {1, S::Idle}},
       1, {}, 0, true, 1},
      // ... never one in progress at a real rate nor one served: then a free place.
      {"own lines in progress stay: a free place", 1, {{1, S::Sending, K, 200 * K}, {1, S::Sending, K, 150 * K}}, 1,
       {}, 0, true, -1},
      // ... and never takes what is served: then a free place.
      {"own served and paired stay", 1, {{1, S::Served}, {1, S::Paired}}, 1, {}, 0, true, -1},
      {"a free place", 1, {{1, S::Idle}, {2, S::Sending}}, 3, {}, 0, true, -1},
      // Full: the least progressing connection of any address, for a newcomer
      // at its share too when nothing of its own may give way.
      {"at its share, nothing of its own: another address's", 2,
       {{1, S::Served}, {1, S::Sending, K, 200 * K}, {2, S::Idle}, {3, S::Served}}, 1, {}, 0, true, 2},
      {"the least progressing of any address", 2,
       {{1, S::Sending, K, 300 * K}, {1, S::Sending, K, 200 * K}, {2, S::Sending, K, 100 * K}, {3, S::Idle}}, 4, {}, 0,
       true, 3},
      {"a long line trickling goes before a short one in progress, though it moved more", 2,
       {{1, S::Sending, 3 * M, 600 * K}, {2, S::Sending, 200 * K, 150 * K}, {3, S::Served}, {4, S::Served}}, 5, {}, 0,
       true, 0},
      {"at equal progress the address holding the most", 2,
       {{1, S::Idle}, {2, S::Idle}, {2, S::Served}, {3, S::Served}}, 4, {}, 0, true, 1},
      {"an answer nobody reads", 2, {{1, S::Served}, {2, S::Paired}, {3, S::Answering, 5 * K}, {3, S::Served}}, 4, {},
       0, true, 2},
      {"a stalled line, not an answer read at a real rate", 2,
       {{1, S::Answering, 200 * K, 200 * K}, {2, S::Sending, K}, {3, S::Served}, {4, S::Served}}, 5, {}, 0, true, 1},
      {"every place in progress or served: none", -1,
       {{1, S::Answering, 200 * K, 200 * K}, {2, S::Sending, K, 150 * K}, {3, S::Served}, {4, S::Paired}}, 5, {}, 0,
       false, -1},
      {"every place served or paired: none", -1, {{1, S::Served}, {2, S::Paired}, {3, S::Served}, {4, S::Served}}, 5,
       {}, 0, false, -1},
      // Bytes: a line's own 64 KiB need no room; past them, room in the budget and its address's half...
      {"its own first bytes", -1, {{1, S::Sending, 4 * M + kOwn}, {1, S::Sending, K}}, 1, 1, 60 * K, true, -1},
      {"room", 3, {{1, S::Sending, M}, {2, S::Sending, M}}, 1, 0, M, true, -1},
      // ... else its address at its half: its own line or answer not in progress...
      {"its address at its half: its own stalled line", 4, {{1, S::Sending, 4 * M + kOwn}, {1, S::Sending, kOwn}}, 1,
       1, 100 * K, true, 0},
      {"its address at its half: its own line in progress stays", -1,
       {{1, S::Sending, 4 * M + kOwn, 1200 * K}, {1, S::Sending, kOwn}}, 1, 1, 100 * K, false, -1},
      {"nothing given up when it would not make room enough", -1,
       {{1, S::Sending, M + kOwn}, {1, S::Sending, 3 * M + kOwn, 1000 * K}}, 1, 1, 2 * M, false, -1},
      {"its address at its half: other addresses' do not help", -1,
       {{1, S::Sending, 4 * M + kOwn, 1200 * K}, {1, S::Sending, kOwn}, {2, S::Sending, 2 * M}}, 1, 1, 100 * K, false,
       -1},
      // ... else the budget full: one not in progress, of the address holding the most bytes.
      {"the budget full: the stalled line of the address holding the most", 5,
       {{1, S::Sending, 3 * M + kOwn}, {2, S::Sending, 4 * M + kOwn}, {3, S::Sending, M + kOwn}, {4, S::Sending, kOwn}},
       4, 3, 200 * K, true, 1},
      {"the budget full: an answer waiting unread", 5,
       {{1, S::Answering, 4 * M + kOwn}, {2, S::Sending, 4 * M + kOwn, 1200 * K}, {3, S::Sending, kOwn}}, 3, 2, 100 * K,
       true, 0},
      {"the budget full: lines in progress and served ones keep their bytes", -1,
       {{1, S::Served, 4 * M + kOwn}, {2, S::Sending, 4 * M + kOwn, 1200 * K}, {3, S::Sending, kOwn}}, 3, 2, 100 * K,
       false, -1},
  };
  std::set<int> rows;
  for (const auto& c : cases) {
    Built b = build(4, 2, 8 * M, c.conns);
    bool admitted = false;
    int row = -2;
    std::optional<ConnectionTable::Place> newcomer;
    if (c.taker) {
      admitted = b.table->take_bytes(*b.places[static_cast<std::size_t>(*c.taker)], c.bytes, &row);
    } else {
      newcomer = b.table->try_enter(at(c.newcomer), &row);
      admitted = newcomer.has_value();
    }
    EXPECT_EQ(admitted, c.admitted) << c.name;
    EXPECT_EQ(row, c.row) << c.name;
    for (std::size_t i = 0; i < b.places.size(); ++i) {
      EXPECT_EQ(b.places[i]->held(), static_cast<int>(i) != c.gives_way) << c.name << ": connection " << i;
    }
    rows.insert(c.row);
  }
  // Every row has its case.
  for (int row = 0; row < static_cast<int>(ConnectionTable::share_out().size()); ++row) {
    EXPECT_TRUE(rows.contains(row)) << "row " << row;
  }
}

// A connection whose bytes wait unread in its socket (its task has not run
// yet) has sent something: it made more progress than an idle one, and one
// whose unread bytes end its line has come whole and is served. The table
// only looks when it is to choose.
TEST(ConnectionTableTest, BytesWaitingUnreadAreProgressAndAWholeLineStays) {
  struct Pair {
    int ends[2];
    Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0); }
    ~Pair() {
      ::close(ends[0]);
      ::close(ends[1]);
    }
  };
  {
    Pair pair;
    os::ManualClock clock;
    auto table = std::make_shared<ConnectionTable>(4, 2, 1, ConnectionTable::kUnbounded, clock);
    auto first = table->try_enter(at(1));
    auto second = table->try_enter(at(1));
    ASSERT_TRUE(first && second);
    first->watch(pair.ends[0]);
    const std::string head = "{" + std::string(100 * 1024 - 1, ' ');
    ASSERT_EQ(::write(pair.ends[1], head.data(), head.size()), 100 * 1024);
    clock.advance(5s);  // both far below a real rate
    // At its share: the second, idle, gives way; the first has sent 100 KiB.
    auto third = table->try_enter(at(1));
    ASSERT_TRUE(third);
    EXPECT_TRUE(first->held());
    EXPECT_FALSE(second->held());
  }
  {
    Pair partial, whole;
    os::ManualClock clock;
    auto table = std::make_shared<ConnectionTable>(4, 2, 1, ConnectionTable::kUnbounded, clock);
    auto arriving = table->try_enter(at(1));
    auto come = table->try_enter(at(1));
    ASSERT_TRUE(arriving && come);
    arriving->watch(partial.ends[0]);
    come->watch(whole.ends[0]);
    const std::string head(100, ' ');
    ASSERT_EQ(::write(partial.ends[1], head.data(), head.size()), 100);
    ASSERT_EQ(::write(whole.ends[1], "{\"type\":\"x\"}\n", 13), 13);
    clock.advance(2s);  // both far below a real rate
    // The whole line moved less, but it has come: the one still arriving goes.
    auto third = table->try_enter(at(1));
    ASSERT_TRUE(third);
    EXPECT_TRUE(come->held());
    EXPECT_FALSE(arriving->held());
  }
  {
    // Read by its task, which has not run on to serve it yet (a busy loop):
    // the line whose end was read stays, the one still arriving goes.
    os::ManualClock clock;
    auto table = std::make_shared<ConnectionTable>(4, 2, 1, ConnectionTable::kUnbounded, clock);
    // (The older of the two: at equal progress it would go first.)
    auto come = table->try_enter(at(1));
    auto arriving = table->try_enter(at(1));
    ASSERT_TRUE(arriving && come);
    ConnectionTable::LineBytes arriving_bytes = arriving->line_bytes(), come_bytes = come->line_bytes();
    LineAssembler arriving_line(peer_request_bounds(), &arriving_bytes), come_line(peer_request_bounds(), &come_bytes);
    ASSERT_TRUE(arriving_line.feed(std::string(100, ' ')).has_value());
    ASSERT_TRUE(come_line.feed("{\"type\":\"x\"").has_value());
    ASSERT_TRUE(come_line.feed("}\n").has_value());
    ASSERT_TRUE(come_line.complete());
    clock.advance(2s);
    auto third = table->try_enter(at(1));
    ASSERT_TRUE(third);
    EXPECT_TRUE(come->held());
    EXPECT_FALSE(arriving->held());
    EXPECT_TRUE(come->serve());
  }
}

// A served connection whose sender went (its socket reports it; its task has
// not run on to leave) holds no place: with every place served, a newcomer is
// refused until then, and takes the place then.
TEST(ConnectionTableTest, AConnectionWhoseSenderWentHoldsNoPlace) {
  int kept[2], went[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, kept), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, went), 0);
  os::ManualClock clock;
  auto table = std::make_shared<ConnectionTable>(2, 2, 1, ConnectionTable::kUnbounded, clock);
  auto stays = table->try_enter(at(1));
  auto goes = table->try_enter(at(1));
  ASSERT_TRUE(stays && goes);
  stays->watch(kept[0]);
  goes->watch(went[0]);
  ASSERT_TRUE(stays->serve() && goes->serve());
  EXPECT_FALSE(table->try_enter(at(2)));
  ::close(went[1]);
  ::shutdown(kept[1], SHUT_WR);  // an end of stream alone: it may still read its answer
  auto newcomer = table->try_enter(at(2));
  EXPECT_TRUE(newcomer);
  EXPECT_TRUE(stays->held());
  EXPECT_FALSE(goes->held());
  for (int fd : {kept[0], kept[1], went[0]}) ::close(fd);
}

// An answer is counted in place of what its request held; a paired peer's is
// not; bytes a job holds (a loan) stay counted after their place has gone,
// until the job lets them go.
TEST(ConnectionTableTest, AnswersReplaceTheirLinesAndLoansOutliveTheirPlaces) {
  auto table = std::make_shared<ConnectionTable>(8, 8, 8, M);
  auto a = table->try_enter(at(1));
  auto b = table->try_enter(at(2));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->line_bytes().try_take(kOwn + 100 * K));
  EXPECT_EQ(table->bytes_held(), 100 * K);  // its first 64 KiB are its own
  ASSERT_TRUE(a->serve());
  auto loan = a->lend();
  EXPECT_EQ(loan.bytes(), 100 * K);
  EXPECT_TRUE(a->answering(kOwn + 300 * K));  // counted while the loan is held...
  EXPECT_EQ(table->bytes_held(), 400 * K);
  loan.repay();  // ... and in its place once it is given back
  EXPECT_EQ(table->bytes_held(), 300 * K);
  ASSERT_TRUE(b->serve());
  EXPECT_FALSE(b->answering(kOwn + 513 * K));  // past one address's half
  EXPECT_EQ(table->bytes_held(), 300 * K);
  auto paired = table->try_enter(at(3));
  ASSERT_TRUE(paired && paired->serve());
  paired->mark_paired();
  EXPECT_TRUE(paired->answering(100 * M));  // its request's answer, bounded by its kind
  EXPECT_EQ(table->bytes_held(), 300 * K);
  a.reset();
  EXPECT_EQ(table->bytes_held(), 0u);

  // A line's bytes lent to a job that outlives the connection.
  auto c = table->try_enter(at(4));
  ASSERT_TRUE(c && c->line_bytes().try_take(kOwn + 200 * K) && c->serve());
  auto held = c->lend();
  c.reset();
  EXPECT_EQ(table->held(), 2u);
  EXPECT_EQ(table->bytes_held(at(4)), 200 * K);
  held.repay();
  EXPECT_EQ(table->bytes_held(), 0u);
}

// Progress is what moved in the last four seconds (the running half-second
// and the seven before it): a line that sent a burst and stopped is stalled
// five seconds later, one that keeps sending is not, nor one that paused for
// a second.
TEST(ConnectionTableTest, ProgressIsWhatMovedLately) {
  os::ManualClock clock;
  auto table = std::make_shared<ConnectionTable>(3, 3, 8, ConnectionTable::kUnbounded, clock);
  auto burst = table->try_enter(at(1));
  auto steady = table->try_enter(at(1));
  auto pausing = table->try_enter(at(1));
  ASSERT_TRUE(burst && steady && pausing);
  ASSERT_TRUE(burst->line_bytes().try_take(M));
  for (int i = 0; i < 50; ++i) {
    clock.advance(100ms);
    ASSERT_TRUE(steady->line_bytes().try_take(8 * K));  // 80 KiB a second
    if (i < 30 || i >= 40) {
      ASSERT_TRUE(pausing->line_bytes().try_take(8 * K));
    }
  }
  // At its share: the burst, stalled for five seconds, gives way.
  auto newcomer = table->try_enter(at(1));
  ASSERT_TRUE(newcomer);
  EXPECT_FALSE(burst->held());
  EXPECT_TRUE(steady->held());
  EXPECT_TRUE(pausing->held());
  EXPECT_TRUE(ConnectionTable::in_progress(300 * K, M));
  EXPECT_FALSE(ConnectionTable::in_progress(250 * K, M));       // below a fifteenth of what it holds
  EXPECT_FALSE(ConnectionTable::in_progress(127 * K, 10 * K));  // below the real rate
  // A connection a tenth of a second old is judged by that tenth.
  EXPECT_TRUE(ConnectionTable::in_progress(4 * K, 10 * K, 100ms));
  EXPECT_FALSE(ConnectionTable::in_progress(2 * K, 10 * K, 100ms));
  EXPECT_FALSE(ConnectionTable::in_progress(0, 0, 0ms));  // nothing moved: never
}

TEST(ConnectionTableTest, AFloodFromAFewAddressesSharesTheTableAmongThem) {
  // 8 addresses try 16 idle connections each, one address after another,
  // into 32 places (16 for one address): each ends with 4, and a ninth still
  // gets in.
  auto table = std::make_shared<ConnectionTable>(32, 16, 8);
  struct Entered {
    int address;
    std::optional<ConnectionTable::Place> place;
  };
  std::vector<Entered> entered;
  for (int a = 2; a < 10; ++a) {
    for (int i = 0; i < 16; ++i) entered.push_back({a, table->try_enter(at(a))});
  }
  EXPECT_EQ(table->held(), 32u);
  auto ninth = table->try_enter(at(1));
  ASSERT_TRUE(ninth);
  std::map<int, int> held;
  for (auto& e : entered) {
    if (e.place && e.place->held()) ++held[e.address];
  }
  int total = 0;
  for (auto [a, n] : held) {
    EXPECT_TRUE(n == 3 || n == 4) << "address " << a << ": " << n;
    total += n;
  }
  EXPECT_EQ(total, 31);
  // (All served now: nothing gives way.)
  for (auto& e : entered) {
    if (e.place && e.place->held()) {
      EXPECT_TRUE(e.place->serve());
    }
  }
  EXPECT_TRUE(ninth->serve());
  EXPECT_FALSE(table->try_enter(at(10)));
}

// ---------------------------------------------------------------- pairing prompts

// The decoding turn, case by case: while one line is decoded, lines of the
// addresses listed wait (in that order); then the turn goes round them. The
// case names the order in which they get it.
TEST(ConnectionTableTest, TheDecodingTurnGoesRoundTheAddressesPairedPeersFirst) {
  struct Case {
    std::string name;
    std::vector<int> waiting;  // their addresses, in arrival order
    std::optional<int> paired;  // an address a paired peer was served from
    std::vector<int> order;     // indexes of `waiting`
  };
  const Case cases[] = {
      {"one line an address: as they came", {1, 2, 3}, {}, {0, 1, 2}},
      {"an address with several: one of each other address per line of its own", {1, 1, 1, 2, 3}, {}, {0, 3, 4, 1, 2}},
      {"an address that had its turn goes after one that waited", {2, 1, 2, 1}, {}, {0, 1, 2, 3}},
      {"a paired peer's address first", {1, 1, 2, 3}, 3, {3, 0, 2, 1}},
  };
  for (const auto& c : cases) {
    auto clock = std::make_unique<os::ManualClock>();
    auto table = std::make_shared<ConnectionTable>(32, 16, 8, 64 * M, *clock);
    std::optional<ConnectionTable::Place> paired;
    if (c.paired) {
      paired = table->try_enter(at(*c.paired));
      paired->mark_paired();
    }
    auto first = table->wait_to_decode(at(9));
    auto held = table->try_decoding_turn(first);
    ASSERT_TRUE(held) << c.name;
    std::vector<std::optional<ConnectionTable::DecodingWait>> waits;
    for (int address : c.waiting) waits.emplace_back(table->wait_to_decode(at(address)));
    held.reset();
    std::vector<int> order;
    while (order.size() < waits.size()) {
      std::optional<ConnectionTable::DecodingTurn> turn;
      for (std::size_t i = 0; i < waits.size() && !turn; ++i) {
        if (!waits[i]) continue;
        if ((turn = table->try_decoding_turn(*waits[i]))) {
          order.push_back(static_cast<int>(i));
          waits[i].reset();
        }
      }
      ASSERT_TRUE(turn) << c.name << ": lines wait, the turn is no one's";
    }
    EXPECT_EQ(order, c.order) << c.name;
    EXPECT_FALSE(table->decoding()) << c.name;
  }
  // A wait that leaves after it was given the turn, before it took it, hands it on.
  auto table = std::make_shared<ConnectionTable>(32, 16, 8);
  auto a = table->wait_to_decode(at(1));
  {
    auto gone = table->wait_to_decode(at(2));
    auto turn = table->try_decoding_turn(a);
    ASSERT_TRUE(turn);
  }
  EXPECT_FALSE(table->decoding());
  EXPECT_EQ(table->waiting_to_decode(), 0u);
}

// Proofs of keys are taken once while their window lasts: remembered until
// it passes; while the memory is full a fresh one is not taken, but a known
// initiator's takes the place of another initiator's.
TEST(PairingPromptsTest, AProofIsTakenOnceWhileItsWindowLasts) {
  os::ManualClock clock;
  auto prompts = std::make_shared<PairingPrompts>(PairingPrompts::Limits{}, clock);
  const auto until = clock.steady() + 300s;
  EXPECT_TRUE(prompts->first_use("known-1", until, true));
  EXPECT_FALSE(prompts->first_use("known-1", until, true));
  for (std::size_t i = 1; i < PairingPrompts::kRememberedProofs; ++i) {
    EXPECT_TRUE(prompts->first_use(std::to_string(i), until + std::chrono::seconds(i), false));
  }
  EXPECT_FALSE(prompts->first_use("fresh", until, false));
  EXPECT_FALSE(prompts->first_use("known-1", until, true));
  EXPECT_TRUE(prompts->first_use("known-2", until, true));
  EXPECT_FALSE(prompts->first_use("1", until, false));  // given way: not taken again while full
  clock.advance(301s);
  EXPECT_TRUE(prompts->first_use("known-1", clock.steady() + 300s, true));
}

TEST(PairingPromptsTest, WaitingPairingsAreBoundedAndShareThePromptsAmongAddresses) {
  test_support::run_until_done([]() -> asio::awaitable<void> {
    // Three waiting, two of one address; two shown at once.
    auto prompts = std::make_shared<PairingPrompts>(PairingPrompts::Limits{3, 2, 2, std::chrono::seconds(0)});
    auto a1 = prompts->try_join(at(1));
    auto a2 = prompts->try_join(at(1));
    EXPECT_TRUE(a1 && a2);
    auto a3 = prompts->try_join(at(1));
    EXPECT_EQ(a3.error(), PairingPrompts::Refusal::Share);
    auto b1 = prompts->try_join(at(2));
    EXPECT_TRUE(b1.has_value());
    EXPECT_EQ(prompts->try_join(at(3)).error(), PairingPrompts::Refusal::Full);
    // Shown as they came while prompts are free; the third waits.
    EXPECT_FALSE(co_await prompts->turn(*a1));
    EXPECT_FALSE(co_await prompts->turn(*a2));
    EXPECT_EQ(prompts->shown(), 2u);
    EXPECT_EQ(prompts->waiting(), 3u);
    // One goes: the waiting one is shown.
    { auto gone = std::move(*a1); }
    EXPECT_FALSE(co_await prompts->turn(*b1));
    EXPECT_EQ(prompts->shown(), 2u);
  }());
}

TEST(PairingPromptsTest, KnownPeersThenTheOldestAndAddressesNotShownLatelyInTurnAndPromptsComeNoFasterThanTheInterval) {
  test_support::run_until_done([]() -> asio::awaitable<void> {
    {
      // One prompt at once: address 1 was shown one (the oldest's turn);
      // when it goes, address 2, which came after address 1's second
      // pairing, is shown first (the turn of the address shown one the
      // longest ago), then the oldest again.
      auto prompts = std::make_shared<PairingPrompts>(PairingPrompts::Limits{8, 2, 1, std::chrono::seconds(0)});
      auto first = prompts->try_join(at(1));
      EXPECT_FALSE(co_await prompts->turn(*first));
      auto again = prompts->try_join(at(1));
      auto other = prompts->try_join(at(2));
      EXPECT_EQ(prompts->shown(), 1u);
      { auto gone = std::move(*first); }
      EXPECT_FALSE(co_await prompts->turn(*other));
      EXPECT_EQ(prompts->shown(), 1u);  // address 1's second still waits
      { auto gone = std::move(*other); }
      EXPECT_FALSE(co_await prompts->turn(*again));
    }
    {
      // A known peer's pairing is shown at once, whatever the others hold.
      auto prompts = std::make_shared<PairingPrompts>(PairingPrompts::Limits{8, 2, 1, std::chrono::seconds(0)});
      auto first = prompts->try_join(at(1));
      auto crowd = prompts->try_join(at(2));
      auto known = prompts->try_join(at(3), true);
      EXPECT_FALSE(co_await prompts->turn(*known));
      EXPECT_EQ(prompts->shown(), 2u);  // the first's, and the known peer's
      EXPECT_FALSE(prompts->shown(*crowd));
    }
    {
      // Prompts free, but a new one at most every hour: the second waits.
      auto prompts = std::make_shared<PairingPrompts>(PairingPrompts::Limits{8, 2, 8, std::chrono::hours(1)});
      auto first = prompts->try_join(at(1));
      auto second = prompts->try_join(at(2));
      EXPECT_FALSE(co_await prompts->turn(*first));
      EXPECT_EQ(prompts->shown(), 1u);
      EXPECT_EQ(prompts->waiting(), 2u);
    }
  }());
}

// A known peer's pairing is never refused for others: with no room (all
// waiting, or its address's share taken) one that is not known gives way,
// one not shown yet first, and its turn tells it why. Known ones never give
// way, and one not known is refused as before.
TEST(PairingPromptsTest, AKnownPeerTakesThePlaceOfOneNotKnown) {
  test_support::run_until_done([]() -> asio::awaitable<void> {
    auto prompts = std::make_shared<PairingPrompts>(PairingPrompts::Limits{4, 2, 1, std::chrono::seconds(0)});
    auto a1 = prompts->try_join(at(1));  // shown
    auto a2 = prompts->try_join(at(1));
    auto b1 = prompts->try_join(at(2));
    EXPECT_TRUE(a1 && a2 && b1);
    EXPECT_EQ(prompts->try_join(at(1)).error(), PairingPrompts::Refusal::Share);
    // Its address's share taken: its address's one not shown gives way.
    auto k1 = prompts->try_join(at(1), true);
    EXPECT_TRUE(k1);
    EXPECT_EQ(prompts->gave_way(*a2), PairingPrompts::Refusal::Share);
    EXPECT_EQ(co_await prompts->turn(*a2), PairingPrompts::Refusal::Share);
    auto b2 = prompts->try_join(at(2));
    EXPECT_TRUE(b2);
    EXPECT_EQ(prompts->try_join(at(5)).error(), PairingPrompts::Refusal::Full);
    // All waiting: of those not shown, the newest of the address waiting with the most.
    auto k2 = prompts->try_join(at(3), true);
    EXPECT_TRUE(k2);
    EXPECT_EQ(prompts->gave_way(*b2), PairingPrompts::Refusal::Full);
    EXPECT_FALSE(prompts->gave_way(*b1));
    // A shown one too, when it is the last of its address not known.
    auto k3 = prompts->try_join(at(1), true);
    EXPECT_TRUE(k3);
    EXPECT_EQ(prompts->gave_way(*a1), PairingPrompts::Refusal::Share);
    EXPECT_EQ(co_await prompts->displaced(*a1), PairingPrompts::Refusal::Share);
    // Known ones never give way.
    EXPECT_EQ(prompts->try_join(at(1), true).error(), PairingPrompts::Refusal::Share);
    auto k4 = prompts->try_join(at(4), true);
    EXPECT_TRUE(k4);
    EXPECT_EQ(prompts->gave_way(*b1), PairingPrompts::Refusal::Full);
    EXPECT_EQ(prompts->try_join(at(5), true).error(), PairingPrompts::Refusal::Full);
  }());
}

// ---------------------------------------------------------------- paired peers' places

// Places paired peers hold for long: one peer's share, the whole, and a place
// that goes frees both.
TEST(PeerPlacesTest, APeerHoldsItsShareAndAPlaceThatGoesFreesIt) {
  auto places = std::make_shared<PeerPlaces>(3, 2);
  auto a1 = places->try_take("alpha");
  auto a2 = places->try_take("alpha");
  ASSERT_TRUE(a1 && a2);
  auto a3 = places->try_take("alpha");
  ASSERT_FALSE(a3);
  EXPECT_EQ(a3.error(), PeerPlaces::Refusal::Share);
  auto g1 = places->try_take("gamma");
  ASSERT_TRUE(g1);
  auto g2 = places->try_take("gamma");  // within gamma's share, but none is free
  ASSERT_FALSE(g2);
  EXPECT_EQ(g2.error(), PeerPlaces::Refusal::Full);
  {
    auto gone = std::move(*a1);  // alpha's first observation ends
  }
  auto g3 = places->try_take("gamma");
  ASSERT_TRUE(g3);
  auto a4 = places->try_take("alpha");
  ASSERT_FALSE(a4);
  EXPECT_EQ(a4.error(), PeerPlaces::Refusal::Full);
}

}  // namespace
}  // namespace orvel::transfer_peer
