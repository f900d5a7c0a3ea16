#include "daemon/server/negotiation.h"

#include "daemon/audit.h"
#include "daemon/handoff/sender.h"
#include "daemon/log.h"
#include "daemon/paths.h"
#include "daemon/server/commands.h"
#include "daemon/server/connection.h"

namespace orvel::daemon {
namespace {

template <typename... T>
bool holds_any(const Command& c) {
  return (std::holds_alternative<T>(c.value) || ...);
}

// The protected-input negotiation: the authorised (or self-pinning) server
// registers itself; the operator passes; a process of the pinned server
// executable that may still become the server waits for an authorisation.
asio::awaitable<Event> negotiate_protected_input(ConnectionContext& ctx, std::uint32_t version) {
  constexpr auto kCode = ErrorCode::ProtectedInputProtocolRequired;
  if (version != kProtectedInputVersion) {
    co_return error_event(kCode, fmt::format("protected-input protocol mismatch: expected {}, got {}",
                                       kProtectedInputVersion, version));
  }
  OperatorTrustRoot& root = *ctx.daemon.operator_root;
  for (;;) {
    auto interest = root.server_authorized().prepare();
    auto system = root.check_system_input_peer(ctx.socket_fd);
    if (system) {
      const auto cred = peer_credentials(ctx.socket_fd);
      if (!cred || cred->pid < 2) co_return error_event(kCode, "protected-input peer identity is unavailable");
      const auto info = proc::read_process_info(cred->pid);
      if (!info || info->is_zombie || info->pid != cred->pid) {
        co_return error_event(kCode, "protected-input peer is not live");
      }
      auto exe = canonical_process_executable(cred->pid);
      if (!exe) co_return error_event(kCode, "protected-input peer executable is unavailable");
      root.set_protected_input({{cred->pid, info->start, std::move(*exe)}, version});
      co_return Event{Event::ProtectedInputReady{version}};
    }
    if (root.check_operator_peer(ctx.socket_fd, false)) {
      co_return Event{Event::ProtectedInputReady{version}};
    }
    const std::string& refusal = system.error();
    const auto& pinned = root.pinned_server_executable();
    const auto cred = peer_credentials(ctx.socket_fd);
    if (!pinned || !cred || cred->pid < 2) co_return error_event(kCode, refusal);
    const auto info = live_process_identity(cred->pid);
    const auto exe = canonical_process_executable(cred->pid);
    if (!info || !exe || !same_path(*exe, *pinned)) co_return error_event(kCode, refusal);
    const auto server = root.server_record();
    const bool peer_is_server =
        server && server->pid == cred->pid && server->start == info->start &&
        same_path(server->executable, *exe);
    if (server && still_alive(*server) && !peer_is_server) co_return error_event(kCode, refusal);
    // A candidate server: wait for an AuthorizeServer, then check again.
    co_await interest.wait();
  }
}

}  // namespace

bool is_connection_command(const Command& command) {
  return holds_any<Command::NegotiateProtectedInput, Command::NegotiateRawInput,
                   Command::NegotiateTerminalGeometry, Command::AdoptOperator,
                   Command::AuthorizeServer, Command::Observe, Command::ObserveSnapshot,
                   Command::Unobserve, Command::Handoff, Command::HandoffAdopted>(command);
}

asio::awaitable<ConnectionOutcome> handle_connection_command(ConnectionContext& ctx,
                                                             const Command& command) {
  OperatorTrustRoot& root = *ctx.daemon.operator_root;
  Event reply{Event::Ok{}};
  if (auto* n = std::get_if<Command::NegotiateRawInput>(&command.value)) {
    reply = n->version == kRawInputVersion
                ? Event{Event::RawInputReady{kRawInputVersion}}
                : error_event(std::nullopt, fmt::format("unsupported raw-input protocol {}; this daemon speaks {}",
                                                  n->version, kRawInputVersion));
  } else if (auto* g = std::get_if<Command::NegotiateTerminalGeometry>(&command.value)) {
    reply = g->version == kTerminalGeometryVersion
                ? Event{Event::TerminalGeometryReady{kTerminalGeometryVersion}}
                : error_event(ErrorCode::ProtectedInputProtocolRequired,
                        fmt::format("unsupported terminal geometry protocol version {}", g->version));
  } else if (auto* p = std::get_if<Command::NegotiateProtectedInput>(&command.value)) {
    reply = co_await negotiate_protected_input(ctx, p->version);
  } else if (std::holds_alternative<Command::AdoptOperator>(command.value)) {
    if (auto ok = root.check_operator_peer(ctx.socket_fd, true); !ok) {
      reply = error_event(ErrorCode::InputUnauthorized, ok.error());
    }
  } else if (auto* a = std::get_if<Command::AuthorizeServer>(&command.value)) {
    if (auto ok = root.authorize_server(ctx.socket_fd, a->pid); !ok) {
      reply = error_event(ErrorCode::InputUnauthorized, ok.error());
    }
  } else if (auto* o = std::get_if<Command::Observe>(&command.value)) {
    reply = *co_await observe_command(ctx.daemon, o->session_id, ctx.writer, false);
  } else if (auto* os = std::get_if<Command::ObserveSnapshot>(&command.value)) {
    auto failure = co_await observe_command(ctx.daemon, os->session_id, ctx.writer, true);
    if (!failure) co_return ConnectionOutcome::Continue;  // the Snapshot is the observer's first line
    reply = std::move(*failure);
  } else if (auto* u = std::get_if<Command::Unobserve>(&command.value)) {
    reply = co_await unobserve_command(ctx.daemon, u->session_id, ctx.writer);
  } else if (auto* h = std::get_if<Command::Handoff>(&command.value)) {
    // The exchange writes its own replies.
    co_return co_await handle_handoff_request(ctx, h->version) ? ConnectionOutcome::End : ConnectionOutcome::Continue;
  } else if (std::holds_alternative<Command::HandoffAdopted>(command.value)) {
    // Outside an exchange (a late one after a rollback too): the successor
    // must not believe this daemon committed.
    reply = error_event(std::nullopt, "unexpected handoff adoption acknowledgement");
  }
  co_await send_reply(ctx.writer, reply);
  co_return ConnectionOutcome::Continue;
}

}  // namespace orvel::daemon
