#pragma once
// The task command: one arm per subcommand, each a catalog tool call, a request of
// its own to the local API, or a loop over the task-event feed.

#include <optional>
#include <string>
#include <vector>

#include "orvel-cli/command.h"

namespace orvel::cli {

void run_task_command(const TaskCommand& command);

// The task-event feed query: "/v1/task-events?timeoutSecs=..." with the members in
// their fixed order, lists joined with "," and every text percent-encoded.
struct TaskEventsQuery {
  uint64_t timeout_secs = 240;
  std::vector<std::string> task_ids;
  std::optional<std::string> parent_task_id, repo_id, repo_remote_url_hash;
  std::vector<std::string> exclude_task_ids, exclude_event_types, event_types;
  bool exclude_own = false, local_only = false, include_current_activity = true;
  std::optional<std::string> from, cursor;
  std::optional<int64_t> limit, min_events;
  std::optional<uint64_t> debounce_ms, min_interval_ms;
};
std::string task_events_query(const TaskEventsQuery& q);

// The exclusion list sent as excludeTaskIds: the given ids trimmed, blanks and repeats
// dropped, then the calling task's own id when a watch from a task session is not
// scoped to named tasks.
std::vector<std::string> build_exclude_task_ids(const std::vector<std::string>& given, bool scoped, bool include_self,
                                                const std::optional<std::string>& session_task_id);

// The key names `--keys` accepts, and the text `--list-keys` prints.
std::vector<std::string> named_key_names();
std::string named_keys_listing();

}  // namespace orvel::cli
