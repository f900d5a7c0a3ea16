#pragma once

// The new daemon's side of start-up takeover: find a predecessor through
// "daemon.pid", ask it for every live session over its socket (Handoff, then
// HandoffReady and the descriptors, then HandoffAdopted), wait until it has let
// go, and hand the sessions to start-up. A pid file that names no live
// orvel-daemon of this user with a working socket counts as no predecessor.
//
// Everything here runs on the start-up thread before the socket is bound:
// plain blocking calls with deadlines, nothing else runs beside it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "daemon/handoff/exchange.h"
#include "daemon/handoff/fd_passing.h"
#include "daemon/proc/process_info.h"
#include "daemon/protocol/errors.h"
#include "daemon/protocol/records.h"
#include "os/fd.h"

namespace orvel::daemon {

// The old daemon as the successor knows it.
struct PinnedHandoffPeer {
  std::optional<proc::StartIdentity> start_identity;  // read when "daemon.pid" was checked
  std::int32_t pid = 0;
  bool authenticated = false;  // the connect-time checks passed
};

struct HandoffTransfer {
  std::vector<HandoffSession> sessions;  // as received, in order
  std::vector<os::Fd> fds;               // in arrival order
  PinnedHandoffPeer peer;
};

// A failed exchange. `incumbent_retained` is false once the old daemon may have
// committed (the acknowledgement went out and it did not roll back): its
// sessions are then lost rather than kept.
struct HandoffFailure {
  HandoffResponseError error;
  bool incumbent_retained = true;
};

struct AdoptedPtySession {
  HandoffSession record;
  os::Fd master;
  bool alive = false;  // a pid of at least 2 that a null signal reaches
  std::size_t position = 0;  // of the record in HandoffReady
};

struct AdoptedAgentSession {
  HandoffSession record;
  std::vector<os::Fd> fds;  // stdout, stderr[, stdin]
};

struct TakeoverOutcome {
  // Present once a live predecessor was found (also on a refusal).
  std::optional<PinnedHandoffPeer> predecessor;
  handoff::Mode mode = handoff::Mode::TransactionalV3;
  std::vector<AdoptedPtySession> pty_sessions;
  std::vector<AdoptedAgentSession> agent_sessions;
  // Start-up must not go on.
  std::optional<std::string> refusal;
  // Session id -> "session lost during daemon handoff: {}" of a refusal.
  std::map<std::string, std::string> lost_sessions;
};

// What "daemon.pid" says: a pid, or why it names none (audited by the caller).
struct PidFileReading {
  std::optional<std::int32_t> pid;
  std::string skip_reason;  // "no_pid_file" / "invalid_pid_file" when no pid
  std::string detail;       // the read error, or the trimmed content
};
PidFileReading read_pid_file(const std::string& pid_path);

// The time limits of one exchange (the defaults are the protocol's; tests may
// shorten the reply wait through ORVEL_TEST_HANDOFF_REPLY_TIMEOUT_MS).
struct ExchangeLimits {
  std::chrono::milliseconds reply = std::chrono::seconds(60);
  std::chrono::milliseconds grace = std::chrono::seconds(5);
  std::chrono::milliseconds post_kill = std::chrono::seconds(2);
};

// Start-up's own work on the handed records, done while the old daemon lets
// go of them (its exit comes half a second after its commit): started once the
// acknowledgement is out, finished before the records go on. It must touch
// nothing that the old daemon may still use.
class ReleaseWork {
 public:
  virtual ~ReleaseWork() = default;
  // The records stay as they are until finish() has returned (but for what the
  // work gives up of them: the screens of the snapshots it has used), and so do
  // the characters of their snapshots' screens as the line held them (one view
  // a record, empty when not known: HandoffResponseReader::written_vts).
  virtual void start(std::span<HandoffSession> records, std::span<const std::string_view> written_vts) = 0;
  virtual void finish() = 0;
  // The old daemon committed (it said so): the handed sessions' recovery
  // files go in place now, while it still runs. True when every handed session
  // whose record carries its screen has its file so (the old daemon then
  // leaves them to this one).
  virtual bool place_files() { return false; }
};

// `fork_lock` takes the PTY fork lock, held while descriptors are received.
TakeoverOutcome take_over_predecessor(const std::string& pid_path, const std::string& socket_path,
                                      const handoff::PtyForkLock& fork_lock, ReleaseWork* release_work = nullptr);

std::expected<HandoffTransfer, HandoffFailure> request_handoff(std::optional<proc::StartIdentity> pinned,
                                                               const std::string& socket_path,
                                                               std::int32_t expected_pid, handoff::Mode mode,
                                                               const handoff::PtyForkLock& fork_lock,
                                                               const ExchangeLimits& limits,
                                                               ReleaseWork* release_work = nullptr);

// Nothing when the pid still has the pinned start identity (a zombie passes),
// otherwise the refusal text naming `step`.
std::optional<std::string> verify_handoff_peer(const std::optional<proc::StartIdentity>& pinned, std::int32_t pid,
                                               std::string_view step);

// After sessions came: waits up to 5 s for the predecessor to end, kills it
// under its verified identity when it overstays, waits 2 s more; then the
// release barrier. False when the predecessor still lives (start-up must stop).
bool wait_for_predecessor_release(const PinnedHandoffPeer& peer);

}  // namespace orvel::daemon
