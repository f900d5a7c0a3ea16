#include "daemon/session/output.h"

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "daemon/log.h"
#include "daemon/recovery/client.h"
#include "daemon/session/reaper.h"
#include "daemon/state.h"
#include "os/async/task.h"
#include "os/path_id.h"

namespace orvel::daemon::session {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kReadChunk = 4096;
constexpr auto kTick = 500ms;
constexpr auto kSubmitPause = 150ms;
constexpr auto kStatusInterval = 500ms;
constexpr auto kQuietAfter = 500ms;
constexpr auto kGapAfter = 2s;
constexpr auto kSlowStage = 500ms;
constexpr auto kExitPollInterval = 10ms;
// Turns of uninterrupted work after which the task lets other tasks run.
constexpr int kTurnsBeforeYield = 64;

const std::string_view kTarget = log_target::output;

// What the output task's wake-up sources share with it (all on its strand).
struct IoState {
  explicit IoState(const asio::any_io_executor& ex) : fd(ex), pause_timer(ex), tick_timer(ex) {}
  asio::posix::stream_descriptor fd;
  asio::steady_timer pause_timer;
  asio::steady_timer tick_timer;
  std::shared_ptr<async::Notify> doorbell;
  bool readable = true;  // try the read; cleared by EAGAIN, set by the readiness wait
  bool writable = true;
  bool read_armed = false;
  bool write_armed = false;
  std::optional<Clock::time_point> pause_armed_at;
  std::optional<Clock::time_point> tick_armed_at;
  std::error_code read_wait_error;
  std::error_code write_wait_error;
};

std::string_view error_kind(int code) {
  switch (code) {
    case EACCES:
    case EPERM: return "PermissionDenied";
    case ENOENT: return "NotFound";
    case EINTR: return "Interrupted";
    case EINVAL: return "InvalidInput";
    case EAGAIN: return "WouldBlock";
    case EPIPE: return "BrokenPipe";
    default: return "Uncategorized";
  }
}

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

void broadcast(DaemonState& daemon, const Event& event) { daemon.events.send(event_to_json_string(event)); }

asio::awaitable<void> log_status_observation(Session& session, const std::string& session_id,
                                             std::string_view source) {
  if (!log_enabled(LogLevel::Debug, kTarget)) co_return;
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
    log_warn(kTarget, "[headless-terminal-debug] failed to collect status observation for session {} from {}: {}",
             session_id, source, *failure);
  } else {
    log_debug(kTarget, "{}", line);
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
    if (failure) log_warn(kTarget, "failed to extract waiting prompt for session {}: {}", session_id, *failure);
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
  log_info(kTarget, "[notice] session={} kind=quota-rejection scope={} rule={} text={}", session_id,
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

void note_slow(std::optional<std::string_view>& slow, std::string_view stage, std::chrono::nanoseconds took) {
  if (!slow && took >= kSlowStage) slow = stage;
}

}  // namespace

std::optional<std::chrono::milliseconds> test_pause_duration(const char* variable) {
  const char* raw = std::getenv(variable);
  if (raw == nullptr) return std::nullopt;
  std::string_view value(raw);
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t ms = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
  if (ec != std::errc{} || end != value.data() + value.size() || ms == 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

asio::awaitable<void> test_pause(std::optional<std::string> message, const char* variable) {
  const auto pause = test_pause_duration(variable);
  if (!pause) co_return;
  if (message) log_info(log_target::connection, "{}", *message);
  co_await async::sleep_for(*pause);
}

asio::awaitable<std::optional<std::string_view>> mirror_output(DaemonState& daemon, Session& session,
                                                               const std::string& session_id, std::string_view chunk,
                                                               std::uint64_t chunk_number) {
  std::optional<std::string_view> slow;
  if (session.is_retired()) co_return slow;
  const bool emulating_client = co_await daemon.clients.has_clients(session_id);
  if (session.is_retired()) co_return slow;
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
    if (s.notice) {
      s.notice->feed(chunk);
      s.notice->take_replies();
    }
    s.last_output = now;
    const auto paste = s.main.mode(vt::mode::kBracketedPaste);
    session.input->bracketed_paste.store(paste && *paste, std::memory_order_release);
    session.input->output_chunks.fetch_add(1, std::memory_order_acq_rel);
    replies = s.main.take_replies();
    if (emulating_client) replies.clear();
    const bool force = s.provider != AgentProvider::Claude;
    decision = detection::refresh_session_status(s.detector, s.detection, s.main.view(), now, kStatusInterval, force);
    if (decision && s.notice) notice = detection::read_notice_window(s.detector, s.detection, s.notice->view(), now);
  }
  note_slow(slow, "mirror_output", mirror_stage.finish());
  if (session.is_retired()) co_return slow;

  DeliverResult delivered;
  if (entry) {
    if (entry->has_subscribers()) {
      Event output{Event::Output{session_id, Bytes(chunk.begin(), chunk.end())}};
      if (auto line = serialize_event_line(output, chunk_number, chunk.size())) delivered = entry->deliver(*line);
    }
    entry_guard.unlock();
    emit_perf_records(delivered.records);
    if (delivered.resync) co_await resync_stalled_subscribers(session, session_id, entry);
  }

  if (!decision) {
    log_error(kTarget, "failed to mirror PTY output into headless terminal for session {}: {}", session_id,
              decision.error().message());
  } else {
    for (auto& reply : replies) {
      if (!session.input->send_raw_input(std::move(reply))) {
        log_warn(kTarget, "[stream] dropped terminal reply because input queue is closed session={}", session_id);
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

  const std::uint64_t sequence = recovery::next_sequence(daemon.recovery, session_id);
  auto recovery_stage = begin_stage(StageDescription{.session_id = session_id,
                                                     .stage = "recovery_write",
                                                     .chunk = chunk_number,
                                                     .bytes = chunk.size()});
  if (!os::is_safe_path_id(session_id)) {
    log_warn(log_target::recovery, "[recovery] dropping output for unsafe session id {}", json::debug_quote(session_id));
  } else if (daemon.recovery != nullptr) {
    recovery_protocol::RecoveryCommand command{
        recovery_protocol::WriteOutput{session_id, Bytes(chunk.begin(), chunk.end()), sequence}};
    co_await recovery::enqueue_mirrored_command(daemon.recovery, std::move(command));
  }
  note_slow(slow, "recovery_write", recovery_stage.finish());
  co_return slow;
}

namespace {

// Turns the fan-out entry's resync notification into a flag and a wake-up of
// the output task.
asio::awaitable<void> forward_resync(std::shared_ptr<async::Notify> notify, std::shared_ptr<std::atomic<bool>> due,
                                     std::shared_ptr<async::Notify> doorbell) {
  for (;;) {
    co_await notify->wait();
    due->store(true);
    doorbell->notify_one();
  }
}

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

class OutputTask {
 public:
  OutputTask(DaemonState& daemon, SessionPtr session, std::string id, InputReceiver input, ReaderControl control,
             std::shared_ptr<IoState> io)
      : daemon_(daemon),
        session_(std::move(session)),
        id_(std::move(id)),
        input_(std::move(input)),
        control_(std::move(control)),
        io_(std::move(io)) {}

  asio::awaitable<void> run();

 private:
  enum class Flow { Continue, Stop, Exit };

  bool retired() const {
    return control_->retire_requested.load() || session_->is_retired();
  }
  void stop(std::string_view line) {
    if (!line.empty()) log_info(kTarget, "{}", line);
    mark_reader_stopped(control_);
  }
  Flow stop_retired() {
    stop(fmt::format("[stream] stopped retired reader session={}", id_));
    return Flow::Stop;
  }

  void accept(SessionInputMessage message);
  bool pending_can_be_held() const;
  asio::awaitable<Flow> park();
  asio::awaitable<Flow> write_front(bool& would_block);
  asio::awaitable<Flow> read_chunk(bool& would_block);
  asio::awaitable<Flow> tick();
  asio::awaitable<void> quiet_refresh();
  asio::awaitable<void> composer_steps();
  asio::awaitable<void> exit_cleanup();
  asio::awaitable<std::int32_t> collect_exit_code();
  void arm_waits();
  void close_io();

  DaemonState& daemon_;
  SessionPtr session_;
  std::string id_;
  InputReceiver input_;
  ReaderControl control_;
  std::shared_ptr<IoState> io_;
  std::shared_ptr<FanoutEntry> entry_;
  std::shared_ptr<std::atomic<bool>> resync_due_ = std::make_shared<std::atomic<bool>>(false);

  std::deque<SessionInputMessage> pending_;
  std::size_t written_ = 0;
  std::optional<Clock::time_point> pause_until_;
  std::uint64_t chunks_ = 0;
  std::optional<Clock::time_point> last_chunk_at_;
  std::optional<std::string_view> slow_stage_;
  Clock::time_point next_tick_{};
  std::array<char, kReadChunk> buffer_{};
};

void OutputTask::accept(SessionInputMessage message) {
  if (message.payload.empty() && message.kind == MessageKind::Raw) {
    if (message.completion) message.completion->send(Written{});
    return;
  }
  pending_.push_back(std::move(message));
}

// A parked reader may keep logical messages none of whose bytes are out (and
// no submission pause is running): a handoff carries them over whole. Anything
// else is written first.
bool OutputTask::pending_can_be_held() const {
  if (pending_.empty()) return true;
  if (pause_until_ || written_ > 0) return false;
  for (const SessionInputMessage& m : pending_) {
    if (!unwritten_logical_text(m)) return false;
  }
  return true;
}

asio::awaitable<OutputTask::Flow> OutputTask::park() {
  if (!pending_.empty()) {
    std::vector<std::string> held;
    for (const SessionInputMessage& m : pending_) held.push_back(*unwritten_logical_text(m));
    session_->input->hold_logical_inputs(std::move(held));
  }
  control_->quiesced = true;
  control_->wake->notify_waiters();
  for (;;) {
    if (retired()) {
      stop(fmt::format("[stream] stopped quiesced reader session={}", id_));
      co_return Flow::Stop;
    }
    auto interest = control_->wake->prepare();
    if (!control_->quiesce_requested.load()) break;
    if (retired()) continue;
    co_await interest.wait();
  }
  if (!pending_.empty()) session_->input->hold_logical_inputs({});
  control_->quiesced = false;
  control_->wake->notify_waiters();
  co_return Flow::Continue;
}

asio::awaitable<OutputTask::Flow> OutputTask::write_front(bool& would_block) {
  if (retired()) {
    co_return stop_retired();
  }
  SessionInputMessage& front = pending_.front();
  const std::string_view rest = std::string_view(front.payload).substr(written_);
  const ssize_t n = ::write(io_->fd.native_handle(), rest.data(), rest.size());
  if (n < 0) {
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
      would_block = error != EINTR;
      co_return Flow::Continue;
    }
    if (error == EIO) {
      log_info(kTarget, "[stream] hangup on write session={}", id_);
    } else {
      log_error(kTarget, "[stream] PTY write error session={} error={}", id_, os::error_text(error));
    }
    co_return Flow::Exit;
  }
  if (n == 0) {
    would_block = true;
    co_return Flow::Continue;
  }
  {
    auto guard = co_await session_->pty_lock.lock();
    session_->pty.last_input = Clock::now();
  }
  written_ += static_cast<std::size_t>(n);
  if (written_ < front.payload.size()) co_return Flow::Continue;
  written_ = 0;
  if (front.kind == MessageKind::Logical) {
    // The body is out: its submission follows after a pause.
    front.payload = std::string(front.submission_boundary.value_or("\r"));
    front.kind = MessageKind::Submission;
    pause_until_ = Clock::now() + kSubmitPause;
    co_return Flow::Continue;
  }
  SessionInputMessage done = std::move(pending_.front());
  pending_.pop_front();
  if (done.kind == MessageKind::Submission) pause_until_ = Clock::now() + kSubmitPause;
  if (done.counts_toward_draft) session_->input->note_draft_input_written();
  if (done.completion) done.completion->send(Written{});
  co_return Flow::Continue;
}

asio::awaitable<OutputTask::Flow> OutputTask::read_chunk(bool& would_block) {
  if (retired()) {
    co_return stop_retired();
  }
  const ssize_t n = ::read(io_->fd.native_handle(), buffer_.data(), buffer_.size());
  if (n < 0) {
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
      would_block = error != EINTR;
      co_return Flow::Continue;
    }
    if (error == EIO) {
      log_info(kTarget, "[stream] hangup session={} chunks={}", id_, chunks_);
    } else {
      log_info(kTarget, "[stream] read error session={} kind={} error={}", id_, error_kind(error),
               os::error_text(error));
      log_error(kTarget, "PTY read error for session {}: {}", id_, os::error_text(error));
    }
    co_return Flow::Exit;
  }
  if (n == 0) {
    log_info(kTarget, "[stream] eof session={} chunks={}", id_, chunks_);
    co_return Flow::Exit;
  }
  if (retired()) {
    stop(fmt::format("[stream] dropping late chunk from retired reader session={} bytes={}", id_, n));
    co_return Flow::Stop;
  }
  const bool current = co_await session_->is_current_reader_control(control_);
  if (!current) {
    stop(fmt::format("[stream] stale reader stopped before mirroring session={} bytes={}", id_, n));
    co_return Flow::Stop;
  }
  ++chunks_;
  const auto now = Clock::now();
  if (last_chunk_at_ && now - *last_chunk_at_ >= kGapAfter) {
    emit_gap_record(StageDescription{.session_id = id_,
                                     .stage = "pty_read",
                                     .chunk = chunks_,
                                     .bytes = static_cast<std::uint64_t>(n),
                                     .prior_stage = slow_stage_.value_or("pty_source_silence")},
                    std::chrono::duration_cast<std::chrono::nanoseconds>(now - *last_chunk_at_));
  }
  last_chunk_at_ = now;
  if (chunks_ <= 5) log_info(kTarget, "[stream] chunk session={} chunk={} bytes={}", id_, chunks_, n);
  // Once the daemon is shutting down, output is no longer mirrored.
  if (session_->shutdown.load(std::memory_order_acquire)) co_return Flow::Continue;
  // The read buffer is not touched again before mirroring is done.
  const std::string_view chunk(buffer_.data(), static_cast<std::size_t>(n));
  slow_stage_ = co_await mirror_output(daemon_, *session_, id_, chunk, chunks_);
  co_return Flow::Continue;
}

asio::awaitable<void> OutputTask::quiet_refresh() {
  std::optional<AgentStatus> decided;
  std::optional<detection::Notice> notice;
  std::optional<std::string> failure;
  {
    auto guard = co_await session_->state_lock.lock();
    StatePart& s = session_->state;
    const auto now = Clock::now();
    if (s.last_output && now - *s.last_output < kQuietAfter) co_return;
    auto decision = detection::refresh_session_status(s.detector, s.detection, s.main.view(), now,
                                                      Clock::duration::zero(), true);
    if (!decision) {
      failure = decision.error().message();
    } else {
      decided = *decision;
      if (s.notice) notice = detection::read_notice_window(s.detector, s.detection, s.notice->view(), now);
    }
  }
  if (failure) {
    log_warn(kTarget, "[status] failed quiet status refresh for session {}: {}", id_, *failure);
    co_return;
  }
  if (retired()) co_return;
  co_await log_status_observation(*session_, id_, "quiet_refresh");
  if (decided) co_await publish_status_change(daemon_, *session_, id_, *decided);
  if (notice) co_await publish_provider_notice(daemon_, *session_, id_, *notice);
}

asio::awaitable<void> OutputTask::composer_steps() {
  SessionInput& input = *session_->input;
  if (input.draft_may_be_pending()) {
    const std::uint64_t chunks = input.output_chunks.load(std::memory_order_acquire);
    vt::Result<ComposerAttestation> attested = ComposerAttestation::Unknown;
    {
      auto guard = co_await session_->state_lock.lock();
      attested = detection::attest_composer(session_->state.main.view(), session_->state.detector);
    }
    if (!attested) {
      log_warn(kTarget, "[input] failed composer attestation for session {}: {}", id_, attested.error().message());
    } else if (*attested != ComposerAttestation::Unknown) {
      input.rebase_after_attestation(chunks);
    }
  }
  if (session_->is_retired()) co_return;
  const ComposerAttestation attestation = input.declared_composer_attestation();
  std::optional<Event> changed;
  {
    auto guard = co_await session_->state_lock.lock();
    StatePart& s = session_->state;
    auto line = detection::read_composer_line(s.main.view(), s.detector);
    if (!line) {
      log_warn(log_target::session, "[composer] failed to read composer line: {}", line.error().message());
      co_return;
    }
    if (!*line && (!s.composer_published || !s.composer_text)) {
      s.composer_published = true;
      s.composer_text.reset();
      s.composer_attestation = attestation;
      co_return;
    }
    if (s.composer_published && *line == s.composer_text && attestation == s.composer_attestation) co_return;
    s.composer_published = true;
    s.composer_text = *line;
    s.composer_attestation = attestation;
    changed = Event{Event::ComposerChanged{id_, *line, attestation}};
  }
  if (changed && !session_->is_retired()) broadcast(daemon_, *changed);
}

asio::awaitable<OutputTask::Flow> OutputTask::tick() {
  if (retired()) {
    co_return stop_retired();
  }
  // Resync check: a stalled subscriber whose mailbox has drained.
  if (entry_) {
    bool due = false;
    {
      auto guard = co_await entry_->mutex.lock();
      due = resync_due_->exchange(false);
    }
    if (due) co_await resync_stalled_subscribers(*session_, id_, entry_);
  }
  if (retired()) {
    co_return stop_retired();
  }
  co_await quiet_refresh();
  if (retired()) {
    co_return stop_retired();
  }
  co_await composer_steps();
  co_return Flow::Continue;
}

void OutputTask::arm_waits() {
  const auto io = io_;
  if (!io->readable && !io->read_armed) {
    io->read_armed = true;
    io->fd.async_wait(asio::posix::descriptor_base::wait_read, [io](std::error_code ec) {
      io->read_armed = false;
      if (ec == asio::error::operation_aborted) return;
      io->readable = true;
      io->read_wait_error = ec;
      io->doorbell->notify_one();
    });
  }
  const bool want_write = !pending_.empty() && !pause_until_;
  if (want_write && !io->writable && !io->write_armed) {
    io->write_armed = true;
    io->fd.async_wait(asio::posix::descriptor_base::wait_write, [io](std::error_code ec) {
      io->write_armed = false;
      if (ec == asio::error::operation_aborted) return;
      io->writable = true;
      io->write_wait_error = ec;
      io->doorbell->notify_one();
    });
  }
  if (pause_until_ && io->pause_armed_at != pause_until_) {
    io->pause_armed_at = pause_until_;
    io->pause_timer.expires_at(*pause_until_);
    io->pause_timer.async_wait([io](std::error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      io->doorbell->notify_one();
    });
  }
  if (io->tick_armed_at != next_tick_) {
    io->tick_armed_at = next_tick_;
    io->tick_timer.expires_at(next_tick_);
    io->tick_timer.async_wait([io](std::error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      io->doorbell->notify_one();
    });
  }
}

void OutputTask::close_io() {
  std::error_code ignored;
  io_->pause_timer.cancel();
  io_->tick_timer.cancel();
  io_->fd.close(ignored);
}

asio::awaitable<std::int32_t> OutputTask::collect_exit_code() {
  // The terminal can close a moment before its child becomes reapable: wait a
  // little; a status a List already collected counts; a child still running
  // goes to the reaper. An unknown status is -1, never 0.
  const auto deadline = Clock::now() + kExitReapWait;
  for (;;) {
    std::optional<ReapHandle> to_reaper;
    std::int32_t pid = 0;
    {
      auto guard = co_await session_->pty_lock.lock();
      if (auto code = session_->poll_child_exit_locked()) co_return *code;
      PtyChild& child = session_->pty.child;
      pid = child.pid;
      const bool owned = child.identity.kind == ChildIdentity::Kind::Spawned && !child.released && child.pid >= 2;
      if (!owned) {
        log_warn(kTarget, "[stream] exit status of session {} (pid {}) is unknown to this daemon; reporting -1", id_,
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
               id_, pid);
      co_await hand_to_reaper_until_tracked(std::move(*to_reaper));
      co_return -1;
    }
    co_await async::sleep_for(kExitPollInterval);
  }
}

asio::awaitable<void> OutputTask::exit_cleanup() {
  // 1.
  const bool current = co_await session_->is_current_reader_control(control_);
  if (retired() || !current) {
    stop(fmt::format("[stream] stopped reader skipped exit cleanup session={} chunks={}", id_, chunks_));
    co_return;
  }
  // 2.
  auto take_gate = [&gate = daemon_.handoff_gate.lock] { return gate.lock_shared(); };
  auto gate = co_await lock_unless_retired<async::RwLock::Guard>(std::move(take_gate), control_, session_);
  if (!gate) {
    stop(fmt::format("[stream] reader retired before serialized exit cleanup session={} chunks={}", id_, chunks_));
    co_return;
  }
  if (daemon_.handoff_gate.committed) {
    stop({});
    co_return;
  }
  // 3-4.
  auto take_registration = [&sessions = daemon_.sessions, id = id_] { return sessions.lock_registration(id); };
  auto registration =
      co_await lock_unless_retired<RegistrationGuard>(std::move(take_registration), control_, session_);
  if (!registration) {
    stop(fmt::format("[stream] reader retired before serialized exit cleanup session={} chunks={}", id_, chunks_));
    co_return;
  }
  const bool still_current = co_await session_->is_current_reader_control(control_);
  if (retired() || !still_current) {
    stop(fmt::format("[stream] reader retired before serialized exit cleanup session={} chunks={}", id_, chunks_));
    co_return;
  }
  // 5.
  const std::int32_t code = co_await collect_exit_code();
  // 6.
  std::optional<std::string> resume_id;
  {
    auto guard = co_await session_->state_lock.lock();
    if (session_->state.provider == AgentProvider::Codex) {
      auto id = detection::read_codex_resume_id(session_->state.main.terminal(), session_->state.detector);
      if (!id) {
        log_warn(kTarget, "[stream] failed to read codex resume session id for {}: {}", id_, id.error().message());
      } else if (*id) {
        resume_id = std::string(**id);
      }
    }
  }
  // 7.
  if (daemon_.sessions.handoff_in_flight()) {
    log_info(kTarget, "[stream] session={} exited during a handoff transfer; deferring its Exit to the transfer outcome",
             id_);
    for (;;) {
      auto interest = daemon_.sessions.handoff_state_changed().prepare();
      if (!daemon_.sessions.handoff_in_flight()) break;
      co_await interest.wait();
    }
  }
  // 8.
  {
    auto table = co_await daemon_.sessions.lock();
    if (!table.remove_if_same(id_, session_)) {
      log_info(kTarget, "[stream] current session changed before exit cleanup session={} chunks={}", id_, chunks_);
      mark_reader_stopped(control_);
      co_return;
    }
  }
  // 9.
  const auto archive = co_await session_->capture_attempt_archive(id_);
  if (archive) {
    if (auto written = recovery::write_attempt_archive(daemon_.recovery, *archive); !written) {
      log_warn(kTarget, "[attempt-archive] final capture failed: {}", written.error());
    }
  }
  // 10-11.
  const Event exit{Event::Exit{id_, code, std::move(resume_id), false}};
  broadcast(daemon_, exit);
  co_await test_pause(std::nullopt, "ORVEL_DAEMON_TEST_NATURAL_EXIT_FINALIZE_PAUSE_MS");
  // 12.
  co_await recovery::end_session(daemon_.recovery, id_);
  // 13. The entry leaves the registry with its subscribers: a later session of
  // this id starts with a fresh one.
  const auto entry = co_await daemon_.fanout.remove(id_);
  if (entry) {
    auto guard = co_await entry->mutex.lock();
    entry->publish_final(exit);
  }
  // 14-15.
  co_await daemon_.clients.remove_session(id_);
  co_await daemon_.viewers.remove(id_);
  // 16.
  log_info(kTarget, "[stream] exit session={} code={} chunks={}", id_, code, chunks_);
  mark_reader_stopped(control_);
  log_info(kTarget, "[stream] end session={} chunks={}", id_, chunks_);
}

asio::awaitable<void> OutputTask::run() {
  log_info(kTarget, "[stream] start session={}", id_);
  entry_ = co_await daemon_.fanout.entry_or_create(id_);
  io_->doorbell = control_->wake;
  input_.set_waker(control_->wake);
  // The fan-out's resync notification rings the same doorbell.
  const auto executor = co_await asio::this_coro::executor;
  async::TaskHandle resync_forwarder =
      async::spawn(executor, forward_resync(entry_->resync_notify, resync_due_, control_->wake));
  next_tick_ = Clock::now();
  int turns = 0;
  Flow flow = Flow::Continue;
  while (flow == Flow::Continue) {
    if (++turns >= kTurnsBeforeYield) {
      turns = 0;
      co_await asio::post(executor, asio::use_awaitable);
    }
    if (retired()) {
      flow = stop_retired();
      break;
    }
    const bool quiesce = control_->quiesce_requested.load();
    if (quiesce) {
      for (;;) {
        auto m = input_.try_recv();
        if (!m) break;
        accept(std::move(*m));
      }
      if (pending_can_be_held()) {
        flow = co_await park();
        continue;
      }
    }
    const auto now = Clock::now();
    // 1. The input pause.
    if (pause_until_ && now >= *pause_until_) {
      pause_until_.reset();
      continue;
    }
    // 2. Pending input, while the master takes it.
    if (!pending_.empty() && !pause_until_ && io_->writable) {
      if (io_->write_wait_error) {
        log_error(kTarget, "[stream] writable readiness failed session={}", id_);
        flow = Flow::Exit;
        break;
      }
      bool would_block = false;
      flow = co_await write_front(would_block);
      if (would_block) {
        io_->writable = false;
      } else {
        continue;
      }
    }
    if (flow != Flow::Continue) break;
    // 3. New input.
    if (!quiesce) {
      if (auto m = input_.try_recv()) {
        accept(std::move(*m));
        continue;
      }
    }
    // 4. Output.
    if (io_->readable) {
      if (io_->read_wait_error) {
        log_error(kTarget, "[stream] readable readiness failed session={}", id_);
        flow = Flow::Exit;
        break;
      }
      bool would_block = false;
      flow = co_await read_chunk(would_block);
      if (would_block) {
        io_->readable = false;
      } else {
        continue;
      }
    }
    if (flow != Flow::Continue) break;
    // 5. A stalled subscriber to resynchronise.
    if (resync_due_->exchange(false)) {
      if (retired()) {
        flow = stop_retired();
        break;
      }
      co_await resync_stalled_subscribers(*session_, id_, entry_);
      continue;
    }
    // 6. A reader-control change needs nothing more than the checks above.
    // 7. The tick.
    if (now >= next_tick_) {
      do next_tick_ += kTick;
      while (next_tick_ <= now);
      flow = co_await tick();
      continue;
    }
    arm_waits();
    turns = 0;
    co_await control_->wake->wait();
  }
  // The forwarder waits on the fan-out entry's notification: end it before the
  // task ends, so no waiter outlives the task.
  resync_forwarder.abort();
  co_await resync_forwarder.join();
  if (flow == Flow::Exit) co_await exit_cleanup();
  close_io();
}

}  // namespace

asio::awaitable<std::expected<OutputStart, OutputStartError>> prepare_output_task(Session& session) {
  auto fd = co_await session.clone_pty_master_fd();
  if (!fd) co_return std::unexpected(OutputStartError{true, fmt::format("failed to clone PTY fd: {}", fd.error().text())});
  auto queue = co_await session.take_pty_input_queue();
  if (!queue) co_return std::unexpected(OutputStartError{false, "failed to take PTY input queue"});
  co_return OutputStart{std::move(*fd), std::move(*queue)};
}

asio::awaitable<ReaderControl> launch_output_task(DaemonState& daemon, SessionPtr session, std::string session_id,
                                                  OutputStart start) {
  auto control = new_reader_control();
  co_await session->install_reader_control(control);
  async::spawn(daemon.executor, stream_output(daemon, std::move(session), std::move(session_id),
                                              std::move(start.master), std::move(start.input), control));
  co_return control;
}

asio::awaitable<void> stream_output(DaemonState& daemon, SessionPtr session, std::string session_id, os::Fd master,
                                    InputReceiver input, ReaderControl control) {
  auto io = std::make_shared<IoState>(co_await asio::this_coro::executor);
  std::error_code ec;
  io->fd.assign(master.get(), ec);
  if (ec) {
    log_error(kTarget, "[stream] failed to register PTY master for readiness session={} error={}", session_id,
              ec.message());
    mark_reader_stopped(control);
    co_return;
  }
  (void)master.release();
  OutputTask task(daemon, std::move(session), std::move(session_id), std::move(input), std::move(control), io);
  co_await task.run();
}

}  // namespace orvel::daemon::session
