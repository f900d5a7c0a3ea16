#include "task-transfer/node/events.h"

#include <algorithm>
#include <variant>

namespace orvel::transfer_node {
namespace {

using transfer_protocol::ServerFrame;
using Companion = RuntimeEvent::CompanionEvent;

const Companion* companion_of(const RuntimeEvent& e) { return std::get_if<Companion>(&e.value); }

bool is_state_frame(const ServerFrame& f) {
  return std::holds_alternative<ServerFrame::CompanionSnapshot>(f.value) ||
         std::holds_alternative<ServerFrame::CompanionUnavailable>(f.value);
}

// Older than the key's current generation, or of its order with another generation.
bool is_stale(const PendingCompanionEvents& p, const PairKey& key, const Companion& c) {
  auto it = p.current.find(key);
  if (it == p.current.end()) return false;
  const auto& [order, generation] = it->second;
  return c.generation_order < order || (c.generation_order == order && c.generation != generation);
}

// Under the lock: the key's pending frame and every place of it in the arrival order.
void drop_key(PendingCompanionEvents& p, const PairKey& key) {
  p.pending.erase(key);
  p.arrival.erase(std::remove(p.arrival.begin(), p.arrival.end(), key), p.arrival.end());
}

}  // namespace

RuntimeEventState new_runtime_event_state(std::uint64_t capacity) {
  auto [etx, erx] = async::bounded_channel<RuntimeEvent>(std::max<std::uint64_t>(capacity, 1));
  auto [wtx, wrx] = async::bounded_channel<Wake>(1);
  auto pending = std::make_shared<PendingCompanionEvents>();
  return RuntimeEventState{RuntimeEventSender(std::move(etx), pending, std::move(wtx)),
                           RuntimeEventReceiver(std::move(erx), pending, std::move(wrx))};
}

// ---------------------------------------------------------------- sender

std::expected<void, std::pair<RuntimeEventSender::Refusal, RuntimeEvent>> RuntimeEventSender::emit(
    RuntimeEvent event) {
  auto sent = events_.try_send(std::move(event));
  if (sent) return {};
  return std::unexpected(
      std::pair{sent.error().full ? Refusal::Full : Refusal::Closed, std::move(sent.error().value)});
}

asio::awaitable<std::expected<void, RuntimeEvent>> RuntimeEventSender::emit_leaving_room(RuntimeEvent event) {
  co_return co_await events_.send_below(std::move(event), events_.capacity() / 2);
}

asio::awaitable<std::expected<void, RuntimeEvent>> RuntimeEventSender::enqueue_companion(RuntimeEvent event) {
  const Companion* c = companion_of(event);
  if (c && is_state_frame(c->frame)) {
    if (wake_.is_closed()) co_return std::unexpected(std::move(event));
    const PairKey key{c->peer_id, c->task_id};
    {
      std::lock_guard lock(pending_->mu);
      auto cur = pending_->current.find(key);
      if (cur != pending_->current.end()) {
        if (is_stale(*pending_, key, *c)) co_return std::expected<void, RuntimeEvent>{};
      } else {
        pending_->current.emplace(key, std::pair{c->generation_order, c->generation});
      }
      const bool has_pending = pending_->pending.contains(key);
      if (!has_pending && pending_->pending.size() >= kPendingCompanionKeys) {
        co_return std::unexpected(std::move(event));
      }
      if (!has_pending) pending_->arrival.push_back(key);
      pending_->pending.insert_or_assign(key, std::move(event));
    }
    auto woke = wake_.try_send(Wake{});
    if (!woke && !woke.error().full) {
      // The reader is gone: take the frame back out.
      std::lock_guard lock(pending_->mu);
      auto it = pending_->pending.find(key);
      if (it == pending_->pending.end()) co_return std::expected<void, RuntimeEvent>{};
      RuntimeEvent back = std::move(it->second);
      drop_key(*pending_, key);
      co_return std::unexpected(std::move(back));
    }
    co_return std::expected<void, RuntimeEvent>{};
  }
  if (c) {
    const PairKey key{c->peer_id, c->task_id};
    {
      std::lock_guard lock(pending_->mu);
      if (is_stale(*pending_, key, *c)) co_return std::expected<void, RuntimeEvent>{};
    }
    if (std::holds_alternative<ServerFrame::CompanionError>(c->frame.value)) {
      discard_pending_companion(key, c->generation, c->generation_order);
    }
  }
  auto sent = co_await events_.send(std::move(event));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return std::expected<void, RuntimeEvent>{};
}

void RuntimeEventSender::discard_pending_companion(const PairKey& key, const std::string& generation,
                                                   std::uint64_t order) {
  std::lock_guard lock(pending_->mu);
  auto it = pending_->pending.find(key);
  if (it == pending_->pending.end()) return;
  const Companion* c = companion_of(it->second);
  if (c && c->generation == generation && c->generation_order == order) drop_key(*pending_, key);
}

bool RuntimeEventSender::set_current_generation(const PairKey& key, const std::string& generation,
                                                std::uint64_t order) {
  std::lock_guard lock(pending_->mu);
  auto cur = pending_->current.find(key);
  if (cur != pending_->current.end()) {
    const auto& [cur_order, cur_generation] = cur->second;
    if (order < cur_order || (order == cur_order && generation != cur_generation)) return false;
  }
  pending_->current.insert_or_assign(key, std::pair{order, generation});
  if (auto it = pending_->pending.find(key); it != pending_->pending.end()) {
    const Companion* c = companion_of(it->second);
    if (c && (c->generation_order < order || (c->generation_order == order && c->generation != generation))) {
      drop_key(*pending_, key);
    }
  }
  return true;
}

void RuntimeEventSender::forget_generation(const PairKey& key, const std::string& generation,
                                           std::uint64_t order) {
  std::lock_guard lock(pending_->mu);
  auto cur = pending_->current.find(key);
  if (cur == pending_->current.end() || cur->second.first != order || cur->second.second != generation) return;
  pending_->current.erase(cur);
  drop_key(*pending_, key);
}

// ---------------------------------------------------------------- receiver

RuntimeEventReceiver::RuntimeEventReceiver(async::BoundedReceiver<RuntimeEvent> events,
                                           std::shared_ptr<PendingCompanionEvents> pending,
                                           async::BoundedReceiver<Wake> wake)
    : events_(std::move(events)),
      pending_(std::move(pending)),
      wake_(std::move(wake)),
      waker_(std::make_shared<async::Notify>()) {
  events_.set_waker(waker_);
  wake_.set_waker(waker_);
}

void RuntimeEventReceiver::set_waker(std::shared_ptr<async::Notify> waker) {
  waker_ = std::move(waker);
  events_.set_waker(waker_);
  wake_.set_waker(waker_);
}

std::optional<RuntimeEvent> RuntimeEventReceiver::take_ready_companion_event() {
  std::lock_guard lock(pending_->mu);
  while (!pending_->arrival.empty()) {
    PairKey key = std::move(pending_->arrival.front());
    pending_->arrival.pop_front();
    auto it = pending_->pending.find(key);
    if (it == pending_->pending.end()) continue;  // discarded or taken back meanwhile
    RuntimeEvent e = std::move(it->second);
    pending_->pending.erase(it);
    return e;
  }
  return std::nullopt;
}

std::optional<RuntimeEventReceiver::Next> RuntimeEventReceiver::poll() {
  using Empty = async::BoundedReceiver<RuntimeEvent>::Empty;
  for (;;) {
    if (!events_closed_ && fairness_ < kFairnessRun) {
      auto got = events_.try_recv();
      if (got) {
        ++fairness_;
        return Next{std::move(*got)};
      }
      if (got.error() == Empty::Closed) events_closed_ = true;
    }
    if (auto frame = take_ready_companion_event()) {
      fairness_ = 0;
      return Next{std::move(*frame)};
    }
    if (!events_closed_) {
      auto got = events_.try_recv();
      if (got) {
        if (fairness_ != UINT64_MAX) ++fairness_;
        return Next{std::move(*got)};
      }
      if (got.error() == Empty::Closed) events_closed_ = true;
    }
    if (events_closed_ && wake_closed_) return Next{std::nullopt};
    if (wake_closed_) return std::nullopt;
    auto woke = wake_.try_recv();
    if (woke) continue;  // a state frame may be pending: another pass
    if (woke.error() == async::BoundedReceiver<Wake>::Empty::Closed) {
      wake_closed_ = true;
      continue;
    }
    return std::nullopt;
  }
}

asio::awaitable<RuntimeEventReceiver::Next> RuntimeEventReceiver::next() {
  for (;;) {
    auto interest = waker_->prepare();
    if (auto n = poll()) co_return std::move(*n);
    co_await interest.wait();
  }
}

// ---------------------------------------------------------------- commit receipts

std::expected<void, TransferError> queue_commit_receipt_event(ReceiptEntry& receipt, const std::string& transfer_id,
                                                              async::BoundedSender<CommitReceiptEvent>& sender) {
  if (receipt.receipt.applied || receipt.event_queued || receipt.event_emitted) return {};
  CommitReceiptEvent event{transfer_id, receipt.receipt.source_task_id, receipt.receipt.destination_local_task_id,
                           receipt.receipt.content_commitment, receipt.receipt.destination_repo_id};
  auto sent = sender.try_send(std::move(event));
  if (sent) {
    receipt.event_queued = true;
    return {};
  }
  if (sent.error().full) return {};
  return std::unexpected(TransferError::IncomingEventChannelClosed{});
}

}  // namespace orvel::transfer_node
