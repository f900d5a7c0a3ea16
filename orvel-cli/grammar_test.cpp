// The command-line grammar in-process: records, usage errors, help.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "orvel-cli/grammar.h"

namespace orvel::cli {
namespace {

using args::Command;

std::expected<Cli, args::Stop> parse(std::vector<std::string> words) {
  words.insert(words.begin(), "/usr/local/bin/orvel-cli");
  return parse_cli(words);
}

template <class R>
R leaf(std::vector<std::string> words) {
  auto cli = parse(std::move(words));
  EXPECT_TRUE(cli.has_value()) << (cli ? "" : cli.error().text);
  if (!cli) return R{};
  R out{};
  std::visit(
      [&](auto& top) {
        using T = std::decay_t<decltype(top)>;
        if constexpr (std::is_same_v<T, R>) {
          out = top;
        } else if constexpr (requires { top.command; }) {
          std::visit(
              [&](auto& sub) {
                using S = std::decay_t<decltype(sub)>;
                if constexpr (std::is_same_v<S, R>) out = sub;
                else if constexpr (std::is_same_v<S, repo::Agent>)
                  std::visit([&](auto& a) { if constexpr (std::is_same_v<std::decay_t<decltype(a)>, R>) out = a; else ADD_FAILURE() << "other agent leaf"; }, sub.command);
                else ADD_FAILURE() << "parsed another leaf";
              },
              top.command);
        } else {
          ADD_FAILURE() << "parsed another command";
        }
      },
      cli->command);
  return out;
}

args::Stop stop(std::vector<std::string> words) {
  auto cli = parse(std::move(words));
  EXPECT_FALSE(cli.has_value());
  return cli ? args::Stop{-1, false, ""} : cli.error();
}

// ---------------------------------------------------------------- the table itself

const Command* find_sub(const Command& group, std::string_view name) {
  for (const Command& c : group.subcommands)
    if (c.name == name) return &c;
  return nullptr;
}

std::vector<std::string> table_ids(const Command& c) {
  std::vector<std::string> ids;
  for (const auto& a : c.args) ids.emplace_back(a.id);
  return ids;
}

template <class Variant, size_t... I>
void check_variant(const Command& group, std::index_sequence<I...>) {
  ASSERT_EQ(group.subcommands.size(), sizeof...(I));
  auto check = [&](size_t i, std::vector<std::string> ids) { EXPECT_EQ(table_ids(group.subcommands[i]), ids) << group.subcommands[i].name; };
  (check(I, record_arg_ids<std::variant_alternative_t<I, Variant>>()), ...);
}
template <class Variant>
void check_variant(const Command& group) {
  check_variant<Variant>(group, std::make_index_sequence<std::variant_size_v<Variant>>{});
}

TEST(Grammar, EveryLeafRecordListsItsArgumentsInTableOrder) {
  const Command& root = cli_grammar();
  EXPECT_EQ(table_ids(*find_sub(root, "info")), record_arg_ids<Info>());
  EXPECT_EQ(table_ids(*find_sub(root, "guide")), record_arg_ids<Guide>());
  EXPECT_EQ(table_ids(*find_sub(root, "stage-complete")), record_arg_ids<StageComplete>());
  const Command& repo = *find_sub(root, "repo");
  EXPECT_EQ(table_ids(*find_sub(repo, "list")), record_arg_ids<repo::List>());
  EXPECT_EQ(table_ids(*find_sub(repo, "add")), record_arg_ids<repo::Add>());
  EXPECT_EQ(table_ids(*find_sub(repo, "reconcile-metadata")), record_arg_ids<repo::ReconcileMetadata>());
  check_variant<repo::AgentCommand>(*find_sub(repo, "agent"));
  check_variant<TaskCommand>(*find_sub(root, "task"));
  check_variant<ToolCommand>(*find_sub(root, "tool"));
  check_variant<MachineCommand>(*find_sub(root, "machine"));
}

TEST(Grammar, TreeShape) {
  size_t groups = 0, leaves = 0;
  std::function<void(const Command&)> walk = [&](const Command& c) {
    if (c.is_group()) {
      ++groups;
      EXPECT_TRUE(c.args.empty()) << c.name;
      for (const Command& s : c.subcommands) walk(s);
      return;
    }
    ++leaves;
    // Every leaf but `tool list` declares --server-url.
    bool has_server_url = std::ranges::any_of(c.args, [](const auto& a) { return a.id == "server_url"; });
    EXPECT_EQ(has_server_url, !c.args.empty()) << c.name;
  };
  for (const Command& c : cli_grammar().subcommands) walk(c);
  EXPECT_EQ(groups, 5u);  // repo, repo agent, task, tool, machine
  EXPECT_EQ(leaves, 52u);

  const Command& task = *find_sub(cli_grammar(), "task");
  const std::pair<std::string_view, size_t> counts[] = {
      {"get-tasks", 9}, {"list", 6}, {"search", 6}, {"status", 2}, {"get", 4}, {"children", 2},
      {"dependent-tasks-exist", 2}, {"wait", 5}, {"inputs", 3}, {"open-view", 8}, {"workspace", 9}, {"logs", 4},
      {"create", 16}, {"request-revision", 7}, {"send-input", 4}, {"send-raw-input", 7}, {"set-attention", 4},
      {"clear-attention", 3}, {"rename", 3}, {"advance-stage", 8}, {"signal-merge", 6}, {"queue-reviewed-pr", 7},
      {"push", 6}, {"pull", 4}, {"transfers", 3}, {"rerun-stage", 2}, {"resume", 2}, {"block", 3}, {"unblock", 2},
      {"close", 2}, {"set-parent", 3}, {"notify-mobile", 4}, {"set-workflow", 3}, {"replace-workflow", 6},
      {"subscribe-events", 14}, {"read-event-subscription", 4}, {"unsubscribe-events", 3}, {"wait-events", 20},
      {"watch", 9}};
  ASSERT_EQ(task.subcommands.size(), std::size(counts));
  for (size_t i = 0; i < std::size(counts); ++i) {
    EXPECT_EQ(task.subcommands[i].name, counts[i].first);
    EXPECT_EQ(task.subcommands[i].args.size(), counts[i].second) << counts[i].first;
  }
}

// ---------------------------------------------------------------- accepted command lines

TEST(Parse, TopLevelLeaves) {
  auto g = leaf<Guide>({"guide", "workflows"});
  EXPECT_EQ(g.topic, "workflows");
  EXPECT_FALSE(g.json);
  EXPECT_FALSE(leaf<Guide>({"guide"}).topic);
  for (auto words : {std::vector<std::string>{"guide", "--json", "tasks"}, {"guide", "tasks", "--json"}}) {
    g = leaf<Guide>(words);
    EXPECT_EQ(g.topic, "tasks");
    EXPECT_TRUE(g.json);
  }
  EXPECT_EQ(leaf<Info>({"info", "--server-url", "http://x"}).server_url, "http://x");
  EXPECT_EQ(leaf<Info>({"info", "--server-url="}).server_url, "");

  auto sc = leaf<StageComplete>({"stage-complete", "--task-id", "T", "--summary", "s", "--status", "done",
                                  "--workflow-definition", "{"});
  EXPECT_EQ(sc.status, "done");
  EXPECT_EQ(sc.workflow_definition, "{");
  EXPECT_FALSE(sc.expected_definition);

  auto call = leaf<tool::Call>({"tool", "call", "n", "--arg", "a=1", "--arg", "b=2,c=3"});
  EXPECT_EQ(call.name, "n");
  EXPECT_EQ(call.arg, (Texts{"a=1", "b=2,c=3"}));
  EXPECT_TRUE(leaf<machine::Stats>({"machine", "stats", "--detailed"}).detailed);
  EXPECT_FALSE(leaf<machine::Stats>({"machine", "stats"}).detailed);
  auto peers = leaf<machine::TransferPeers>({"machine", "transfer-peers", "--machine-id", "M"});
  EXPECT_EQ(peers.machine_id, "M");
  // "--" ends the options: a tool name that begins with "-".
  EXPECT_EQ(leaf<tool::Call>({"tool", "call", "--", "-odd"}).name, "-odd");
}

TEST(Parse, Repo) {
  EXPECT_TRUE(leaf<repo::ReconcileMetadata>({"repo", "reconcile-metadata", "--repo-id", "R"}).apply);
  EXPECT_FALSE(leaf<repo::ReconcileMetadata>({"repo", "reconcile-metadata", "--repo-id", "R", "--apply", "false"}).apply);
  EXPECT_FALSE(leaf<repo::ReconcileMetadata>({"repo", "reconcile-metadata", "--repo-id", "R", "--apply=false"}).apply);
  auto sig = leaf<repo::agent::Signal>({"repo", "agent", "signal", "--repo-id", "R", "--agent", "a", "--message", "m",
                                        "--harness", "codex"});
  EXPECT_EQ(sig.agent_provider, "codex");
  auto add = leaf<repo::Add>({"repo", "add", "--path", "../x y"});
  EXPECT_EQ(add.path, "../x y");
  EXPECT_FALSE(add.name);
}

TEST(Parse, TaskQueriesAndWaits) {
  auto w = leaf<task::Wait>({"task", "wait", "--task-id", "T"});
  EXPECT_EQ(w.timeout_secs, 240u);
  EXPECT_EQ(w.poll_secs, 3u);
  EXPECT_EQ(w.until, "reconcile");
  w = leaf<task::Wait>({"task", "wait", "--task-id", "T", "--timeout-secs", "100000", "--until", "anything"});
  EXPECT_EQ(w.timeout_secs, 100000u);
  EXPECT_EQ(w.until, "anything");

  auto g = leaf<task::Get>({"task", "get", "--task-id", "T"});
  EXPECT_TRUE(g.agent_view);
  EXPECT_FALSE(g.brief);
  EXPECT_FALSE(leaf<task::Get>({"task", "get", "--task-id", "T", "--agent-view", "false"}).agent_view);

  EXPECT_EQ(leaf<task::GetTasks>({"task", "get-tasks", "--limit=+7"}).limit, 7u);
  EXPECT_EQ(leaf<task::GetTasks>({"task", "get-tasks", "--limit", "010"}).limit, 10u);
  EXPECT_EQ(leaf<task::GetTasks>({"task", "get-tasks", "--limit", "0"}).limit, 0u);
  EXPECT_EQ(leaf<task::GetTasks>({"task", "get-tasks", "--limit", "4294967295"}).limit, 4294967295u);
  EXPECT_FALSE(leaf<task::GetTasks>({"task", "get-tasks"}).limit);
  EXPECT_EQ(leaf<task::GetTasks>({"task", "get-tasks", "--runtime-state", "busy"}).runtime_state, "busy");
  EXPECT_FALSE(leaf<task::Inputs>({"task", "inputs", "--task-id", "T"}).tail);

  auto s = leaf<task::Search>({"task", "search", "--query", "q", "--repo-id", "R", "--all-repos"});
  EXPECT_TRUE(s.all_repos);
  EXPECT_EQ(s.repo_id, "R");
}

TEST(Parse, TaskViewsCreationAndInput) {
  auto logs = leaf<task::Logs>({"task", "logs", "--task-id", "T"});
  EXPECT_TRUE(logs.agent_view);
  EXPECT_FALSE(logs.tail);
  EXPECT_EQ(leaf<task::Logs>({"task", "logs", "--task-id", "T", "--tail", "0"}).tail, 0u);

  auto c = leaf<task::Create>({"task", "create", "--repo-id", "R", "--prompt", "P", "--allowed-tool", "a",
                               "--allowed-tool", "b,c", "--harness", "H"});
  EXPECT_EQ(c.allowed_tool, (Texts{"a", "b,c"}));
  EXPECT_TRUE(c.blocker_task_id.empty());
  EXPECT_EQ(c.agent_provider, "H");

  auto rr = leaf<task::RequestRevision>({"task", "request-revision", "--task-id", "T", "--summary", "S", "--prompt", "P"});
  EXPECT_EQ(rr.target_stage, "in progress");
  EXPECT_FALSE(rr.origin);
  EXPECT_EQ(leaf<task::RequestRevision>({"task", "request-revision", "--task-id", "T", "--summary", "S", "--prompt",
                                         "P", "--origin", "human"})
                .origin,
            "human");
  auto ov = leaf<task::OpenView>({"task", "open-view", "--task-id", "T", "--view", "anything", "--pane-id", "P"});
  EXPECT_EQ(ov.pane_id, "P");
  EXPECT_EQ(leaf<task::Workspace>({"task", "workspace", "--task-id", "T", "--operation", "zoom"}).operation, "zoom");
  EXPECT_EQ(leaf<task::SendInput>({"task", "send-input", "--task-id", "T", "--message", "M", "--source", "anyone"}).source,
            "anyone");
}

TEST(Parse, TaskRawInputStagesAndBranches) {
  auto raw = leaf<task::SendRawInput>({"task", "send-raw-input", "--task-id", "T", "--keys", "down,enter", "--keys", "tab"});
  EXPECT_EQ(raw.keys, (Texts{"down", "enter", "tab"}));
  raw = leaf<task::SendRawInput>({"task", "send-raw-input", "--task-id", "T", "--list-keys"});
  EXPECT_TRUE(raw.list_keys);
  EXPECT_TRUE(raw.keys.empty());
  EXPECT_EQ(leaf<task::SendRawInput>({"task", "send-raw-input", "--task-id", "T", "--keys", "enter", "--bytes", "0d"}).bytes,
            "0d");

  auto adv = leaf<task::AdvanceStage>({"task", "advance-stage", "--task-id", "T", "--next-stage-harness", "P",
                                       "--next-stage-model", "M", "--next-stage-provider-source", "agent"});
  EXPECT_EQ(adv.next_stage_agent_provider, "P");
  EXPECT_EQ(adv.next_stage_model, "M");
  EXPECT_EQ(adv.next_stage_provider_source, "agent");

  auto q = leaf<task::QueueReviewedPr>({"task", "queue-reviewed-pr", "--task-id", "T", "--review-context-version",
                                        "+7", "--head-sha", "h", "--instruction", "i"});
  EXPECT_EQ(q.review_context_version, 7);
  EXPECT_EQ(leaf<task::Push>({"task", "push", "--task-id", "T", "--to-machine", "M", "--transport", "lan"}).transport, "lan");
  EXPECT_FALSE(leaf<task::Push>({"task", "push", "--task-id", "T", "--to-machine", "M"}).transport);
}

TEST(Parse, TaskLifecycleAndSubscriptions) {
  auto sub = leaf<task::SubscribeEvents>({"task", "subscribe-events", "--task-id", "T"});
  EXPECT_EQ(sub.delivery, "input");
  EXPECT_FALSE(sub.local_only || sub.diagnostic);
  EXPECT_TRUE(sub.task_ids.empty() && sub.exclude_task_ids.empty() && sub.event_types.empty() &&
              sub.exclude_event_types.empty());
  EXPECT_FALSE(sub.repo_id || sub.parent_task_id || sub.quiet_ms || sub.max_hold_ms || sub.min_admission_interval_ms);
  sub = leaf<task::SubscribeEvents>({"task", "subscribe-events", "--task-id", "T", "--event-types", "a,b",
                                     "--event-types", "c", "--quiet-ms", "0", "--max-hold-ms=-1", "--delivery", "poll",
                                     "--diagnostic", "--local-only"});
  EXPECT_EQ(sub.event_types, (Texts{"a", "b", "c"}));
  EXPECT_EQ(sub.quiet_ms, 0);
  EXPECT_EQ(sub.max_hold_ms, -1);

  EXPECT_EQ(leaf<task::Block>({"task", "block", "--task-id", "T", "--blocker-task-id", "a,b"}).blocker_task_id,
            (Texts{"a,b"}));
  EXPECT_EQ(leaf<task::Block>({"task", "block", "--task-id", "T", "--blocker-task-id", "a", "--blocker-task-id", "b"})
                .blocker_task_id,
            (Texts{"a", "b"}));
  EXPECT_TRUE(leaf<task::Block>({"task", "block", "--task-id", "T"}).blocker_task_id.empty());
  EXPECT_FALSE(leaf<task::NotifyMobile>({"task", "notify-mobile", "--title", "t", "--body", "b"}).task_id);
  EXPECT_FALSE(leaf<task::SetParent>({"task", "set-parent", "--task-id", "T"}).parent_task);
  EXPECT_FALSE(leaf<task::ReplaceWorkflow>({"task", "replace-workflow", "--task-id", "T", "--workflow-definition", "x",
                                            "--expected-definition", "y"})
                   .source);
  EXPECT_EQ(leaf<task::ReplaceWorkflow>({"task", "replace-workflow", "--task-id", "T", "--workflow-definition", "x",
                                         "--expected-definition", "y", "--source", "unspecified"})
                .source,
            "unspecified");
  EXPECT_EQ(leaf<task::ReadEventSubscription>({"task", "read-event-subscription", "--subscription-id", "s",
                                               "--acknowledge-batch-id=-5"})
                .acknowledge_batch_id,
            -5);
}

TEST(Parse, TaskEventWaitsAndWatch) {
  auto w = leaf<task::WaitEvents>({"task", "wait-events"});
  EXPECT_TRUE(w.task_id.empty());
  EXPECT_FALSE(w.include_self || w.local_only);
  EXPECT_FALSE(w.exclude_own);
  EXPECT_TRUE(w.include_current_activity);
  EXPECT_EQ(w.timeout_secs, 240u);
  EXPECT_FALSE(w.limit || w.cursor || w.legacy_short_cursor);

  w = leaf<task::WaitEvents>({"task", "wait-events", "--task-id", "a,b", "--task-id", "c", "--exclude-event-type", "x,y"});
  EXPECT_EQ(w.task_id, (Texts{"a", "b", "c"}));
  EXPECT_EQ(w.exclude_event_type, (Texts{"x", "y"}));

  EXPECT_EQ(leaf<task::WaitEvents>({"task", "wait-events", "--exclude-own"}).exclude_own, true);
  EXPECT_EQ(leaf<task::WaitEvents>({"task", "wait-events", "--exclude-own", "false"}).exclude_own, false);
  EXPECT_EQ(leaf<task::WaitEvents>({"task", "wait-events", "--exclude-own=false"}).exclude_own, false);
  EXPECT_TRUE(leaf<task::WaitEvents>({"task", "wait-events", "--include-current-activity"}).include_current_activity);
  EXPECT_FALSE(
      leaf<task::WaitEvents>({"task", "wait-events", "--include-current-activity", "false"}).include_current_activity);
  EXPECT_EQ(leaf<task::WaitEvents>({"task", "wait-events", "--short-cursor", "true"}).legacy_short_cursor, true);
  auto f = leaf<task::WaitEvents>({"task", "wait-events", "--from", "now", "--cursor", "C", "--timeout-secs", "100000",
                                   "--limit=-1", "--min-events=-3"});
  EXPECT_EQ(f.from, "now");
  EXPECT_EQ(f.timeout_secs, 100000u);
  EXPECT_EQ(f.limit, -1);
  EXPECT_EQ(f.min_events, -3);

  auto watch = leaf<task::Watch>({"task", "watch", "--repo-id", "R", "--all", "--budget-secs", "0"});
  EXPECT_TRUE(watch.all_events);
  EXPECT_EQ(watch.budget_secs, 0u);
  EXPECT_FALSE(leaf<task::Watch>({"task", "watch", "--repo-id", "R"}).budget_secs);
  EXPECT_EQ(leaf<task::Watch>({"task", "watch", "--task-id", "T", "--task-id", "U"}).task_id, (Texts{"T", "U"}));
  EXPECT_EQ(leaf<task::Watch>({"task", "watch", "--task-id", "T", "--repo-id", "R"}).repo_id, "R");
}

// ---------------------------------------------------------------- refused command lines

struct Refusal {
  std::vector<std::string> words;
  std::string says;  // part of the report
};

TEST(Parse, UsageErrorsExitTwoOnStandardError) {
  const Refusal cases[] = {
      {{"--version"}, "unexpected argument '--version'"},
      {{"-V"}, "unexpected argument '-V'"},
      {{"--server-url", "http://x", "info"}, "unexpected argument '--server-url'"},
      {{"machine", "--server-url", "http://x", "list"}, "unexpected argument '--server-url'"},
      {{"tool", "list", "--server-url", "http://x"}, "unexpected argument '--server-url'"},
      {{"task", "status", "T"}, "unexpected argument 'T'"},
      {{"tas", "list"}, "unrecognized subcommand 'tas'"},
      {{"Task", "list"}, "unrecognized subcommand 'Task'"},
      {{"task", "get-tasks", "--limit", "4294967296"}, "invalid value '4294967296' for '--limit <LIMIT>'"},
      {{"task", "get-tasks", "--limit=-1"}, "invalid value '-1'"},
      {{"task", "get-tasks", "--runtime-state", "Busy"}, "[possible values: busy, waiting, idle, exited]"},
      {{"task", "list", "--all-repos", "--all-repos"}, "'--all-repos' cannot be used multiple times"},
      {{"task", "get"}, "--task-id <TASK_ID>"},
      {{"task", "get", "--task-id", "a", "--task-id", "b"}, "cannot be used multiple times"},
      {{"task", "get", "--task-id", "T", "--agent-view"}, "a value is required for '--agent-view <AGENT_VIEW>'"},
      {{"task", "watch"}, "--task-id <TASK_ID>"},
      {{"task", "watch", "--follow", "--follow"}, "cannot be used multiple times"},
      {{"task", "watch", "--repo-id", "R", "--all-events"}, "unexpected argument '--all-events'"},
      {{"task", "advance-stage", "--task-id", "T", "--next-stage-effort", "high"},
       "--next-stage-agent-provider <NEXT_STAGE_AGENT_PROVIDER>"},
      {{"task", "advance-stage", "--task-id", "T", "--source", "agent"}, "invalid value 'agent'"},
      {{"task", "read-event-subscription", "--subscription-id", "s", "--acknowledge-batch-id", "-5"},
       "use '--acknowledge-batch-id=-5'"},
      {{"task", "read-event-subscription", "--subscription-id", "s", "--acknowledge-batch-id", "9223372036854775808"},
       "number too large"},
      {{"task", "read-event-subscription", "--subscription-id", "s", "--diagnostic", "--diagnostic"}, "multiple times"},
      {{"task", "logs", "--task-id", "T", "--tail=-1"}, "invalid value '-1'"},
      {{"task", "logs", "--task-id", "T", "--tail", "1.5"}, "invalid value '1.5'"},
      {{"task", "create", "--prompt", "P"}, "--repo-id <REPO_ID>"},
      {{"task", "create", "--repo-id", "R", "--prompt", "P", "--agent-provider", "A", "--harness", "H"},
       "cannot be used multiple times"},
      {{"task", "request-revision", "--task-id", "T", "--summary", "S", "--prompt", "P", "--origin", "Human"},
       "invalid value 'Human'"},
      {{"task", "push", "--task-id", "T", "--to-machine", "M", "--transport", "LAN"}, "invalid value 'LAN'"},
      {{"task", "pull", "--source-task-id", "S", "--from-machine", "M", "--machine-id", "X"}, "'--machine-id'"},
      {{"task", "rename", "--task-id", "T", "--name", "A", "--name", "B"}, "cannot be used multiple times"},
      {{"task", "send-raw-input", "--list-keys"}, "--task-id <TASK_ID>"},
      {{"task", "send-raw-input", "--task-id", "T", "--list-keys=yes"}, "unexpected value 'yes' for '--list-keys'"},
      {{"task", "queue-reviewed-pr", "--task-id", "T", "--review-context-version", "7.0", "--head-sha", "h",
        "--instruction", "i"},
       "invalid value '7.0'"},
      {{"task", "subscribe-events", "--task-id", "T", "--delivery", "Poll"}, "invalid value 'Poll'"},
      {{"task", "subscribe-events", "--task-id", "T", "--quiet-ms", "300s"}, "invalid value '300s'"},
      {{"task", "unsubscribe-events", "--subscription-id", "s", "--task-id", "T"}, "unexpected argument '--task-id'"},
      {{"task", "close", "--task-id", "T", "--server-url", "a", "--server-url", "b"}, "multiple times"},
      {{"task", "wait-events", "--exclude-own", "maybe"}, "invalid value 'maybe'"},
      {{"task", "wait-events", "--short-cursor"}, "a value is required for '--short-cursor <LEGACY_SHORT_CURSOR>'"},
      {{"task", "wait-events", "--from", "Now"}, "invalid value 'Now'"},
      {{"task", "wait-events", "--timeout-secs=-1"}, "invalid value '-1'"},
      {{"guide", "--topic", "x"}, "unexpected argument '--topic'"},
      {{"guide", "a", "b"}, "unexpected argument 'b'"},
      {{"guide", "--json=true"}, "unexpected value 'true' for '--json'"},
      {{"tool", "call"}, "<NAME>"},
      {{"tool", "call", "n", "--json"}, "a value is required for '--json <JSON>'"},
      {{"tool", "call", "n", "--machine-id", "a", "--machine-id", "b"}, "multiple times"},
      {{"stage-complete", "--task-id", "T", "--summary", "s"}, "--status <STATUS>"},
      {{"repo", "add", "--name", "n"}, "--path <PATH>"},
      {{"repo", "add", "--path"}, "a value is required for '--path <PATH>'"},
      {{"repo", "reconcile-metadata", "--repo-id", "R", "--apply"}, "a value is required"},
      {{"repo", "reconcile-metadata", "--repo-id", "R", "--apply", "yes"}, "invalid value 'yes'"},
      {{"repo", "agent", "list", "--repo-id", "R", "--agent", "a"}, "unexpected argument '--agent'"},
      {{"repo", "agent", "signal", "--repo-id", "R", "--agent", "a"}, "--message <MESSAGE>"},
      {{"task", "get", "--task-id", "T", "-x"}, "unexpected argument '-x'"},
      {{"help", "nope"}, "unrecognized subcommand 'nope'"},
  };
  for (const Refusal& r : cases) {
    args::Stop s = stop(r.words);
    std::string line = fmt::format("{}", fmt::join(r.words, " "));
    EXPECT_EQ(s.status, 2) << line;
    EXPECT_FALSE(s.to_stdout) << line;
    EXPECT_TRUE(s.text.starts_with("error: ")) << line << "\n" << s.text;
    EXPECT_NE(s.text.find(r.says), std::string::npos) << line << "\n" << s.text;
    EXPECT_NE(s.text.find("\nUsage: orvel-cli"), std::string::npos) << line;
    EXPECT_TRUE(s.text.ends_with("For more information, try '--help'.\n")) << line;
  }
}

TEST(Parse, TheUsageLineNamesTheProgramItWasStartedUnder) {
  std::vector<std::string> words = {"/opt/x/my-orvel", "task", "get"};
  auto r = parse_cli(words);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("Usage: my-orvel task get [OPTIONS] --task-id <TASK_ID>"), std::string::npos);
  words = {"/opt/x/bad\xff", "task", "get"};
  r = parse_cli(words);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("Usage: orvel-cli task get"), std::string::npos);
}

TEST(Parse, ArgumentsThatAreNotUtf8AreRefused) {
  for (auto words : {std::vector<std::string>{"task", "get", "--task-id", "a\xff"},
                     std::vector<std::string>{"tool", "call", "\xc3"}, std::vector<std::string>{"\xff"}}) {
    args::Stop s = stop(words);
    EXPECT_EQ(s.status, 2);
    EXPECT_NE(s.text.find("invalid UTF-8"), std::string::npos);
  }
}

// ---------------------------------------------------------------- help

std::string help_of(std::vector<std::string> path, bool long_form) {
  path.push_back(long_form ? "--help" : "-h");
  args::Stop s = stop(path);
  EXPECT_EQ(s.status, 0);
  EXPECT_TRUE(s.to_stdout);
  return s.text;
}

TEST(Help, RootAndGroupsGivenNothingShowHelpOnStandardError) {
  for (auto words : {std::vector<std::string>{}, {"repo"}, {"repo", "agent"}, {"task"}, {"tool"}, {"machine"}}) {
    args::Stop s = stop(words);
    EXPECT_EQ(s.status, 2);
    EXPECT_FALSE(s.to_stdout);
    std::vector<std::string> h = words;
    EXPECT_EQ(s.text, help_of(h, false));
  }
  std::string root = stop({}).text;
  size_t at = 0;
  for (std::string_view name : {"info", "guide", "stage-complete", "repo", "task", "tool", "machine", "help"}) {
    size_t found = root.find("\n  " + std::string(name) + " ", at);
    ASSERT_NE(found, std::string::npos) << name;
    at = found + 1;
  }
}

TEST(Help, HelpSubcommandAndOptionAgree) {
  for (auto path : {std::vector<std::string>{"machine", "stats"}, {"task", "get"}, {"repo", "agent"}, {"task", "create"}}) {
    std::vector<std::string> words = {"help"};
    words.insert(words.end(), path.begin(), path.end());
    args::Stop s = stop(words);
    EXPECT_EQ(s.status, 0);
    EXPECT_TRUE(s.to_stdout);
    EXPECT_EQ(s.text, help_of(path, true));
  }
  // "help" inside a group path too.
  EXPECT_EQ(stop({"repo", "help", "agent"}).text, help_of({"repo", "agent"}, true));
  EXPECT_EQ(stop({"help"}).text, help_of({}, true));
}

TEST(Help, ShortAndLongDifferOnlyWhereLongTextExists) {
  std::function<void(const Command&, std::vector<std::string>)> walk = [&](const Command& c, std::vector<std::string> path) {
    bool long_text = !c.long_about.empty() ||
                     std::ranges::any_of(c.args, [](const auto& a) { return !a.long_help.empty(); });
    std::string s = help_of(path, false), l = help_of(path, true);
    if (long_text) EXPECT_NE(s, l) << fmt::format("{}", fmt::join(path, " "));
    else EXPECT_EQ(s, l) << fmt::format("{}", fmt::join(path, " "));
    for (const Command& sub : c.subcommands) {
      auto p = path;
      p.emplace_back(sub.name);
      walk(sub, p);
    }
  };
  walk(cli_grammar(), {});

  std::string l = help_of({"task", "open-view"}, true), s = help_of({"task", "open-view"}, false);
  EXPECT_NE(l.find("The answer is about the screen"), std::string::npos);
  EXPECT_EQ(s.find("The answer is about the screen"), std::string::npos);
  l = help_of({"task", "create"}, true);
  s = help_of({"task", "create"}, false);
  EXPECT_NE(l.find("This is candidate information"), std::string::npos);
  EXPECT_EQ(s.find("This is candidate information"), std::string::npos);
  // --server-url is the fourth option of create.
  size_t a = s.find("--display-name"), b = s.find("--server-url"), c = s.find("--workflow-name");
  EXPECT_TRUE(a < b && b < c);
}

TEST(Help, OptionsInDeclarationOrderHiddenLeftOut) {
  std::string h = help_of({"stage-complete"}, false);
  size_t at = 0;
  for (std::string_view o : {"--task-id", "--status", "--summary", "--metadata", "--workflow-definition",
                             "--expected-definition", "--server-url", "-h, --help"}) {
    size_t found = h.find(o, at);
    ASSERT_NE(found, std::string::npos) << o;
    at = found;
  }
  h = help_of({"task", "wait-events"}, true);
  EXPECT_EQ(h.find("short-cursor"), std::string::npos);
  EXPECT_NE(h.find("--exclude-own [<EXCLUDE_OWN>]"), std::string::npos);
  EXPECT_NE(help_of({"repo", "agent", "signal"}, false).find("[aliases: --harness]"), std::string::npos);
  EXPECT_NE(help_of({"task", "subscribe-events"}, false).find("[default: input] [possible values: input, codex_app_server, poll]"),
            std::string::npos);
  EXPECT_NE(help_of({"guide"}, false).find("Arguments:\n  [TOPIC]"), std::string::npos);
  EXPECT_NE(help_of({"tool", "call"}, false).find("Usage: orvel-cli tool call [OPTIONS] <NAME>"), std::string::npos);
}

}  // namespace
}  // namespace orvel::cli
