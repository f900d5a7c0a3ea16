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

Event session_not_found(const std::string& id) {
  return error_event(ErrorCode::SessionNotFound, fmt::format("session not found: {}", id));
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
  if (const auto* attach = std::get_if<C::AttachSnapshot>(&command.value)) {
    co_return co_await attach_snapshot_command(daemon, *attach, writer);
  }
  if (is_geometry_command(command)) {
    if (auto reply = co_await geometry_command(daemon, command, writer)) co_await send_reply(writer, *reply);
    co_return;
  }
  const Event reply = co_await std::visit(
      [&](const auto& c) -> asio::awaitable<Event> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (is_one_of<T, C::NegotiateProtectedInput, C::NegotiateRawInput,
                                C::NegotiateTerminalGeometry, C::AdoptOperator, C::AuthorizeServer>) {
          co_return error_event(std::nullopt, "unexpected nested authority command");
        } else if constexpr (is_one_of<T, C::Subscribe, C::Observe, C::ObserveSnapshot, C::Unobserve,
                                       C::Handoff, C::HandoffAdopted>) {
          co_return Event{Event::Ok{}};
        } else if constexpr (is_one_of<T, C::OperatorInput, C::SystemInput>) {
          co_return co_await protected_input_command(daemon, socket_fd, c.session_id, c.data,
                                                     std::is_same_v<T, C::OperatorInput>);
        } else if constexpr (std::is_same_v<T, C::ClassifyInput>) {
          co_return co_await classify_input_command(daemon, socket_fd, c.session_id, c.operator_input_only);
        } else if constexpr (std::is_same_v<T, C::List>) {
          co_return co_await list_command(daemon);
        } else if constexpr (std::is_same_v<T, C::Kill>) {
          co_return co_await kill_command(daemon, c.session_id);
        } else if constexpr (std::is_same_v<T, C::Detach>) {
          co_return co_await detach_command(daemon, c.session_id, writer);
        } else if constexpr (std::is_same_v<T, C::Signal>) {
          co_return co_await signal_command(daemon, c);
        } else if constexpr (std::is_same_v<T, C::ReadAttemptArchive>) {
          co_return co_await read_attempt_archive_command(daemon, c.attempt_id);
        } else if constexpr (std::is_same_v<T, C::ReleaseAttemptArchive>) {
          co_return co_await release_attempt_archive_command(daemon, c.attempt_id);
        } else if constexpr (std::is_same_v<T, C::SeedSnapshot>) {
          co_return seed_snapshot_command(daemon, c);
        } else if constexpr (std::is_same_v<T, C::Snapshot>) {
          if (auto refusal = refuse_unsafe_snapshot_id(c.session_id)) co_return std::move(*refusal);
          if (auto live = co_await live_snapshot(daemon, c.session_id)) co_return std::move(*live);
          co_return co_await recovered_snapshot(daemon, c.session_id);
        } else {
          co_return session_not_found(c.session_id);
        }
      },
      command.value);
  co_await send_reply(writer, reply);
}

}  // namespace orvel::daemon
