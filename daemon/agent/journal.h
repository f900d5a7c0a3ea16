#pragma once

// Agent journals: every event of an agent session, numbered from 0, kept in
// memory (attaching clients are served from there) and in the daemon directory
// so that it outlives the daemon process.
//
// Files, in "agent-journals" below the daemon directory:
//   "<id>.ndjson"     one compact {"seq":n,"event":{...}} per line, seq n on line n
//   "<id>.meta.json"  {"provider_session_id":"..."}, replaced atomically
//   "<id>.*.tmp.<24 hex>"  temporary names of an atomic replacement
//   "ended/<id>.*"    the files of the last ended session of that id, moved
//                     aside when a new session takes the id
// A session id that fails the id rule keeps a memory-only journal.
//
// A journal never stops its session: events are always numbered, kept and
// published. When the disk fails the journal degrades to memory and repairs
// the file (a whole rewrite) from a later append, no sooner than a back-off of
// 400 ms doubling to 30 s; the provider session id is retried the same way.
//
// At load, lines that are not UTF-8 or do not parse are dropped (logged), and
// the file is rewritten whenever it did not hold exactly the history (a torn
// last line, a dropped line, seqs that are not 0, 1, 2 ...), so that the next
// append starts on a line of its own and the next load finds the same events.
//
// `AgentJournal` is not thread-safe: its holders use it under the
// `SharedJournal` mutex. `open_agent_journal` and `open_new_agent_journal`
// block on the disk (a whole journal is read at once).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "orvel-agent-protocol/codec.h"
#include "orvel-agent-protocol/event.h"
#include "os/async/mutex.h"
#include "os/clock.h"
#include "os/fd.h"

namespace orvel::daemon::agent {

using orvel::agent_protocol::AgentEvent;
using orvel::agent_protocol::SeqAgentEvent;

class AttachedClients;
struct SharedJournal;

inline constexpr std::string_view kJournalDirName = "agent-journals";
inline constexpr std::string_view kEndedJournalDirName = "ended";

// The wait after the n-th consecutive failure: min(200 ms * 2^min(n, 8), 30 s).
std::chrono::milliseconds journal_backoff(std::uint32_t failures);

// Unicode white space runs collapsed to one blank, ends trimmed; nothing for an
// empty result; more than 240 characters become the first 239 and "…".
std::optional<std::string> compact_preview_text(std::string_view text);

class AgentJournal {
 public:
  // Loads the session's files (never fails: falls back to memory only).
  static AgentJournal load(const std::string& daemon_dir, const std::string& session_id,
                           const os::Clock& clock = os::system_clock());
  // An empty journal of a new session; the files of an ended session of the
  // same id are moved to "ended/" first (removed when that fails).
  static AgentJournal create_fresh(const std::string& daemon_dir, const std::string& session_id,
                                   const os::Clock& clock = os::system_clock());
  static AgentJournal memory_only(const os::Clock& clock = os::system_clock());

  AgentJournal(AgentJournal&&) noexcept = default;
  AgentJournal& operator=(AgentJournal&&) noexcept = default;

  // A rewrite of the file that an append found due. It syncs to disk, so the
  // holder runs it (run_repair) after releasing the journal's mutex, off the
  // runtime threads, and hands the outcome back (finish_repair) under the
  // mutex; events appended meanwhile follow in the file then.
  struct Repair {
    os::Fd dir;  // a duplicate: the file stays reachable whatever the journal does meanwhile
    std::string name;
    std::string path;  // for the log
    std::string bytes;
    std::size_t events = 0;  // how many events `bytes` holds
  };
  static bool run_repair(const Repair& repair);
  void finish_repair(bool rewritten, std::size_t events);

  // Numbers the event (the history's length), writes its line and keeps it.
  // Gives the number and the line (compact, without "\n"), and the repair to
  // run when one is due.
  struct Appended {
    std::uint64_t seq = 0;
    std::string line;
    std::optional<Repair> repair;
  };
  Appended append(AgentEvent event);
  // Copies of the events with seq >= from_seq.
  std::vector<SeqAgentEvent> events_since(std::uint64_t from_seq) const;
  std::uint64_t next_seq() const { return events_.size(); }
  // A deque: appends never move (copy) the history.
  const std::deque<SeqAgentEvent>& events() const { return events_; }

  // Stores the id durably when it differs from the recorded one; a failure
  // keeps it pending for a later attempt after the back-off.
  void record_provider_session_id(const std::string& id);

  // Replays of the history.
  const std::optional<std::string>& provider_session_id() const { return provider_session_id_; }
  std::set<std::string> pending_permission_ids() const;
  std::set<std::string> session_allowed_tools() const;
  std::optional<std::string> latest_assistant_text_snippet() const;
  // The tool of the permission request with this id, if the history has one.
  std::optional<std::string> permission_tool_name(std::string_view request_id) const;

  // State, for tests and logs.
  bool memory_only_journal() const { return !dir_.valid(); }
  bool degraded() const { return degraded_; }
  bool repair_pending() const { return repair_pending_; }
  const std::string& journal_path() const { return journal_path_; }
  const std::string& metadata_path() const { return metadata_path_; }

 private:
  explicit AgentJournal(const os::Clock& clock) : clock_(&clock) {}
  static std::optional<AgentJournal> open_directory(const std::string& daemon_dir,
                                                    const std::string& session_id, const os::Clock& clock);
  std::string in_dir(std::string_view name) const;
  bool rewrite();
  bool open_append(bool truncate);
  bool persist_provider_session_id(const std::string& id);
  void note_repair_failure();
  bool due(const std::optional<std::chrono::steady_clock::time_point>& at) const;
  bool release_files_if_superseded();
  friend std::shared_ptr<SharedJournal> open_new_agent_journal(const std::string&, const std::string&);
  friend std::shared_ptr<SharedJournal> open_agent_journal(const std::string&, const std::string&);

  const os::Clock* clock_;
  std::string journal_name_;
  std::string metadata_name_;
  std::string journal_path_;
  std::string metadata_path_;
  std::deque<SeqAgentEvent> events_;
  std::optional<std::string> provider_session_id_;
  std::optional<std::string> pending_provider_session_id_;
  std::optional<std::chrono::steady_clock::time_point> repair_retry_at_;
  std::uint32_t repair_failures_ = 0;
  std::optional<std::chrono::steady_clock::time_point> provider_id_retry_at_;
  std::uint32_t provider_id_failures_ = 0;
  // Set when a new session took the id: this journal leaves the files alone
  // from then on (its holders are stale).
  std::shared_ptr<std::atomic<bool>> files_released_ = std::make_shared<std::atomic<bool>>(false);
  os::Fd dir_;
  os::Fd append_;
  bool degraded_ = true;
  bool repair_pending_ = false;
  bool repair_running_ = false;  // a Repair handed out and not finished
};

// A session's journal as its holders share it: the history and the clients
// attached to the session, both under one asynchronous mutex. Appending an
// event and queueing it for the attached clients happen under one hold, so
// every client sees the events in seq order, and an attach (snapshot, then
// attach) misses or repeats none.
struct SharedJournal {
  explicit SharedJournal(AgentJournal j);
  ~SharedJournal();
  async::Mutex mutex;
  AgentJournal journal;                       // under `mutex`
  std::unique_ptr<AttachedClients> attached;  // under `mutex`
};

// Runs the repair an append handed out; the caller has released the journal's
// mutex (this takes it again to hand the outcome back).
asio::awaitable<void> repair_journal(const std::shared_ptr<SharedJournal>& journal, AgentJournal::Repair repair);

// The journal of a session: the one a holder keeps alive, or loaded from disk
// (adoption of a handed-over session continues its numbering).
std::shared_ptr<SharedJournal> open_agent_journal(const std::string& daemon_dir, const std::string& session_id);

// The journal of a new session: empty, its first entry will be seq 0. Replaces
// the registry entry of the id (holders of the previous journal keep theirs,
// detached from the files).
std::shared_ptr<SharedJournal> open_new_agent_journal(const std::string& daemon_dir, const std::string& session_id);

}  // namespace orvel::daemon::agent
