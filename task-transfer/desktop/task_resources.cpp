#include "task-transfer/desktop/task_resources.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "task-transfer/protocol/binding.h"
#include "task-transfer/protocol/encoding.h"

namespace orvel::transfer_desktop {

namespace {

using transfer_protocol::bind_member;
using transfer_protocol::payload_member;
using transfer_protocol::percent_encode_query_value;

using Checked = std::expected<void, TransferError>;

using transfer_protocol::protocol_error;

// The port to call, once the bindings hold.
std::expected<std::uint16_t, TransferError> ready(Checked bound, Port port) {
  if (!bound) return std::unexpected(std::move(bound.error()));
  if (!port) return std::unexpected(protocol_error("Orvel server port is not configured"));
  return *port;
}

// The first failed check, or success when all hold.
template <class... C>
Checked all_of(C&&... checks) {
  Checked result;
  ((result ? (void)(result = std::forward<C>(checks)()) : void()), ...);
  return result;
}

// One resource read; its value handed to `answer`. Commands and texts are
// named locals: g++ 12 destroys some temporaries passed into a coroutine call
// twice.
template <class Answer>
TaskAnswer read(Checked bound, Port port, std::string task_id, std::string suffix, std::string label,
                DesktopCallLimits limits, Answer answer) {
  auto p = ready(std::move(bound), port);
  if (!p) co_return std::unexpected(std::move(p.error()));
  auto value = co_await get_desktop_task_resource(*p, std::move(task_id), std::move(suffix), std::move(label), limits);
  if (!value) co_return std::unexpected(std::move(value.error()));
  co_return answer(std::move(*value));
}

// A resource read answered with its value as it is.
template <class Response>
auto pass_value(std::string request_id) {
  return [request_id = std::move(request_id)](json::Value value) -> std::expected<PeerResponse, TransferError> {
    return PeerResponse{Response{request_id, std::move(value)}};
  };
}

TaskAnswer act(Checked bound, Port port, std::string task_id, std::string action, json::Value body,
               PeerResponse done, DesktopCallLimits limits) {
  auto p = ready(std::move(bound), port);
  if (!p) co_return std::unexpected(std::move(p.error()));
  auto acted = co_await post_desktop_task_action(*p, std::move(task_id), std::move(action), std::move(body), limits);
  if (!acted) co_return std::unexpected(std::move(acted.error()));
  co_return std::move(done);
}

}  // namespace

TaskAnswer serve_task_request(PeerRequest::ReadTaskFile r, json::Value payload, Port port, DesktopCallLimits limits) {
  Checked bound = all_of([&] { return bind_member(payload, "task_id", r.task_id); },
                         [&] { return bind_member(payload, "path", r.path); });
  std::string suffix = fmt::format("files/content?path={}", percent_encode_query_value(r.path));
  auto answer = [id = r.request_id](json::Value value) -> std::expected<PeerResponse, TransferError> {
    const json::Value* path = value.is_object() ? value.find("path") : nullptr;
    if (!path || !path->is_string()) {
      return std::unexpected(protocol_error("Orvel server task file response is missing path"));
    }
    const json::Value* content = value.find("content");
    if (!content || !content->is_string()) {
      return std::unexpected(protocol_error("Orvel server task file response is missing content"));
    }
    return PeerResponse{PeerResponse::ReadTaskFile{id, std::string(path->as_string()), std::string(content->as_string())}};
  };
  co_return co_await read(std::move(bound), port, r.task_id, std::move(suffix), "task file", limits, answer);
}

TaskAnswer serve_task_request(PeerRequest::ReadTaskDirectory r, json::Value payload, Port port,
                              DesktopCallLimits limits) {
  Checked bound = all_of([&] { return bind_member(payload, "task_id", r.task_id); },
                         [&] { return bind_member(payload, "path", r.path); },
                         [&] { return bind_member(payload, "show_all_files", r.show_all_files); },
                         [&] { return bind_member(payload, "offset", r.offset); },
                         [&] { return bind_member(payload, "limit", r.limit); });
  std::string suffix = fmt::format("browse?path={}&showAllFiles={}&offset={}&limit={}",
                                   percent_encode_query_value(r.path), r.show_all_files, r.offset, r.limit);
  auto answer = pass_value<PeerResponse::ReadTaskDirectory>(r.request_id);
  co_return co_await read(std::move(bound), port, r.task_id, std::move(suffix), "task directory", limits, answer);
}

TaskAnswer serve_task_request(PeerRequest::ReadTaskDiff r, json::Value payload, Port port, DesktopCallLimits limits) {
  Checked bound = all_of([&] { return bind_member(payload, "task_id", r.task_id); },
                         [&] { return bind_member(payload, "scope", r.scope); },
                         [&] { return bind_member(payload, "mode", r.mode); });
  std::string suffix =
      fmt::format("diff?scope={}&mode={}", percent_encode_query_value(r.scope), percent_encode_query_value(r.mode));
  auto answer = pass_value<PeerResponse::ReadTaskDiff>(r.request_id);
  co_return co_await read(std::move(bound), port, r.task_id, std::move(suffix), "task diff", limits, answer);
}

TaskAnswer serve_task_request(PeerRequest::ReadTaskGraph r, json::Value payload, Port port,
                              DesktopCallLimits limits) {
  // from_ref is bound only when the payload holds it.
  Checked bound = all_of([&] { return bind_member(payload, "task_id", r.task_id); },
                         [&] {
                           return payload.find("from_ref") ? bind_member(payload, "from_ref", r.from_ref) : Checked{};
                         });
  std::string suffix = r.from_ref ? fmt::format("graph?fromRef={}", percent_encode_query_value(*r.from_ref)) : "graph";
  auto answer = pass_value<PeerResponse::ReadTaskGraph>(r.request_id);
  co_return co_await read(std::move(bound), port, r.task_id, std::move(suffix), "task graph", limits, answer);
}

TaskAnswer serve_task_request(PeerRequest::ListTaskTerminalAttempts r, json::Value payload, Port port,
                              DesktopCallLimits limits) {
  Checked bound = bind_member(payload, "task_id", r.task_id);
  auto answer = pass_value<PeerResponse::ListTaskTerminalAttempts>(r.request_id);
  co_return co_await read(std::move(bound), port, r.task_id, "terminal-attempts", "agent history list", limits,
                          answer);
}

TaskAnswer serve_task_request(PeerRequest::ReadTaskTerminalArchive r, json::Value payload, Port port,
                              DesktopCallLimits limits) {
  Checked bound = all_of([&] { return bind_member(payload, "task_id", r.task_id); },
                         [&] { return bind_member(payload, "run_id", r.run_id); });
  if (!bound) co_return std::unexpected(std::move(bound.error()));
  // The run id is one path segment; refused before any connection.
  auto run = transfer_protocol::encode_task_id_segment(r.run_id);
  if (!run) co_return std::unexpected(std::move(run.error()));
  std::string suffix = fmt::format("terminal-attempts/{}", *run);
  auto answer = pass_value<PeerResponse::ReadTaskTerminalArchive>(r.request_id);
  co_return co_await read(std::move(bound), port, r.task_id, std::move(suffix), "agent history archive", limits,
                          answer);
}

TaskAnswer serve_task_request(PeerRequest::CloseTask r, json::Value payload, Port port, DesktopCallLimits limits) {
  Checked bound = bind_member(payload, "task_id", r.task_id);
  PeerResponse done{PeerResponse::CloseTask{r.request_id}};
  co_return co_await act(std::move(bound), port, r.task_id, "close", json::Value::object(), std::move(done), limits);
}

TaskAnswer serve_task_request(PeerRequest::AdvanceTaskStage r, json::Value payload, Port port,
                              DesktopCallLimits limits) {
  Checked bound = all_of([&] { return bind_member(payload, "task_id", r.task_id); },
                         [&] {
                           return bind_member(payload, "expected_transition_revision",
                                              r.expected_transition_revision);
                         });
  json::Value body = json::Value::object();
  body.set("source", "operator");
  if (r.expected_transition_revision) body.set("expectedTransitionRevision", *r.expected_transition_revision);
  PeerResponse done{PeerResponse::AdvanceTaskStage{r.request_id}};
  co_return co_await act(std::move(bound), port, r.task_id, "advance-stage", std::move(body), std::move(done), limits);
}

TaskAnswer serve_task_request(PeerRequest::MarkTaskRead r, json::Value payload, Port port, DesktopCallLimits limits) {
  auto task_id = payload_member<std::string>(payload, "task_id");
  if (!task_id) co_return std::unexpected(std::move(task_id.error()));
  auto revision = payload_member<std::int64_t>(payload, "expected_activity_revision");
  if (!revision) co_return std::unexpected(std::move(revision.error()));
  if (*revision < 0) {
    co_return std::unexpected(protocol_error("authenticated expected_activity_revision must not be negative"));
  }
  json::Value body = json::Value::object();
  body.set("expectedActivityRevision", *revision);
  PeerResponse done{PeerResponse::MarkTaskRead{r.request_id}};
  co_return co_await act(Checked{}, port, std::move(*task_id), "mark-read", std::move(body), std::move(done), limits);
}

}  // namespace orvel::transfer_desktop
