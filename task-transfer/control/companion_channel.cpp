#include "task-transfer/control/companion_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <limits>
#include <variant>

#include <fmt/format.h>

#include "os/number.h"

namespace orvel::transfer_control {

namespace {

using transfer_protocol::ControlEvent;
using transfer_protocol::ServerFrame;

constexpr std::string_view kVariable = "ORVEL_TRANSFER_COMPANION_FD";
constexpr std::uint64_t kBase = 198232;
constexpr std::uint64_t kPerAsset = 96;

constexpr std::string_view kOnlyCompanionFrames = "companion IPC accepts only companion frames";
constexpr std::string_view kEventTooLarge = "companion IPC event exceeds its retained byte limit";
constexpr std::string_view kRegistryFull = "companion IPC generation registry is full";
constexpr std::string_view kQueueFull = "companion IPC queue is full";
constexpr std::string_view kReliableFull = "companion IPC reliable queue is full";
constexpr std::string_view kQueueTooLarge = "companion IPC queue exceeds its retained byte limit";

// Saturating sums.
struct Bytes {
  std::uint64_t total = 0;
  void add(std::uint64_t n) {
    total = n > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                   : total + n;
  }
  void add(const std::string& s) { add(s.size()); }
  void add(const std::optional<std::string>& s) {
    if (s) add(s->size());
  }
};

std::uint64_t minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

bool is_state(const ServerFrame& f) {
  return std::holds_alternative<ServerFrame::CompanionSnapshot>(f.value) ||
         std::holds_alternative<ServerFrame::CompanionUnavailable>(f.value);
}

ControlEvent refusal(const ControlEvent::CompanionEvent& event, std::string_view text) {
  return ControlEvent{ControlEvent::CompanionEvent{
      event.peer_id, event.task_id, event.generation, event.generation_order,
      ServerFrame{ServerFrame::CompanionError{event.task_id, "companion_ipc_saturated", std::string(text),
                                              std::nullopt}}}};
}

}  // namespace

std::optional<std::uint64_t> companion_ipc_estimate(const ControlEvent::CompanionEvent& event) {
  Bytes b;
  b.add(kBase);
  b.add(event.peer_id);
  b.add(event.task_id);
  b.add(event.generation);
  b.add(event.peer_id);  // the queue entry's copy of the key
  b.add(event.task_id);
  if (auto* s = std::get_if<ServerFrame::CompanionSnapshot>(&event.frame.value)) {
    b.add(s->task_id);
    b.add(s->session_id);
    b.add(s->revision);
    b.add(s->html);
    b.add(s->source_origin);
    for (const auto& asset : s->assets) {
      b.add(kPerAsset);
      b.add(asset.name);
      b.add(asset.content_type);
      b.add(asset.digest);
      b.add(asset.data_b64);
    }
  } else if (auto* u = std::get_if<ServerFrame::CompanionUnavailable>(&event.frame.value)) {
    b.add(u->task_id);
  } else if (auto* r = std::get_if<ServerFrame::CompanionEventResult>(&event.frame.value)) {
    b.add(r->task_id);
    b.add(r->session_id);
    b.add(r->revision);
    b.add(r->event_id);
    b.add(r->code);
    b.add(r->message);
  } else if (auto* e = std::get_if<ServerFrame::CompanionError>(&event.frame.value)) {
    b.add(e->task_id);
    b.add(e->code);
    b.add(e->message);
  } else {
    return std::nullopt;
  }
  return b.total;
}

// ---------------------------------------------------------------- the channel

std::shared_ptr<CompanionIpcHandle> CompanionIpcHandle::start(os::Fd socket) {
  std::shared_ptr<CompanionIpcHandle> channel(new CompanionIpcHandle(std::move(socket)));
  channel->writer_ = std::thread([raw = channel.get()] { raw->run_writer(); });
  return channel;
}

CompanionIpcHandle::CompanionIpcHandle(os::Fd socket) : socket_(std::move(socket)) {
  if (auto pipe = os::make_pipe(O_NONBLOCK)) {
    stop_read_ = std::move(pipe->read);
    stop_write_ = std::move(pipe->write);
  }
}

CompanionIpcHandle::~CompanionIpcHandle() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (stop_write_) (void)os::write_all(stop_write_.get(), "x");  // ends a write waiting for room
  if (writer_.joinable()) writer_.join();
}

std::shared_ptr<CompanionIpcHandle> disabled_companion_channel() { return CompanionIpcHandle::start(os::Fd()); }

std::optional<ControlEvent> CompanionIpcHandle::admit(CompanionEvent event) {
  const auto estimate = companion_ipc_estimate(event);
  if (!estimate) return refusal(event, kOnlyCompanionFrames);
  if (*estimate > kCompanionRetainedLimit) return refusal(event, kEventTooLarge);

  std::unique_lock lock(mu_);
  if (writer_done_) {
    // The writer is gone: nothing queued will ever go out.
    queue_.clear();
    state_count_ = reliable_count_ = 0;
    retained_ = in_flight_;
    return refusal(event, transfer_protocol::kFrameWriterUnavailable);
  }
  Key key{event.peer_id, event.task_id};
  if (auto reg = registry_.find(key); reg != registry_.end()) {
    if (event.generation_order < reg->second.order) return std::nullopt;
    if (event.generation_order == reg->second.order) {
      if (event.generation != reg->second.generation || retired_.contains(key)) return std::nullopt;
    } else {
      reg->second = Registered{event.generation_order, event.generation};
      retired_.erase(key);
      remove_entries(key, true, event.generation_order);
    }
  } else {
    if (event.generation_order <= evicted_floor_) return std::nullopt;
    if (registry_.size() >= kCompanionGenerationKeys) {
      if (retired_.empty()) return refusal(event, kRegistryFull);
      auto oldest = retired_.begin();
      for (auto it = retired_.begin(); it != retired_.end(); ++it) {
        if (it->second < oldest->second) oldest = it;
      }
      auto gone = registry_.find(oldest->first);
      if (gone != registry_.end()) {
        evicted_floor_ = std::max(evicted_floor_, gone->second.order);
        registry_.erase(gone);
      }
      retired_.erase(oldest);
    }
    registry_.emplace(key, Registered{event.generation_order, event.generation});
  }

  const bool state = is_state(event.frame);
  // What this frame makes obsolete: a state frame of the key still queued
  // (the desktop would show the newer one at once).
  std::uint64_t superseded = 0;
  bool supersedes = false;
  if (state) {
    // A state frame of the key waiting at the tail is replaced in place.
    for (auto it = queue_.rbegin(); it != queue_.rend() && it->state; ++it) {
      if (it->key != key) continue;
      Bytes total;
      total.add(minus(retained_, it->estimate));
      total.add(*estimate);
      if (total.total > kCompanionRetainedLimit) return refusal(event, kQueueTooLarge);
      retained_ = total.total;
      it->event = std::move(event);
      it->estimate = *estimate;
      return std::nullopt;
    }
    // One queued before a reliable frame goes, and this one takes the tail,
    // after that frame: a frame between two snapshots no longer keeps the
    // older one, nor makes the latest one refused for the bytes it holds.
    for (const Entry& e : queue_) {
      if (e.state && e.key == key) {
        superseded += e.estimate;
        supersedes = true;
      }
    }
    if (!supersedes && state_count_ >= kCompanionStateFrames) return refusal(event, kQueueFull);
  } else if (reliable_count_ >= kCompanionReliableFrames) {
    return refusal(event, kReliableFull);
  }
  Bytes total;
  total.add(minus(retained_, superseded));
  total.add(*estimate);
  if (total.total > kCompanionRetainedLimit) return refusal(event, kQueueTooLarge);
  if (supersedes) remove_entries(key, true, std::numeric_limits<std::uint64_t>::max());
  retained_ = total.total;
  ++(state ? state_count_ : reliable_count_);
  queue_.push_back(Entry{std::move(key), std::move(event), *estimate, state});
  lock.unlock();
  wake_.notify_one();
  return std::nullopt;
}

void CompanionIpcHandle::retire(const std::string& peer_id, const std::string& task_id,
                                const std::string& generation) {
  std::lock_guard lock(mu_);
  Key key{peer_id, task_id};
  auto reg = registry_.find(key);
  if (reg == registry_.end() || reg->second.generation != generation) return;
  if (retire_sequence_ < std::numeric_limits<std::uint64_t>::max()) ++retire_sequence_;
  retired_.insert_or_assign(key, retire_sequence_);
  remove_entries(key, false, std::numeric_limits<std::uint64_t>::max());
}

void CompanionIpcHandle::remove_entries(const Key& key, bool state_only, std::uint64_t below_order) {
  for (auto it = queue_.begin(); it != queue_.end();) {
    const bool match = it->key == key && (!state_only || (it->state && it->event.generation_order < below_order));
    if (!match) {
      ++it;
      continue;
    }
    retained_ = minus(retained_, it->estimate);
    auto& count = it->state ? state_count_ : reliable_count_;
    count = count > 0 ? count - 1 : 0;
    it = queue_.erase(it);
  }
}

std::size_t CompanionIpcHandle::queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

std::uint64_t CompanionIpcHandle::retained_bytes() const {
  std::lock_guard lock(mu_);
  return retained_;
}

// ---------------------------------------------------------------- the writer

bool CompanionIpcHandle::write_chunk(std::string_view chunk) {
  if (!socket_) return true;  // the discarding sink
  while (!chunk.empty()) {
    const ssize_t n = ::send(socket_.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      chunk.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    // Waits as long as the desktop needs, or until the channel goes.
    pollfd fds[2] = {{socket_.get(), POLLOUT, 0}, {stop_read_.get(), POLLIN, 0}};
    auto ready = os::poll(std::span(fds, stop_read_ ? 2 : 1), -1);
    if (!ready) return false;
    if (fds[1].revents != 0 && stop_read_) return false;
    if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) return false;
  }
  return true;
}

void CompanionIpcHandle::run_writer() {
  for (;;) {
    Entry entry;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) break;
      entry = std::move(queue_.front());
      queue_.pop_front();
      in_flight_ = entry.estimate;
      auto& count = entry.state ? state_count_ : reliable_count_;
      count = count > 0 ? count - 1 : 0;
    }
    const ControlEvent event{std::move(entry.event)};
    auto written = transfer_protocol::write_companion_frame(event, [this](std::string_view chunk) -> json::Status {
      if (write_chunk(chunk)) return {};
      return std::unexpected(json::Error{"companion IPC writer closed"});
    });
    std::lock_guard lock(mu_);
    retained_ = minus(retained_, in_flight_);
    in_flight_ = 0;
    if (!written) {
      // The frame is lost and so is the channel: later events are refused.
      writer_done_ = true;
      break;
    }
  }
  socket_.reset();
}

// ---------------------------------------------------------------- the descriptor

std::expected<os::Fd, std::string> open_companion_fd(std::string_view value) {
  auto number = os::parse_signed(value, INT32_MIN, INT32_MAX);
  if (!number) return std::unexpected(fmt::format("invalid {}: {}", kVariable, number.error()));
  if (*number < 0) return std::unexpected(fmt::format("invalid {}: {} is not a descriptor", kVariable, *number));
  os::Fd fd(static_cast<int>(*number));
  int type = 0;
  socklen_t size = sizeof type;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_TYPE, &type, &size) != 0) {
    const int error = errno;
    (void)fd.release();  // not ours to close when it is no descriptor at all
    if (error != EBADF) fd.reset(static_cast<int>(*number));
    return std::unexpected(fmt::format("{} {}: {}", kVariable, *number, os::Error{error}.text()));
  }
  if (type != SOCK_STREAM) {
    return std::unexpected(fmt::format("{} {}: not a stream socket", kVariable, *number));
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0 ||
      ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0) {
    return std::unexpected(fmt::format("{} {}: {}", kVariable, *number, os::Error{errno}.text()));
  }
  return fd;
}

}  // namespace orvel::transfer_control
