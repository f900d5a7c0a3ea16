#include "task-transfer/peer/listener.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>

#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "os/async/blocking.h"
#include "os/async/limiter.h"
#include "os/async/task.h"
#include "os/log_text.h"
#include "os/utf8.h"
#include "task-transfer/peer/auth.h"
#include "task-transfer/peer/handlers.h"
#include "task-transfer/peer/shares.h"
#include "task-transfer/peer/wire.h"
#include "task-transfer/protocol/common.h"

namespace orvel::transfer_peer {

namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kAcceptRetry = 100ms;

PeerHandlerResult dispatch(PeerRequest request, PeerContext& ctx) {
  co_return co_await std::visit([&ctx](auto& kind) -> PeerHandlerResult { return handle(std::move(kind), ctx); },
                                request.value);
}

PeerResponse error_answer(std::string request_id, std::string message) {
  return PeerResponse{PeerResponse::Error{std::move(request_id), std::move(message)}};
}

// What the connections share: their limits (the request lines' byte budget
// among them, counted in the table), the pairings waiting for the user, the
// companion state.
struct Listener {
  std::shared_ptr<ConnectionTable> connections;
  std::shared_ptr<async::Limiter> serving;
  std::shared_ptr<PeerPlaces> terminal_observations;
  std::shared_ptr<PairingPrompts> pairing_prompts;
  std::shared_ptr<transfer_companion::CompanionOwner> companion;
  // Long lines or answers have gone since the last trim (trim_soon), and
  // one is on its way.
  std::atomic<bool> trim_due{false};
  std::atomic<bool> trim_scheduled{false};
};

// Blocks of up to 32 MiB stay in the allocator's arena for the next request.
// Once refused lines (hostile ones among them) or long answers have gone,
// the free pages go back to the system, also while other lines and answers
// are held: one trim at a time, a tenth of a second after it was asked for,
// and again while more were asked for meanwhile.
constexpr auto kTrimDelay = 100ms;

asio::awaitable<void> trim_when_due(std::shared_ptr<Listener> listener) {
  for (;;) {
    co_await async::sleep_for(kTrimDelay);
    if (listener->trim_due.exchange(false)) {
      auto trim = [] { return ::malloc_trim(0); };
      (void)co_await async::run_blocking(std::move(trim));
      continue;
    }
    listener->trim_scheduled.store(false);
    // Asked for again as it was giving up: it goes on.
    if (!listener->trim_due.load() || listener->trim_scheduled.exchange(true)) co_return;
  }
}

void trim_soon(const std::shared_ptr<Listener>& listener, NodeRuntime& node) {
  if (!listener->trim_due.load() || listener->trim_scheduled.exchange(true)) return;
  (void)node.peer_connections.spawn(node.executor, trim_when_due(listener));
}

// A serving turn: the address's share first, so that a connection waiting for
// its address holds none of the node's turns meanwhile.
asio::awaitable<ServingTurn> take_turn(std::shared_ptr<async::Limiter> address, std::shared_ptr<async::Limiter> node) {
  auto own = co_await address->acquire();
  auto any = co_await node->acquire();
  co_return ServingTurn{std::move(own), std::move(any)};
}

// `op` within `deadline`, unless the connection gives its place up to another
// first; nothing in either case.
template <typename T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> op, std::chrono::steady_clock::duration deadline,
                                         const RequestConnection& place) {
  using namespace asio::experimental::awaitable_operators;
  auto result = co_await (async::with_deadline(std::move(op), deadline) || place.cut_off());
  if (result.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(result));
}

// The answer line, once the node is done with the request: the serving turn
// goes back first, since the peer's reading is no work of this node, and the
// write gets the request timeout, like the read, unless the place goes first.
// A peer that never reads its answer holds neither for long. An answer the
// request line budget counts (any but a paired peer's) is counted there in
// place of the request's line before it is made, and made at its exact size:
// one that would pass the budget is never made, and none holds more than it
// is counted for, not even while its text grows. While it waits, the node
// holds the line's text alone (the answer it was made of goes first). The
// answer to a long line (`long_work`) is counted and made on the blocking pool.
asio::awaitable<std::expected<void, TransferError>> write_answer(tcp::socket& socket, PeerResponse response,
                                                                 bool long_work, std::optional<ServingTurn>& serving,
                                                                 std::optional<RequestConnection>& connection,
                                                                 std::chrono::steady_clock::duration timeout,
                                                                 const std::shared_ptr<Listener>& listener,
                                                                 NodeRuntime& node) {
  serving.reset();
  // The jobs own what they work on: a task aborted meanwhile leaves them nothing to read.
  std::size_t size = 0;
  if (connection && connection->counts_answer()) {
    auto count = [response = std::move(response)]() mutable {
      const std::size_t n = transfer_protocol::peer_response_json_size(response) + 1;
      return std::pair<PeerResponse, std::size_t>(std::move(response), n);
    };
    auto counted = co_await async::run_blocking_if(long_work, std::move(count));
    response = std::move(counted.first);
    size = counted.second;
    if (!connection->answering(size)) {
      co_return std::unexpected(TransferError::Protocol{"peer answer would pass the request line budget"});
    }
  }
  auto make = [response = std::move(response), size]() mutable {
    std::string made = transfer_protocol::peer_response_to_json(response, std::max<std::size_t>(size, 128));
    made.push_back('\n');
    { const PeerResponse gone = std::move(response); }
    // A text that grew by doubling is held without the room it grew into.
    if (made.size() >= async::kLongWorkBytes && made.capacity() > made.size()) made.shrink_to_fit();
    return made;
  };
  std::string text = co_await async::run_blocking_if(long_work, std::move(make));
  if (text.size() >= async::kLongWorkBytes) {
    listener->trim_due.store(true);
    trim_soon(listener, node);
  }
  std::optional<std::expected<void, TransferError>> written;
  if (connection) {
    written = co_await within(write_line(socket, std::move(text)), timeout, *connection);
  } else {
    written = co_await async::with_deadline(write_line(socket, std::move(text)), timeout);
  }
  if (!written) co_return std::unexpected(TransferError::Protocol{"peer answer was not read in time"});
  co_return std::move(*written);
}

// The request line; once its first bytes have come the connection is no
// longer idle.
asio::awaitable<std::expected<std::optional<std::string>, TransferError>> read_request(BufferedReader& reader,
                                                                                      LineAssembler& assembler,
                                                                                      RequestConnection& place) {
  auto first = co_await reader.fill();
  if (!first) co_return std::unexpected(std::move(first.error()));
  if (!first->empty()) place.sending();
  co_return co_await read_bounded_line(reader, assembler);
}

// A line that does not read as a request: the answer's request id and text.
struct LineRefusal {
  std::string request_id;
  std::string message;
};

// One request line: decode it, hand it to its handler, answer; false when it
// failed.
asio::awaitable<bool> serve_request(std::string line, std::size_t values_limit,
                                                                  tcp::socket& socket,
                                                                  std::optional<ServingTurn>& serving,
                                                                  std::optional<RequestConnection>& connection,
                                                                  const std::shared_ptr<Listener>& listener,
                                                                  NodeRuntime& node) {
  // Reading the line's values may take what the line may hold (the limit of
  // its kind): a line of many tiny values is refused instead of costing many
  // times its length. A line that is refused is searched for its request id
  // in the same job: a long one is never read on the loop. The job owns the
  // line and frees it when done.
  const bool long_work = line.size() >= async::kLongWorkBytes;
  const auto timeout = node.config.peer_request_timeout;
  auto parse = [line = std::move(line), values_limit]() -> std::expected<PeerRequest, LineRefusal> {
    auto request = transfer_protocol::parse_peer_request(os::trim_white_space(line), values_limit);
    if (request) return std::move(*request);
    return std::unexpected(LineRefusal{transfer_protocol::extract_request_id(line, values_limit), request.error().text()});
  };
  auto request = co_await async::run_blocking_if(long_work, std::move(parse));
  if (!request) {
    listener->trim_due.store(true);
    PeerResponse refusal = error_answer(std::move(request.error().request_id), std::move(request.error().message));
    co_return (co_await write_answer(socket, std::move(refusal), long_work, serving, connection, timeout, listener, node))
        .has_value();
  }
  std::string request_id = transfer_protocol::request_id_of(*request);
  const bool artifact = std::holds_alternative<PeerRequest::FetchTransferArtifact>(request->value);
  PeerContext ctx{node,
                  socket,
                  serving,
                  connection,
                  *listener->companion,
                  *listener->terminal_observations,
                  *listener->pairing_prompts,
                  transfer_protocol::tag_of(*request)};
  auto result = co_await dispatch(std::move(*request), ctx);
  if (result) {
    std::string().swap(request_id);
    if (!*result) co_return true;
    co_return (co_await write_answer(socket, std::move(**result), long_work, serving, connection, timeout, listener, node))
        .has_value();
  }
  const bool timed_out = std::holds_alternative<TransferError::PeerRequestTimeout>(result.error().value);
  if (artifact && (ctx.answered || timed_out)) {
    // The request id and the failure may hold the peer's text: kept to one bounded line.
    std::fprintf(stderr, "[transfer-artifact] response %s failed: %s\n", os::log_safe(request_id).c_str(),
                 os::log_safe(result.error().message()).c_str());
    co_return false;
  }
  if (ctx.answered) co_return false;
  // Only the answer is held while it is written, not the failure it tells.
  PeerResponse failure = error_answer(std::move(request_id), result.error().message());
  result = std::optional<PeerResponse>();
  (void)co_await write_answer(socket, std::move(failure), long_work, serving, connection, timeout, listener, node);
  co_return false;
}

void close(tcp::socket& socket) {
  std::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// One connection: its request line within the request timeout, then its turn
// among the requests served at once (as long again at most), then its
// request, then its answer within the request timeout. Until it is served,
// and again while its answer waits for the peer, its place may go to another
// connection (the table's share-out), which ends it. Its place is held until
// the task ends, or until the request becomes an observation; the line's
// bytes stay counted in the budget until then. Failures are not
// reported; a line that cannot be read, a time-out and a connection cut off get
// no answer.
asio::awaitable<void> run_peer_connection(tcp::socket socket, RequestConnection place,
                                          std::shared_ptr<Listener> listener, std::shared_ptr<NodeRuntime> node) {
  std::optional<RequestConnection> connection(std::move(place));
  const auto timeout = node->config.peer_request_timeout;
  bool failed = true;
  {
    BufferedReader reader(socket);
    ConnectionTable::LineBytes bytes = connection->line_bytes();
    LineAssembler assembler(peer_request_bounds(), &bytes);
    auto read = co_await within(read_request(reader, assembler, *connection), timeout, *connection);
    if (read && *read && !**read) failed = false;  // closed before a byte
    if (read && *read && **read) {
      auto turn = co_await within(take_turn(connection->serving_share(), listener->serving), timeout, *connection);
      if (turn && connection->serve()) {
        std::optional<ServingTurn> serving(std::move(*turn));
        failed = !co_await serve_request(std::move(***read), assembler.limit(), socket, serving, connection,
                                         listener, *node);
      }
    }
  }
  if (failed) listener->trim_due.store(true);
  connection.reset();  // before its socket closes: the table looks at it
  close(socket);
  trim_soon(listener, *node);
}

}  // namespace

asio::awaitable<void> accept_peer_connections(std::shared_ptr<NodeRuntime> node) {
  tcp::acceptor& acceptor = *node->listener;
  // Closed on the way out (the node's release aborts this task), so later
  // connections are refused instead of waiting in the backlog.
  struct CloseOnExit {
    tcp::acceptor& acceptor;
    ~CloseOnExit() {
      std::error_code ignored;
      acceptor.close(ignored);
    }
  } closing{acceptor};
  const auto& config = node->config;
  auto listener = std::make_shared<Listener>();
  listener->connections = std::make_shared<ConnectionTable>(config.connection_count, config.connections_per_address,
                                                            config.serving_per_address, config.request_line_budget);
  listener->serving = std::make_shared<async::Limiter>(config.serving_count);
  listener->terminal_observations =
      std::make_shared<PeerPlaces>(config.terminal_observer_capacity, config.terminal_observer_peer_share);
  listener->pairing_prompts = std::make_shared<PairingPrompts>(PairingPrompts::Limits{
      config.pending_pairing_capacity, config.pending_pairings_per_address, config.pairing_prompts,
      config.pairing_prompt_interval});
  listener->companion = std::make_shared<transfer_companion::CompanionOwner>();
  listener->companion->max_observers = config.companion_observer_capacity;
  listener->companion->max_observers_per_peer = config.companion_observer_peer_share;
  listener->companion->stream_places = std::make_shared<async::Limiter>(config.companion_observer_capacity);
  std::uint64_t failed_in_a_row = 0;
  for (;;) {
    // Each connection lives on one loop, from here to its end.
    const auto loop = async::spread_loop(node->executor);
    auto [ec, socket] = co_await acceptor.async_accept(loop, asio::experimental::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors or memory, or a connection that went away before
      // it was taken: try again shortly; the pending ones wait in the backlog.
      if (failed_in_a_row++ == 0) {
        std::fprintf(stderr, "[task-transfer] peer listener cannot accept connections: %s; retrying every %lld ms\n",
                     ec.message().c_str(), static_cast<long long>(kAcceptRetry.count()));
      }
      co_await async::sleep_for(kAcceptRetry);
      continue;
    }
    if (failed_in_a_row > 0) {
      std::fprintf(stderr, "[task-transfer] peer listener accepts connections again after %llu failed attempts\n",
                   static_cast<unsigned long long>(failed_in_a_row));
      failed_in_a_row = 0;
    }
    // No place for it (its address holds its share, or the table is full and
    // no address holds more than its own), or a connection gone already:
    // closed at once, no answer.
    std::error_code gone;
    const tcp::endpoint remote = socket.remote_endpoint(gone);
    auto place = gone ? std::nullopt : listener->connections->try_enter(remote.address());
    if (!place) {
      close(socket);
      continue;
    }
    std::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    place->watch(socket.native_handle());
    // Members of the node's connection tasks, which its stop ends.
    if (!node->peer_connections.spawn(loop, run_peer_connection(std::move(socket), std::move(*place), listener, node))) {
      co_return;
    }
  }
}

}  // namespace orvel::transfer_peer
