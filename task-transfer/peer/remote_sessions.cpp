// A trusted peer watches this node's terminal sessions and types into them:
// each request, once its payload has been opened and checked, goes to this
// node's own session daemon (transfer_daemon_link). An observation takes one
// of the node's places for terminal observations, answers, leaves the
// listener's requests and then streams on the connection until one side ends
// it.

#include <asio/experimental/awaitable_operators.hpp>

#include <string>
#include <variant>

#include <fmt/format.h>

#include "task-transfer/daemon_link/session_requests.h"
#include "task-transfer/peer/auth.h"
#include "task-transfer/peer/handlers.h"
#include "task-transfer/peer/wire.h"

namespace orvel::transfer_peer {

namespace {

// The requester's announced version, asked for only when a gate needs it.
transfer_daemon_link::VersionLookup version_of(NodeRuntime& node, std::string requester) {
  return [&node, requester = std::move(requester)]() { return requester_protocol_version(node, requester); };
}

template <class Request>
PeerHandlerResult serve_session(Request request, PeerContext& ctx) {
  auto opened = co_await check_authenticated_payload(ctx.node, request.requester_peer_id, request.request_id,
                                                     request.sealed_payload, ctx.tag);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  ctx.vouch();
  auto version = version_of(ctx.node, request.requester_peer_id);
  auto answer = co_await transfer_daemon_link::serve_session_request(std::move(request), std::move(*opened),
                                                                     std::move(version), ctx.node.config.daemon_dir);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::move(*answer);
}

}  // namespace

PeerHandlerResult handle(PeerRequest::SendSessionInput request, PeerContext& ctx) {
  return serve_session(std::move(request), ctx);
}

PeerHandlerResult handle(PeerRequest::ResizeSession request, PeerContext& ctx) {
  return serve_session(std::move(request), ctx);
}

PeerHandlerResult handle(PeerRequest::ObserveSession request, PeerContext& ctx) {
  auto opened = co_await check_authenticated_payload(ctx.node, request.requester_peer_id, request.request_id,
                                                     request.sealed_payload, ctx.tag);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  ctx.vouch();
  // Held for the whole stream; one peer holds its share at most.
  auto place = ctx.terminal_observations.try_take(request.requester_peer_id);
  if (!place && place.error() == PeerPlaces::Refusal::Full) {
    co_return std::unexpected(TransferError::Backpressure{
        fmt::format("terminal observation capacity {} is exhausted", ctx.terminal_observations.places())});
  }
  if (!place) {
    co_return std::unexpected(TransferError::Backpressure{
        fmt::format("terminal observation share of peer {} is exhausted (maximum {})", request.requester_peer_id,
                    ctx.terminal_observations.share())});
  }
  const PeerResponse accepted{PeerResponse::ObserveSession{request.request_id, request.session_id}};
  auto version = version_of(ctx.node, request.requester_peer_id);
  auto observation = co_await transfer_daemon_link::open_session_observation(
      std::move(request), std::move(*opened), std::move(version), ctx.node.config.daemon_dir);
  if (!observation) co_return std::unexpected(std::move(observation.error()));
  ctx.start_stream();
  keep_stream_alive(ctx.stream);
  ctx.answered = true;
  if (auto written = co_await write_peer_response_line(ctx.stream, accepted); !written) {
    co_return std::unexpected(std::move(written.error()));
  }
  // Ends too when the observer is gone (liveness.h): the same rule as the observer's.
  using namespace asio::experimental::awaitable_operators;
  auto ended = co_await (transfer_daemon_link::serve_observation(ctx.stream, std::move(observation->daemon),
                                                                 std::move(observation->snapshot)) ||
                         watch_stream(ctx.stream));
  auto& result = ended.index() == 0 ? std::get<0>(ended) : std::get<1>(ended);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return std::nullopt;
}

}  // namespace orvel::transfer_peer
