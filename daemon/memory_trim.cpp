#include "daemon/memory_trim.h"

#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "daemon/crash.h"

namespace orvel::daemon {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kQuietFor = std::chrono::seconds(1);

struct Trimmer {
  std::mutex mu;
  std::condition_variable wake;
  std::optional<Clock::time_point> due;  // under mu
  bool started = false;                  // under mu

  [[noreturn]] void run() {
    set_thread_name("orvel-trim");
    std::unique_lock lock(mu);
    for (;;) {
      wake.wait(lock, [&] { return due.has_value(); });
      // Later requests move the moment on.
      while (due && Clock::now() < *due) wake.wait_until(lock, *due);
      due.reset();
      lock.unlock();
      ::malloc_trim(0);
      lock.lock();
    }
  }
};

Trimmer& trimmer() {
  static Trimmer* t = new Trimmer;  // lives as long as its thread
  return *t;
}

}  // namespace

void request_memory_trim() {
  Trimmer& t = trimmer();
  std::lock_guard lock(t.mu);
  t.due = Clock::now() + kQuietFor;
  if (!t.started) {
    try {
      std::thread([&t] { t.run(); }).detach();
      t.started = true;
    } catch (const std::system_error&) {
      return;  // no thread now: the next request tries again
    }
  }
  t.wake.notify_one();
}

}  // namespace orvel::daemon
