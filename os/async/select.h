#pragma once

// Waits for whichever of two sources is ready first. Each source is a poll: a
// call that returns a result when the source has one now (a value, or the
// news that it has closed) and nothing otherwise. Both sources wake one shared
// Notify whenever they may have become ready (BoundedReceiver::set_waker,
// ChannelReceiver::set_waker). When both are ready the one polled first wins;
// which one that is is drawn at random on every poll, so neither starves.
//
//   auto wake = std::make_shared<Notify>();
//   a.set_waker(wake); b.set_waker(wake);
//   auto got = co_await select(*wake, [&] { return poll(a); }, [&] { return poll(b); });
//   if (got.index() == 0) ... std::get<0>(got)

#include <optional>
#include <random>
#include <type_traits>
#include <utility>
#include <variant>

#include "os/async/notify.h"

namespace orvel::async {

// One random bit per call, from a generator of the calling thread: which of
// two ready sources goes first (for a wait that select cannot express).
inline bool coin() {
  thread_local std::minstd_rand gen{std::random_device{}()};
  return (gen() & 1u) != 0;
}

template <typename PollA, typename PollB>
auto select(Notify& wake, PollA poll_a, PollB poll_b)
    -> asio::awaitable<std::variant<typename std::invoke_result_t<PollA&>::value_type,
                                    typename std::invoke_result_t<PollB&>::value_type>> {
  using A = typename std::invoke_result_t<PollA&>::value_type;
  using B = typename std::invoke_result_t<PollB&>::value_type;
  using Out = std::variant<A, B>;
  for (;;) {
    // Interest first: a wake-up between the polls and the wait is kept.
    auto interest = wake.prepare();
    if (coin()) {
      if (std::optional<A> a = poll_a()) co_return Out(std::in_place_index<0>, std::move(*a));
      if (std::optional<B> b = poll_b()) co_return Out(std::in_place_index<1>, std::move(*b));
    } else {
      if (std::optional<B> b = poll_b()) co_return Out(std::in_place_index<1>, std::move(*b));
      if (std::optional<A> a = poll_a()) co_return Out(std::in_place_index<0>, std::move(*a));
    }
    co_await interest.wait();
  }
}

}  // namespace orvel::async
