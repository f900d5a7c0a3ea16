#pragma once

// Finding a task's visual companion. An agent skill keeps its companions below
// "<workspace>/.superpowers/brainstorm/<id>": "state/server-info" (the skill's
// server was started), "state/server-stopped" (it has stopped) and "content/"
// (the documents, "*.html", and the files they use). The active companion is
// the one whose newest document is newest.
//
// Everything is reached through directory descriptors: the workspace is opened
// once by its path, every further name relative to a held descriptor and never
// through a symbolic link; a file is used only when it is a regular file with
// one link, owned by this user. One walk fingerprints every directory, listing
// and entry that decides the choice (names, sizes, modes and times; never file
// contents), so that a periodic scan tells cheaply whether anything changed,
// and keeps the chosen document and its directories open for the materializer.
//
// All of it is blocking file-system work.

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/error.h"
#include "os/fd.h"
#include "task-transfer/crypto/digest.h"

namespace orvel::transfer_companion {

// ---------------------------------------------------------------- errors

// The failure of a companion file operation.
struct VisualCompanionError {
  enum class Kind : std::uint8_t {
    TaskMissing,           // the task is not in the desktop database
    WorkspaceUnavailable,  // the task has no workspace, or it cannot be opened
    ResourceLimit,         // a listing, document or record over its limit
    NotUtf8,               // a document that is not UTF-8 text
    NotCurrent,            // event log: not the companion or revision shown now
    InvalidEvent,          // event log: an event that cannot be accepted
    Failed,                // everything else, with its text
  };
  Kind kind = Kind::Failed;
  std::string message;  // Failed only

  static VisualCompanionError failed(std::string_view text) { return {Kind::Failed, std::string(text)}; }
  // The message, or the kind's name.
  std::string text() const;
  bool operator==(const VisualCompanionError&) const = default;
};

template <class T>
using Result = std::expected<T, VisualCompanionError>;

inline std::unexpected<VisualCompanionError> fail(VisualCompanionError::Kind kind) {
  return std::unexpected(VisualCompanionError{kind, {}});
}
inline std::unexpected<VisualCompanionError> fail(std::string_view text) {
  return std::unexpected(VisualCompanionError::failed(text));
}

// ---------------------------------------------------------------- names

inline constexpr std::string_view kSuperpowersDir = ".superpowers";
inline constexpr std::string_view kBrainstormDir = "brainstorm";
inline constexpr std::string_view kStateDir = "state";
inline constexpr std::string_view kContentDir = "content";
inline constexpr std::string_view kServerInfo = "server-info";
inline constexpr std::string_view kServerStopped = "server-stopped";

// Equal but for ASCII case.
bool ascii_iequals(std::string_view a, std::string_view b);

// Non-empty, no NUL, and one normal path component ("a" and "a/" are; ".",
// "..", "/a", "./a" and "a/b" are not).
bool is_plain_entry_name(std::string_view name);

// The text after the last "." of a file name; none when there is no ".", or
// when the only one starts the name (".html").
std::optional<std::string_view> file_extension(std::string_view name);

// The media type of a companion file by its extension (ASCII case ignored);
// "application/octet-stream" for anything unknown.
std::string_view companion_content_type(std::string_view name);

// The origin "http://{host}:{port}" of the skill's server address: http only,
// host "localhost", "127.0.0.1" or "[::1]", a port from 1 to 65535, no user
// information and no path beyond "/". Anything else gives none.
std::optional<std::string> parse_companion_server_url(std::string_view url);

// ---------------------------------------------------------------- opening

// The workspace directory by its absolute path; the last component must not be
// a symbolic link. Fails with WorkspaceUnavailable.
Result<os::Fd> open_workspace_dir(std::string_view path);

// A directory below `dir`; none when missing, not a directory, or a link.
Result<std::optional<os::Fd>> open_companion_subdir(int dir, std::string_view name);

// A regular file with one link, owned by this user: the only kind of companion
// file read or written.
bool usable_companion_file(const struct stat& st);

// An opened file with its status.
struct OpenedFile {
  os::Fd fd;
  struct stat status {};
};

// A companion document: none when missing, a link, or not a regular file with
// one link owned by this user.
Result<std::optional<OpenedFile>> open_companion_document(int dir, std::string_view name);

// A file the materializer reads (an image, an asset, "server-info"). Never
// fails: a file it cannot use is absent, and `stable` says whether trying
// again could give another outcome (false for an unusual system error, and for
// a file refused for its type, link count or owner).
struct PassiveFile {
  std::optional<OpenedFile> file;
  bool stable = true;
};
PassiveFile open_passive_file(int dir, std::string_view name);

// Whether a failed call's error says something lasting about the file (it is
// missing, refused, not a file): the outcome is stable.
bool is_stable_error(int code);

// Reads at most `max` bytes from the descriptor's position; `expected` sizes
// the buffer. The second form reads into `out`, reusing its memory.
std::expected<std::string, os::Error> read_at_most(int fd, std::uint64_t max, std::uint64_t expected = 0);
std::expected<void, os::Error> read_at_most_into(int fd, std::uint64_t max, std::uint64_t expected, std::string& out);

// ---------------------------------------------------------------- listings

// Entries and name bytes listed so far by one walk; a walk lists at most 4096
// entries and 262144 bytes of names in all.
struct CompanionScanCounters {
  std::uint64_t entries = 0;
  std::uint64_t name_bytes = 0;
};
inline constexpr std::uint64_t kMaxListedEntries = 4096;
inline constexpr std::uint64_t kMaxListedNameBytes = 262144;

// The names in `dir` other than "." and "..", sorted byte by byte.
// ResourceLimit past either limit.
Result<std::vector<std::string>> list_companion_dir(int dir, CompanionScanCounters& counters);

// ---------------------------------------------------------------- fingerprint

using Digest = std::array<std::uint8_t, 32>;

// A modification time; (0, 0) when unknown.
struct FileTime {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  auto operator<=>(const FileTime&) const = default;
};

// The active companion, its document and two directories held open.
struct CompanionCandidate {
  std::string companion_id;
  std::string document_name;
  std::vector<std::string> content_listing;
  FileTime modified;
  std::uint64_t document_size = 0;
  os::Fd document;
  os::Fd state_dir;
  os::Fd content_dir;
};

struct CompanionTree {
  Digest fingerprint{};
  std::optional<CompanionCandidate> candidate;
};

// One walk: the fingerprint of everything that decides which companion and
// document are active, and that choice.
Result<CompanionTree> fingerprint_companion_tree(int workspace_dir);

// SHA-256, fed the records the fingerprint and the revision are made of.
class RecordHasher {
 public:
  RecordHasher();
  void bytes(std::string_view data);
  void byte(std::uint8_t b) { bytes(std::string_view(reinterpret_cast<const char*>(&b), 1)); }
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  // A length (64-bit) and the bytes.
  void text(std::string_view s);

  // The directory's device, inode, mode (4 bytes), size and times.
  Result<void> directory_metadata(int dir);
  // The name and the status of what it names, without following a link; a
  // missing name hashes as absent. Returns whether it exists.
  Result<bool> entry_metadata(int dir, const std::string& name);
  // The number of names, then each name.
  void name_list(const std::vector<std::string>& names);

  Digest finish();

 private:
  transfer_crypto::Sha256Hasher hasher_;
};

}  // namespace orvel::transfer_companion
