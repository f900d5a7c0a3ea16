#include "task-transfer/peer/client.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/connect.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "os/async/task.h"
#include "os/number.h"
#include "os/utf8.h"
#include "task-transfer/crypto/sealed.h"
#include "task-transfer/discovery/external_peers.h"
#include "task-transfer/node/peers.h"
#include "task-transfer/stores/trusted_peers.h"
#include "task-transfer/protocol/missing.h"

namespace orvel::transfer_peer {

namespace {

using asio::ip::tcp;
using transfer_protocol::IoError;

constexpr std::size_t kReadChunk = 8192;
constexpr std::size_t kAnswerReserve = 65536;

// "host:port", the host maybe in brackets.
std::optional<std::pair<std::string, std::string>> split_endpoint(std::string_view endpoint) {
  const std::size_t colon = endpoint.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == endpoint.size()) return std::nullopt;
  std::string_view host = endpoint.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::pair{std::string(host), std::string(endpoint.substr(colon + 1))};
}

// One answer line: at most `limit` + 1 bytes, up to the first "\n".
asio::awaitable<std::expected<std::string, TransferError>> read_answer(tcp::socket& socket, std::uint64_t limit) {
  const std::uint64_t most = limit == UINT64_MAX ? limit : limit + 1;
  std::string answer;
  answer.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(limit, kAnswerReserve)));
  char chunk[kReadChunk];
  while (answer.size() < most && (answer.empty() || answer.back() != '\n')) {
    const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(most - answer.size(), kReadChunk));
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk, room), asio::experimental::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) break;
    if (ec) co_return std::unexpected(io_error(ec));
    const std::string_view got(chunk, n);
    const std::size_t newline = got.find('\n');
    answer.append(newline == std::string_view::npos ? got : got.substr(0, newline + 1));
    // Bytes after the line are not ours to read; the connection ends here.
  }
  co_return answer;
}

}  // namespace

asio::awaitable<std::expected<ResolvedPeer, TransferError>> resolve_peer(const NodeRuntime& node,
                                                                       std::string_view peer_id,
                                                                       TransferTransport transport) {
  auto discovered = co_await transfer_node::list_discovered_peers(node);
  if (!discovered) co_return std::unexpected(std::move(discovered.error()));
  auto found = std::find_if(discovered->begin(), discovered->end(),
                            [&](const PeerRegistryEntry& p) { return p.peer_id == peer_id; });
  if (transport != TransferTransport::Cloud && found != discovered->end()) {
    co_return ResolvedPeer{std::move(*found), TransferTransport::Lan};
  }
  if (transport != TransferTransport::Lan) {
    if (auto external = node.external_peers.get(peer_id)) {
      co_return ResolvedPeer{transfer_discovery::clone_external_peer(*external), TransferTransport::Cloud};
    }
  }
  co_return std::unexpected(TransferError::PeerNotFound{std::string(peer_id)});
}

std::string next_peer_request_id(NodeRuntime& node, std::string_view word) {
  const std::uint64_t n = node.request_counter.fetch_add(1);
  return fmt::format("{}-{}-{}-{}", word, node.config.peer_id, node.instance_token, n);
}

PeerCapacity ordinary_capacity(const NodeRuntime& node) {
  return {node.peer_request_capacity, "peer request capacity", node.config.peer_answer_frame_limit,
          node.config.peer_request_timeout};
}

PeerCapacity artifact_capacity(const NodeRuntime& node) {
  return {node.artifact_peer_request_capacity, "artifact peer request capacity",
          node.config.artifact_answer_frame_limit, node.config.peer_request_timeout};
}

PeerCapacity mark_read_capacity(const NodeRuntime& node) {
  return {node.mark_read_peer_request_capacity, "mark-read peer request capacity",
          node.config.peer_answer_frame_limit, node.config.mark_read_timeout};
}

PeerCapacity select_peer_request_capacity(const NodeRuntime& node, const PeerRequest& request) {
  if (std::holds_alternative<PeerRequest::FetchTransferArtifact>(request.value) ||
      std::holds_alternative<PeerRequest::ReadTaskTerminalArchive>(request.value)) {
    return artifact_capacity(node);
  }
  return ordinary_capacity(node);
}

asio::awaitable<std::expected<tcp::socket, TransferError>> connect_peer(const PeerRegistryEntry& peer) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  auto parts = split_endpoint(peer.endpoint);
  if (!parts) co_return std::unexpected(IoError{0, fmt::format("invalid peer endpoint: {}", peer.endpoint)});
  std::error_code ec;
  const auto address = asio::ip::make_address(parts->first, ec);
  if (!ec) {
    auto port = os::parse_unsigned(parts->second, 65535);
    if (!port) co_return std::unexpected(IoError{0, fmt::format("invalid peer endpoint: {}", peer.endpoint)});
    auto [connect_ec] = co_await socket.async_connect(tcp::endpoint(address, static_cast<std::uint16_t>(*port)),
                                                      asio::experimental::as_tuple(asio::use_awaitable));
    if (connect_ec) co_return std::unexpected(io_error(connect_ec));
  } else {
    tcp::resolver resolver(executor);
    auto [resolve_ec, results] =
        co_await resolver.async_resolve(parts->first, parts->second, asio::experimental::as_tuple(asio::use_awaitable));
    if (resolve_ec) co_return std::unexpected(io_error(resolve_ec));
    auto [connect_ec, endpoint] =
        co_await asio::async_connect(socket, results, asio::experimental::as_tuple(asio::use_awaitable));
    (void)endpoint;
    if (connect_ec) co_return std::unexpected(io_error(connect_ec));
  }
  socket.set_option(tcp::no_delay(true), ec);
  co_return std::move(socket);
}

asio::awaitable<std::expected<PeerResponse, TransferError>> send_peer_request(const PeerRegistryEntry& peer,
                                                                              const PeerRequest& request,
                                                                              std::uint64_t frame_limit,
                                                                              RequestProgress* progress) {
  auto socket = co_await connect_peer(peer);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  // Given up before its answer came (its deadline passed, the connection
  // failed), the request goes with a reset connection: what the kernel still
  // held of it is dropped. Whether its last byte had left by then tells
  // whether the peer may still have it.
  struct ResetUnlessAnswered {
    asio::ip::tcp::socket& socket;
    RequestProgress* progress;
    bool written = false;
    bool answered = false;
    ~ResetUnlessAnswered() {
      if (answered) return;
      int unsent = 0;
      if (progress && written) {
        progress->left = ::ioctl(socket.native_handle(), SIOCOUTQNSD, &unsent) != 0 || unsent == 0;
      }
      discard_unsent_at_close(socket);
    }
  } reset{*socket, progress};
  // From its start: a write cut short may already have handed the kernel all of it.
  reset.written = true;
  if (auto written = co_await write_peer_request_line(*socket, request); !written) {
    if (progress) progress->cut = true;
    co_return std::unexpected(std::move(written.error()));
  }
  auto answer = co_await read_answer(*socket, frame_limit);
  if (!answer) {
    if (progress) progress->cut = true;  // a reset: the only way reading fails
    co_return std::unexpected(std::move(answer.error()));
  }
  reset.answered = true;
  if (progress) progress->left = true;
  if (!os::is_valid_utf8(*answer)) co_return std::unexpected(IoError{0, "stream did not contain valid UTF-8"});
  const std::uint64_t n = answer->size();
  if (n == 0) {
    if (progress) progress->cut = true;
    co_return std::unexpected(
        TransferError::Protocol{fmt::format("peer {} closed the connection without a response", peer.peer_id)});
  }
  if (n > frame_limit) {
    co_return std::unexpected(TransferError::Protocol{fmt::format(
        "peer {} response exceeds maximum peer response frame size of {} bytes", peer.peer_id, frame_limit)});
  }
  if (answer->back() != '\n') {
    co_return std::unexpected(TransferError::Protocol{fmt::format(
        "peer {} response did not terminate within the peer response frame limit of {} bytes", peer.peer_id,
        frame_limit)});
  }
  co_return parse_peer_response_json(peer.peer_id, "peer request", *answer);
}

asio::awaitable<std::expected<PeerResponse, TransferError>> send_peer_request_with_capacity(
    const PeerCapacity& capacity, const PeerRegistryEntry& peer, const PeerRequest& request,
    RequestProgress* progress) {
  auto permit = capacity.limiter->try_acquire();
  if (!permit) co_return std::unexpected(TransferError::Backpressure{fmt::format("{} is exhausted", capacity.name)});
  auto answer = co_await async::with_deadline(send_peer_request(peer, request, capacity.frame_limit, progress),
                                              capacity.timeout);
  if (!answer) {
    co_return std::unexpected(
        TransferError::PeerRequestTimeout{peer.peer_id, transfer_node::duration_ms(capacity.timeout)});
  }
  co_return std::move(*answer);
}

asio::awaitable<std::expected<PeerResponse, TransferError>> send_peer_request_within_limits(
    NodeRuntime& node, const PeerRegistryEntry& peer, const PeerRequest& request, RequestProgress* progress) {
  const PeerCapacity capacity = select_peer_request_capacity(node, request);
  co_return co_await send_peer_request_with_capacity(capacity, peer, request, progress);
}

std::expected<void, TransferError> check_authenticated_request_peer(const NodeRuntime& node,
                                                                    const PeerRegistryEntry& peer) {
  if (node.external_peers.is_external_peer_key(peer.peer_id, peer.public_key)) return {};
  auto record = transfer_stores::lookup_trusted_peer_record(node.config.state_dir, node.config.peer_id, peer.peer_id);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record || (*record)->public_key != peer.public_key) {
    return std::unexpected(TransferError::Protocol{fmt::format("peer {} is not trusted", peer.peer_id)});
  }
  if (!transfer_protocol::peer_supports_authenticated_requests(peer.protocol_version, (*record)->capabilities_json)) {
    return std::unexpected(transfer_protocol::authenticated_requests_upgrade_error(peer.peer_id, peer.protocol_version));
  }
  return {};
}

asio::awaitable<std::expected<std::string, TransferError>> build_owner_epoch_request(NodeRuntime& node,
                                                                                    const PeerRegistryEntry& peer,
                                                                                    std::string_view action,
                                                                                    std::string_view request_id,
                                                                                    json::Value arguments) {
  if (auto allowed = check_authenticated_request_peer(node, peer); !allowed) {
    co_return std::unexpected(std::move(allowed.error()));
  }
  const std::string epoch_request_id = next_peer_request_id(node, "owner-epoch");
  const PeerRequest epoch_request{PeerRequest::GetAuthenticatedRequestEpoch{epoch_request_id}};
  auto answer = co_await send_peer_request_within_limits(node, peer, epoch_request);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (auto* error = std::get_if<PeerResponse::Error>(&answer->value)) {
    co_return std::unexpected(transfer_protocol::peer_refusal(error->message));
  }
  auto* epoch = std::get_if<PeerResponse::AuthenticatedRequestEpoch>(&answer->value);
  if (epoch == nullptr || epoch->request_id != epoch_request_id || os::trim_white_space(epoch->epoch).empty()) {
    co_return std::unexpected(unexpected_response("owner epoch", *answer));
  }
  if (auto object = transfer_protocol::error_authenticated_arguments_not_object(
          arguments.is_object() ? std::optional(true) : std::nullopt);
      !object) {
    co_return std::unexpected(std::move(object.error()));
  }
  arguments.set("action", json::Value(action));
  arguments.set("request_id", json::Value(request_id));
  arguments.set("owner_epoch", json::Value(std::move(epoch->epoch)));
  arguments.set("issued_at_unix_ms", json::Value(unix_time_ms()));
  auto key = transfer_crypto::decode_public_key(peer.public_key);
  if (!key) co_return std::unexpected(TransferError(std::move(key.error())));
  auto sealed = transfer_crypto::seal_json(node.identity, *key, arguments);
  if (!sealed) co_return std::unexpected(TransferError(std::move(sealed.error())));
  co_return std::move(*sealed);
}

}  // namespace orvel::transfer_peer
