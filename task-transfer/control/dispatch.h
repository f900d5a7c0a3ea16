#pragma once

// Dispatch of admitted control requests. Each runs as one request task
// (run_control_request): it waits for its place (companion requests of one
// peer and task one at a time; session input of one session placed and
// answered in line order, input_lanes.h), carries the request out with
// handle_control_request, writes its one answer line and gives its permit back.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "os/async/channel.h"
#include "os/async/limiter.h"
#include "os/async/mutex.h"
#include "os/async/oneshot.h"
#include "task-transfer/control/handlers.h"
#include "task-transfer/control/input_lanes.h"
#include "task-transfer/control/output.h"

namespace orvel::transfer_control {

// Exactly one answer: the kind's, or the error answer.
asio::awaitable<ControlResponse> handle_control_request(ControlRequest request, HandlerContext& ctx);

// That answer as its line, ending in a newline (list_peers: from the kept listing).
asio::awaitable<std::string> answer_line(ControlRequest request, HandlerContext& ctx);

// The error answer of a failed request (message: the error's text).
ControlResponse error_response(const std::string& request_id, const TransferError& error);

// One asynchronous lock per (peer, task) of the companion kinds, alive while a
// request uses it. The table's own lock is held only for a lookup or a removal.
class CompanionRequestLocks {
 public:
  std::shared_ptr<async::Mutex> acquire(const transfer_node::PairKey& key);
  // Removes the key's entry when it still names `lock` and nobody else holds it.
  void release(const transfer_node::PairKey& key, std::shared_ptr<async::Mutex>& lock);
  std::size_t size();

 private:
  std::mutex mu_;
  std::map<transfer_node::PairKey, std::weak_ptr<async::Mutex>> locks_;
};

// What a request task is handed by the control loop.
struct RequestTask {
  std::unique_ptr<InputTurn> turn;  // session input: its place in its lane (which holds the permit)
  ControlRequest request;
  std::optional<async::Limiter::Permit> permit;
  std::shared_ptr<CompanionRequestLocks> companion_locks;
  std::shared_ptr<transfer_node::NodeRuntime> node;
  std::shared_ptr<CompanionIpcHandle> companion;
  std::shared_ptr<SharedStdout> out;
};

asio::awaitable<void> run_control_request(RequestTask task);

// Kinds answered from the node's own tables alone (list_peers from its kept
// listing, read afresh only after a change): no peer traffic, no wait but a
// table lock held briefly by its holder. They need no task each.
bool is_quick_request(const ControlRequest& request);

// Runs quick requests one after another as they arrive; the answers of the
// requests taken together go out in one write, then their permits go back.
// Ends when every sender is gone.
asio::awaitable<void> run_quick_requests(async::ChannelReceiver<RequestTask> requests);

}  // namespace orvel::transfer_control
