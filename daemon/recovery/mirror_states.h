#pragma once

// How much of an open session the recovery service has, and what moves it:
// one table of allowed transitions, read by the client's one transition
// function (RecoveryClient::mirror_event).

#include <optional>
#include <string_view>

namespace orvel::daemon::recovery {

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

// Its commands are superseded meanwhile: the seed holds them.
inline bool waits_for_seed(Mirror mirror) { return mirror == Mirror::NeedsSeed || mirror == Mirror::Seeding; }

std::string_view mirror_name(Mirror mirror);
std::string_view mirror_event_name(MirrorEvent event);

}  // namespace orvel::daemon::recovery
