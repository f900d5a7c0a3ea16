// Reads and actions on a task another node owns. The nine kinds take one
// road (resolve the owner, check trust, seal the arguments for it, one
// request, one answer) and differ only in the constants of their Kind entry:
// the word of the request id, the operation, the sealed arguments, the peer
// request, the capacity and the answer. Nothing is kept or written here.

#include <type_traits>

#include "task-transfer/control/handlers.h"
#include "task-transfer/discovery/external_peers.h"
#include "task-transfer/peer/client.h"
#include "task-transfer/stores/trusted_peers.h"

namespace orvel::transfer_control {

namespace {

using transfer_protocol::PeerRequest;
using transfer_protocol::PeerResponse;
using CR = ControlRequest;
using Answer = ControlResponse;

json::Value optional_text(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

json::Value object(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Value v = json::Value::object();
  for (const auto& [key, value] : members) v.set(key, value);
  return v;
}

template <class Control>
struct Kind;

template <>
struct Kind<CR::ClosePeerTask> {
  static constexpr std::string_view word = "close-task", operation = "close_task";
  using Expected = PeerResponse::CloseTask;
  static json::Value arguments(const CR::ClosePeerTask& r) { return object({{"task_id", r.task_id}}); }
  static PeerRequest request(CR::ClosePeerTask& r, std::string id, std::string me, std::string sealed) {
    return {PeerRequest::CloseTask{std::move(id), std::move(me), r.task_id, std::move(sealed)}};
  }
  static Answer answer(std::string request_id, Expected&&) { return {Answer::ClosePeerTask{std::move(request_id)}}; }
};

template <>
struct Kind<CR::AdvancePeerTaskStage> {
  static constexpr std::string_view word = "advance-stage", operation = "advance_task_stage";
  using Expected = PeerResponse::AdvanceTaskStage;
  static json::Value arguments(const CR::AdvancePeerTaskStage& r) {
    return object({{"task_id", r.task_id},
                   {"expected_transition_revision", optional_text(r.expected_transition_revision)}});
  }
  static PeerRequest request(CR::AdvancePeerTaskStage& r, std::string id, std::string me, std::string sealed) {
    return {PeerRequest::AdvanceTaskStage{std::move(id), std::move(me), r.task_id, r.expected_transition_revision,
                                          std::move(sealed)}};
  }
  static Answer answer(std::string request_id, Expected&&) {
    return {Answer::AdvancePeerTaskStage{std::move(request_id)}};
  }
};

// The task and its revision travel in the sealed payload alone.
template <>
struct Kind<CR::MarkPeerTaskRead> {
  static constexpr std::string_view word = "mark-read", operation = "mark_task_read";
  using Expected = PeerResponse::MarkTaskRead;
  static json::Value arguments(const CR::MarkPeerTaskRead& r) {
    return object({{"task_id", r.task_id}, {"expected_activity_revision", r.expected_activity_revision}});
  }
  static PeerRequest request(CR::MarkPeerTaskRead&, std::string id, std::string me, std::string sealed) {
    return {PeerRequest::MarkTaskRead{std::move(id), std::move(me), std::move(sealed)}};
  }
  static Answer answer(std::string request_id, Expected&&) { return {Answer::MarkPeerTaskRead{std::move(request_id)}}; }
};

template <>
struct Kind<CR::ReadPeerTaskFile> {
  static constexpr std::string_view word = "read-task-file", operation = "read_task_file";
  using Expected = PeerResponse::ReadTaskFile;
  static json::Value arguments(const CR::ReadPeerTaskFile& r) {
    return object({{"task_id", r.task_id}, {"path", r.path}});
  }
  static PeerRequest request(CR::ReadPeerTaskFile& r, std::string id, std::string me, std::string sealed) {
    return {PeerRequest::ReadTaskFile{std::move(id), std::move(me), r.task_id, r.path, std::move(sealed)}};
  }
  static Answer answer(std::string request_id, Expected&& a) {
    return {Answer::ReadPeerTaskFile{std::move(request_id), std::move(a.path), std::move(a.content)}};
  }
};

template <>
struct Kind<CR::ReadPeerTaskDirectory> {
  static constexpr std::string_view word = "read-task-directory", operation = "read_task_directory";
  using Expected = PeerResponse::ReadTaskDirectory;
  static json::Value arguments(const CR::ReadPeerTaskDirectory& r) {
    return object({{"task_id", r.task_id},
                   {"path", r.path},
                   {"show_all_files", r.show_all_files},
                   {"offset", r.offset},
                   {"limit", r.limit}});
  }
  static PeerRequest request(CR::ReadPeerTaskDirectory& r, std::string id, std::string me, std::string sealed) {
    return {PeerRequest::ReadTaskDirectory{std::move(id), std::move(me), r.task_id, r.path, r.show_all_files,
                                           r.offset, r.limit, std::move(sealed)}};
  }
  static Answer answer(std::string request_id, Expected&& a) {
    return {Answer::ReadPeerTaskDirectory{std::move(request_id), std::move(a.value)}};
  }
};

template <>
struct Kind<CR::ReadPeerTaskDiff> {
  static constexpr std::string_view word = "read-task-diff", operation = "read_task_diff";
  using Expected = PeerResponse::ReadTaskDiff;
  static json::Value arguments(const CR::ReadPeerTaskDiff& r) {
    return object({{"task_id", r.task_id}, {"scope", r.scope}, {"mode", r.mode}});
  }
  static PeerRequest request(CR::ReadPeerTaskDiff& r, std::string id, std::string me, std::string sealed) {
    return {PeerRequest::ReadTaskDiff{std::move(id), std::move(me), r.task_id, r.scope, r.mode, std::move(sealed)}};
  }
  static Answer answer(std::string request_id, Expected&& a) {
    return {Answer::ReadPeerTaskDiff{std::move(request_id), std::move(a.value)}};
  }
};

template <>
struct Kind<CR::ReadPeerTaskGraph> {
  static constexpr std::string_view word = "read-task-graph", operation = "read_task_graph";
  using Expected = PeerResponse::ReadTaskGraph;
  static json::Value arguments(const CR::ReadPeerTaskGraph& r) {
    return object({{"task_id", r.task_id}, {"from_ref", optional_text(r.from_ref)}});
  }
  static PeerRequest request(CR::ReadPeerTaskGraph& r, std::string id, std::string me, std::string sealed) {
    return {PeerRequest::ReadTaskGraph{std::move(id), std::move(me), r.task_id, r.from_ref, std::move(sealed)}};
  }
  static Answer answer(std::string request_id, Expected&& a) {
    return {Answer::ReadPeerTaskGraph{std::move(request_id), std::move(a.value)}};
  }
};

template <>
struct Kind<CR::ListPeerTaskTerminalAttempts> {
  static constexpr std::string_view word = "list-task-terminal-attempts", operation = "list_task_terminal_attempts";
  using Expected = PeerResponse::ListTaskTerminalAttempts;
  static json::Value arguments(const CR::ListPeerTaskTerminalAttempts& r) { return object({{"task_id", r.task_id}}); }
  static PeerRequest request(CR::ListPeerTaskTerminalAttempts& r, std::string id, std::string me,
                             std::string sealed) {
    return {PeerRequest::ListTaskTerminalAttempts{std::move(id), std::move(me), r.task_id, std::move(sealed)}};
  }
  static Answer answer(std::string request_id, Expected&& a) {
    return {Answer::ListPeerTaskTerminalAttempts{std::move(request_id), std::move(a.value)}};
  }
};

template <>
struct Kind<CR::ReadPeerTaskTerminalArchive> {
  static constexpr std::string_view word = "read-task-terminal-archive", operation = "read_task_terminal_archive";
  using Expected = PeerResponse::ReadTaskTerminalArchive;
  static json::Value arguments(const CR::ReadPeerTaskTerminalArchive& r) {
    return object({{"task_id", r.task_id}, {"run_id", r.run_id}});
  }
  static PeerRequest request(CR::ReadPeerTaskTerminalArchive& r, std::string id, std::string me,
                             std::string sealed) {
    return {PeerRequest::ReadTaskTerminalArchive{std::move(id), std::move(me), r.task_id, r.run_id,
                                                 std::move(sealed)}};
  }
  static Answer answer(std::string request_id, Expected&& a) {
    return {Answer::ReadPeerTaskTerminalArchive{std::move(request_id), std::move(a.value)}};
  }
};

// The road every kind takes.
template <class Control>
HandlerResult remote_task(Control request, HandlerContext& ctx) {
  using K = Kind<Control>;
  constexpr bool mark_read = std::is_same_v<Control, CR::MarkPeerTaskRead>;
  auto& node = ctx.node;
  auto target = co_await transfer_peer::resolve_peer(node, request.target_peer_id);
  if (!target) co_return std::unexpected(std::move(target.error()));
  const auto& peer = target->record;
  // Nothing goes to a peer this node does not trust with exactly this key.
  const auto trusted =
      mark_read ? transfer_discovery::require_trusted_or_external_peer(node.config.state_dir, node.config.peer_id,
                                                                      node.external_peers, peer.peer_id,
                                                                      peer.public_key)
                : transfer_stores::require_trusted_peer(node.config.state_dir, node.config.peer_id, peer.peer_id,
                                                        peer.public_key);
  if (!trusted) co_return std::unexpected(std::move(trusted.error()));

  const std::string peer_request_id = transfer_peer::next_peer_request_id(node, K::word);
  json::Value arguments = K::arguments(request);
  auto sealed = co_await transfer_peer::build_owner_epoch_request(node, peer, K::operation, peer_request_id,
                                                                  std::move(arguments));
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));
  const PeerRequest outgoing = K::request(request, peer_request_id, node.config.peer_id, std::move(*sealed));
  // Mark-read runs apart: its own capacity and a shorter deadline.
  const transfer_peer::PeerCapacity capacity = mark_read ? transfer_peer::mark_read_capacity(node)
                                                         : transfer_peer::select_peer_request_capacity(node, outgoing);
  auto reply = co_await transfer_peer::send_peer_request_with_capacity(capacity, peer, outgoing);
  if (!reply) co_return std::unexpected(std::move(reply.error()));

  if (auto* expected = std::get_if<typename K::Expected>(&reply->value);
      expected != nullptr && expected->request_id == peer_request_id) {
    co_return K::answer(std::move(request.request_id), std::move(*expected));
  }
  if (auto* error = std::get_if<PeerResponse::Error>(&reply->value)) {
    co_return std::unexpected(transfer_protocol::peer_refusal(error->message));
  }
  co_return std::unexpected(transfer_peer::unexpected_response(K::word, *reply));
}

}  // namespace

HandlerResult handle(CR::ClosePeerTask request, HandlerContext& ctx) { return remote_task(std::move(request), ctx); }
HandlerResult handle(CR::AdvancePeerTaskStage request, HandlerContext& ctx) {
  return remote_task(std::move(request), ctx);
}
HandlerResult handle(CR::MarkPeerTaskRead request, HandlerContext& ctx) { return remote_task(std::move(request), ctx); }
HandlerResult handle(CR::ReadPeerTaskFile request, HandlerContext& ctx) { return remote_task(std::move(request), ctx); }
HandlerResult handle(CR::ReadPeerTaskDirectory request, HandlerContext& ctx) {
  return remote_task(std::move(request), ctx);
}
HandlerResult handle(CR::ReadPeerTaskDiff request, HandlerContext& ctx) { return remote_task(std::move(request), ctx); }
HandlerResult handle(CR::ReadPeerTaskGraph request, HandlerContext& ctx) {
  return remote_task(std::move(request), ctx);
}
HandlerResult handle(CR::ListPeerTaskTerminalAttempts request, HandlerContext& ctx) {
  return remote_task(std::move(request), ctx);
}
HandlerResult handle(CR::ReadPeerTaskTerminalArchive request, HandlerContext& ctx) {
  return remote_task(std::move(request), ctx);
}

}  // namespace orvel::transfer_control
