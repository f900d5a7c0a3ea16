#include "task-transfer/peer/liveness.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace orvel::transfer_peer {
namespace {

using namespace std::chrono_literals;
using Clock = StreamSilence::Clock;

// A stream sampled every second: what waits on the other end at second t,
// and the second it last answered. The first second the rule calls it gone.
struct Story {
  const char* name;
  std::function<bool(int)> waiting;
  std::function<int(int)> heard;
  std::optional<int> gone_at;
};

TEST(StreamSilence, AStreamIsGoneOnlyWhenWhatWaitsGoesUnanswered45s) {
  const auto every = [](int period) { return [period](int t) { return t - t % period; }; };
  const Story stories[] = {
      {"idle, nothing asked", [](int) { return false; }, [](int) { return -100; }, std::nullopt},
      {"silent from the start", [](int) { return true; }, [](int) { return -1; }, 45},
      {"answers stop at 10 s", [](int) { return true; }, [](int t) { return std::min(t, 10); }, 55},
      {"closed window, its probes answered every 4 s", [](int) { return true; }, every(4), std::nullopt},
      {"an outage of 40 s, then answers", [](int) { return true; },
       [&](int t) { return t < 40 ? -1 : every(4)(t); }, std::nullopt},
      {"answers again only after 45 s", [](int) { return true; }, [](int t) { return t < 46 ? -1 : t; }, 45},
      {"nothing waits for a while: the count starts again", [](int t) { return t < 30 || t >= 40; },
       [](int) { return -1; }, 85},
  };
  const auto start = Clock::now();
  for (const Story& story : stories) {
    SCOPED_TRACE(story.name);
    StreamSilence silence;
    std::optional<int> gone;
    for (int t = 0; t <= 200 && !gone; ++t) {
      const StreamSilence::Sample sample{start + std::chrono::seconds(t), story.waiting(t),
                                         start + std::chrono::seconds(story.heard(t))};
      if (silence.gone(sample)) gone = t;
    }
    EXPECT_EQ(gone, story.gone_at);
  }
}

}  // namespace
}  // namespace orvel::transfer_peer
