#include "daemon/server/authority.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "daemon/audit.h"
#include "daemon/log.h"
#include "daemon/paths.h"

namespace orvel::daemon {
namespace {

// The refusal texts of the three peer-fact checks.
struct PeerTexts {
  const char* unidentified;
  const char* not_live;
  const char* no_executable;
};
constexpr PeerTexts kOperatorTexts{"operator socket peer identity is unavailable",
                                   "operator socket peer is not live",
                                   "operator socket peer executable is unavailable"};
constexpr PeerTexts kSystemTexts{"system-input socket peer identity is unavailable",
                                 "system-input socket peer is not live",
                                 "system-input peer executable is unavailable"};
constexpr PeerTexts kSpawnTexts{"spawn peer identity is unavailable", "spawn peer is not live",
                                "spawn peer executable is unavailable"};

struct PeerFacts {
  ProcessIdentity identity;
  std::int32_t ppid = 0;
};

std::expected<PeerFacts, std::string> peer_facts(int socket_fd, const PeerTexts& texts) {
  const auto cred = peer_credentials(socket_fd);
  if (!cred || cred->pid < 2) return std::unexpected(texts.unidentified);
  const auto info = live_process_identity(cred->pid);
  if (!info) return std::unexpected(texts.not_live);
  auto exe = canonical_process_executable(cred->pid);
  if (!exe) return std::unexpected(texts.no_executable);
  return PeerFacts{{cred->pid, info->start, std::move(*exe)}, info->ppid};
}

bool same_identity(const ProcessIdentity& a, const ProcessIdentity& b) {
  return a.pid == b.pid && a.start == b.start && same_path(a.executable, b.executable);
}

// The final re-read: the peer must still be the process that was checked.
enum class Recheck { Same, Exited, Changed };
Recheck recheck(const ProcessIdentity& checked, const std::string& accepted_executable) {
  const auto info = live_process_identity(checked.pid);
  if (!info) return Recheck::Exited;
  const auto exe = canonical_process_executable(checked.pid);
  if (info->start != checked.start || !exe || !same_path(*exe, accepted_executable)) {
    return Recheck::Changed;
  }
  return Recheck::Same;
}

}  // namespace

std::expected<std::shared_ptr<OperatorTrustRoot>, std::string> OperatorTrustRoot::capture() {
  const std::int32_t self = ::getpid();
  const auto own = live_process_identity(self);
  if (!own) return std::unexpected("daemon process identity is unavailable");
  const auto launcher = live_process_identity(own->ppid);
  if (own->ppid < 2 || !launcher) return std::unexpected("daemon launcher identity is unavailable");
  auto launcher_exe = canonical_process_executable(own->ppid);
  if (!launcher_exe) return std::unexpected("daemon launcher executable is unavailable");
  std::optional<std::string> pinned;
  if (auto configured = process_env("ORVEL_SERVER_EXECUTABLE")) {
    char resolved[PATH_MAX];
    if (::realpath(configured->c_str(), resolved) != nullptr) pinned = resolved;
  }
  return std::make_shared<OperatorTrustRoot>(
      std::move(pinned), ProcessIdentity{own->ppid, launcher->start, std::move(*launcher_exe)});
}

AuthResult OperatorTrustRoot::check_operator_peer(int socket_fd, bool adopt) {
  auto facts = peer_facts(socket_fd, kOperatorTexts);
  if (!facts) return std::unexpected(facts.error());
  const ProcessIdentity& peer = facts->identity;
  const std::string not_pinned =
      fmt::format("operator socket peer is not the pinned desktop process: pid={}", peer.pid);
  ProcessIdentity accepted;
  {
    std::lock_guard lock(operator_mu_);
    if (!same_identity(peer, operator_)) {
      if (still_alive(operator_) || !adopt || !same_path(peer.executable, operator_.executable)) {
        return std::unexpected(not_pinned);
      }
      operator_ = peer;  // the recorded operator has gone: the peer takes over
    }
    accepted = operator_;
  }
  switch (recheck(peer, accepted.executable)) {
    case Recheck::Exited: return std::unexpected("operator socket peer exited during authorization");
    case Recheck::Changed:
      return std::unexpected("operator socket peer identity changed during authorization");
    case Recheck::Same: return {};
  }
  return {};
}

AuthResult OperatorTrustRoot::authorize_server(int socket_fd, std::int64_t pid) {
  if (auto op = check_operator_peer(socket_fd, true); !op) return op;
  // A pid is a signed 32-bit number: what the wire's unsigned field holds beyond it names no process.
  if (pid < 0 || pid > INT32_MAX) return std::unexpected("orvel-server pid is out of range");
  if (!pinned_server_) return std::unexpected("daemon has no pinned orvel-server executable");
  const auto server_pid = static_cast<std::int32_t>(pid);
  const auto info = live_process_identity(server_pid);
  if (!info) return std::unexpected("orvel-server process is not live");
  auto exe = canonical_process_executable(server_pid);
  if (!exe) return std::unexpected("orvel-server executable is unavailable");
  if (!same_path(*exe, *pinned_server_)) {
    return std::unexpected("orvel-server process does not match the pinned executable");
  }
  const ProcessIdentity candidate{server_pid, info->start, std::move(*exe)};
  {
    std::lock_guard lock(server_mu_);
    if (server_ && still_alive(*server_) &&
        !(server_->pid == candidate.pid && server_->start == candidate.start)) {
      return std::unexpected("a different live orvel-server process is already pinned");
    }
    server_ = candidate;
  }
  switch (recheck(candidate, candidate.executable)) {
    case Recheck::Exited: return std::unexpected("orvel-server exited during authorization");
    case Recheck::Changed: return std::unexpected("orvel-server identity changed during authorization");
    case Recheck::Same: break;
  }
  server_authorized_.notify_waiters();
  log_info(log_target::operator_auth,
           "[operator-auth] daemon pid={} authorized orvel-server pid={} for protected system input",
           ::getpid(), server_pid);
  audit("event=server_authorized server_pid={} scope=protected_system_input", server_pid);
  return {};
}

AuthResult OperatorTrustRoot::check_system_input_peer(int socket_fd) {
  if (!pinned_server_) return std::unexpected("daemon has no pinned orvel-server executable");
  auto facts = peer_facts(socket_fd, kSystemTexts);
  if (!facts) return std::unexpected(facts.error());
  const ProcessIdentity& peer = facts->identity;
  if (!same_path(peer.executable, *pinned_server_)) {
    return std::unexpected("system-input peer is not the pinned orvel-server executable");
  }
  ProcessIdentity accepted;
  {
    std::lock_guard lock(server_mu_);
    if (!server_ || !still_alive(*server_)) {
      ProcessIdentity op;
      {
        std::lock_guard op_lock(operator_mu_);
        op = operator_;
      }
      // A server launched by the live operator pins itself on first use.
      if (!still_alive(op) || facts->ppid != op.pid) {
        return std::unexpected("system-input peer is not the pinned orvel-server process");
      }
      server_ = peer;
    }
    if (!same_identity(peer, *server_)) {
      return std::unexpected("system-input peer is not the pinned orvel-server process");
    }
    accepted = *server_;
  }
  switch (recheck(peer, accepted.executable)) {
    case Recheck::Exited: return std::unexpected("system-input peer exited during authorization");
    case Recheck::Changed:
      return std::unexpected("system-input peer identity changed during authorization");
    case Recheck::Same: return {};
  }
  return {};
}

AuthResult OperatorTrustRoot::check_spawn_peer(int socket_fd) {
  if (check_operator_peer(socket_fd, false)) return {};
  auto facts = peer_facts(socket_fd, kSpawnTexts);
  if (!facts) return std::unexpected(facts.error());
  const auto registration = protected_input();
  if (!registration) return std::unexpected("orvel-server has not negotiated protected-input support");
  const ProcessIdentity& peer = facts->identity;
  if (peer.pid == registration->identity.pid && registration->version == 3 &&
      peer.start == registration->identity.start &&
      same_path(peer.executable, registration->identity.executable)) {
    return {};
  }
  return std::unexpected("spawn peer is not the negotiated orvel-server process");
}

std::optional<ProcessIdentity> OperatorTrustRoot::server_record() {
  std::lock_guard lock(server_mu_);
  return server_;
}

ProcessIdentity OperatorTrustRoot::operator_record() {
  std::lock_guard lock(operator_mu_);
  return operator_;
}

void OperatorTrustRoot::set_protected_input(ProtectedInputRegistration registration) {
  std::lock_guard lock(protected_mu_);
  protected_ = std::move(registration);
}

std::optional<ProtectedInputRegistration> OperatorTrustRoot::protected_input() {
  std::lock_guard lock(protected_mu_);
  return protected_;
}

}  // namespace orvel::daemon
