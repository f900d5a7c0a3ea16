// A trusted peer watches this node's terminal sessions and types into them:
// each request, once its payload has been opened and checked, goes to this
// node's own session daemon (transfer_daemon_link). An observation takes one
// of the node's places for terminal observations, answers, leaves the
// listener's requests and then streams on the connection until one side ends
// it. Every key and size, whether it comes on an observation's stream or as a
// request of its own, goes through its session's input queue
// (node/session_inputs.h), whose writer runs them on the daemon one at a time.

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "os/async/oneshot.h"
#include "os/async/task.h"
#include "task-transfer/daemon_link/session_requests.h"
#include "task-transfer/peer/auth.h"
#include "task-transfer/peer/handlers.h"
#include "task-transfer/peer/wire.h"

namespace orvel::transfer_peer {

namespace {

using transfer_node::SessionInputs;
using transfer_protocol::InputOrder;
using transfer_protocol::PeerTerminalControl;
using transfer_protocol::PeerTerminalEvent;

// How often a stream whose key finds no room asks again (room is also
// signalled as keys leave their queues; a session's order that is forgotten
// makes room without such a signal).
constexpr std::chrono::seconds kRoomLook{1};
// How long a queue's writer waits for the session's next key, keeping its
// daemon connection: typing costs no connection a key.
constexpr std::chrono::seconds kWriterLingers{10};

// The requester's announced version, asked for only when a gate needs it.
transfer_daemon_link::VersionLookup version_of(NodeRuntime& node, std::string requester) {
  return [&node, requester = std::move(requester)]() { return requester_protocol_version(node, requester); };
}

// One key on the daemon; its requester, if one waits, hears how it ran.
asio::awaitable<void> run_input(std::optional<transfer_daemon_link::DaemonConnection>& daemon,
                                const std::string& daemon_dir, SessionInputs::Input& input) {
  auto ran = co_await transfer_daemon_link::run_session_control(daemon, daemon_dir, std::move(input.control));
  if (input.ran) input.ran->send(std::move(ran));
}

// The writer of one session's queue: what was taken, one at a time and in
// order, on one daemon connection while keys keep coming.
asio::awaitable<void> write_session_inputs(std::shared_ptr<SessionInputs> inputs, SessionInputs::Key key,
                                           std::string daemon_dir) {
  std::optional<transfer_daemon_link::DaemonConnection> daemon;
  for (;;) {
    auto arrived = inputs->arrivals(key).prepare();
    if (auto input = inputs->take(key)) {
      co_await run_input(daemon, daemon_dir, *input);
      continue;
    }
    if (co_await async::with_timeout(arrived.wait(), kWriterLingers)) continue;
    auto last = inputs->next(key);  // none: the writer ends
    if (!last) co_return;
    co_await run_input(daemon, daemon_dir, *last);
  }
}

// Offers a key to its session's queue; one taken into a queue without a
// writer starts one, on `loop` (the loop of the connection that brought it:
// a stream's keys are written from its own loop).
SessionInputs::Offered offer_input(NodeRuntime& node, const asio::any_io_executor& loop, const SessionInputs::Key& key,
                                   const std::optional<InputOrder>& order, SessionInputs::Input& input) {
  auto offered = node.session_inputs->offer(key, order, input, SessionInputs::Clock::now());
  if (!offered.start_writer) return offered;
  if (!node.peer_connections.spawn(loop, write_session_inputs(node.session_inputs, key, node.config.daemon_dir))) {
    node.session_inputs->abandon(key, transfer_protocol::protocol_error("the node is stopping"));
  }
  return offered;
}

template <class Request>
PeerResponse answer_to(const Request& request) {
  if constexpr (std::is_same_v<Request, PeerRequest::SendSessionInput>) {
    return PeerResponse{PeerResponse::SendSessionInput{request.request_id}};
  } else {
    return PeerResponse{PeerResponse::ResizeSession{request.request_id}};
  }
}

// A key of its own: refused when its queue refuses it (late, or no room);
// once taken it will run, and its requester hears how it ran, or, when that
// takes more than half its time, that it was taken.
template <class Request>
PeerHandlerResult serve_session(Request request, PeerContext& ctx) {
  auto opened = co_await check_authenticated_payload(ctx.node, request.requester_peer_id, request.request_id,
                                                     request.sealed_payload, ctx.tag);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  ctx.mark_paired();
  const PeerResponse answer = answer_to(request);
  const SessionInputs::Key key{request.requester_peer_id, request.session_id};
  auto version = version_of(ctx.node, request.requester_peer_id);
  auto admitted = co_await transfer_daemon_link::admit_session_request(std::move(request), std::move(*opened),
                                                                       std::move(version), ctx.node.config.daemon_dir);
  if (!admitted) co_return std::unexpected(std::move(admitted.error()));
  auto [ran_tx, ran_rx] = async::oneshot<SessionInputs::Ran>();
  SessionInputs::Input input{std::move(admitted->control), std::move(ran_tx)};
  const auto loop = async::loop_of(co_await asio::this_coro::executor);
  auto offered = offer_input(ctx.node, loop, key, admitted->order, input);
  if (offered.verdict != SessionInputs::Verdict::Taken) {
    co_return std::unexpected(transfer_protocol::protocol_error(std::move(offered.refusal)));
  }
  auto ran = co_await async::with_deadline(ran_rx.recv(), ctx.node.config.peer_request_timeout / 2);
  if (ran && !*ran) co_return std::unexpected(transfer_protocol::protocol_error("the node is stopping"));
  if (ran && !**ran) co_return std::unexpected(std::move((*ran)->error()));
  co_return answer;
}

// Where an observation's controls go: its session's queue. A key that finds
// no room waits for it (the stream then waits in turn). The observer hears of
// each numbered key when it asked (it named its input run).
transfer_daemon_link::ControlSink stream_sink(NodeRuntime& node, SessionInputs::Key key,
                                              std::optional<std::string> run) {
  return [&node, key = std::move(key), run = std::move(run)](
             PeerTerminalControl control) -> asio::awaitable<std::optional<PeerTerminalEvent>> {
    const auto sequence = transfer_protocol::control_sequence(control);
    std::optional<InputOrder> order;
    if (run && sequence) order = InputOrder{*run, *sequence};
    SessionInputs::Input input{std::move(control), std::nullopt};
    const auto loop = async::loop_of(co_await asio::this_coro::executor);
    for (;;) {
      auto room = node.session_inputs->room().prepare();
      auto offered = offer_input(node, loop, key, order, input);
      if (offered.verdict == SessionInputs::Verdict::Full) {
        (void)co_await async::with_timeout(room.wait(), kRoomLook);
        continue;
      }
      if (!order) co_return std::nullopt;
      std::optional<std::string> refusal;
      if (offered.verdict != SessionInputs::Verdict::Taken) refusal = std::move(offered.refusal);
      co_return PeerTerminalEvent{PeerTerminalEvent::InputReceipt{key.second, *sequence, std::move(refusal)}};
    }
  };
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
  ctx.mark_paired();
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
  // An observer that names its input run is answered each numbered key.
  std::optional<bool> receipts;
  if (request.input_run) receipts = true;
  const PeerResponse accepted{PeerResponse::ObserveSession{request.request_id, request.session_id, receipts}};
  auto sink = stream_sink(ctx.node, {request.requester_peer_id, request.session_id}, request.input_run);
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
                                                                 std::move(observation->snapshot), std::move(sink)) ||
                         watch_stream(ctx.stream));
  auto& result = ended.index() == 0 ? std::get<0>(ended) : std::get<1>(ended);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return std::nullopt;
}

}  // namespace orvel::transfer_peer
