#pragma once

// The old daemon's side of a handoff, served inside the connection task of the
// successor that sent Handoff: check the version, authorise the successor,
// take the handoff gate, freeze session creation and quiesce every PTY reader,
// snapshot every live session into records, write HandoffReady, pass the PTY
// masters and agent pipes (one SCM_RIGHTS message), and wait for HandoffAdopted
// of the same version while the successor reads them (5 s from its last read,
// more for large records). The acknowledgement commits (readers retired,
// registries emptied, copies closed, ShuttingDown published, recovery shut
// down, the handed sessions' files written here unless the successor says its
// own are in place, process exit 500 ms later at the soonest with status 0);
// every failure before it rolls back and the daemon keeps every session as if
// nothing had happened.

#include <asio/awaitable.hpp>

#include <cstdint>

namespace orvel::daemon {

struct ConnectionContext;

// True only after a commit (the connection then ends); false after a refusal
// or a rollback, when the connection goes on reading commands.
asio::awaitable<bool> handle_handoff_request(ConnectionContext& ctx, std::uint32_t version);

}  // namespace orvel::daemon
