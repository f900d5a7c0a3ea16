#pragma once

// A handoff says when it waits for the handoff gate. An agent reader that has
// read half a line keeps the gate until the line is whole, so that the half it
// holds is published here and not lost to the successor, which reads only the
// rest; once a handoff waits, it keeps it at most kLineCompletionBound.

#include <chrono>

namespace orvel::daemon::agent {

inline constexpr std::chrono::milliseconds kLineCompletionBound{1000};

// Call with true before taking the gate exclusively, with false once it is taken.
void set_handoff_waiting(bool waiting);

}  // namespace orvel::daemon::agent
