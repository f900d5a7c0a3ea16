#include "daemon/session/output.h"

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "daemon/log.h"
#include "daemon/session/exit_cleanup.h"
#include "daemon/session/mirror.h"
#include "daemon/state.h"
#include "os/async/task.h"

namespace orvel::daemon::session {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kReadChunk = 4096;
constexpr auto kTick = 500ms;
constexpr auto kSubmitPause = 150ms;
constexpr auto kQuietAfter = 500ms;
constexpr auto kGapAfter = 2s;
// Turns of uninterrupted work after which the task lets other tasks run.
constexpr int kTurnsBeforeYield = 64;

// What the output task's wake-up sources share with it. The timers are on the
// task's strand. The master's readiness handlers run on the runtime's threads,
// off the strand: the thread that saw the readiness queues the task's wake-up
// behind itself and runs it, where a handler on the strand would have to hand
// the wake-up to another thread (a second scheduling delay in every echo).
// What they share with the task is therefore atomic: a handler sets the flag
// (and the failure) before it clears `*_armed`, and the task reads `*_armed`
// first, so at most one wait per direction is ever outstanding.
struct IoState {
  IoState(const asio::any_io_executor& pool, const asio::any_io_executor& strand)
      : fd(pool), pause_timer(strand), tick_timer(strand) {}
  asio::posix::stream_descriptor fd;
  asio::steady_timer pause_timer;
  asio::steady_timer tick_timer;
  std::shared_ptr<async::Notify> doorbell;
  std::atomic<bool> readable{true};  // try the read; cleared by EAGAIN, set by the readiness wait
  std::atomic<bool> writable{true};
  std::atomic<bool> read_armed{false};
  std::atomic<bool> write_armed{false};
  std::atomic<bool> read_wait_failed{false};
  std::atomic<bool> write_wait_failed{false};
  std::optional<Clock::time_point> pause_armed_at;
  std::optional<Clock::time_point> tick_armed_at;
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
    if (!line.empty()) log_info(log_target::output, "{}", line);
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
  asio::awaitable<Flow> read_chunk(bool& would_block, bool& drained);
  asio::awaitable<Flow> tick();
  asio::awaitable<void> quiet_refresh();
  asio::awaitable<void> composer_steps();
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
      if (control_->handed_over.load(std::memory_order_acquire)) {
        // The successor writes what this reader held: the senders are answered.
        for (SessionInputMessage& m : pending_) {
          if (m.completion) m.completion->send(Written{.handed_on = true});
        }
        pending_.clear();
      }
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
      log_info(log_target::output, "[stream] hangup on write session={}", id_);
    } else {
      log_error(log_target::output, "[stream] PTY write error session={} error={}", id_, os::error_text(error));
    }
    co_return Flow::Exit;
  }
  if (n == 0) {
    would_block = true;
    co_return Flow::Continue;
  }
  session_->note_input_written();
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

asio::awaitable<OutputTask::Flow> OutputTask::read_chunk(bool& would_block, bool& drained) {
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
      log_info(log_target::output, "[stream] hangup session={} chunks={}", id_, chunks_);
    } else {
      log_info(log_target::output, "[stream] read error session={} kind={} error={}", id_, error_kind(error),
               os::error_text(error));
      log_error(log_target::output, "PTY read error for session {}: {}", id_, os::error_text(error));
    }
    co_return Flow::Exit;
  }
  if (n == 0) {
    log_info(log_target::output, "[stream] eof session={} chunks={}", id_, chunks_);
    co_return Flow::Exit;
  }
  drained = static_cast<std::size_t>(n) < buffer_.size();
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
  if (chunks_ <= 5) log_info(log_target::output, "[stream] chunk session={} chunk={} bytes={}", id_, chunks_, n);
  // Once the daemon is shutting down, output is no longer mirrored.
  if (session_->shutdown_begun.load(std::memory_order_acquire)) co_return Flow::Continue;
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
    log_warn(log_target::output, "[status] failed quiet status refresh for session {}: {}", id_, *failure);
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
      log_warn(log_target::output, "[input] failed composer attestation for session {}: {}", id_, attested.error().message());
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
  if (!io->read_armed.load() && !io->readable.load()) {
    io->read_armed.store(true);
    io->fd.async_wait(asio::posix::descriptor_base::wait_read, [io](std::error_code ec) {
      if (ec != asio::error::operation_aborted) {
        if (ec) io->read_wait_failed.store(true);
        io->readable.store(true);
      }
      io->read_armed.store(false);
      if (ec != asio::error::operation_aborted) io->doorbell->notify_one_here();
    });
  }
  const bool want_write = !pending_.empty() && !pause_until_;
  if (want_write && !io->write_armed.load() && !io->writable.load()) {
    io->write_armed.store(true);
    io->fd.async_wait(asio::posix::descriptor_base::wait_write, [io](std::error_code ec) {
      if (ec != asio::error::operation_aborted) {
        if (ec) io->write_wait_failed.store(true);
        io->writable.store(true);
      }
      io->write_armed.store(false);
      if (ec != asio::error::operation_aborted) io->doorbell->notify_one_here();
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

asio::awaitable<void> OutputTask::run() {
  log_info(log_target::output, "[stream] start session={}", id_);
  entry_ = co_await daemon_.fanout.entry_or_create(id_);
  io_->doorbell = control_->wake;
  input_.set_waker(control_->wake);
  // The fan-out's resync notification rings the same doorbell.
  const auto executor = co_await asio::this_coro::executor;
  async::TaskHandle resync_forwarder =
      async::spawn(executor, forward_resync(entry_->resync_notify, resync_due_, control_->wake));
  next_tick_ = Clock::now();
  // A task runs in the turn of the task that started it until its first wait:
  // without this, a session printing without pause would hold the Spawn that
  // started it (and its reply) for a whole round of chunks.
  co_await asio::post(executor, asio::use_awaitable);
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
      // A parked reader's PTY takes nothing but what it writes itself.
      session_->input->close_direct(this);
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
      if (io_->write_wait_failed.load()) {
        log_error(log_target::output, "[stream] writable readiness failed session={}", id_);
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
      if (io_->read_wait_failed.load()) {
        log_error(log_target::output, "[stream] readable readiness failed session={}", id_);
        flow = Flow::Exit;
        break;
      }
      bool would_block = false, drained = false;
      flow = co_await read_chunk(would_block, drained);
      if (would_block) {
        io_->readable = false;
      } else {
        if (flow != Flow::Continue) break;
        if (drained) {
          // A read that did not fill the buffer took what the PTY held (an
          // echo, a burst of output): the readiness wait, not a read that
          // fails, learns of more, and the wait lets the loop's other work go.
          io_->readable = false;
        } else {
          // One chunk a turn: another session's echo on this loop waits for
          // one chunk of this one's output, not for a run of them.
          turns = 0;
          co_await async::yield_to_others();
        }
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
    // Idle: input may go to the PTY from its senders' threads until one queues.
    if (pending_.empty() && !pause_until_ && !quiesce) {
      if (auto m = session_->input->open_direct(io_->fd.native_handle(), this, input_)) {
        accept(std::move(*m));
        continue;
      }
    }
    arm_waits();
    turns = 0;
    co_await control_->wake->wait();
  }
  // Nobody writes to the master from here on.
  session_->input->close_direct(this);
  // The forwarder waits on the fan-out entry's notification: end it before the
  // task ends, so no waiter outlives the task.
  resync_forwarder.abort();
  co_await resync_forwarder.join();
  if (flow == Flow::Exit) co_await run_exit_cleanup(daemon_, session_, id_, control_, chunks_);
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

asio::any_io_executor session_loop(const DaemonState& daemon, std::string_view session_id) {
  return async::loop_for(daemon.executor, std::hash<std::string_view>{}(session_id));
}

asio::awaitable<ReaderControl> launch_output_task(DaemonState& daemon, SessionPtr session, std::string session_id,
                                                  OutputStart start) {
  auto control = new_reader_control();
  co_await session->install_reader_control(control);
  const auto loop = session_loop(daemon, session_id);
  async::spawn(loop, stream_output(daemon, std::move(session), std::move(session_id),
                                              std::move(start.master), std::move(start.input), control));
  co_return control;
}

asio::awaitable<void> stream_output(DaemonState& daemon, SessionPtr session, std::string session_id, os::Fd master,
                                    InputReceiver input, ReaderControl control) {
  const auto strand = co_await asio::this_coro::executor;
  auto io = std::make_shared<IoState>(async::loop_of(strand), strand);
  std::error_code ec;
  io->fd.assign(master.get(), ec);
  if (ec) {
    log_error(log_target::output, "[stream] failed to register PTY master for readiness session={} error={}", session_id,
              ec.message());
    mark_reader_stopped(control);
    co_return;
  }
  (void)master.release();
  OutputTask task(daemon, std::move(session), std::move(session_id), std::move(input), std::move(control), io);
  co_await task.run();
}

}  // namespace orvel::daemon::session
