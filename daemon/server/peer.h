#pragma once

// Who is at the other end of a client socket, judged only by live process
// facts: the kernel's peer credentials, /proc/<pid>/stat and the canonical
// executable. Nothing a client says about itself counts.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "daemon/proc/process_info.h"

namespace orvel::daemon {

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// SO_PEERCRED of a connected Unix socket.
std::optional<PeerCredentials> peer_credentials(int socket_fd);

// A process of this user, alive (not a zombie), whose facts name the pid asked for.
std::optional<proc::ProcessInfo> live_process_identity(std::int32_t pid);

// /proc/<pid>/exe resolved to a canonical path; nothing for pids below 2 and for
// a process whose executable file was removed.
std::optional<std::string> canonical_process_executable(std::int32_t pid);

// A process pinned by id, start identity and canonical executable.
struct ProcessIdentity {
  std::int32_t pid = 0;
  proc::StartIdentity start{};
  std::string executable;
  bool operator==(const ProcessIdentity&) const = default;
};

// Whether the pinned process still runs as recorded.
bool still_alive(const ProcessIdentity& identity);

}  // namespace orvel::daemon
