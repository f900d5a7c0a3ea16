#include "daemon/session/mirror.h"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "daemon/log.h"
#include "daemon/recovery/client.h"
#include "daemon/state.h"
#include "os/async/blocking.h"
#include "os/path_id.h"

#include <atomic>
#include <span>
#include <thread>

namespace orvel::daemon::session {
namespace {

using namespace std::chrono_literals;

constexpr auto kStatusInterval = 500ms;
constexpr auto kSlowStage = 500ms;

// Publishes an event line to the session's subscribers (none when no entry).
asio::awaitable<void> deliver_to_entry(DaemonState& daemon, Session& session, const std::string& session_id,
                                       const Event& event) {
  auto entry = co_await daemon.fanout.entry(session_id);
  if (!entry) co_return;
  DeliverResult result;
  {
    auto guard = co_await entry->mutex.lock();
    if (!entry->has_subscribers()) co_return;
    auto line = serialize_event_line(event, 0, 0);
    if (!line) co_return;
    result = entry->deliver(*line);
  }
  emit_perf_records(result.records);
  if (result.resync) co_await resync_stalled_subscribers(session, session_id, entry);
}

void note_slow(std::optional<std::string_view>& slow, std::string_view stage, std::chrono::nanoseconds took) {
  if (!slow && took >= kSlowStage) slow = stage;
}

// Under the session's state lock, where its output and its mirrored commands
// meet: a copy of the main terminal goes to the recovery client, serialised
// later off the loops.
void give_seed_locked(DaemonState& daemon, Session& session, const std::string& session_id) {
  auto copy = session.state.main.clone();
  if (!copy) {
    log_warn(log_target::recovery, "[recovery] could not copy the screen of session {} for the recovery service: {}",
             session_id, copy.error().message());
    daemon.recovery->seed_abandoned(session_id);
    return;
  }
  (void)daemon.recovery->enqueue_seed(session_id, [terminal = std::move(*copy)]() mutable {
    recovery::SeedScreen screen;
    screen.cols = terminal.cols();
    screen.rows = terminal.rows();
    TransferSnapshot made = terminal.snapshot_for_transfer();
    if (made.snapshot) {
      screen.serialized = std::move(made.snapshot->vt);
      screen.cols = made.snapshot->cols;
      screen.rows = made.snapshot->rows;
      screen.cursor_row = made.snapshot->cursor_row;
      screen.cursor_col = made.snapshot->cursor_col;
      screen.cursor_visible = made.snapshot->cursor_visible;
    }
    return screen;
  });
}
}  // namespace

void broadcast(DaemonState& daemon, const Event& event) { daemon.events.send(event_to_json_string(event)); }

asio::awaitable<void> log_status_observation(Session& session, const std::string& session_id,
                                             std::string_view source) {
  if (!log_enabled(LogLevel::Debug, log_target::output)) co_return;
  std::string line;
  std::optional<std::string> failure;
  {
    auto guard = co_await session.state_lock.lock();
    StatePart& s = session.state;
    auto match = detection::evaluate_status_rules(s.main.view(), s.detector);
    auto rows = s.main.collect_screen_rows(8, false);
    if (!match) {
      failure = match.error().message();
    } else if (!rows) {
      failure = rows.error().message();
    } else {
      std::optional<AgentStatus> detected;
      std::string rule;
      if (*match) {
        detected = (*match)->status();
        rule = std::string((*match)->id());
      }
      line = format_headless_debug_line(session_id, source, s.provider,
                                        s.detector.cli_version ? s.detector.cli_version->text : std::string(),
                                        detected, rule, *rows);
    }
  }
  if (failure) {
    log_warn(log_target::output, "[headless-terminal-debug] failed to collect status observation for session {} from {}: {}",
             session_id, source, *failure);
  } else {
    log_debug(log_target::output, "{}", line);
  }
}

asio::awaitable<void> publish_status_change(DaemonState& daemon, Session& session, const std::string& session_id,
                                            AgentStatus status) {
  if (session.is_retired()) co_return;
  {
    auto guard = co_await session.state_lock.lock();
    auto& d = session.state.detection;
    if (status != d.current_status) {
      if (status == AgentStatus::Busy) d.last_notice.reset();
      d.current_status = status;
    }
  }
  if (session.is_retired()) co_return;
  std::optional<std::string> snippet;
  if (status != AgentStatus::Busy) {
    std::optional<std::string> failure;
    {
      auto guard = co_await session.state_lock.lock();
      auto extracted = detection::extract_waiting_prompt_snippet(session.state.main.view(), session.state.detector);
      if (extracted) {
        snippet = std::move(*extracted);
      } else {
        failure = extracted.error().message();
      }
    }
    if (failure) log_warn(log_target::output, "failed to extract waiting prompt for session {}: {}", session_id, *failure);
  }
  if (session.is_retired()) co_return;
  const Event event{Event::StatusChanged{session_id, status, std::move(snippet)}};
  broadcast(daemon, event);
  if (session.is_retired()) co_return;
  co_await deliver_to_entry(daemon, session, session_id, event);
}

asio::awaitable<void> publish_provider_notice(DaemonState& daemon, Session& session, const std::string& session_id,
                                              const detection::Notice& notice) {
  const auto provider = co_await session.agent_provider();
  std::optional<std::string> cli_version;
  {
    auto guard = co_await session.state_lock.lock();
    if (session.state.detector.cli_version) cli_version = session.state.detector.cli_version->text;
  }
  log_info(log_target::output, "[notice] session={} kind=quota-rejection scope={} rule={} text={}", session_id,
           notice.scope ? fmt::format("Some({})", json::debug_quote(*notice.scope)) : std::string("None"),
           notice.rule_id, json::debug_quote(notice.text));
  Event::ProviderNotice event;
  event.session_id = session_id;
  event.kind = NoticeKind::QuotaRejection;
  event.session_kind = SessionKind::Pty;
  event.agent_provider = provider;
  event.rule_id = notice.rule_id;
  event.scope = notice.scope;
  event.text = notice.text;
  event.cli_version = std::move(cli_version);
  broadcast(daemon, Event{std::move(event)});
}


asio::awaitable<std::optional<std::string_view>> mirror_output(DaemonState& daemon, Session& session,
                                                               const std::string& session_id, std::string_view chunk,
                                                               std::uint64_t chunk_number) {
  std::optional<std::string_view> slow;
  if (session.is_retired()) co_return slow;
  // The chunk counts as handed on however this ends (a retired session is
  // seeded no more).
  std::uint64_t fed = 0;
  struct Sent {
    Session& session;
    const std::uint64_t& fed;
    ~Sent() {
      if (fed != 0) session.recovery_sent.store(fed);
    }
  } sent{session, fed};
  auto entry = co_await daemon.fanout.entry(session_id);
  async::Mutex::Guard entry_guard;
  if (entry) entry_guard = co_await entry->mutex.lock();
  if (session.is_retired()) co_return slow;

  auto mirror_stage = begin_stage(StageDescription{.session_id = session_id,
                                                   .stage = "mirror_output",
                                                   .chunk = chunk_number,
                                                   .bytes = chunk.size()});
  std::vector<std::string> replies;
  vt::Result<std::optional<AgentStatus>> decision = std::optional<AgentStatus>{};
  std::optional<detection::Notice> notice;
  {
    const auto now = Clock::now();
    auto guard = co_await session.state_lock.lock();
    StatePart& s = session.state;
    s.main.feed(chunk);
    fed = session.recovery_fed.fetch_add(1) + 1;
    if (s.notice) {
      s.notice->feed(chunk);
      s.notice->take_replies();
    }
    s.last_output = now;
    const auto paste = s.main.mode(vt::mode::kBracketedPaste);
    session.input->bracketed_paste.store(paste && *paste, std::memory_order_release);
    session.input->output_chunks.fetch_add(1, std::memory_order_acq_rel);
    replies = s.main.take_replies();
    const bool force = s.provider != AgentProvider::Claude;
    decision = detection::refresh_session_status(s.detector, s.detection, s.main.view(), now, kStatusInterval, force);
    if (decision && s.notice) notice = detection::read_notice_window(s.detector, s.detection, s.notice->view(), now);
  }
  note_slow(slow, "mirror_output", mirror_stage.finish());
  if (session.is_retired()) co_return slow;

  DeliverResult delivered;
  if (entry) {
    bool sent = false;
    if (entry->has_subscribers()) {
      Event output{Event::Output{session_id, Bytes(chunk.begin(), chunk.end())}};
      if (auto line = serialize_event_line(output, chunk_number, chunk.size())) {
        delivered = entry->deliver(*line);
        sent = true;
      }
    }
    entry_guard.unlock();
    emit_perf_records(delivered.records);
    if (delivered.resync) co_await resync_stalled_subscribers(session, session_id, entry);
    // Writers free on this loop have written the line already; busy ones go
    // first all the same, so an echo reaches its client before the status,
    // recovery and next read of this chunk.
    if (sent && delivered.waiting) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }

  if (!decision) {
    log_error(log_target::output, "failed to mirror PTY output into headless terminal for session {}: {}", session_id,
              decision.error().message());
  } else {
    // Only a chunk that asks for replies looks for clients that give their own.
    if (!replies.empty() && co_await daemon.clients.has_clients(session_id)) replies.clear();
    for (auto& reply : replies) {
      if (!session.input->send_raw_input(std::move(reply))) {
        log_warn(log_target::output, "[stream] dropped terminal reply because input queue is closed session={}", session_id);
      }
    }
    auto detect_stage = begin_stage(StageDescription{.session_id = session_id,
                                                     .stage = "detect_status",
                                                     .chunk = chunk_number,
                                                     .bytes = chunk.size()});
    co_await log_status_observation(session, session_id, "mirror_output");
    if (*decision) co_await publish_status_change(daemon, session, session_id, **decision);
    if (notice) co_await publish_provider_notice(daemon, session, session_id, *notice);
    note_slow(slow, "detect_status", detect_stage.finish());
  }
  if (session.is_retired()) co_return slow;

  auto recovery_stage = begin_stage(StageDescription{.session_id = session_id,
                                                     .stage = "recovery_write",
                                                     .chunk = chunk_number,
                                                     .bytes = chunk.size()});
  recovery::mirror_output(daemon.recovery, session_id,
                          std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()));
  session.recovery_sent.store(fed);
  // A seed asked for while this chunk was between its feed and its command.
  if (session.recovery_seed_wanted.exchange(false)) {
    auto guard = co_await session.state_lock.lock();
    give_seed_locked(daemon, session, session_id);
  }
  note_slow(slow, "recovery_write", recovery_stage.finish());
  co_return slow;
}

asio::awaitable<void> give_recovery_seed(DaemonState& daemon, std::string session_id) {
  recovery::RecoveryClient* client = daemon.recovery;
  if (client == nullptr) co_return;
  auto session = co_await daemon.sessions.find(session_id);
  if (!session || session->is_retired()) {
    client->seed_abandoned(session_id);
    co_return;
  }
  auto guard = co_await session->state_lock.lock();
  if (session->is_retired()) {
    client->seed_abandoned(session_id);
    co_return;
  }
  // Asked first, then looked: either the output task sees the request after
  // its chunk's command, or this sees that command already handed on.
  session->recovery_seed_wanted.store(true);
  if (session->recovery_sent.load() != session->recovery_fed.load()) co_return;
  if (session->recovery_seed_wanted.exchange(false)) give_seed_locked(daemon, *session, session_id);
}

asio::awaitable<void> write_screens_to_recovery_files(DaemonState& daemon,
                                                      std::vector<std::pair<std::string, SessionPtr>> sessions) {
  if (daemon.recovery == nullptr || sessions.empty()) co_return;
  std::vector<std::pair<std::string, HeadlessTerminal>> frozen;
  for (auto& [id, s] : sessions) {
    auto guard = co_await s->state_lock.lock();
    if (auto copy = s->state.main.clone()) {
      frozen.emplace_back(id, std::move(*copy));
    } else {
      log_warn(log_target::recovery, "[recovery] could not copy the screen of session {}: {}", id,
               copy.error().message());
    }
  }
  const std::string dir = daemon.recovery->snapshot_dir();
  const std::size_t written = co_await async::run_blocking([&frozen, &dir] {
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    const auto work = [&] {
      for (std::size_t i; (i = next.fetch_add(1)) < frozen.size();) {
        auto& [id, terminal] = frozen[i];
        TransferSnapshot snapshot = terminal.snapshot_for_transfer();
        if (!snapshot.snapshot) {
          log_warn(log_target::recovery, "[recovery] no screen of session {} to write: {}", id,
                   snapshot.unavailable_reason.value_or(std::string()));
          continue;
        }
        if (auto w = recovery::write_seeded_snapshot(dir, id, *snapshot.snapshot); !w) {
          log_warn(log_target::recovery, "[recovery] failed to write the screen of session {}: {}", id, w.error());
          continue;
        }
        done.fetch_add(1);
      }
    };
    std::vector<std::thread> threads;
    const std::size_t wanted = std::min<std::size_t>(frozen.size(), std::max(1u, std::thread::hardware_concurrency()));
    for (std::size_t t = 1; t < wanted; ++t) threads.emplace_back(work);
    work();
    for (auto& t : threads) t.join();
    return done.load();
  });
  log_info(log_target::recovery, "[recovery] wrote {} of {} recovery files from the daemon's screens", written,
           frozen.size());
}

}  // namespace orvel::daemon::session
