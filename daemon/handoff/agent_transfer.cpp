// Agent sessions in a handoff: the old side's seal and pipe copies, and the
// successor's adoption of the handed pipes.
#include <chrono>

#include "daemon/agent/agent_session.h"
#include "daemon/agent/journal.h"
#include "daemon/agent/pipes.h"
#include "daemon/handoff/transfer.h"
#include "daemon/log.h"
#include "daemon/proc/process_info.h"
#include "daemon/state.h"
#include "orvel-agent-protocol/adapter.h"
#include "orvel-agent-protocol/provider.h"
#include "os/async/task.h"

namespace orvel::daemon::handoff {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace ap = orvel::agent_protocol;

constexpr auto kSpawnWait = 2s;
constexpr auto kSpawnPoll = 25ms;

std::string fd_numbers(const std::vector<os::Fd>& fds) {
  std::string out = "[";
  for (std::size_t i = 0; i < fds.size(); ++i) out += fmt::format("{}{}", i ? ", " : "", fds[i].get());
  return out + "]";
}

}  // namespace

asio::awaitable<void> snapshot_agent_sessions(DaemonState& daemon, Collected& collected) {
  agent::handoff_seal().store(true, std::memory_order_release);
  const auto deadline = Clock::now() + kSpawnWait;
  for (;;) {
    bool in_flight = false;
    {
      auto guard = co_await daemon.agents.mutex.lock();
      for (const auto& [id, s] : daemon.agents.sessions) in_flight = in_flight || (s.reservation_pending && !s.child);
    }
    if (!in_flight) break;
    if (Clock::now() >= deadline) {
      log_warn(log_target::handoff, "[handoff] agent spawns still in flight at snapshot; transferring them as exited");
      break;
    }
    co_await async::sleep_for(kSpawnPoll);
  }
  auto guard = co_await daemon.agents.mutex.lock();
  for (const auto& [id, s] : daemon.agents.sessions) {
    HandoffSession r;
    r.session_id = id;
    r.kind = SessionKind::Agent;
    r.pid = static_cast<std::uint32_t>(s.pid);
    r.child_start = s.child_start;
    r.agent_provider = s.provider;
    r.status = s.status;
    r.provider_session_id = s.provider_session_id;
    r.agent_spawn = s.spawn_params;
    r.raw_input_draft_state_known = true;
    std::vector<os::Fd> copies;
    if (!s.child_exited && s.handoff_pipes) {
      if (auto dup = agent::dup_agent_pipe_bundle(*s.handoff_pipes)) {
        copies = std::move(*dup);
      } else {
        log_warn(log_target::handoff,
                 "[handoff] failed to duplicate pipe bundle for agent session {}: {}; transferring as exited", id,
                 dup.error().text());
      }
    }
    log_info(log_target::handoff, "[handoff] transferring agent session {} (pid={}, fds={})", id, r.pid,
             fd_numbers(copies));
    r.agent_fd_count = static_cast<std::uint8_t>(copies.size());
    for (os::Fd& fd : copies) {
      collected.descriptors.push_back(fd.get());
      collected.agent_copies.push_back(std::move(fd));
    }
    collected.record_texts.push_back(json::to_string(r));
    collected.records.push_back(std::move(r));
  }
}

void clear_agent_seal() { agent::handoff_seal().store(false, std::memory_order_release); }

asio::awaitable<void> adopt_agent_sessions(DaemonState& daemon, std::vector<AdoptedAgentSession> sessions) {
  const auto target = log_target::agent_runtime;
  for (AdoptedAgentSession& adopted : sessions) {
    HandoffSession& r = adopted.record;
    const std::string& id = r.session_id;
    std::vector<os::Fd>& bundle = adopted.fds;
    if (!bundle.empty() && bundle.size() != 2 && bundle.size() != 3) {
      log_error(target, "[agent] adopted session {} carries invalid fd bundle of {}; dropping fds", id, bundle.size());
      bundle.clear();
    }
    if (!r.agent_spawn) {
      log_error(target, "[agent] adopted session {} has no spawn params; dropping", id);
      continue;
    }
    const AgentProvider provider = r.agent_spawn->agent_provider;
    auto adapter = ap::headless_adapter_for_provider(provider);
    if (!adapter) {
      log_error(target, "[agent] adopted session {} has unsupported provider {}; dropping", id,
                ap::agent_provider_log_name(provider));
      continue;
    }
    auto journal = agent::open_agent_journal(daemon.daemon_dir, id);
    std::optional<std::string> snippet, journal_session_id;
    std::set<std::string> pending;
    {
      auto guard = co_await journal->mutex.lock();
      snippet = journal->journal.latest_assistant_text_snippet();
      journal_session_id = journal->journal.provider_session_id();
      pending = journal->journal.pending_permission_ids();
    }
    const auto pid = static_cast<std::int32_t>(r.pid);
    bool live = false;
    std::optional<proc::StartIdentity> start;
    if (pid < 2) {
      log_warn(target, "[agent] adopted session {}: out-of-range pid {}; treating child as exited", id, pid);
    } else if (const auto info = proc::read_process_info(pid)) {
      std::vector<int> numbers;
      for (const os::Fd& fd : bundle) numbers.push_back(fd.get());
      if (agent::verify_adopted_pipe_bundle(id, pid, numbers)) {
        if (r.child_start && *r.child_start != info->start) {
          log_warn(target,
                   "[agent] adopted session {}: transferred start {} disagrees with pipe-bound process {}; trusting "
                   "the pipe provenance",
                   id, proc::format_identity(*r.child_start), proc::format_identity(info->start));
        }
        start = info->start;
        live = !info->is_zombie;
      } else if (!bundle.empty()) {
        log_warn(target,
                 "[agent] adopted session {}: pid {} does not own the transferred descriptor bundle; treating child "
                 "as exited and refusing signal targeting",
                 id, pid);
      }
    }
    agent::AgentSession s;
    s.spawn_params = *r.agent_spawn;
    s.provider = provider;
    s.one_process_per_turn = adapter->one_process_per_turn();
    s.adapter = std::make_shared<agent::LockedAdapter>(std::move(adapter));
    s.journal = journal;
    s.provider_session_id = r.provider_session_id ? r.provider_session_id : journal_session_id;
    s.last_assistant_snippet = snippet;
    s.pending_permissions = std::move(pending);
    s.incarnation = agent::next_agent_incarnation();
    s.incarnation_state = std::make_shared<agent::IncarnationState>();
    s.spawned_at = s.last_activity = Clock::now();
    s.reservation_pending = false;
    s.initial_reservation = false;
    s.pid = pid;
    s.child_start = start;
    s.child_exited = !live;
    s.status = live ? r.status : AgentStatus::Idle;
    if (!live) {
      log_info(target, "[agent] adopted exited session {} (pid={}); resume available via journal", id, pid);
      bundle.clear();
      auto guard = co_await daemon.agents.mutex.lock();
      daemon.agents.sessions.insert_or_assign(id, std::move(s));
      continue;
    }
    const std::optional<int> in = bundle.size() == 3 ? std::optional(bundle[2].get()) : std::nullopt;
    if (auto dups = agent::dup_agent_child_pipes(bundle[0].get(), bundle[1].get(), in)) {
      s.handoff_pipes = std::move(*dups);
    } else {
      log_warn(target, "[agent] adopted session {}: failed to reserve handoff dups: {}", id, dups.error().text());
    }
    if (bundle.size() == 3) s.stdin_pipe = agent::AgentStdin::create(daemon.executor, std::move(bundle[2]));
    log_info(target, "[agent] adopted live session {} (pid={}, provider={})", id, pid,
             ap::agent_provider_log_name(provider));
    agent::InstalledChild child{agent::AgentReaderContext{id, s.incarnation, s.adapter, s.journal},
                                std::move(bundle[0]), std::move(bundle[1])};
    {
      auto guard = co_await daemon.agents.mutex.lock();
      daemon.agents.sessions.insert_or_assign(id, std::move(s));
    }
    agent::spawn_agent_readers(daemon, std::move(child));
  }
}

}  // namespace orvel::daemon::handoff
