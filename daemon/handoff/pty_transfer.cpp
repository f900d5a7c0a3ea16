#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "daemon/crash.h"
#include "daemon/detection/classify.h"
#include "daemon/detection/probe.h"
#include "daemon/detection/version.h"
#include "daemon/handoff/transfer.h"
#include "daemon/log.h"
#include "daemon/proc/process_info.h"
#include "daemon/recovery/client.h"
#include "daemon/session/headless_terminal.h"
#include "daemon/session/output.h"
#include "daemon/state.h"
#include "os/async/blocking.h"
#include "os/async/task.h"

namespace orvel::daemon::handoff {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kQuiesceStall = 2s;
constexpr auto kQuiescePoll = 5ms;
constexpr auto kRetireLimit = 2s;
constexpr auto kRetirePoll = 10ms;
constexpr std::string_view kStartupTarget = "orvel_daemon::startup";

// Handoffs that collected sessions, for the logs.
std::atomic<std::uint64_t> g_epoch{0};

bool draft_in_progress(const session::InputCoordination& c) {
  return c.draft_pending || c.declared_draft_bytes.value_or(0) > 0;
}

// A child the session still owns and that still runs.
bool child_alive(const session::Session& s) {
  const auto& child = s.pty.child;
  if (child.pid < 2 || s.kill_requested.load(std::memory_order_acquire)) return false;
  if (child.identity.kind == session::ChildIdentity::Kind::Verified && child.identity.start) {
    const auto info = proc::read_process_info(child.pid);
    return info && info->start == *child.identity.start && !info->is_zombie;
  }
  if (child.identity.kind == session::ChildIdentity::Kind::Spawned && child.released) return false;
  return ::kill(child.pid, 0) == 0;
}

std::string_view status_name(AgentStatus s) {
  switch (s) {
    case AgentStatus::Busy: return "Busy";
    case AgentStatus::Waiting: return "Waiting";
    case AgentStatus::Idle: break;
  }
  return "Idle";
}

}  // namespace

asio::awaitable<std::optional<LegacyRefusal>> check_legacy_v2(DaemonState& daemon) {
  std::vector<std::pair<std::string, session::SessionPtr>> entries;
  {
    auto table = co_await daemon.sessions.lock();
    entries = table.entries();
  }
  for (const auto& [id, s] : entries) {
    if (co_await s->operator_input_only()) {
      co_return LegacyRefusal{fmt::format("legacy-v2 handoff cannot transfer protected session: {}", id), true,
                              fmt::format("event=handoff_refused reason=protected_input_requires_v3 session={}", id)};
    }
    if (draft_in_progress(s->input->coordination())) {
      co_return LegacyRefusal{fmt::format("legacy-v2 handoff cannot transfer terminal draft coordination: {}", id),
                              true,
                              fmt::format("event=handoff_refused reason=draft_coordination_requires_v3 session={}", id)};
    }
  }
  co_return std::nullopt;
}

asio::awaitable<void> freeze_pty_sessions(DaemonState& daemon, Collected& collected) {
  {
    auto table = co_await daemon.sessions.lock();
    daemon.sessions.set_handoff_in_flight();
    collected.epoch = g_epoch.fetch_add(1) + 1;
    collected.pty_sessions = table.entries();
  }
  log_info(log_target::handoff, "[handoff] found {} sessions in manager (epoch {})", collected.pty_sessions.size(),
           collected.epoch);
}

// A reader settles once it has handled the chunk it is on (and written the
// input it was writing, when that cannot be held over); on a busy machine
// each loop takes a while to come round to its readers. So the wait counts
// progress: it ends when every reader has settled, or when none has for 2 s
// (a reader that cannot pause, its child not reading its terminal, is not
// waited for longer than that).
asio::awaitable<bool> quiesce_readers(Collected& collected) {
  for (const auto& [id, s] : collected.pty_sessions) {
    if (auto control = co_await s->reader_control()) {
      control->request_quiesce(true);
      collected.readers.push_back(std::move(control));
    }
  }
  const auto settled = [&] {
    std::size_t n = 0;
    for (const auto& c : collected.readers) {
      if (c->quiesced.load(std::memory_order_acquire) || c->stopped.load(std::memory_order_acquire)) ++n;
    }
    return n;
  };
  std::size_t seen = settled();
  auto progressed = Clock::now();
  while (seen < collected.readers.size()) {
    if (Clock::now() - progressed >= kQuiesceStall) co_return false;
    co_await async::sleep_for(kQuiescePoll);
    if (const std::size_t now = settled(); now > seen) {
      seen = now;
      progressed = Clock::now();
    }
  }
  co_return true;
}

namespace {

// One session's record and master copy, or nothing (dead or unpreparable).
struct Prepared {
  std::optional<HandoffSession> record;
  std::string text;
  os::Fd copy;
};

// The record's text, written into `text` (its room kept). It is mostly its
// screens: room for them (escaped) at once, so that a long history is not
// copied again at every doubling.
std::string record_text(const HandoffSession& r, std::string text) {
  std::size_t screens = 0;
  if (r.snapshot) screens += r.snapshot->vt.size();
  if (r.notice_snapshot) screens += r.notice_snapshot->vt.size();
  text.clear();
  text.reserve(screens + screens / 8 + 4096);
  json::Writer writer(text);
  json::encode(writer, r);
  return text;
}

asio::awaitable<void> prepare_pty_session(std::string id, session::SessionPtr s, Prepared& out) {
  HandoffSession r;
  r.session_id = id;
  r.kind = SessionKind::Pty;
  os::Fd copy;
  std::optional<std::string> failure;
  {
    auto guard = co_await s->pty_lock.lock();
    if (!child_alive(*s)) {
      guard.unlock();
      log_info(log_target::handoff, "[handoff] session {} is dead, skipping", id);
      co_return;
    }
    const auto& child = s->pty.child;
    r.pid = static_cast<std::uint32_t>(child.pid);
    r.child_start = child.identity.start;
    r.cwd = child.cwd;
    r.rows = child.rows;
    r.cols = child.cols;
    r.archive_binding = child.attempt_binding;
    if (auto cloned = session::clone_master_fd(child)) {
      copy = std::move(*cloned);
    } else {
      failure = cloned.error().text();
    }
  }
  session::TransferSnapshot transfer;
  if (!failure) {
    auto guard = co_await s->state_lock.lock();
    // Writing out a full history is all CPU: on a thread of its own, so the
    // sessions' snapshots are taken side by side rather than one after another
    // on the runtime thread that runs this handoff.
    using NoticeSnapshot = decltype(s->state.notice->serialize_snapshot());
    auto [main_snapshot, notice_snapshot] = co_await async::run_blocking([&s] {
      std::pair<session::TransferSnapshot, std::optional<NoticeSnapshot>> out;
      out.first = s->state.main.snapshot_for_transfer();
      if (s->state.notice) out.second = s->state.notice->serialize_snapshot();
      return out;
    });
    transfer = std::move(main_snapshot);
    if (notice_snapshot) {
      auto& notice = *notice_snapshot;
      if (!notice) {
        log_warn(log_target::session, "[notice] failed to snapshot handoff projection: {}", notice.error());
      } else {
        if (notice->degraded) {
          log_warn(log_target::session,
                   "[notice] handoff projection serialization degraded; successor will use primary fallback");
        }
        r.notice_snapshot = std::move(notice->snapshot);
      }
    }
    r.agent_provider = s->state.provider;
    if (s->state.detector.cli_version) r.cli_version = s->state.detector.cli_version->text;
    r.status = s->state.detection.current_status;
    r.status_observed = s->state.detection.status_detected;
    r.operator_input_only = s->state.operator_input_only;
    r.input_policy_classified = s->state.input_policy_classified;
  }
  if (failure) {
    log_error(log_target::handoff, "[handoff] failed to prepare session {}: {}", id, *failure);
    co_return;
  }
  const auto coordination = s->input->coordination();
  for (const std::string& text : coordination.held_logical_inputs) {
    r.pending_logical_inputs.emplace_back(text.begin(), text.end());
  }
  r.typed_draft_bytes = coordination.declared_draft_bytes;
  r.raw_input_draft_active = draft_in_progress(coordination);
  r.raw_input_draft_state_known = coordination.declared_draft_bytes.has_value();
  r.snapshot = std::move(transfer.snapshot);
  r.archive_unavailable_reason = std::move(transfer.unavailable_reason);

  log_info(log_target::handoff, "[handoff] snapshotting session {} (pid={}, cwd={})", id, r.pid, r.cwd);
  if (r.snapshot) {
    log_info(log_target::handoff, "[handoff] snapshot session={} rows={} cols={} cursor=({}, {}) visible={} vt_len={}",
             id, r.snapshot->rows, r.snapshot->cols, r.snapshot->cursor_row, r.snapshot->cursor_col,
             r.snapshot->cursor_visible, r.snapshot->vt.size());
    log_info(log_target::handoff, "[handoff] cloned session {} (pid={}, fd={}, cwd={}, rows={}, cols={})", id, r.pid,
             copy.get(), r.cwd, r.rows, r.cols);
  } else {
    log_error(log_target::handoff, "[handoff] failed to snapshot session {} (pid={}, cwd={})", id, r.pid, r.cwd);
    log_info(log_target::handoff, "[handoff] cloned degraded session {} (pid={}, fd={}, cwd={}, rows={}, cols={})", id,
             r.pid, copy.get(), r.cwd, r.rows, r.cols);
  }
  // Encoded here, beside the other sessions' snapshots; the screens are then
  // given up, the text holds them.
  out.text = co_await async::run_blocking([&r, &text = out.text] { return record_text(r, std::move(text)); });
  if (r.snapshot) std::string().swap(r.snapshot->vt);
  if (r.notice_snapshot) std::string().swap(r.notice_snapshot->vt);
  out.record = std::move(r);
  out.copy = std::move(copy);
}

}  // namespace

std::vector<std::pair<std::string, session::SessionPtr>> handed_among(const Collected& collected,
                                                                      const std::vector<std::string>& ids) {
  std::vector<std::pair<std::string, session::SessionPtr>> handed;
  for (const auto& [id, session] : collected.pty_sessions) {
    if (std::binary_search(ids.begin(), ids.end(), id) &&
        std::find(collected.pty_ids.begin(), collected.pty_ids.end(), id) != collected.pty_ids.end()) {
      handed.emplace_back(id, session);
    }
  }
  return handed;
}

asio::awaitable<void> snapshot_pty_sessions(DaemonState& daemon, Collected& collected, const RecordSink& sink) {
  // At most a core's worth of snapshots at once, and none more than `window`
  // records ahead of what has been sent: the first records are ready early,
  // and each text is written into the buffer of one already sent (a fresh
  // page costs several times the bytes written into it).
  const std::size_t count = collected.pty_sessions.size();
  const std::size_t window = std::max(1u, std::thread::hardware_concurrency());
  std::vector<Prepared> prepared(count);
  std::vector<async::TaskHandle> tasks(count);
  std::vector<std::string> spare;
  const auto start = [&](std::size_t i) {
    if (!spare.empty()) {
      prepared[i].text = std::move(spare.back());
      spare.pop_back();
    }
    tasks[i] = async::spawn(daemon.executor, prepare_pty_session(collected.pty_sessions[i].first,
                                                                 collected.pty_sessions[i].second, prepared[i]));
  };
  for (std::size_t i = 0; i < std::min(count, window); ++i) start(i);
  for (std::size_t i = 0; i < count; ++i) {
    co_await tasks[i].join();
    Prepared& p = prepared[i];
    if (p.record) {
      collected.descriptors.push_back(p.copy.get());
      collected.pty_copies.push_back(std::move(p.copy));
      collected.pty_ids.push_back(p.record->session_id);
      collected.records.push_back(std::move(*p.record));
      co_await sink(p.text);
    } else {
      ++collected.skipped_dead;
    }
    spare.push_back(std::move(p.text));
    if (i + window < count) start(i + window);
  }
}

void resume_after_rollback(DaemonState& daemon, Collected& collected) {
  for (const auto& c : collected.readers) c->request_quiesce(false);
  for (os::Fd& fd : collected.pty_copies) fd.reset();
  collected.pty_copies.clear();
  daemon.sessions.clear_handoff_in_flight();
}

std::vector<std::string> handed_with_screens(const Collected& collected) {
  std::vector<std::string> ids;
  for (const HandoffSession& r : collected.records) {
    if (r.kind == SessionKind::Pty && r.snapshot) ids.push_back(r.session_id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

asio::awaitable<void> release_after_commit(DaemonState& daemon, Collected& collected) {
  for (const auto& c : collected.readers) {
    c->handed_over.store(true, std::memory_order_release);
    c->request_retire();
  }
  const auto stopped = [&] {
    for (const auto& c : collected.readers) {
      if (!c->stopped.load(std::memory_order_acquire)) return false;
    }
    return true;
  };
  const auto start = Clock::now();
  while (!stopped() && Clock::now() - start < kRetireLimit) co_await async::sleep_for(kRetirePoll);
  for (const auto& id : collected.pty_ids) {
    (void)co_await daemon.fanout.remove(id);
    co_await daemon.viewers.remove(id);
  }
}

namespace {

// The session's recovery file, written from its record (`written_vt`: its
// screen as the line carried it, when known) and put in place later; nothing
// without a screen or a directory.
std::optional<os::StagedFile> stage_seed(const HandoffSession& r, const std::string& snapshot_dir,
                                         std::string_view written_vt = {}) {
  if (!r.snapshot || snapshot_dir.empty()) return std::nullopt;
  auto staged = written_vt.empty() ? recovery::stage_seeded_snapshot(snapshot_dir, r.session_id, *r.snapshot)
                                   : recovery::stage_seeded_snapshot(snapshot_dir, r.session_id, *r.snapshot, written_vt);
  if (!staged) {
    log_warn(kStartupTarget, "[recovery] failed to seed adopted snapshot for session {}: {}", r.session_id,
             staged.error());
    return std::nullopt;
  }
  return std::move(*staged);
}

Rebuilt rebuild_terminals(const HandoffSession& r) {
  const std::string& id = r.session_id;
  Rebuilt out;
  if (r.snapshot) {
    log_info(kStartupTarget,
             "[handoff] adopted session {} (pid={}) snapshot rows={} cols={} cursor=({}, {}) visible={} vt_len={}",
             id, r.pid, r.snapshot->rows, r.snapshot->cols, r.snapshot->cursor_row, r.snapshot->cursor_col,
             r.snapshot->cursor_visible, r.snapshot->vt.size());
  } else {
    log_info(kStartupTarget, "[handoff] adopted session {} (pid={}) without snapshot rows={} cols={}", id, r.pid,
             r.rows, r.cols);
  }
  auto main = session::HeadlessTerminal::restore_handoff(r.snapshot, r.cols, r.rows, session::kSessionHistoryRows);
  if (!main) fatal("failed to create headless terminal for adopted session");
  detection::SessionDetector detector(r.agent_provider);
  if (r.cli_version) (void)detection::set_cli_version(detector, detection::parse_cli_version(*r.cli_version));
  // The status the rebuilt screen shows wins over the handed one.
  AgentStatus status = r.status;
  bool observed = r.status_observed;
  if (auto match = detection::evaluate_status_rules(main->view(), detector); !match) {
    log_warn(kStartupTarget, "[handoff] failed to re-derive runtime status for adopted session {}: {}", id,
             match.error().message());
    const AgentStatus fallback = r.agent_provider ? AgentStatus::Busy : AgentStatus::Idle;
    observed = r.status != fallback;
  } else if (*match) {
    status = (*match)->status();
    observed = true;
  } else if (r.snapshot) {
    observed = false;
  }
  if (status != r.status) {
    log_info(kStartupTarget, "[handoff] re-derived adopted session {} status from live snapshot: {} -> {}", id,
             status_name(r.status), status_name(status));
  }
  std::optional<session::HeadlessTerminal> notice;
  if (r.agent_provider) {
    if (r.notice_snapshot) {
      if (auto made = session::HeadlessTerminal::notice_projection(*r.notice_snapshot)) {
        notice.emplace(std::move(*made));
      } else {
        log_warn(kStartupTarget, "[notice] session={} could not restore handed-off projection: {}", id,
                 made.error().message());
      }
    }
    if (!notice) {
      log_warn(kStartupTarget,
               "[notice] session={} missing usable handoff projection; primary-snapshot fallback may contain "
               "historical notices",
               id);
      if (r.snapshot) {
        if (auto made = session::HeadlessTerminal::notice_projection(*r.snapshot)) {
          notice.emplace(std::move(*made));
        } else {
          log_warn(kStartupTarget, "[notice] session={} could not restore primary fallback: {}", id,
                   made.error().message());
        }
      }
    }
    if (!notice) {
      log_warn(kStartupTarget,
               "[notice] session={} no usable handoff evidence; only future PTY output can produce notices", id);
      auto blank = session::HeadlessTerminal::create(r.cols == 0 ? 80 : r.cols, r.rows == 0 ? 24 : r.rows, 0);
      if (!blank) fatal("failed to create notice projection for adopted session");
      notice.emplace(std::move(*blank));
    }
  }
  out.main.emplace(std::move(*main));
  out.notice = std::move(notice);
  out.detector.emplace(std::move(detector));
  out.status = status;
  out.observed = observed;
  return out;
}

// Runs `work(i)` for every i below `count` on up to one thread a core (the
// caller's among them).
template <class Work>
void spread(std::size_t count, std::atomic<std::size_t>& next, Work work) {
  const auto run = [&next, count, work] {
    for (std::size_t i; (i = next.fetch_add(1)) < count;) work(i);
  };
  const std::size_t wanted = std::min<std::size_t>(count, std::max(1u, std::thread::hardware_concurrency()));
  std::vector<std::thread> workers;
  for (std::size_t t = 1; t < wanted; ++t) workers.emplace_back(run);
  run();
  for (auto& w : workers) w.join();
}

}  // namespace

TerminalPrebuild::TerminalPrebuild(std::string snapshot_dir) : snapshot_dir_(std::move(snapshot_dir)) {}

TerminalPrebuild::~TerminalPrebuild() { finish(); }

void TerminalPrebuild::start(std::span<HandoffSession> records, std::span<const std::string_view> written_vts) {
  finish();
  records_ = records;
  written_vts_ = written_vts;
  rebuilt_.clear();
  rebuilt_.resize(records.size());
  seeds_.clear();
  seeds_.resize(records.size());
  next_seed_.store(0);
  next_.store(0);
  {
    std::lock_guard lock(seeds_mu_);
    seeds_left_ = records.size();
  }
  // The recovery files first (the old daemon waits for them once it has
  // committed), then the terminals, on the same threads.
  const auto work = [this] {
    for (std::size_t i; (i = next_seed_.fetch_add(1)) < records_.size();) {
      const std::string_view written = i < written_vts_.size() ? written_vts_[i] : std::string_view();
      if (records_[i].kind == SessionKind::Pty) seeds_[i] = stage_seed(records_[i], snapshot_dir_, written);
      std::lock_guard lock(seeds_mu_);
      if (--seeds_left_ == 0) seeds_staged_.notify_all();
    }
    for (std::size_t i; (i = next_.fetch_add(1)) < records_.size();) {
      if (records_[i].kind != SessionKind::Pty) continue;
      HandoffSession& record = records_[i];
      rebuilt_[i] = rebuild_terminals(record);
      // Another thread may still be staging this session's seed from the
      // same screen: freed only once every seed is staged.
      wait_seeds_staged();
      // Freed here, while the old daemon takes its time to go: unmapped at
      // the end of the adoption, the screens held up the first answer.
      if (record.snapshot) std::string().swap(record.snapshot->vt);
      if (record.notice_snapshot) std::string().swap(record.notice_snapshot->vt);
    }
  };
  const std::size_t wanted = std::min<std::size_t>(records.size(), std::max(1u, std::thread::hardware_concurrency()));
  for (std::size_t t = 0; t < wanted; ++t) workers_.emplace_back(work);
}

void TerminalPrebuild::wait_seeds_staged() {
  std::unique_lock lock(seeds_mu_);
  seeds_staged_.wait(lock, [this] { return seeds_left_ == 0; });
}

void TerminalPrebuild::finish() {
  for (auto& w : workers_) w.join();
  workers_.clear();
  records_ = {};
  written_vts_ = {};
}

bool TerminalPrebuild::place_files() {
  if (snapshot_dir_.empty()) return false;
  wait_seeds_staged();
  // From here on the sessions of every older generation are this daemon's: a
  // service of the old daemon's that outlives it makes no file any more.
  recovery::take_over_older_generations(snapshot_dir_);
  bool all = true;
  for (std::size_t i = 0; i < seeds_.size(); ++i) {
    const HandoffSession& record = records_[i];
    if (record.kind != SessionKind::Pty || !record.snapshot) continue;
    if (!seeds_[i]) {
      all = false;
      continue;
    }
    if (auto published = recovery::publish_seeded_snapshot(*seeds_[i], &replaced_, recovery::PastLock::Publish);
        !published) {
      log_warn(kStartupTarget, "[recovery] failed to seed adopted snapshot for session {}: {}", record.session_id,
               published.error());
      all = false;
    }
    seeds_[i].reset();
  }
  log_info(kStartupTarget, "[handoff] placed the handed sessions' recovery files (all: {})", all);
  return all;
}

void TerminalPrebuild::discard_seeds() {
  finish();
  seeds_.clear();
}

std::optional<Rebuilt> TerminalPrebuild::take(std::size_t position) {
  if (position >= rebuilt_.size()) return std::nullopt;
  std::optional<Rebuilt> out = std::exchange(rebuilt_[position], std::nullopt);
  if (out && position < seeds_.size()) out->seed = std::exchange(seeds_[position], std::nullopt);
  return out;
}

std::vector<std::string> TerminalPrebuild::take_replaced() { return std::exchange(replaced_, {}); }

namespace {

asio::awaitable<void> remove_files(std::vector<std::string> paths) {
  (void)co_await async::run_blocking([&paths] {
    for (const std::string& path : paths) ::unlink(path.c_str());
    return true;
  });
}

struct Started {
  std::string id;
  session::SessionPtr session;
  std::optional<session::OutputStart> output;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};

// The service's answer to an adopted session's StartSession, awaited in the
// background: the successor serves without waiting for its recovery mirror.
asio::awaitable<void> finish_adopted_registration(recovery::RecoveryClient* recovery, recovery::PendingStart pending,
                                                  bool resume) {
  const std::string id = pending.session_id;
  if (auto registered = co_await recovery::finish_start_session(recovery, std::move(pending)); !registered) {
    log_warn(kStartupTarget, "[recovery] failed to start adopted session {} (resume_from_disk={}): {}", id, resume,
             registered.error());
  }
}

// Registers the session with the recovery service (its StartSession queued
// before its output task can mirror anything: the service takes them in queue
// order) and starts its output task.
asio::awaitable<void> start_adopted_session(DaemonState& daemon, Started item) {
  const bool resume = recovery::persisted_snapshot_exists(daemon.recovery, item.id);
  auto pending = co_await recovery::queue_start_session(daemon.recovery, item.id,
                                                        recovery::SessionSize{item.cols, item.rows}, resume);
  {
    auto entry = co_await daemon.fanout.entry_or_create(item.id);
    auto guard = co_await entry->mutex.lock();
    entry->streaming = true;
  }
  (void)co_await session::launch_output_task(daemon, item.session, item.id, std::move(*item.output));
  async::spawn(daemon.executor, finish_adopted_registration(daemon.recovery, std::move(pending), resume));
}

}  // namespace

asio::awaitable<void> adopt_pty_sessions(DaemonState& daemon, std::vector<AdoptedPtySession> sessions,
                                         TerminalPrebuild* prebuilt) {
  std::vector<Rebuilt> rebuilt(sessions.size());
  std::vector<std::size_t> missing;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    auto made = prebuilt != nullptr ? prebuilt->take(sessions[i].position) : std::nullopt;
    if (made) {
      rebuilt[i] = std::move(*made);
    } else {
      missing.push_back(i);
    }
  }
  if (!missing.empty()) {
    const std::string snapshot_dir = daemon.recovery != nullptr ? daemon.recovery->snapshot_dir() : std::string();
    std::atomic<std::size_t> next{0};
    spread(missing.size(), next,
           [&](std::size_t k) {
             const HandoffSession& record = sessions[missing[k]].record;
             auto seed = stage_seed(record, snapshot_dir);
             rebuilt[missing[k]] = rebuild_terminals(record);
             rebuilt[missing[k]].seed = std::move(seed);
           });
  }
  // The seeds go in place now that the old daemon has gone; before the
  // successor's service starts the sessions. From here on the sessions of
  // every older generation are this daemon's: a service of the old daemon's
  // that still runs makes no file, and replaces none of these. The files they
  // replace are removed in the background.
  if (daemon.recovery != nullptr) recovery::take_over_older_generations(daemon.recovery->snapshot_dir());
  {
    // (Those it placed when the old daemon committed are in place already.)
    std::vector<std::string> replaced = prebuilt != nullptr ? prebuilt->take_replaced() : std::vector<std::string>{};
    for (std::size_t i = 0; i < rebuilt.size(); ++i) {
      if (auto& seed = rebuilt[i].seed) {
        if (auto published = recovery::publish_seeded_snapshot(*seed, &replaced, recovery::PastLock::Publish);
            !published) {
          log_warn(kStartupTarget, "[recovery] failed to seed adopted snapshot for session {}: {}",
                   sessions[i].record.session_id, published.error());
        }
      }
    }
    if (!replaced.empty()) async::spawn(daemon.executor, remove_files(std::move(replaced)));
  }
  std::vector<Started> started;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    AdoptedPtySession& adopted = sessions[i];
    HandoffSession& r = adopted.record;
    const std::string& id = r.session_id;
    auto& main = rebuilt[i].main;
    auto& notice = rebuilt[i].notice;
    auto& detector = *rebuilt[i].detector;
    const AgentStatus status = rebuilt[i].status;
    const bool observed = rebuilt[i].observed;
    co_await daemon.viewers.entry_or_insert(id, r.cols == 0 ? main->cols() : r.cols,
                                            r.rows == 0 ? main->rows() : r.rows);
    session::InputCoordination coordination;
    coordination.declared_draft_bytes = r.typed_draft_bytes;
    coordination.draft_pending = r.raw_input_draft_active;
    std::vector<std::string> pending;
    for (const auto& bytes : r.pending_logical_inputs) pending.emplace_back(bytes.begin(), bytes.end());
    auto child = session::adopt_pty_master(std::move(adopted.master), static_cast<std::int32_t>(r.pid), r.child_start,
                                           r.cwd, r.rows, r.cols);
    child.attempt_binding = r.archive_binding;
    session::SessionParts parts{std::move(child),
                                std::move(*main),
                                std::move(notice),
                                r.agent_provider,
                                r.operator_input_only || !r.input_policy_classified,
                                r.input_policy_classified,
                                status,
                                coordination,
                                std::move(pending)};
    auto s = std::make_shared<session::Session>(std::move(parts));
    {
      auto guard = co_await s->state_lock.lock();
      s->state.detector = std::move(detector);
      s->state.detection.status_detected = observed;
    }
    Started item{id, s, std::nullopt, r.cols, r.rows};
    if (auto prepared = co_await session::prepare_output_task(*s)) {
      item.output.emplace(std::move(*prepared));
    } else {
      log_warn(kStartupTarget, "[handoff] failed to clone adopted PTY fd for {}: {}", id, prepared.error().text);
    }
    {
      auto table = co_await daemon.sessions.lock();
      (void)table.insert(id, s);
    }
    started.push_back(std::move(item));
  }
  for (Started& item : started) {
    if (item.output) co_await start_adopted_session(daemon, std::move(item));
  }
}

}  // namespace orvel::daemon::handoff
