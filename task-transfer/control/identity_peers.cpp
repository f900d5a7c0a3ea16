// Who this node is, which peers it can reach, the external peers the desktop
// configures, the task snapshot this node serves and those of its trusted peers.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <variant>

#include "json/writer.h"
#include "os/log_text.h"
#include "task-transfer/control/dispatch.h"
#include "task-transfer/control/handlers.h"
#include "task-transfer/discovery/external_peers.h"
#include "task-transfer/node/peers.h"
#include "task-transfer/peer/client.h"

namespace orvel::transfer_control {

namespace {

using transfer_node::PeerRegistryEntry;
using transfer_protocol::PeerListEntry;

// Byte order, a shorter id before a longer one with the same beginning.
bool by_peer_id(const PeerRegistryEntry& a, const PeerRegistryEntry& b) { return a.peer_id < b.peer_id; }

// Asks one trusted peer for the task snapshot it serves (an authenticated request).
asio::awaitable<std::expected<transfer_protocol::PeerTaskSnapshotEntry, TransferError>> fetch_peer_task_snapshot(
    transfer_node::NodeRuntime& node, const PeerRegistryEntry& peer) {
  using transfer_protocol::PeerRequest;
  const std::string request_id = transfer_peer::next_peer_request_id(node, "task-snapshot");
  json::Value no_arguments = json::Value::object();
  auto sealed = co_await transfer_peer::build_owner_epoch_request(node, peer, "get_task_snapshot", request_id,
                                                                  std::move(no_arguments));
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));
  const PeerRequest request{PeerRequest::GetTaskSnapshot{request_id, node.config.peer_id, std::move(*sealed)}};
  auto answer = co_await transfer_peer::send_peer_request_within_limits(node, peer, request);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto snapshot = transfer_protocol::take_task_snapshot(std::move(*answer), peer.peer_id, request_id);
  if (!snapshot) co_return std::unexpected(TransferError::Protocol{std::move(snapshot.error())});
  co_return transfer_protocol::PeerTaskSnapshotEntry{peer.peer_id, std::move(snapshot->display_name),
                                                     std::move(snapshot->snapshot)};
}

}  // namespace

HandlerResult handle(ControlRequest::GetLocalIdentity request, HandlerContext& ctx) {
  const auto& node = ctx.node;
  co_return ControlResponse{ControlResponse::GetLocalIdentity{
      std::move(request.request_id), node.config.peer_id, node.config.display_name, node.public_key_text, 1, true,
      std::string(transfer_node::kTransferProtocolLabel)}};
}

namespace {

// The listing; `pids` gets the discovered peers' processes (registry mode).
asio::awaitable<std::expected<ControlResponse::ListPeers, TransferError>> build_peer_listing(
    std::string request_id, HandlerContext& ctx, std::vector<pid_t>* pids) {
  auto discovered = co_await transfer_node::list_discovered_peers(ctx.node);
  if (!discovered) co_return std::unexpected(std::move(discovered.error()));
  std::vector<PeerRegistryEntry> records = std::move(*discovered);
  if (pids && std::holds_alternative<transfer_node::RegistryDiscovery>(ctx.node.discovery)) {
    for (const auto& record : records) pids->push_back(static_cast<pid_t>(record.pid));
  }
  // One copy of the external peers (in id order) serves the whole listing.
  const std::vector<transfer_protocol::ExternalPeer> externals = ctx.node.external_peers.list();
  const auto external_of = [&externals](std::string_view peer_id) -> const transfer_protocol::ExternalPeer* {
    auto it = std::lower_bound(externals.begin(), externals.end(), peer_id,
                               [](const transfer_protocol::ExternalPeer& e, std::string_view id) { return e.peer_id < id; });
    return it != externals.end() && it->peer_id == peer_id ? &*it : nullptr;
  };
  // External peers that discovery does not know, with pid 0.
  const std::size_t discovered_count = records.size();
  for (const auto& external : externals) {
    const bool known = std::any_of(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(discovered_count),
                                   [&](const PeerRegistryEntry& d) { return d.peer_id == external.peer_id; });
    if (known) continue;
    records.push_back(PeerRegistryEntry{external.peer_id, external.display_name, external.endpoint, 0,
                                        external.public_key, external.protocol_version,
                                        external.accepting_transfers});
  }
  std::stable_sort(records.begin(), records.end(), by_peer_id);
  auto trusted = transfer_node::read_trusted_peer_records(ctx.node, !records.empty());
  if (!trusted) co_return std::unexpected(std::move(trusted.error()));
  ControlResponse::ListPeers answer{std::move(request_id), {}};
  answer.peers.reserve(records.size());
  for (auto& record : records) {
    const auto* external = external_of(record.peer_id);
    answer.peers.push_back(transfer_node::build_peer_list_entry(*trusted, std::move(record), external));
  }
  co_return answer;
}

}  // namespace

HandlerResult handle(ControlRequest::ListPeers request, HandlerContext& ctx) {
  auto answer = co_await build_peer_listing(std::move(request.request_id), ctx, nullptr);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return ControlResponse{std::move(*answer)};
}

asio::awaitable<std::expected<std::shared_ptr<const transfer_node::PeerListing>, TransferError>> current_peer_listing(
    HandlerContext& ctx) {
  auto& cache = ctx.node.peer_listing;
  const std::uint64_t sources = transfer_node::peer_listing_sources(ctx.node);
  auto found = cache.lookup(sources);
  if (found.kept) co_return std::move(found.kept);
  std::vector<pid_t> pids;
  std::string no_id;
  auto answer = co_await build_peer_listing(std::move(no_id), ctx, &pids);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // Split around the empty request id, the first field after the type.
  const std::string text = transfer_protocol::control_response_to_json(ControlResponse{std::move(*answer)});
  constexpr std::string_view kEmptyId = R"("request_id":"")";
  const std::size_t at = text.find(kEmptyId);
  if (at == std::string::npos) std::abort();  // the writer puts every field in
  const std::size_t head_end = at + kEmptyId.size() - 2;
  auto made = std::make_shared<transfer_node::PeerListing>();
  made->head = text.substr(0, head_end);
  made->tail = text.substr(head_end + 2) + '\n';
  cache.keep(found.ticket, sources, made, pids);
  co_return made;
}

asio::awaitable<std::string> list_peers_answer_line(const ControlRequest::ListPeers& request, HandlerContext& ctx) {
  auto listing = co_await current_peer_listing(ctx);
  if (!listing) {
    const ControlResponse error = error_response(request.request_id, listing.error());
    co_return transfer_protocol::control_response_to_json(error) + '\n';
  }
  const transfer_node::PeerListing& kept = **listing;
  std::string line;
  line.reserve(kept.head.size() + request.request_id.size() + 2 + kept.tail.size());
  line += kept.head;
  json::write_json_string(line, request.request_id);
  line += kept.tail;
  co_return line;
}

HandlerResult handle(ControlRequest::UpsertExternalPeer request, HandlerContext& ctx) {
  if (auto valid = transfer_discovery::validate_external_peer(request.peer); !valid) {
    co_return std::unexpected(std::move(valid.error()));
  }
  if (request.peer.peer_id == ctx.node.config.peer_id) {
    co_return std::unexpected(TransferError::InvalidConfig{"external peer must not identify this runtime"});
  }
  ctx.node.external_peers.upsert(std::move(request.peer));
  co_return ControlResponse{ControlResponse::UpsertExternalPeer{std::move(request.request_id)}};
}

HandlerResult handle(ControlRequest::RemoveExternalPeer request, HandlerContext& ctx) {
  ctx.node.external_peers.remove(request.peer_id);
  co_return ControlResponse{ControlResponse::RemoveExternalPeer{std::move(request.request_id)}};
}

HandlerResult handle(ControlRequest::ClearExternalPeers request, HandlerContext& ctx) {
  ctx.node.external_peers.clear();
  co_return ControlResponse{ControlResponse::ClearExternalPeers{std::move(request.request_id)}};
}

HandlerResult handle(ControlRequest::SetTaskSnapshot request, HandlerContext& ctx) {
  std::optional<json::Value> old;  // dropped after the lock
  {
    auto guard = co_await ctx.node.task_snapshot.lock.lock();
    old = std::exchange(ctx.node.task_snapshot.entries, std::move(request.snapshot));
  }
  co_return ControlResponse{ControlResponse::SetTaskSnapshot{std::move(request.request_id)}};
}

HandlerResult handle(ControlRequest::ListPeerTaskSnapshots request, HandlerContext& ctx) {
  auto discovered = co_await transfer_node::list_discovered_peers(ctx.node);
  if (!discovered) co_return std::unexpected(std::move(discovered.error()));
  // Only peers trusted with exactly their key are asked; the others are skipped quietly.
  auto trusted = transfer_node::read_trusted_peer_records(ctx.node, !discovered->empty());
  if (!trusted) co_return std::unexpected(std::move(trusted.error()));
  std::vector<PeerRegistryEntry> asked;
  for (const auto& peer : *discovered) {
    const auto* record = transfer_node::find_trusted_peer_record(*trusted, peer.peer_id);
    if (record && record->public_key == peer.public_key) asked.push_back(peer);
  }
  ControlResponse::ListPeerTaskSnapshots answer{std::move(request.request_id), {}, {}};
  for (const auto& peer : asked) {
    auto snapshot = co_await fetch_peer_task_snapshot(ctx.node, peer);
    if (snapshot) {
      answer.snapshots.push_back(std::move(*snapshot));
      continue;
    }
    const std::string message = snapshot.error().message();
    // Both texts come from elsewhere: one line, bounded, whatever they hold.
    std::fprintf(stderr, "[task-transfer] failed to fetch task snapshot from %s: %s\n",
                 os::log_safe(peer.peer_id).c_str(), os::log_safe(message).c_str());
    answer.issues.push_back({peer.peer_id, peer.display_name, message});
  }
  co_return ControlResponse{std::move(answer)};
}

}  // namespace orvel::transfer_control
