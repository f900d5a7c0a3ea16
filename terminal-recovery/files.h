// File-system pieces of the recovery service that are its own; the rest is os/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvel::recovery {

// The largest snapshot file read back. The biggest real one (a full 10000-line
// scrollback of colourful output at 200 columns) is under 3 MB; anything far
// past that is not ours, and reading it whole could exhaust memory.
inline constexpr std::size_t kMaxSnapshotFileBytes = std::size_t(256) << 20;

// Removes leftover "<id>.json.tmp-<pid>-<ms>" regular files whose <ms> is at
// least `min_age_ms` before `now_ms`. Stops quietly at the first failure.
void remove_leftover_temp_files(const std::string& dir, std::uint64_t now_ms, std::uint64_t min_age_ms = 600000);

}  // namespace orvel::recovery
