#include "daemon/handoff/trust.h"

#include <unistd.h>

#include "daemon/paths.h"
#include "daemon/server/peer.h"

namespace orvel::daemon {
namespace {

using Kind = TrustCaptureError::Kind;

std::optional<std::string> exe_of(std::int32_t pid) {
  auto exe = proc::read_process_exe(pid);
  if (!exe) return std::nullopt;
  return exe->string();
}

bool same(const std::optional<std::string>& a, const std::string& b) {
  return a && same_path(*a, b);
}

TrustCaptureError mismatch(Kind kind, std::string expected, std::optional<std::string> seen) {
  return TrustCaptureError::executable_mismatch(kind, std::move(expected), std::move(seen));
}

}  // namespace

std::expected<SuccessorTrustRoot, TrustCaptureError> capture_successor_trust_root() {
  const std::int32_t d = ::getpid();
  const auto daemon = live_process_identity(d);
  if (!daemon) return std::unexpected(TrustCaptureError::with_pid(Kind::SenderNotLive, d));
  const std::int32_t l = daemon->ppid;
  const auto launcher = l > 1 ? live_process_identity(l) : std::nullopt;
  if (!launcher) return std::unexpected(TrustCaptureError::with_pid(Kind::LauncherNotLive, l));
  const auto daemon_exe = exe_of(d);
  if (!daemon_exe) {
    return std::unexpected(mismatch(Kind::SuccessorExecutableMismatch, kCurrentDaemonExecutable, {}));
  }
  const auto launcher_exe = exe_of(l);
  if (!launcher_exe) {
    return std::unexpected(
        mismatch(Kind::SuccessorLauncherExecutableMismatch, kCurrentLauncherExecutable, {}));
  }
  if (auto again = exe_of(d); !same(again, *daemon_exe)) {
    return std::unexpected(mismatch(Kind::SuccessorExecutableMismatch, *daemon_exe, again));
  }
  if (auto again = exe_of(l); !same(again, *launcher_exe)) {
    return std::unexpected(mismatch(Kind::SuccessorLauncherExecutableMismatch, *launcher_exe, again));
  }
  if (auto again = live_process_identity(l);
      !again || again->start != launcher->start || again->ppid != launcher->ppid) {
    return std::unexpected(TrustCaptureError::with_pid(Kind::LauncherIdentityChanged, l));
  }
  if (auto again = live_process_identity(d); !again || again->start != daemon->start || again->ppid != l) {
    return std::unexpected(TrustCaptureError::with_pid(Kind::SenderIdentityChanged, d));
  }
  return SuccessorTrustRoot{*daemon_exe, *launcher_exe};
}

std::expected<AuthorizedSuccessor, TrustCaptureError> authorize_successor_peer(
    const SuccessorTrustRoot& root, int socket_fd) {
  const auto cred = peer_credentials(socket_fd);
  if (!cred || cred->pid < 2) return std::unexpected(TrustCaptureError::peer_unidentified());
  const std::int32_t p = cred->pid;
  const auto peer = live_process_identity(p);
  if (!peer) return std::unexpected(TrustCaptureError::with_pid(Kind::SuccessorPeerNotLive, p));
  const std::int32_t q = peer->ppid;
  if (auto exe = exe_of(p); !same(exe, root.daemon_executable)) {
    return std::unexpected(mismatch(Kind::SuccessorExecutableMismatch, root.daemon_executable, exe));
  }
  const auto parent = q > 1 ? live_process_identity(q) : std::nullopt;
  if (!parent) return std::unexpected(TrustCaptureError::with_pid(Kind::SuccessorParentNotLive, q));
  if (auto exe = exe_of(q); !same(exe, root.launcher_executable)) {
    return std::unexpected(
        mismatch(Kind::SuccessorLauncherExecutableMismatch, root.launcher_executable, exe));
  }
  if (auto exe = exe_of(p); !same(exe, root.daemon_executable)) {
    return std::unexpected(mismatch(Kind::SuccessorExecutableMismatch, root.daemon_executable, exe));
  }
  if (auto exe = exe_of(q); !same(exe, root.launcher_executable)) {
    return std::unexpected(
        mismatch(Kind::SuccessorLauncherExecutableMismatch, root.launcher_executable, exe));
  }
  if (auto again = live_process_identity(q);
      !again || again->start != parent->start || again->ppid != parent->ppid) {
    return std::unexpected(TrustCaptureError::with_pid(Kind::SuccessorParentIdentityChanged, q));
  }
  if (auto again = live_process_identity(p); !again || again->start != peer->start || again->ppid != q) {
    return std::unexpected(TrustCaptureError::with_pid(Kind::SuccessorPeerIdentityChanged, p));
  }
  return AuthorizedSuccessor{p, peer->start, q, parent->start};
}

}  // namespace orvel::daemon
