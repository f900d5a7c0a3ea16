#include "task-transfer/peer/listener.h"

#include <asio/experimental/as_tuple.hpp>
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
#include "os/utf8.h"
#include "task-transfer/peer/auth.h"
#include "task-transfer/peer/handlers.h"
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

// One request: read its line within the deadline, decode it, hand it to its
// handler, answer. The line's bytes stay counted in the budget until the
// handler is done with the request.
asio::awaitable<std::expected<void, TransferError>> serve_peer_connection(tcp::socket& socket,
                                                                          std::optional<async::Limiter::Permit>& serving,
                                                                          ByteBudget& budget, NodeRuntime& node,
                                                                          transfer_companion::CompanionOwner& companion) {
  BufferedReader reader(socket);
  LineAssembler assembler(peer_request_bounds(), &budget);
  auto read = co_await async::with_deadline(read_bounded_line(reader, assembler), node.config.peer_request_timeout);
  if (!read) co_return std::unexpected(TransferError::Protocol{"peer request timed out"});
  if (!*read) co_return std::unexpected(std::move(read->error()));
  if (!**read) co_return std::expected<void, TransferError>{};  // closed before a byte
  std::string line = std::move(***read);

  auto request = transfer_protocol::parse_peer_request(os::trim_white_space(line));
  if (!request) {
    const PeerResponse refusal = error_answer(transfer_protocol::extract_request_id(line), request.error().text());
    co_return co_await write_peer_response_line(socket, refusal);
  }
  line = std::string();
  const std::string request_id = transfer_protocol::request_id_of(*request);
  const bool artifact = std::holds_alternative<PeerRequest::FetchTransferArtifact>(request->value);
  PeerContext ctx{node, socket, serving, companion, transfer_protocol::tag_of(*request)};
  auto result = co_await dispatch(std::move(*request), ctx);
  if (result) {
    if (!*result) co_return std::expected<void, TransferError>{};
    co_return co_await write_peer_response_line(socket, **result);
  }
  const bool timed_out = std::holds_alternative<TransferError::PeerRequestTimeout>(result.error().value);
  if (artifact && (ctx.answered || timed_out)) {
    std::fprintf(stderr, "[transfer-artifact] response %s failed: %s\n", request_id.c_str(),
                 result.error().message().c_str());
    co_return std::unexpected(std::move(result.error()));
  }
  if (ctx.answered) co_return std::unexpected(std::move(result.error()));
  const PeerResponse failure = error_answer(request_id, result.error().message());
  (void)co_await write_peer_response_line(socket, failure);
  co_return std::unexpected(std::move(result.error()));
}

std::atomic<bool>& failed_since_trim() {
  static std::atomic<bool> failed{false};
  return failed;
}

void close(tcp::socket& socket) {
  std::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// One connection: its turn among the requests served at once, then its request.
// The connection's permit is held until the task ends, whatever the outcome.
asio::awaitable<void> run_peer_connection(tcp::socket socket, [[maybe_unused]] async::Limiter::Permit connection,
                                          std::shared_ptr<async::Limiter> serving_limit,
                                          std::shared_ptr<ByteBudget> budget,
                                          std::shared_ptr<transfer_companion::CompanionOwner> companion,
                                          std::shared_ptr<NodeRuntime> node) {
  auto turn = co_await async::with_deadline(serving_limit->acquire(), node->config.peer_request_timeout);
  if (turn) {
    std::optional<async::Limiter::Permit> serving(std::move(*turn));
    // Failures are not reported.
    auto served = co_await serve_peer_connection(socket, serving, *budget, *node, *companion);
    if (!served) failed_since_trim().store(true);
  }
  close(socket);
  // Blocks of up to 32 MiB stay in the allocator's arenas for the next
  // request; once refused lines (hostile ones among them) have come and no
  // line is held any more, the free pages go back to the system.
  if (budget->held() == 0 && failed_since_trim().exchange(false)) {
    auto trim = [] { return ::malloc_trim(0); };
    (void)co_await async::run_blocking(std::move(trim));
  }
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
  auto connections = std::make_shared<async::Limiter>(config.connection_count);
  auto serving = std::make_shared<async::Limiter>(config.serving_count);
  auto budget = std::make_shared<ByteBudget>(config.request_line_budget);
  auto companion = std::make_shared<transfer_companion::CompanionOwner>();
  companion->max_observers = config.companion_observer_capacity;
  std::uint64_t failed_in_a_row = 0;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(node->executor, asio::experimental::as_tuple(asio::use_awaitable));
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
    auto permit = connections->try_acquire();
    if (!permit) {
      close(socket);  // more connections than the listener serves: no answer
      continue;
    }
    std::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    async::spawn(node->executor,
                 run_peer_connection(std::move(socket), std::move(*permit), serving, budget, companion, node));
  }
}

}  // namespace orvel::transfer_peer
