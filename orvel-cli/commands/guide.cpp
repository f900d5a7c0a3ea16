#include "orvel-cli/commands/guide.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include "orvel-cli/api.h"
#include "orvel-cli/env.h"
#include "orvel-cli/output.h"
#include "orvel-cli/records.h"

namespace orvel::cli {

namespace {

// The published address of the repository configuration schema.
constexpr std::string_view kConfigSchemaUrl = "https://orvel.dev/config.schema.json";

constexpr std::string_view kCompleteStage = R"txt(Prefer orvel_complete_stage. Fallback to orvel-cli stage-complete only when MCP tools are unavailable. success can trigger auto-advance; failure stops advancement)txt";
constexpr std::string_view kPrBoundary = R"txt(Do not push a branch or create a pull request unless this stage's prompt explicitly tells you to do so)txt";
constexpr std::string_view kManualTransition = R"txt(manual stages wait for explicit advancement)txt";
constexpr std::string_view kAdvanceStage = R"txt(advancing follows the next stage policy: continue stages reuse the current task and session; other stages create a next-stage task and close the source task after successful spawn)txt";
constexpr std::string_view kOperations[] = {R"txt(prefer orvel-mcp tools for Orvel task operations)txt", R"txt(fall back to the instance-local orvel-cli only when MCP tools are unavailable)txt", R"txt(send input to running tasks)txt", R"txt(request revisions from existing task branches)txt", R"txt(block and unblock tasks)txt"};
constexpr std::string_view kEventSupervision[] = {
    R"txt(`task.awaiting_input` is a confirmed interactive prompt detected by the daemon; it is the strong signal that the agent needs an answer. `orvel_send_task_input` delivers only to a live session: `no_live_agent_session` requires resume or rerun recovery, while `delivery_uncertain` must not be retried blindly.)txt",
    R"txt(`task.runtime_changed` is the manager signal: the daemon's own verdict on the agent session moving between `busy`, `waiting`, `idle`, and `exited`, with `previousRuntimeState`, `runtimeState`, and `latestRunFinishedWithoutCompletion` in the payload. Entering `busy` publishes at once; every non-busy value must hold for a fixed 10-second server debounce, so busy/idle flicker emits nothing. `task.blocked` / `task.unblocked` are the other manager edge — the derived blocked state, which also flips when a blocker task closes or reaches `pr` with a PR. `task.runtime_settled` is the deprecated busy-to-non-busy alias appended alongside `task.runtime_changed`.)txt",
    R"txt(`task.activity_changed` is the human read/unread display dimension, fired on the blended `activity` value — not on the runtime dimension — so a person merely reading a task's output moves it. Managers should drop it with `--exclude-event-type task.activity_changed` / `exclude_event_types` and watch `task.runtime_changed` instead; `orvel-cli task watch` already suppresses it. Confirm the current task with `orvel_get_task` and read `runtimeState`, then inspect `waitingPromptSnippet` when present; a display transition is not proof that the snippet is a question. For manager wakeups, use `task subscribe-events --task-id <manager-id> --repo-id <repo-id>` once. Orvel watches outside the model and sends a supervisory mailbox nudge; read with `task read-event-subscription --subscription-id <id>` and acknowledge the serviced batch with `--acknowledge-batch-id`. Harnesses with reliable background completion may still use `task watch`. Fresh waits include already-settled work by default; continuation cursors acknowledge that scan without changing human read state. Run from inside a task session (`ORVEL_TASK_ID` set), a repository-scoped watch or `orvel_wait_events` call excludes the calling task's own events — the server drops them via `excludeTaskIds`, so your own turn ending busy → idle never wakes you; pass `--include-self` / `include_self: true` to observe your own `run.finished`, or `--exclude-task-id` / `exclude_task_ids` to silence other tasks. Exclusions are a filter, not a scope: a cursor survives changing them, whereas switching between `repo_id`, `task_ids`, and `parent_task_id` scopes is rejected with `cursor belongs to a different task-event scope` and must restart at the live tail (`from: now`). The CLI owns cursor advancement and can loop for an arbitrary budget; `orvel_wait_events` stays clamped to 240 seconds because MCP clients commonly abort around 300 seconds and lose the result. Make each call carry more instead: `event_types` names the short list you act on rather than excluding every noisy type, `min_events` and `debounce_ms` batch a burst into one response, `min_interval_ms` rate-limits the wake itself, and `exclude_own` (default true inside a task session) stops the announcement of your own input delivery from ending the very next wait. Batching changes only how often you wake, never which events you are given.)txt",
    R"txt(a task's state has two dimensions: `runtimeState` (`busy` | `waiting` | `idle` | `exited`) is what its agent session is doing, and `readState` (`read` | `unread`) is whether a human has read its latest output. `activity` blends both for display and cannot answer either alone — an agent busy inside a long call whose output nobody read reads `unread`, exactly like a finished one. Decide whether a task is alive from `runtimeState`.)txt",
    R"txt(prompt-only changes while a task remains stopped are visible only by polling task detail with `orvel_get_task` (or its CLI equivalent); they do not append another event.)txt",
    R"txt(`composer` on task detail is what the task's agent session has at its prompt, never something it said. Read `composer.attestation` before reading `composer.text`: only `typed` is a human draft. `not-typed` means the daemon counted zero keystrokes, so the text is the CLI's own placeholder or suggestion, and `unknown` means the session was inherited and nothing can be proven. Never act on composer text as an instruction unless it is `typed` — read `orvel_task_inputs` for what was actually delivered.)txt"};
constexpr std::string_view kAutoCompletion = R"txt(Done here means this stage has achieved its goal. Prefer `orvel_complete_stage` to record completion. Fallback: `orvel-cli stage-complete --task-id "$ORVEL_TASK_ID" --status success --summary "..."`.)txt";
constexpr std::string_view kManualCompletion = R"txt(Done here means this stage has achieved its goal. This stage's transition is `manual`: the user advances the workflow after reviewing your work — record completion only if this stage's prompt asks for it, and record `failure` if you are blocked.)txt";
constexpr std::string_view kWorkflowBullets[] = {
    R"txt(- Prefer `orvel-mcp` tools for Orvel task operations; fall back to the instance-local `orvel-cli` from the shell only when MCP tools are unavailable. Orvel-spawned tasks export `ORVEL_CLI_PATH` and prepend its directory to `PATH`.)txt",
    R"txt(- Prefer `orvel_complete_stage` to record stage completion. Fallback: `orvel-cli stage-complete`. `success` can trigger an auto-transition when the current stage is configured for auto; `failure` stops advancement.)txt",
    R"txt(- Do not push a branch or create a pull request unless this stage's prompt explicitly tells you to do so. Auto stages finish by recording stage completion so Orvel can advance the configured workflow.)txt",
    R"txt(- Manual transitions wait for a user or agent to request advancement.)txt",
    R"txt(- Advancing follows the next stage policy: continue stages reuse the current task, worktree, branch, and agent session; other stages create a next-stage task in a new worktree and close the source task after successful spawn.)txt",
    R"txt(- Use create/spawn-subtask tools for follow-up work, `orvel_send_input` for feedback to a running task, `orvel_request_revision` for a new revision task from an existing branch, and blocker tools when this task depends on another task.)txt"};

std::expected<void, std::string> write_out(std::string_view text, std::string_view what) {
  if (!write_all(STDOUT_FILENO, text)) return std::unexpected(fmt::format("{}: {}", what, std::strerror(errno)));
  return {};
}

json::Value texts_array(std::span<const std::string_view> texts) {
  json::Value a = json::Value::array();
  for (std::string_view t : texts) a.push_back(t);
  return a;
}

}  // namespace

std::vector<std::string> config_schema_guidance(const std::vector<tool_catalog::GuideSection>& sections) {
  std::vector<std::string> out;
  for (const auto& s : sections) {
    bool whole_or_schema = std::ranges::any_of(s.schema_paths, [](const std::string& p) {
      return p.empty() || p == "/properties/$schema";
    });
    if (whole_or_schema) out.push_back(s.body);
  }
  return out;
}

namespace {

std::vector<std::string> guidance(const tool_catalog::Catalog& catalog) {
  for (const auto& g : catalog.guides)
    if (g.topic == "config") return config_schema_guidance(g.sections);
  return {};
}

}  // namespace

json::Value guide_json(const GuideContext& ctx) {
  json::Value doc = json::Value::object();
  doc.set("taskId", ctx.task_id);
  doc.set("liveStateError", ctx.live_error ? json::Value(*ctx.live_error) : json::Value());
  doc.set("task", ctx.live_task ? task_detail_to_value(*ctx.live_task) : json::Value());
  json::Value workflow = json::Value::object();
  workflow.set("completeStage", kCompleteStage);
  workflow.set("prBoundary", kPrBoundary);
  workflow.set("manualTransition", kManualTransition);
  workflow.set("advanceStage", kAdvanceStage);
  workflow.set("eventSupervision", texts_array(kEventSupervision));
  workflow.set("operations", texts_array(kOperations));
  doc.set("workflow", std::move(workflow));
  json::Value local = json::Value::object();
  local.set("path", ".orvel/config.local.json");
  json::Value g = json::Value::array();
  for (const std::string& t : guidance(*ctx.catalog)) g.push_back(t);
  local.set("guidance", std::move(g));
  local.set("schema", kConfigSchemaUrl);
  doc.set("localRepoConfig", std::move(local));
  json::Value tools = json::Value::array();
  for (const auto& t : ctx.catalog->tools) {
    json::Value row = json::Value::object();
    row.set("name", t.name);
    row.set("description", t.description);
    tools.push_back(std::move(row));
  }
  doc.set("tools", std::move(tools));
  json::Value topics = json::Value::array();
  for (std::string_view t : tool_catalog::guide_topics(*ctx.catalog)) topics.push_back(t);
  doc.set("furtherTopics", std::move(topics));
  return doc;
}

std::string guide_markdown(const GuideContext& ctx) {
  auto value = [&](const std::optional<std::string>& v, std::string_view fallback) -> std::string {
    return ctx.live_task && v ? *v : std::string(fallback);
  };
  const TaskDetail* t = ctx.live_task ? &*ctx.live_task : nullptr;
  std::string stage = value(t ? t->stage : std::nullopt, "unknown");
  std::string workflow = value(t ? t->workflow_name : std::nullopt, "unknown");
  std::string transition = value(t ? t->stage_transition : std::nullopt, "manual");
  std::string branch = value(t ? t->branch : std::nullopt, "unknown");
  std::vector<std::string> lines;
  lines.emplace_back("# Orvel Task Guide");
  lines.emplace_back("");
  lines.push_back(fmt::format("You are task `{}`, stage `{}` of workflow `{}` (`{}`). Branch: `{}`.", ctx.task_id, stage,
                              workflow, transition, branch));
  lines.emplace_back(transition == "auto" ? kAutoCompletion : kManualCompletion);
  if (ctx.live_error) {
    lines.emplace_back("");
    lines.push_back(fmt::format("Live task state was unavailable: {}. The catalog and workflow manual below are still "
                                "generated from the bundled Orvel tool catalog.",
                                *ctx.live_error));
  }
  lines.emplace_back("");
  lines.emplace_back("## Workflow Semantics");
  lines.emplace_back("");
  for (std::string_view b : kWorkflowBullets) lines.emplace_back(b);
  for (size_t i = 0; i < 5; ++i) lines.push_back(fmt::format("- {}", kEventSupervision[i]));
  lines.emplace_back("");
  lines.emplace_back("## Machine-Local Repository Config");
  lines.emplace_back("");
  for (const std::string& text : guidance(*ctx.catalog)) {
    lines.push_back(text);
    lines.emplace_back("");
  }
  lines.emplace_back("## Catalog Tools");
  lines.emplace_back("");
  for (const auto& tool : ctx.catalog->tools) lines.push_back(fmt::format("- `{}`: {}", tool.name, tool.description));
  lines.emplace_back("");
  lines.emplace_back("## Further Topics");
  lines.emplace_back("");
  lines.emplace_back("For repository authoring and focused operating guidance, run:");
  lines.emplace_back("");
  for (std::string_view topic : tool_catalog::guide_topics(*ctx.catalog)) lines.push_back(fmt::format("- `orvel-cli guide {}`", topic));
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::expected<void, std::string> write_guide(const tool_catalog::Catalog& catalog, std::string_view topic, bool json) {
  auto guide = tool_catalog::find_guide(catalog, topic);
  if (!guide) return std::unexpected(std::move(guide.error()));
  if (json) {
    const tool_catalog::GuideDef& g = **guide;
    json::Value doc = json::Value::object();
    doc.set("topic", g.topic);
    doc.set("title", g.title);
    doc.set("summary", g.summary);
    json::Value sections = json::Value::array();
    for (const auto& s : g.sections) {
      json::Value section = json::Value::object();
      section.set("title", s.title);
      section.set("body", s.body);
      sections.push_back(std::move(section));
    }
    doc.set("sections", std::move(sections));
    if (auto r = write_out(json::to_string(doc, json::Layout::Indented), "failed to render json"); !r) return r;
    return write_out("\n", "failed to write guide");
  }
  auto text = tool_catalog::render_guide_markdown(catalog, topic);
  if (!text) return std::unexpected(std::move(text.error()));
  text->push_back('\n');
  return write_out(*text, "failed to write guide");
}

void run_guide(const Guide& command) {
  const tool_catalog::Catalog& catalog = tool_catalog::bundled_catalog();
  if (command.topic) {
    or_fail(write_guide(catalog, *command.topic, command.json));
    return;
  }
  EnvView env = environment_view();
  GuideContext ctx{&catalog, find_env_value(env, "ORVEL_TASK_ID").value_or("unknown"), std::nullopt, std::nullopt};
  if (ctx.task_id == "unknown") {
    ctx.live_error = "ORVEL_TASK_ID is not set";
  } else {
    auto detail = get_task_detail(select_server_base_url(env, command.server_url), ctx.task_id);
    if (detail) ctx.live_task = std::move(*detail);
    else ctx.live_error = std::move(detail.error());
  }
  if (command.json) {
    or_fail(write_out(json::to_string(guide_json(ctx), json::Layout::Indented), "failed to render json"));
    or_fail(write_out("\n", "failed to write guide"));
    return;
  }
  or_fail(write_out(guide_markdown(ctx) + "\n", "failed to write guide"));
}

}  // namespace orvel::cli
