#pragma once

// How much of an open session the recovery service has, and what moves it:
// one table of allowed transitions, read by the client's one transition
// function (RecoveryClient::mirror_event).

#include <chrono>
#include <optional>
#include <string_view>

namespace orvel::daemon::recovery {

using namespace std::chrono_literals;

enum class Mirror {
  Starting,   // its StartSession is on its way
  Mirrored,   // everything sent for it
  NeedsSeed,  // it missed some: the session's screen is to be given again
  Seeding,    // the screen was asked for; what comes meanwhile is in it
};

enum class MirrorEvent {
  StartAccepted,  // the service that took its StartSession still runs
  StartFailed,    // its StartSession failed, or went to a service since replaced
  Missed,         // a command of it was dropped on a full queue: the service fell behind
  Lost,           // a command of it was lost with its service, or found none to take it
  SeedAsked,      // its screen was asked for
  SeedQueued,     // its screen is on the service's queue, ahead of its later commands
  SeedRefused,    // its screen found no room or no service: asked again later
  SeedAbandoned,  // its screen could not be taken now: asked again later
};

// The state after `event`, or nothing when the event does not apply in
// `from` (it is then ignored: e.g. a drop of a session already waiting for its
// seed, which holds what was dropped).
std::optional<Mirror> mirror_after(Mirror from, MirrorEvent event);

// When a session may be given its screen again. A seed costs the whole screen
// and history (megabytes with a long one): a session is seeded again
// kReseedInterval after its last seed at the soonest, and twice as long each
// time it overflows the queue again within kSeedQuiet of its seed, up to
// kMaxReseedDelay, so that what its seeds cost falls while the service is
// behind. Commands lost with a service are not the session's doing: they do
// not make it wait longer.
inline constexpr auto kReseedInterval = 1s;
inline constexpr auto kMaxReseedDelay = 32s;
inline constexpr auto kSeedQuiet = 60s;

struct SeedPacing {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> last;  // its last seed
  Clock::duration delay{};                // after its last seed, when it overflows again
  Clock::time_point not_before{};

  void seeded(Clock::time_point now) { last = now; }
  // Its screen could not be taken now.
  void abandoned(Clock::time_point now) { not_before = now + kReseedInterval; }
  // It missed commands (`why`: Missed or Lost) at `now`.
  void missed(MirrorEvent why, Clock::time_point now);
};

// Its commands are superseded meanwhile: the seed holds them.
inline bool waits_for_seed(Mirror mirror) { return mirror == Mirror::NeedsSeed || mirror == Mirror::Seeding; }

std::string_view mirror_name(Mirror mirror);
std::string_view mirror_event_name(MirrorEvent event);

}  // namespace orvel::daemon::recovery
