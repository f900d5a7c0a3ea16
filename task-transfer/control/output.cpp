#include "task-transfer/control/output.h"

#include <variant>

#include "os/async/select.h"
#include "os/fd.h"
#include "os/gathered.h"

namespace orvel::transfer_control {

namespace {

std::expected<void, IoError> write_value(SharedStdout& out, std::string text) {
  text += '\n';
  return out.write_line(text);
}

}  // namespace

std::expected<void, IoError> SharedStdout::result_of(std::uint64_t begin) const {
  // The failed batch that holds this line, if any: the first ending after its start.
  auto it = failures_.upper_bound(begin);
  if (it != failures_.end() && it->second.begin <= begin) return std::unexpected(it->second.error);
  return {};
}

std::expected<void, IoError> SharedStdout::write_lines(std::span<const std::string_view> parts) {
  std::size_t size = 0;
  for (const auto part : parts) size += part.size();
  std::unique_lock lock(mu_);
  const std::uint64_t begin = queued_end_;
  queued_end_ += size;
  // Nothing handed in waits and nobody writes: everything before is out.
  const bool straight = !writing_ && pending_.empty();
  if (!straight) {
    for (const auto part : parts) pending_.append(part);
  }
  while (written_end_ < begin + size) {
    if (writing_) {
      ++waiting_;
      written_cv_.wait(lock);
      --waiting_;
      continue;
    }
    // Nobody writes: this caller takes everything handed in so far (or, going
    // straight, its own parts, which are all there is).
    writing_ = true;
    if (!straight) batch_.swap(pending_);
    const std::uint64_t batch_begin = written_end_;
    const std::uint64_t batch_end = straight ? begin + size : queued_end_;
    lock.unlock();
    auto written = straight ? os::write_all(fd_, parts) : os::write_all(fd_, batch_);
    batch_.clear();
    lock.lock();
    writing_ = false;
    if (!written) failures_.emplace(batch_end, Failure{batch_begin, IoError::from_errno(written.error().error.code)});
    written_end_ = batch_end;
    if (waiting_ > 0) written_cv_.notify_all();
  }
  auto result = result_of(begin);
  // Nobody else still asks about a batch once no caller waits.
  if (waiting_ == 0 && !writing_) failures_.clear();
  return result;
}

std::expected<void, IoError> emit_control_response_line(SharedStdout& out, const ControlResponse& response) {
  return write_value(out, transfer_protocol::control_response_to_json(response));
}

std::expected<void, IoError> emit_control_event_line(SharedStdout& out, const ControlEvent& event) {
  return write_value(out, transfer_protocol::control_event_to_json(event));
}

asio::awaitable<void> pump_runtime_events(std::shared_ptr<transfer_node::NodeRuntime> node,
                                          std::shared_ptr<SharedStdout> out,
                                          std::shared_ptr<CompanionIpcHandle> companion) {
  using transfer_node::CommitReceiptEvent;
  using transfer_node::RuntimeEventReceiver;
  using CommitEmpty = async::BoundedReceiver<CommitReceiptEvent>::Empty;
  // One waker for both sources: the receiver's channels and the receipts.
  auto wake = std::make_shared<async::Notify>();
  for (;;) {
    std::variant<RuntimeEventReceiver::Next, std::optional<CommitReceiptEvent>> got;
    {
      // Runtime event receiver first, commit receipts second, always.
      auto events_guard = co_await node->event_receiver.lock.lock();
      auto commit_guard = co_await node->commit_receiver.lock.lock();
      auto& events = *node->event_receiver.entries;
      auto& commits = *node->commit_receiver.entries;
      events.set_waker(wake);
      commits.set_waker(wake);
      got = co_await async::select(
          *wake, [&] { return events.poll(); },
          [&]() -> std::optional<std::optional<CommitReceiptEvent>> {
            auto c = commits.try_recv();
            if (c) return std::optional<CommitReceiptEvent>(std::move(*c));
            if (c.error() == CommitEmpty::Closed) return std::optional<CommitReceiptEvent>();
            return std::nullopt;
          });
    }
    std::optional<ControlEvent> line;
    if (got.index() == 1) {
      auto& receipt_event = std::get<1>(got);
      if (!receipt_event) co_return;  // the commit receipt channel closed
      {
        auto guard = co_await node->receipts->lock.lock();
        auto it = node->receipts->entries.find(receipt_event->transfer_id);
        if (it == node->receipts->entries.end()) continue;
        it->second.event_queued = false;
        if (it->second.receipt.applied) continue;
        it->second.event_emitted = true;
      }
      line = ControlEvent{std::move(*receipt_event)};
    } else {
      auto& next = std::get<0>(got);
      if (!next.event) co_return;  // every runtime event sender is gone
      if (auto* c = std::get_if<ControlEvent::CompanionEvent>(&next.event->value)) {
        line = companion->admit(std::move(*c));
        if (!line) continue;
      } else {
        line = std::move(next.event);
      }
    }
    if (!emit_control_event_line(*out, *line)) co_return;
  }
}

}  // namespace orvel::transfer_control
