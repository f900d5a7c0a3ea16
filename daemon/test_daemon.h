#pragma once

// In-process tests of the daemon's commands: a daemon state of their own with
// no directory behind it, served by a runtime of four loops, as the daemon is.

#include <asio/awaitable.hpp>

#include "daemon/state.h"
#include "os/async/task.h"
#include "testing/async_run.h"

namespace orvel::daemon {

struct InProcessDaemon {
  InProcessDaemon() : runtime(4, async::Runtime::Layout::loop_per_thread) {
    runtime.start("test-rt");
    state.executor = runtime.executor();
  }
  ~InProcessDaemon() { runtime.stop(); }

  // Runs a coroutine on the runtime and waits for it.
  void run(asio::awaitable<void> body) { test_support::run_until_done(runtime.executor(), std::move(body)); }

  async::Runtime runtime;
  DaemonState state{"/nonexistent", "/nonexistent/daemon.pid", "/nonexistent/s.sock", nullptr, {}};
};

}  // namespace orvel::daemon
