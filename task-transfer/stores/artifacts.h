#pragma once

// The artifact area: fetched artifacts live in "<state dir>/artifacts/<encoded
// local peer id>/<encoded transfer id>/", scratch space of one run that the node
// empties when it starts and when it is released. The clean-up walks any depth
// without recursion and never follows a symbolic link out of the area.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "os/error.h"
#include "os/fd.h"
#include "task-transfer/protocol/errors.h"

namespace orvel::transfer_stores {

// The transfer's artifact directory; computed only, nothing is created.
std::string artifact_path(const std::string& state_dir, std::string_view local_peer_id, std::string_view transfer_id);

// A file-name stem of at most 96 bytes for a name from elsewhere: the name
// with "/" and "\" as "-" ("artifact" when empty), cut to 79 bytes on a
// character boundary, "-", and 16 characters of its SHA-256 (URL-safe base64
// of the first 12 bytes), so names cut alike stay apart.
std::string digest_suffixed_name(std::string_view name);

// Deletes the managed directory of `local_peer_id` with everything below it.
// A managed directory, transfer directory or entry that is a symbolic link is
// unlinked, its target untouched. Missing directories are success; the first
// unexpected failure stops it (what is left goes at the next clean-up); after
// 1,024 taken names for one entry: "managed artifact cleanup rename budget exhausted".
std::expected<void, transfer_protocol::IoError> cleanup_managed_artifacts(const std::string& state_dir, std::string_view local_peer_id);

// Directory steps relative to an open directory; a name holding a NUL byte is EINVAL.
// A child directory, never through a link (ELOOP) and never a file (ENOTDIR).
std::expected<os::Fd, os::Error> open_subdirectory(int dir_fd, std::string_view name);
// The first entry other than "." and "..", listed afresh; none when empty.
std::expected<std::optional<std::string>, os::Error> first_directory_entry(int dir_fd);
// Removes a file or link, or (remove_directory) an empty directory.
std::expected<void, os::Error> unlink_entry(int dir_fd, std::string_view name, bool remove_directory);

}  // namespace orvel::transfer_stores
