#include "daemon/session/exit_cleanup.h"

#include <asio/this_coro.hpp>

#include <mutex>

#include <fmt/format.h>

#include "daemon/log.h"
#include "daemon/recovery/client.h"
#include "daemon/session/mirror.h"
#include "daemon/session/reaper.h"
#include "daemon/session/test_hooks.h"
#include "daemon/state.h"
#include "os/async/task.h"

namespace orvel::daemon::session {
namespace {

using namespace std::chrono_literals;

constexpr auto kExitPollInterval = 10ms;

const std::string_view kTarget = log_target::output;

// The exit clean-up takes the handoff gate and the registration lock, which a
// Kill holds while it waits for this very reader to stop: a retire request ends
// the wait instead (nothing returned), so the two never wait on each other.
template <class Guard, class Take>
asio::awaitable<std::optional<Guard>> lock_unless_retired(Take take, ReaderControl control, SessionPtr session) {
  struct Slot {
    std::mutex mu;
    std::optional<Guard> guard;
    bool abandoned = false;
  };
  auto slot = std::make_shared<Slot>();
  auto wake = control->wake;
  const auto executor = co_await asio::this_coro::executor;
  const async::TaskHandle taker =
      async::spawn(executor, [take = std::move(take), slot, wake]() mutable -> asio::awaitable<void> {
        auto guard = co_await take();
        {
          std::lock_guard lock(slot->mu);
          if (!slot->abandoned) slot->guard.emplace(std::move(guard));
        }
        wake->notify_one();
      });
  for (;;) {
    {
      std::lock_guard lock(slot->mu);
      if (slot->guard) co_return std::move(slot->guard);
      if (control->retire_requested.load() || session->is_retired()) {
        slot->abandoned = true;
        taker.abort();
        co_return std::nullopt;
      }
    }
    co_await wake->wait();
  }
}

asio::awaitable<std::int32_t> collect_exit_code(const SessionPtr& session, const std::string& id) {
  // The terminal can close a moment before its child becomes reapable: wait a
  // little; a status a List already collected counts; a child still running
  // goes to the reaper. An unknown status is -1, never 0.
  const auto deadline = Clock::now() + kExitReapWait;
  for (;;) {
    std::optional<ReapHandle> to_reaper;
    std::int32_t pid = 0;
    {
      auto guard = co_await session->pty_lock.lock();
      if (auto code = session->poll_child_exit_locked()) co_return *code;
      PtyChild& child = session->pty.child;
      pid = child.pid;
      const bool owned = child.identity.kind == ChildIdentity::Kind::Spawned && !child.released && child.pid >= 2;
      if (!owned) {
        log_warn(kTarget, "[stream] exit status of session {} (pid {}) is unknown to this daemon; reporting -1", id,
                 pid);
        co_return -1;
      }
      if (Clock::now() >= deadline) {
        child.released = true;
        to_reaper = ReapHandle{};
        to_reaper->pid = child.pid;
        to_reaper->start = child.identity.start;
      }
    }
    if (to_reaper) {
      log_warn(kTarget,
               "[stream] child of session {} (pid {}) still runs after its terminal closed; handing it to the reaper "
               "and reporting -1",
               id, pid);
      co_await hand_to_reaper_until_tracked(std::move(*to_reaper));
      co_return -1;
    }
    co_await async::sleep_for(kExitPollInterval);
  }
}

}  // namespace

asio::awaitable<void> run_exit_cleanup(DaemonState& daemon, const SessionPtr& session, const std::string& id,
                                       const ReaderControl& control, std::uint64_t chunks) {
  const auto retired = [&] { return control->retire_requested.load() || session->is_retired(); };
  const auto stop = [&](std::string_view line) {
    if (!line.empty()) log_info(kTarget, "{}", line);
    mark_reader_stopped(control);
  };
  // 1.
  const bool current = co_await session->is_current_reader_control(control);
  if (retired() || !current) {
    stop(fmt::format("[stream] stopped reader skipped exit cleanup session={} chunks={}", id, chunks));
    co_return;
  }
  // 2.
  auto take_gate = [&gate = daemon.handoff_gate.lock] { return gate.lock_shared(); };
  auto gate = co_await lock_unless_retired<async::RwLock::Guard>(std::move(take_gate), control, session);
  if (!gate) {
    stop(fmt::format("[stream] reader retired before serialized exit cleanup session={} chunks={}", id, chunks));
    co_return;
  }
  if (daemon.handoff_gate.committed) {
    stop({});
    co_return;
  }
  // 3-4.
  auto take_registration = [&sessions = daemon.sessions, id = id] { return sessions.lock_registration(id); };
  auto registration =
      co_await lock_unless_retired<RegistrationGuard>(std::move(take_registration), control, session);
  if (!registration) {
    stop(fmt::format("[stream] reader retired before serialized exit cleanup session={} chunks={}", id, chunks));
    co_return;
  }
  const bool still_current = co_await session->is_current_reader_control(control);
  if (retired() || !still_current) {
    stop(fmt::format("[stream] reader retired before serialized exit cleanup session={} chunks={}", id, chunks));
    co_return;
  }
  // 5.
  const std::int32_t code = co_await collect_exit_code(session, id);
  // 6.
  std::optional<std::string> resume_id;
  {
    auto guard = co_await session->state_lock.lock();
    if (session->state.provider == AgentProvider::Codex) {
      auto read = detection::read_codex_resume_id(session->state.main.terminal(), session->state.detector);
      if (!read) {
        log_warn(kTarget, "[stream] failed to read codex resume session id for {}: {}", id, read.error().message());
      } else if (*read) {
        resume_id = std::string(**read);
      }
    }
  }
  // 7.
  if (daemon.sessions.handoff_in_flight()) {
    log_info(kTarget, "[stream] session={} exited during a handoff transfer; deferring its Exit to the transfer outcome",
             id);
    for (;;) {
      auto interest = daemon.sessions.handoff_state_changed().prepare();
      if (!daemon.sessions.handoff_in_flight()) break;
      co_await interest.wait();
    }
  }
  // 8.
  {
    auto table = co_await daemon.sessions.lock();
    if (!table.remove_if_same(id, session)) {
      log_info(kTarget, "[stream] current session changed before exit cleanup session={} chunks={}", id, chunks);
      mark_reader_stopped(control);
      co_return;
    }
  }
  // 9. Announced now (its readers wait for it), written below once the locks are released.
  std::optional<recovery::AnnouncedArchive> archive;
  if (auto captured = co_await session->capture_attempt_archive(id)) {
    archive = recovery::announce_attempt_archive(daemon.recovery, std::move(*captured));
  }
  // 10-11.
  const Event exit{Event::Exit{id, code, std::move(resume_id), false}};
  broadcast(daemon, exit);
  co_await test_pause(std::nullopt, "ORVEL_DAEMON_TEST_NATURAL_EXIT_FINALIZE_PAUSE_MS");
  // 12.
  co_await recovery::end_session(daemon.recovery, id);
  // 13. The entry leaves the registry with its subscribers: a later session of
  // this id starts with a fresh one.
  const auto entry = co_await daemon.fanout.remove(id);
  if (entry) co_await publish_session_end(*session, id, *entry, exit);
  // 14-15.
  co_await daemon.clients.remove_session(id);
  co_await daemon.viewers.remove(id);
  // 16.
  log_info(kTarget, "[stream] exit session={} code={} chunks={}", id, code, chunks);
  registration->guard.unlock();
  gate->unlock();
  if (archive) {
    if (auto written = co_await std::move(*archive).write(); !written) {
      log_warn(kTarget, "[attempt-archive] final capture failed: {}", written.error());
    }
  }
  mark_reader_stopped(control);
  log_info(kTarget, "[stream] end session={} chunks={}", id, chunks);
}

}  // namespace orvel::daemon::session
