#pragma once

// Memory freed after a load (ended sessions, a huge command line) is not given
// back to the system by malloc on its own: pages in the middle of an arena and
// the arenas of other threads stay with the process. A request trims the heap
// (malloc_trim) on a thread of its own once no request has come for a second,
// so that a burst of ends costs one trim at a quiet moment.

namespace orvel::daemon {

void request_memory_trim();

}  // namespace orvel::daemon
