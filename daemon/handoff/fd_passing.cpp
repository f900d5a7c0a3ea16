#include "daemon/handoff/fd_passing.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "os/error.h"

namespace orvel::daemon::handoff {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kSendDeadline = 10s;
constexpr auto kReceiveDeadline = 2s;
constexpr auto kRetryPause = 5ms;
constexpr std::size_t kHeader = 16;  // CMSG_LEN(0) on Linux x86-64 and aarch64

IoError invalid_data(std::string text) { return {IoError::Kind::InvalidData, 0, std::move(text)}; }

std::size_t align8(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

}  // namespace

IoError IoError::from_errno(int error) {
  Kind kind = Kind::Other;
  if (error == EAGAIN || error == EWOULDBLOCK) kind = Kind::WouldBlock;
  else if (error == EPIPE || error == ECONNRESET) kind = Kind::BrokenPipe;
  else if (error == EINVAL || error == EBADF) kind = Kind::InvalidInput;
  return {kind, error, os::error_text(error)};
}

std::string_view IoError::kind_name() const {
  switch (kind) {
    case Kind::WouldBlock: return "WouldBlock";
    case Kind::InvalidInput: return "InvalidInput";
    case Kind::InvalidData: return "InvalidData";
    case Kind::UnexpectedEof: return "UnexpectedEof";
    case Kind::BrokenPipe: return "BrokenPipe";
    case Kind::Other: break;
  }
  return "Other";
}

std::optional<IoError> send_handoff_fds(int socket_fd, std::span<const int> fds) {
  if (fds.empty()) return std::nullopt;
  for (const int fd : fds) {
    if (::fcntl(fd, F_GETFD) < 0) {
      return IoError{IoError::Kind::InvalidInput, 0, fmt::format("invalid file descriptor: {}", fd)};
    }
  }
  const std::size_t payload = 4 * fds.size();
  std::vector<char> control(CMSG_SPACE(payload), 0);
  char byte = 0;
  iovec iov{&byte, 1};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  cmsghdr* header = CMSG_FIRSTHDR(&msg);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(payload);
  std::memcpy(CMSG_DATA(header), fds.data(), payload);

  const auto deadline = Clock::now() + kSendDeadline;
  for (;;) {
    // MSG_NOSIGNAL: a closed peer is an error to report, not a SIGPIPE.
    if (::sendmsg(socket_fd, &msg, MSG_NOSIGNAL) >= 0) return std::nullopt;
    const int error = errno;
    const bool retryable = error == EINTR || error == EAGAIN || error == EWOULDBLOCK || error == ENOMEM ||
                           error == ENOBUFS || error == EMSGSIZE;
    if (!retryable || Clock::now() >= deadline) return IoError::from_errno(error);
    std::this_thread::sleep_for(kRetryPause);
  }
}

std::expected<std::vector<os::Fd>, IoError> receive_handoff_fds(int socket_fd, std::size_t expected,
                                                                const PtyForkLock& fork_lock) {
  std::vector<os::Fd> fds;
  if (expected == 0) return fds;
  std::vector<char> control(CMSG_SPACE(4 * expected), 0);
  char byte = 0;
  iovec iov{&byte, 1};
  msghdr msg{};
  const auto lock = fork_lock();

  const auto deadline = Clock::now() + kReceiveDeadline;
  ssize_t received = 0;
  for (;;) {
    msg = msghdr{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    received = ::recvmsg(socket_fd, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (received >= 0) break;
    const int error = errno;
    if (error == EINTR) continue;
    if ((error != EAGAIN && error != EWOULDBLOCK) || Clock::now() >= deadline) {
      return std::unexpected(IoError::from_errno(error));
    }
    std::this_thread::sleep_for(kRetryPause);
  }
  if (received == 0) return std::unexpected(IoError{IoError::Kind::UnexpectedEof, 0, "connection closed"});

  const bool truncated = (msg.msg_flags & MSG_CTRUNC) != 0;
  std::optional<std::string> remembered;
  std::optional<std::size_t> bad_length;
  const std::size_t total = msg.msg_controllen;
  std::size_t offset = 0;
  while (total >= kHeader && total - offset >= kHeader) {
    cmsghdr header;
    std::memcpy(&header, control.data() + offset, sizeof header);
    const std::size_t length = header.cmsg_len;
    if (length < kHeader || length > total - offset) {
      bad_length = length;
      break;
    }
    const std::size_t bytes = length - kHeader;
    if (header.cmsg_level == SOL_SOCKET && header.cmsg_type == SCM_RIGHTS) {
      if (bytes % 4 == 0) {
        for (std::size_t i = 0; i < bytes; i += 4) {
          int fd;
          std::memcpy(&fd, control.data() + offset + kHeader + i, 4);
          fds.emplace_back(fd);
        }
      } else if (!remembered) {
        remembered = fmt::format("SCM_RIGHTS payload of {} bytes is not a whole number of fds", bytes);
      }
    } else if (!remembered) {
      remembered = fmt::format("unexpected control message: level={}, type={}", header.cmsg_level,
                               header.cmsg_type);
    }
    offset += align8(length);
    if (offset >= total) break;
  }
  // Every early return below closes what was collected (the Fd owners do).
  if (bad_length) {
    return std::unexpected(invalid_data(truncated ? "control message truncated (MSG_CTRUNC)"
                                                  : fmt::format("invalid control message length: {}", *bad_length)));
  }
  if (remembered) return std::unexpected(invalid_data(*remembered));
  if (truncated) return std::unexpected(invalid_data("control message truncated (MSG_CTRUNC)"));
  if (fds.empty()) return std::unexpected(invalid_data("no control message received"));
  if (fds.size() != expected) {
    return std::unexpected(
        invalid_data(fmt::format("expected {} transferred fds, received {}", expected, fds.size())));
  }
  for (const os::Fd& fd : fds) {
    const int flags = ::fcntl(fd.get(), F_GETFD);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFD, flags | FD_CLOEXEC) < 0) {
      return std::unexpected(IoError::from_errno(errno));
    }
  }
  return fds;
}

std::optional<std::string> check_agent_fd_counts(std::span<const HandoffSession> records) {
  for (const HandoffSession& r : records) {
    if (r.kind != SessionKind::Agent) continue;
    if (r.agent_fd_count == 1 || r.agent_fd_count > 3) {
      return fmt::format("agent session {} declares invalid fd count {} (protocol allows 0, 2, or 3)",
                         r.session_id, r.agent_fd_count);
    }
  }
  return std::nullopt;
}

std::size_t expected_fd_count(std::span<const HandoffSession> records) {
  std::size_t n = 0;
  for (const HandoffSession& r : records) n += r.kind == SessionKind::Agent ? r.agent_fd_count : 1;
  return n;
}

}  // namespace orvel::daemon::handoff
