#include "daemon/handoff/exchange.h"

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "daemon/audit.h"
#include "daemon/paths.h"

namespace orvel::daemon::handoff {

std::optional<Mode> mode_for_version(std::uint64_t version) {
  if (version == 3) return Mode::TransactionalV3;
  if (version == 2) return Mode::LegacyV2;
  return std::nullopt;
}

std::uint32_t mode_version(Mode mode) { return mode == Mode::TransactionalV3 ? 3 : 2; }

std::string_view mode_name(Mode mode) {
  return mode == Mode::TransactionalV3 ? "transactional-v3" : "legacy-v2";
}

std::string handoff_lost_error(std::string_view reason) {
  return fmt::format("session lost during daemon handoff: {}", reason);
}

std::map<std::string, std::string> lost_session_errors(const HandoffResponseError& error) {
  std::map<std::string, std::string> lost;
  if (error.kind != HandoffResponseError::Kind::Lost) return lost;
  for (const HandoffSession& r : error.sessions) lost.emplace(r.session_id, handoff_lost_error(error.text));
  return lost;
}

std::string record_ids(std::span<const HandoffSession> records) {
  std::vector<std::string> ids;
  ids.reserve(records.size());
  for (const HandoffSession& r : records) ids.push_back(r.session_id);
  return quoted_id_list(ids);
}

std::string summarize_records(std::span<const HandoffSession> records) {
  std::size_t bytes = 0;
  for (const HandoffSession& r : records) {
    if (r.snapshot) bytes += r.snapshot->vt.size();
    if (r.notice_snapshot) bytes += r.notice_snapshot->vt.size();
  }
  return fmt::format("{} sessions {} ({} bytes of snapshots)", records.size(), record_ids(records), bytes);
}

std::optional<std::uint64_t> test_hook_value(const char* variable) {
  const auto value = env_decimal(variable);
  if (value == 0u) return std::nullopt;
  return value;
}

}  // namespace orvel::daemon::handoff
