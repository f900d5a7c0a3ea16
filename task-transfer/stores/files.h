#pragma once

// What every file of the transfer's state directory shares: names derived from
// ids, and whole-file writes that are private (0600 in a 0700 directory) and
// atomic (a temporary file, synced, renamed, the directory synced).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "os/error.h"
#include "os/files.h"
#include "task-transfer/protocol/errors.h"

namespace orvel::transfer_stores {

using transfer_protocol::IoError;
using transfer_protocol::TransferError;

// The URL-safe base64 without padding of the id's UTF-8 bytes: a file name
// that no id can steer ("..", "/" and the like never appear).
std::string encoded_id(std::string_view id);
// "<dir>/<encoded_id(name)>.json".
std::string encoded_json_path(const std::string& dir, std::string_view name);
std::string join_path(const std::string& dir, std::string_view name);

// An operating-system error with what was being done: "reading /x: No such file or directory".
IoError io_error(std::string_view what, const std::string& path, const os::Error& e);

// A failed private atomic write. `in_place` is set when the new file had
// already replaced the old one (only the directory sync failed): readers, and
// the next start, see the new content.
struct WriteFailure {
  IoError error;
  bool in_place = false;
};

// Makes the state directory `state_dir` and every directory down to `dir`
// (below it, or itself) private (os::make_private_dirs: 0700, never through a
// link), then writes `text` to `path` inside `dir`, atomically and privately.
// `temp_namer` names the temporary file (it must lie in `dir`).
std::expected<void, WriteFailure> write_private_file(const std::string& state_dir, const std::string& dir,
                                                     const std::string& path,
                                                     std::string_view text, const os::TempNamer& temp_namer,
                                                     os::Durability durability = os::Durability::Synced);

// Checks that nobody but this user and root can change what the state
// directory holds, making what is missing of it only once the path up to it
// has passed (os::open_trusted_dir): a directory on its path writable by
// others (by its mode or its ACL), or anything in it that is another user's,
// refuses it with InvalidConfig "unsafe state directory {}: {}", with nothing
// made or changed on the way. It is left 0700.
std::expected<void, TransferError> check_state_dir(const std::string& state_dir);

// "<file name>.<pid>.<nanoseconds since 1970>.tmp" beside `path` (`fallback`
// standing for a path without a file name); ".<n>" before ".tmp" for a taken name.
os::TempNamer timestamped_temp_namer(std::string_view fallback);

}  // namespace orvel::transfer_stores
