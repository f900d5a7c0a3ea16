// The agent commands: SpawnAgent, AgentInput, AgentInterrupt, AgentSetModel,
// AgentPermission and AttachAgent, and the agent part of Kill and Detach. Each
// agent command answers exactly one event to its client.

#include <signal.h>

#include <fmt/format.h>

#include "daemon/agent/agent_session.h"
#include "daemon/agent/attached.h"
#include "daemon/log.h"
#include "daemon/server/commands_agent.h"
#include "daemon/server/connection.h"
#include "daemon/state.h"
#include "os/path_id.h"

namespace orvel::daemon {
namespace {

namespace ap = orvel::agent_protocol;
using agent::AgentSession;
using agent::AgentStdin;
using AgentEvent = orvel::agent_protocol::AgentEvent;
constexpr std::string_view kTarget = log_target::agent_runtime;
constexpr std::string_view kCommandsTarget = "orvel_daemon::agent_runtime::commands";
constexpr std::string_view kCommitted = "daemon handoff already committed; retry against the adopting daemon";

Event not_found(const std::string& id) {
  return error_event(ErrorCode::SessionNotFound, fmt::format("agent session not found: {}", id));
}

// Agent tools run programs the client names (the spawn parameters' executable
// and environment), so they need the same peer as a PTY spawn.
std::optional<Event> refuse_program_start(DaemonState& daemon, int socket_fd, std::string_view what) {
  auto allowed = daemon.operator_root->check_spawn_peer(socket_fd);
  if (allowed) return std::nullopt;
  return error_event(ErrorCode::ProtectedInputProtocolRequired,
                           fmt::format("protected-input negotiation required before agent {}: {}", what,
                                       allowed.error()));
}

// The adapter's command with the parameters' program, when they name one.
ap::AgentChildCommand with_executable(ap::AgentChildCommand command, const AgentSpawnParams& params) {
  if (params.executable) command.program = *params.executable;
  return command;
}

// SessionCreated or the refusal; the caller replies once the gate is gone.
asio::awaitable<Event> spawn_agent(DaemonState& daemon, const std::string& id, const AgentSpawnParams& params) {
  if (!os::is_safe_path_id(id)) {
    log_warn(kCommandsTarget, "[agent] rejecting spawn for unsafe session id {}", id);
    co_return error_event(ErrorCode::AgentSpawnFailed, fmt::format("invalid session id: {}", id));
  }
  auto adapter = ap::headless_adapter_for_provider(params.agent_provider);
  if (!adapter) {
    co_return error_event(ErrorCode::AgentSpawnFailed,
                                fmt::format("provider {} has no headless adapter",
                                            ap::agent_provider_log_name(params.agent_provider)));
  }
  const ap::AgentChildCommand command = with_executable(adapter->spawn_command(params.settings), params);
  const bool per_turn = adapter->one_process_per_turn();
  const std::uint64_t incarnation = agent::next_agent_incarnation();

  std::shared_ptr<agent::SharedJournal> journal;
  {
    auto guard = co_await daemon.agents.mutex.lock();
    if (agent::handoff_seal().load(std::memory_order_acquire)) {
      guard.unlock();
      co_return error_event(ErrorCode::RetryOnSuccessor,
                                  fmt::format("daemon handoff in progress; retry agent session {} "
                                              "against the new daemon",
                                              id));
    }
    if (!daemon.agents.id_available(id)) {
      guard.unlock();
      co_return error_event(ErrorCode::SessionAlreadyExists,
                                  fmt::format("agent session already exists or is tearing down: {}",
                                              id));
    }
    // A new session never continues the journal of an ended one. Made while
    // the id is reserved, so no other spawn of the id touches the files.
    journal = agent::open_new_agent_journal(daemon.daemon_dir, id);
    AgentSession& s = daemon.agents.sessions[id];
    s.spawn_params = params;
    s.provider = params.agent_provider;
    s.one_process_per_turn = per_turn;
    s.adapter = std::make_shared<agent::LockedAdapter>(std::move(adapter));
    s.journal = journal;
    s.incarnation = incarnation;
    s.incarnation_state = std::make_shared<agent::IncarnationState>();
    s.spawned_at = s.last_activity = std::chrono::steady_clock::now();
  }
  {
    // The first entry of a session is its prompt; it is told to no one.
    auto guard = co_await journal->mutex.lock();
    auto appended = journal->journal.append(AgentEvent::UserMessage{params.settings.prompt});
    guard.unlock();
    if (appended.repair) co_await agent::repair_journal(journal, std::move(*appended.repair));
  }
  log_info(kTarget, "[agent] spawn session={} incarnation={} cwd={}", id, incarnation, params.settings.cwd);

  auto child = co_await agent::start_agent_child(command, params.settings.cwd, params.env);
  if (!child) {
    {
      auto guard = co_await daemon.agents.mutex.lock();
      if (AgentSession* s = daemon.agents.find(id); s != nullptr && s->incarnation == incarnation) {
        daemon.agents.sessions.erase(id);
      }
    }
    co_await agent::discard_started_child(child.error());
    co_return error_event(ErrorCode::AgentSpawnFailed,
                                fmt::format("failed to spawn agent: {}", child.error().text));
  }
  auto installed = co_await agent::install_agent_child(daemon, id, incarnation, std::move(*child));
  if (!installed) {
    co_return error_event(ErrorCode::AgentSpawnFailed,
                                fmt::format("agent session {} could not install its {} child; the "
                                            "command was not accepted",
                                            id, "initial"));
  }
  // On the broadcast before the readers can publish anything of the session.
  const Event created{Event::SessionCreated{id}};
  agent::broadcast_event(daemon, created);
  agent::broadcast_event(daemon, Event{Event::StatusChanged{id, AgentStatus::Busy, std::nullopt}});
  agent::spawn_agent_readers(daemon, std::move(*installed));
  co_return created;
}

// What AgentInput does with the session: write a line to the running tool, or
// start the tool again with the text (a resume).
struct InputPlan {
  std::uint64_t incarnation = 0;
  std::optional<ap::AgentChildCommand> resume;  // the resume path
  std::optional<AgentStdin::Completion> written;  // the direct path's line, when it did not go out at once
  std::shared_ptr<agent::SharedJournal> journal;
  bool journaled = false;  // the user message is in the journal already
  std::optional<agent::AgentJournal::Repair> repair;
};

bool needs_resume(const AgentSession& s) { return s.child_exited || !s.stdin_pipe || s.one_process_per_turn; }

asio::awaitable<Event> agent_input(DaemonState& daemon, const std::string& id, const std::string& text,
                                   int socket_fd) {
  // The peer check reads /proc, so it runs outside the map's mutex, once it is
  // known that the input starts a program.
  bool peer_checked = false;
  InputPlan plan;
  for (;;) {
    auto guard = co_await daemon.agents.mutex.lock();
    AgentSession* s = daemon.agents.find(id);
    if (s == nullptr) co_return not_found(id);
    if (needs_resume(*s)) {
      if (!peer_checked) {
        guard.unlock();
        if (auto refused = refuse_program_start(daemon, socket_fd, "resume")) co_return std::move(*refused);
        peer_checked = true;
        continue;
      }
      if (!s->provider_session_id) {
        co_return error_event(ErrorCode::WriteFailed, "agent session has no provider session id to resume");
      }
      if (s->reservation_pending) {
        co_return error_event(ErrorCode::WriteFailed, "agent resume already in progress; retry after it completes");
      }
      const std::string session_key = *s->provider_session_id;
      plan.resume = with_executable(s->adapter->call([&](agent::ProviderAdapter& a) {
        return a.resume_command(s->spawn_params.settings, session_key, text);
      }), s->spawn_params);
      s->reservation_pending = true;
      s->incarnation = agent::next_agent_incarnation();
      s->incarnation_state = std::make_shared<agent::IncarnationState>();
    } else {
      auto line = s->adapter->call([&](agent::ProviderAdapter& a) { return a.user_input_line(text); });
      if (!line) co_return error_event(ErrorCode::WriteFailed, "provider does not accept stdin input");
      // The message is journalled before its line can reach the tool: the
      // tool's answer, read on another thread, comes after it.
      auto journal_guard = co_await s->journal->mutex.lock();
      auto submitted = agent::submit_stdin_line(*s, std::move(*line));
      if (!submitted) {
        co_return error_event(ErrorCode::WriteFailed,
                                    fmt::format("failed to write agent input: {}", submitted.error()));
      }
      if (*submitted) plan.written.emplace(std::move(**submitted));
      AgentEvent message = AgentEvent::UserMessage{text};
      plan.repair = agent::emit_agent_event_locked(*s->journal, id, std::move(message)).repair;
      plan.journaled = true;
    }
    plan.incarnation = s->incarnation;
    plan.journal = s->journal;
    break;
  }
  if (plan.repair) co_await agent::repair_journal(plan.journal, std::move(*plan.repair));

  if (plan.resume) {
    std::string cwd;
    std::map<std::string, std::string> env;
    {
      auto guard = co_await daemon.agents.mutex.lock();
      AgentSession* s = daemon.agents.find(id);
      if (s == nullptr) {
        co_return error_event(ErrorCode::SessionNotFound,
                                    fmt::format("agent session {} disappeared before resuming", id));
      }
      cwd = s->spawn_params.settings.cwd;
      env = s->spawn_params.env;
    }
    auto child = co_await agent::start_agent_child(*plan.resume, cwd, env);
    if (!child) {
      {
        auto guard = co_await daemon.agents.mutex.lock();
        if (AgentSession* s = daemon.agents.find(id); s != nullptr && s->incarnation == plan.incarnation) {
          s->reservation_pending = false;
        }
      }
      co_await agent::discard_started_child(child.error());
      co_return error_event(ErrorCode::AgentSpawnFailed,
                                  fmt::format("failed to resume agent: {}", child.error().text));
    }
    auto installed = co_await agent::install_agent_child(daemon, id, plan.incarnation, std::move(*child));
    if (!installed) {
      co_return error_event(ErrorCode::AgentSpawnFailed,
                                  fmt::format("agent session {} could not install its {} child; the command was not "
                                              "accepted",
                                              id, "resumed"));
    }
    agent::spawn_agent_readers(daemon, std::move(*installed));
  } else if (auto written = co_await agent::stdin_written(std::move(plan.written)); !written) {
    co_return error_event(ErrorCode::WriteFailed, fmt::format("failed to write agent input: {}", written.error()));
  }

  if (!plan.journaled) {
    AgentEvent message = AgentEvent::UserMessage{text};
    co_await agent::emit_agent_event(plan.journal, id, std::move(message));
  }
  {
    auto guard = co_await daemon.agents.mutex.lock();
    AgentSession* s = daemon.agents.find(id);
    if (s != nullptr && s->incarnation == plan.incarnation) {
      agent::set_agent_status(daemon, *s, id, AgentStatus::Busy, std::nullopt);
    } else {
      log_info(kTarget, "[agent] skipping Busy status for session {}: incarnation changed after input delivery", id);
    }
  }
  co_return Event{Event::Ok{}};
}

asio::awaitable<Event> interrupt_agent(DaemonState& daemon, const std::string& id) {
  std::optional<AgentStdin::Completion> written;
  {
    auto guard = co_await daemon.agents.mutex.lock();
    AgentSession* s = daemon.agents.find(id);
    if (s == nullptr) co_return not_found(id);
    auto line = s->adapter->call([](agent::ProviderAdapter& a) { return a.interrupt_line(); });
    std::expected<void, std::string> sent;
    if (line) {
      auto submitted = agent::submit_stdin_line(*s, std::move(*line));
      if (submitted) {
        if (*submitted) written.emplace(std::move(**submitted));
      } else {
        sent = std::unexpected(submitted.error());
      }
    } else if (!s->child_exited) {
      s->interrupt_requested = true;
      sent = agent::signal_agent_group(s->pid, s->child_start, s->child.has_value(), SIGINT);
    }
    if (!sent) co_return error_event(ErrorCode::WriteFailed, fmt::format("failed to interrupt agent: {}", sent.error()));
  }
  if (auto done = co_await agent::stdin_written(std::move(written)); !done) {
    co_return error_event(ErrorCode::WriteFailed, fmt::format("failed to interrupt agent: {}", done.error()));
  }
  co_return Event{Event::Ok{}};
}

asio::awaitable<Event> set_agent_model(DaemonState& daemon, const std::string& id, const std::string& model) {
  std::optional<AgentStdin::Completion> written;
  {
    auto guard = co_await daemon.agents.mutex.lock();
    AgentSession* s = daemon.agents.find(id);
    if (s == nullptr) co_return not_found(id);
    s->spawn_params.settings.model = model;  // every later resume uses it
    auto line = s->adapter->call([&](agent::ProviderAdapter& a) { return a.set_model_line(model); });
    if (line && !s->child_exited && s->stdin_pipe) {
      auto submitted = agent::submit_stdin_line(*s, std::move(*line));
      if (!submitted) {
        co_return error_event(ErrorCode::WriteFailed, fmt::format("failed to set agent model: {}", submitted.error()));
      }
      if (*submitted) written.emplace(std::move(**submitted));
    }
  }
  if (auto done = co_await agent::stdin_written(std::move(written)); !done) {
    co_return error_event(ErrorCode::WriteFailed, fmt::format("failed to set agent model: {}", done.error()));
  }
  co_return Event{Event::Ok{}};
}

asio::awaitable<Event> answer_agent_permission(DaemonState& daemon, const std::string& id,
                                               const std::string& request_id, const PermissionDecision& decision) {
  std::optional<AgentStdin::Completion> written;
  // The tool this answer allows for the session, when it was not allowed yet.
  std::optional<std::string> newly_allowed;
  std::shared_ptr<agent::SharedJournal> journal;
  auto write_failed = [&](const std::string& why) {
    return error_event(ErrorCode::WriteFailed, fmt::format("failed to write permission response: {}", why));
  };
  {
    auto guard = co_await daemon.agents.mutex.lock();
    AgentSession* s = daemon.agents.find(id);
    if (s == nullptr) co_return not_found(id);
    if (s->pending_permissions.erase(request_id) == 0) {
      co_return error_event(ErrorCode::UnknownPermissionRequest,
                                  fmt::format("no pending permission request: {}", request_id));
    }
    auto line = s->adapter->call(
        [&](agent::ProviderAdapter& a) { return a.permission_answer_line(request_id, decision); });
    if (!line) {
      s->pending_permissions.insert(request_id);
      co_return error_event(ErrorCode::NotAgentSession, "provider does not support permission responses");
    }
    if (decision.kind == PermissionDecision::Kind::AllowSession) {
      // In force before the answer can reach the tool: a request for the same
      // tool that follows at once is answered by the session itself.
      // The journal's mutex is taken inside the map's (as for a user message).
      auto journal_guard = co_await s->journal->mutex.lock();
      if (auto tool = s->journal->journal.permission_tool_name(request_id)) {
        if (s->session_allowed_tools.insert(*tool).second) newly_allowed = std::move(*tool);
      }
    }
    auto submitted = agent::submit_stdin_line(*s, std::move(*line));
    if (!submitted) {
      s->pending_permissions.insert(request_id);
      if (newly_allowed) s->session_allowed_tools.erase(*newly_allowed);
      co_return write_failed(submitted.error());
    }
    if (*submitted) {
      written.emplace(std::move(**submitted));
    } else {
      agent::set_agent_status(daemon, *s, id, AgentStatus::Busy, std::nullopt);
      journal = s->journal;
    }
  }
  if (written) {
    // The tool drains its input only now: nothing held while it does.
    if (auto done = co_await agent::stdin_written(std::move(written)); !done) {
      auto guard = co_await daemon.agents.mutex.lock();
      if (AgentSession* s = daemon.agents.find(id)) {
        s->pending_permissions.insert(request_id);
        if (newly_allowed) s->session_allowed_tools.erase(*newly_allowed);
      }
      co_return write_failed(done.error());
    }
    auto guard = co_await daemon.agents.mutex.lock();
    AgentSession* s = daemon.agents.find(id);
    if (s == nullptr) co_return not_found(id);
    agent::set_agent_status(daemon, *s, id, AgentStatus::Busy, std::nullopt);
    journal = s->journal;
  }
  AgentEvent resolved = AgentEvent::PermissionResolved{request_id, decision};
  co_await agent::emit_agent_event(journal, id, std::move(resolved));
  co_return Event{Event::Ok{}};
}

asio::awaitable<void> attach_agent(DaemonState& daemon, const std::string& id, std::uint64_t from_seq,
                                   ConnectionWriter& writer) {
  std::shared_ptr<agent::SharedJournal> journal;
  {
    auto guard = co_await daemon.agents.mutex.lock();
    AgentSession* s = daemon.agents.find(id);
    if (s == nullptr) {
      guard.unlock();
      co_await send_reply(writer, not_found(id));
      co_return;
    }
    journal = s->journal;
  }
  auto [written_tx, written_rx] = async::oneshot<bool>();
  {
    // The snapshot goes first into the client's mailbox and every later event
    // behind it, all under the journal's mutex: nothing is missed or repeated.
    auto guard = co_await journal->mutex.lock();
    const Event snapshot{Event::AgentSnapshot{id, journal->journal.next_seq(), journal->journal.events_since(from_seq)}};
    std::string line = event_to_json_string(snapshot);
    line.push_back('\n');
    journal->attached->attach(daemon.executor, writer.shared_from_this(), id, std::move(line), std::move(written_tx));
  }
  // The reply is the snapshot: the command ends once it has been written.
  (void)co_await written_rx.recv();
}

}  // namespace

bool is_agent_command(const Command& command) {
  return std::holds_alternative<Command::SpawnAgent>(command.value) ||
         std::holds_alternative<Command::AttachAgent>(command.value) ||
         std::holds_alternative<Command::AgentInput>(command.value) ||
         std::holds_alternative<Command::AgentPermission>(command.value) ||
         std::holds_alternative<Command::AgentInterrupt>(command.value) ||
         std::holds_alternative<Command::AgentSetModel>(command.value);
}

asio::awaitable<void> agent_command(DaemonState& daemon, const Command& command, ConnectionWriter& writer,
                                    int socket_fd) {
  using C = Command;
  if (const auto* c = std::get_if<C::SpawnAgent>(&command.value)) {
    if (auto refused = refuse_program_start(daemon, socket_fd, "spawn")) {
      co_await send_reply(writer, *refused);
      co_return;
    }
    // The gate is held while deciding, never while the reply is written.
    std::optional<Event> reply;
    {
      auto gate = co_await daemon.handoff_gate.lock.lock_shared();
      if (daemon.handoff_gate.committed) {
        reply = error_event(ErrorCode::RetryOnSuccessor, std::string(kCommitted));
      } else {
        reply = co_await spawn_agent(daemon, c->session_id, c->params);
      }
    }
    co_await send_reply(writer, *reply);
  } else if (const auto* c = std::get_if<C::AgentInput>(&command.value)) {
    std::optional<Event> reply;
    {
      auto gate = co_await daemon.handoff_gate.lock.lock_shared();
      if (daemon.handoff_gate.committed) {
        reply = error_event(ErrorCode::RetryOnSuccessor, std::string(kCommitted));
      } else {
        reply = co_await agent_input(daemon, c->session_id, c->text, socket_fd);
      }
    }
    co_await send_reply(writer, *reply);
  } else if (const auto* c = std::get_if<C::AttachAgent>(&command.value)) {
    co_await attach_agent(daemon, c->session_id, c->from_seq, writer);
  } else if (const auto* c = std::get_if<C::AgentPermission>(&command.value)) {
    Event reply = co_await answer_agent_permission(daemon, c->session_id, c->request_id, c->decision);
    co_await send_reply(writer, reply);
  } else if (const auto* c = std::get_if<C::AgentInterrupt>(&command.value)) {
    Event reply = co_await interrupt_agent(daemon, c->session_id);
    co_await send_reply(writer, reply);
  } else if (const auto* c = std::get_if<C::AgentSetModel>(&command.value)) {
    Event reply = co_await set_agent_model(daemon, c->session_id, c->model);
    co_await send_reply(writer, reply);
  }
}

asio::awaitable<std::optional<Event>> kill_agent_command(DaemonState& daemon, const std::string& session_id) {
  // Awaited outside the switch: g++ 12 miscompiles a co_await in a switch condition.
  const agent::KillAgentOutcome outcome = co_await agent::kill_agent_session(daemon, session_id);
  switch (outcome) {
    case agent::KillAgentOutcome::Killed:
      co_return Event{Event::Ok{}};
    case agent::KillAgentOutcome::Refused:
      log_warn(log_target::connection, "[kill] refusing agent session {}: handoff transfer in flight", session_id);
      co_return error_event(ErrorCode::RetryOnSuccessor,
                                  fmt::format("daemon handoff in progress; retry killing session {} against the new "
                                              "daemon",
                                              session_id));
    case agent::KillAgentOutcome::NotFound:
      break;
  }
  co_return std::nullopt;
}

asio::awaitable<bool> detach_agent_command(DaemonState& daemon, const std::string& session_id,
                                           ConnectionWriter& writer) {
  co_return co_await agent::detach_agent_session(daemon, session_id, writer.key());
}

}  // namespace orvel::daemon
