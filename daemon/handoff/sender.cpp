#include "daemon/handoff/sender.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <linux/sockios.h>
#include <sys/ioctl.h>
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

// The successor answers once it has read the whole line and the descriptors
// and has read the records it holds (on threads of its own, as they came): the
// wait counts from its last progress (bytes of them taken from the socket),
// and grows with the records' size by a second for every 8 MiB, what a slow
// reader on a busy machine may still have to read once it has them all. So a
// large transfer on a busy machine goes through, while a successor that stops
// is given up that long after its last read.
constexpr auto kAckStall = 5s;
constexpr std::size_t kAckBytesPerSecond = 8 << 20;
// However it trickles along.
constexpr auto kAckCeiling = 60s;
constexpr auto kProgressPoll = 20ms;
// The successor kills this daemon when it has not gone 5 s after the
// acknowledgement: the commit is over by 3 s (then the 500 ms exit delay).
constexpr auto kCommitDeadline = 3s;
constexpr auto kGateWait = 10s;
constexpr auto kExitDelay = 500ms;
constexpr auto kAfterExitThread = 600ms;
// The successor says it placed the handed sessions' files within this of
// the acknowledgement (within its 5 s of patience), or at least this long
// after the flush (one that took its whole bound); past it this daemon writes
// them itself, whatever the successor is doing.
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
  std::size_t bytes() const { return bytes_; }

 private:
  asio::awaitable<void> write(std::span<const std::string_view> pieces) {
    for (std::string_view piece : pieces) bytes_ += piece.size();
    if (!failed_) failed_ = co_await write_line_pieces(writer_, pieces);
  }

  ConnectionWriter& writer_;
  // The head and the end of a line without records.
  const std::vector<std::string_view> frame_ = handoff_ready_line({});
  bool started_ = false;
  std::size_t bytes_ = 0;
  std::error_code failed_;
};


// Bytes written to the socket that its peer has not read yet.
std::optional<int> unread_by_peer(int socket_fd) {
  int bytes = 0;
  if (::ioctl(socket_fd, SIOCOUTQ, &bytes) != 0) return std::nullopt;
  return bytes;
}

// Ends once the peer has read nothing for `stall` (or at `ceiling`): what is
// in flight to it shrinks while it reads, and once it has read everything
// only `stall` is left to it.
asio::awaitable<void> peer_stalls(int socket_fd, std::chrono::steady_clock::duration stall,
                                  std::chrono::steady_clock::duration ceiling) {
  const auto began = std::chrono::steady_clock::now();
  auto progressed = began;
  auto unread = unread_by_peer(socket_fd);
  for (;;) {
    co_await async::sleep_for(kProgressPoll);
    const auto now = std::chrono::steady_clock::now();
    const auto seen = unread_by_peer(socket_fd);
    if (seen && unread && *seen < *unread) progressed = now;
    unread = seen;
    if (now - progressed >= stall || now - began >= ceiling) co_return;
  }
}

// What became of the successor's word that the handed sessions' files are in place.
enum class Word { Placed, Gone, Late };

// One handoff on this (the old) daemon's side. Its steps: the request
// (version, authorisation, the gate), the freeze (sessions listed, readers
// paused), the transfer (records, descriptors), the commit (at the
// acknowledgement) and the fallback (the handed sessions' files, written here
// unless the successor says it placed them).
struct Handoff {
  Handoff(ConnectionContext& ctx, std::uint32_t version) : ctx(ctx), daemon(ctx.daemon), version(version) {}

  ConnectionContext& ctx;
  DaemonState& daemon;
  const std::uint32_t version;
  Mode mode = Mode::TransactionalV3;
  AuthorizedSuccessor successor;
  async::RwLock::Guard gate;
  Collected collected;
  std::string ids;
  std::size_t line_bytes = 0;  // of HandoffReady
  std::chrono::steady_clock::time_point acknowledged;
  recovery::FlushOutcome flushed;
  // The handed sessions whose records carry their screens: the successor
  // writes their files from those.
  std::vector<std::string> seeded_by_successor;
};

// Every way out without a commit once the sessions are collected: they stay
// as they were, at once (the recovery service was never touched: it mirrors on).
void roll_back(Handoff& h) {
  handoff::resume_after_rollback(h.daemon, h.collected);
  handoff::clear_agent_seal();
  close_all(h.collected.agent_copies);
  h.gate.unlock();
}

asio::awaitable<bool> request(Handoff& h) {
  log_info(log_target::handoff, "[handoff] received Handoff request (version={}, current_version={})", h.version,
           handoff::kCurrentVersion);
  audit("event=handoff_request_received version={} current_version={}", h.version, handoff::kCurrentVersion);

  const auto mode = handoff::mode_for_version(h.version);
  if (!mode) {
    log_info(log_target::handoff, "[handoff] version mismatch, rejecting");
    audit("event=handoff_refused reason=version_mismatch requested_version={}", h.version);
    co_await send_reply(h.ctx.writer, error_event(ErrorCode::HandoffVersionMismatch,
                                                  fmt::format("handoff version mismatch: expected {} or {}, got {}",
                                                              handoff::kCurrentVersion, 2, h.version)));
    co_return false;
  }
  h.mode = *mode;
  log_info(log_target::handoff, "[handoff] accepted mode {} (version={})", mode_name(h.mode), h.version);

  auto successor = authorize_successor_peer(h.daemon.successor_root, h.ctx.socket_fd);
  if (!successor) {
    const std::string why = successor.error().display();
    log_warn(log_target::handoff, "[handoff] refusing unauthorized successor: {}", why);
    audit("event=handoff_refused reason=unauthorized error={}", why);
    co_await send_reply(h.ctx.writer, error_event(ErrorCode::HandoffUnauthorized,
                                                  fmt::format("handoff successor is not authorized: {}", why)));
    co_return false;
  }
  h.successor = *successor;
  log_info(log_target::handoff, "[handoff] authorized successor peer={} parent={}", h.successor.successor_pid,
           h.successor.launcher_pid);
  audit("event=handoff_authorized successor_pid={} launcher_pid={} mode={}", h.successor.successor_pid,
        h.successor.launcher_pid, mode_name(h.mode));

  agent::set_handoff_waiting(true);  // an agent reader holding half a line lets go soon
  auto held = co_await h.daemon.handoff_gate.lock_within(true, kGateWait);
  agent::set_handoff_waiting(false);
  if (!held) {
    log_warn(log_target::handoff, "[handoff] commands still held the handoff gate after {}s; refusing",
             std::chrono::duration_cast<std::chrono::seconds>(kGateWait).count());
    audit("event=handoff_refused reason=gate_timeout");
    co_await send_reply(h.ctx.writer, error_event(std::nullopt, "daemon handoff refused: commands in progress did "
                                                                "not finish in time; retry"));
    co_return false;
  }
  h.gate = std::move(*held);
  if (h.daemon.handoff_gate.committed) {
    h.gate.unlock();
    co_await send_reply(h.ctx.writer, error_event(std::nullopt, "daemon handoff already committed"));
    co_return false;
  }

  if (h.mode == Mode::LegacyV2) {
    if (auto refusal = co_await handoff::check_legacy_v2(h.daemon)) {
      append_lifecycle_audit(refusal->audit);
      h.gate.unlock();
      co_await send_reply(h.ctx.writer,
                          error_event(refusal->version_mismatch_code ? std::optional(ErrorCode::HandoffVersionMismatch)
                                                                     : std::nullopt,
                                      refusal->message));
      co_return false;
    }
  }
  co_return true;
}

asio::awaitable<bool> freeze(Handoff& h) {
  co_await handoff::freeze_pty_sessions(h.daemon, h.collected);
  // (The result is taken apart from the condition: g++ 12 miscompiles a
  // co_return in the branch of a condition that awaits.)
  const bool paused = co_await handoff::quiesce_readers(h.collected);
  if (paused) co_return true;
  log_warn(log_target::handoff, "[handoff] timed out quiescing PTY readers; rolling back");
  audit("event=handoff_rolled_back reason=pty_reader_quiesce_timeout");
  handoff::resume_after_rollback(h.daemon, h.collected);
  h.gate.unlock();
  // Nothing was sent yet: the successor would wait out its whole reply time
  // for an answer. It hears that this daemon keeps its sessions.
  co_await send_reply(h.ctx.writer, error_event(std::nullopt, "daemon handoff rolled back: terminal sessions did "
                                                              "not pause in time; retry"));
  co_return false;
}

asio::awaitable<bool> transfer(Handoff& h) {
  // The records go to the successor as they are taken (the log and audit
  // records of the collection follow the last of them).
  {
    // The records carry whole screens: a larger send buffer saves most of the
    // round trips with the successor's reader (the kernel caps the size).
    const int send_buffer = 4 << 20;
    (void)::setsockopt(h.ctx.socket_fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
  }
  auto writing = co_await h.ctx.writer.mutex().lock();
  ReadyLineWriter line(h.ctx.writer);
  co_await handoff::snapshot_pty_sessions(h.daemon, h.collected,
                                          [&line](std::string_view text) { return line.add(text); });
  co_await handoff::snapshot_agent_sessions(h.daemon, h.collected);
  log_info(log_target::handoff, "[handoff] collected {} live sessions ({} dead)", h.collected.records.size(),
           h.collected.skipped_dead);
  h.ids = handoff::record_ids(h.collected.records);
  audit("event=handoff_snapshot mode={} live_sessions={} skipped_dead={}", mode_name(h.mode), Uncapped{h.ids},
        h.collected.skipped_dead);
  log_info(log_target::handoff, "[handoff] sending HandoffReady with {} sessions", h.collected.records.size());

  for (const std::string& text : h.collected.record_texts) co_await line.add(text);
  if (const auto failed = co_await line.finish()) {
    writing.unlock();
    log_error(log_target::handoff, "[handoff] failed to write HandoffReady: {}", failed.message());
    audit("event=handoff_rolled_back reason=handoff_ready_write_failed error={} sessions_retained={}",
          failed.message(), h.ids);
    roll_back(h);
    co_return false;
  }
  h.line_bytes = line.bytes();
  log_info(log_target::handoff, "[handoff] HandoffReady sent and flushed");
  if (h.collected.descriptors.empty()) {
    log_info(log_target::handoff, "[handoff] no fds to send");
  } else {
    log_info(log_target::handoff, "[handoff] sending {} fds via SCM_RIGHTS (socket_fd={}): [{}]",
             h.collected.descriptors.size(), h.ctx.socket_fd, fmt::join(h.collected.descriptors, ", "));
    // Its retries sleep: on a thread of its own.
    const int socket_fd = h.ctx.socket_fd;
    const std::optional<handoff::IoError> failed =
        co_await async::run_blocking([socket_fd, &descriptors = h.collected.descriptors] {
          return handoff::send_handoff_fds(socket_fd, descriptors);
        });
    if (failed) {
      writing.unlock();
      log_info(log_target::handoff, "[handoff] failed to send fds: {} (kind={})", failed->text, failed->kind_name());
      audit("event=handoff_rolled_back reason=fd_send_failed error={} sessions_retained={}", failed->text, h.ids);
      roll_back(h);
      co_return false;
    }
    log_info(log_target::handoff, "[handoff] fds sent successfully");
  }
  co_return true;
}

asio::awaitable<std::optional<Command>> acknowledgement(Handoff& h, bool& stalled) {
  using namespace asio::experimental::awaitable_operators;
  std::optional<Command> ack;
  json::Document doc;
  auto read_ack = [&]() -> asio::awaitable<void> { ack = co_await read_command(h.ctx.reader, doc); };
  const auto stall = kAckStall + std::chrono::milliseconds(h.line_bytes * 1000 / kAckBytesPerSecond);
  const auto result = co_await (read_ack() || peer_stalls(h.ctx.socket_fd, stall, kAckCeiling + stall));
  stalled = result.index() != 0;
  co_return ack;
}

asio::awaitable<bool> commit(Handoff& h) {
  bool stalled = false;
  const std::optional<Command> ack = co_await acknowledgement(h, stalled);
  if (stalled) {
    log_warn(log_target::handoff, "[handoff] timed out waiting for adoption ack");
    audit("event=handoff_rolled_back reason=ack_timeout sessions_retained={}", h.ids);
    roll_back(h);
    co_return false;
  }
  if (!ack) {
    log_warn(log_target::handoff, "[handoff] adopting daemon disconnected before ack");
    audit("event=handoff_rolled_back reason=disconnect_before_ack sessions_retained={}", h.ids);
    roll_back(h);
    co_return false;
  }
  const auto* adopted = std::get_if<Command::HandoffAdopted>(&ack->value);
  if (adopted == nullptr || adopted->version != h.version) {
    const std::string shown = debug_text(*ack);
    log_warn(log_target::handoff, "[handoff] expected HandoffAdopted, got {}", shown);
    audit("event=handoff_rolled_back reason=unexpected_ack ack={} sessions_retained={}", shown, h.ids);
    roll_back(h);
    // The successor waits for this connection to end once it has acknowledged:
    // tell it that nothing was committed, so that it neither kills this daemon
    // nor starts beside it.
    co_await send_reply(h.ctx.writer, error_event(std::nullopt, fmt::format("daemon handoff rolled back: expected "
                                                                            "HandoffAdopted {{ version: {} }}, got {}",
                                                                            h.version, shown)));
    co_return false;
  }

  h.acknowledged = std::chrono::steady_clock::now();
  log_info(log_target::handoff, "[handoff] adopting daemon acknowledged handoff");
  audit("event=handoff_committed successor_pid={} sessions={}", h.successor.successor_pid, h.ids);
  h.daemon.handoff_gate.committed = true;
  h.gate.unlock();
  if (const auto ms = handoff::test_hook_value(kReleaseDelayHook)) {
    log_warn(log_target::handoff, "[handoff] TEST HOOK: delaying reader release by {}ms", *ms);
    co_await async::sleep_for(std::chrono::milliseconds(*ms));
  }
  co_await handoff::release_after_commit(h.daemon, h.collected);
  for (os::Fd& fd : h.collected.pty_copies) {
    const int number = fd.get();
    if (auto closed = fd.close(); !closed) {
      log_warn(log_target::handoff, "[handoff] failed to close transferred fd {}: {}", number, closed.error().text());
    }
  }
  h.collected.pty_copies.clear();
  log_info(log_target::handoff, "[handoff] closed cloned PTY fd copies");
  h.daemon.events.send(event_to_json_string(Event{Event::ShuttingDown{}}));
  // The successor hears that the handoff committed: it puts in place the
  // recovery files of the handed sessions it has written from their records,
  // and says so (a second HandoffAdopted). The recovery service leaves those
  // files to it (none of its, older, could replace them anyway), writes every
  // other session it holds and stops before this process exits; a flush that
  // would outlast the successor's patience is cut (the service is killed, it
  // writes nothing more).
  co_await send_reply(h.ctx.writer, Event{Event::ShuttingDown{}});
  h.seeded_by_successor = handoff::handed_with_screens(h.collected);
  const auto since_ack = std::chrono::steady_clock::now() - h.acknowledged;
  const auto flush_bound = std::max<std::chrono::steady_clock::duration>(kCommitDeadline - since_ack,
                                                                         std::chrono::steady_clock::duration::zero());
  h.flushed = co_await recovery::flush_and_shutdown_within_bound(h.daemon.recovery, flush_bound, true,
                                                                h.seeded_by_successor);
  if (!h.flushed.ended) {
    log_warn(log_target::recovery,
             "[handoff] recovery service did not finish its flush within {}ms of the acknowledgement; stopped it",
             std::chrono::duration_cast<std::chrono::milliseconds>(kCommitDeadline).count());
  }
  co_return true;
}

asio::awaitable<Word> successor_word(Handoff& h) {
  std::optional<Command> word;
  json::Document doc;
  auto read_word = [&]() -> asio::awaitable<void> { word = co_await read_command(h.ctx.reader, doc); };
  const auto left = std::max<std::chrono::steady_clock::duration>(
      kWordDeadline - (std::chrono::steady_clock::now() - h.acknowledged), kMinWordWait);
  const bool in_time = co_await async::with_timeout(read_word(), left);
  if (!in_time) co_return Word::Late;
  if (word && std::holds_alternative<Command::HandoffAdopted>(word->value)) co_return Word::Placed;
  co_return Word::Gone;
}

// Until the successor says the handed sessions' files are in place, their
// newest screens are this daemon's as well as the successor's: this daemon
// does not go before they are on disk. A successor that has gone, or that
// has not said so in time (stopped, or still at work), has them written here
// from this daemon's screens, under its (older) generation, so that the
// successor's own files replace them whenever they come and none of these
// replaces one of its. So every handed session has a whole file whatever
// becomes of the successor, within a bound that does not wait on it.
asio::awaitable<void> fallback(Handoff& h) {
  log_info(log_target::handoff, "[handoff] complete, exiting in 500ms (pid={})", ::getpid());
  audit("event=handoff_sender_exit successor_pid={} transferred_sessions={}", h.successor.successor_pid, h.ids);
  // The exit waits for the files as well; the two waits run side by side.
  const auto files_done = std::make_shared<FilesDone>();
  start_exit_thread(h.daemon.recovery, files_done);
  bool placed = true;
  if (!h.seeded_by_successor.empty()) {
    const Word word = co_await successor_word(h);
    switch (word) {
      case Word::Placed:
        log_info(log_target::handoff, "[handoff] successor placed the recovery files of the handed sessions");
        break;
      case Word::Gone:
        placed = false;
        log_warn(log_target::handoff, "[handoff] successor gone before placing the recovery files of the handed "
                                      "sessions; writing them here");
        break;
      case Word::Late:
        placed = false;
        log_warn(log_target::handoff,
                 "[handoff] successor has not placed the recovery files of the handed sessions within {}ms of the "
                 "acknowledgement; writing them here (its own replace them)",
                 std::chrono::duration_cast<std::chrono::milliseconds>(kWordDeadline).count());
        break;
    }
  }
  std::vector<std::string> to_write;
  std::set_difference(h.flushed.unwritten.begin(), h.flushed.unwritten.end(), h.seeded_by_successor.begin(),
                      h.seeded_by_successor.end(), std::back_inserter(to_write));
  if (!placed) {
    to_write.insert(to_write.end(), h.seeded_by_successor.begin(), h.seeded_by_successor.end());
    std::sort(to_write.begin(), to_write.end());
  }
  co_await session::write_screens_to_recovery_files(h.daemon, handoff::handed_among(h.collected, to_write));
  files_done->open();
  co_await async::sleep_for(kAfterExitThread);
  close_all(h.collected.agent_copies);
}

}  // namespace

asio::awaitable<bool> handle_handoff_request(ConnectionContext& ctx, std::uint32_t version) {
  Handoff h(ctx, version);
  bool going = co_await request(h);
  if (going) going = co_await freeze(h);
  if (going) going = co_await transfer(h);
  if (going) going = co_await commit(h);
  if (going) co_await fallback(h);
  co_return going;
}

}  // namespace orvel::daemon
