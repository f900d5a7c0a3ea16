#pragma once

// The recovery service's snapshot files ("<sessionId>.json" in the recovery
// directory) as the daemon uses them: it writes one itself for a session that
// is to start from given contents (a client's SeedSnapshot, an adopted
// session's transferred screen), remembers which ids a client seeded so that
// their next Spawn starts from the file, and reads a file back when the service
// has no answer (no executable, or NotFound).
//
// No path is ever formed from an id that fails the id rule. Files are written
// 0600 in a 0700 directory under a temporary name of their own
// ("<id>.json.tmp-<pid>-<ms>", a taken name gets a counter) and renamed into
// place, so two writes of one id never publish a mixed file; the recovery
// service removes leftovers when it starts. File calls block the caller.
//
// Each file carries this daemon's generation, and none replaces a file of a
// newer writer (recovery-protocol/recovery_files.h): the daemon claims its
// generation at start-up, before it writes anything there, and gives it to
// its recovery service.

#include <cstddef>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/protocol/records.h"
#include "daemon/recovery/protocol.h"
#include "os/files.h"
#include "recovery-protocol/recovery_files.h"

namespace orvel::daemon::recovery {

// This daemon's generation in its recovery directory; 0 until claimed (files
// are then written without one).
std::uint64_t daemon_generation();
// Claims it at start-up (recovery_files.h); a directory whose generation file
// cannot be used gives the clock's milliseconds, greater than any earlier
// daemon's all the same (logged).
std::uint64_t claim_daemon_generation(const std::string& dir);
// For tests: the generation this process writes under.
void set_daemon_generation(std::uint64_t generation);
// Records in `dir` that the sessions of every older generation are this
// daemon's (a committed handoff), logging a failure and any damage rebuilt
// over; nothing before a generation is claimed.
void take_over_older_generations(const std::string& dir);

// Writes the snapshot as the id's file (every member, compact, no line end),
// past a lock held throughout too. No sync: the file only has to be whole for
// its readers.
std::expected<void, std::string> write_seeded_snapshot(const std::string& dir, std::string_view session_id,
                                                       const TerminalSnapshot& snapshot);
// The same in two steps: the file is written under its temporary name now and
// put in place by publish_seeded_snapshot (an adopted session's, once the old
// daemon, whose recovery service writes the same names, has gone).
std::expected<os::StagedFile, std::string> stage_seeded_snapshot(const std::string& dir, std::string_view session_id,
                                                                 const TerminalSnapshot& snapshot);
// The same, given the repaint as a JSON string's characters (`written_vt`, as
// a handoff record carried it): copied into the file as they are when they are
// what the file's writer would write for it, so the file is the same.
std::expected<os::StagedFile, std::string> stage_seeded_snapshot(const std::string& dir, std::string_view session_id,
                                                                 const TerminalSnapshot& snapshot,
                                                                 std::string_view written_vt);
// `replaced`, when given, gets the temporary name under which the file it
// replaces is kept (a hard link made first), for the caller to remove later:
// freeing a large file's blocks takes long, and the rename then frees none.
// A newer writer's file stays (the staged one is dropped): Newer. When the
// directory lock stays held past its bound (a writer stopped in the middle),
// the file is given up, or with `past_lock` checked and put in place without
// the lock (a successor's seed: it is the newest writer there, and its
// service resumes only from a file of its generation).
enum class PastLock { GiveUp, Publish };
std::expected<recovery_protocol::Placed, std::string> publish_seeded_snapshot(
    os::StagedFile& file, std::vector<std::string>* replaced = nullptr, PastLock past_lock = PastLock::GiveUp);

// The id's file with its defaults applied; nothing when there is no file.
std::expected<std::optional<Snapshot>, std::string> read_snapshot_file(const std::string& dir,
                                                                      std::string_view session_id);

// Whether the id's file exists (false for an unsafe id).
bool persisted_snapshot_exists(const std::string& dir, std::string_view session_id);

// Removes the id's file (an ended session's, when no service took its end),
// unless a newer writer made it, past a lock held throughout too; a missing
// file is no error.
std::expected<void, std::string> remove_snapshot_file(const std::string& dir, std::string_view session_id);

// Ids seeded by a client and not yet spawned. Ids leave by their spawn; the
// set keeps at most `limit` ids and forgets the oldest beyond that (a seed
// whose spawn never came), with a warning.
class SeededSessions {
 public:
  static constexpr std::size_t kLimit = 4096;
  explicit SeededSessions(std::size_t limit = kLimit) : limit_(limit) {}
  void mark(std::string_view session_id);
  // Removes the id; whether it was there.
  bool take(std::string_view session_id);
  bool contains(std::string_view session_id) const;
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> ids_;  // oldest first
  std::size_t limit_;
};

// Writes the file, then marks the id; a failed write leaves the set alone.
std::expected<void, std::string> seed_recovery_snapshot(const std::string& dir, SeededSessions& seeded,
                                                        std::string_view session_id, const TerminalSnapshot& snapshot);

// Consumes the id's mark: nothing when it was not seeded (a file of that name
// is ignored), else what read_snapshot_file gives.
std::expected<std::optional<Snapshot>, std::string> load_seeded_snapshot(const std::string& dir,
                                                                        SeededSessions& seeded,
                                                                        std::string_view session_id);

}  // namespace orvel::daemon::recovery
