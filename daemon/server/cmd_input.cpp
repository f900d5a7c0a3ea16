// The input commands: raw input of a class (draft, submission, control), with
// or without a check of the session's child pid, waiting for the write or not,
// and logical messages (SubmitInput). All of them queue on the session's input
// queue, whose only consumer is its output task.
//
// The handoff gate is held (shared) from the "already committed" check until
// the input is queued, so nothing is queued on a session after its daemon has
// committed a handoff. The wait for the write happens after the gate is
// released: a child that never reads its terminal must not stall every handoff
// (and, behind the handoff's exclusive hold, every command).

#include <fmt/format.h>

#include "daemon/server/commands.h"
#include "daemon/server/connection.h"

namespace orvel::daemon {
namespace {

using session::CompletionWait;

constexpr std::string_view kCommittedRaw = "daemon handoff already committed; send input to the adopting daemon";
constexpr std::string_view kCommittedSubmit = "daemon handoff already committed; submit input to the adopting daemon";

// What a handler does after the checks under the gate: reply now, wait for a
// write and then reply, or nothing.
struct Queued {
  std::optional<Event> reply;
  std::optional<CompletionWait> wait;
  std::string wait_failure;  // the reply when the write was not acknowledged
};

struct InputRequest {
  const std::string& session_id;
  const Bytes& data;
  std::optional<InputClass> input_class;  // none: a logical message
  std::optional<std::uint32_t> expected_pid;
  bool wait = true;
};

asio::awaitable<Queued> queue_input(DaemonState& daemon, const InputRequest& r) {
  const std::string& id = r.session_id;
  auto gate = co_await daemon.handoff_gate.lock.lock_shared();
  if (daemon.handoff_gate.committed) {
    co_return Queued{error_event(ErrorCode::RetryOnSuccessor, std::string(r.input_class ? kCommittedRaw : kCommittedSubmit)),
                     std::nullopt, {}};
  }
  auto session = co_await daemon.sessions.find(id);
  if (!session) co_return Queued{error_event(ErrorCode::SessionNotFound, fmt::format("session not found: {}", id)), std::nullopt, {}};
  if (r.expected_pid) {
    const std::int32_t pid = co_await session->child_pid();
    if (static_cast<std::int64_t>(pid) != static_cast<std::int64_t>(*r.expected_pid)) {
      co_return Queued{error_event(ErrorCode::SessionIncarnationMismatch,
                             fmt::format("session incarnation changed for {}: expected pid {}, found {}", id,
                                         *r.expected_pid, pid)),
                       std::nullopt, {}};
    }
  }
  const bool protected_session = co_await session->operator_input_only();
  if (protected_session) {
    co_return Queued{error_event(ErrorCode::InputUnauthorized, fmt::format("session requires authenticated operator input: {}", id)),
                     std::nullopt, {}};
  }
  std::string bytes(r.data.begin(), r.data.end());
  // Made only when needed: a keystroke's path formats nothing.
  const auto closed = [&id] {
    return error_event(ErrorCode::WriteFailed, fmt::format("input queue closed for session: {}", id));
  };
  if (!r.input_class) {
    auto wait = session->input->submit_logical_input(bytes);
    if (!wait) co_return Queued{closed(), std::nullopt, {}};
    co_return Queued{std::nullopt, std::move(*wait),
                     fmt::format("logical input for session {} was accepted but its terminal writer ended before the "
                                 "message was written; inspect that terminal before retrying",
                                 id)};
  }
  // Written here when the session's output task is idle: a keystroke then
  // wakes no thread but the one that read it.
  auto sent = session->input->write_declared_input(std::move(bytes), *r.input_class, r.wait);
  if (!sent) co_return Queued{closed(), std::nullopt, {}};
  if (sent->some_written) session->note_input_written();
  if (sent->written) co_return Queued{r.wait ? std::optional(Event{Event::Ok{}}) : std::nullopt, std::nullopt, {}};
  if (!sent->wait) co_return Queued{};
  co_return Queued{std::nullopt, std::move(*sent->wait), fmt::format("input write failed for session: {}", id)};
}

// The reply of a queued request: its refusal, or Ok once the write was acknowledged.
asio::awaitable<std::optional<Event>> finish(Queued& queued) {
  if (queued.reply) co_return std::move(queued.reply);
  if (!queued.wait) co_return std::nullopt;
  const auto written = co_await queued.wait->recv();
  if (written) co_return Event{Event::Ok{}};
  co_return error_event(ErrorCode::WriteFailed, std::move(queued.wait_failure));
}

// The queue path of OperatorInput and SystemInput; the gate goes when this returns.
asio::awaitable<Queued> queue_protected_input(DaemonState& daemon, const std::string& session_id, const Bytes& data,
                                              std::string_view refusal, async::RwLock::Guard gate) {
  auto session = co_await daemon.sessions.find(session_id);
  if (!session) {
    co_return Queued{error_event(ErrorCode::SessionNotFound, fmt::format("session not found: {}", session_id)), std::nullopt,
                     {}};
  }
  const bool protected_session = co_await session->operator_input_only();
  if (!protected_session) {
    co_return Queued{error_event(ErrorCode::InputUnauthorized, fmt::format("{}{}", refusal, session_id)), std::nullopt, {}};
  }
  auto wait = session->input->send_declared_input_acked(std::string(data.begin(), data.end()), InputClass::Draft);
  if (!wait) {
    co_return Queued{error_event(ErrorCode::WriteFailed, fmt::format("input queue closed for session: {}", session_id)),
                     std::nullopt, {}};
  }
  gate.unlock();
  co_return Queued{std::nullopt, std::move(*wait), fmt::format("input write failed for session: {}", session_id)};
}

template <typename T, typename... U>
constexpr bool is_one_of = (std::is_same_v<T, U> || ...);

}  // namespace

bool is_input_command(const Command& command) {
  using C = Command;
  return std::visit(
      [](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        return is_one_of<T, C::Input, C::InputBoundary, C::InputControl, C::InputIfSession, C::RawInputIfSession,
                         C::SubmitInput, C::SubmitInputIfSession, C::InputNoReply, C::InputBoundaryNoReply,
                         C::InputControlNoReply>;
      },
      command.value);
}

asio::awaitable<void> input_command(DaemonState& daemon, const Command& command, ConnectionWriter& writer) {
  using C = Command;
  const InputRequest request = std::visit(
      [](const auto& c) -> InputRequest {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, C::Input>) return {c.session_id, c.data, InputClass::Draft, std::nullopt, true};
        if constexpr (std::is_same_v<T, C::InputBoundary>) return {c.session_id, c.data, InputClass::Submission, std::nullopt, true};
        if constexpr (std::is_same_v<T, C::InputControl>) return {c.session_id, c.data, InputClass::Control, std::nullopt, true};
        if constexpr (std::is_same_v<T, C::InputIfSession>) return {c.session_id, c.data, InputClass::Draft, c.expected_pid, true};
        if constexpr (std::is_same_v<T, C::RawInputIfSession>) return {c.session_id, c.data, c.input_class, c.expected_pid, true};
        if constexpr (std::is_same_v<T, C::InputNoReply>) return {c.session_id, c.data, InputClass::Draft, std::nullopt, false};
        if constexpr (std::is_same_v<T, C::InputBoundaryNoReply>) return {c.session_id, c.data, InputClass::Submission, std::nullopt, false};
        if constexpr (std::is_same_v<T, C::InputControlNoReply>) return {c.session_id, c.data, InputClass::Control, std::nullopt, false};
        if constexpr (std::is_same_v<T, C::SubmitInput>) return {c.session_id, c.data, std::nullopt, std::nullopt, true};
        if constexpr (std::is_same_v<T, C::SubmitInputIfSession>) return {c.session_id, c.data, std::nullopt, c.expected_pid, true};
        std::abort();  // not an input command
      },
      command.value);
  auto queued = co_await queue_input(daemon, request);
  auto reply = co_await finish(queued);
  if (reply) co_await send_reply(writer, *reply);
}

asio::awaitable<Event> protected_session_input(DaemonState& daemon, const std::string& session_id, const Bytes& data,
                                               std::string_view refusal, async::RwLock::Guard gate) {
  auto queued = co_await queue_protected_input(daemon, session_id, data, refusal, std::move(gate));
  auto reply = co_await finish(queued);
  co_return std::move(*reply);
}

asio::awaitable<Event> classify_session_input(DaemonState& daemon, const std::string& session_id,
                                              bool operator_input_only) {
  auto registration = co_await daemon.sessions.lock_registration(session_id);
  auto session = co_await daemon.sessions.find(session_id);
  if (!session) co_return error_event(ErrorCode::SessionNotFound, fmt::format("session not found: {}", session_id));
  co_await session->set_input_policy(operator_input_only);
  co_return Event{Event::Ok{}};
}

}  // namespace orvel::daemon
