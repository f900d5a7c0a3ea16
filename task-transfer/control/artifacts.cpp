// Transfer artifacts, the desktop's side: staging a file of a transfer on the
// source node (moved into the node's own area when the desktop hands it
// over), and fetching an artifact from the source on the destination node.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "os/async/blocking.h"
#include "os/async/limiter.h"
#include "os/fd.h"
#include "os/files.h"
#include "task-transfer/control/handlers.h"
#include "task-transfer/crypto/keys.h"
#include "task-transfer/crypto/sealed.h"
#include "task-transfer/peer/artifacts.h"
#include "task-transfer/peer/client.h"
#include "task-transfer/stores/artifacts.h"
#include "task-transfer/stores/replay_stores.h"
#include "task-transfer/transfer/owner.h"
#include "task-transfer/transfer/requests.h"

namespace orvel::transfer_control {

namespace {

using transfer_protocol::IoError;
using transfer_protocol::PeerRequest;
namespace fs = std::filesystem;

// Copies `from` to `to` whole or not at all: into a temporary file beside
// `to`, synced, then renamed onto it. The copy is the node's own file (0600).
std::expected<void, TransferError> copy_whole(const std::string& from, const std::string& to) {
  const auto fail = [](int code) { return std::unexpected(TransferError(IoError::from_errno(code))); };
  auto source = os::open(from, O_RDONLY);
  if (!source) return fail(source.error().code);
  std::string temp;
  os::Fd target;
  for (std::uint32_t attempt = 0;; ++attempt) {
    temp = os::unique_temp_path(to, attempt);
    auto created = os::open_private_file(temp, O_WRONLY | O_CREAT | O_EXCL);
    if (created) {
      target = std::move(*created);
      break;
    }
    if (created.error().code != EEXIST || attempt == 16) return fail(created.error().code);
  }
  const auto copied = [&]() -> int {
    for (;;) {
      const ssize_t n = ::copy_file_range(source->get(), nullptr, target.get(), nullptr, 1 << 30, 0);
      if (n == 0) break;
      if (n > 0) continue;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return errno;
      // No kernel copy between these two: through a buffer.
      std::vector<char> buffer(1 << 20);
      for (;;) {
        auto got = os::read_some(source->get(), buffer);
        if (!got) return got.error().code;
        if (*got == 0) return 0;
        if (auto put = os::write_all(target.get(), {buffer.data(), *got}); !put) return put.error().error.code;
      }
    }
    return 0;
  }();
  int error = copied;
  if (error == 0 && ::fsync(target.get()) != 0) error = errno;
  if (error == 0) {
    if (auto closed = target.close(); !closed) error = closed.error().code;
  }
  if (error == 0 && ::rename(temp.c_str(), to.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    return fail(error);
  }
  return {};
}

// A file larger than a fetch takes is refused before anything moves: staged,
// the source would let the transfer go and the destination learn it only
// when its fetch fails. A file that cannot be looked at is left to the rest
// of the staging (a file handed over fails its move with the reason).
std::expected<void, TransferError> check_size(const std::string& path, const std::string& artifact_id) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return {};
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > transfer_peer::kMaxArtifactBytes) {
    return std::unexpected(TransferError::Protocol{fmt::format(
        "transfer artifact {} of {} bytes exceeds maximum size of {} bytes", artifact_id, size,
        transfer_peer::kMaxArtifactBytes)});
  }
  return {};
}

// Moves the desktop's file to `managed`, in the node's private area below
// `state_dir` (0700 down to it); across file systems a whole copy first, then
// the removal of the desktop's file. A file already there stays. Moved or
// copied, the file is the node's now: 0600.
std::expected<void, TransferError> move_into_area(const std::string& state_dir, const fs::path& from,
                                                  const fs::path& managed) {
  if (auto made = os::make_private_dirs(state_dir, managed.parent_path()); !made) {
    return std::unexpected(TransferError(IoError::from_errno(made.error().code)));
  }
  if (from.lexically_normal() != managed.lexically_normal() && ::rename(from.c_str(), managed.c_str()) != 0) {
    if (errno != EXDEV) return std::unexpected(TransferError(IoError::from_errno(errno)));
    if (auto copied = copy_whole(from, managed); !copied) return copied;
    if (::unlink(from.c_str()) != 0) return std::unexpected(TransferError(IoError::from_errno(errno)));
    return {};
  }
  // Set to 0600 by the opening; a link handed over is left as it is.
  (void)os::open_private_file(managed, O_RDONLY);
  return {};
}

// The incoming reservation's source peer id (expired reservations dropped first).
asio::awaitable<std::expected<std::string, TransferError>> incoming_source_id(transfer_node::NodeRuntime& node,
                                                                             const std::string& transfer_id) {
  auto& table = *node.incoming_reservations;
  auto guard = co_await table.lock.lock();
  transfer_moves::expire_incoming(node);
  auto found = table.entries.find(transfer_id);
  if (found == table.entries.end()) {
    co_return std::unexpected(
        TransferError::Protocol{fmt::format("missing source peer for transfer artifact {}", transfer_id)});
  }
  co_return found->second.source_peer_id;
}

}  // namespace

HandlerResult handle(ControlRequest::StageTransferArtifact request, HandlerContext& ctx) {
  auto& node = ctx.node;
  const std::string managed =
      request.owned ? transfer_stores::artifact_path(node.config.state_dir, node.config.peer_id, request.transfer_id) +
                          "/" + transfer_stores::digest_suffixed_name(request.artifact_id)
                    : std::string();
  // A named job: g++ 12 mishandles a capturing lambda made inside the co_await.
  auto stage = [from = request.path, artifact = request.artifact_id, state_dir = node.config.state_dir,
                managed]() -> std::expected<void, TransferError> {
    if (auto fits = check_size(from, artifact); !fits) return fits;
    if (managed.empty()) return {};
    return move_into_area(state_dir, from, managed);
  };
  auto staged_file = co_await async::run_blocking(std::move(stage));
  if (!staged_file) co_return std::unexpected(std::move(staged_file.error()));
  const std::string path = request.owned ? managed : request.path;
  // Named first: g++ 12 destroys a brace-built argument of a coroutine twice.
  transfer_node::TransferArtifact staged{path, request.owned, std::chrono::steady_clock::now()};
  co_await transfer_peer::put_transfer_artifact(node, request.transfer_id, request.artifact_id, std::move(staged), true);
  co_return ControlResponse{ControlResponse::StageTransferArtifact{
      std::move(request.request_id), std::move(request.transfer_id), std::move(request.artifact_id)}};
}

HandlerResult handle(ControlRequest::FetchTransferArtifact request, HandlerContext& ctx) {
  auto& node = ctx.node;
  if (auto known = co_await transfer_peer::transfer_artifact_path(node, request.transfer_id, request.artifact_id)) {
    co_return ControlResponse{ControlResponse::FetchTransferArtifact{std::move(request.request_id),
                                                                     std::move(request.transfer_id),
                                                                     std::move(request.artifact_id), std::move(*known)}};
  }
  auto source_id = co_await incoming_source_id(node, request.transfer_id);
  if (!source_id) co_return std::unexpected(std::move(source_id.error()));
  auto source = co_await transfer_moves::resolve_incoming_source_peer(node, request.transfer_id, *source_id);
  if (!source) co_return std::unexpected(std::move(source.error()));
  const auto& peer = source->record;
  auto key = transfer_crypto::decode_public_key(peer.public_key);
  if (!key) co_return std::unexpected(TransferError(std::move(key.error())));
  const auto framing = peer.protocol_version > 2 ? transfer_protocol::ArtifactFraming::StreamedV3
                                                 : transfer_protocol::ArtifactFraming::LegacySealedV1;
  const std::string peer_request_id = transfer_peer::next_peer_request_id(node, "fetch-artifact");
  json::Value payload = json::Value::object();
  payload.set("request_id", json::Value(peer_request_id));
  payload.set("transfer_id", json::Value(request.transfer_id));
  payload.set("artifact_id", json::Value(request.artifact_id));
  payload.set("artifact_framing", json::Value(transfer_protocol::framing_name(framing)));
  auto sealed = transfer_crypto::seal_json(node.identity, *key, payload);
  if (!sealed) co_return std::unexpected(TransferError(std::move(sealed.error())));
  const PeerRequest fetch_request{
      PeerRequest::FetchTransferArtifact{peer_request_id, request.transfer_id, node.config.peer_id, std::move(*sealed)}};

  const auto capacity = transfer_peer::artifact_capacity(node);
  auto permit = capacity.limiter->try_acquire();
  if (!permit) co_return std::unexpected(TransferError::Backpressure{fmt::format("{} is exhausted", capacity.name)});
  std::optional<async::Limiter::Permit> legacy_permit;
  if (framing == transfer_protocol::ArtifactFraming::LegacySealedV1) {
    legacy_permit = node.legacy_artifact_memory->try_acquire();
    if (!legacy_permit) {
      co_return std::unexpected(TransferError::Backpressure{"legacy artifact receive memory capacity is exhausted"});
    }
  }
  const transfer_protocol::ArtifactFetch fetch{peer.peer_id, peer_request_id, request.transfer_id, request.artifact_id,
                                               framing};
  auto stored = co_await transfer_peer::fetch_transfer_artifact_to_file(
      node, peer, fetch_request, fetch, transfer_peer::kMaxArtifactBytes, node.config.peer_request_timeout);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  transfer_node::TransferArtifact fetched{*stored, true, std::chrono::steady_clock::now()};
  co_await transfer_peer::put_transfer_artifact(node, request.transfer_id, request.artifact_id, std::move(fetched), false);
  co_return ControlResponse{ControlResponse::FetchTransferArtifact{std::move(request.request_id),
                                                                   std::move(request.transfer_id),
                                                                   std::move(request.artifact_id), std::move(*stored)}};
}

}  // namespace orvel::transfer_control
