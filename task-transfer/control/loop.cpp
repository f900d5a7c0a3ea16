#include "task-transfer/control/loop.h"

#include <poll.h>

#include <algorithm>
#include <functional>
#include <map>
#include <vector>

#include "json/value.h"
#include "os/async/task.h"
#include "os/fd.h"
#include "os/utf8.h"

namespace orvel::transfer_control {

namespace {

using transfer_protocol::IoError;

// Reads standard input one line at a time: "\n" ends a line, a "\r" before it
// is dropped, a last line without "\n" still counts. Lines have no length limit.
class LineReader {
 public:
  // `stop_fd`, when readable, ends the input as if it had reached its end.
  LineReader(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}

  // The next line; nothing at the end of input.
  std::expected<std::optional<std::string_view>, IoError> next() {
    for (;;) {
      if (auto nl = buffer_.find('\n', scan_); nl != std::string::npos) {
        return take(nl, nl + 1);
      }
      scan_ = buffer_.size();
      if (eof_) {
        if (start_ == buffer_.size()) return std::optional<std::string_view>();
        return take(buffer_.size(), buffer_.size());
      }
      // Drop what was consumed before reading more.
      if (start_ > 0) {
        buffer_.erase(0, start_);
        scan_ -= start_;
        start_ = 0;
      }
      if (stop_fd_ >= 0) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        auto ready = os::poll(p, -1);
        if (ready && (p[1].revents & POLLIN) && !(p[0].revents & (POLLIN | POLLHUP))) {
          eof_ = true;
          continue;
        }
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
      if (!n) return std::unexpected(IoError::from_errno(n.error().code));
      if (*n == 0) eof_ = true;
    }
  }

 private:
  std::expected<std::optional<std::string_view>, IoError> take(std::size_t end, std::size_t next_start) {
    std::string_view line(buffer_.data() + start_, end - start_);
    start_ = next_start;
    scan_ = next_start;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!os::is_valid_utf8(line)) return std::unexpected(IoError{0, "stream did not contain valid UTF-8"});
    return std::optional<std::string_view>(line);
  }

  static constexpr std::size_t kChunk = 65536;
  static constexpr std::size_t kMaxChunk = 1 << 20;
  int fd_;
  int stop_fd_;
  std::string buffer_;
  std::size_t start_ = 0;  // first byte of the unread rest
  std::size_t scan_ = 0;   // where the search for "\n" goes on
  bool eof_ = false;
};

using SessionKey = transfer_node::PairKey;

const ControlRequest::SendPeerSessionInput* session_input(const ControlRequest& r) {
  return std::get_if<ControlRequest::SendPeerSessionInput>(&r.value);
}

bool is_mark_read(const ControlRequest& r) {
  return std::holds_alternative<ControlRequest::MarkPeerTaskRead>(r.value);
}

}  // namespace

std::expected<void, LoopError> run_control_loop(int in_fd, int stop_fd, const asio::any_io_executor& executor,
                                                std::shared_ptr<transfer_node::NodeRuntime> node,
                                                std::shared_ptr<CompanionIpcHandle> companion,
                                                std::shared_ptr<SharedStdout> out, ControlLimits limits) {
  auto companion_locks = std::make_shared<CompanionRequestLocks>();
  auto control_limiter = std::make_shared<async::Limiter>(limits.control);
  auto mark_read_limiter = std::make_shared<async::Limiter>(limits.mark_read);
  std::vector<async::TaskHandle> tasks;
  std::map<SessionKey, async::OneShotReceiver<Done>> chains;
  // Quick requests run in one lane, cancelled at the end like the tasks.
  auto [quick_tx, quick_rx] = async::channel<RequestTask>();
  tasks.push_back(async::spawn(executor, run_quick_requests(std::move(quick_rx))));

  // Cancels every request task and waits until all have ended.
  auto drain = [&] {
    for (auto& t : tasks) t.abort();
    for (auto& t : tasks) {
      async::block_on(executor, [&t]() -> asio::awaitable<void> { co_await t.join(); });
    }
    tasks.clear();
  };
  auto answer_here = [&](std::string_view line, std::string message) -> std::expected<void, LoopError> {
    auto written = emit_control_response_line(
        *out, transfer_protocol::error_response(transfer_protocol::extract_request_id(line), std::move(message)));
    if (!written) return std::unexpected(written.error());
    return {};
  };

  LineReader reader(in_fd, stop_fd);
  for (;;) {
    auto line = reader.next();
    if (!line) {
      // Tasks still alive end with the runtime.
      for (auto& t : tasks) t.abort();
      return std::unexpected(line.error());
    }
    if (!*line) break;
    std::erase_if(tasks, [](const async::TaskHandle& t) { return t.finished(); });
    for (auto it = chains.begin(); it != chains.end();) {
      it = it->second.try_recv().has_value() ? chains.erase(it) : std::next(it);
    }
    const std::string_view text = **line;
    if (os::trim_white_space(text).empty()) continue;

    auto request = transfer_protocol::parse_control_request(text);
    if (!request) {
      if (auto w = answer_here(text, request.error().text()); !w) {
        for (auto& t : tasks) t.abort();
        return w;
      }
      continue;
    }
    const bool mark_read = is_mark_read(*request);
    auto permit = (mark_read ? mark_read_limiter : control_limiter)->try_acquire();
    if (!permit) {
      auto w = answer_here(text, mark_read ? "too many mark-read controls are already in flight"
                                           : "too many transfer controls are already in flight");
      if (!w) {
        for (auto& t : tasks) t.abort();
        return w;
      }
      continue;
    }
    RequestTask task{std::nullopt, std::nullopt, std::move(*request), std::move(*permit),
                     companion_locks,  node,         companion,           out};
    // A request is served on one loop from its start to its answer; requests
    // are spread over the loops, a session's inputs all on the loop of its key.
    asio::any_io_executor loop;
    if (const auto* input = session_input(task.request)) {
      auto [tx, rx] = async::oneshot<Done>();
      SessionKey key{input->target_peer_id, input->session_id};
      loop = async::loop_for(executor, std::hash<std::string>{}(key.first + '\n' + key.second));
      auto previous = chains.find(key);
      if (previous != chains.end()) {
        task.predecessor.emplace(std::move(previous->second));
        chains.erase(previous);
      }
      chains.emplace(std::move(key), std::move(rx));
      task.done.emplace(std::move(tx));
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
  drain();
  return {};
}

}  // namespace orvel::transfer_control
