#include "daemon/recovery/client.h"
#include "daemon/recovery/client_internal.h"

#include <asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include "daemon/log.h"
#include "os/async/oneshot.h"
#include "os/path_id.h"

// Request operations (start, snapshot): queued for the running service,
// waiting while one starts, then up to 20 s for the answer.

namespace orvel::daemon::recovery {

using namespace asio::experimental::awaitable_operators;
using detail::debug_id;
using detail::Overloaded;
using detail::unsafe_start_text;

// ---------------------------------------------------------------- the two kinds of operation

asio::awaitable<Reply> RecoveryClient::send_recovery_request(Command command) {
  auto queued = co_await queue_request(std::move(command), 0);
  if (!queued) co_return std::unexpected(std::move(queued.error()));
  co_return co_await await_reply(std::move(*queued));
}

asio::awaitable<std::expected<QueuedRequest, std::string>> RecoveryClient::queue_request(Command command, int attempt) {
  using Result = std::expected<QueuedRequest, std::string>;
  if (!options_.sidecar) co_return Result(std::unexpect, kUnavailable);
  for (;; ++attempt) {
    WorkerHandle handle = co_await start_recovery_service();
    if (!handle) {
      log_warn(log_target::recovery, "recovery request could not ensure sender on attempt {}", attempt);
      co_return Result(std::unexpect, kUnavailable);
    }
    auto channel = async::oneshot<Reply>();
    WorkerMessage message{Request{command, std::move(channel.first)}};
    // Taken before it is queued: every end queued before the mark is ahead of it.
    std::uint64_t mark = 0;
    {
      std::lock_guard lock(mu_);
      mark = ended_.take_mark();
    }
    if (!co_await handle->send(std::move(message))) {
      co_await retire_recovery_worker(handle, true);
      if (attempt == 1) co_return Result(std::unexpect, "recovery worker stopped before request send");
      continue;
    }
    QueuedRequest queued{std::move(command), std::move(handle), std::nullopt, attempt};
    queued.mark = mark;
    queued.reply.emplace(std::move(channel.second));
    co_return Result(std::move(queued));
  }
}

asio::awaitable<Reply> RecoveryClient::await_reply(QueuedRequest queued) {
  auto answer = co_await (queued.reply->recv() || async::sleep_for(kReplyTimeout));
  std::string failure;
  if (answer.index() == 1) {
    failure = "recovery worker did not reply in time";
  } else if (auto& received = std::get<0>(answer); !received) {
    failure = "recovery worker stopped before reply";
  } else if (Reply& reply = *received; reply) {
    {
      std::lock_guard lock(mu_);
      // A start handed to a service being started tells nothing of which took the ends.
      if (queued.handle) ended_.taken(queued.handle->generation, queued.mark);
    }
    co_return std::move(reply);
  } else {
    failure = reply.error();
  }
  // A start's answer is not worth a service: its time-out (the service busy,
  // not stuck: the worker bounds each round trip) leaves the session to a seed.
  const bool timed_out = answer.index() == 1;
  if (queued.handle && (queued.retry || !timed_out)) co_await retire_recovery_worker(queued.handle, !timed_out);
  if (queued.attempt == 1 || !queued.retry) co_return std::unexpected(std::move(failure));
  auto again = co_await queue_request(std::move(queued.command), 1);
  if (!again) co_return std::unexpected(std::move(again.error()));
  co_return co_await await_reply(std::move(*again));
}

// ---------------------------------------------------------------- operations

asio::awaitable<std::expected<void, std::string>> RecoveryClient::start_session(std::string session_id,
                                                                                std::uint16_t cols, std::uint16_t rows,
                                                                                bool resume_from_disk) {
  PendingStart pending = co_await queue_start_session(std::move(session_id), cols, rows, resume_from_disk);
  co_return co_await finish_start_session(std::move(pending));
}

asio::awaitable<PendingStart> RecoveryClient::queue_start_session(std::string session_id, std::uint16_t cols,
                                                                  std::uint16_t rows, bool resume_from_disk) {
  PendingStart pending{session_id, SessionSize{cols, rows}, 0, std::nullopt, {}};
  if (!os::is_safe_path_id(session_id)) {
    pending.early = std::unexpected(unsafe_start_text(session_id));
    co_return pending;
  }
  Command command{StartSession{std::move(session_id), cols, rows, resume_from_disk}};
  auto channel = async::oneshot<Reply>();
  WorkerMessage item{Request{command, std::move(channel.first)}};
  Placement placement{Placed::Gone};
  std::optional<StartTicket> start;
  std::uint64_t mark = 0;
  {
    // Placed without waiting, past the bounds (one a session): a Spawn never
    // waits for room or for a service being started.
    std::lock_guard lock(mu_);
    // A new life of the id: an end of its last one not yet taken is not sent again.
    ended_.forget(pending.session_id);
    if (!shut_down()) {
      pending.epoch = next_epoch_++;
      OpenSession& s = open_[pending.session_id];
      s = OpenSession{};
      s.start_epoch = pending.epoch;
      s.size = pending.size;
    }
    mark = ended_.take_mark();
    if (options_.sidecar) placement = place(item, true);
    start = std::exchange(pending_start_, std::nullopt);
  }
  if (start) launch_start(std::move(*start));
  if (placement.placed == Placed::Queued) {
    // A start that fails is made good by a seed: no retry.
    QueuedRequest queued{std::move(command), std::move(placement.worker), std::nullopt, 0, false};
    queued.mark = mark;
    queued.reply.emplace(std::move(channel.second));
    pending.queued.emplace(std::move(queued));
  } else {
    if (options_.sidecar) log_warn(log_target::recovery, "recovery request could not ensure sender on attempt 0");
    pending.early = std::unexpected(std::string(kUnavailable));
    start_failed(pending);
  }
  co_return pending;
}

asio::awaitable<std::expected<void, std::string>> RecoveryClient::finish_start_session(PendingStart pending) {
  using Result = std::expected<void, std::string>;
  if (!pending.queued) co_return std::move(pending.early);
  auto reply = co_await await_reply(std::move(*pending.queued));
  Result result;
  if (!reply) {
    result = Result(std::unexpect, reply.error());
  } else if (const auto* error = std::get_if<ErrorAnswer>(&reply->value)) {
    result = Result(std::unexpect, error->message);
  } else if (!std::holds_alternative<OkAnswer>(reply->value)) {
    result = Result(std::unexpect, fmt::format("unexpected recovery response to StartSession: {}", debug_text(*reply)));
  }
  if (!result) {
    start_failed(pending);
    co_return result;
  }
  start_answered(pending);
  co_return result;
}

void RecoveryClient::finish_start_later(PendingStart pending, std::string what) {
  auto finish = [this, pending = std::move(pending), what = std::move(what)]() mutable -> asio::awaitable<void> {
    auto started = co_await finish_start_session(std::move(pending));
    if (!started) log_warn(log_target::recovery, "{}: {}", what, started.error());
  };
  answers_.spawn(executor_, [](auto f) -> asio::awaitable<void> { co_await f(); }(std::move(finish)));
}

asio::awaitable<std::expected<std::optional<Snapshot>, std::string>> RecoveryClient::get_snapshot(
    std::string session_id) {
  using Result = std::expected<std::optional<Snapshot>, std::string>;
  if (!os::is_safe_path_id(session_id)) {
    co_return Result(std::unexpect,
                     fmt::format("refusing to send unsafe session id {} to the recovery worker", debug_id(session_id)));
  }
  if (!options_.sidecar) co_return read_snapshot_file(options_.snapshot_dir, session_id);
  Command command{GetSnapshot{session_id}};
  auto reply = co_await send_recovery_request(std::move(command));
  if (!reply) {
    // A service that cannot answer now (down, dying, in back-off): the file
    // is what it would have answered for a session it does not run.
    auto file = file_unless_ended(session_id);
    if (file) co_return file;
    co_return Result(std::unexpect, reply.error());
  }
  co_return std::visit(
      Overloaded{
          [&](Snapshot& s) -> Result {
            if (s.session_id != session_id) {
              return Result(std::unexpect,
                            fmt::format("recovery snapshot response mismatched session: expected {}, got {}",
                                        debug_id(session_id), debug_id(s.session_id)));
            }
            return std::optional<Snapshot>(std::move(s));
          },
          [&](NotFoundAnswer&) -> Result { return file_unless_ended(session_id); },
          [&](ErrorAnswer& e) -> Result { return Result(std::unexpect, e.message); },
          [&](OkAnswer&) -> Result { return Result(std::unexpect, "unexpected recovery response to GetSnapshot"); },
      },
      reply->value);
}


}  // namespace orvel::daemon::recovery
