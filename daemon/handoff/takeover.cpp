#include "daemon/handoff/takeover.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <algorithm>
#include <limits>
#include <utility>
#include <span>
#include <thread>

#include "daemon/audit.h"
#include "daemon/handoff/fd_passing.h"
#include "daemon/log.h"
#include "daemon/proc/pidfd.h"
#include "daemon/proc/verified_signal.h"
#include "daemon/protocol/protocol.h"
#include "daemon/server/peer.h"
#include "json/read.h"
#include "os/error.h"
#include "os/number.h"
#include "os/fd.h"
#include "os/utf8.h"

namespace orvel::daemon {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using handoff::Mode;
using handoff::mode_name;
using handoff::mode_version;

constexpr const char* kAckDelayHook = "ORVEL_TEST_HANDOFF_ACK_DELAY_MS";
constexpr const char* kReplyTimeoutHook = "ORVEL_TEST_HANDOFF_REPLY_TIMEOUT_MS";
constexpr const char* kAckVersionHook = "ORVEL_TEST_HANDOFF_ACK_VERSION";
constexpr const char* kStopAfterRequestHook = "ORVEL_TEST_HANDOFF_STOP_AFTER_REQUEST";
// The reply read 64 KiB at a time, each after a pause of this many ms: a
// successor slowed down by a busy machine.
constexpr const char* kSlowReadHook = "ORVEL_TEST_HANDOFF_SLOW_READ_MS";
constexpr std::size_t kSlowReadChunk = 64 << 10;

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Digits with one optional leading "+", within 2..2147483647.
std::optional<std::int32_t> parse_pid(std::string_view text) {
  const auto pid = os::parse_unsigned(text, INT32_MAX);
  if (!pid || *pid < 2) return std::nullopt;
  return static_cast<std::int32_t>(*pid);
}

// Whether a process is an orvel-daemon: its executable's file name (an
// upgrade in place leaves " (deleted)" behind it) starts with "orvel-daemon".
bool is_daemon_process(std::int32_t pid) {
  const auto exe = proc::read_process_exe(pid);
  if (!exe) return false;
  std::string name = exe->filename().string();
  if (name.ends_with(" (deleted)")) name.resize(name.size() - 10);
  return name.starts_with("orvel-daemon");
}

bool make_address(const std::string& path, sockaddr_un& addr) {
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// Whether something accepts connections at the socket path (without blocking).
std::optional<std::string> socket_problem(const std::string& path) {
  sockaddr_un addr;
  if (!make_address(path, addr)) return "socket path too long";
  const os::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return os::error_text(errno);
  const int rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int err = errno;
  // A full backlog (EAGAIN) still means a live listener.
  if (rc == 0 || err == EAGAIN || err == EINPROGRESS) return std::nullopt;
  return os::error_text(err);
}

// Faults a line's memory in ahead of its reads, on threads of their own: the
// first touch of a fresh page (the kernel clears it) costs several times the
// copy of the bytes into it, and the reader is what the old daemon waits for.
// The pages between the reader's tail and `until` are asked for, 2 MiB at a
// time, without writing a byte of the line.
class Prefault {
 public:
  explicit Prefault(char* base) : base_(base) {
    const std::size_t count = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 4, 1, 3);
    try {
      for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
      // Fewer helpers (none at worst): the reader faults its pages itself.
    }
  }
  Prefault(const Prefault&) = delete;
  Prefault& operator=(const Prefault&) = delete;
  ~Prefault() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }

  // The reader is at `tail`; the pages up to `until` (all writable) are wanted.
  void want(std::size_t tail, std::size_t until) {
    {
      std::lock_guard lock(mutex_);
      next_ = std::max(next_, tail / kStep * kStep);
      until_ = std::max(until_, until);
      if (next_ >= until_) return;
    }
    wake_.notify_all();
  }

 private:
  static constexpr std::size_t kStep = std::size_t(2) << 20;

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || next_ < until_; });
      if (stopping_) return;
      const std::size_t from = next_;
      const std::size_t size = std::min(kStep, until_ - from);
      next_ = from + size;
      lock.unlock();
      const bool done = ::madvise(base_ + from, size, MADV_POPULATE_WRITE) == 0;
      lock.lock();
      // A kernel without it (or out of memory): the reader faults the pages.
      if (!done && errno != EINTR) until_ = 0;
    }
  }

  char* const base_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::size_t next_ = 0;   // under mutex_: the first page no helper has taken
  std::size_t until_ = 0;  // under mutex_
  bool stopping_ = false;  // under mutex_
  std::vector<std::thread> threads_;
};

// The bytes of one line in anonymous memory that grows in place, in address
// space reserved up front (nothing is committed until it is used), and asks
// for huge pages: a line of whole screens is written once, into memory that
// faults in 2 MiB at a time, and what was read stays where it is while the
// records in it are being read. A long line's pages are faulted in ahead of
// its reads (Prefault).
class LineBytes {
 public:
  LineBytes() = default;
  LineBytes(const LineBytes&) = delete;
  LineBytes& operator=(const LineBytes&) = delete;
  LineBytes(LineBytes&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        capacity_(std::exchange(o.capacity_, 0)),
        reserved_(std::exchange(o.reserved_, 0)),
        prefault_(std::move(o.prefault_)) {}
  LineBytes& operator=(LineBytes&& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(capacity_, o.capacity_);
    std::swap(reserved_, o.reserved_);
    std::swap(prefault_, o.prefault_);
    return *this;
  }
  ~LineBytes() {
    prefault_.reset();  // its helpers touch the memory
    if (data_ != nullptr) ::munmap(data_, reserved_);
  }

  // Room for at least `more` bytes after the line so far; false without memory.
  bool make_room(std::size_t more) {
    if (capacity_ - size_ >= more) return true;
    for (std::size_t reserve = kReserve; data_ == nullptr && reserve >= kFirstCapacity; reserve /= 4) {
      void* at = ::mmap(nullptr, reserve, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (at != MAP_FAILED) {
        data_ = static_cast<char*>(at);
        reserved_ = reserve;
      }
    }
    if (data_ == nullptr) return false;
    const std::size_t wanted = std::min(reserved_, std::max({size_ + more, 2 * capacity_, kFirstCapacity}));
    if (wanted < size_ + more) {
      errno = ENOMEM;
      return false;
    }
    if (::mprotect(data_ + capacity_, wanted - capacity_, PROT_READ | PROT_WRITE) != 0) return false;
    (void)::madvise(data_ + capacity_, wanted - capacity_, MADV_HUGEPAGE);
    // A line past its first room is a long one: its next pages are faulted
    // in ahead of the reads.
    if (capacity_ > 0 && !prefault_) {
      try {
        prefault_ = std::make_unique<Prefault>(data_);
      } catch (const std::system_error&) {
      }
    }
    capacity_ = wanted;
    want_ahead();
    return true;
  }
  char* tail() { return data_ + size_; }
  std::size_t room() const { return capacity_ - size_; }
  void add(std::size_t n) {
    size_ += n;
    want_ahead();
  }
  void drop_last() { --size_; }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {data_, size_}; }
  // The line is whole: no more pages are wanted.
  void complete() { prefault_.reset(); }

 private:
  static constexpr std::size_t kFirstCapacity = std::size_t(4) << 20;
  static constexpr std::size_t kReserve = std::size_t(1) << 40;

  // A quarter of what came so far ahead of the tail (8 MiB at least): what
  // a stream of screens brings while the helpers fault it, and little left
  // unused when the line ends.
  void want_ahead() {
    if (prefault_) prefault_->want(size_, std::min(capacity_, size_ + std::max(2 * kFirstCapacity, size_ / 4)));
  }

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t reserved_ = 0;
  std::unique_ptr<Prefault> prefault_;
};

// One line of the connection. Reads never take a byte past the line's end (a
// peek finds it first), so descriptors that follow the line stay unread.
struct LineRead {
  enum class Kind { Line, End, Timeout, Error } kind = Kind::End;
  LineBytes line;     // Line: without the "\n"
  std::string error;  // Error: what went wrong
  std::string_view text() const { return line.view(); }
};

// `arrived` sees the line so far after each read that did not end it.
LineRead read_line(int fd, Clock::time_point deadline, const std::function<void(std::string_view)>& arrived = {},
                   std::optional<std::chrono::milliseconds> slow = std::nullopt) {
  // The records may be as long as they come: no bound of the reader's own.
  // Bytes are peeked and then read into their place in the line, so a line of
  // whole screens is not copied on its way in.
  constexpr std::size_t kChunk = 1 << 20;
  // A failure keeps what came: records in it may still be being read.
  LineRead read;
  const auto failure = [&read](LineRead::Kind kind, std::string error) {
    read.kind = kind;
    read.error = std::move(error);
    read.line.complete();
    return std::move(read);
  };
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return failure(LineRead::Kind::Timeout, {});
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) return failure(LineRead::Kind::Error, os::error_text(errno));
    if (ready <= 0) continue;
    if (!read.line.make_room(kChunk)) return failure(LineRead::Kind::Error, os::error_text(errno));
    char* tail = read.line.tail();
    std::size_t room = read.line.room();
    if (slow) {
      std::this_thread::sleep_for(*slow);
      room = std::min(room, kSlowReadChunk);
    }
    const ssize_t peeked = ::recv(fd, tail, room, MSG_PEEK | MSG_DONTWAIT);
    if (peeked < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return failure(LineRead::Kind::Error, os::error_text(errno));
    }
    if (peeked == 0) {
      // End of stream: what came is the last line.
      if (read.line.size() > 0) read.kind = LineRead::Kind::Line;
      read.line.complete();
      return read;
    }
    const auto* newline = static_cast<const char*>(std::memchr(tail, '\n', static_cast<std::size_t>(peeked)));
    const std::size_t take = newline ? static_cast<std::size_t>(newline - tail) + 1 : static_cast<std::size_t>(peeked);
    // The peeked bytes are queued already: this read does not wait.
    for (std::size_t done = 0; done < take;) {
      const auto n = os::read_some(fd, std::span(tail + done, take - done));
      if (!n) return failure(LineRead::Kind::Error, n.error().text());
      if (*n == 0) return failure(LineRead::Kind::Error, "connection closed");
      done += *n;
    }
    read.line.add(take);
    if (newline) {
      read.line.drop_last();
      read.kind = LineRead::Kind::Line;
      read.line.complete();
      return read;
    }
    if (arrived) arrived(read.line.view());
  }
}

// (SIGPIPE is ignored from the daemon's first step: a closed peer is EPIPE.)
std::optional<std::string> write_line(int fd, std::string text) {
  text.push_back('\n');
  if (auto written = os::write_all(fd, text); !written) return written.error().text();
  return std::nullopt;
}

std::string fd_list(const std::vector<os::Fd>& fds) {
  std::string out = "[";
  for (std::size_t i = 0; i < fds.size(); ++i) out += fmt::format("{}{}", i ? ", " : "", fds[i].get());
  return out + "]";
}

std::string duration_text(std::chrono::milliseconds d) {
  return d.count() % 1000 == 0 ? fmt::format("{}s", d.count() / 1000) : fmt::format("{}ms", d.count());
}

HandoffFailure other(std::string text, bool retained = true) {
  return {HandoffResponseError::other(std::move(text)), retained};
}

// What came while waiting for the old daemon to let go of the connection.
enum class Drain { Released, TimedOut, RolledBack };

// Reads and ignores lines until end of stream or a read error. An Error line
// means the old daemon did not take the acknowledgement (it had rolled back and
// treats it as an ordinary command): `rollback` gets its message. A
// ShuttingDown line says that it committed: `committed` runs (once).
Drain drain_until_release(int fd, Clock::time_point deadline, std::string& rollback,
                          const std::function<void()>& committed = {}) {
  bool told = false;
  for (;;) {
    auto line = read_line(fd, deadline);
    if (line.kind == LineRead::Kind::Timeout) return Drain::TimedOut;
    if (line.kind != LineRead::Kind::Line) return Drain::Released;
    const auto trimmed = trim(line.text());
    if (auto event = json_deserialize_event(trimmed); event) {
      if (auto* error = std::get_if<Event::Error>(&event->value)) {
        rollback = error->message;
        return Drain::RolledBack;
      }
      if (std::holds_alternative<Event::ShuttingDown>(event->value) && committed && !std::exchange(told, true)) {
        // The time taken here is this daemon's, not counted against the old one.
        const auto began = Clock::now();
        committed();
        deadline += Clock::now() - began;
        continue;
      }
    }
    log_debug(log_target::handoff, "[handoff] ignoring message while waiting for old daemon release: {}", trimmed);
  }
}

// Once the old daemon has committed: the handed sessions' recovery files go
// in place now, and it is told so (a second HandoffAdopted), so that it
// leaves them to this daemon rather than writing them out again.
void place_recovery_files(int fd, ReleaseWork* release_work, std::uint32_t version) {
  if (release_work == nullptr || !release_work->place_files()) return;
  if (auto failed = write_line(fd, command_to_json_string(Command{Command::HandoffAdopted{version}}))) {
    log_warn(log_target::handoff, "[handoff] could not tell the old daemon its recovery files are in place: {}",
             *failed);
  }
}

std::optional<std::string> await_old_daemon_release(int fd, PinnedHandoffPeer& peer, const ExchangeLimits& limits,
                                                    bool& rolled_back, ReleaseWork* release_work = nullptr,
                                                    std::uint32_t version = 0) {
  std::string message;
  auto drained = drain_until_release(fd, Clock::now() + limits.grace, message,
                                     [&] { place_recovery_files(fd, release_work, version); });
  if (drained == Drain::Released) return std::nullopt;
  if (drained == Drain::RolledBack) {
    rolled_back = true;
    return fmt::format("old daemon pid {} rolled the handoff back before taking the acknowledgement: {}", peer.pid,
                       message);
  }
  log_warn(log_target::handoff, "[handoff] old daemon (pid={}) did not close the handoff connection after {}",
           peer.pid, duration_text(limits.grace));
  const proc::PinnedProcess target{peer.start_identity, peer.pid, peer.authenticated};
  if (!proc::kill_verified(target)) {
    return fmt::format(
        "old daemon pid {} did not release transferred descriptors and its authenticated identity could not be "
        "pinned for termination",
        peer.pid);
  }
  drained = drain_until_release(fd, Clock::now() + limits.post_kill, message);
  if (drained == Drain::Released) return std::nullopt;
  return fmt::format("old daemon pid {} did not close the handoff connection after verified termination", peer.pid);
}

void apply_ack_delay_hook() {
  if (const auto ms = handoff::test_hook_value(kAckDelayHook)) {
    log_warn(log_target::handoff, "[handoff] TEST HOOK: delaying adoption acknowledgement by {}ms", *ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(*ms));
  }
}

bool gone(const PinnedHandoffPeer& peer) {
  if (peer.start_identity) {
    const auto info = proc::read_process_info(peer.pid);
    return !info || info->start != *peer.start_identity || info->is_zombie;
  }
  return ::kill(peer.pid, 0) != 0;
}

}  // namespace

PidFileReading read_pid_file(const std::string& pid_path) {
  const auto fd = os::open(pid_path, O_RDONLY);
  if (!fd) return {std::nullopt, "no_pid_file", std::strerror(fd.error().code)};
  std::string content;
  char buf[256];
  for (;;) {
    const auto n = os::read_some(fd->get(), buf);
    if (!n) return {std::nullopt, "no_pid_file", std::strerror(n.error().code)};
    if (*n == 0) break;
    content.append(buf, *n);
    if (content.size() > 4096) break;
  }
  if (!os::is_valid_utf8(content)) {
    return {std::nullopt, "no_pid_file", "stream did not contain valid UTF-8"};
  }
  const auto trimmed = trim(content);
  if (auto pid = parse_pid(trimmed)) return {pid, {}, {}};
  return {std::nullopt, "invalid_pid_file", std::string(trimmed)};
}

std::optional<std::string> verify_handoff_peer(const std::optional<proc::StartIdentity>& pinned, std::int32_t pid,
                                               std::string_view step) {
  if (!pinned) return fmt::format("handoff peer {} has no pinned start identity at {}; refusing handoff", pid, step);
  const auto info = proc::read_process_info(pid);
  if (info && info->start == *pinned) return std::nullopt;
  return fmt::format("handoff peer {} no longer matches its pinned start identity {} at {}; refusing handoff", pid,
                     proc::format_identity(*pinned), step);
}

std::expected<HandoffTransfer, HandoffFailure> request_handoff(std::optional<proc::StartIdentity> pinned,
                                                               const std::string& socket_path,
                                                               std::int32_t expected_pid, Mode mode,
                                                               const handoff::PtyForkLock& fork_lock,
                                                               const ExchangeLimits& limits, ReleaseWork* release_work) {
  sockaddr_un addr;
  const bool addressable = make_address(socket_path, addr);
  os::Fd conn(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!conn || !addressable ||
      ::connect(conn.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const std::string why = addressable ? os::error_text(errno) : "socket path too long";
    return std::unexpected(other(fmt::format("failed to connect to old daemon at {}: {}", socket_path, why)));
  }
  const auto cred = peer_credentials(conn.get());
  if (!cred || cred->pid <= 1) {
    return std::unexpected(other("could not read the handoff peer's credentials; refusing handoff"));
  }
  if (cred->pid != expected_pid) {
    return std::unexpected(other(fmt::format("socket peer pid {} does not match daemon.pid {}; refusing handoff",
                                             cred->pid, expected_pid)));
  }
  if (auto refused = verify_handoff_peer(pinned, expected_pid, "connect")) return std::unexpected(other(*refused));
  HandoffTransfer transfer;
  transfer.peer = {pinned, expected_pid, true};
  // The reply carries whole screens: a larger receive buffer saves most of the
  // round trips with the old daemon's writer (the kernel caps the size).
  const int receive_buffer = 4 << 20;
  (void)::setsockopt(conn.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  log_info(log_target::handoff, "[handoff] connected to old daemon (peer_pid={})", cred->pid);

  const std::uint32_t version = mode_version(mode);
  if (auto failed = write_line(conn.get(), command_to_json_string(Command{Command::Handoff{version}}))) {
    return std::unexpected(other(fmt::format("failed to send handoff command: {}", *failed)));
  }
  log_info(log_target::handoff, "[handoff] sent Handoff command (mode={}, version={})", mode_name(mode), version);
  if (handoff::test_hook_value(kStopAfterRequestHook)) {
    log_warn(log_target::handoff, "[handoff] TEST HOOK: stopping before reading the reply");
    ::raise(SIGSTOP);
  }

  // The records are read while the line arrives, on threads of their own: the
  // old daemon writes each as soon as it has it. The line outlives their reading.
  LineRead reply;
  HandoffResponseReader response;
  std::optional<std::chrono::milliseconds> slow;
  if (const auto ms = handoff::test_hook_value(kSlowReadHook)) {
    log_warn(log_target::handoff, "[handoff] TEST HOOK: reading the reply {} bytes every {}ms", kSlowReadChunk, *ms);
    slow = std::chrono::milliseconds(*ms);
  }
  reply = read_line(conn.get(), Clock::now() + limits.reply,
                    [&response](std::string_view so_far) { response.feed(so_far); }, slow);
  if (reply.kind == LineRead::Kind::Timeout) return std::unexpected(HandoffFailure{HandoffResponseError::timeout()});
  if (reply.kind == LineRead::Kind::Error) {
    return std::unexpected(other(fmt::format("error reading handoff response: {}", reply.error)));
  }
  const auto trimmed = trim(reply.text());
  auto records = response.finish(trimmed);
  if (!records) {
    log_info(log_target::handoff, "[handoff] received response: {}", trimmed);
    return std::unexpected(HandoffFailure{std::move(records.error())});
  }
  // Never the line itself: it carries agent environments, drafts and screens.
  log_info(log_target::handoff, "[handoff] received response: HandoffReady with {}, {} bytes",
           handoff::summarize_records(*records), trimmed.size());
  transfer.sessions = std::move(*records);
  if (mode == Mode::LegacyV2) {
    for (const HandoffSession& r : transfer.sessions) {
      if (r.operator_input_only) {
        return std::unexpected(
            HandoffFailure{HandoffResponseError::refused(std::string(handoff::kLegacyV2ProtectedRefusal))});
      }
    }
  }
  if (auto bad = handoff::check_agent_fd_counts(transfer.sessions)) {
    return std::unexpected(HandoffFailure{HandoffResponseError::lost(*bad, transfer.sessions)});
  }
  const std::size_t expected = handoff::expected_fd_count(transfer.sessions);
  if (expected > 0) {
    log_info(log_target::handoff, "[handoff] receiving {} fds via SCM_RIGHTS (raw_fd={})", expected, conn.get());
    auto fds = handoff::receive_handoff_fds(conn.get(), expected, fork_lock);
    if (!fds) {
      return std::unexpected(HandoffFailure{HandoffResponseError::lost(
          fmt::format("failed to receive session fds: {}", fds.error().text), transfer.sessions)});
    }
    transfer.fds = std::move(*fds);
  }
  // From here on a failure drops the received descriptors (their owners close them).
  if (auto refused = verify_handoff_peer(pinned, expected_pid, expected > 0 ? "descriptor ack" : "metadata ack")) {
    return std::unexpected(other(*refused));
  }
  apply_ack_delay_hook();
  const std::uint32_t ack_version =
      static_cast<std::uint32_t>(handoff::test_hook_value(kAckVersionHook).value_or(version));
  if (auto failed = write_line(conn.get(), command_to_json_string(Command{Command::HandoffAdopted{ack_version}}))) {
    return std::unexpected(other(fmt::format("failed to send handoff ack: {}", *failed)));
  }
  // The old daemon may have committed from here on.
  if (release_work != nullptr) release_work->start(transfer.sessions, response.written_vts());
  bool rolled_back = false;
  const auto failed =
      await_old_daemon_release(conn.get(), transfer.peer, limits, rolled_back, release_work, ack_version);
  if (release_work != nullptr) release_work->finish();
  if (failed) {
    if (rolled_back) return std::unexpected(other(*failed));
    return std::unexpected(HandoffFailure{HandoffResponseError::lost(*failed, transfer.sessions), false});
  }
  return transfer;
}

TakeoverOutcome take_over_predecessor(const std::string& pid_path, const std::string& socket_path,
                                      const handoff::PtyForkLock& fork_lock, ReleaseWork* release_work) {
  log_info(log_target::handoff, "[handoff] checking for old daemon: pid_path={}, socket_path={}",
           pid_path, socket_path);
  audit("event=handoff_check pid_file={} socket={}", pid_path, socket_path);
  TakeoverOutcome outcome;
  const auto reading = read_pid_file(pid_path);
  if (!reading.pid) {
    if (reading.skip_reason == "no_pid_file") {
      log_info(log_target::handoff, "[handoff] no pid file: {}", reading.detail);
      audit("event=handoff_skipped reason=no_pid_file error={}", reading.detail);
    } else {
      const std::string shown = json::debug_quote(reading.detail);
      log_info(log_target::handoff, "[handoff] pid file has invalid content: {}", shown);
      audit("event=handoff_skipped reason=invalid_pid_file content={}", shown);
    }
    return outcome;
  }
  const std::int32_t pid = *reading.pid;
  const auto info = proc::read_process_info(pid);
  if (!info || info->is_zombie) {
    const std::string observed = info ? fmt::format("Some({})", proc::debug_text(*info)) : "None";
    log_info(log_target::handoff, "[handoff] pid file contains {} but process is not running (observed {})",
             pid, observed);
    audit("event=handoff_skipped reason=incumbent_not_running old_pid={} observed={}", pid, observed);
    return outcome;
  }
  // A reused pid or a dead daemon's socket must not hold start-up hostage.
  std::string stale;
  if (!is_daemon_process(pid)) {
    stale = "not_an_orvel_daemon";
  } else if (auto problem = socket_problem(socket_path)) {
    stale = fmt::format("socket_unavailable error={}", json::debug_quote(*problem));
  }
  if (!stale.empty()) {
    log_info(log_target::handoff, "[handoff] pid file names {} but it is no serving daemon ({}); ignoring it",
             pid, stale);
    audit("event=handoff_skipped reason=stale_pid_file old_pid={} detail={}", pid, stale);
    return outcome;
  }
  outcome.predecessor = PinnedHandoffPeer{info->start, pid, false};
  log_info(log_target::handoff, "[handoff] old daemon detected (pid={}), connecting to {}", pid, socket_path);
  ExchangeLimits limits;
  if (const auto ms = handoff::test_hook_value(kReplyTimeoutHook)) limits.reply = std::chrono::milliseconds(*ms);
  audit("event=handoff_attempt old_pid={} mode=transactional-v3 timeout_ms={}", pid, limits.reply.count());

  // Refuses start-up; the records of a Lost failure are named lost.
  const auto refuse = [&](Mode mode, const HandoffFailure& failure, std::string refusal) {
    const std::string reason = failure.error.display();
    outcome.lost_sessions = handoff::lost_session_errors(failure.error);
    if (failure.incumbent_retained) {
      audit("event=handoff_aborted old_pid={} mode={} reason={} incumbent_retained=true", pid, mode_name(mode),
            reason);
    } else {
      audit("event=handoff_aborted old_pid={} mode={} reason={} incumbent_retained=false kind=Lost "
            "lost_sessions={}",
            pid, mode_name(mode), reason, Uncapped{handoff::record_ids(failure.error.sessions)});
    }
    for (const auto& [id, text] : outcome.lost_sessions) {
      log_error(log_target::handoff, "[handoff] session {}: {}", json::debug_quote(id), text);
    }
    outcome.mode = mode;
    outcome.refusal = std::move(refusal);
  };

  Mode mode = Mode::TransactionalV3;
  auto transfer = request_handoff(info->start, socket_path, pid, mode, fork_lock, limits, release_work);
  if (!transfer) {
    const HandoffFailure& failure = transfer.error();
    log_info(log_target::handoff, "[handoff] mode {} (version {}) failed: {}", mode_name(mode), mode_version(mode),
             failure.error.display());
    if (failure.error.kind != HandoffResponseError::Kind::VersionMismatch) {
      log_info(log_target::handoff, "[handoff] not attempting legacy fallback after ambiguous {} failure",
               mode_name(mode));
      refuse(mode, failure,
             fmt::format("old daemon pid {} is alive but handoff failed ambiguously: {}", pid, failure.error.display()));
      return outcome;
    }
    log_warn(log_target::handoff,
             "[handoff] selected legacy-v2 mode; stable sessions will transfer, but concurrent Spawn/Kill is outside "
             "a provable snapshot boundary");
    mode = Mode::LegacyV2;
    transfer = request_handoff(info->start, socket_path, pid, mode, fork_lock, limits, release_work);
    if (!transfer) {
      log_info(log_target::handoff, "[handoff] legacy mode {} also failed: {}", mode_name(mode),
               transfer.error().error.display());
      refuse(mode, transfer.error(),
             fmt::format("old daemon pid {} is alive but legacy handoff failed: {}", pid,
                         transfer.error().error.display()));
      return outcome;
    }
    log_info(log_target::handoff, "[handoff] legacy fallback accepted (mode={}, version={})", mode_name(mode),
             mode_version(mode));
  }
  outcome.mode = mode;
  outcome.predecessor = transfer->peer;
  auto& sessions = transfer->sessions;
  auto& fds = transfer->fds;
  if (sessions.empty()) {
    log_info(log_target::handoff, "[handoff] no sessions to adopt");
    audit("event=handoff_adopted old_pid={} mode={} sessions=[]", pid, mode_name(mode));
    return outcome;
  }
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    log_info(log_target::handoff, "[handoff] session {}/{}: id={}, pid={}, cwd={}", i + 1, sessions.size(),
             sessions[i].session_id, sessions[i].pid, sessions[i].cwd);
  }
  log_info(log_target::handoff, "[handoff] received {} fds using mode {} (version {}): {}", fds.size(),
           mode_name(mode), mode_version(mode), fd_list(fds));
  const std::size_t expected = handoff::expected_fd_count(sessions);
  if (fds.size() != expected) {
    log_info(log_target::handoff, "[handoff] fd count mismatch: got {}, expected {}", fds.size(), expected);
    const std::string reason =
        fmt::format("fd count mismatch during handoff: expected {}, got {}", expected, fds.size());
    for (const HandoffSession& r : sessions) outcome.lost_sessions.emplace(r.session_id, handoff::handoff_lost_error(reason));
    audit("event=handoff_aborted old_pid={} mode={} reason=fd_count_mismatch expected_fds={} received_fds={} "
          "affected_sessions={} incumbent_retained=true",
          pid, mode_name(mode), expected, fds.size(), Uncapped{handoff::record_ids(sessions)});
    outcome.refusal = fmt::format("old daemon pid {} sent an invalid handoff fd count", pid);
    return outcome;
  }
  std::size_t next = 0;
  std::vector<std::string> adopted_ids;
  for (std::size_t position = 0; position < sessions.size(); ++position) {
    HandoffSession& r = sessions[position];
    if (r.kind == SessionKind::Agent) {
      AdoptedAgentSession agent;
      for (std::size_t i = 0; i < r.agent_fd_count && next < fds.size(); ++i) agent.fds.push_back(std::move(fds[next++]));
      log_info(log_target::handoff, "[handoff] adopting agent session {} (child_pid={}, fds={})", r.session_id, r.pid,
               fd_list(agent.fds));
      agent.record = std::move(r);
      outcome.agent_sessions.push_back(std::move(agent));
      continue;
    }
    if (next >= fds.size()) {
      log_error(log_target::handoff, "[handoff] ran out of fds adopting {}", r.session_id);
      break;
    }
    AdoptedPtySession pty;
    pty.position = position;
    pty.master = std::move(fds[next++]);
    const auto child = static_cast<std::int32_t>(r.pid);
    pty.alive = child >= 2 && ::kill(child, 0) == 0;
    log_info(log_target::handoff,
             "[handoff] adopting session {} (fd={}, child_pid={}, alive={}, rows={}, cols={}, snapshot={})",
             r.session_id, pty.master.get(), r.pid, pty.alive, r.rows, r.cols, r.snapshot.has_value());
    pty.record = std::move(r);
    outcome.pty_sessions.push_back(std::move(pty));
  }
  for (const auto& p : outcome.pty_sessions) adopted_ids.push_back(p.record.session_id);
  for (const auto& a : outcome.agent_sessions) adopted_ids.push_back(a.record.session_id);
  log_info(log_target::handoff, "[handoff] complete, adopted {} pty + {} agent sessions", outcome.pty_sessions.size(),
           outcome.agent_sessions.size());
  audit("event=handoff_adopted old_pid={} mode={} sessions={}", pid, mode_name(mode), Uncapped{quoted_id_list(adopted_ids)});
  return outcome;
}

bool wait_for_predecessor_release(const PinnedHandoffPeer& peer) {
  // The process ends a moment after its connection does: its exit wakes the
  // wait through a pidfd (the checks still come every `step`).
  const os::Fd exit_fd(proc::pidfd_open(peer.pid));
  const auto poll_until = [&](std::chrono::milliseconds limit, std::chrono::milliseconds step) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (gone(peer)) return true;
      const auto now = Clock::now();
      if (now >= deadline) return false;
      const auto wait = std::min<Clock::duration>(step, deadline - now);
      if (exit_fd) {
        pollfd p{exit_fd.get(), POLLIN, 0};
        (void)::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
      } else {
        std::this_thread::sleep_for(wait);
      }
    }
  };
  if (!poll_until(5s, 50ms)) {
    const auto info = peer.start_identity ? proc::read_process_info(peer.pid) : std::nullopt;
    const bool intact = info && info->start == *peer.start_identity && !info->is_zombie;
    if (!intact || !peer.authenticated) {
      log_warn(log_target::startup,
               "[handoff] old daemon (pid={}) overstayed but cannot be authenticated (authenticated={}, "
               "identity_intact={}); refusing to signal and proceeding",
               peer.pid, peer.authenticated, intact);
    } else {
      log_warn(log_target::startup, "[handoff] old daemon (pid={}) still alive after 5s; killing it before adopting "
               "sessions", peer.pid);
      if (!proc::kill_verified({peer.start_identity, peer.pid, peer.authenticated})) {
        log_warn(log_target::startup,
                 "[handoff] refused to kill old daemon (pid={}): identity could not be pinned across the signal "
                 "window",
                 peer.pid);
      }
      (void)poll_until(2s, 20ms);
    }
  }
  if (gone(peer)) return true;
  log_error(log_target::startup, "[handoff] old daemon (pid={}) still owns adopted sessions; refusing to publish",
            peer.pid);
  audit("event=startup_aborted phase=release_barrier old_pid={} reason=incumbent_still_owns_sessions", peer.pid);
  return false;
}

}  // namespace orvel::daemon
