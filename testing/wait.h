#pragma once
// Waiting in tests for a condition instead of sleeping a fixed time: the condition
// is polled until it holds or the (generous) deadline passes, so a test holds on a
// loaded machine and ends as soon as it can.
//
//   EXPECT_TRUE(test_support::wait_for([&] { return file_exists(path); }));

#include <chrono>
#include <functional>
#include <thread>

namespace orvel::test_support {

inline bool wait_for(const std::function<bool()>& condition,
                     std::chrono::milliseconds timeout = std::chrono::seconds(60),
                     std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace orvel::test_support
