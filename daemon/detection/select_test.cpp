#include "daemon/detection/select.h"

#include <gtest/gtest.h>

namespace orvel::daemon::detection {
namespace {

DetectionRules builtin_rules() { return compile_rule_file(builtin_rules_text(), kBuiltinRulesLabel).value(); }

std::vector<std::string> rule_ids(const ProviderRules& r) {
  std::vector<std::string> out;
  for (const SessionRule& rule : r.rules) out.push_back(rule.id);
  return out;
}

bool has_rule(const ProviderRules& r, std::string_view id) {
  for (const SessionRule& rule : r.rules) {
    if (rule.id == id) return true;
  }
  return false;
}

std::optional<CliVersion> version(std::string_view text) { return parse_cli_version(text); }

TEST(SelectProviderRules, FiltersByToolVersion) {
  const DetectionRules rules = builtin_rules();
  struct Case {
    std::optional<CliVersion> version;
    bool interrupt, title, notice;
  };
  const Case cases[] = {
      {std::nullopt, true, true, false},
      {version("2.1.262"), true, false, false},
      {version("2.1.263"), false, true, false},
      {version("2.1.264"), false, true, false},
      {version("2.1.265"), false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version ? c.version->text : "unknown");
    const ProviderRules r = select_provider_rules(rules, AgentProvider::Claude, c.version);
    EXPECT_EQ(has_rule(r, "claude/busy/interrupt-marker"), c.interrupt);
    EXPECT_EQ(has_rule(r, "claude/busy/title-spinner"), c.title);
    EXPECT_EQ(r.notices.size(), c.notice ? 1u : 0u);
    EXPECT_EQ(r.provider_vocabulary[VocabularyKey::TitleBusyGlyphs].empty(), !c.title);
    EXPECT_EQ(r.status_rows, 8u);
    EXPECT_EQ(r.notice_rows, 24u);
    EXPECT_EQ(r.waiting_prompt_rows, 8u);
  }
  // Unknown version: every in-flight marker of opencode; from 1.17 the new one.
  const auto markers = [&](std::optional<CliVersion> v) {
    return select_provider_rules(rules, AgentProvider::Opencode, v).provider_vocabulary[VocabularyKey::InFlightMarkers].texts;
  };
  EXPECT_EQ(markers(std::nullopt), (std::vector<std::string>{"escape interrupt", "esc interrupt", "esc to interrupt"}));
  EXPECT_EQ(markers(version("1.16.2")), (std::vector<std::string>{"escape interrupt", "esc to interrupt"}));
  EXPECT_EQ(markers(version("1.17")), (std::vector<std::string>{"esc interrupt", "esc to interrupt"}));
  EXPECT_TRUE(select_provider_rules(rules, AgentProvider::Codex, std::nullopt).notices.empty());
  EXPECT_EQ(select_provider_rules(rules, AgentProvider::Codex, version("0.153.0")).notices.size(), 1u);
}

TEST(SelectProviderRules, OrdersByChannelPriorityAndDeclaration) {
  const ProviderRules claude = select_provider_rules(builtin_rules(), AgentProvider::Claude, version("2.1.263"));
  EXPECT_EQ(rule_ids(claude), (std::vector<std::string>{
                                  "common/waiting/permission-prompt", "claude/busy/working-footer",
                                  "claude/busy/active-subagent", "claude/busy/update-installed-active",
                                  "claude/busy/active-task", "claude/waiting/selected-menu-option",
                                  "claude/idle/parked-composer", "claude/idle/done-footer",
                                  "claude/busy/title-spinner"}));  // title after every grid rule
  EXPECT_TRUE(claude.chrome.front().from_provider == false);
  EXPECT_TRUE(claude.chrome.back().from_provider);
  EXPECT_EQ(claude.version_probe_args, std::vector<std::string>{"--version"});

  // Equal priority: common (index 0) before the first provider (index 10000);
  // a lower provider priority wins.
  const auto rules = compile_rule_file(R"({"schemaVersion":1,
      "common":{"rules":[{"id":"c","status":"busy","priority":10,"when":{"anyLine":{"equals":"x"}}}]},
      "providers":[{"provider":"copilot","rules":[
        {"id":"p10","status":"busy","priority":10,"when":{"anyLine":{"equals":"x"}}},
        {"id":"p5","status":"busy","priority":5,"when":{"anyLine":{"equals":"x"}}},
        {"id":"t0","status":"busy","channel":"title","priority":0,"when":{"text":{"equals":"x"}}}]}]})",
                                       "t")
                         .value();
  EXPECT_EQ(rule_ids(select_provider_rules(rules, AgentProvider::Copilot, std::nullopt)),
            (std::vector<std::string>{"p5", "c", "p10", "t0"}));
}

TEST(SelectProviderRules, RowCountsAndEmptyProviders) {
  const auto rules = compile_rule_file(R"({"schemaVersion":1,"providers":[
      {"provider":"claude","statusRows":24},
      {"provider":"codex","waitingPromptRows":24},
      {"provider":"copilot","vocabulary":{"spinnerGlyphs":[{"id":"g","glyphs":["Σ","İ"]}],
                                          "busyMarkers":[{"id":"m","values":["Ready"]}]}}]})",
                                       "t")
                         .value();
  const ProviderRules claude = select_provider_rules(rules, AgentProvider::Claude, std::nullopt);
  EXPECT_EQ(std::tuple(claude.status_rows, claude.waiting_prompt_rows, claude.notice_rows), std::tuple(24u, 24u, 24u));
  const ProviderRules codex = select_provider_rules(rules, AgentProvider::Codex, std::nullopt);
  EXPECT_EQ(std::tuple(codex.status_rows, codex.waiting_prompt_rows, codex.notice_rows), std::tuple(8u, 24u, 8u));
  const ProviderRules opencode = select_provider_rules(rules, AgentProvider::Opencode, std::nullopt);
  EXPECT_EQ(std::tuple(opencode.status_rows, opencode.waiting_prompt_rows, opencode.notice_rows),
            std::tuple(8u, 8u, 8u));
  EXPECT_TRUE(opencode.version_probe_args.empty());
  for (const VocabularySet& s : opencode.provider_vocabulary.sets) EXPECT_TRUE(s.empty());

  const ProviderRules copilot = select_provider_rules(rules, AgentProvider::Copilot, std::nullopt);
  const VocabularySet& glyphs = copilot.provider_vocabulary[VocabularyKey::SpinnerGlyphs];
  EXPECT_EQ(glyphs.texts, (std::vector<std::string>{"Σ", "İ"}));
  EXPECT_EQ(glyphs.lowered, (std::vector<std::string>{"σ", "i\u0307"}));
  EXPECT_EQ(glyphs.codepoints, (std::vector<char32_t>{U'Σ', U'İ'}));
  EXPECT_EQ(copilot.provider_vocabulary[VocabularyKey::BusyMarkers].lowered, std::vector<std::string>{"ready"});
}

}  // namespace
}  // namespace orvel::daemon::detection
