#include "task-transfer/peer/listener.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <malloc.h>

#include <atomic>
#include <mutex>
#include <cstdio>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "os/async/blocking.h"
#include "os/async/limiter.h"
#include "os/async/mutex.h"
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
  // Long lines are decoded, and long answers counted and made, one at a time
  // (the table's decoding turn, shared out among addresses): what such work
  // holds beside what the budget counts is one line's at most.
  std::shared_ptr<ConnectionTable> connections;
  std::shared_ptr<async::Limiter> serving;
  std::shared_ptr<PeerPlaces> terminal_observations;
  std::shared_ptr<PairingPrompts> pairing_prompts;
  std::shared_ptr<transfer_companion::CompanionOwner> companion;
  // Long lines or answers have gone since the last trim (trim_soon), and
  // one is on its way.
  std::atomic<bool> trim_due{false};
  std::atomic<bool> trim_scheduled{false};
  // The bytes of long lines dropped undecoded, counted until the next trim
  // has handed their pages back: lines sent again at once are not held
  // beside them.
  std::mutex untrimmed_mutex;
  std::vector<ConnectionTable::Loan> untrimmed;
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
      std::vector<ConnectionTable::Loan> trimmed;
      {
        std::lock_guard lock(listener->untrimmed_mutex);
        trimmed.swap(listener->untrimmed);
      }
      auto trim = [] { return ::malloc_trim(0); };
      (void)co_await async::run_blocking(std::move(trim));
      continue;  // (`trimmed` is repaid as it goes)
    }
    listener->trim_scheduled.store(false);
    // Asked for again as it was giving up: it goes on.
    if (!listener->trim_due.load() || listener->trim_scheduled.exchange(true)) co_return;
  }
}

void repay_after_trim(Listener& listener, ConnectionTable::Loan loan) {
  std::lock_guard lock(listener.untrimmed_mutex);
  listener.untrimmed.push_back(std::move(loan));
  listener.trim_due.store(true);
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

// How often a connection waiting for a turn looks again whether its sender
// has gone, should the socket's report of it come before the wait began.
constexpr auto kGoneLook = 1s;

// Completes once the sender has gone (sender_went()).
asio::awaitable<void> sender_gone(tcp::socket& socket) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    if (sender_went(socket.native_handle())) co_return;
    (void)co_await (socket.async_wait(tcp::socket::wait_error, asio::experimental::as_tuple(asio::use_awaitable)) ||
                    async::sleep_for(kGoneLook));
  }
}

// `op`, unless the sender goes first (nothing then): a line or answer whose
// sender has gone takes no turn, and its bytes go back.
template <typename T>
asio::awaitable<std::optional<T>> while_there(asio::awaitable<std::optional<T>> op, tcp::socket& socket,
                                              const Listener& listener) {
  using namespace asio::experimental::awaitable_operators;
  if (!listener.connections->rules()(Rule::GoneLinesLeave)) co_return co_await std::move(op);
  auto result = co_await (std::move(op) || sender_gone(socket));
  if (result.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(result));
}

// The decoding turn for a long line or answer of the connection's sender,
// within `deadline`.
asio::awaitable<std::optional<ConnectionTable::DecodingTurn>> decoding_turn(tcp::socket& socket, const Listener& listener,
                                                                            std::chrono::steady_clock::duration deadline) {
  std::error_code gone;
  const auto remote = socket.remote_endpoint(gone);
  if (gone) co_return std::nullopt;
  auto wait = listener.connections->wait_to_decode(remote.address());
  co_return co_await async::with_deadline(listener.connections->decoding_turn(wait), deadline);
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

// Room the JSON writer asks for ahead of what it has written (a step of text
// escaped at most six times over): reserved with the answer, the text is made
// in place and never doubles its buffer near its end.
constexpr std::size_t kWriterRoom = 32 * 1024;
// An answer goes out this much at a time; each piece the peer takes is
// progress of its connection.
constexpr std::size_t kAnswerStep = 64 * 1024;

asio::awaitable<std::expected<void, TransferError>> write_pieces(tcp::socket& socket, std::string text,
                                                                 RequestConnection* place) {
  std::string_view rest(text);
  while (!rest.empty()) {
    const std::size_t n = std::min(rest.size(), kAnswerStep);
    auto [ec, written] =
        co_await asio::async_write(socket, asio::buffer(rest.data(), n), asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(io_error(ec));
    if (place != nullptr) place->answered(written);
    rest.remove_prefix(written);
  }
  co_return std::expected<void, TransferError>{};
}

// The answer line, once the node is done with the request: the serving turn
// goes back first, since the peer's reading is no work of this node, and the
// write gets the request timeout, like the read, unless the place goes first.
// A peer that never reads its answer holds neither for long. An answer the
// request line budget counts (any but a paired peer's) is counted there in
// place of what its request held (`loan`: its line, until then) before it is
// made, and made at its exact size: one that would pass the budget is never
// made. While it waits, the node holds its text alone (the answer it was made
// of goes first). The answer to a long line (`long_work`) is counted and made
// on the blocking pool, one such answer or line at a time node-wide (the
// decoding turn, which it waits for only while its sender is there); the jobs
// own what they work on (and the turn), so a task aborted meanwhile leaves
// them nothing to read and what they hold counted until they end.
asio::awaitable<std::expected<void, TransferError>> write_answer(tcp::socket& socket, PeerResponse response,
                                                                 bool long_work, std::optional<ServingTurn>& serving,
                                                                 std::optional<RequestConnection>& connection,
                                                                 ConnectionTable::Loan loan,
                                                                 std::chrono::steady_clock::duration timeout,
                                                                 const std::shared_ptr<Listener>& listener,
                                                                 NodeRuntime& node) {
  serving.reset();
  std::optional<ConnectionTable::DecodingTurn> turn;
  if (long_work) {
    turn = co_await while_there(decoding_turn(socket, *listener, timeout), socket, *listener);
    if (!turn) co_return std::unexpected(TransferError::Protocol{"peer answer was not made in time"});
  }
  std::size_t size = 0;
  if (connection && connection->counts_answer()) {
    struct Counted {
      ConnectionTable::Loan loan;  // goes last
      PeerResponse response;
      std::size_t size = 0;
      std::optional<ConnectionTable::DecodingTurn> turn;
    };
    auto count = [response = std::move(response), loan = std::move(loan), turn = std::move(turn)]() mutable {
      const std::size_t n = transfer_protocol::peer_response_json_size(response) + 1;
      return Counted{std::move(loan), std::move(response), n, std::move(turn)};
    };
    auto counted = co_await async::run_blocking_if(long_work, std::move(count));
    response = std::move(counted.response);
    size = counted.size;
    turn = std::move(counted.turn);
    const bool within_budget = connection->answering(size);
    counted.loan.repay();
    if (!within_budget) {
      co_return std::unexpected(TransferError::Protocol{"peer answer would pass the request line budget"});
    }
  }
  loan.repay();
  auto make = [response = std::move(response), size, turn = std::move(turn)]() mutable {
    std::string made = transfer_protocol::peer_response_to_json(response, std::max<std::size_t>(size, 128) + kWriterRoom);
    made.push_back('\n');
    { const PeerResponse gone = std::move(response); }
    // A text held while it waits for its reader is held without the room it was made in.
    if (made.size() >= async::kLongWorkBytes && made.capacity() > made.size()) made.shrink_to_fit();
    turn.reset();
    return made;
  };
  std::string text = co_await async::run_blocking_if(long_work, std::move(make));
  if (text.size() >= async::kLongWorkBytes) {
    listener->trim_due.store(true);
    trim_soon(listener, node);
  }
  std::optional<std::expected<void, TransferError>> written;
  if (connection) {
    written = co_await within(write_pieces(socket, std::move(text), &*connection), timeout, *connection);
  } else {
    written = co_await async::with_deadline(write_pieces(socket, std::move(text), nullptr), timeout);
  }
  if (!written) co_return std::unexpected(TransferError::Protocol{"peer answer was not read in time"});
  co_return std::move(*written);
}

// A line that does not read as a request: the answer's request id and text.
struct LineRefusal {
  std::string request_id;
  std::string message;
};

// A request line decoded: not readable (no answer), not a request (the
// refusal), or the request; with the loan of the line's bytes.
struct Decoded {
  ConnectionTable::Loan loan;  // goes last, after the memory it counts
  bool readable = false;
  std::optional<PeerRequest> request;
  LineRefusal refusal;
};

// One request line: decode it, hand it to its handler, answer; false when it
// failed.
asio::awaitable<bool> serve_request(HeldLine line, ConnectionTable::Loan loan,
                                    std::optional<ConnectionTable::DecodingTurn> turn, std::size_t values_limit,
                                    tcp::socket& socket, std::optional<ServingTurn>& serving,
                                    std::optional<RequestConnection>& connection,
                                    const std::shared_ptr<Listener>& listener, NodeRuntime& node) {
  // Reading the line's values may take what the line may hold (the limit of
  // its kind): a line of many tiny values is refused instead of costing many
  // times its length. A line that is refused is searched for its request id
  // in the same job: a long one is never read on the loop. A long line is put
  // together and decoded on the blocking pool, one at a time node-wide (what a
  // decoding holds beside the line, its values and the request, is one line's
  // at most; `turn`, the decoding turn, taken before the serving turn); the
  // job owns the line, its loan and that turn, and gives them back as the
  // line's memory goes.
  const bool long_work = line.size() >= async::kLongWorkBytes;
  const auto timeout = node.config.peer_request_timeout;
  auto parse = [line = std::move(line), loan = std::move(loan), turn = std::move(turn), values_limit]() mutable {
    Decoded decoded;
    auto text = std::move(line).join();
    if (text) {
      decoded.readable = true;
      auto request = transfer_protocol::parse_peer_request(os::trim_white_space(*text), values_limit);
      if (request) {
        decoded.request = std::move(*request);
      } else {
        decoded.refusal = LineRefusal{transfer_protocol::extract_request_id(*text, values_limit), request.error().text()};
      }
      std::string().swap(*text);
    }
    decoded.loan = std::move(loan);
    turn.reset();
    return decoded;
  };
  Decoded decoded = co_await async::run_blocking_if(long_work, std::move(parse));
  if (!decoded.readable) co_return false;
  if (!decoded.request) {
    listener->trim_due.store(true);
    PeerResponse refusal = error_answer(std::move(decoded.refusal.request_id), std::move(decoded.refusal.message));
    co_return (co_await write_answer(socket, std::move(refusal), long_work, serving, connection,
                                     std::move(decoded.loan), timeout, listener, node))
        .has_value();
  }
  PeerRequest& request = *decoded.request;
  // A request id is echoed in the answer, and kept for an error answer while
  // the request is handled: one longer than a line's own bytes is refused
  // with itself, never copied (a node's ids are short).
  if (transfer_protocol::request_id_of(request).size() > ConnectionTable::kOwnBytes) {
    std::string long_id = std::visit([](auto& kind) { return std::move(kind.request_id); }, request.value);
    decoded.request.reset();
    PeerResponse refusal = error_answer(
        std::move(long_id), TransferError(TransferError::Protocol{fmt::format("request id exceeds {} bytes",
                                                                             ConnectionTable::kOwnBytes)})
                                .message());
    (void)co_await write_answer(socket, std::move(refusal), long_work, serving, connection, std::move(decoded.loan),
                                timeout, listener, node);
    co_return false;
  }
  std::string request_id = transfer_protocol::request_id_of(request);
  const bool artifact = std::holds_alternative<PeerRequest::FetchTransferArtifact>(request.value);
  PeerContext ctx{node,
                  socket,
                  serving,
                  connection,
                  *listener->companion,
                  *listener->terminal_observations,
                  *listener->pairing_prompts,
                  transfer_protocol::tag_of(request)};
  auto result = co_await dispatch(std::move(request), ctx);
  decoded.request.reset();
  if (result) {
    std::string().swap(request_id);
    if (!*result) co_return true;
    co_return (co_await write_answer(socket, std::move(**result), long_work, serving, connection,
                                     std::move(decoded.loan), timeout, listener, node))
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
  (void)co_await write_answer(socket, std::move(failure), long_work, serving, connection, std::move(decoded.loan),
                              timeout, listener, node);
  co_return false;
}

void close(tcp::socket& socket) {
  std::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// The turns a whole line waits for before it is decoded, each within the
// request time-out: a long line's decoding turn first (the requests that wait
// behind it hold no serving turn meanwhile), then a serving turn.
struct LineTurns {
  std::optional<ConnectionTable::DecodingTurn> decoding;
  std::optional<ServingTurn> serving;
};
asio::awaitable<std::optional<LineTurns>> line_turns(bool long_line, tcp::socket& socket, const RequestConnection& place,
                                                     const Listener& listener,
                                                     std::chrono::steady_clock::duration timeout) {
  LineTurns turns;
  if (long_line) {
    turns.decoding = co_await decoding_turn(socket, listener, timeout);
    if (!turns.decoding) co_return std::nullopt;
  }
  turns.serving = co_await async::with_deadline(take_turn(place.serving_share(), listener.serving), timeout);
  if (!turns.serving) co_return std::nullopt;
  co_return std::move(turns);
}

// One connection: its request line within the request timeout, then its turn
// among the requests served at once (as long again at most), then its
// request, then its answer within the request timeout. Until it is served,
// and again while its answer waits for the peer, its place may go to another
// connection (the table's share-out), which ends it. A whole line whose
// sender goes (its connection reset) before its decoding begins ends it too:
// such a line is never decoded. Its place is held until the task ends, or
// until the request becomes an observation; the line's bytes stay counted in
// the budget until then. Failures are not reported; a line that cannot be
// read, a time-out and a connection cut off get no answer.
asio::awaitable<void> run_peer_connection(tcp::socket socket, RequestConnection place,
                                          std::shared_ptr<Listener> listener, std::shared_ptr<NodeRuntime> node) {
  std::optional<RequestConnection> connection(std::move(place));
  const auto timeout = node->config.peer_request_timeout;
  bool failed = true;
  {
    BufferedReader reader(socket);
    ConnectionTable::LineBytes bytes = connection->line_bytes();
    LineAssembler assembler(peer_request_bounds(), &bytes);
    auto read = co_await within(read_held_line(reader, assembler), timeout, *connection);
    if (read && *read && !**read) failed = false;  // closed before a byte
    // Whole: served from now on, never given up.
    if (read && *read && **read && connection->serve()) {
      // The line's bytes go with its memory from here on: a job decoding it
      // may outlive this task.
      assembler.release_budget();
      ConnectionTable::Loan loan = connection->lend();
      const bool long_line = (**read)->size() >= async::kLongWorkBytes;
      auto turns =
          co_await while_there(line_turns(long_line, socket, *connection, *listener, timeout), socket, *listener);
      if (turns) {
        failed = !co_await serve_request(std::move(***read), std::move(loan), std::move(turns->decoding),
                                         assembler.limit(), socket, turns->serving, connection, listener, *node);
      } else if (long_line) {
        { const HeldLine dropped = std::move(***read); }
        repay_after_trim(*listener, std::move(loan));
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
