#include "task-transfer/control/loop.h"

#include <fcntl.h>
#include <poll.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <functional>
#include <map>
#include <system_error>
#include <tuple>
#include <variant>
#include <vector>

#include "json/value.h"
#include "os/async/blocking.h"
#include "os/async/task.h"
#include "os/fd.h"
#include "os/utf8.h"

namespace orvel::transfer_control {

namespace {

using transfer_protocol::IoError;

// Reads standard input one line at a time: "\n" ends a line, a "\r" before it
// is dropped, a last line without "\n" still counts. Lines have no length
// limit. The input is waited for on the loop that reads it (no thread of its
// own): a line's request then starts on that loop without waking another.
class LineReader {
 public:
  // `stop_fd`, when readable, ends the input as if it had reached its end.
  LineReader(const asio::any_io_executor& loop, int fd, int stop_fd)
      : fd_(fd), stop_fd_(stop_fd), in_(loop), stop_(loop) {
    // Copies of the descriptors: the waits close theirs, never the process's.
    if (int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0); copy >= 0) in_.assign(copy);
    if (stop_fd >= 0) {
      if (int copy = ::fcntl(stop_fd, F_DUPFD_CLOEXEC, 0); copy >= 0) stop_.assign(copy);
    }
  }

  // The next line, raw (the caller checks its encoding); nothing at the end of input.
  asio::awaitable<std::expected<std::optional<std::string_view>, IoError>> next() {
    for (;;) {
      if (auto nl = buffer_.find('\n', scan_); nl != std::string::npos) {
        co_return take(nl, nl + 1);
      }
      scan_ = buffer_.size();
      if (eof_) {
        if (start_ == buffer_.size()) co_return std::optional<std::string_view>();
        co_return take(buffer_.size(), buffer_.size());
      }
      // Drop what was consumed before reading more.
      if (start_ > 0) {
        buffer_.erase(0, start_);
        scan_ -= start_;
        start_ = 0;
      }
      if (co_await wait_readable()) {
        eof_ = true;
        continue;
      }
      // Read into the room past the end without filling it first. A long
      // line is read in pieces that grow with it: a payload of a megabyte
      // takes a few reads, not one per 64 KiB.
      const std::size_t old = buffer_.size();
      const std::size_t chunk = std::clamp(old, kChunk, kMaxChunk);
      std::expected<std::size_t, os::Error> n;
      buffer_.resize_and_overwrite(old + chunk, [&](char* data, std::size_t) {
        n = os::read_some(fd_, std::span<char>(data + old, chunk));
        return old + (n ? *n : 0);
      });
      if (!n) co_return std::unexpected(IoError::from_errno(n.error().code));
      if (*n == 0) eof_ = true;
    }
  }

 private:
  // Until the input can be read without blocking; true when the stop
  // descriptor ends it instead (while the input has nothing to give).
  asio::awaitable<bool> wait_readable() {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      auto ready = os::poll(std::span(p, stop_fd_ >= 0 ? 2 : 1), 0);
      if (!ready) co_return false;  // the read reports what is wrong
      if (stop_fd_ >= 0 && (p[1].revents & POLLIN) && !(p[0].revents & (POLLIN | POLLHUP))) co_return true;
      if (p[0].revents != 0) co_return false;
      // An input that cannot be waited on (a regular file) never blocks a read.
      if (!in_.is_open() || !pollable_) co_return false;
      constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
      std::error_code error;
      if (stop_.is_open()) {
        auto either = co_await (in_.async_wait(asio::posix::descriptor_base::wait_read, kNoThrow) ||
                                stop_.async_wait(asio::posix::descriptor_base::wait_read, kNoThrow));
        error = std::visit([](const auto& r) { return std::get<0>(r); }, either);
      } else {
        std::tie(error) = co_await in_.async_wait(asio::posix::descriptor_base::wait_read, kNoThrow);
      }
      if (error == asio::error::operation_aborted) throw std::system_error(error);
      if (error) pollable_ = false;
    }
  }

  std::expected<std::optional<std::string_view>, IoError> take(std::size_t end, std::size_t next_start) {
    std::string_view line(buffer_.data() + start_, end - start_);
    start_ = next_start;
    scan_ = next_start;
    if (line.ends_with('\r')) line.remove_suffix(1);
    return std::optional<std::string_view>(line);
  }

  static constexpr std::size_t kChunk = 65536;
  static constexpr std::size_t kMaxChunk = 1 << 20;
  int fd_;
  int stop_fd_;
  asio::posix::stream_descriptor in_;
  asio::posix::stream_descriptor stop_;
  bool pollable_ = true;
  std::string buffer_;
  std::size_t start_ = 0;  // first byte of the unread rest
  std::size_t scan_ = 0;   // where the search for "\n" goes on
  bool eof_ = false;
};

// A line's encoding checked and its request parsed: on a blocking worker for
// a long line (a task's payload of megabytes), so the loop serves its other
// work meanwhile; the error is the loop's end (not UTF-8) or the line's answer.
struct ParsedLine {
  bool valid_utf8 = false;
  std::expected<ControlRequest, json::Error> request = std::unexpected(json::Error{""});
};

ParsedLine parse_line(std::string_view line) {
  ParsedLine parsed;
  parsed.valid_utf8 = os::is_valid_utf8(line);
  if (parsed.valid_utf8 && !os::trim_white_space(line).empty()) {
    parsed.request = transfer_protocol::parse_control_request(line);
  }
  return parsed;
}

using SessionKey = transfer_node::PairKey;

// Input and resizes of one remote session go through its lane.
std::optional<SessionKey> lane_key(const ControlRequest& r) {
  if (const auto* input = std::get_if<ControlRequest::SendPeerSessionInput>(&r.value)) {
    return SessionKey{input->target_peer_id, input->session_id};
  }
  if (const auto* resize = std::get_if<ControlRequest::ResizePeerSession>(&r.value)) {
    return SessionKey{resize->target_peer_id, resize->session_id};
  }
  return std::nullopt;
}

bool is_mark_read(const ControlRequest& r) {
  return std::holds_alternative<ControlRequest::MarkPeerTaskRead>(r.value);
}

}  // namespace

namespace {

asio::awaitable<std::expected<void, LoopError>> serve_control_input(int in_fd, int stop_fd,
                                                                  std::shared_ptr<transfer_node::NodeRuntime> node,
                                                                  std::shared_ptr<CompanionIpcHandle> companion,
                                                                  std::shared_ptr<SharedStdout> out,
                                                                  ControlLimits limits) {
  const auto executor = async::loop_of(co_await asio::this_coro::executor);
  auto companion_locks = std::make_shared<CompanionRequestLocks>();
  auto control_limiter = std::make_shared<async::Limiter>(limits.control);
  auto mark_read_limiter = std::make_shared<async::Limiter>(limits.mark_read);
  // Lanes busy at once: as many as ordinary requests, apart from them, so
  // that sessions whose owners are slow to answer never hold their places.
  auto lane_limiter = std::make_shared<async::Limiter>(limits.control);
  std::vector<async::TaskHandle> tasks;
  std::map<SessionKey, InputLaneEnd> lanes;
  // Numbers the sessions' inputs in line order (the owner's order; one count
  // serves every session: a session's numbers need only rise).
  std::uint64_t input_sequence = 0;
  // Quick requests run in one lane, on this loop, cancelled at the end like the tasks.
  auto [quick_tx, quick_rx] = async::channel<RequestTask>();
  tasks.push_back(async::spawn(executor, run_quick_requests(std::move(quick_rx))));

  auto abort_all = [&] {
    for (auto& t : tasks) t.abort();
  };
  auto answer_here = [&](std::string_view line, std::string message) -> std::expected<void, LoopError> {
    auto written = emit_control_response_line(
        *out, transfer_protocol::error_response(transfer_protocol::extract_request_id(line), std::move(message)));
    if (!written) return std::unexpected(written.error());
    return {};
  };

  LineReader reader(executor, in_fd, stop_fd);
  for (;;) {
    auto line = co_await reader.next();
    if (!line) {
      // Tasks still alive end with the runtime.
      abort_all();
      co_return std::unexpected(line.error());
    }
    if (!*line) break;
    std::erase_if(tasks, [](const async::TaskHandle& t) { return t.finished(); });
    std::erase_if(lanes, [](auto& lane) { return lane.second.lane->idle(); });
    const std::string_view text = **line;
    auto parse = [text] { return parse_line(text); };
    auto parsed = co_await async::run_blocking_if(text.size() >= async::kLongWorkBytes, std::move(parse));
    if (!parsed.valid_utf8) {
      abort_all();
      co_return std::unexpected(IoError{0, "stream did not contain valid UTF-8"});
    }
    if (os::trim_white_space(text).empty()) continue;

    auto& request = parsed.request;
    if (!request) {
      if (auto w = answer_here(text, request.error().text()); !w) {
        abort_all();
        co_return w;
      }
      continue;
    }
    const bool mark_read = is_mark_read(*request);
    const std::optional<SessionKey> input_key = lane_key(*request);
    std::optional<async::Limiter::Permit> permit;
    bool admitted = false;
    if (input_key) {
      // A session's lane holds one place of its own (input_lanes.h).
      admitted = lanes[*input_key].lane->admit(*lane_limiter);
    } else {
      permit = (mark_read ? mark_read_limiter : control_limiter)->try_acquire();
      admitted = permit.has_value();
    }
    if (!admitted) {
      auto w = answer_here(text, mark_read ? "too many mark-read controls are already in flight"
                                           : "too many transfer controls are already in flight");
      if (!w) {
        abort_all();
        co_return w;
      }
      continue;
    }
    RequestTask task{nullptr, std::move(*request), std::move(permit), companion_locks, node, companion, out};
    // A request is served on one loop from its start to its answer; requests
    // are spread over the loops, a session's inputs all on the loop of its key.
    asio::any_io_executor loop;
    if (input_key) {
      const SessionKey& key = *input_key;
      loop = async::loop_for(executor, std::hash<std::string>{}(key.first + '\n' + key.second));
      task.turn = lanes[key].next(++input_sequence);
    } else if (is_quick_request(task.request)) {
      auto refused = quick_tx.send(std::move(task));
      if (refused) continue;
      // The lane is gone: a task of its own then.
      tasks.push_back(async::spawn(executor, run_control_request(std::move(refused.error()))));
      continue;
    } else {
      loop = async::spread_loop(executor);
    }
    tasks.push_back(async::spawn(loop, run_control_request(std::move(task))));
  }
  // Every request task is cancelled and waited for.
  abort_all();
  for (auto& t : tasks) co_await t.join();
  co_return std::expected<void, LoopError>{};
}

}  // namespace

std::expected<void, LoopError> run_control_loop(int in_fd, int stop_fd, const asio::any_io_executor& executor,
                                                std::shared_ptr<transfer_node::NodeRuntime> node,
                                                std::shared_ptr<CompanionIpcHandle> companion,
                                                std::shared_ptr<SharedStdout> out, ControlLimits limits) {
  return async::block_on(executor, [&]() -> asio::awaitable<std::expected<void, LoopError>> {
    co_return co_await serve_control_input(in_fd, stop_fd, node, companion, out, limits);
  });
}

}  // namespace orvel::transfer_control
