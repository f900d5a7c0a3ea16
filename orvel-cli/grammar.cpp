#include "orvel-cli/grammar.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include <utility>

#include "os/fd.h"

namespace orvel::cli {

namespace {

using args::Arg;
using args::Command;
using args::Kind;

// ---------------------------------------------------------------- argument helpers

constexpr Arg req(std::string_view id, std::string_view help = {}) { return {.id = id, .required = true, .help = help}; }
constexpr Arg opt(std::string_view id, std::string_view help = {}) { return {.id = id, .help = help}; }
constexpr Arg flag(std::string_view id, std::string_view help = {}) { return {.id = id, .kind = Kind::Flag, .help = help}; }
constexpr Arg list(std::string_view id, std::string_view help = {}) { return {.id = id, .kind = Kind::TextList, .help = help}; }
constexpr Arg repeated(std::string_view id, std::string_view help = {}) {
  return {.id = id, .kind = Kind::RepeatedText, .help = help};
}
constexpr Arg choice(std::string_view id, std::span<const std::string_view> words, std::string_view help = {}) {
  return {.id = id, .kind = Kind::Choice, .help = help, .choices = words};
}
constexpr Arg of(Kind kind, std::string_view id, std::string_view help = {}) { return {.id = id, .kind = kind, .help = help}; }

constexpr std::string_view kServerUrlHelp = "Override the local Orvel server base URL";
constexpr Arg kServerUrl = opt("server_url", kServerUrlHelp);
constexpr Arg kServerUrlBare = opt("server_url");

// ---------------------------------------------------------------- top level

constexpr Arg kInfoArgs[] = {kServerUrl};

constexpr Arg kGuideArgs[] = {
    {.id = "topic", .help = "Optional manual topic: config, workflows, agents, tasks, or mobile", .positional = true},
    flag("json", "Print machine-readable JSON"),
    kServerUrl,
};

constexpr Arg kStageCompleteArgs[] = {
    req("task_id", "The task ID"),
    req("status", "Completion status: \"success\" or \"failure\""),
    req("summary", "Human-readable summary of what happened"),
    opt("metadata", "Optional JSON string with extra metadata"),
    opt("workflow_definition",
        "Complete replacement workflow appending this task's remaining stages, published in the same transaction as "
        "this result. Requires --expected-definition"),
    opt("expected_definition", "The pinned workflow last read from task detail, as a JSON object"),
    kServerUrl,
};

// ---------------------------------------------------------------- repo

constexpr Arg kRepoListArgs[] = {kServerUrl};
constexpr Arg kRepoAddArgs[] = {
    req("path", "Existing local git repository path"),
    opt("name", "Optional display name"),
    kServerUrl,
};
constexpr Arg kRepoReconcileArgs[] = {
    req("repo_id", "Existing repository ID"),
    {.id = "apply",
     .kind = Kind::Boolean,
     .default_value = "true",
     .help = "Apply detected metadata to the existing record; set false for a drift check"},
    kServerUrl,
};
constexpr Arg kAgentListArgs[] = {req("repo_id", "The target repo ID"), kServerUrl};
constexpr Arg kAgentSignalArgs[] = {
    req("repo_id", "The target repo ID"),
    req("agent", "The singleton agent name"),
    req("message", "Message to send to the agent"),
    {.id = "agent_provider",
     .help = "Agent provider override, applied only when this signal creates the agent's task",
     .alias = "harness"},
    opt("effort", "Provider-native reasoning effort override, applied only when this signal creates the agent's task"),
    kServerUrl,
};

constexpr Command kAgentCommands[] = {
    {.name = "list", .about = "List resolved agent definitions available to task creation", .args = kAgentListArgs},
    {.name = "signal", .about = "Send a message to a repo-scoped singleton agent", .args = kAgentSignalArgs},
};

constexpr Command kRepoCommands[] = {
    {.name = "list", .about = "List repos known to the running desktop server", .args = kRepoListArgs},
    {.name = "add", .about = "Register an existing local git repository with the running desktop server", .args = kRepoAddArgs},
    {.name = "reconcile-metadata",
     .about = "Detect repository metadata drift and update the existing record by default",
     .args = kRepoReconcileArgs},
    {.name = "agent", .about = "Find or create singleton agent tasks for a repo", .subcommands = kAgentCommands},
};

// ---------------------------------------------------------------- task: queries and waits

constexpr std::string_view kRuntimeStates[] = {"busy", "waiting", "idle", "exited"};
constexpr std::string_view kSortBy[] = {"updatedAt", "createdAt"};
constexpr std::string_view kOrder[] = {"asc", "desc"};

constexpr Arg kGetTasksArgs[] = {
    opt("repo_id", "Limit results to one repository ID"),
    flag("all_repos", "Query across repositories instead of the current task's repository"),
    choice("runtime_state", kRuntimeStates, "Filter by daemon runtime state"),
    choice("sort_by", kSortBy, "Sort timestamp (defaults to updatedAt)"),
    choice("order", kOrder, "Sort direction (defaults to desc)"),
    of(Kind::Count32, "limit", "Maximum returned rows (server clamps to 200)"),
    flag("all_machines", "Aggregate the filtered query across reachable account machines"),
    flag("include_closed", "Include closed tasks in the result"),
    kServerUrl,
};
constexpr Arg kTaskListArgs[] = {
    opt("repo_id", "Limit results to one repo ID instead of recent tasks across repos"),
    flag("all_repos", "List recent tasks across repositories"),
    of(Kind::Count32, "limit", "Maximum number of recent rows (server clamps to 200)"),
    flag("all_machines", "Aggregate recent tasks from every reachable account machine"),
    flag("include_closed", "Include closed tasks in the result"),
    kServerUrl,
};
constexpr Arg kSearchArgs[] = {
    req("query", "Query text to search for"),
    opt("repo_id", "Limit matches to one repository ID"),
    flag("all_repos", "Search across repositories explicitly"),
    flag("all_machines", "Aggregate matches from every reachable account machine"),
    flag("include_closed", "Include closed tasks in the result"),
    kServerUrl,
};
constexpr Arg kStatusArgs[] = {req("task_id", "The task ID"), kServerUrl};
constexpr Arg kGetArgs[] = {
    req("task_id", "The task ID"),
    flag("brief",
         "Return compact state; omit for the existing full view. For original task terms and ports use `tool call "
         "orvel_get_task` without brief"),
    {.id = "agent_view",
     .kind = Kind::Boolean,
     .default_value = "true",
     .help = "Omit unattested provider composer suggestions from task detail"},
    kServerUrl,
};
constexpr Arg kChildrenArgs[] = {req("task_id", "The parent task ID"), kServerUrl};
constexpr Arg kDependentArgs[] = {req("task_id", "Task whose branch may still have dependent tasks"), kServerUrl};
constexpr Arg kWaitArgs[] = {
    req("task_id", "The task ID"),
    {.id = "timeout_secs",
     .kind = Kind::Count64,
     .default_value = "240",
     .help = "Maximum seconds to wait, clamped to 240 so the wait returns inside the tools/call timeout MCP clients "
             "enforce; a wait that runs out reports waitOutcome 'timeout' and can simply be called again"},
    {.id = "poll_secs", .kind = Kind::Count64, .default_value = "3", .help = "Poll interval in seconds"},
    {.id = "until",
     .default_value = "reconcile",
     .help = "Condition to wait for: reconcile (settled runtime), finished, or closed"},
    kServerUrl,
};
constexpr Arg kInputsArgs[] = {
    req("task_id", "The task ID"),
    of(Kind::CountWord, "tail", "Number of most-recent records to print"),
    kServerUrl,
};

// ---------------------------------------------------------------- task: views, logs, creation and input

constexpr Arg kOpenViewArgs[] = {
    req("task_id", "The task ID, or the task's current branch name"),
    req("view", "Which view to open: agent, file, diff, tree, graph or analytics"),
    opt("target",
        "JSON object aiming the view, whose shape is fixed by --view. For example '{\"path\":\"src/main\",\"line\":42}' "
        "for a file, or '{\"path\":\"src/main\",\"side\":\"new\",\"line\":42}' for a diff"),
    opt("machine_id", "Machine whose desktop should open the view. Omit for this machine"),
    opt("window_id", "Exact window id returned by orvel_workspace inspect"),
    opt("workspace_id", "Workspace incarnation returned by inspect (required with --pane-id)"),
    opt("pane_id", "Destination pane returned by inspect"),
    kServerUrl,
};
constexpr Arg kWorkspaceArgs[] = {
    req("task_id"),
    req("operation", "inspect, split or move; pane actions require identities from inspect"),
    opt("window_id"),
    opt("workspace_id"),
    opt("pane_id"),
    opt("tab_id"),
    opt("direction", "horizontal (right) or vertical (below), only for split"),
    opt("machine_id"),
    kServerUrlBare,
};
constexpr Arg kLogsArgs[] = {
    req("task_id", "The task ID"),
    of(Kind::CountWord, "tail", "Number of recent relevant log events"),
    {.id = "agent_view",
     .kind = Kind::Boolean,
     .default_value = "true",
     .help = "Remove unattested provider composer suggestions from logs"},
    kServerUrl,
};
constexpr Arg kCreateArgs[] = {
    req("repo_id", "The target repo ID"),
    req("prompt", "The task prompt"),
    opt("display_name", "Optional short display title for the task"),
    kServerUrl,
    opt("workflow_name", "Optional workflow name override"),
    opt("base_ref", "Optional base ref override"),
    opt("diff_base_ref",
        "Ref the task's diffs compare against, when it differs from the fork point (a PR review child forks from the PR "
        "head and diffs against the PR base)"),
    {.id = "review_context",
     .help = "For a pull-request review task, a JSON object naming the PR this task reviews: prUrl, headSha and baseRef "
             "are required, with optional headRepo, headRef, baseSha, producingTaskId, producingMachineId, "
             "triageParentTaskId, triageRank and relatedPrUrls",
     .long_help = "For a pull-request review task, a JSON object naming the PR this task reviews: prUrl, headSha and "
                  "baseRef are required, with optional headRepo, headRef, baseSha, producingTaskId, producingMachineId, "
                  "triageParentTaskId, triageRank and relatedPrUrls\n\nThis is candidate information about the forge "
                  "and authorizes nothing. It exists so the operator's own merge control has a durable pull-request "
                  "identity; a review child's branch and its local `pr/<n>` fork point are not mergeable names."},
    opt("agent", "Agent definition name to run the task's first stage with, overriding the workflow stage's own agent binding"),
    {.id = "agent_provider", .help = "Optional agent provider override", .alias = "harness"},
    opt("model", "Optional model override"),
    opt("effort", "Optional provider-native reasoning effort override"),
    opt("permission_mode", "Optional permission mode override"),
    repeated("allowed_tool", "Allowed tool override. Repeat to pass multiple values"),
    repeated("blocker_task_id", "Task that blocks this task. Repeat to pass multiple blockers"),
    opt("parent_task",
        "Durable work item this is genuinely a semantic subtask of. Omit for ordinary top-level work and "
        "creator/orchestrator ownership"),
};
constexpr std::string_view kOrigins[] = {"agent", "human"};
constexpr Arg kRequestRevisionArgs[] = {
    req("task_id", "The source task ID"),
    {.id = "target_stage", .default_value = "in progress", .help = "Stage to create the revision task in"},
    req("summary", "Human-readable summary of why revision is needed"),
    req("prompt", "Prompt for the revision task"),
    choice("origin", kOrigins,
           "Caller-declared, unauthenticated origin. Use \"human\" only to relay an explicit human instruction to "
           "continue revisions; never self-authorize. Omission preserves the agent budget"),
    opt("metadata", "Optional JSON string with extra metadata"),
    kServerUrl,
};
constexpr Arg kSendInputArgs[] = {
    req("task_id", "The target task ID"),
    req("message", "Message to send to the running agent session"),
    opt("source",
        "Who is speaking: \"operator\" for a human or a human's relayed words, \"manager\" for an orchestrating agent's "
        "own instruction. Recorded with the message as declared; omit it to claim nothing"),
    kServerUrl,
};

// ---------------------------------------------------------------- task: raw input, attention, stages and branches

constexpr Arg kSendRawInputArgs[] = {
    req("task_id", "The target task ID"),
    list("keys",
         "Named keys to write, in order, comma-separated (for example `--keys down,enter`). Mutually exclusive with "
         "--bytes"),
    opt("bytes",
        "Explicit bytes to write verbatim, hex by default (for example `--bytes 1b5b42`). The shell never interprets "
        "this: it is decoded here, not by a `printf`. Mutually exclusive with --keys"),
    opt("encoding", "How --bytes is spelled: hex (default) or base64"),
    opt("source",
        "Who is acting: \"operator\" for a human or a human's relayed instruction, \"manager\" for an orchestrating "
        "agent driving the terminal on its own authority. Recorded as declared; omit it to claim nothing"),
    flag("list_keys", "List the accepted key names and exit without writing anything"),
    kServerUrl,
};
constexpr Arg kSetAttentionArgs[] = {req("task_id"), req("reason"), opt("machine_id"), kServerUrlBare};
constexpr Arg kClearAttentionArgs[] = {req("task_id"), opt("machine_id"), kServerUrlBare};
constexpr Arg kRenameArgs[] = {req("task_id", "The task ID"), req("name", "New task title"), kServerUrl};

constexpr std::string_view kAdvanceSources[] = {"operator", "manager"};
constexpr std::string_view kProviderSources[] = {"operator", "manager", "agent"};
constexpr Arg kAdvanceStageArgs[] = {
    req("task_id", "The accepted task ID"),
    choice("source", kAdvanceSources, "Declared transition source: \"operator\" or \"manager\""),
    {.id = "next_stage_agent_provider",
     .help = "Provider the stage this advance enters must spawn with; outranks that stage's own selectors, the repo "
             "config, and the default",
     .alias = "next-stage-harness"},
    {.id = "next_stage_model",
     .help = "Model for --next-stage-agent-provider, passed to that CLI verbatim",
     .requires_id = "next_stage_agent_provider"},
    {.id = "next_stage_effort",
     .help = "Reasoning effort for --next-stage-agent-provider, in that provider's own vocabulary",
     .requires_id = "next_stage_agent_provider"},
    {.id = "next_stage_provider_source",
     .kind = Kind::Choice,
     .help = "Who chose the next-stage provider: \"operator\", \"manager\", or \"agent\" (an agent's own recommendation)",
     .choices = kProviderSources,
     .requires_id = "next_stage_agent_provider"},
    opt("expected_definition",
        "The pinned workflow this caller inspected, as a JSON object. A task's remaining stages can be published while "
        "an earlier stage runs, so a stale one is refused rather than advancing into a tail nobody read"),
    kServerUrl,
};
constexpr Arg kSignalMergeArgs[] = {
    req("task_id", "Approved task ID"),
    req("branch", "Resolved PR head branch"),
    req("target", "Resolved PR base branch"),
    opt("pr_url", "Pull-request URL, when one exists"),
    req("summary", "Concise task or PR summary"),
    kServerUrl,
};
constexpr Arg kQueueReviewedPrArgs[] = {
    req("task_id", "Review task whose conversation contains the instruction"),
    {.id = "review_context_version", .kind = Kind::Signed64, .required = true, .help = "Exact published review context version"},
    req("head_sha", "Exact commit the human reviewed"),
    req("instruction", "Operator's queue instruction, verbatim; never an inferred verdict"),
    opt("summary", "Optional concise PR summary"),
    opt("machine_id", "Machine that owns the review task; omit for this machine"),
    kServerUrl,
};
constexpr std::string_view kTransports[] = {"auto", "lan", "cloud"};
constexpr Arg kPushArgs[] = {
    req("task_id", "Task to send, as the machine that owns it knows it"),
    req("to_machine",
        "Destination: a machine id from `orvel-cli machine list`, or a transfer peer id from `orvel-cli machine "
        "transfer-peers`"),
    choice("transport", kTransports, "Route to use; omit for the destination's preferred route, which is LAN whenever one exists"),
    opt("intent_key", "Idempotency key, so a retried request does not become a second push"),
    opt("machine_id", "Machine the push runs on, which must be the one that currently owns the task. Omit for this machine"),
    kServerUrl,
};
constexpr Arg kPullArgs[] = {
    req("source_task_id", "The task's id on the machine that owns it"),
    req("from_machine",
        "Source: a machine id from `orvel-cli machine list`, or a transfer peer id from `orvel-cli machine "
        "transfer-peers`"),
    choice("transport", kTransports, "Route to use; omit for the source machine's preferred route"),
    kServerUrl,
};

// ---------------------------------------------------------------- task: lifecycle, workflows and subscriptions

constexpr Arg kTransfersArgs[] = {
    req("task_id", "The task ID"),
    opt("machine_id", "Machine to read from. Omit for this machine"),
    kServerUrl,
};
constexpr Arg kRerunStageArgs[] = {req("task_id", "The task ID to rerun"), kServerUrl};
constexpr Arg kResumeArgs[] = {req("task_id", "The task ID to resume"), kServerUrl};
constexpr Arg kBlockArgs[] = {
    req("task_id", "The task ID to block"),
    repeated("blocker_task_id", "Task that blocks this task. Repeat to pass multiple blockers"),
    kServerUrl,
};
constexpr Arg kUnblockArgs[] = {req("task_id", "The task ID to unblock"), kServerUrl};
constexpr Arg kCloseArgs[] = {req("task_id", "The task ID to close"), kServerUrl};
constexpr Arg kSetParentArgs[] = {
    req("task_id", "The task ID to reparent"),
    opt("parent_task", "Parent task ID. Omit to detach the task from its current parent"),
    kServerUrl,
};
constexpr Arg kNotifyMobileArgs[] = {
    req("title", "Short notification title shown to the operator"),
    req("body", "Concise notification message shown to the operator"),
    opt("task_id", "Optional durable task ID to open when the operator taps the notification"),
    kServerUrl,
};
constexpr Arg kSetWorkflowArgs[] = {
    req("task_id", "The task ID whose workflow should change"),
    req("workflow_name", "Workflow definition to pin"),
    kServerUrl,
};
constexpr std::string_view kReplaceSources[] = {"operator", "manager", "agent", "unspecified"};
constexpr Arg kReplaceWorkflowArgs[] = {
    req("task_id"),
    req("workflow_definition", "Complete replacement JSON object"),
    req("expected_definition", "Unchanged workflowDefinition JSON object from task detail"),
    choice("source", kReplaceSources),
    opt("machine_id"),
    kServerUrlBare,
};
constexpr std::string_view kDeliveries[] = {"input", "codex_app_server", "poll"};
constexpr std::string_view kDiagnosticHelp = "Return the full internal subscription row instead of the compact default";
constexpr Arg kSubscribeEventsArgs[] = {
    req("task_id"),
    opt("repo_id"),
    opt("parent_task_id"),
    list("task_ids"),
    list("exclude_task_ids"),
    flag("local_only"),
    {.id = "delivery", .kind = Kind::Choice, .default_value = "input", .choices = kDeliveries},
    flag("diagnostic", kDiagnosticHelp),
    list("event_types", "Watch only these event types; repeat or comma-separate"),
    list("exclude_event_types", "Additional event types to drop, on top of the fixed baseline exclusion"),
    of(Kind::Signed64, "quiet_ms", "Override this subscription's trailing-quiet duration (default 300000ms)"),
    of(Kind::Signed64, "max_hold_ms", "Override this subscription's maximum ordinary-collection hold (default 300000ms)"),
    of(Kind::Signed64, "min_admission_interval_ms",
       "Override the minimum spacing between adapter-call wake admissions (default 60000ms)"),
    kServerUrlBare,
};
constexpr Arg kReadEventSubscriptionArgs[] = {
    req("subscription_id"),
    of(Kind::Signed64, "acknowledge_batch_id"),
    flag("diagnostic", kDiagnosticHelp),
    kServerUrlBare,
};
constexpr Arg kUnsubscribeEventsArgs[] = {
    req("subscription_id"),
    flag("diagnostic", kDiagnosticHelp),
    kServerUrlBare,
};

// ---------------------------------------------------------------- task: event waits and watch

constexpr std::string_view kFromWords[] = {"now"};
constexpr std::string_view kWaitTimeoutHelp =
    "Maximum seconds to block, clamped to 240 so the wait returns inside the tools/call timeout MCP clients enforce; a "
    "wait that runs out reports waitOutcome 'timeout' and can simply be called again";
constexpr std::string_view kWatchIdsHelp = "Task IDs (or branch names) to watch; repeat or comma-separate";
constexpr Arg kWaitEventsArgs[] = {
    list("task_id", kWatchIdsHelp),
    opt("parent_task_id",
        "Watch this task's direct children instead of naming their ids; pass your own task id to watch everything you "
        "fanned out"),
    opt("repo_id", "Watch every task in this repo instead of naming ids"),
    opt("repo_remote_url_hash", "Watch every task in repository clones with this remote URL hash"),
    list("exclude_task_id",
         "Drop these tasks' events (ids or branch names) from the chosen scope; repeat or comma-separate. A filter, not "
         "a scope, so it never invalidates a cursor. Inside a task session a repository scope adds the calling task "
         "automatically"),
    list("exclude_event_type",
         "Drop these event types from the chosen scope; repeat or comma-separate. A filter, not a scope, so it never "
         "invalidates a cursor. A manager watching runtime state passes `task.activity_changed` so a human reading a "
         "task never wakes it"),
    list("event_type",
         "Receive only these event types; repeat or comma-separate. The allow-list complement of --exclude-event-type, "
         "for a manager that knows the short list it acts on. Also a filter, so it never invalidates a cursor"),
    flag("include_self",
         "Keep the calling task's own events in a repository-scoped wait issued from a task session (disables the "
         "automatic self-exclusion only; explicit --exclude-task-id values still apply)"),
    of(Kind::OptionalBoolean, "exclude_own",
       "Drop the announcements of your own manager-labelled input deliveries, so sending input and then waiting does "
       "not wake on the echo of the send. Defaults to true inside a task session"),
    flag("local_only", "Restrict the wait to the connected server instead of aggregating peers"),
    {.id = "include_current_activity",
     .kind = Kind::OptionalBoolean,
     .default_value = "true",
     .help = "Return existing settled tasks once per cursor (false opts out)"},
    {.id = "legacy_short_cursor",
     .kind = Kind::Boolean,
     .help = "Deprecated compatibility spelling; agent waits always use short cursors",
     .long_name = "short-cursor",
     .hidden = true},
    choice("from", kFromWords, "Start a cursorless watch at the current event tail (`now`)"),
    opt("cursor", "Cursor from the previous call; omit to receive retained history"),
    {.id = "timeout_secs", .kind = Kind::Count64, .default_value = "240", .help = kWaitTimeoutHelp},
    of(Kind::Signed64, "limit", "Maximum events in one response"),
    of(Kind::Signed64, "min_events",
       "Do not return before this many filtered events have accumulated, or the timeout elapses; capped at --limit. "
       "Batches the feed so a manager reads one response instead of one per event"),
    of(Kind::Count64, "debounce_ms",
       "After the first event, keep collecting for this long (capped at the remaining timeout) so a burst returns as "
       "one response"),
    of(Kind::Count64, "min_interval_ms",
       "Minimum milliseconds one call takes before returning events, measured from the start of the call, so a caller "
       "looping as fast as it can still wakes at most once per interval"),
    kServerUrl,
};
constexpr Arg kWatchArgs[] = {
    {.id = "task_id", .kind = Kind::TextList, .help = kWatchIdsHelp, .required_unless = "repo_id"},
    opt("repo_id",
        "Watch every task in this repository. Task IDs take precedence when both scopes are supplied, matching the "
        "event feed contract. When run from inside a task session (ORVEL_TASK_ID set), the calling task's own events "
        "are excluded so the watch never wakes its owner with its own settled-runtime edges; see --include-self"),
    list("exclude_task_id",
         "Drop these tasks' events (ids or branch names) from the watch; repeat or comma-separate. A filter, not a "
         "scope, so a cursor printed before adding one still resumes"),
    flag("include_self",
         "Keep the calling task's own events in a repository-scoped watch run from a task session, e.g. to observe "
         "your own run.finished. Disables the automatic self-exclusion only"),
    opt("cursor",
        "Resume from the final cursor printed by an earlier watch. Without this option the watch starts at the live "
        "tail and replays no history"),
    {.id = "all_events",
     .kind = Kind::Flag,
     .help = "Wake for every event, including engine mechanics normally filtered from manager notifications",
     .long_name = "all"},
    of(Kind::Count64, "budget_secs",
       "Exit successfully after this many quiet seconds and print a `budget_expired` cursor record. Omit for an "
       "unlimited watch"),
    flag("follow",
         "Stream actionable batches instead of exiting after the first one. With a budget, each actionable batch "
         "restarts the quiet window"),
    kServerUrl,
};

constexpr Command kTaskCommands[] = {
    {.name = "get-tasks", .about = "Get a filtered, explicitly sorted task snapshot", .args = kGetTasksArgs},
    {.name = "list", .about = "List recent tasks from the running desktop server", .args = kTaskListArgs},
    {.name = "search", .about = "Search tasks by query text", .args = kSearchArgs},
    {.name = "status", .about = "Show one recent task by exact ID", .args = kStatusArgs},
    {.name = "get", .about = "Fetch one task by exact ID", .args = kGetArgs},
    {.name = "children", .about = "List a task's direct children, including closed children and verdicts", .args = kChildrenArgs},
    {.name = "dependent-tasks-exist", .about = "Check whether open tasks still depend on a task's branch", .args = kDependentArgs},
    {.name = "wait", .about = "Wait for a task to finish or close", .args = kWaitArgs},
    {.name = "inputs",
     .about = "Print a task's delivered-input history: what was said to its agent session from outside that session, "
              "oldest first",
     .args = kInputsArgs},
    {.name = "open-view",
     .about = "Show one of a task's read-only views on this machine's Orvel window, and report whether it reached the "
              "screen",
     .long_about = "Show one of a task's read-only views on this machine's Orvel window, and report whether it reached "
                   "the screen\n\nThe answer is about the screen, not about the queue: `opened: true` comes back only "
                   "once a window confirms the view and its target are showing, and a closed desktop answers `opened: "
                   "false` with `desktop_unavailable`. Every target is resolved inside the task's own current worktree "
                   "first, so a path that leaves it, a line past the end of a file, or a commit the task's graph does "
                   "not have fails with the reason instead of opening nothing.",
     .args = kOpenViewArgs},
    {.name = "workspace", .about = "Inspect, split or move tabs in the task's current desktop workspace", .args = kWorkspaceArgs},
    {.name = "logs", .about = "Print recent task logs", .args = kLogsArgs},
    {.name = "create", .about = "Create a task in a repo known to the running desktop server", .args = kCreateArgs},
    {.name = "request-revision", .about = "Request a new revision task from an existing task branch", .args = kRequestRevisionArgs},
    {.name = "send-input", .about = "Send feedback or instructions to a running agent task", .args = kSendInputArgs},
    {.name = "send-raw-input",
     .about = "Write discrete terminal keys, or explicit raw bytes, into a running task's PTY without appending Enter or "
              "sending a logical message",
     .args = kSendRawInputArgs},
    {.name = "set-attention", .about = "Set a task's explicit human-attention badge", .args = kSetAttentionArgs},
    {.name = "clear-attention", .about = "Clear a task's explicit human-attention badge", .args = kClearAttentionArgs},
    {.name = "rename", .about = "Rename a task by setting its display name", .args = kRenameArgs},
    {.name = "advance-stage", .about = "Advance an accepted task to the next workflow stage", .args = kAdvanceStageArgs},
    {.name = "signal-merge", .about = "Deliver an explicit approval to the merge singleton", .args = kSignalMergeArgs},
    {.name = "queue-reviewed-pr", .about = "Relay an explicit operator queue instruction for one reviewed PR", .args = kQueueReviewedPrArgs},
    {.name = "push",
     .about = "Move a task to another machine, preserving its prompt, delivered input history, workflow stage, committed "
              "work, and agent session",
     .long_about = "Move a task to another machine, preserving its prompt, delivered input history, workflow stage, "
                   "committed work, and agent session\n\nThis schedules the transfer; it does not perform it. Read "
                   "`orvel-cli task transfers` until the outgoing transfer reports completed or failed before reporting "
                   "the task as moved.",
     .args = kPushArgs},
    {.name = "pull",
     .about = "Ask another machine to send one of its tasks to this one",
     .long_about = "Ask another machine to send one of its tasks to this one\n\nThis delivers the request; the source "
                   "machine performs the move. Read `orvel-cli task transfers` for the incoming transfer before "
                   "reporting the task as moved. A pull always runs on the machine it moves the task to, so it takes no "
                   "--machine-id.",
     .args = kPullArgs},
    {.name = "transfers", .about = "Print the machine-to-machine transfers recorded for a task", .args = kTransfersArgs},
    {.name = "rerun-stage", .about = "Rerun the current workflow stage for a task", .args = kRerunStageArgs},
    {.name = "resume", .about = "Recover a dead task session, preserving provider context when possible", .args = kResumeArgs},
    {.name = "block", .about = "Mark a task as blocked by one or more tasks", .args = kBlockArgs},
    {.name = "unblock", .about = "Remove all blockers from a task", .args = kUnblockArgs},
    {.name = "close", .about = "Close a task (kills its sessions and hides it from the sidebar)", .args = kCloseArgs},
    {.name = "set-parent", .about = "Set or clear a task's parent so it nests as a subtask in the sidebar", .args = kSetParentArgs},
    {.name = "notify-mobile", .about = "Send an operator-facing push notification to the Orvel mobile app", .args = kNotifyMobileArgs},
    {.name = "set-workflow", .about = "Change an open task's pinned workflow without restarting its live run", .args = kSetWorkflowArgs},
    {.name = "replace-workflow",
     .about = "Replace one task's pinned workflow using a complete validated JSON definition",
     .args = kReplaceWorkflowArgs},
    {.name = "subscribe-events", .about = "Subscribe once; Orvel owns the continuing watch and mailbox", .args = kSubscribeEventsArgs},
    {.name = "read-event-subscription",
     .about = "Read the pending mailbox batch; acknowledge only after reconciling it",
     .args = kReadEventSubscriptionArgs},
    {.name = "unsubscribe-events", .about = "Stop a subscription without discarding its pending mailbox", .args = kUnsubscribeEventsArgs},
    {.name = "wait-events", .about = "Watch several tasks at once and return their events since a cursor", .args = kWaitEventsArgs},
    {.name = "watch",
     .about = "Hold the task-event long poll open until actionable work arrives",
     .long_about = "Hold the task-event long poll open until actionable work arrives\n\nThis process is the "
                   "push-equivalent for agent harnesses: run it in the background, let process exit wake the agent, "
                   "drain the printed events, then re-arm it with the printed cursor. Unlike MCP tool calls, the "
                   "process can safely loop beyond the 240-second per-call clamp. MCP clients commonly abort calls "
                   "around 300 seconds and lose the result, so arbitrarily long watches belong here rather than in "
                   "`orvel_wait_events`.",
     .args = kWatchArgs},
};

// ---------------------------------------------------------------- tool, machine, root

constexpr Arg kToolCallArgs[] = {
    {.id = "name", .required = true, .help = "Catalog tool name", .positional = true},
    opt("json", "Tool arguments as a JSON object"),
    repeated("arg", "Tool argument as key=value. Repeat to pass multiple values"),
    opt("machine_id",
        "Machine id from `orvel-cli machine list`; omit it, or pass the current machine id, to use the local machine"),
    kServerUrl,
};
constexpr Command kToolCommands[] = {
    {.name = "list", .about = "Print the active catalog tools as MCP tools/list JSON"},
    {.name = "call", .about = "Call any catalog-backed Orvel tool", .args = kToolCallArgs},
};

constexpr Arg kMachineListArgs[] = {kServerUrl};
constexpr Arg kMachineStatsArgs[] = {
    flag("detailed", "Include sampled CPU, processes, and detailed storage diagnostics"),
    kServerUrl,
};
constexpr Arg kTransferPeersArgs[] = {
    opt("machine_id", "Machine whose transfer peers to list. Omit for this machine"),
    kServerUrl,
};
constexpr Command kMachineCommands[] = {
    {.name = "list", .about = "List the current machine and reachable sibling machines", .args = kMachineListArgs},
    {.name = "stats",
     .about = "Report compact load, available memory and free disk for this machine and siblings",
     .args = kMachineStatsArgs},
    {.name = "transfer-peers",
     .about = "List the machines a task can be moved to or from, with the route each one currently has",
     .args = kTransferPeersArgs},
};

constexpr Command kRootCommands[] = {
    {.name = "info", .about = "Report the client and authoritative connected Orvel server identity", .args = kInfoArgs},
    {.name = "guide", .about = "Print the generated Orvel task manual for the current spawned task", .args = kGuideArgs},
    {.name = "stage-complete", .about = "Signal that a workflow stage is complete", .args = kStageCompleteArgs},
    {.name = "repo", .about = "List repos from the desktop-backed local API", .subcommands = kRepoCommands},
    {.name = "task", .about = "Create and inspect tasks through the desktop-backed local API", .subcommands = kTaskCommands},
    {.name = "tool", .about = "List and call catalog-backed Orvel tools through the desktop local API", .subcommands = kToolCommands},
    {.name = "machine", .about = "Discover Orvel machines reachable through the signed-in account", .subcommands = kMachineCommands},
};

constexpr Command kRoot{.name = "orvel-cli", .about = "Orvel CLI", .subcommands = kRootCommands};

// ---------------------------------------------------------------- extraction

// Fills one record field from the leaf's matches, by the field's type.
struct Extract {
  args::Matches& m;

  const std::vector<std::string>& values(std::string_view id) const { return m.values[m.index_of(id)]; }

  void operator()(std::string_view id, std::string& out) { out = std::move(m.values[m.index_of(id)].at(0)); }
  void operator()(std::string_view id, OptText& out) {
    auto& v = m.values[m.index_of(id)];
    if (!v.empty()) out = std::move(v.front());
  }
  void operator()(std::string_view id, Texts& out) { out = std::move(m.values[m.index_of(id)]); }
  void operator()(std::string_view id, bool& out) {
    const auto& v = values(id);
    out = !v.empty() && v.front() == "true";
  }
  void operator()(std::string_view id, std::optional<bool>& out) {
    const auto& v = values(id);
    if (!v.empty()) out = v.front() == "true";
  }
  void operator()(std::string_view id, uint64_t& out) { out = args::to_u64(values(id).at(0)); }
  void operator()(std::string_view id, std::optional<uint64_t>& out) {
    const auto& v = values(id);
    if (!v.empty()) out = args::to_u64(v.front());
  }
  void operator()(std::string_view id, std::optional<uint32_t>& out) {
    const auto& v = values(id);
    if (!v.empty()) out = uint32_t(args::to_u64(v.front()));
  }
  void operator()(std::string_view id, int64_t& out) { out = args::to_i64(values(id).at(0)); }
  void operator()(std::string_view id, std::optional<int64_t>& out) {
    const auto& v = values(id);
    if (!v.empty()) out = args::to_i64(v.front());
  }
};

template <class R>
R extract_record(args::Matches& m) {
  R r{};
  Extract e{m};
  cli_args(r, e);
  return r;
}

// The alternative of a variant chosen by the position of the subcommand in its group.
template <class Variant, size_t... I>
Variant extract_alternative(size_t index, args::Matches& m, std::index_sequence<I...>) {
  using Fn = Variant (*)(args::Matches&);
  static constexpr Fn kFns[] = {[](args::Matches& mm) -> Variant {
    return Variant(extract_record<std::variant_alternative_t<I, Variant>>(mm));
  }...};
  return kFns[index](m);
}

template <class Variant>
Variant extract_variant(size_t index, args::Matches& m) {
  return extract_alternative<Variant>(index, m, std::make_index_sequence<std::variant_size_v<Variant>>{});
}

size_t position_in(const Command& group, const Command* sub) { return size_t(sub - group.subcommands.data()); }

Cli extract_cli(args::Matches& m) {
  const auto& path = m.path;
  const Command* top = path.at(1);
  switch (position_in(kRoot, top)) {
    case 0: return Cli{extract_record<Info>(m)};
    case 1: return Cli{extract_record<Guide>(m)};
    case 2: return Cli{extract_record<StageComplete>(m)};
    case 3: {
      size_t i = position_in(*top, path.at(2));
      if (i == 3) return Cli{Repo{repo::Agent{extract_variant<repo::AgentCommand>(position_in(*path[2], path.at(3)), m)}}};
      switch (i) {
        case 0: return Cli{Repo{extract_record<repo::List>(m)}};
        case 1: return Cli{Repo{extract_record<repo::Add>(m)}};
        default: return Cli{Repo{extract_record<repo::ReconcileMetadata>(m)}};
      }
    }
    case 4: return Cli{Task{extract_variant<TaskCommand>(position_in(*top, path.at(2)), m)}};
    case 5: return Cli{Tool{extract_variant<ToolCommand>(position_in(*top, path.at(2)), m)}};
    default: return Cli{Machine{extract_variant<MachineCommand>(position_in(*top, path.at(2)), m)}};
  }
}

static_assert(std::size(kTaskCommands) == std::variant_size_v<TaskCommand>);
static_assert(std::size(kToolCommands) == std::variant_size_v<ToolCommand>);
static_assert(std::size(kMachineCommands) == std::variant_size_v<MachineCommand>);
static_assert(std::size(kAgentCommands) == std::variant_size_v<repo::AgentCommand>);

}  // namespace

const args::Command& cli_grammar() { return kRoot; }

std::expected<Cli, args::Stop> parse_cli(std::span<const std::string> argv) {
  auto matched = args::match(kRoot, argv);
  if (!matched) return std::unexpected(std::move(matched.error()));
  return extract_cli(*matched);
}

Cli parse_cli_or_exit(int argc, char** argv) {
  std::vector<std::string> words(argv, argv + argc);
  auto cli = parse_cli(words);
  if (cli) return std::move(*cli);
  const args::Stop& stop = cli.error();
  // A closed stream does not change the status.
  (void)os::write_all(stop.to_stdout ? STDOUT_FILENO : STDERR_FILENO, stop.text);
  std::exit(stop.status);
}

}  // namespace orvel::cli
