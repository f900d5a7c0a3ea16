#include "daemon/detection/rules.h"

#include <gtest/gtest.h>

#include <fstream>

#include "daemon/proc/test_support.h"

namespace orvel::daemon::detection {
namespace {

namespace fs = std::filesystem;
using proc::testing::LogCapture;
using TempDir = test_support::TempDir;
using proc::testing::wait_until;

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

DetectionRules builtin() { return compile_rule_file(builtin_rules_text(), kBuiltinRulesLabel).value(); }

TEST(BuiltinRules, ReadAsFiveProvidersWithTheExpectedEntries) {
  const auto file = read_rule_file(builtin_rules_text());
  ASSERT_TRUE(file.has_value()) << file.error().text();
  EXPECT_EQ(file->schema_version, 1u);
  struct Count {
    AgentProvider provider;
    std::size_t vocabulary, chrome, rules, notices;
  };
  const Count expected[] = {{AgentProvider::Claude, 9, 3, 9, 1},
                            {AgentProvider::Codex, 2, 3, 4, 1},
                            {AgentProvider::Opencode, 9, 7, 3, 0},
                            {AgentProvider::Antigravity, 2, 1, 2, 0},
                            {AgentProvider::Copilot, 2, 1, 4, 0}};
  const DetectionRules rules = builtin();
  EXPECT_EQ(rules.vocabulary.size(), 5u);
  EXPECT_EQ(rules.chrome.size(), 7u);
  EXPECT_EQ(rules.rules.size(), 1u);
  EXPECT_EQ(rules.notices.size(), 0u);
  ASSERT_EQ(file->providers.size(), 5u);
  for (std::size_t k = 0; k < 5; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(file->providers[k].provider, expected[k].provider);
    const CompiledProviderRuleSet& p = rules.providers.at(expected[k].provider);
    EXPECT_EQ(p.vocabulary.size(), expected[k].vocabulary);
    EXPECT_EQ(p.chrome.size(), expected[k].chrome);
    EXPECT_EQ(p.rules.size(), expected[k].rules);
    EXPECT_EQ(p.notices.size(), expected[k].notices);
    EXPECT_EQ(p.version_probe_args, std::vector<std::string>{"--version"});
    EXPECT_FALSE(p.status_rows.has_value());
    // Rules are numbered by the provider's place in the document.
    EXPECT_EQ(p.rules.front().declaration_index, (k + 1) * 10000);
  }
  EXPECT_EQ(rules.providers.at(AgentProvider::Claude).notice_rows, 24u);
  EXPECT_EQ(rules.providers.at(AgentProvider::Codex).notice_rows, 24u);
  EXPECT_EQ(rules.providers.at(AgentProvider::Opencode).waiting_prompt_rows, 24u);
  // Needles are lowered once, at compile time.
  const CompiledRule& interrupt = rules.providers.at(AgentProvider::Claude).rules.at(4);
  EXPECT_EQ(interrupt.id, "claude/busy/active-task");
  EXPECT_EQ(interrupt.when.predicate.text, "waiting for task");
  // Marker keys come first in a scope's vocabulary, menu carets last.
  EXPECT_EQ(rules.vocabulary.front().id, "common/vocab/permission-question");
  EXPECT_EQ(rules.vocabulary.back().id, "common/vocab/menu-caret");
}

TEST(CompileRuleFile, RefusesWhatTheGrammarCannot) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {R"({"schemaVersion":2})", "L declares schemaVersion 2 but this daemon understands 1"},
      {R"({"schemaVersion":1,"providers":[{"provider":"gemini"}]})",
       "L is not a valid detection rule file: unknown variant `gemini`, expected one of `claude`, `copilot`, "
       "`codex`, `opencode`, `antigravity` at line 1 column 52"},
      {R"({"schemaVersion":1,"common":{"chrome":[{"id":"a","match":{"equals":"x"}}]},
          "providers":[{"provider":"codex","rules":[{"id":"a","status":"busy","priority":1,"when":{"anyLine":{"equals":"y"}}}]}]})",
       "L: provider Codex declares the id a more than once"},
      {R"({"schemaVersion":1,"providers":[{"provider":"codex"},{"provider":"codex"}]})",
       "L: provider Codex is declared twice"},
      {R"({"schemaVersion":1,"common":{"vocabulary":{"busyMarkers":[{"id":"b","values":[]}]}}})",
       "L: common vocabulary entry b declares no values"},
      {R"({"schemaVersion":1,"common":{"vocabulary":{"spinnerGlyphs":[{"id":"s","glyphs":[]}]}}})",
       "L: common vocabulary entry s declares no glyphs"},
      {R"({"schemaVersion":1,"common":{"vocabulary":{"spinnerGlyphs":[{"id":"s","glyphs":["ab"]}]}}})",
       "L: common vocabulary entry s declares \"ab\", which is not a single character; glyph sets are compared "
       "character by character and a longer value could never match"},
      {R"({"schemaVersion":1,"common":{"vocabulary":{"spinnerGlyphs":[{"id":"s","glyphs":[""]}]}}})",
       "L: common vocabulary entry s declares \"\", which is not a single character; glyph sets are compared "
       "character by character and a longer value could never match"},
      {R"({"schemaVersion":1,"common":{"chrome":[{"id":"c","versions":">=2","match":{"equals":"x"}}]}})",
       "L: c has an invalid version range: version range >=2 has an unparseable version in >=2"},
      {R"({"schemaVersion":1,"common":{"rules":[{"id":"r","status":"busy","channel":"progress","priority":1,"when":{"progressState":[]}}]}})",
       "L: rule r lists no progress states"},
      {R"({"schemaVersion":1,"common":{"rules":[{"id":"r","status":"busy","priority":1,"when":{"structural":"nope"}}]}})",
       "L: rule r names the structural predicate nope, which this daemon does not implement; known predicates are "
       "claude-working-footer, claude-update-installed-active, claude-active-subagent, claude-parked-composer, "
       "claude-selected-menu-option, opencode-composer-status, copilot-busy-above-path, "
       "copilot-idle-composer-below-path"},
      {R"({"schemaVersion":1,"common":{"rules":[{"id":"r","status":"busy","channel":"title","priority":1,"when":{"anyLine":{"equals":"x"}}}]}})",
       "L: rule r declares channel Title but its predicate reads Grid"},
      {R"({"schemaVersion":1,"common":{"notices":[{"id":"n","kind":"quota-rejection","priority":1,"when":{"text":{"equals":"x"}}}]}})",
       "L: rule n declares channel Grid but its predicate reads Title"},
      {R"({"schemaVersion":1,"common":{"notices":[{"id":"n","kind":"quota-rejection","priority":1,"when":{"progressState":["normal"]}}]}})",
       "L: rule n declares channel Grid but its predicate reads Progress"},
      {R"({"schemaVersion":1,"common":{"notices":[{"id":"n","kind":"quota-rejection","priority":1,"when":{"anyLine":{"equals":"x"}},"scope":{"between":["a",""]}}]}})",
       "L: notice n declares an empty scope anchor; an empty anchor would match at position zero and report the "
       "whole line as the provider's stated scope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto rules = compile_rule_file(c.text, "L");
    ASSERT_FALSE(rules.has_value());
    EXPECT_EQ(rules.error(), c.error);
  }
  EXPECT_TRUE(compile_rule_file(R"({"schemaVersion":1})", "L").has_value());
}

TEST(MergeRuleSets, OverridesEntriesByIdWithinTheirList) {
  const DetectionRules base = builtin();
  EXPECT_EQ(merge_rule_sets(base, compile_rule_file(R"({"schemaVersion":1})", "o").value()), base);

  const auto overrides = compile_rule_file(R"({"schemaVersion":1,"providers":[
      {"provider":"claude","versionProbe":{"args":[]},"statusRows":12,
       "rules":[{"id":"claude/busy/interrupt-marker","status":"waiting","priority":20,"when":{"anyLine":{"contains":"X"}}},
                {"id":"mine","status":"busy","priority":1,"when":{"anyLine":{"contains":"Y"}}}]},
      {"provider":"copilot","versionProbe":{"args":["-V"]}}]})",
                                           "o")
                             .value();
  const DetectionRules merged = merge_rule_sets(base, overrides);
  const CompiledProviderRuleSet& claude = merged.providers.at(AgentProvider::Claude);
  ASSERT_EQ(claude.rules.size(), 10u);
  EXPECT_EQ(claude.rules[0].id, "claude/busy/interrupt-marker");
  EXPECT_EQ(claude.rules[0].status, AgentStatus::Waiting);
  EXPECT_EQ(claude.rules[0].declaration_index, 10000u);  // keeps the built-in place
  EXPECT_EQ(claude.rules[9].id, "mine");
  EXPECT_EQ(claude.rules[9].declaration_index, 10001u);  // its own document's index
  EXPECT_EQ(claude.version_probe_args, std::vector<std::string>{"--version"});  // cannot be switched off
  EXPECT_EQ(claude.status_rows, 12u);
  EXPECT_EQ(claude.notice_rows, 24u);
  EXPECT_EQ(merged.providers.at(AgentProvider::Copilot).version_probe_args, std::vector<std::string>{"-V"});
}

struct EnvGuard {
  explicit EnvGuard(const char* value) {
    if (value) ::setenv("ORVEL_DAEMON_DETECTION_RULES", value, 1);
    else ::unsetenv("ORVEL_DAEMON_DETECTION_RULES");
  }
  ~EnvGuard() { ::unsetenv("ORVEL_DAEMON_DETECTION_RULES"); }
};

TEST(LoadDetectionRules, BuiltInMergedOrKept) {
  TempDir dir;
  EnvGuard env(nullptr);
  LogCapture log;
  const fs::path override_path = fs::path(dir.path()) / "detection-rules.json";

  const std::uint64_t g0 = current_detection_rules().generation;
  auto outcome = load_detection_rules(fs::path(dir.path()));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->kind, RulesLoadOutcome::Kind::BuiltIn);
  log_rules_load_outcome(*outcome, fs::path(dir.path()));
  EXPECT_TRUE(log.contains(fmt::format("[detection] using bundled agent-status rules; no override at {}",
                                       override_path.string())));
  EXPECT_EQ(current_detection_rules().generation, g0 + 1);
  EXPECT_EQ(*current_detection_rules().rules, builtin());

  write_text(override_path, R"({"schemaVersion":1,"providers":[{"provider":"codex","statusRows":3}]})");
  outcome = load_detection_rules(fs::path(dir.path()));
  EXPECT_EQ(outcome->kind, RulesLoadOutcome::Kind::Merged);
  log_rules_load_outcome(*outcome, fs::path(dir.path()));
  EXPECT_TRUE(log.contains("[detection] merged agent-status rule override " + override_path.string()));
  EXPECT_EQ(current_detection_rules().rules->providers.at(AgentProvider::Codex).status_rows, 3u);
  const std::uint64_t merged_generation = current_detection_rules().generation;

  // An unusable override keeps what is in force, naming the path twice.
  const std::pair<std::string_view, std::string> kept[] = {
      {R"({"schemaVersion":2})",
       fmt::format("{} declares schemaVersion 2 but this daemon understands 1", override_path.string())},
      {R"({"schemaVersion":1,"providers":[{"provider":"Claude"}]})",
       fmt::format("{} is not a valid detection rule file: unknown variant `Claude`, expected one of `claude`, "
                   "`copilot`, `codex`, `opencode`, `antigravity` at line 1 column 52",
                   override_path.string())},
      {"{\"schemaVersion\":1,\"x\":\"\xff\"}", "could not be read: stream did not contain valid UTF-8"},
  };
  for (const auto& [text, reason] : kept) {
    write_text(override_path, text);
    outcome = load_detection_rules(fs::path(dir.path()));
    EXPECT_EQ(outcome->kind, RulesLoadOutcome::Kind::Kept);
    EXPECT_EQ(outcome->reason, reason);
    log_rules_load_outcome(*outcome, fs::path(dir.path()));
    EXPECT_TRUE(log.contains(fmt::format("[detection] keeping the rules already in force: the override {} {}",
                                         override_path.string(), reason)));
    EXPECT_EQ(current_detection_rules().generation, merged_generation);
    EXPECT_EQ(current_detection_rules().rules->providers.at(AgentProvider::Codex).status_rows, 3u);
  }
}

TEST(LoadDetectionRules, AnEmptyVariableNamesNoFile) {
  TempDir dir;
  write_text(fs::path(dir.path()) / "detection-rules.json", R"({"schemaVersion":2})");
  EnvGuard env("");
  EXPECT_EQ(detection_rules_path(fs::path(dir.path())), fs::path());
  EXPECT_EQ(load_detection_rules(fs::path(dir.path()))->kind, RulesLoadOutcome::Kind::BuiltIn);
  EnvGuard other((fs::path(dir.path()) / "elsewhere.json").c_str());
  EXPECT_EQ(detection_rules_path(fs::path(dir.path())), fs::path(dir.path()) / "elsewhere.json");
}

TEST(WatchDetectionRules, FollowsTheOverrideFile) {
  TempDir dir;
  const fs::path path = fs::path(dir.path()) / "rules.json";
  EnvGuard env(path.c_str());
  LogCapture log;
  ASSERT_TRUE(start_detection(fs::path(dir.path())).has_value());
  EXPECT_TRUE(log.contains("[detection] using bundled agent-status rules; no override at " + path.string()));
  auto codex_rows = [] { return current_detection_rules().rules->providers.at(AgentProvider::Codex).status_rows; };

  write_text(path, R"({"schemaVersion":1,"providers":[{"provider":"codex","statusRows":5}]})");
  EXPECT_TRUE(wait_until([&] { return codex_rows() == 5u; }));
  EXPECT_TRUE(wait_until([&] { return log.contains("[detection] merged agent-status rule override " + path.string()); }));

  // Deleting the override returns to the built-in rules.
  const std::uint64_t before = current_detection_rules().generation;
  fs::remove(path);
  EXPECT_TRUE(wait_until([&] { return !codex_rows().has_value(); }));
  EXPECT_GT(current_detection_rules().generation, before);
}

TEST(RulesFileStamp, ComparesExistenceLengthAndTime) {
  TempDir dir;
  const fs::path path = fs::path(dir.path()) / "f";
  EXPECT_EQ(rules_file_stamp(path), RulesFileStamp{});
  write_text(path, "abc");
  const RulesFileStamp a = rules_file_stamp(path);
  EXPECT_TRUE(a.exists);
  EXPECT_EQ(a.length, 3u);
  fs::last_write_time(path, fs::last_write_time(path) + std::chrono::nanoseconds(1));
  EXPECT_FALSE(rules_file_stamp(path) == a);
}

}  // namespace
}  // namespace orvel::daemon::detection
