#pragma once

// Who may send input with authority: the operator (the desktop process that
// launched the daemon, or a later process of the same executable once it has
// gone), the authorised orvel-server process (named by the operator with
// AuthorizeServer, or pinned by its first system-input connection when the
// operator launched it), and, for protected spawns, the server process that
// negotiated protected input.
//
// Every check reads the peer's live identity, compares it under one of three
// plain locks, and reads the peer again after releasing the lock, so that a
// process that exits or is replaced meanwhile is refused. Lock order: the
// server lock may be held while the operator lock is taken, never the reverse;
// no lock is held across an await.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "daemon/server/peer.h"
#include "os/async/notify.h"

namespace orvel::daemon {

// The protected-input negotiation of a server process.
struct ProtectedInputRegistration {
  ProcessIdentity identity;
  std::uint32_t version = 0;
};

using AuthResult = std::expected<void, std::string>;

class OperatorTrustRoot {
 public:
  // Pins the daemon's launcher as operator and reads ORVEL_SERVER_EXECUTABLE.
  // Errors: "daemon process identity is unavailable", "daemon launcher identity
  // is unavailable", "daemon launcher executable is unavailable".
  static std::expected<std::shared_ptr<OperatorTrustRoot>, std::string> capture();

  // Peer facts, then the operator record; `adopt` lets a process of the
  // recorded executable take over once the recorded operator has gone.
  AuthResult check_operator_peer(int socket_fd, bool adopt);
  // Pins process `pid` as the authorised server; only the operator may ask.
  AuthResult authorize_server(int socket_fd, std::int64_t pid);
  AuthResult check_system_input_peer(int socket_fd);
  AuthResult check_spawn_peer(int socket_fd);

  const std::optional<std::string>& pinned_server_executable() const { return pinned_server_; }
  std::optional<ProcessIdentity> server_record();
  ProcessIdentity operator_record();
  // The protected-input registration (written by the negotiation).
  void set_protected_input(ProtectedInputRegistration registration);
  std::optional<ProtectedInputRegistration> protected_input();
  // Woken after each successful server authorisation.
  async::Notify& server_authorized() { return server_authorized_; }

  OperatorTrustRoot(std::optional<std::string> pinned_server, ProcessIdentity operator_identity)
      : pinned_server_(std::move(pinned_server)), operator_(std::move(operator_identity)) {}

 private:
  const std::optional<std::string> pinned_server_;
  std::mutex operator_mu_;
  ProcessIdentity operator_;
  std::mutex server_mu_;
  std::optional<ProcessIdentity> server_;
  std::mutex protected_mu_;
  std::optional<ProtectedInputRegistration> protected_;
  async::Notify server_authorized_;
};

}  // namespace orvel::daemon
