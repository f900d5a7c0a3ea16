#include "task-transfer/companion/observer.h"

#include <asio/experimental/awaitable_operators.hpp>

#include <asio/use_awaitable.hpp>

#include <array>

#include <fmt/format.h>

#include "os/async/blocking.h"
#include "os/utf8.h"
#include "task-transfer/peer/client.h"

namespace orvel::transfer_companion {

namespace {

using transfer_protocol::ControlEvent;
using transfer_protocol::PeerResponse;
using transfer_protocol::ServerFrame;

constexpr std::string_view kObserveLabel = "observe-companion";

using transfer_protocol::protocol_error;

const transfer_peer::LineBounds& ack_bounds() {
  static const transfer_peer::LineBounds bounds{"companion ACK", kCompanionAckLimit, kCompanionAckLimit, {}};
  return bounds;
}

Checked<PublicKey> owner_key(std::string_view text) {
  auto key = transfer_crypto::decode_public_key(text);
  if (!key) return std::unexpected(TransferError::Crypto{std::move(key.error())});
  return *key;
}

// A line the owner wrote, collected under the node's byte budget.
struct FrameLine {
  std::string text;
  transfer_node::ByteAdmissionPermit permit;
};

// The next frame line; "\r" before "\n" removed.
asio::awaitable<std::expected<FrameLine, TransferError>> read_frame_line(CompanionRelay& r) {
  auto& reader = r.observation.stream->reader;
  FrameLine line;
  std::optional<transfer_node::ByteAdmissionPermit> permit;
  const auto& admission = r.node->byte_admission;
  for (;;) {
    auto filled = co_await reader.fill();
    if (!filled) co_return std::unexpected(std::move(filled.error()));
    const std::string_view available = *filled;
    if (available.empty()) {
      if (!line.text.empty()) co_return std::unexpected(protocol_error("companion frame is missing newline"));
      co_return std::unexpected(protocol_error(fmt::format("peer {} closed the companion stream for task {}",
                                                     r.owner.peer_id, r.binding.task_id)));
    }
    const std::size_t end = available.find('\n');
    const std::size_t k = end == std::string_view::npos ? available.size() : end;
    if (line.text.size() + k > kCompanionFrameLineLimit + 1) {
      co_return std::unexpected(protocol_error(fmt::format("companion frame exceeds {} bytes", kCompanionFrameLineLimit)));
    }
    if (auto grown = line.permit.grow(admission, k); !grown) co_return std::unexpected(std::move(grown.error()));
    line.text.append(available.substr(0, k));
    if (end == std::string_view::npos) {
      reader.consume(k);
      continue;
    }
    reader.consume(k + 1);
    if (line.text.ends_with('\r')) {
      line.text.pop_back();
      line.permit.shrink(1);
    }
    if (line.text.size() > kCompanionFrameLineLimit) {
      co_return std::unexpected(protocol_error(fmt::format("companion frame exceeds {} bytes", kCompanionFrameLineLimit)));
    }
    if (!os::is_valid_utf8(line.text)) co_return std::unexpected(protocol_error("companion frame is not valid UTF-8"));
    co_return line;
  }
}

ControlEvent companion_event(const CompanionRelay& r, ServerFrame frame) {
  return ControlEvent{ControlEvent::CompanionEvent{r.owner.peer_id, r.binding.task_id, r.binding.generation, r.number,
                                                   std::move(frame)}};
}

// Everything a decoding thread needs, owned by it: an aborted relay leaves it be.
struct DecodeJob {
  FrameLine line;
  std::optional<async::Limiter::Permit> decode_permit;
  std::shared_ptr<transfer_node::NodeRuntime> node;
  std::string owner_peer_id, owner_key;
  CompanionBinding binding;
  std::string challenge;
  std::uint64_t sequence = 0;
};

}  // namespace

asio::awaitable<std::expected<AcceptedObservation, TransferError>> request_companion_observation(
    const transfer_protocol::PeerRegistryEntry& owner, const transfer_protocol::PeerRequest& request,
    const NodeKeyPair& local, const CompanionBinding& binding) {
  auto socket = co_await transfer_peer::connect_peer(owner);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  auto stream = std::make_unique<AcceptedObservation::Stream>(std::move(*socket));
  transfer_peer::keep_stream_alive(stream->socket);
  if (auto written = co_await transfer_peer::write_peer_request_line(stream->socket, request); !written) {
    co_return std::unexpected(std::move(written.error()));
  }
  transfer_peer::LineAssembler assembler(ack_bounds());
  auto line = co_await transfer_peer::read_bounded_line(stream->reader, assembler);
  if (!line) co_return std::unexpected(std::move(line.error()));
  if (!*line) {
    co_return std::unexpected(
        protocol_error(fmt::format("peer {} closed observe-companion before response", owner.peer_id)));
  }
  auto answer = transfer_peer::parse_peer_response_json(owner.peer_id, kObserveLabel, **line);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (auto* error = std::get_if<PeerResponse::Error>(&answer->value)) {
    co_return std::unexpected(transfer_protocol::peer_refusal(error->message));
  }
  auto* ack = std::get_if<PeerResponse::ObserveCompanion>(&answer->value);
  if (ack == nullptr || ack->request_id != binding.request_id) {
    co_return std::unexpected(
        protocol_error(fmt::format("unexpected observe-companion response: {}", transfer_protocol::debug_text(*answer))));
  }
  auto key = owner_key(owner.public_key);
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto payload = open_companion_owner_payload(local, *key, ack->sealed_payload);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  auto bound = check_companion_payload_binding(std::move(*payload), "observe_companion_ack", binding, std::nullopt, 0);
  if (!bound) co_return std::unexpected(std::move(bound.error()));
  if (bound->frame) co_return std::unexpected(protocol_error("companion ACK contains a frame"));
  co_return AcceptedObservation{std::move(stream), std::move(bound->observation_challenge)};
}

std::expected<ServerFrame, TransferError> open_companion_frame_line(std::string_view line, const NodeKeyPair& local,
                                                                    std::string_view owner_peer_id,
                                                                    std::string_view owner_key_text,
                                                                    const CompanionBinding& binding,
                                                                    std::string_view challenge,
                                                                    std::uint64_t expected_sequence) {
  auto event = transfer_protocol::parse_peer_companion_event(line);
  if (!event) {
    return std::unexpected(protocol_error(fmt::format("peer {} returned a non-JSON companion event for task {}: {}",
                                                owner_peer_id, binding.task_id, event.error().text())));
  }
  auto key = owner_key(owner_key_text);
  if (!key) return std::unexpected(std::move(key.error()));
  auto payload = open_companion_owner_payload(local, *key, event->sealed_payload);
  if (!payload) return std::unexpected(std::move(payload.error()));
  auto bound = check_companion_payload_binding(std::move(*payload), "companion_frame", binding, challenge,
                                               expected_sequence);
  if (!bound) return std::unexpected(std::move(bound.error()));
  if (!bound->frame) return std::unexpected(protocol_error("companion frame payload is missing"));
  return std::move(*bound->frame);
}

asio::awaitable<std::optional<async::TaskHandle>> end_companion_observation(transfer_node::NodeRuntime& node,
                                                                            transfer_node::PairKey key,
                                                                            std::string generation,
                                                                            std::uint64_t number) {
  std::optional<async::TaskHandle> removed;
  {
    auto registrations = co_await node.companion_registrations->lock.lock();
    auto observers = co_await node.companion_observers->lock.lock();
    auto& entries = node.companion_observers->entries;
    auto it = entries.find(key);
    if (it != entries.end() && it->second.generation == generation && it->second.number == number) {
      removed = it->second.stream_task;
      entries.erase(it);
      auto& regs = node.companion_registrations->entries;
      auto reg = regs.find(key);
      if (reg != regs.end() && reg->second.generation == generation && reg->second.number == number) regs.erase(reg);
    }
  }
  if (removed && node.events) node.events->forget_generation(key, generation, number);
  co_return removed;
}

asio::awaitable<void> relay_companion_stream(std::shared_ptr<CompanionRelay> relay) {
  CompanionRelay& r = *relay;
  if (!co_await r.start.recv()) co_return;  // the observation was not recorded
  auto& events = *r.node->events;
  std::uint64_t sequence = 1;
  TransferError failure = TransferError::IncomingEventChannelClosed{};
  for (;;) {
    // Ends too when the owner is gone (liveness.h).
    using namespace asio::experimental::awaitable_operators;
    auto raced = co_await (read_frame_line(r) || transfer_peer::watch_stream(r.observation.stream->socket));
    if (raced.index() == 1) {
      failure = std::move(std::get<1>(raced).error());
      break;
    }
    auto& line = std::get<0>(raced);
    if (!line) {
      failure = std::move(line.error());
      break;
    }
    auto decode_permit = co_await r.node->companion_relay_capacity->acquire();
    auto job = std::make_shared<DecodeJob>(DecodeJob{std::move(*line), std::move(decode_permit), r.node,
                                                     r.owner.peer_id, r.owner.public_key, r.binding,
                                                     r.observation.observation_challenge, sequence});
    auto decode = [job] {
      auto frame = open_companion_frame_line(job->line.text, job->node->identity, job->owner_peer_id, job->owner_key,
                                             job->binding, job->challenge, job->sequence);
      // The line's bytes and the decode slot go back before the frame waits
      // for the desktop.
      job->line = FrameLine{};
      job->decode_permit.reset();
      return frame;
    };
    auto frame = co_await async::run_blocking(std::move(decode));
    job.reset();
    if (!frame) {
      failure = std::move(frame.error());
      break;
    }
    ++sequence;
    ControlEvent event = companion_event(r, std::move(*frame));
    if (!co_await events.enqueue_companion(std::move(event))) {
      failure = TransferError::IncomingEventChannelClosed{};
      break;
    }
  }
  // The desktop learns why the stream ended; the observation is given up.
  ServerFrame last{ServerFrame::CompanionError{r.binding.task_id, "connection_failed", failure.message(), std::nullopt}};
  ControlEvent ended = companion_event(r, std::move(last));
  (void)co_await events.enqueue_companion(std::move(ended));
  transfer_node::PairKey key{r.owner.peer_id, r.binding.task_id};
  (void)co_await end_companion_observation(*r.node, std::move(key), r.binding.generation, r.number);
}

}  // namespace orvel::transfer_companion
