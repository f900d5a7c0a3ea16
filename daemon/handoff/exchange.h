#pragma once

// What both sides of a handoff share: the modes, the lost-session texts, the
// summary that stands for a HandoffReady line in logs, and the test hooks'
// reading of their variables.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "daemon/protocol/errors.h"
#include "daemon/protocol/records.h"

namespace orvel::daemon::handoff {

// The handoff protocol version this daemon speaks.
inline constexpr std::uint32_t kCurrentVersion = 3;

enum class Mode : std::uint8_t { TransactionalV3, LegacyV2 };

// 3 -> transactional-v3, 2 -> legacy-v2, anything else none.
std::optional<Mode> mode_for_version(std::uint64_t version);
std::uint32_t mode_version(Mode mode);
std::string_view mode_name(Mode mode);

inline constexpr std::string_view kLegacyV2ProtectedRefusal =
    "legacy-v2 handoff contains a protected-input session; refusing adoption";

// "session lost during daemon handoff: {reason}".
std::string handoff_lost_error(std::string_view reason);

// For a Lost error, every record's id -> the lost text filled with the error's
// message; nothing for the other kinds.
std::map<std::string, std::string> lost_session_errors(const HandoffResponseError& error);

// Stands for the records in logs (they carry agent environments, prompts,
// drafts and whole screens): "{n} sessions [ids] ({bytes} bytes of snapshots)".
std::string summarize_records(std::span<const HandoffSession> records);

// A test hook's value: an optional "+" and decimal digits forming a u64 above
// 0; nothing for unset, empty, 0 or anything else.
std::optional<std::uint64_t> test_hook_value(const char* variable);

// The ids as a bracketed list of quoted ids.
std::string record_ids(std::span<const HandoffSession> records);

}  // namespace orvel::daemon::handoff
