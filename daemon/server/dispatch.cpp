#include "daemon/server/dispatch.h"

#include <fmt/format.h>

#include <type_traits>

#include "daemon/server/cmd_recovery.h"
#include "daemon/server/commands_agent.h"
#include "daemon/server/commands.h"
#include "daemon/server/connection.h"
#include "daemon/server/input_authority.h"
#include "daemon/log.h"

namespace orvel::daemon {
namespace {

Event error(std::optional<ErrorCode> code, std::string message) {
  return Event{Event::Error{code, std::move(message)}};
}

Event session_not_found(const std::string& id) {
  return error(ErrorCode::SessionNotFound, fmt::format("session not found: {}", id));
}

template <typename T, typename... U>
constexpr bool is_one_of = (std::is_same_v<T, U> || ...);

}  // namespace

asio::awaitable<void> dispatch_command(DaemonState& daemon, const Command& command,
                                       ConnectionWriter& writer, int socket_fd) {
  using C = Command;
  if (is_agent_command(command)) co_return co_await agent_command(daemon, command, writer, socket_fd);
  // Commands that write their own replies.
  if (const auto* spawn = std::get_if<C::Spawn>(&command.value)) {
    co_return co_await spawn_command(daemon, *spawn, writer, socket_fd);
  }
  if (is_input_command(command)) co_return co_await input_command(daemon, command, writer);
  const Event reply = co_await std::visit(
      [&](const auto& c) -> asio::awaitable<Event> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (is_one_of<T, C::NegotiateProtectedInput, C::NegotiateRawInput,
                                C::NegotiateTerminalGeometry, C::AdoptOperator, C::AuthorizeServer>) {
          co_return error(std::nullopt, "unexpected nested authority command");
        } else if constexpr (is_one_of<T, C::Subscribe, C::Observe, C::ObserveSnapshot, C::Unobserve,
                                       C::Handoff, C::HandoffAdopted>) {
          co_return Event{Event::Ok{}};
        } else if constexpr (is_one_of<T, C::OperatorInput, C::SystemInput>) {
          co_return co_await protected_input_command(daemon, socket_fd, c.session_id, c.data,
                                                     std::is_same_v<T, C::OperatorInput>);
        } else if constexpr (std::is_same_v<T, C::ClassifyInput>) {
          co_return co_await classify_input_command(daemon, socket_fd, c.session_id, c.operator_input_only);
        } else if constexpr (std::is_same_v<T, C::List>) {
          // Named first: g++ 12 destroys a braced temporary holding a co_await result twice.
          std::vector<SessionInfo> sessions = co_await agent::list_agent_sessions(daemon);
          Event::SessionList list;
          list.sessions = std::move(sessions);
          co_return Event{std::move(list)};
        } else if constexpr (std::is_same_v<T, C::Kill>) {
          auto gate = co_await daemon.handoff_gate.lock.lock_shared();
          if (daemon.handoff_gate.committed) {
            co_return error(ErrorCode::RetryOnSuccessor,
                            "daemon handoff already committed; retry against the adopting daemon");
          }
          log_info(log_target::connection, "[kill] session={}", c.session_id);
          if (auto reply = co_await kill_agent_command(daemon, c.session_id)) co_return std::move(*reply);
          co_return error(std::nullopt, fmt::format("session not found: {}", c.session_id));
        } else if constexpr (std::is_same_v<T, C::Detach>) {
          log_info(log_target::connection, "[detach] session={}", c.session_id);
          if (co_await detach_agent_command(daemon, c.session_id, writer)) co_return Event{Event::Ok{}};
          co_return session_not_found(c.session_id);
        } else if constexpr (std::is_same_v<T, C::ReadAttemptArchive>) {
          co_return read_attempt_archive_command(daemon, c.attempt_id);
        } else if constexpr (std::is_same_v<T, C::ReleaseAttemptArchive>) {
          co_return release_attempt_archive_command(daemon, c.attempt_id);
        } else if constexpr (std::is_same_v<T, C::SeedSnapshot>) {
          co_return seed_snapshot_command(daemon, c);
        } else if constexpr (std::is_same_v<T, C::Snapshot>) {
          if (auto refusal = refuse_unsafe_snapshot_id(c.session_id)) co_return std::move(*refusal);
          co_return co_await recovered_snapshot(daemon, c.session_id);
        } else {
          co_return session_not_found(c.session_id);
        }
      },
      command.value);
  co_await send_reply(writer, reply);
}

}  // namespace orvel::daemon
