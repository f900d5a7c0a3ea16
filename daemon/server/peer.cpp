#include "daemon/server/peer.h"

#include <sys/socket.h>

#include <climits>
#include <cstdlib>

#include "daemon/paths.h"

namespace orvel::daemon {

std::optional<PeerCredentials> peer_credentials(int socket_fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    return std::nullopt;
  }
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

std::optional<proc::ProcessInfo> live_process_identity(std::int32_t pid) {
  if (pid < 2) return std::nullopt;
  auto info = proc::read_process_info(pid);
  if (!info || info->pid != pid || info->is_zombie) return std::nullopt;
  return info;
}

std::optional<std::string> canonical_process_executable(std::int32_t pid) {
  if (pid < 2) return std::nullopt;
  const auto exe = proc::read_process_exe(pid);
  if (!exe) return std::nullopt;
  char resolved[PATH_MAX];
  if (::realpath(exe->c_str(), resolved) == nullptr) return std::nullopt;
  return std::string(resolved);
}

bool still_alive(const ProcessIdentity& identity) {
  if (identity.pid < 2) return false;
  const auto info = live_process_identity(identity.pid);
  if (!info || info->start != identity.start) return false;
  const auto exe = canonical_process_executable(identity.pid);
  return exe && same_path(*exe, identity.executable);
}

}  // namespace orvel::daemon
