// The connection table on its own: each address's share, and which
// connection gives its place up when the table is full.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "task-transfer/peer/shares.h"

namespace orvel::transfer_peer {
namespace {

asio::ip::address at(int n) { return asio::ip::make_address("127.0.0." + std::to_string(n)); }

// Places and what became of them: a place given up answers serve() with false.
struct Entered {
  int address;
  std::optional<ConnectionTable::Place> place;
};

TEST(ConnectionTableTest, AnAddressHoldsItsShareAndAFullTableTakesOnlyAnAddressHoldingFewer) {
  auto shared = std::make_shared<ConnectionTable>(4, 2, 1);
  auto s1 = shared->try_enter(at(1));
  auto s2 = shared->try_enter(at(1));
  ASSERT_TRUE(s1 && s2);
  s2->sending();
  // At its share, though places are free: its own oldest idle connection
  // gives way, then its oldest sending one; served ones never.
  auto s3 = shared->try_enter(at(1));
  ASSERT_TRUE(s3);
  EXPECT_EQ(shared->held(), 2u);
  EXPECT_FALSE(s1->serve());
  s3->sending();
  auto s4 = shared->try_enter(at(1));
  ASSERT_TRUE(s4);
  EXPECT_FALSE(s2->serve());
  EXPECT_TRUE(s3->serve() && s4->serve());
  EXPECT_FALSE(shared->try_enter(at(1)));
  EXPECT_EQ(shared->held(), 2u);
  s4.reset();  // a place that goes is free again, and the address's share with it
  EXPECT_EQ(shared->held(), 1u);
  EXPECT_TRUE(shared->try_enter(at(1)));

  auto table = std::make_shared<ConnectionTable>(4, 4, 1);
  auto a1 = table->try_enter(at(1));
  auto a2 = table->try_enter(at(1));
  auto b1 = table->try_enter(at(2));
  auto b2 = table->try_enter(at(2));
  ASSERT_TRUE(a1 && a2 && b1 && b2);
  // Full, both holding two: neither gets another.
  EXPECT_FALSE(table->try_enter(at(1)));
  EXPECT_FALSE(table->try_enter(at(2)));
  // A third address takes the place of the oldest connection of the first
  // address holding the most; then one of the second's, holding more than it.
  auto c1 = table->try_enter(at(3));
  ASSERT_TRUE(c1);
  auto c2 = table->try_enter(at(3));
  ASSERT_TRUE(c2);
  EXPECT_EQ(table->held(), 4u);
  EXPECT_FALSE(a1->serve());
  EXPECT_FALSE(b1->serve());
  EXPECT_TRUE(a2->serve());
  EXPECT_TRUE(b2->serve());
  // Given up, a place is gone: its going frees nothing more.
  a1.reset();
  EXPECT_EQ(table->held(), 4u);
}

TEST(ConnectionTableTest, TheAddressHoldingMostGivesUpItsOldestIdleThenItsOldestSendingOrWaiting) {
  // Four places: address 1 holds three (their stages below), address 2 one
  // (served); a third address comes.
  struct Case {
    std::string name;
    std::vector<std::string> stages;  // of address 1's three, oldest first
    int yields;                       // which of them gives its place up (-1: none)
  };
  const Case cases[] = {
      {"the oldest idle", {"idle", "idle", "sending"}, 0},
      {"idle before sending", {"sending", "sending", "idle"}, 2},
      {"the oldest sending", {"served", "sending", "sending"}, 1},
      {"a pairing its user decides is kept", {"waiting", "served", "sending"}, 2},
      {"one pairing per address is kept", {"waiting", "waiting", "served"}, 1},
      {"served ones never", {"served", "served", "served"}, -1},
  };
  for (const auto& c : cases) {
    auto table = std::make_shared<ConnectionTable>(4, 4, 4);
    std::vector<ConnectionTable::Place> first;
    for (const auto& stage : c.stages) {
      auto place = table->try_enter(at(1));
      ASSERT_TRUE(place) << c.name;
      if (stage == "sending") place->sending();
      if (stage == "served" || stage == "waiting") {
        EXPECT_TRUE(place->serve());
      }
      if (stage == "waiting") place->waiting();
      first.push_back(std::move(*place));
    }
    auto other = table->try_enter(at(2));
    ASSERT_TRUE(other && other->serve()) << c.name;
    auto newcomer = table->try_enter(at(3));
    EXPECT_EQ(newcomer.has_value(), c.yields >= 0) << c.name;
    for (int i = 0; i < 3; ++i) {
      // serve() tells whether it still holds its place (and serves it from then on).
      EXPECT_EQ(first[static_cast<std::size_t>(i)].serve(), i != c.yields) << c.name << ": place " << i;
    }
    EXPECT_TRUE(other->serve()) << c.name;
  }
}

TEST(ConnectionTableTest, AFloodFromAFewAddressesSharesTheTableAmongThem) {
  // 8 addresses try 16 connections each, one address after another, into 32
  // places (16 for one address): each ends with 4, and a ninth still gets in.
  auto table = std::make_shared<ConnectionTable>(32, 16, 8);
  std::vector<Entered> entered;
  for (int a = 2; a < 10; ++a) {
    for (int i = 0; i < 16; ++i) entered.push_back({a, table->try_enter(at(a))});
  }
  const auto held = [&] {
    std::map<int, int> n;
    for (auto& e : entered) {
      if (e.place && e.place->serve()) ++n[e.address];
    }
    return n;
  };
  EXPECT_EQ(table->held(), 32u);
  auto ninth = table->try_enter(at(1));
  ASSERT_TRUE(ninth);
  int total = 0;
  for (auto [a, n] : held()) {
    EXPECT_TRUE(n == 3 || n == 4) << "address " << a << ": " << n;
    total += n;
  }
  EXPECT_EQ(total, 31);
  // (All served now: nothing gives way.)
  EXPECT_TRUE(ninth->serve());
  EXPECT_FALSE(table->try_enter(at(10)));
}

TEST(ConnectionTableTest, AVouchedAddressKeepsItsConnectionsAndTakesFromUnknownOnes) {
  // Four places, two for one address: 1 vouched for (a paired peer
  // authenticated there), 2 and 3 unknown.
  auto table = std::make_shared<ConnectionTable>(4, 2, 1);
  auto paired = table->try_enter(at(1));
  ASSERT_TRUE(paired && paired->serve());
  paired->vouch();
  auto upload = table->try_enter(at(1));  // its slow line
  ASSERT_TRUE(upload);
  upload->sending();
  paired.reset();
  auto b = table->try_enter(at(2));
  auto c1 = table->try_enter(at(3));
  auto c2 = table->try_enter(at(3));
  ASSERT_TRUE(b && c1 && c2);
  // Full: unknown addresses holding more than a newcomer take turns giving
  // way, never the vouched one.
  std::vector<ConnectionTable::Place> crowd;
  for (int i = 0; i < 40; ++i) {
    auto place = table->try_enter(at(10 + i));
    ASSERT_TRUE(place) << i;
    crowd.push_back(std::move(*place));
  }
  // A vouched newcomer takes an unknown one's place, though all hold one.
  auto again = table->try_enter(at(1));
  ASSERT_TRUE(again);
  EXPECT_EQ(table->held(), 4u);
  EXPECT_TRUE(upload->serve());
}

TEST(ConnectionTableTest, RequestLineBytesAreSharedOutAsThePlacesAre) {
  // 1000 bytes, 500 for one address.
  auto table = std::make_shared<ConnectionTable>(8, 8, 8, 1000);
  auto a1 = table->try_enter(at(1));
  auto a2 = table->try_enter(at(1));
  auto b = table->try_enter(at(2));
  auto c = table->try_enter(at(3));
  ASSERT_TRUE(a1 && a2 && b && c);
  auto a1_bytes = a1->line_bytes();
  auto a2_bytes = a2->line_bytes();
  auto b_bytes = b->line_bytes();
  auto c_bytes = c->line_bytes();
  EXPECT_TRUE(a1_bytes.try_take(300));
  EXPECT_TRUE(a2_bytes.try_take(200));
  EXPECT_FALSE(a2_bytes.try_take(1));  // the address's half
  EXPECT_TRUE(b_bytes.try_take(450));
  EXPECT_EQ(table->bytes_held(), 950u);
  // Full: a line of an address that would hold less cuts off the longest line
  // of the address holding the most.
  EXPECT_TRUE(c_bytes.try_take(100));
  EXPECT_FALSE(a1->serve());
  EXPECT_EQ(table->bytes_held(), 750u);
  a1_bytes.give_back(300);  // counted out with its place already
  EXPECT_EQ(table->bytes_held(), 750u);
  EXPECT_TRUE(c_bytes.try_take(240));
  // The address holding the most would hold more still: nothing gives way.
  EXPECT_FALSE(b_bytes.try_take(20));
  EXPECT_TRUE(a2->serve() && b->serve());
  // Served lines are never cut off; a place that goes takes its bytes along.
  b.reset();
  EXPECT_EQ(table->bytes_held(), 540u);
  EXPECT_TRUE(c_bytes.try_take(20));
}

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
