// A paired peer watches this node's visual companion of a task and clicks on
// it. "observe_companion": the observer's proof is checked and admitted, the
// observation registered (one per requester and task: a newer one ends the
// older), answered with a sealed acknowledgement that carries a fresh
// challenge, and the connection then streams: every new frame of the task's
// scan worker (started by its first stream, stopped after its last) sealed for
// this observer and written as one line, until the observer closes, the
// observation is replaced, or a delivery fails. "send_companion_event": a click
// of a current observation, in sequence, rate-limited, appended once to the
// companion's event log and answered with a sealed result.

#include <sys/socket.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "os/async/blocking.h"
#include "os/async/select.h"
#include "task-transfer/companion/event_log.h"
#include "task-transfer/companion/proof.h"
#include "task-transfer/companion/serve.h"
#include "task-transfer/companion/worker.h"
#include "task-transfer/peer/auth.h"
#include "task-transfer/peer/handlers.h"
#include "task-transfer/peer/wire.h"

namespace orvel::transfer_peer {

namespace {

using asio::ip::tcp;
using transfer_companion::Checked;
using transfer_companion::CompanionObservation;
using transfer_companion::CompanionOwner;
using transfer_companion::CompanionScanEntry;
using transfer_companion::CompanionStreamBinding;
using transfer_companion::SharedFrame;
using transfer_crypto::PublicKey;
using transfer_protocol::CompanionOwnerPayload;
using transfer_protocol::CompanionProof;
using transfer_protocol::ServerFrame;
using Stop = async::WatchReceiver<bool>;

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

using transfer_protocol::protocol_error;

using Done = std::expected<void, TransferError>;

// The proof of a companion request, opened, checked by `check` and admitted.
// (Both kinds carry the same three fields.)
template <class Request, class Check>
asio::awaitable<Checked<std::pair<CompanionProof, PublicKey>>> admit_proof(PeerContext& ctx, const Request& request,
                                                                          Check check) {
  if (auto ids = transfer_companion::check_companion_request_ids(request.request_id, request.requester_peer_id); !ids) {
    co_return std::unexpected(std::move(ids.error()));
  }
  auto key = co_await require_discovered_requester(ctx.node, request.requester_peer_id);
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto proof = transfer_companion::open_companion_proof(ctx.node.identity, *key, request.sealed_payload);
  if (!proof) co_return std::unexpected(std::move(proof.error()));
  if (auto checked = check(*proof, request.request_id, request.requester_peer_id); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  {
    auto guard = co_await ctx.companion.replay_lock.lock();
    auto admitted = transfer_companion::admit_companion_proof(ctx.companion.replay, request.requester_peer_id, *proof);
    if (!admitted) co_return std::unexpected(std::move(admitted.error()));
  }
  co_return std::pair{std::move(*proof), *key};
}

// ---------------------------------------------------------------- the stream

bool stop_requested(Stop& stop) {
  const auto status = stop.status();
  if (status == Stop::Status::Closed) return true;
  return status == Stop::Status::Changed && stop.borrow_and_update();
}

// One observation's stream on its connection.
class Stream {
 public:
  Stream(PeerContext& ctx, std::string requester, CompanionStreamBinding binding, Stop& stop)
      : ctx_(ctx), owner_(ctx.companion), requester_(std::move(requester)), binding_(std::move(binding)), stop_(stop) {}

  asio::awaitable<Done> run() {
    owner_.streams.fetch_add(1);
    // The last stream to end gives the kept frame buffers back.
    struct Count {
      CompanionOwner& owner;
      ~Count() {
        if (owner.streams.fetch_sub(1) != 1) return;
        owner.seal_buffers->release();
        owner.budget->release_texts();
      }
    } counted{owner_};
    if (ctx_.node.config.database_path.empty()) co_return std::unexpected(protocol_error("database path is not configured"));
    // Still the peer it was when the observation was admitted.
    auto key = co_await require_discovered_requester(ctx_.node, requester_);
    if (!key) co_return std::unexpected(std::move(key.error()));
    observer_ = *key;

    auto entry = co_await join_task();
    Done ended;
    {
      auto frames = entry->frames.subscribe();
      // Ends too when the observer is gone (liveness.h).
      using namespace asio::experimental::awaitable_operators;
      auto raced = co_await (stream(frames) || watch_stream(ctx_.stream));
      ended = raced.index() == 0 ? std::move(std::get<0>(raced)) : std::move(std::get<1>(raced));
    }
    co_await leave_task(entry);
    co_return ended;
  }

 private:
  // The task's scan entry, with its worker started by its first stream.
  asio::awaitable<std::shared_ptr<CompanionScanEntry>> join_task() {
    auto guard = co_await owner_.scans_lock.lock();
    auto& slot = owner_.scans[binding_.task_id];
    if (!slot) {
      slot = std::make_shared<CompanionScanEntry>();
      transfer_companion::ScanWorkerInputs inputs{ctx_.node.config.database_path, binding_.task_id, owner_.retention,
                                                  owner_.budget, slot};
      inputs.interval = ctx_.node.config.companion_scan_interval;
      transfer_companion::spawn_companion_scan_worker(async::spread_loop(ctx_.node.executor), std::move(inputs));
    }
    co_return slot;
  }

  // The last stream of a task stops its worker.
  asio::awaitable<void> leave_task(const std::shared_ptr<CompanionScanEntry>& entry) {
    auto guard = co_await owner_.scans_lock.lock();
    auto it = owner_.scans.find(binding_.task_id);
    if (entry->frames.receiver_count() == 0 && it != owner_.scans.end() && it->second == entry) {
      owner_.scans.erase(it);
      entry->stop.send(true);
    }
  }

  // Until the observer closes, the observation stops or a delivery fails.
  asio::awaitable<Done> stream(async::WatchReceiver<SharedFrame>& frames) {
    if (frames.borrow()) frames.mark_unseen();  // a frame already there goes first
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
      // The sources in a random order, so none starves the others.
      std::array<int, 3> order{0, 1, 2};
      if (async::coin()) std::swap(order[0], order[1]);
      if (async::coin()) std::swap(order[1], order[2]);
      if (async::coin()) std::swap(order[0], order[2]);
      bool acted = false;
      for (int source : order) {
        if (source == 0) {
          const auto status = frames.status();
          if (status == async::WatchReceiver<SharedFrame>::Status::Closed) co_return Done{};
          if (status == async::WatchReceiver<SharedFrame>::Status::Seen) continue;
          acted = true;
          SharedFrame frame = frames.borrow_and_update();
          if (!frame) break;
          auto delivered = co_await deliver(std::move(frame));
          if (!delivered) co_return std::unexpected(std::move(delivered.error()));
          if (!*delivered) co_return Done{};  // stopped while delivering
          break;
        }
        if (source == 1) {
          auto read = read_observer();
          if (!read) continue;
          co_return std::move(*read);
        }
        if (stop_requested(stop_)) co_return Done{};
      }
      if (acted) continue;
      (void)co_await (frames.changed() || stop_.changed() ||
                      ctx_.stream.async_wait(tcp::socket::wait_read, kNoThrow));
    }
  }

  // The observer sends nothing after its request: a byte fails the stream,
  // its end ends it; nothing: the connection has nothing to read now.
  std::optional<Done> read_observer() {
    char byte = 0;
    const ssize_t n = ::recv(ctx_.stream.native_handle(), &byte, 1, MSG_DONTWAIT);
    if (n > 0) return std::unexpected(protocol_error("unexpected data on companion observation stream"));
    if (n == 0) return Done{};
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
    return std::unexpected(TransferError(transfer_protocol::IoError::from_errno(errno)));
  }

  // One frame sealed for this observer and written within the delivery
  // time-out: true when delivered, false when the observation stopped.
  asio::awaitable<Checked<bool>> deliver(SharedFrame frame) {
    using namespace asio::experimental::awaitable_operators;
    // A stream that a newer observation replaced ends here too, and gives
    // its place to the newer one.
    std::optional<async::Limiter::Permit> permit;
    while (!permit) {
      if (stop_requested(stop_)) co_return false;
      auto admitted = co_await (owner_.encoding->acquire() || stop_.changed());
      if (admitted.index() == 0) permit.emplace(std::move(std::get<0>(admitted)));
    }
    auto node = ctx_.node.share();
    using Buffers = std::unique_ptr<transfer_companion::CompanionSealBuffers>;
    auto seal = [node, frame, observer = observer_, binding = binding_, sequence = sequence_,
                 pool = owner_.seal_buffers]() -> std::optional<Checked<Buffers>> {
      try {
        Buffers buffers = pool->take();
        auto sealed =
            transfer_companion::seal_companion_frame(node->identity, observer, binding, sequence, *frame, *buffers);
        if (!sealed) return std::unexpected(std::move(sealed.error()));
        return buffers;
      } catch (const std::exception&) {  // out of memory: this stream fails, not the node
        return std::nullopt;
      }
    };
    auto sealed = co_await async::run_blocking(std::move(seal));
    if (!sealed) co_return std::unexpected(protocol_error("companion encrypt worker failed"));
    if (!*sealed) co_return std::unexpected(std::move(sealed->error()));
    ++sequence_;
    frame.reset();
    // The buffers go back for the next frame however the delivery ends.
    struct GiveBack {
      CompanionOwner& owner;
      Buffers buffers;
      ~GiveBack() { owner.seal_buffers->give(std::move(buffers)); }
    } held{owner_, std::move(**sealed)};

    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer deadline(co_await asio::this_coro::executor);
    deadline.expires_after(ctx_.node.config.peer_request_timeout);
    transfer_companion::CompanionLinePieces pieces(held.buffers->envelope);
    const int fd = ctx_.stream.native_handle();
    for (std::string_view rest = pieces.next(); !rest.empty();) {
      // The stop signal is looked at before every write, and a change ends
      // the wait for room.
      if (stop_requested(stop_)) co_return false;
      // What the socket takes now goes at once; only a full socket is waited
      // on (a frame is hundreds of pieces: a race of three waits for each
      // made the delivery, not the reader, the slow side).
      const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        rest.remove_prefix(static_cast<std::size_t>(n));
        if (rest.empty()) rest = pieces.next();
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        co_return std::unexpected(TransferError(transfer_protocol::IoError::from_errno(errno)));
      }
      auto raced = co_await (ctx_.stream.async_wait(tcp::socket::wait_write, kNoThrow) || stop_.changed() ||
                             deadline.async_wait(kNoThrow));
      if (raced.index() == 2) co_return std::unexpected(protocol_error("companion observer delivery timed out"));
      if (raced.index() == 0) {
        if (auto [error] = std::get<0>(raced); error) co_return std::unexpected(io_error(error));
      }
    }
    co_return true;
  }

  PeerContext& ctx_;
  CompanionOwner& owner_;
  std::string requester_;
  PublicKey observer_{};
  CompanionStreamBinding binding_;
  Stop& stop_;
  std::uint64_t sequence_ = 1;
};

// Only this observation's own entry: a newer one of the same generation (the
// observer asking again) keeps its stream.
asio::awaitable<void> forget_observation(CompanionOwner& owner, const std::pair<std::string, std::string>& pair,
                                         const std::string& generation, const std::string& challenge) {
  auto guard = co_await owner.observers_lock.lock();
  auto it = owner.observers.find(pair);
  if (it != owner.observers.end() && it->second.generation == generation &&
      it->second.observation_challenge == challenge) {
    owner.observers.erase(it);
  }
}

}  // namespace

PeerHandlerResult handle(PeerRequest::ObserveCompanion request, PeerContext& ctx) {
  auto admitted = co_await admit_proof(ctx, request, transfer_companion::check_observe_companion_proof);
  if (!admitted) co_return std::unexpected(std::move(admitted.error()));
  auto& [proof, key] = *admitted;
  const std::string challenge = transfer_companion::new_companion_nonce();
  const CompanionOwnerPayload ack{"observe_companion_ack", request.request_id, proof.task_id, *proof.generation,
                                  proof.stream_nonce,      challenge,          0,             std::nullopt};
  auto sealed = transfer_companion::seal_owner_payload_for_peer(ctx.node.identity, key, ack);
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));

  CompanionOwner& owner = ctx.companion;
  const std::pair<std::string, std::string> pair{request.requester_peer_id, proof.task_id};
  std::optional<Stop> stop;
  {
    auto guard = co_await owner.observers_lock.lock();
    auto present = owner.observers.find(pair);
    if (present == owner.observers.end() && owner.observers.size() >= owner.max_observers) {
      co_return std::unexpected(protocol_error("too many active companion observers"));
    }
    // One peer holds its share at most.
    const auto held = static_cast<std::size_t>(std::count_if(owner.observers.begin(), owner.observers.end(),
                                                             [&](const auto& o) { return o.first.first == pair.first; }));
    if (present == owner.observers.end() && held >= owner.max_observers_per_peer) {
      co_return std::unexpected(protocol_error(fmt::format("too many active companion observers for peer {} (maximum {})",
                                                           pair.first, owner.max_observers_per_peer)));
    }
    if (present != owner.observers.end()) {
      present->second.stop.send(true);  // the older stream ends
      owner.observers.erase(present);
    }
    CompanionObservation observation;
    observation.generation = *proof.generation;
    observation.stream_nonce = proof.stream_nonce;
    observation.observation_challenge = challenge;
    stop.emplace(observation.stop.subscribe());
    owner.observers.emplace(pair, std::move(observation));
  }

  // The registry bounds the observations; a stream it replaced may still be
  // on its way out, holding its place for a moment.
  auto place = co_await async::with_deadline(owner.stream_places->acquire(), ctx.node.config.peer_request_timeout);
  if (!place) {
    co_await forget_observation(owner, pair, *proof.generation, challenge);
    co_return std::unexpected(protocol_error("too many active companion observers"));
  }
  ctx.start_stream();
  transfer_peer::keep_stream_alive(ctx.stream);
  ctx.answered = true;
  const PeerResponse answer{PeerResponse::ObserveCompanion{request.request_id, std::move(*sealed)}};
  Done ended = co_await write_peer_response_line(ctx.stream, answer);
  if (ended) {
    CompanionStreamBinding binding{request.request_id, proof.task_id, *proof.generation, proof.stream_nonce, challenge};
    Stream stream(ctx, request.requester_peer_id, std::move(binding), *stop);
    ended = co_await stream.run();
  }
  co_await forget_observation(owner, pair, *proof.generation, challenge);
  if (!ended) co_return std::unexpected(std::move(ended.error()));
  co_return std::nullopt;
}

// ---------------------------------------------------------------- events

namespace {

using transfer_companion::VisualCompanionError;
using Kind = VisualCompanionError::Kind;

struct Refusal {
  std::string_view code;
  std::string_view message;
};

Refusal refusal_of(const VisualCompanionError& error) {
  switch (error.kind) {
    case Kind::TaskMissing:
    case Kind::WorkspaceUnavailable:
    case Kind::NotCurrent:
      return {"stale_revision", "Refresh the visual companion and try again."};
    case Kind::InvalidEvent:
      return {"invalid_event", "Visual companion event is invalid."};
    case Kind::ResourceLimit:
    case Kind::NotUtf8:
    case Kind::Failed:
      break;
  }
  return {"write_failed", "Could not send the visual companion event."};
}

constexpr Refusal kRateLimited{"companion_rate_limited", "Too many visual companion selections were sent."};

}  // namespace

PeerHandlerResult handle(PeerRequest::SendCompanionEvent request, PeerContext& ctx) {
  auto admitted = co_await admit_proof(ctx, request, transfer_companion::check_send_companion_event_proof);
  if (!admitted) co_return std::unexpected(std::move(admitted.error()));
  auto& [proof, key] = *admitted;

  // The event of a current observation, in its sequence.
  std::shared_ptr<CompanionObservation::Selections> selections;
  {
    auto guard = co_await ctx.companion.observers_lock.lock();
    auto it = ctx.companion.observers.find(std::pair{request.requester_peer_id, proof.task_id});
    if (it != ctx.companion.observers.end()) {
      CompanionObservation& o = it->second;
      if (o.generation == *proof.generation && o.stream_nonce == proof.stream_nonce &&
          o.observation_challenge == *proof.observation_challenge && o.next_event_sequence == proof.sequence) {
        ++o.next_event_sequence;
        selections = o.selections;
      }
    }
  }
  if (!selections) co_return std::unexpected(protocol_error("companion observation is not active"));

  const std::string& session_id = *proof.session_id;
  const std::string& revision = *proof.revision;
  std::optional<Refusal> refused;
  {
    // One event of an observation at a time, its append included.
    auto guard = co_await selections->lock.lock();
    if (selections->limiter.limited(session_id, std::chrono::steady_clock::now())) {
      refused = kRateLimited;
    } else {
      if (ctx.node.config.database_path.empty()) co_return std::unexpected(protocol_error("database path is not configured"));
      auto event = std::make_shared<transfer_protocol::CompanionEvent>(*proof.event);
      if (event->session_id.empty() && event->revision.empty()) {
        event->session_id = session_id;
        event->revision = revision;
      }
      auto append = [event, database = ctx.node.config.database_path, task = proof.task_id, session_id,
                     revision]() -> std::optional<transfer_companion::Result<void>> {
        try {
          return transfer_companion::append_companion_event(database, task, session_id, revision, *event);
        } catch (const std::exception&) {
          return std::nullopt;
        }
      };
      auto appended = co_await async::run_blocking(std::move(append));
      if (!appended) co_return std::unexpected(protocol_error("visual companion event worker failed"));
      if (*appended) {
        selections->limiter.record(session_id, std::chrono::steady_clock::now());
      } else {
        refused = refusal_of(appended->error());
      }
    }
  }

  ServerFrame::CompanionEventResult result{proof.task_id, session_id, revision, proof.event->event_id,
                                           !refused,      std::nullopt, std::nullopt, std::nullopt};
  if (refused) {
    result.code = std::string(refused->code);
    result.message = std::string(refused->message);
  }
  const CompanionOwnerPayload payload{"companion_event_result",
                                      request.request_id,
                                      proof.task_id,
                                      *proof.generation,
                                      proof.stream_nonce,
                                      *proof.observation_challenge,
                                      proof.sequence,
                                      ServerFrame{std::move(result)}};
  auto sealed = transfer_companion::seal_owner_payload_for_peer(ctx.node.identity, key, payload);
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));
  co_return PeerResponse{PeerResponse::SendCompanionEvent{request.request_id, std::move(*sealed)}};
}

}  // namespace orvel::transfer_peer
