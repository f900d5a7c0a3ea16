// The companion channel on a socketpair: the frames the desktop reads, which
// events are dropped, replaced or refused, and the bytes it holds while the
// desktop does not read.

#include "task-transfer/control/companion_channel.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "json/value.h"
#include "os/fd.h"
#include "testing/transfer_harness.h"
#include "testing/wait.h"

namespace orvel::transfer_control {
namespace {

using transfer_protocol::ControlEvent;
using transfer_protocol::ServerFrame;
using Event = ControlEvent::CompanionEvent;

Event snapshot(std::string task, std::uint64_t order, std::string generation = "g1", std::size_t html = 10) {
  return Event{"beta", task, generation, order,
               ServerFrame{ServerFrame::CompanionSnapshot{task, "c1", "r1", {}, std::string(html, 'x'), std::nullopt,
                                                          {}, std::nullopt}}};
}
Event result(std::string task, std::uint64_t order, std::string generation = "g1") {
  return Event{"beta", task, generation, order,
               ServerFrame{ServerFrame::CompanionEventResult{task, std::nullopt, std::nullopt, "e1", true,
                                                             std::nullopt, std::nullopt, std::nullopt}}};
}

// The desktop's end: frames as (length, JSON).
class Desktop {
 public:
  Desktop() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    node_ = os::Fd(fds[0]);
    desk_ = os::Fd(fds[1]);
  }
  os::Fd node_end() { return std::move(node_); }

  // The next frame's JSON (checked to be as long as its prefix says).
  json::Value frame() {
    std::string head = read_exactly(4);
    const std::uint32_t n = std::uint32_t(std::uint8_t(head[0])) << 24 | std::uint32_t(std::uint8_t(head[1])) << 16 |
                            std::uint32_t(std::uint8_t(head[2])) << 8 | std::uint8_t(head[3]);
    return test_support::parse_line(read_exactly(n));
  }
  // Bytes ready now, without waiting.
  std::size_t pending() {
    char buf[65536];
    const ssize_t n = ::recv(desk_.get(), buf, sizeof buf, MSG_DONTWAIT | MSG_PEEK);
    return n > 0 ? std::size_t(n) : 0;
  }

 private:
  std::string read_exactly(std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(desk_.get(), out.data() + got, n - got, 0);
      if (r <= 0) {
        ADD_FAILURE() << "the channel closed";
        return out;
      }
      got += std::size_t(r);
    }
    return out;
  }
  os::Fd node_, desk_;
};

std::string refusal_text(const std::optional<ControlEvent>& refusal) {
  if (!refusal) return "";
  const auto* c = std::get_if<Event>(&refusal->value);
  const auto* e = c ? std::get_if<ServerFrame::CompanionError>(&c->frame.value) : nullptr;
  if (!e || e->code != "companion_ipc_saturated") return "not a saturation frame";
  return e->message;
}

TEST(CompanionChannel, FramesReachTheDesktopAndStaleOnesDoNot) {
  Desktop desktop;
  auto channel = CompanionIpcHandle::start(desktop.node_end());
  // The first event of a key at order 0 is stale (nothing was ever above it).
  EXPECT_FALSE(channel->admit(snapshot("t0", 0)));
  EXPECT_FALSE(channel->admit(snapshot("t1", 7)));
  const json::Value first = desktop.frame();
  EXPECT_EQ(test_support::string_member(first, "type"), "companion_event");
  EXPECT_EQ(test_support::string_member(first, "task_id"), "t1");
  EXPECT_EQ(first.find("generation_order")->as_u64(), 7u);
  EXPECT_EQ(test_support::string_member(*first.find("frame"), "type"), "companion_snapshot");

  // Older orders, and the same order under another generation, are dropped.
  EXPECT_FALSE(channel->admit(snapshot("t1", 6)));
  EXPECT_FALSE(channel->admit(snapshot("t1", 7, "other")));
  // Retired: dropped at its order, back at a higher one.
  channel->retire("beta", "t1", "g1");
  EXPECT_FALSE(channel->admit(result("t1", 7)));
  EXPECT_FALSE(channel->admit(result("t1", 8, "g2")));
  const json::Value again = desktop.frame();
  EXPECT_EQ(again.find("generation_order")->as_u64(), 8u);
  EXPECT_EQ(test_support::string_member(*again.find("frame"), "type"), "companion_event_result");
  EXPECT_TRUE(test_support::wait_for([&] { return channel->retained_bytes() == 0; }));
  EXPECT_EQ(desktop.pending(), 0u);

  // Only companion frames travel here.
  Event other{"beta", "t1", "g2", 8, ServerFrame{ServerFrame::CompanionSnapshotChunk{}}};
  EXPECT_EQ(refusal_text(channel->admit(std::move(other))), "companion IPC accepts only companion frames");
  EXPECT_EQ(refusal_text(channel->admit(snapshot("t1", 9, "g2", 67108864))),
            "companion IPC event exceeds its retained byte limit");
}

// A desktop that stops reading: the queue stays within its bounds, state
// frames of a key replace each other at the tail, a newer order clears the
// key's older state frames, and 1,024 keys fill the registry.
TEST(CompanionChannel, ADesktopThatStopsReadingHoldsOnlyTheBoundedQueue) {
  Desktop desktop;
  auto channel = CompanionIpcHandle::start(desktop.node_end());
  // Fill the socket and the writer's frame: 1 MiB snapshots until one waits.
  std::uint64_t order = 1;
  while (channel->queued() == 0 || desktop.pending() == 0) {
    ASSERT_FALSE(channel->admit(snapshot("fill", order++, "g1", 1 << 20)));
    ASSERT_LT(order, 1000u) << "the writer never blocked";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(test_support::wait_for([&] { return channel->queued() == 1; }));

  // Back-to-back snapshots of one key take one slot; after a reliable frame
  // the older one goes and the newer one follows that frame.
  const std::size_t before = channel->queued();
  EXPECT_FALSE(channel->admit(snapshot("a", 1)));
  EXPECT_FALSE(channel->admit(snapshot("a", 1)));
  EXPECT_EQ(channel->queued(), before + 1);
  EXPECT_FALSE(channel->admit(result("b", 1)));
  EXPECT_FALSE(channel->admit(snapshot("a", 1)));
  EXPECT_EQ(channel->queued(), before + 2);
  // A newer order of "a" drops its older snapshot but keeps reliable frames.
  EXPECT_FALSE(channel->admit(result("a", 1)));
  EXPECT_FALSE(channel->admit(snapshot("a", 2)));
  EXPECT_EQ(channel->queued(), before + 3);  // b's result, a's result, a's snapshot of order 2

  // Admits events of new keys until one is refused with `text`; every
  // refusal before it is another bound's.
  const auto until_refused = [&](auto make, std::string_view text) {
    for (int i = 0; i < 1100; ++i) {
      const std::string got = refusal_text(channel->admit(make(i)));
      EXPECT_LE(channel->retained_bytes(), kCompanionRetainedLimit);
      if (got == text) return true;
    }
    return false;
  };
  // 64 state frames at most.
  EXPECT_TRUE(until_refused([](int i) { return snapshot("s" + std::to_string(i), 1); }, "companion IPC queue is full"));
  // 64 MiB of estimated bytes at most (a reliable frame counts some 200 KB).
  EXPECT_TRUE(until_refused([](int i) { return result("r" + std::to_string(i), 1); },
                            "companion IPC queue exceeds its retained byte limit"));
  // 1,024 keys, none retired: a new key is refused.
  EXPECT_TRUE(until_refused([](int i) { return result("k" + std::to_string(i), 1); },
                            "companion IPC generation registry is full"));
  // A retired key (with its queued frames) makes room for a new one; the
  // evicted key's order (2) becomes the floor below which new keys are stale.
  const std::size_t queued = channel->queued();
  channel->retire("beta", "a", "g1");
  EXPECT_EQ(channel->queued(), queued - 2);
  EXPECT_FALSE(channel->admit(result("fresh", 3)));
  EXPECT_EQ(channel->queued(), queued - 1);
  EXPECT_EQ(refusal_text(channel->admit(result("late", 3))), "companion IPC generation registry is full");
  EXPECT_FALSE(channel->admit(result("later", 2)));  // at the floor: dropped quietly
}

// A desktop that stops reading while a companion of some 20 MiB a frame
// changes, with error frames between its snapshots: the channel holds the
// frame being written, the latest snapshot and the small frames, refuses
// nothing, and the desktop reading again gets every error in order and then
// the latest snapshot.
TEST(CompanionChannel, ASnapshotAfterAnErrorFrameReplacesTheQueuedOne) {
  Desktop desktop;
  auto channel = CompanionIpcHandle::start(desktop.node_end());
  constexpr std::size_t kLarge = 20 << 20;
  const auto error = [](std::uint64_t n) {
    return Event{"beta", "t1", "g1", 1,
                 ServerFrame{ServerFrame::CompanionError{"t1", "read_failed", "error " + std::to_string(n),
                                                         std::nullopt}}};
  };
  ASSERT_FALSE(channel->admit(snapshot("t1", 1, "g1", kLarge)));
  ASSERT_TRUE(test_support::wait_for([&] { return channel->queued() == 0 && desktop.pending() > 0; }));
  for (std::uint64_t n = 0; n < 4; ++n) {
    EXPECT_EQ(refusal_text(channel->admit(snapshot("t1", 1, "g1", kLarge + n + 1))), "") << n;
    EXPECT_EQ(refusal_text(channel->admit(error(n))), "") << n;
    EXPECT_EQ(channel->queued(), n + 2);  // the errors so far and one snapshot
  }
  EXPECT_EQ(refusal_text(channel->admit(snapshot("t1", 1, "g1", kLarge + 9))), "");
  EXPECT_LT(channel->retained_bytes(), 3 * kLarge);

  EXPECT_EQ(test_support::string_member(*desktop.frame().find("frame"), "html").size(), kLarge);
  for (std::uint64_t n = 0; n < 4; ++n) {
    EXPECT_EQ(test_support::string_member(*desktop.frame().find("frame"), "message"), "error " + std::to_string(n));
  }
  EXPECT_EQ(test_support::string_member(*desktop.frame().find("frame"), "html").size(), kLarge + 9);
  EXPECT_TRUE(test_support::wait_for([&] { return channel->retained_bytes() == 0; }));
  EXPECT_EQ(desktop.pending(), 0u);
}

TEST(CompanionChannel, WithoutADescriptorFramesAreDiscarded) {
  auto channel = disabled_companion_channel();
  EXPECT_FALSE(channel->admit(snapshot("t1", 1)));
  EXPECT_TRUE(test_support::wait_for([&] { return channel->queued() == 0 && channel->retained_bytes() == 0; }));
}

TEST(CompanionChannel, TheDescriptorMustBeAStreamSocket) {
  EXPECT_EQ(open_companion_fd("abc").error(), "invalid ORVEL_TRANSFER_COMPANION_FD: invalid digit found in string");
  EXPECT_EQ(open_companion_fd("").error(), "invalid ORVEL_TRANSFER_COMPANION_FD: cannot parse integer from empty string");
  EXPECT_FALSE(open_companion_fd("-1"));
  EXPECT_FALSE(open_companion_fd("99999999999"));
  auto pipe = os::make_pipe();
  ASSERT_TRUE(pipe);
  const int read_end = pipe->read.release();
  EXPECT_FALSE(open_companion_fd(std::to_string(read_end)));  // not a socket: closed
  EXPECT_LT(::fcntl(read_end, F_GETFD), 0);
}

}  // namespace
}  // namespace orvel::transfer_control
