#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "daemon/protocol/rules.h"

namespace orvel::daemon {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(RuleFile, AcceptsTheBuiltInShape) {
  const std::string text = read_file(std::string(ORVEL_SOURCE_DIR) + "/protocol/testdata/detection_rules_shape.json");
  ASSERT_FALSE(text.empty());
  auto file = read_rule_file(text);
  ASSERT_TRUE(file.has_value()) << file.error().text();
  EXPECT_EQ(file->schema_version, 1u);
  EXPECT_EQ(file->common.chrome.size(), 7u);
  EXPECT_EQ(file->common.rules.size(), 1u);
  EXPECT_EQ(file->common.vocabulary.divider_glyphs.at(0).glyphs.size(), 4u);
  EXPECT_EQ(file->common.vocabulary.waiting_markers.at(0).values.at(0), "do you want to allow");
  ASSERT_EQ(file->providers.size(), 5u);
  const AgentProvider order[] = {AgentProvider::Claude, AgentProvider::Codex, AgentProvider::Opencode,
                                 AgentProvider::Antigravity, AgentProvider::Copilot};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(file->providers[i].provider, order[i]);

  const ProviderRuleSet& claude = file->providers[0];
  EXPECT_EQ(claude.version_probe->args, std::vector<std::string>{"--version"});
  EXPECT_EQ(claude.notice_rows, 24u);
  EXPECT_FALSE(claude.status_rows.has_value());
  EXPECT_EQ(claude.chrome.size(), 3u);
  EXPECT_EQ(claude.rules.size(), 9u);
  ASSERT_EQ(claude.notices.size(), 1u);
  const Rule& title = claude.rules[8];
  EXPECT_EQ(title.channel, RuleChannel::Title);
  EXPECT_EQ(title.when.kind, RuleCondition::Kind::Text);
  EXPECT_EQ(title.when.predicate.kind, LinePredicate::Kind::StartsWithGlyphWord);
  EXPECT_EQ(title.when.predicate.set, VocabularyKey::TitleBusyGlyphs);
  EXPECT_EQ(claude.rules[1].when.structural, "claude-working-footer");
  const NoticeRule& quota = claude.notices[0];
  EXPECT_EQ(quota.scope->between, (std::pair<std::string, std::string>{"reached your ", " limit"}));
  EXPECT_EQ(quota.when.predicate.kind, LinePredicate::Kind::AllOf);
  EXPECT_EQ(quota.when.predicate.children.at(1).texts.size(), 2u);
  const LinePredicate& model = claude.chrome[2].match;
  EXPECT_EQ(model.children.at(0).children.size(), 3u);
  EXPECT_EQ(file->providers[2].waiting_prompt_rows, 24u);
  EXPECT_EQ(file->providers[2].vocabulary.in_flight_markers.size(), 3u);
  EXPECT_EQ(file->providers[2].rules[0].when.predicate.kind, LinePredicate::Kind::ContainsAllOf);
  const auto* glyphs = claude.vocabulary.glyph_set(VocabularyKey::SpinnerGlyphs);
  ASSERT_NE(glyphs, nullptr);
  EXPECT_EQ(glyphs->at(0).glyphs.size(), 8u);
  EXPECT_EQ(claude.vocabulary.glyph_set(VocabularyKey::BusyMarkers), nullptr);
  EXPECT_FALSE(is_glyph_set(VocabularyKey::WorktreePathMarkers));
}

TEST(RuleFile, SmallestDocumentAndDefaults) {
  auto file = read_rule_file(R"({"schemaVersion":1})");
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(file->providers.empty());
  EXPECT_TRUE(file->common.rules.empty());

  auto rule = read_rule_file(R"({"schemaVersion":1,"common":{"rules":[
      {"id":"r","status":{"busy":null},"priority":-5,"versions":null,"when":{"progressState":[]}},
      {"id":"t","status":"idle","channel":{"title":null},"priority":1,"when":{"text":{"not":{"containsAny":{"idlePromptGlyphs":null}}}}},
      ["a","waiting","progress",null,2,{"progressState":["normal",{"paused":null}]}],
      {"id":"s","status":"busy","priority":3,"when":{"structural":"not-a-known-check"}}]},
      "providers":[{"provider":{"copilot":null},"statusRows":null,"noticeRows":7,"versionProbe":null},["codex",[["-V"]]]]})");
  ASSERT_TRUE(rule.has_value()) << rule.error().text();
  const auto& rules = rule->common.rules;
  ASSERT_EQ(rules.size(), 4u);
  EXPECT_EQ(rules[0].channel, RuleChannel::Grid);
  EXPECT_EQ(rules[0].status, AgentStatus::Busy);
  EXPECT_EQ(rules[0].priority, -5);
  EXPECT_FALSE(rules[0].versions.has_value());
  EXPECT_TRUE(rules[0].when.progress_states.empty());
  EXPECT_EQ(rules[1].channel, RuleChannel::Title);
  EXPECT_EQ(rules[1].when.predicate.kind, LinePredicate::Kind::Not);
  EXPECT_EQ(rules[1].when.predicate.children.at(0).set, VocabularyKey::IdlePromptGlyphs);
  EXPECT_EQ(rules[2].channel, RuleChannel::Progress);
  EXPECT_EQ(rules[2].when.progress_states, (std::vector<ProgressState>{ProgressState::Normal, ProgressState::Paused}));
  EXPECT_EQ(rules[3].when.structural, "not-a-known-check");
  const auto& providers = rule->providers;
  ASSERT_EQ(providers.size(), 2u);
  EXPECT_EQ(providers[0].provider, AgentProvider::Copilot);
  EXPECT_FALSE(providers[0].status_rows.has_value());
  EXPECT_EQ(providers[0].notice_rows, 7u);
  EXPECT_EQ(providers[1].version_probe->args, std::vector<std::string>{"-V"});
}

std::string doc_with_rule(const std::string& rule) {
  return R"({"schemaVersion":1,"common":{"rules":[)" + rule + "]}}";
}
std::string doc_with_predicate(const std::string& predicate) {
  return doc_with_rule(R"({"id":"r","status":"busy","priority":1,"when":{"anyLine":)" + predicate + "}}");
}
std::string doc_with_provider(const std::string& members) {
  return R"({"schemaVersion":1,"providers":[{"provider":"claude",)" + members + "}]}";
}

TEST(RuleFile, RefusesMalformedFilesWithPositions) {
  std::string deep = "{\"contains\":\"x\"}";
  for (int i = 0; i < 130; ++i) deep = "{\"not\":" + deep + "}";
  struct Case {
    std::string input;
    const char* error;
  };
  const Case cases[] = {
      {R"({"schemaVersion":1,"x":1})",
       "unknown field `x`, expected one of `schemaVersion`, `common`, `providers` at line 1 column 22"},
      {R"({"common":{}})", "missing field `schemaVersion` at line 1 column 13"},
      {R"({"schemaVersion":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 19"},
      {R"({"schemaVersion":"1"})", "invalid type: string \"1\", expected u32 at line 1 column 20"},
      {R"({"schemaVersion":1,"common":null})", "invalid type: null, expected struct CommonRules at line 1 column 32"},
      {R"({"schemaVersion":1,"providers":null})", "invalid type: null, expected a sequence at line 1 column 35"},
      {R"({"schemaVersion":1,"common":{"chrome":null}})", "invalid type: null, expected a sequence at line 1 column 42"},
      {R"({"schemaVersion":1} {})", "trailing characters at line 1 column 21"},
      {R"({"schemaVersion":1}x)", "trailing characters at line 1 column 20"},
      {doc_with_rule(R"({"id":"r","status":"busy","priority":1,"when":{"structural":"x"},"scope":null})"),
       "unknown field `scope`, expected one of `id`, `status`, `channel`, `versions`, `priority`, `when` at line 1 column 110"},
      {doc_with_rule(R"({"id":"r","id":"s"})"), "duplicate field `id` at line 1 column 52"},
      {doc_with_rule(R"({"id":"r","priority":1,"when":{"structural":"x"}})"), "missing field `status` at line 1 column 87"},
      {doc_with_rule(R"({"id":"r","status":"busy","versions":1})"), "invalid type: integer `1`, expected a string at line 1 column 76"},
      {doc_with_rule(R"({"id":"r","status":{"busy":1}})"), "invalid type: integer `1`, expected unit at line 1 column 66"},
      {doc_with_rule(R"({"id":"r","status":"Busy"})"),
       "unknown variant `Busy`, expected one of `busy`, `waiting`, `idle` at line 1 column 63"},
      {doc_with_rule(R"({"id":"r","status":1})"), "expected value at line 1 column 58"},
      {doc_with_rule(R"({"id":"r","status":"busy","channel":null})"), "expected value at line 1 column 75"},
      {doc_with_rule(R"({"id":"r","status":"busy","channel":{"title":true}})"),
       "invalid type: boolean `true`, expected unit at line 1 column 87"},
      {doc_with_rule(R"({"id":"r","status":"busy","priority":2147483648})"),
       "invalid value: integer `2147483648`, expected i32 at line 1 column 85"},
      {doc_with_rule(R"({"id":"r","status":"busy","priority":1,"when":"structural"})"),
       "invalid type: unit variant, expected newtype variant at line 1 column 96"},
      {doc_with_rule(R"({"id":"r","status":"busy","priority":1,"when":{}})"), "expected value at line 1 column 86"},
      {doc_with_rule(R"({"id":"r","status":"busy","priority":1,"when":{"glance":1}})"),
       "unknown variant `glance`, expected one of `anyLine`, `anyLineWrapped`, `lastNonEmptyLine`, `text`, "
       "`progressState`, `structural` at line 1 column 93"},
      {doc_with_rule(R"(["r"])"), "invalid length 1, expected struct Rule with 6 elements at line 1 column 43"},
      {doc_with_rule(R"("r")"), "invalid type: string \"r\", expected struct Rule at line 1 column 41"},
      {doc_with_predicate(R"("contains")"), "invalid type: unit variant, expected newtype variant at line 1 column 105"},
      {doc_with_predicate(R"({"contains":"a","equals":"b"})"), "expected value at line 1 column 110"},
      {doc_with_predicate(R"({"not":[{"contains":"a"}]})"), "expected value at line 1 column 103"},
      {doc_with_predicate(R"({"containsAny":"idlePromptGlyph"})"),
       "unknown variant `idlePromptGlyph`, expected one of `composerPrompts`, `idlePromptGlyphs`, `spinnerGlyphs`, "
       "`workingFooterGlyphs`, `inFlightMarkers`, `doneFooterMarkers`, `busyMarkers`, `waitingMarkers`, "
       "`permissionActionMarkers`, `menuCaretGlyphs`, `dividerGlyphs`, `boxBorderGlyphs`, "
       "`composerStatusSeparators`, `subagentParentPrefixes`, `subagentTaskPrefixes`, `blockArtGlyphs`, "
       "`footerProgressGlyphs`, `turnSummaryGlyphs`, `worktreePathMarkers`, `titleBusyGlyphs`, `titleIdleGlyphs` "
       "at line 1 column 127"},
      {doc_with_predicate(R"({"containsAny":{"idlePromptGlyphs":true}})"),
       "invalid type: boolean `true`, expected unit at line 1 column 134"},
      {doc_with_predicate(R"({"containsAll":"a"})"), "invalid type: string \"a\", expected a sequence at line 1 column 113"},
      {doc_with_predicate(R"({"anyOf":{"contains":"a"}})"), "invalid type: map, expected a sequence at line 1 column 104"},
      {doc_with_predicate(deep), "recursion limit exceeded at line 1 column 950"},
      {R"({"schemaVersion":1,"common":{"notices":[{"id":"n","kind":"typed","priority":1,"when":{"structural":"x"}}]}})",
       "unknown variant `typed`, expected `quota-rejection` at line 1 column 64"},
      {R"({"schemaVersion":1,"common":{"notices":[{"id":"n","kind":"quota-rejection","priority":1,"when":{"structural":"x"},"scope":{"between":["a"]}}]}})",
       "invalid length 1, expected a tuple of size 2 at line 1 column 138"},
      {R"({"schemaVersion":1,"common":{"notices":[{"id":"n","kind":"quota-rejection","priority":1,"when":{"structural":"x"},"scope":{"between":["a","b","c"]}}]}})",
       "trailing characters at line 1 column 143"},
      {R"({"schemaVersion":1,"common":{"notices":[{"id":"n","kind":"quota-rejection","priority":1,"when":{"structural":"x"},"scope":[]}]}})",
       "invalid length 0, expected struct ScopeExtractor with 1 element at line 1 column 124"},
      {R"({"schemaVersion":1,"common":{"vocabulary":{"spinnerGlyphs":[{"id":"v","values":["x"]}]}}})",
       "unknown field `values`, expected one of `id`, `versions`, `glyphs` at line 1 column 78"},
      {R"({"schemaVersion":1,"common":{"vocabulary":{"spinners":[]}}})",
       "unknown field `spinners`, expected one of `composerPrompts`, `idlePromptGlyphs`, `spinnerGlyphs`, "
       "`workingFooterGlyphs`, `inFlightMarkers`, `doneFooterMarkers`, `busyMarkers`, `waitingMarkers`, "
       "`permissionActionMarkers`, `menuCaretGlyphs`, `dividerGlyphs`, `boxBorderGlyphs`, "
       "`composerStatusSeparators`, `subagentParentPrefixes`, `subagentTaskPrefixes`, `blockArtGlyphs`, "
       "`footerProgressGlyphs`, `turnSummaryGlyphs`, `worktreePathMarkers`, `titleBusyGlyphs`, `titleIdleGlyphs` "
       "at line 1 column 53"},
      {R"({"schemaVersion":1,"common":{"vocabulary":{"busyMarkers":[{"id":"v","glyphs":["x"]}]}}})",
       "unknown field `glyphs`, expected one of `id`, `versions`, `values` at line 1 column 76"},
      {R"({"schemaVersion":1,"common":{"chrome":[{"id":"c"}]}})", "missing field `match` at line 1 column 49"},
      {doc_with_provider(R"("versionProbe":{"args":["-v"],"between":["a","b"]})"),
       "unknown field `between`, expected `args` at line 1 column 92"},
      {doc_with_provider(R"("noticeRows":-1)"), "invalid value: integer `-1`, expected usize at line 1 column 68"},
      {doc_with_provider(R"("noticeRows":"8")"), "invalid type: string \"8\", expected usize at line 1 column 69"},
      {R"({"schemaVersion":1,"providers":[{"provider":"Claude"}]})",
       "unknown variant `Claude`, expected one of `claude`, `copilot`, `codex`, `opencode`, `antigravity` at line 1 column 52"},
      {R"({"schemaVersion":1,"providers":[{"statusRows":1}]})", "missing field `provider` at line 1 column 48"},
      {R"({"schemaVersion":1,"providers":[{"provider":"codex"}])", "EOF while parsing an object at line 1 column 53"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = read_rule_file(c.input);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
  }
}

}  // namespace
}  // namespace orvel::daemon
