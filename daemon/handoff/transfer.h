#pragma once

// The session side of a handoff, old daemon: freezing the PTY sessions,
// quiescing their readers, turning each live session into a HandoffSession
// record and descriptor copies, and undoing or completing that; new daemon:
// installing handed-over sessions at start-up.

#include <asio/awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "daemon/handoff/exchange.h"
#include "daemon/handoff/takeover.h"
#include "daemon/detection/classify.h"
#include "daemon/protocol/records.h"
#include "daemon/session/headless_terminal.h"
#include "daemon/session/input.h"
#include "daemon/session/session.h"
#include "os/fd.h"
#include "os/files.h"

namespace orvel::daemon {
struct DaemonState;
}

namespace orvel::daemon::handoff {

// What one handoff collected; the copies are closed when it is dropped.
struct Collected {
  std::vector<std::pair<std::string, session::SessionPtr>> pty_sessions;  // listed, in table order
  std::vector<session::ReaderControl> readers;
  std::uint64_t epoch = 0;
  std::vector<HandoffSession> records;
  // The agent records' texts (json::to_string), record order. The PTY records'
  // texts go to the line as they are made, and the records give their screens
  // up once encoded.
  std::vector<std::string> record_texts;
  std::vector<std::string> pty_ids;  // of the PTY records
  std::vector<int> descriptors;  // record order
  std::vector<os::Fd> pty_copies;
  std::vector<os::Fd> agent_copies;
  std::size_t skipped_dead = 0;
};

// A legacy-v2 refusal: the reply's message and code, and the audit record.
struct LegacyRefusal {
  std::string message;
  bool version_mismatch_code = true;
  std::string audit;
};

// The first PTY session that legacy-v2 cannot carry.
asio::awaitable<std::optional<LegacyRefusal>> check_legacy_v2(DaemonState& daemon);

// Sets the handoff-in-flight flag, counts the epoch and lists the PTY sessions.
asio::awaitable<void> freeze_pty_sessions(DaemonState& daemon, Collected& collected);
// Asks every reader to stop reading; false when, with some still reading,
// none has stopped for 2 s.
asio::awaitable<bool> quiesce_readers(Collected& collected);
// Takes each record's text, in record order.
using RecordSink = std::function<asio::awaitable<void>(std::string_view text)>;

// One record and one master copy per live session; dead ones are counted.
// The sessions are snapshotted side by side, one a core at a time in table
// order, and each record's text goes to `sink` as soon as it and every one
// before it are ready, so that the first records are on their way while the
// later ones are still being taken.
asio::awaitable<void> snapshot_pty_sessions(DaemonState& daemon, Collected& collected, const RecordSink& sink);
// The handed PTY sessions (those with a record) among `ids` (sorted).
std::vector<std::pair<std::string, session::SessionPtr>> handed_among(const Collected& collected,
                                                                      const std::vector<std::string>& ids);
// Seals agent sessions, waits for spawns in flight, and collects the records
// and pipe copies of every agent session.
asio::awaitable<void> snapshot_agent_sessions(DaemonState& daemon, Collected& collected);

// Rollback: readers resume, PTY copies closed, the PTY freeze lifted.
void resume_after_rollback(DaemonState& daemon, Collected& collected);
// Lets agent sessions start and be killed again (a rollback).
void clear_agent_seal();
// Commit: readers retired (waited for up to 2 s), registries of the
// transferred sessions emptied.
asio::awaitable<void> release_after_commit(DaemonState& daemon, Collected& collected);
// The handed PTY sessions whose record carries their screen (the successor
// writes their recovery files from it), sorted.
std::vector<std::string> handed_with_screens(const Collected& collected);

// The terminals and status of one handed PTY session, rebuilt from its
// snapshots, and its recovery snapshot file, written but not yet in place.
struct Rebuilt {
  std::optional<session::HeadlessTerminal> main;
  std::optional<session::HeadlessTerminal> notice;
  std::optional<detection::SessionDetector> detector;
  AgentStatus status = AgentStatus::Idle;
  bool observed = false;
  std::optional<os::StagedFile> seed;
};

// The handed PTY sessions rebuilt on worker threads while the old daemon lets
// go (all CPU, and files under names of this process's own).
class TerminalPrebuild final : public ReleaseWork {
 public:
  // `snapshot_dir`: where the recovery snapshot files go; empty for none.
  explicit TerminalPrebuild(std::string snapshot_dir);
  ~TerminalPrebuild() override;
  // A record's screens are given up once its terminals are rebuilt.
  void start(std::span<HandoffSession> records, std::span<const std::string_view> written_vts) override;
  void finish() override;
  // The recovery files are written (under names of this process's) before the
  // terminals are rebuilt; once the old daemon has committed they go in place.
  bool place_files() override;
  // A handoff that did not commit: the staged recovery files go (the process
  // exits without running destructors).
  void discard_seeds();
  // What was rebuilt for the record at `position` of HandoffReady, with its
  // recovery file when it is not in place yet; nothing when it was not (taken once).
  std::optional<Rebuilt> take(std::size_t position);
  // The names under which the files the placed ones replaced are kept, for
  // the caller to remove.
  std::vector<std::string> take_replaced();

 private:
  // Until every session's seed is staged (they are staged from the screens).
  void wait_seeds_staged();

  std::string snapshot_dir_;
  std::span<HandoffSession> records_;
  std::span<const std::string_view> written_vts_;
  std::vector<std::optional<Rebuilt>> rebuilt_;
  std::vector<std::optional<os::StagedFile>> seeds_;
  std::atomic<std::size_t> next_seed_{0};
  std::atomic<std::size_t> next_{0};
  std::mutex seeds_mu_;
  std::condition_variable seeds_staged_;
  std::size_t seeds_left_ = 0;
  std::vector<std::string> replaced_;
  std::vector<std::thread> workers_;
};

// Start-up: installs the handed PTY sessions (terminals from their snapshots,
// status re-derived, recovery registration, output tasks), then the agents.
// Sessions `prebuilt` holds are not rebuilt again.
asio::awaitable<void> adopt_pty_sessions(DaemonState& daemon, std::vector<AdoptedPtySession> sessions,
                                         TerminalPrebuild* prebuilt = nullptr);
asio::awaitable<void> adopt_agent_sessions(DaemonState& daemon, std::vector<AdoptedAgentSession> sessions);

}  // namespace orvel::daemon::handoff
