#include "task-transfer/control/dispatch.h"

#include <cstdio>
#include <string_view>
#include <variant>

#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>

#include "json/writer.h"

namespace orvel::transfer_control {

namespace {

// The key of the three companion kinds, which run one at a time per key.
std::optional<transfer_node::PairKey> companion_key(const ControlRequest& request) {
  return std::visit(
      [](const auto& r) -> std::optional<transfer_node::PairKey> {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, ControlRequest::ObservePeerCompanion> ||
                      std::is_same_v<R, ControlRequest::SendPeerCompanionEvent> ||
                      std::is_same_v<R, ControlRequest::UnobservePeerCompanion>) {
          return transfer_node::PairKey{r.target_peer_id, r.task_id};
        } else {
          return std::nullopt;
        }
      },
      request.value);
}

// Whether the request task has been cancelled (the end of input, SIGTERM). A
// cancelled request is never answered, whatever its handler made of the
// cancellation (an aborted wait surfaces as an ordinary I/O error): its
// outcome is unknown, and the desktop must not record it as a failure.
asio::awaitable<bool> cancelled() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

ControlResponse error_response(const std::string& request_id, const TransferError& error) {
  return transfer_protocol::error_response(request_id, error.message());
}

asio::awaitable<ControlResponse> handle_control_request(ControlRequest request, HandlerContext& ctx) {
  const std::string request_id = transfer_protocol::request_id_of(request);
  // Every kind has its handler (handlers.h): a kind without one does not compile.
  auto answer = co_await std::visit(
      [&ctx](auto& r) -> HandlerResult { return handle(std::move(r), ctx); }, request.value);
  if (!answer) co_return error_response(request_id, answer.error());
  co_return std::move(*answer);
}

asio::awaitable<std::string> answer_line(ControlRequest request, HandlerContext& ctx) {
  if (const auto* list = std::get_if<ControlRequest::ListPeers>(&request.value)) {
    co_return co_await list_peers_answer_line(*list, ctx);  // already text
  }
  ControlResponse answer = co_await handle_control_request(std::move(request), ctx);
  co_return transfer_protocol::control_response_to_json(answer) + '\n';
}

// ---------------------------------------------------------------- companion locks

std::shared_ptr<async::Mutex> CompanionRequestLocks::acquire(const transfer_node::PairKey& key) {
  std::lock_guard lock(mu_);
  auto& slot = locks_[key];
  if (auto live = slot.lock()) return live;
  auto fresh = std::make_shared<async::Mutex>();
  slot = fresh;  // replaces an entry whose lock is gone
  return fresh;
}

void CompanionRequestLocks::release(const transfer_node::PairKey& key, std::shared_ptr<async::Mutex>& lock) {
  std::lock_guard lock_table(mu_);
  auto it = locks_.find(key);
  // use_count is stable here: new references are only made under mu_.
  if (it != locks_.end() && lock.use_count() == 1 && !it->second.owner_before(lock) &&
      !lock.owner_before(it->second)) {
    locks_.erase(it);
  }
  lock.reset();
}

std::size_t CompanionRequestLocks::size() {
  std::lock_guard lock(mu_);
  return locks_.size();
}

// ---------------------------------------------------------------- request task

asio::awaitable<void> run_control_request(RequestTask task) {
  std::optional<transfer_node::PairKey> key = companion_key(task.request);
  std::shared_ptr<async::Mutex> companion_lock;
  std::optional<async::Mutex::Guard> held;
  if (key) {
    companion_lock = task.companion_locks->acquire(*key);
    held.emplace(co_await companion_lock->lock());
  }
  HandlerContext ctx{*task.node, *task.companion, task.turn.get()};
  const std::string line = co_await answer_line(std::move(task.request), ctx);
  if (key) {
    held.reset();
    task.companion_locks->release(*key, companion_lock);
  }
  // A session's answers go out in the order of its lines.
  if (task.turn) co_await task.turn->previous_answered();
  // The turn, dropped, lets the session's next input go.
  if (co_await cancelled()) co_return;
  if (auto written = task.out->write_line(line); !written) {
    std::fprintf(stderr, "[task-transfer] failed writing control response: %s\n",
                 written.error().message.c_str());
  }
  if (task.turn) task.turn->answered();
}

// ---------------------------------------------------------------- quick requests

bool is_quick_request(const ControlRequest& request) {
  return std::visit(
      [](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        // list_peers is answered from its kept listing, rebuilt only after a change.
        return std::is_same_v<R, ControlRequest::GetLocalIdentity> || std::is_same_v<R, ControlRequest::ListPeers> ||
               std::is_same_v<R, ControlRequest::UpsertExternalPeer> ||
               std::is_same_v<R, ControlRequest::RemoveExternalPeer> ||
               std::is_same_v<R, ControlRequest::ClearExternalPeers> ||
               std::is_same_v<R, ControlRequest::SetTaskSnapshot>;
      },
      request.value);
}

asio::awaitable<void> run_quick_requests(async::ChannelReceiver<RequestTask> requests) {
  // Bounds how long the first answer of a burst waits for the others.
  constexpr std::size_t kMostTogether = 64;
  // One answer of the batch: its own text, or a kept listing around the id in `text`.
  struct Answer {
    std::string text;
    std::shared_ptr<const transfer_node::PeerListing> listing;
  };
  std::vector<RequestTask> batch;
  std::vector<Answer> answers(kMostTogether);
  std::vector<std::string_view> parts;
  for (;;) {
    std::optional<RequestTask> first = co_await requests.recv();
    if (!first) co_return;
    batch.push_back(std::move(*first));
    while (batch.size() < kMostTogether) {
      auto more = requests.try_recv();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    // Every request of the batch came in before the listing is looked at, so
    // one look serves the list_peers that follow it, until another kind (which
    // may change the listing) runs.
    std::shared_ptr<const transfer_node::PeerListing> listing;
    parts.clear();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      auto& task = batch[i];
      Answer& answer = answers[i];
      answer.text.clear();
      HandlerContext ctx{*task.node, *task.companion};
      if (const auto* list = std::get_if<ControlRequest::ListPeers>(&task.request.value)) {
        if (!listing) {
          auto current = co_await current_peer_listing(ctx);
          if (current) listing = std::move(*current);
        }
        if (listing) {
          answer.listing = listing;
          json::write_json_string(answer.text, list->request_id);
          parts.insert(parts.end(), {answer.listing->head, answer.text, answer.listing->tail});
          continue;
        }
        // The listing failed: the request's own try answers with its error.
      } else {
        listing.reset();
      }
      answer.text = co_await answer_line(std::move(task.request), ctx);
      parts.push_back(answer.text);
    }
    if (co_await cancelled()) co_return;  // the permits go back with the batch
    if (auto written = batch.front().out->write_lines(parts); !written) {
      for (std::size_t i = 0; i < batch.size(); ++i) {
        std::fprintf(stderr, "[task-transfer] failed writing control response: %s\n",
                     written.error().message.c_str());
      }
    }
    for (std::size_t i = 0; i < batch.size(); ++i) answers[i].listing.reset();
    batch.clear();  // the permits go back
  }
}

}  // namespace orvel::transfer_control
