#include "daemon/server/listener.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "daemon/log.h"
#include "daemon/server/connection.h"
#include "daemon/server/peer.h"
#include "os/async/task.h"
#include "os/fd.h"

namespace orvel::daemon {

std::expected<int, std::string> bind_daemon_socket(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && ::unlink(path.c_str()) != 0) {
    return std::unexpected(std::string(std::strerror(errno)));
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return std::unexpected(fmt::format("socket path is longer than {} bytes", sizeof addr.sun_path - 1));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  os::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(std::string(std::strerror(errno)));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
    return std::unexpected(std::string(std::strerror(errno)));
  }
  return fd.release();
}

namespace {

// The operator and the authorised server may use the descriptors kept in
// reserve (the pid is enough here: their commands are checked in full later).
bool reserve_is_for(DaemonState& daemon, pid_t pid) {
  if (daemon.operator_root == nullptr) return false;
  if (daemon.operator_root->operator_record().pid == pid) return true;
  const auto server = daemon.operator_root->server_record();
  return server && server->pid == pid;
}

}  // namespace

asio::awaitable<void> accept_loop(DaemonState& daemon, int listen_fd) {
  const auto executor = co_await asio::this_coro::executor;
  asio::local::stream_protocol::acceptor acceptor(executor);
  acceptor.assign(asio::local::stream_protocol(), listen_fd);
  const uid_t own_uid = ::geteuid();
  // An error that leaves the connection pending (EMFILE, ENFILE, ENOBUFS,
  // ENOMEM) would come back at once: pause between attempts, and log the first
  // error of a run of them and the recovery, not every attempt.
  FailureRun accept_failures;
  const auto note_failure = [&](const std::string& error) {
    accept_failures.failed([&] {
      log_error(log_target::startup, "accept error: {}; retrying every {} ms while it lasts", error,
                kAcceptRetryPause.count());
    });
  };
  DescriptorReserve& reserve = daemon.descriptors;
  for (;;) {
    auto [wait_error] = co_await acceptor.async_wait(asio::socket_base::wait_read,
                                                     asio::experimental::as_tuple(asio::use_awaitable));
    if (wait_error) {
      note_failure(wait_error.message());
      co_await async::sleep_for(kAcceptRetryPause);
      continue;
    }
    // accept4 makes the descriptor close-on-exec atomically: children started by
    // other threads never inherit a client connection.
    os::Fd fd(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) {
      // Nothing pending any more, or a peer that gave up: try again at once.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      note_failure(std::strerror(errno));
      co_await async::sleep_for(kAcceptRetryPause);
      continue;
    }
    accept_failures.succeeded([](std::uint64_t failed) {
      log_info(log_target::startup, "accepting connections again after {} failed attempts", failed);
    });
    const auto cred = peer_credentials(fd.get());
    if (!cred || cred->uid != own_uid) {
      log_warn(log_target::connection, "refusing connection from uid {} (pid {}): not the daemon's user",
               cred ? static_cast<long>(cred->uid) : -1L, cred ? static_cast<long>(cred->pid) : -1L);
      continue;
    }
    if (!reserve.leaves_reserve(fd.get())) {
      if (!reserve_is_for(daemon, cred->pid)) {
        reserve.refused.failed([&] {
          log_warn(log_target::connection,
                   "running out of descriptors (at least {} open of {}): closing new client connections at once while fewer "
                   "than {} are free (the operator's and the authorised server's are still served)",
                   fd.get() + 1, open_descriptor_limit(), kReservedDescriptors);
        });
        continue;
      }
    } else {
      reserve.refused.succeeded([](std::uint64_t refused) {
        log_info(log_target::connection, "descriptors free again: serving client connections after closing {}",
                 refused);
      });
    }
    if (!daemon.connections.enter()) {
      if (daemon.connections.first_refusal()) {
        log_warn(log_target::connection,
                 "connection limit of {} reached; closing new connections at once while it lasts (logged once)",
                 daemon.connections.limit());
      }
      continue;
    }
    // A connection starts on a loop of its own; one that attaches to a session
    // moves to the session's.
    const auto loop = async::spread_loop(executor);
    asio::local::stream_protocol::socket socket(loop);
    socket.assign(asio::local::stream_protocol(), fd.release());
    async::spawn(loop, handle_connection(daemon, std::move(socket)));
  }
}

}  // namespace orvel::daemon
