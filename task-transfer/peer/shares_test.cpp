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

#include "task-transfer/peer/shares.h"
#include "testing/async_run.h"

namespace orvel::transfer_peer {
namespace {

asio::ip::address at(int n) { return asio::ip::make_address("127.0.0." + std::to_string(n)); }

// One connection of a case: its address, its stage, and the bytes its line
// holds (or its answer, once answering).
struct Conn {
  int address;
  ConnectionTable::Stage stage;
  std::uint64_t bytes = 0;
};
using S = ConnectionTable::Stage;

// A table as a case describes it, built in order (the first is the oldest).
struct Built {
  std::shared_ptr<ConnectionTable> table;
  std::vector<std::optional<ConnectionTable::Place>> places;
};

Built build(std::uint64_t places, std::uint64_t per_address, std::uint64_t budget, const std::vector<int>& vouched,
            const std::vector<Conn>& conns) {
  Built b{std::make_shared<ConnectionTable>(places, per_address, 8, budget), {}};
  for (int v : vouched) {
    // A paired peer authenticated there a moment ago and has gone.
    auto p = b.table->try_enter(at(v));
    EXPECT_TRUE(p && p->serve());
    p->vouch();
  }
  for (const Conn& c : conns) {
    auto p = b.table->try_enter(at(c.address));
    EXPECT_TRUE(p.has_value()) << "address " << c.address;
    if (c.bytes != 0 && c.stage != S::Answering) {
      EXPECT_TRUE(p->line_bytes().try_take(c.bytes));
    }
    if (c.stage != S::Idle) p->sending();
    if (c.stage == S::Served || c.stage == S::Answering || c.stage == S::Paired) {
      EXPECT_TRUE(p->serve());
    }
    if (c.stage == S::Answering) {
      EXPECT_TRUE(p->answering(c.bytes));
    }
    if (c.stage == S::Paired) p->vouch();
    b.places.push_back(std::move(p));
  }
  return b;
}

// Each row of the share-out, and what it never does. A case fills a table of
// four places (two for one address) or a budget of 1,000 bytes (500 for one
// address), then a newcomer asks for a place, or a line asks for bytes; the
// connection that gives way is named by its index (-1: none).
TEST(ConnectionTableTest, TheShareOutRowByRow) {
  struct Case {
    std::string name;
    int row;  // the row of share_out() that decides (-1: none does)
    std::vector<int> vouched;
    std::vector<Conn> conns;
    int newcomer;              // its address
    std::optional<int> taker;  // bytes: the connection whose line grows, else a new place
    std::uint64_t bytes = 0;
    bool admitted = true;
    int gives_way = -1;
  };
  const Case cases[] = {
      // At its share (two), an address makes room among its own idle ones, oldest first...
      {"own oldest idle at the share", 0, {}, {{1, S::Sending}, {1, S::Idle}}, 1, {}, 0, true, 1},
      {"own idle before room elsewhere", 0, {}, {{1, S::Idle}, {1, S::Idle}}, 1, {}, 0, true, 0},
      // ... and never takes its own line, answer or request: past its share, a free place.
      {"own lines stay, a free place", 1, {}, {{1, S::Sending}, {1, S::Answering, 10}}, 1, {}, 0, true, -1},
      {"a free place", 1, {}, {{1, S::Idle}, {2, S::Sending}}, 3, {}, 0, true, -1},
      {"room in the budget", 1, {}, {{1, S::Sending, 400}, {2, S::Sending, 400}}, 2, 1, 100, true, -1},
      // Full: an unknown newcomer takes from the address holding the most
      // (more than its own), an idle one before its lines and answers.
      {"an idle one of an address holding more", 2, {},
       {{1, S::Sending}, {1, S::Idle}, {2, S::Served}, {2, S::Idle}}, 3, {}, 0, true, 1},
      {"its line, when it has no idle one", 2, {},
       {{1, S::Served}, {1, S::Sending}, {2, S::Served}, {2, S::Answering, 5}}, 3, {}, 0, true, 1},
      {"the address holding the most first", 2, {}, {{1, S::Sending}, {2, S::Sending}, {2, S::Sending}, {2, S::Sending}},
       3, {}, 0, true, 1},
      {"the address holding the most before an idle one elsewhere", 2, {},
       {{1, S::Sending}, {1, S::Sending}, {1, S::Sending}, {2, S::Idle}}, 3, {}, 0, true, 0},
      {"none holding more than its own", -1, {}, {{1, S::Sending}, {2, S::Sending}, {3, S::Idle}, {4, S::Sending}},
       4, {}, 0, false, -1},
      {"the longest line of the address holding the most bytes", 2, {},
       {{1, S::Sending, 200}, {1, S::Sending, 300}, {2, S::Sending, 450}, {3, S::Sending, 0}}, 3, 3, 100, true, 1},
      {"an answer waiting counts as a line", 2, {},
       {{1, S::Answering, 480}, {2, S::Sending, 450}, {3, S::Sending, 0}}, 3, 2, 100, true, 0},
      {"an address would hold more than the richest: nothing", -1, {},
       {{1, S::Sending, 300}, {2, S::Sending, 300}, {3, S::Sending, 350}}, 2, 1, 100, false, -1},
      // A vouched address is kept for unknown newcomers within its share...
      {"a vouched address is kept", -1, {1}, {{1, S::Idle}, {1, S::Sending}, {2, S::Served}, {2, S::Served}}, 3, {},
       0, false, -1},
      {"a vouched address's line is kept", -1, {1, 4},
       {{1, S::Sending, 450}, {1, S::Sending, 50}, {4, S::Sending, 450}, {3, S::Sending, 0}}, 3, 3, 100, false, -1},
      // ... and not past it.
      {"past its share a vouched address is not kept", 2, {1},
       {{1, S::Sending}, {1, S::Sending}, {1, S::Idle}, {2, S::Served}}, 3, {}, 0, true, 2},
      // A vouched newcomer takes from any unknown address: idle ones first, whatever they hold.
      {"a vouched newcomer: an idle one first", 3, {1},
       {{2, S::Sending}, {2, S::Sending}, {3, S::Served}, {3, S::Idle}}, 1, {}, 0, true, 3},
      {"a vouched newcomer: then the oldest line of the richest", 4, {1},
       {{2, S::Served}, {2, S::Answering, 5}, {3, S::Sending}, {4, S::Sending}}, 1, {}, 0, true, 1},
      {"a vouched line always finds room", 4, {1},
       {{1, S::Sending, 0}, {2, S::Sending, 450}, {3, S::Sending, 450}}, 1, 0, 200, true, 1},
      // Never: a request being served, a paired peer's request or answer,
      // another vouched address's connections.
      {"served and paired ones never", -1, {1},
       {{2, S::Served}, {2, S::Paired}, {3, S::Paired}, {3, S::Served}}, 1, {}, 0, false, -1},
      {"another vouched address's never", -1, {1, 2}, {{2, S::Idle}, {2, S::Sending}, {3, S::Served}, {3, S::Served}},
       1, {}, 0, false, -1},
      {"a vouched newcomer at its share is unknown", -1, {1},
       {{1, S::Sending}, {1, S::Sending}, {2, S::Sending}, {3, S::Sending}}, 1, {}, 0, false, -1},
  };
  std::set<int> rows;
  for (const auto& c : cases) {
    Built b = build(4, 2, 1000, c.vouched, c.conns);
    bool admitted = false;
    std::optional<ConnectionTable::Place> newcomer;
    if (c.taker) {
      admitted = b.places[static_cast<std::size_t>(*c.taker)]->line_bytes().try_take(c.bytes);
    } else {
      newcomer = b.table->try_enter(at(c.newcomer));
      admitted = newcomer.has_value();
    }
    EXPECT_EQ(admitted, c.admitted) << c.name;
    for (std::size_t i = 0; i < b.places.size(); ++i) {
      // serve() tells whether it still holds its place.
      EXPECT_EQ(b.places[i]->serve(), static_cast<int>(i) != c.gives_way) << c.name << ": connection " << i;
    }
    rows.insert(c.row);
  }
  // Every row has its case.
  for (int row = 0; row < static_cast<int>(ConnectionTable::share_out().size()); ++row) {
    EXPECT_TRUE(rows.contains(row)) << "row " << row;
  }
}

// A connection whose bytes wait unread in its socket (its task has not run
// yet) has sent something: it is not idle.
TEST(ConnectionTableTest, BytesWaitingUnreadAreNotIdle) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  auto table = std::make_shared<ConnectionTable>(4, 2, 1);
  auto first = table->try_enter(at(1));
  auto second = table->try_enter(at(1));
  ASSERT_TRUE(first && second);
  first->watch(ends[0]);
  ASSERT_EQ(::write(ends[1], "{", 1), 1);
  // At its share: the second, idle, gives way; the first has sent a byte.
  auto third = table->try_enter(at(1));
  ASSERT_TRUE(third);
  EXPECT_TRUE(first->serve());
  EXPECT_FALSE(second->serve());
  ::close(ends[0]);
  ::close(ends[1]);
}

TEST(ConnectionTableTest, AnAnswerIsCountedInPlaceOfItsLineUnlessAPairedPeersAndAPlaceThatGoesTakesItsBytes) {
  auto table = std::make_shared<ConnectionTable>(8, 8, 8, 1000);
  auto a = table->try_enter(at(1));
  auto b = table->try_enter(at(2));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->line_bytes().try_take(100));
  ASSERT_TRUE(a->serve());
  EXPECT_TRUE(a->answering(300));  // the line's 100 become the answer's 300
  EXPECT_EQ(table->bytes_held(), 300u);
  ASSERT_TRUE(b->serve());
  EXPECT_FALSE(b->answering(501));  // past one address's half
  EXPECT_EQ(table->bytes_held(), 300u);
  auto paired = table->try_enter(at(3));
  ASSERT_TRUE(paired && paired->serve());
  paired->vouch();
  EXPECT_TRUE(paired->answering(1'000'000));  // its request's answer, bounded by its kind
  EXPECT_EQ(table->bytes_held(), 300u);
  a.reset();
  EXPECT_EQ(table->bytes_held(), 0u);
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
    if (e.place && e.place->serve()) ++held[e.address];
  }
  int total = 0;
  for (auto [a, n] : held) {
    EXPECT_TRUE(n == 3 || n == 4) << "address " << a << ": " << n;
    total += n;
  }
  EXPECT_EQ(total, 31);
  // (All served now: nothing gives way.)
  EXPECT_TRUE(ninth->serve());
  EXPECT_FALSE(table->try_enter(at(10)));
}

// ---------------------------------------------------------------- pairing prompts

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
    co_await prompts->turn(*a1);
    co_await prompts->turn(*a2);
    EXPECT_EQ(prompts->shown(), 2u);
    EXPECT_EQ(prompts->waiting(), 3u);
    // One goes: the waiting one is shown.
    { auto gone = std::move(*a1); }
    co_await prompts->turn(*b1);
    EXPECT_EQ(prompts->shown(), 2u);
  }());
}

TEST(PairingPromptsTest, KnownPeersThenAddressesNotShownLatelyGoFirstAndPromptsComeNoFasterThanTheInterval) {
  test_support::run_until_done([]() -> asio::awaitable<void> {
    {
      // One prompt at once: address 1 was shown one; when it goes, address
      // 2, which came after address 1's second pairing, is shown first.
      auto prompts = std::make_shared<PairingPrompts>(PairingPrompts::Limits{8, 2, 1, std::chrono::seconds(0)});
      auto first = prompts->try_join(at(1));
      co_await prompts->turn(*first);
      auto again = prompts->try_join(at(1));
      auto other = prompts->try_join(at(2));
      EXPECT_EQ(prompts->shown(), 1u);
      { auto gone = std::move(*first); }
      co_await prompts->turn(*other);
      EXPECT_EQ(prompts->shown(), 1u);  // address 1's second still waits
      { auto gone = std::move(*other); }
      co_await prompts->turn(*again);
    }
    {
      // A known peer's pairing goes before the others, whenever it came.
      auto prompts = std::make_shared<PairingPrompts>(PairingPrompts::Limits{8, 2, 1, std::chrono::seconds(0)});
      auto first = prompts->try_join(at(1));
      auto crowd = prompts->try_join(at(2));
      auto known = prompts->try_join(at(3));
      prompts->known(*known);
      { auto gone = std::move(*first); }
      co_await prompts->turn(*known);
      EXPECT_EQ(prompts->shown(), 1u);  // the crowd's still waits
    }
    {
      // Prompts free, but a new one at most every hour: the second waits.
      auto prompts = std::make_shared<PairingPrompts>(PairingPrompts::Limits{8, 2, 8, std::chrono::hours(1)});
      auto first = prompts->try_join(at(1));
      auto second = prompts->try_join(at(2));
      co_await prompts->turn(*first);
      EXPECT_EQ(prompts->shown(), 1u);
      EXPECT_EQ(prompts->waiting(), 2u);
    }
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
