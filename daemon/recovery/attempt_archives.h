#pragma once

// Terminal attempt archives: the final screen of a PTY session that a task run
// spawned, kept as "<attempt id>.json" in the "attempt-archives" directory of
// the recovery directory until a client releases it. They outlive the session
// and the daemon process; the directory is the whole state.
//
// An archive is written once: a second write of the same attempt succeeds only
// with the same bytes. The file appears under its final name complete or not
// at all (a hard link of a fully written, synced temporary file), so two
// writers (the output task at exit and a Kill, or two daemons) race safely
// without a lock. Reading and releasing never create the directory.
//
// All calls do blocking file I/O on the calling thread; errors are the
// system's texts ("<strerror> (os error <n>)") unless stated.

#include <chrono>
#include <condition_variable>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/protocol/records.h"

namespace orvel::daemon::recovery {

inline constexpr std::string_view kUnsafeAttemptId = "unsafe terminal attempt id";
inline constexpr std::string_view kConflictingArchive = "conflicting immutable terminal archive";
inline constexpr std::string_view kArchiveIdentityMismatch = "archive identity mismatch";

// "<recovery dir>/attempt-archives".
std::string attempt_archive_dir(std::string_view recovery_dir);

// "<dir>/<attempt id>.json", or kUnsafeAttemptId for an id that may not name a file.
std::expected<std::string, std::string> attempt_archive_path(std::string_view dir, std::string_view attempt_id);

// Keeps the archive under its binding's spawned_run_id (directory 0700, file
// 0600, file and directory synced). The same archive again: success, nothing
// changes. Another archive for the attempt: kConflictingArchive, the file
// stays as it is.
std::expected<void, std::string> write_attempt_archive(const std::string& dir, const TerminalAttemptArchive& archive);

// The archive, nothing when there is none, or kArchiveIdentityMismatch when the
// file belongs to another attempt (the JSON reader's text when it is no archive).
std::expected<std::optional<TerminalAttemptArchive>, std::string> read_attempt_archive(const std::string& dir,
                                                                                       std::string_view attempt_id);

// Removes the archive; one that is not there is success.
std::expected<void, std::string> release_attempt_archive(const std::string& dir, std::string_view attempt_id);

// The archive writes that were announced and have not ended yet, by attempt id.
// Thread-safe.
class ArchiveWrites {
 public:
  void announce(const std::string& attempt_id);
  void done(const std::string& attempt_id);
  bool pending(const std::string& attempt_id) const;
  // Waits until none is pending, at most `timeout`; false when one still is.
  bool wait_all(std::chrono::milliseconds timeout);

 private:
  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::map<std::string, int> pending_;
};

}  // namespace orvel::daemon::recovery
