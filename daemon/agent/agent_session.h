#pragma once

// Agent sessions: one outside agent tool (claude, codex, opencode) run as a
// plain child on pipes, its provider adapter, its journal, and the map that
// holds every agent session of the daemon.
//
// Incarnations: every child started for a session (the first spawn and every
// resume) gets a new number from one process-wide counter. The record names
// the incarnation that may change it; readers, stdin writes and installs that
// carry another number are stale.
//
// Lock order: the agent map's mutex, then a session's adapter mutex (one call)
// or, in the permission answer only, the session's journal mutex. No code
// takes the map's mutex while it holds a journal mutex, and neither is held
// while a socket is written (attached clients have mailboxes) or while a
// stdin write waits (the pipe is non-blocking; what it does not take at once
// is written by the session's stdin writer).

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemon/agent/journal.h"
#include "daemon/agent/kill.h"
#include "daemon/agent/pipes.h"
#include "daemon/protocol/protocol.h"
#include "orvel-agent-protocol/adapter.h"
#include "os/async/mutex.h"

namespace orvel::daemon {
struct DaemonState;
class ConnectionWriter;
}  // namespace orvel::daemon

namespace orvel::daemon::agent {

using orvel::agent_protocol::ProviderAdapter;

// The daemon-wide counter; the first incarnation is 1. Running out is fatal.
std::uint64_t next_agent_incarnation();

// Set by the old side of a handoff while it seals its sessions (cleared on a
// rollback): no agent session or child is installed meanwhile. Read under the
// agent map's mutex.
std::atomic<bool>& handoff_seal();

// A session's adapter, shared by its commands and its stdout reader; each call
// holds the mutex.
struct LockedAdapter {
  explicit LockedAdapter(std::unique_ptr<ProviderAdapter> a) : adapter(std::move(a)) {}
  std::mutex mu;
  std::unique_ptr<ProviderAdapter> adapter;
  template <typename F>
  auto call(F&& f) {
    std::lock_guard lock(mu);
    return f(*adapter);
  }
};

// Shared by whoever may end an incarnation (its readers, a kill).
struct IncarnationState {
  AgentEndLatch end;
};

struct AgentSession {
  AgentSpawnParams spawn_params;
  AgentProvider provider = AgentProvider::Claude;
  bool one_process_per_turn = false;
  std::shared_ptr<LockedAdapter> adapter;
  std::shared_ptr<SharedJournal> journal;
  std::uint64_t incarnation = 0;
  std::shared_ptr<IncarnationState> incarnation_state;
  bool reservation_pending = true;
  bool initial_reservation = true;
  bool child_exited = true;
  pid_t pid = 0;
  std::optional<proc::StartIdentity> child_start;
  std::optional<AgentChildHandle> child;        // absent for an adopted child
  std::shared_ptr<AgentStdin> stdin_pipe;       // absent when closed
  std::optional<AgentPipeBundle> handoff_pipes;
  std::optional<std::string> provider_session_id;
  std::optional<std::string> last_assistant_snippet;
  std::set<std::string> session_allowed_tools;
  std::set<std::string> pending_permissions;
  bool quota_notice_sent = false;
  bool interrupt_requested = false;
  AgentStatus status = AgentStatus::Busy;
  std::chrono::steady_clock::time_point spawned_at;
  std::chrono::steady_clock::time_point last_activity;
};

class AgentSessionMap {
 public:
  async::Mutex mutex;
  // Under `mutex`.
  std::map<std::string, AgentSession> sessions;
  std::set<std::string> tearing_down;  // kills not finished: the ids cannot be spawned again

  bool id_available(const std::string& id) const { return !sessions.contains(id) && !tearing_down.contains(id); }
  AgentSession* find(const std::string& id) {
    auto it = sessions.find(id);
    return it == sessions.end() ? nullptr : &it->second;
  }
};

// ---------------------------------------------------------------- small operations

// The event's line on the daemon-wide broadcast (dropped without subscribers).
void broadcast_event(DaemonState& daemon, const Event& event);
// Stores and broadcasts a changed status; the snippet goes only with waiting
// and idle. The caller holds the map's mutex.
void set_agent_status(DaemonState& daemon, AgentSession& session, const std::string& session_id, AgentStatus status,
                      const std::optional<std::string>& snippet);

// Writes one stdin line of the record's current child ("\n" added) without
// waiting: the error, or the completion to await once the map's mutex is
// released (none when the pipe took it at once). The caller holds the mutex.
std::expected<std::optional<AgentStdin::Completion>, std::string> submit_stdin_line(AgentSession& session,
                                                                                   std::string line);
// Awaits a completion of submit_stdin_line (nothing to await: success).
asio::awaitable<std::expected<void, std::string>> stdin_written(std::optional<AgentStdin::Completion> completion);

// ---------------------------------------------------------------- children and readers

// Shared by the two readers of one incarnation.
struct ReaderExitState {
  std::mutex mu;
  bool exit_known = false;
  int exit_code = -1;
  bool stderr_done = false;
  bool finalized = false;
};

struct AgentReaderContext {
  std::string session_id;
  std::uint64_t incarnation = 0;
  std::shared_ptr<LockedAdapter> adapter;
  std::shared_ptr<SharedJournal> journal;
  std::shared_ptr<ReaderExitState> exit_state = std::make_shared<ReaderExitState>();
};

struct InstalledChild {
  AgentReaderContext context;
  os::Fd out;
  os::Fd err;
};

// Installs the started child in the session's record when the record still
// carries `incarnation` and no handoff seals the sessions; otherwise kills the
// orphan, hands it to the reaper and returns nothing.
asio::awaitable<std::optional<InstalledChild>> install_agent_child(DaemonState& daemon, const std::string& session_id,
                                                                   std::uint64_t incarnation, AgentChild child);
// A child that could not be started (or not fed its first line): killed and
// handed to the reaper.
asio::awaitable<void> discard_started_child(AgentSpawnError& error);

// Starts the stdout and stderr readers of an installed child.
void spawn_agent_readers(DaemonState& daemon, InstalledChild child);

// The AgentEvent line of a journalled event: its session id, then the journal
// line's members, so that each event is serialised once.
std::string agent_event_line(std::string_view session_id, std::string_view journal_line);
// The same under the journal's mutex, held by the caller; a repair it hands
// out runs after the mutex is released (repair_journal).
AgentJournal::Appended emit_agent_event_locked(SharedJournal& journal, const std::string& session_id,
                                               AgentEvent event);
// Journals the event and queues it for the session's attached clients; its seq.
asio::awaitable<std::uint64_t> emit_agent_event(const std::shared_ptr<SharedJournal>& journal,
                                                const std::string& session_id, AgentEvent event);
// Applies one event of an output line to the session (status, permissions,
// notices, provider session id), then emits it.
asio::awaitable<void> apply_agent_event(DaemonState& daemon, const AgentReaderContext& context, AgentEvent event);
// Publishes the end of an incarnation once: SessionEnded to the attached
// clients, then Exit on the broadcast. False when it was claimed already.
asio::awaitable<bool> publish_agent_exit(DaemonState& daemon, IncarnationState& state,
                                         const std::shared_ptr<SharedJournal>& journal, const std::string& session_id,
                                         AgentEvent ended, Event exit);

// ---------------------------------------------------------------- kill, list, detach

enum class KillAgentOutcome { Killed, NotFound, Refused };

asio::awaitable<KillAgentOutcome> kill_agent_session(DaemonState& daemon, const std::string& session_id);
asio::awaitable<std::vector<SessionInfo>> list_agent_sessions(DaemonState& daemon);
// False when no agent session has this id.
asio::awaitable<bool> detach_agent_session(DaemonState& daemon, const std::string& session_id,
                                           const ConnectionWriter* key);
// A closed connection leaves every agent session it was attached to.
asio::awaitable<void> detach_agent_connection(DaemonState& daemon, const ConnectionWriter* key);
// The ids in map order.
asio::awaitable<std::vector<std::string>> agent_session_ids(DaemonState& daemon);

}  // namespace orvel::daemon::agent
