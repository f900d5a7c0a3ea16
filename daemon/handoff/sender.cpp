#include "daemon/handoff/sender.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <cstdio>
#include <thread>
#include <vector>

#include "daemon/agent/gate_wait.h"
#include "daemon/audit.h"
#include "daemon/crash.h"
#include "daemon/handoff/exchange.h"
#include "daemon/handoff/fd_passing.h"
#include "daemon/handoff/transfer.h"
#include "daemon/log.h"
#include "daemon/recovery/client.h"
#include "daemon/server/connection.h"
#include "daemon/server/negotiation.h"
#include "daemon/session/mirror.h"
#include <fmt/ranges.h>

#include "json/document.h"
#include "os/async/blocking.h"
#include "os/async/task.h"

namespace orvel::daemon {
namespace {

using namespace std::chrono_literals;
using handoff::Mode;
using handoff::Collected;
using handoff::mode_name;

constexpr auto kAckTimeout = 5s;
// The successor kills this daemon when it has not gone 5 s after the
// acknowledgement: the commit is over by 3 s (then the 500 ms exit delay).
constexpr auto kCommitDeadline = 3s;
constexpr auto kGateWait = 10s;
constexpr auto kExitDelay = 500ms;
constexpr auto kAfterExitThread = 600ms;
// The successor says it placed the handed sessions' files within this of
// the acknowledgement (within its 5 s of patience), or at least this long
// after the flush (one that took its whole bound).
constexpr auto kWordDeadline = 4s;
constexpr auto kMinWordWait = 500ms;
// How long the exit waits for the handed sessions' files written here.
constexpr auto kFilesBound = std::chrono::milliseconds(30000);
constexpr const char* kReleaseDelayHook = "ORVEL_TEST_HANDOFF_RELEASE_DELAY_MS";

void close_all(std::vector<os::Fd>& fds) {
  for (os::Fd& fd : fds) fd.reset();
  fds.clear();
}

// Opened once every handed session has its recovery file.
class FilesDone {
 public:
  void open() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }
  bool wait_for(std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [this] { return done_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// Ends the process 500 ms after the commit from a plain thread: the logs are
// flushed and _exit skips static destructors while runtime threads still run.
// Archives of sessions that ended before the commit, and the handed sessions'
// recovery files, are written first.
void start_exit_thread(recovery::RecoveryClient* recovery, std::shared_ptr<FilesDone> files_done) {
  const auto exit_main = [recovery, files_done] {
    set_thread_name("orvel-handoff-exit");
    std::this_thread::sleep_for(kExitDelay);
    if (!files_done->wait_for(kFilesBound)) {
      log_warn(log_target::handoff, "[handoff] handed sessions' recovery files still being written; exiting anyway");
    }
    if (!recovery::wait_archive_writes(recovery, std::chrono::seconds(5))) {
      log_warn(log_target::handoff, "[handoff] terminal attempt archives still being written; exiting anyway");
    }
    log_info(log_target::handoff, "[handoff] exiting now");
    flush_log();
    std::fflush(nullptr);
    ::_exit(0);
  };
  try {
    std::thread(exit_main).detach();
  } catch (const std::system_error& e) {
    // The committed daemon must end all the same.
    log_error(log_target::handoff, "[handoff] could not start the exit thread ({}); exiting now", e.what());
    flush_log();
    std::fflush(nullptr);
    ::_exit(0);
  }
}

// HandoffReady written a record at a time as the records become ready: the
// same bytes as handoff_ready_line. After a failed write nothing more is
// written and every later step reports that failure.
class ReadyLineWriter {
 public:
  explicit ReadyLineWriter(ConnectionWriter& writer) : writer_(writer) {}

  asio::awaitable<void> add(std::string_view record) {
    std::array<std::string_view, 3> pieces;
    std::size_t count = 0;
    if (!started_) {
      pieces[count++] = frame_[0];
    } else {
      pieces[count++] = ",";
    }
    started_ = true;
    pieces[count++] = record;
    co_await write(std::span(pieces.data(), count));
  }

  // The line's end (and its head when no record came); the first failure.
  asio::awaitable<std::error_code> finish() {
    if (!started_) {
      started_ = true;
      co_await write(std::span(frame_.data(), 2));
    } else {
      co_await write(std::span(frame_.data() + 1, 1));
    }
    co_return failed_;
  }

 private:
  asio::awaitable<void> write(std::span<const std::string_view> pieces) {
    if (!failed_) failed_ = co_await write_line_pieces(writer_, pieces);
  }

  ConnectionWriter& writer_;
  // The head and the end of a line without records.
  const std::vector<std::string_view> frame_ = handoff_ready_line({});
  bool started_ = false;
  std::error_code failed_;
};

}  // namespace

asio::awaitable<bool> handle_handoff_request(ConnectionContext& ctx, std::uint32_t version) {
  DaemonState& daemon = ctx.daemon;
  log_info(log_target::handoff, "[handoff] received Handoff request (version={}, current_version={})", version,
           handoff::kCurrentVersion);
  audit("event=handoff_request_received version={} current_version={}", version, handoff::kCurrentVersion);

  const auto mode = handoff::mode_for_version(version);
  if (!mode) {
    log_info(log_target::handoff, "[handoff] version mismatch, rejecting");
    audit("event=handoff_refused reason=version_mismatch requested_version={}", version);
    co_await send_reply(ctx.writer, error_event(ErrorCode::HandoffVersionMismatch,
                                                fmt::format("handoff version mismatch: expected {} or {}, got {}",
                                                            handoff::kCurrentVersion, 2, version)));
    co_return false;
  }
  log_info(log_target::handoff, "[handoff] accepted mode {} (version={})", mode_name(*mode), version);

  auto successor = authorize_successor_peer(daemon.successor_root, ctx.socket_fd);
  if (!successor) {
    const std::string why = successor.error().display();
    log_warn(log_target::handoff, "[handoff] refusing unauthorized successor: {}", why);
    audit("event=handoff_refused reason=unauthorized error={}", why);
    co_await send_reply(ctx.writer, error_event(ErrorCode::HandoffUnauthorized,
                                                fmt::format("handoff successor is not authorized: {}", why)));
    co_return false;
  }
  log_info(log_target::handoff, "[handoff] authorized successor peer={} parent={}", successor->successor_pid,
           successor->launcher_pid);
  audit("event=handoff_authorized successor_pid={} launcher_pid={} mode={}", successor->successor_pid,
        successor->launcher_pid, mode_name(*mode));

  agent::set_handoff_waiting(true);  // an agent reader holding half a line lets go soon
  auto held = co_await daemon.handoff_gate.lock_within(true, kGateWait);
  agent::set_handoff_waiting(false);
  if (!held) {
    log_warn(log_target::handoff, "[handoff] commands still held the handoff gate after {}s; refusing",
             std::chrono::duration_cast<std::chrono::seconds>(kGateWait).count());
    audit("event=handoff_refused reason=gate_timeout");
    co_await send_reply(ctx.writer, error_event(std::nullopt, "daemon handoff refused: commands in progress did not "
                                                              "finish in time; retry"));
    co_return false;
  }
  async::RwLock::Guard gate = std::move(*held);
  if (daemon.handoff_gate.committed) {
    gate.unlock();
    co_await send_reply(ctx.writer, error_event(std::nullopt, "daemon handoff already committed"));
    co_return false;
  }

  if (*mode == Mode::LegacyV2) {
    if (auto refusal = co_await handoff::check_legacy_v2(daemon)) {
      append_lifecycle_audit(refusal->audit);
      gate.unlock();
      co_await send_reply(ctx.writer,
                          error_event(refusal->version_mismatch_code ? std::optional(ErrorCode::HandoffVersionMismatch)
                                                                     : std::nullopt,
                                      refusal->message));
      co_return false;
    }
  }

  Collected collected;
  co_await handoff::freeze_pty_sessions(daemon, collected);
  if (!co_await handoff::quiesce_readers(collected)) {
    log_warn(log_target::handoff, "[handoff] timed out quiescing PTY readers; rolling back");
    audit("event=handoff_rolled_back reason=pty_reader_quiesce_timeout");
    handoff::resume_after_rollback(daemon, collected);
    gate.unlock();
    // Nothing was sent yet: the successor would wait out its whole reply time
    // for an answer. It hears that this daemon keeps its sessions.
    co_await send_reply(ctx.writer, error_event(std::nullopt, "daemon handoff rolled back: terminal sessions did not "
                                                              "pause in time; retry"));
    co_return false;
  }
  // The records go to the successor as they are taken (the log and audit
  // records of the collection follow the last of them).
  {
    // The records carry whole screens: a larger send buffer saves most of the
    // round trips with the successor's reader (the kernel caps the size).
    const int send_buffer = 4 << 20;
    (void)::setsockopt(ctx.socket_fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
  }
  auto writing = co_await ctx.writer.mutex().lock();
  ReadyLineWriter line(ctx.writer);
  co_await handoff::snapshot_pty_sessions(daemon, collected,
                                          [&line](std::string_view text) { return line.add(text); });
  co_await handoff::snapshot_agent_sessions(daemon, collected);
  log_info(log_target::handoff, "[handoff] collected {} live sessions ({} dead)", collected.records.size(),
           collected.skipped_dead);
  const std::string ids = handoff::record_ids(collected.records);
  audit("event=handoff_snapshot mode={} live_sessions={} skipped_dead={}", mode_name(*mode), Uncapped{ids},
        collected.skipped_dead);
  log_info(log_target::handoff, "[handoff] sending HandoffReady with {} sessions", collected.records.size());

  // Every way out without a commit: the sessions stay as they were, at once
  // (the recovery service was never touched: it mirrors on).
  const auto roll_back = [&] {
    handoff::resume_after_rollback(daemon, collected);
    handoff::clear_agent_seal();
    close_all(collected.agent_copies);
    gate.unlock();
  };

  {
    for (const std::string& text : collected.record_texts) co_await line.add(text);
    if (const auto failed = co_await line.finish()) {
      writing.unlock();
      log_error(log_target::handoff, "[handoff] failed to write HandoffReady: {}", failed.message());
      audit("event=handoff_rolled_back reason=handoff_ready_write_failed error={} sessions_retained={}",
            failed.message(), ids);
      roll_back();
      co_return false;
    }
    log_info(log_target::handoff, "[handoff] HandoffReady sent and flushed");
    if (collected.descriptors.empty()) {
      log_info(log_target::handoff, "[handoff] no fds to send");
    } else {
      log_info(log_target::handoff, "[handoff] sending {} fds via SCM_RIGHTS (socket_fd={}): [{}]",
               collected.descriptors.size(), ctx.socket_fd, fmt::join(collected.descriptors, ", "));
      // Its retries sleep: on a thread of its own.
      const int socket_fd = ctx.socket_fd;
      const std::optional<handoff::IoError> failed = co_await async::run_blocking(
          [socket_fd, &descriptors = collected.descriptors] { return handoff::send_handoff_fds(socket_fd, descriptors); });
      if (failed) {
        writing.unlock();
        log_info(log_target::handoff, "[handoff] failed to send fds: {} (kind={})", failed->text, failed->kind_name());
        audit("event=handoff_rolled_back reason=fd_send_failed error={} sessions_retained={}", failed->text, ids);
        roll_back();
        co_return false;
      }
      log_info(log_target::handoff, "[handoff] fds sent successfully");
    }
    writing.unlock();
  }

  std::optional<Command> ack;
  json::Document doc;
  auto read_ack = [&]() -> asio::awaitable<void> { ack = co_await read_command(ctx.reader, doc); };
  if (!co_await async::with_timeout(read_ack(), kAckTimeout)) {
    log_warn(log_target::handoff, "[handoff] timed out waiting for adoption ack");
    audit("event=handoff_rolled_back reason=ack_timeout sessions_retained={}", ids);
    roll_back();
    co_return false;
  }
  if (!ack) {
    log_warn(log_target::handoff, "[handoff] adopting daemon disconnected before ack");
    audit("event=handoff_rolled_back reason=disconnect_before_ack sessions_retained={}", ids);
    roll_back();
    co_return false;
  }
  const auto* adopted = std::get_if<Command::HandoffAdopted>(&ack->value);
  if (adopted == nullptr || adopted->version != version) {
    const std::string shown = debug_text(*ack);
    log_warn(log_target::handoff, "[handoff] expected HandoffAdopted, got {}", shown);
    audit("event=handoff_rolled_back reason=unexpected_ack ack={} sessions_retained={}", shown, ids);
    roll_back();
    // The successor waits for this connection to end once it has acknowledged:
    // tell it that nothing was committed, so that it neither kills this daemon
    // nor starts beside it.
    co_await send_reply(ctx.writer, error_event(std::nullopt, fmt::format("daemon handoff rolled back: expected "
                                                                          "HandoffAdopted {{ version: {} }}, got {}",
                                                                          version, shown)));
    co_return false;
  }

  // Commit.
  const auto acknowledged = std::chrono::steady_clock::now();
  log_info(log_target::handoff, "[handoff] adopting daemon acknowledged handoff");
  audit("event=handoff_committed successor_pid={} sessions={}", successor->successor_pid, ids);
  daemon.handoff_gate.committed = true;
  gate.unlock();
  if (const auto ms = handoff::test_hook_value(kReleaseDelayHook)) {
    log_warn(log_target::handoff, "[handoff] TEST HOOK: delaying reader release by {}ms", *ms);
    co_await async::sleep_for(std::chrono::milliseconds(*ms));
  }
  co_await handoff::release_after_commit(daemon, collected);
  for (os::Fd& fd : collected.pty_copies) {
    const int number = fd.get();
    if (auto closed = fd.close(); !closed) {
      log_warn(log_target::handoff, "[handoff] failed to close transferred fd {}: {}", number, closed.error().text());
    }
  }
  collected.pty_copies.clear();
  log_info(log_target::handoff, "[handoff] closed cloned PTY fd copies");
  daemon.events.send(event_to_json_string(Event{Event::ShuttingDown{}}));
  // The successor hears that the handoff committed: it puts in place the
  // recovery files of the handed sessions it has written from their records,
  // and says so (a second HandoffAdopted). The recovery service leaves those
  // files to it (none of its, older, could replace them anyway), writes every
  // other session it holds and stops before this process exits; a flush that
  // would outlast the successor's patience is cut (the service is killed, it
  // writes nothing more). Should the successor not say so in time (it died),
  // those sessions, and any other handed one whose file the service could not
  // make whole, are written from their screens here, before this process
  // exits: whatever becomes of the successor, each has a whole file.
  co_await send_reply(ctx.writer, Event{Event::ShuttingDown{}});
  const std::vector<std::string> seeded_by_successor = handoff::handed_with_screens(collected);
  const auto flush_bound =
      std::max<std::chrono::steady_clock::duration>(kCommitDeadline - (std::chrono::steady_clock::now() - acknowledged),
                                                    std::chrono::steady_clock::duration::zero());
  const auto flushed =
      co_await recovery::flush_and_shutdown_within_bound(daemon.recovery, flush_bound, true, seeded_by_successor);
  if (!flushed.ended) {
    log_warn(log_target::recovery,
             "[handoff] recovery service did not finish its flush within {}ms of the acknowledgement; stopped it",
             std::chrono::duration_cast<std::chrono::milliseconds>(kCommitDeadline).count());
  }
  log_info(log_target::handoff, "[handoff] complete, exiting in 500ms (pid={})", ::getpid());
  audit("event=handoff_sender_exit successor_pid={} transferred_sessions={}", successor->successor_pid, ids);
  // The exit waits for the files as well; the two waits run side by side.
  const auto files_done = std::make_shared<FilesDone>();
  start_exit_thread(daemon.recovery, files_done);
  // Its word, or its end (it died: the files are this daemon's to write). A
  // successor still busy writing them when this daemon must go (its
  // patience is 5 s) puts them in place itself once this daemon has gone.
  bool successor_gone = false;
  if (!seeded_by_successor.empty()) {
    std::optional<Command> word;
    json::Document word_doc;
    auto read_word = [&]() -> asio::awaitable<void> { word = co_await read_command(ctx.reader, word_doc); };
    const auto left = std::max<std::chrono::steady_clock::duration>(
        kWordDeadline - (std::chrono::steady_clock::now() - acknowledged), kMinWordWait);
    if (!co_await async::with_timeout(read_word(), left)) {
      log_warn(log_target::handoff,
               "[handoff] successor still placing the recovery files of the handed sessions; leaving them to it");
    } else if (word && std::holds_alternative<Command::HandoffAdopted>(word->value)) {
      log_info(log_target::handoff, "[handoff] successor placed the recovery files of the handed sessions");
    } else {
      successor_gone = true;
      log_warn(log_target::handoff, "[handoff] successor gone before placing the recovery files of the handed "
                                    "sessions; writing them here");
    }
  }
  std::vector<std::string> to_write;
  std::set_difference(flushed.unwritten.begin(), flushed.unwritten.end(), seeded_by_successor.begin(),
                      seeded_by_successor.end(), std::back_inserter(to_write));
  if (successor_gone) {
    to_write.insert(to_write.end(), seeded_by_successor.begin(), seeded_by_successor.end());
    std::sort(to_write.begin(), to_write.end());
  }
  co_await session::write_screens_to_recovery_files(daemon, handoff::handed_among(collected, to_write));
  files_done->open();
  co_await async::sleep_for(kAfterExitThread);
  close_all(collected.agent_copies);
  co_return true;
}

}  // namespace orvel::daemon
