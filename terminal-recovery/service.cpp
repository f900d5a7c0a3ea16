#include "terminal-recovery/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "os/files.h"
#include "os/path_id.h"
#include "recovery-protocol/recovery_files.h"
#include "terminal-recovery/files.h"
#include "terminal-recovery/paths.h"

namespace orvel::recovery {

using namespace recovery_protocol;

namespace {

std::string unsafe_id_text(std::string_view id) {
  return fmt::format("refusing to derive a snapshot path from unsafe session id {}", id);
}

std::expected<void, std::string> check_id(std::string_view id) {
  if (!os::is_safe_path_id(id)) return std::unexpected(unsafe_id_text(id));
  return {};
}

// Buffers shared by the writers of one batch of files.
class ScratchBuffers {
 public:
  std::string take() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return {};
    std::string buffer = std::move(free_.back());
    free_.pop_back();
    return buffer;
  }
  void give(std::string buffer) {
    std::lock_guard lock(mu_);
    free_.push_back(std::move(buffer));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> free_;
};

// Past a lock held throughout (a writer stopped in the middle) a scheduled
// write is left for later; the last writes and every removal (an ended
// session's file must not stay to answer for it) go on without the lock,
// under the rule all the same.
enum class Write { Scheduled, Removal };
recovery_protocol::FileWriter writer_of(const RecoveryService& service, Write write = Write::Scheduled) {
  const bool proceed = write == Write::Removal || service.last_writes;
  return recovery_protocol::FileWriter{
      .dir = service.snapshot_dir,
      .generation = service.generation,
      .service = true,
      .past_lock = proceed ? recovery_protocol::PastLock::Proceed : recovery_protocol::PastLock::GiveUp};
}

// The writes of a last flush (the end of input, FlushAndShutdown), which no
// later turn would make.
class LastWrites {
 public:
  explicit LastWrites(RecoveryService& service) : service_(service) { service_.last_writes = true; }
  ~LastWrites() { service_.last_writes = false; }
  LastWrites(const LastWrites&) = delete;
  LastWrites& operator=(const LastWrites&) = delete;

 private:
  RecoveryService& service_;
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Puts the session where its state says in the deadline queue: due once its
// quiet period has passed and any retry wait is over; absent when clean.
void requeue(RecoveryService& service, const std::string& id, SessionEntry& entry) {
  std::optional<std::uint64_t> due;
  if (entry.output_stamp) due = std::max(saturating_add(*entry.output_stamp, service.persist_interval), entry.retry_at);
  if (due == entry.due_at) return;
  if (entry.due_at) service.due.erase({*entry.due_at, &id});
  // Output keeps moving a session to the back: the hint makes that cheap.
  if (due) service.due.emplace_hint(service.due.end(), *due, &id);
  entry.due_at = due;
}

void mark_dirty(RecoveryService& service, std::unordered_map<std::string, SessionEntry>::iterator it) {
  it->second.output_stamp = service.now();
  requeue(service, it->first, it->second);
}

}  // namespace

RecoveryService new_recovery_service(std::string snapshot_dir, std::uint64_t generation) {
  RecoveryService s;
  s.snapshot_dir = std::move(snapshot_dir);
  s.generation = generation;
  return s;
}

// ---- snapshot files

std::string snapshot_path(const RecoveryService& service, std::string_view session_id) {
  return join_path(service.snapshot_dir, fmt::format("{}.json", session_id));
}

std::expected<void, std::string> publish_snapshot_file(const RecoveryService& service,
                                                       const RecoverySnapshot& snapshot) {
  std::string scratch;
  return publish_snapshot_file(service, snapshot, scratch);
}

std::expected<void, std::string> publish_snapshot_file(const RecoveryService& service, const RecoverySnapshot& snapshot,
                                                       std::string& scratch) {
  if (auto ok = check_id(snapshot.session_id); !ok) return ok;
  const std::string path = snapshot_path(service, snapshot.session_id);
  if (auto made = os::make_private_dir(service.snapshot_dir); !made) {
    return std::unexpected(
        fmt::format("failed to create snapshot dir {}: {}", service.snapshot_dir, made.error().text()));
  }
  if (service.generation != 0) {
    RecoverySnapshot stamped = snapshot;
    stamped.generation = service.generation;
    recovery_protocol::write_snapshot_record(stamped, scratch);
  } else {
    recovery_protocol::write_snapshot_record(snapshot, scratch);
  }
  const std::string& bytes = scratch;
  // "<id>.json.tmp-<pid>-<ms>": leftovers are aged by the name. A name still
  // taken (by a leftover of an earlier process with this pid) moves on a millisecond.
  const std::uint64_t ms = service.now();
  const auto temp_name = [&](const std::string& final_path, std::uint32_t attempt) {
    return fmt::format("{}.tmp-{}-{}", final_path, ::getpid(), ms + attempt);
  };
  auto staged = os::stage_file(path, bytes, temp_name);
  if (!staged) {
    return std::unexpected(fmt::format("failed to write snapshot {}: {}", staged.error().temp_path,
                                       staged.error().error.text()));
  }
  // A newer writer's file (the daemon's successor's) stays: this one is
  // dropped as written, the session's content is that writer's now.
  auto placed = recovery_protocol::place_file(writer_of(service), *staged);
  if (!placed) return std::unexpected(fmt::format("failed to publish snapshot {}: {}", path, placed.error()));
  return {};
}

std::expected<RecoverySnapshot, std::string> load_resume_snapshot(const RecoveryService& service,
                                                                  std::string_view session_id) {
  if (auto ok = check_id(session_id); !ok) return std::unexpected(ok.error());
  const std::string path = snapshot_path(service, session_id);
  // Not through a link, never blocking on a FIFO, never more than a snapshot's size.
  auto text = os::read_regular_file(path, {.max_bytes = kMaxSnapshotFileBytes});
  if (!text) {
    if (text.error().code == ENOENT) {
      return std::unexpected(fmt::format("missing persisted snapshot for resumed session: {}", session_id));
    }
    return std::unexpected(fmt::format("invalid persisted snapshot for resumed session: {}", session_id));
  }
  auto snapshot = json::from_text<RecoverySnapshot>(*text);
  if (!snapshot) return std::unexpected(fmt::format("invalid persisted snapshot for resumed session: {}", session_id));
  if (snapshot->session_id != session_id) {
    return std::unexpected(
        fmt::format("snapshot file {} contained mismatched session id {}", path, snapshot->session_id));
  }
  return std::move(*snapshot);
}

std::expected<std::optional<RecoverySnapshot>, std::string> read_persisted_snapshot(const RecoveryService& service,
                                                                                    std::string_view session_id) {
  if (auto ok = check_id(session_id); !ok) return std::unexpected(ok.error());
  struct stat st {};
  if (::stat(snapshot_path(service, session_id).c_str(), &st) != 0) return std::optional<RecoverySnapshot>{};
  auto snapshot = load_resume_snapshot(service, session_id);
  if (!snapshot) return std::unexpected(snapshot.error());
  return std::optional<RecoverySnapshot>{std::move(*snapshot)};
}

std::expected<void, std::string> remove_snapshot_file(const RecoveryService& service, std::string_view session_id) {
  if (auto ok = check_id(session_id); !ok) return ok;
  const std::string path = snapshot_path(service, session_id);
  // A newer writer's file stays.
  if (auto removed = recovery_protocol::remove_file(writer_of(service, Write::Removal), path); !removed) {
    return std::unexpected(fmt::format("failed to remove snapshot {}: {}", path, removed.error()));
  }
  return {};
}

void start_temp_cleanup_thread(std::string snapshot_dir, const os::Clock& clock) {
  std::thread([dir = std::move(snapshot_dir), now = clock.wall_ms()] { remove_leftover_temp_files(dir, now); }).detach();
}

// ---- persistence policy

std::uint64_t persist_retry_delay_ms(std::uint32_t failures) {
  // 1 s, 2 s, 4 s ... at most one minute.
  const std::uint32_t shift = std::min<std::uint32_t>(failures > 0 ? failures - 1 : 0, 6);
  return std::min<std::uint64_t>(1000ull << shift, 60000);
}

void settle_session(SessionEntry& entry) {
  if (entry.restoring.valid()) entry.restoring.get();
}

std::vector<RecoveryResponse> persist_sessions(RecoveryService& service, const std::vector<std::string>& session_ids) {
  std::vector<RecoveryResponse> outcomes(session_ids.size(), RecoveryResponse{Ok{}});
  // The dirty ones: their snapshot and file are made side by side, each from
  // its own mirror; the table is changed on this thread afterwards.
  std::vector<std::size_t> dirty;
  for (std::size_t i = 0; i < session_ids.size(); ++i) {
    auto it = service.sessions.find(session_ids[i]);
    if (it == service.sessions.end()) {
      outcomes[i] = Error{fmt::format("Unknown session: {}", session_ids[i])};
    } else if (it->second.output_stamp) {
      settle_session(it->second);
      dirty.push_back(i);
    }
  }
  const std::uint64_t saved_at = service.now();
  const RecoveryService& shared = service;
  // The records are encoded into buffers passed from one file to the next:
  // fresh pages for each would cost more than the encoding.
  ScratchBuffers buffers;
  service.workers->run_all(dirty.size(), [&](std::size_t k) {
    const std::size_t i = dirty[k];
    const SessionEntry& entry = shared.sessions.at(session_ids[i]);
    auto snapshot = snapshot_terminal_mirror(entry.mirror, saved_at);
    if (!snapshot) {
      outcomes[i] = Error{snapshot.error()};
      return;
    }
    std::string scratch = buffers.take();
    if (auto published = publish_snapshot_file(shared, *snapshot, scratch); !published) {
      outcomes[i] = Error{published.error()};
    }
    buffers.give(std::move(scratch));
  });
  for (std::size_t i : dirty) {
    if (std::holds_alternative<Error>(outcomes[i].value)) continue;
    auto it = service.sessions.find(session_ids[i]);
    SessionEntry& entry = it->second;
    entry.output_stamp.reset();
    entry.failed_writes = 0;
    entry.retry_at = 0;
    requeue(service, it->first, entry);
  }
  return outcomes;
}

RecoveryResponse persist_session(RecoveryService& service, const std::string& session_id) {
  return std::move(persist_sessions(service, {session_id}).front());
}

std::optional<std::uint64_t> next_persist_deadline(const RecoveryService& service) {
  if (service.due.empty()) return std::nullopt;
  const std::uint64_t now = service.now();
  const std::uint64_t due = service.due.begin()->first;
  return std::min(due > now ? due - now : 0, service.persist_interval);
}

void persist_due_sessions(RecoveryService& service) {
  const std::uint64_t now = service.now();
  std::vector<std::string> due;
  for (auto it = service.due.begin(); it != service.due.end() && it->first <= now; ++it) due.push_back(*it->second);
  const auto outcomes = persist_sessions(service, due);
  for (std::size_t i = 0; i < due.size(); ++i) {
    if (!std::holds_alternative<Error>(outcomes[i].value)) continue;
    auto it = service.sessions.find(due[i]);
    if (it == service.sessions.end()) continue;
    it->second.failed_writes += 1;
    it->second.retry_at = service.now() + persist_retry_delay_ms(it->second.failed_writes);
    requeue(service, it->first, it->second);
  }
}

void persist_all_dirty(RecoveryService& service) {
  const LastWrites last(service);
  std::vector<std::string> dirty;
  dirty.reserve(service.due.size());
  for (const auto& [due, id] : service.due) dirty.push_back(*id);
  (void)persist_sessions(service, dirty);
}

// ---- commands

namespace {


RecoveryResponse start_session(RecoveryService& service, const StartSession& cmd) {
  if (service.sessions.contains(cmd.session_id)) {
    return Error{fmt::format("Session already exists: {}", cmd.session_id)};
  }
  auto mirror = create_terminal_mirror(cmd.session_id, cmd.cols, cmd.rows);
  if (!mirror) return Error{mirror.error()};
  std::shared_ptr<RecoverySnapshot> resumed;
  if (cmd.resume_from_disk) {
    auto snapshot = load_resume_snapshot(service, cmd.session_id);
    if (!snapshot) return Error{snapshot.error()};
    // The daemon resumes only from a file it wrote (its seed): one of an
    // older writer put there since (a service that outlived its daemon) holds
    // less than the daemon shows. Refused, the session is given from the
    // daemon's screen instead.
    if (const std::uint64_t written = snapshot->generation.value_or(0); written < service.generation) {
      return Error{fmt::format("persisted snapshot for resumed session {} is older than this service's daemon "
                               "(generation {} of {})",
                               cmd.session_id, written, service.generation)};
    }
    if (auto prepared = prepare_restore(*mirror, *snapshot); !prepared) return Error{prepared.error()};
    resumed = std::make_shared<RecoverySnapshot>(std::move(*snapshot));
  } else if (auto removed = remove_snapshot_file(service, cmd.session_id); !removed) {
    return Error{removed.error()};
  }
  SessionEntry entry{.output_stamp = std::nullopt, .mirror = std::move(*mirror), .retry_at = 0, .failed_writes = 0,
                     .due_at = std::nullopt, .restoring = {}};
  auto [it, inserted] = service.sessions.emplace(cmd.session_id, std::move(entry));
  // Everything that can fail has been checked: the answer goes out now and
  // the history is replayed beside the other sessions' (the entry's mirror
  // stays where it is in the table until the session ends, which waits).
  if (resumed) {
    TerminalMirror* target = &it->second.mirror;
    it->second.restoring = service.workers->submit([target, resumed] { replay_snapshot(*target, *resumed); });
  }
  return Ok{};
}

RecoveryResponse write_output(RecoveryService& service, const WriteOutput& cmd) {
  auto it = service.sessions.find(cmd.session_id);
  if (it == service.sessions.end()) return Error{fmt::format("Unknown session: {}", cmd.session_id)};
  settle_session(it->second);
  it->second.mirror.write(std::string_view(reinterpret_cast<const char*>(cmd.data.data()), cmd.data.size()));
  it->second.mirror.last_sequence = cmd.sequence;
  mark_dirty(service, it);
  return Ok{};
}

RecoveryResponse resize_session(RecoveryService& service, const ResizeSession& cmd) {
  auto it = service.sessions.find(cmd.session_id);
  if (it == service.sessions.end()) return Error{fmt::format("Unknown session: {}", cmd.session_id)};
  settle_session(it->second);
  if (auto r = it->second.mirror.resize(cmd.cols, cmd.rows); !r) {
    return Error{fmt::format("failed to resize terminal mirror: {}", r.error())};
  }
  mark_dirty(service, it);
  return Ok{};
}

RecoveryResponse end_session(RecoveryService& service, const EndSession& cmd) {
  if (auto it = service.sessions.find(cmd.session_id); it != service.sessions.end()) {
    settle_session(it->second);
    if (it->second.due_at) service.due.erase({*it->second.due_at, &it->first});
    service.sessions.erase(it);
  }
  if (auto removed = remove_snapshot_file(service, cmd.session_id); !removed) return Error{removed.error()};
  return Ok{};
}

RecoveryResponse get_snapshot(RecoveryService& service, const GetSnapshot& cmd) {
  if (auto it = service.sessions.find(cmd.session_id); it != service.sessions.end()) {
    settle_session(it->second);
    auto snapshot = snapshot_terminal_mirror(it->second.mirror, service.now());
    if (!snapshot) return Error{snapshot.error()};
    return answer_of(std::move(*snapshot));
  }
  auto persisted = read_persisted_snapshot(service, cmd.session_id);
  if (!persisted) return Error{persisted.error()};
  if (!*persisted) return NotFound{};
  return answer_of(std::move(**persisted));
}

// The daemon's own screen of the session: a new mirror from it replaces the
// one held (the daemon gives it when the service missed some of the session's
// commands, or never had it), and is dirty, so that the next file shows it.
RecoveryResponse seed_session(RecoveryService& service, const SeedSession& cmd) {
  if (auto ok = check_id(cmd.session_id); !ok) return Error{ok.error()};
  auto mirror = create_terminal_mirror(cmd.session_id, cmd.cols, cmd.rows);
  if (!mirror) return Error{mirror.error()};
  auto seed = std::make_shared<RecoverySnapshot>(RecoverySnapshot{.session_id = cmd.session_id,
                                                                  .serialized = cmd.serialized,
                                                                  .cols = cmd.cols,
                                                                  .rows = cmd.rows,
                                                                  .cursor_row = cmd.cursor_row,
                                                                  .cursor_col = cmd.cursor_col,
                                                                  .cursor_visible = cmd.cursor_visible,
                                                                  .saved_at = 0,
                                                                  .sequence = cmd.sequence});
  if (auto prepared = prepare_restore(*mirror, *seed); !prepared) return Error{prepared.error()};
  // Replayed beside the other sessions, as a resume is; the entry stays where
  // it is, so the mirror's address does too.
  auto it = service.sessions.find(cmd.session_id);
  if (it == service.sessions.end()) {
    SessionEntry entry{.output_stamp = std::nullopt, .mirror = std::move(*mirror), .retry_at = 0, .failed_writes = 0,
                       .due_at = std::nullopt, .restoring = {}};
    it = service.sessions.emplace(cmd.session_id, std::move(entry)).first;
  } else {
    settle_session(it->second);
    it->second.mirror = std::move(*mirror);
  }
  TerminalMirror* target = &it->second.mirror;
  it->second.restoring = service.workers->submit([target, seed] { replay_snapshot(*target, *seed); });
  it->second.failed_writes = 0;
  it->second.retry_at = 0;
  mark_dirty(service, it);
  return Ok{};
}

// Every dirty session written, side by side; the first failure in table
// order is the answer (the sessions that failed stay dirty). A session still
// being resumed is not dirty (its file holds it): its replay is not waited for.
RecoveryResponse persist_every_session(RecoveryService& service) {
  std::vector<std::string> ids;
  ids.reserve(service.sessions.size());
  for (const auto& [id, entry] : service.sessions) ids.push_back(id);
  for (RecoveryResponse& r : persist_sessions(service, ids)) {
    if (std::holds_alternative<Error>(r.value)) return std::move(r);
  }
  return Ok{};
}

RecoveryResponse flush_and_shutdown(RecoveryService& service, const FlushAndShutdown& cmd) {
  // Sessions whose files the daemon writes itself (it handed them to its
  // successor): left unwritten, also when the flush fails below. Marked clean
  // rather than erased: their mirrors go with the process, not one row at a time.
  if (cmd.handed_sessions) {
    for (const std::string& id : *cmd.handed_sessions) {
      auto it = service.sessions.find(id);
      if (it == service.sessions.end()) continue;
      settle_session(it->second);
      if (it->second.due_at) service.due.erase({*it->second.due_at, &it->first});
      it->second.due_at.reset();
      it->second.output_stamp.reset();
    }
  }
  RecoveryResponse response = [&] {
    const LastWrites last(service);
    return persist_every_session(service);
  }();
  if (!std::holds_alternative<Error>(response.value)) service.stop = true;
  return response;
}

RecoveryResponse flush(RecoveryService& service) {
  RecoveryResponse response = persist_every_session(service);
  // Unanswered when it succeeds: an Error names the command it answers.
  if (auto* error = std::get_if<Error>(&response.value)) error->command = std::string(Flush::json_name);
  return response;
}

// The daemon reads no answer for these commands: an Error of one names the
// command and the session, so it is never taken for the next request's answer.
template <class Command>
RecoveryResponse attributed(const Command& cmd, RecoveryResponse response) {
  if (auto* error = std::get_if<Error>(&response.value)) {
    error->command = std::string(Command::json_name);
    error->session_id = cmd.session_id;
  }
  return response;
}

}  // namespace

RecoveryResponse handle_recovery_command(RecoveryService& service, const RecoveryCommand& command) {
  return std::visit(
      [&](const auto& cmd) -> RecoveryResponse {
        using T = std::decay_t<decltype(cmd)>;
        if constexpr (std::is_same_v<T, StartSession>) return start_session(service, cmd);
        if constexpr (std::is_same_v<T, WriteOutput>) return attributed(cmd, write_output(service, cmd));
        if constexpr (std::is_same_v<T, ResizeSession>) return attributed(cmd, resize_session(service, cmd));
        if constexpr (std::is_same_v<T, EndSession>) return attributed(cmd, end_session(service, cmd));
        if constexpr (std::is_same_v<T, GetSnapshot>) return get_snapshot(service, cmd);
        if constexpr (std::is_same_v<T, FlushAndShutdown>) return flush_and_shutdown(service, cmd);
        if constexpr (std::is_same_v<T, SeedSession>) return attributed(cmd, seed_session(service, cmd));
        if constexpr (std::is_same_v<T, Flush>) return flush(service);
      },
      command.value);
}

bool is_answered(const RecoveryCommand& command, const RecoveryResponse& response) {
  if (std::holds_alternative<WriteOutput>(command.value) || std::holds_alternative<ResizeSession>(command.value) ||
      std::holds_alternative<EndSession>(command.value) || std::holds_alternative<SeedSession>(command.value) ||
      std::holds_alternative<Flush>(command.value)) {
    return std::holds_alternative<Error>(response.value);
  }
  return true;
}

}  // namespace orvel::recovery
