#include <gtest/gtest.h>

#include "daemon/protocol/rules.h"
#include "testing/files.h"

namespace orvel::daemon {
namespace {

// The typed reading of a rule file checked against an untyped reading of the same
// text: every entry, in order, with its values and its absences (defaults).
class SameAsText {
 public:
  void optional_text(const std::optional<std::string>& got, const json::Value* v, const std::string& where) {
    if (v == nullptr || v->is_null()) {
      EXPECT_FALSE(got.has_value()) << where;
    } else {
      EXPECT_EQ(got.value_or("<absent>"), v->as_string()) << where;
    }
  }
  void texts(const std::vector<std::string>& got, const json::Value& v, const std::string& where) {
    ASSERT_EQ(got.size(), v.as_array().size()) << where;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], v.as_array()[i].as_string()) << where;
  }
  template <class E>
  void enumeration(E got, const json::Value& v, const std::string& where) {
    EXPECT_EQ(json::wire_name(got), v.as_string()) << where;
  }
  // A one-key object: the key names the form.
  static const json::Value::Member& form(const json::Value& v) { return v.as_object().at(0); }

  void predicate(const LinePredicate& got, const json::Value& v, const std::string& where) {
    const auto& [name, operand] = form(v);
    ASSERT_EQ(kLinePredicateNames[static_cast<std::size_t>(got.kind)], name) << where;
    using K = LinePredicate::Kind;
    switch (got.kind) {
      case K::Contains:
      case K::Equals:
      case K::StartsWith: EXPECT_EQ(got.text, operand.as_string()) << where; break;
      case K::ContainsAll: texts(got.texts, operand, where); break;
      case K::AnyOf:
      case K::AllOf:
        ASSERT_EQ(got.children.size(), operand.as_array().size()) << where;
        for (std::size_t i = 0; i < got.children.size(); ++i) predicate(got.children[i], operand.as_array()[i], where);
        break;
      case K::Not:
        ASSERT_EQ(got.children.size(), 1u) << where;
        predicate(got.children[0], operand, where);
        break;
      default: enumeration(got.set, operand, where);
    }
  }
  void condition(const RuleCondition& got, const json::Value& v, const std::string& where) {
    const auto& [name, operand] = form(v);
    ASSERT_EQ(kRuleConditionNames[static_cast<std::size_t>(got.kind)], name) << where;
    using K = RuleCondition::Kind;
    if (got.kind == K::ProgressState) {
      ASSERT_EQ(got.progress_states.size(), operand.as_array().size()) << where;
      for (std::size_t i = 0; i < got.progress_states.size(); ++i)
        enumeration(got.progress_states[i], operand.as_array()[i], where);
    } else if (got.kind == K::Structural) {
      EXPECT_EQ(got.structural, operand.as_string()) << where;
    } else {
      predicate(got.predicate, operand, where);
    }
  }
  template <class Entry>
  void set(const std::vector<Entry>& got, const json::Value* v, std::string_view values, const std::string& where) {
    const std::size_t n = v ? v->as_array().size() : 0;
    ASSERT_EQ(got.size(), n) << where;
    for (std::size_t i = 0; i < n; ++i) {
      const json::Value& e = v->as_array()[i];
      EXPECT_EQ(got[i].id, e.find("id")->as_string()) << where;
      optional_text(got[i].versions, e.find("versions"), where + " versions");
      if constexpr (std::is_same_v<Entry, VersionedGlyphs>) texts(got[i].glyphs, *e.find(values), where);
      else texts(got[i].values, *e.find(values), where);
    }
  }
  void vocabulary(const Vocabulary& got, const json::Value* v, const std::string& where) {
    for (std::size_t k = 0; k < kVocabularyKeyCount; ++k) {
      const auto key = static_cast<VocabularyKey>(k);
      const json::Value* entries = v ? v->find(kVocabularyKeyNames[k]) : nullptr;
      const std::string at = where + "." + std::string(kVocabularyKeyNames[k]);
      if (is_glyph_set(key)) set(*got.glyph_set(key), entries, "glyphs", at);
      else set(*got.value_set(key), entries, "values", at);
    }
  }
  void sections(const Vocabulary& vocabulary_got, const std::vector<ChromeEntry>& chrome,
                const std::vector<Rule>& rules, const std::vector<NoticeRule>& notices, const json::Value& v,
                const std::string& where) {
    vocabulary(vocabulary_got, v.find("vocabulary"), where + ".vocabulary");
    const json::Value* c = v.find("chrome");
    ASSERT_EQ(chrome.size(), c ? c->as_array().size() : 0) << where;
    for (std::size_t i = 0; i < chrome.size(); ++i) {
      const json::Value& e = c->as_array()[i];
      EXPECT_EQ(chrome[i].id, e.find("id")->as_string()) << where;
      optional_text(chrome[i].versions, e.find("versions"), chrome[i].id);
      predicate(chrome[i].match, *e.find("match"), chrome[i].id);
    }
    const json::Value* r = v.find("rules");
    ASSERT_EQ(rules.size(), r ? r->as_array().size() : 0) << where;
    for (std::size_t i = 0; i < rules.size(); ++i) {
      const json::Value& e = r->as_array()[i];
      const std::string& id = rules[i].id;
      EXPECT_EQ(id, e.find("id")->as_string()) << where;
      enumeration(rules[i].status, *e.find("status"), id);
      if (const json::Value* ch = e.find("channel")) enumeration(rules[i].channel, *ch, id);
      else EXPECT_EQ(rules[i].channel, RuleChannel::Grid) << id;
      optional_text(rules[i].versions, e.find("versions"), id);
      EXPECT_EQ(rules[i].priority, e.find("priority")->number_as_f64()) << id;
      condition(rules[i].when, *e.find("when"), id);
    }
    const json::Value* n = v.find("notices");
    ASSERT_EQ(notices.size(), n ? n->as_array().size() : 0) << where;
    for (std::size_t i = 0; i < notices.size(); ++i) {
      const json::Value& e = n->as_array()[i];
      const std::string& id = notices[i].id;
      EXPECT_EQ(id, e.find("id")->as_string()) << where;
      enumeration(notices[i].kind, *e.find("kind"), id);
      optional_text(notices[i].versions, e.find("versions"), id);
      condition(notices[i].when, *e.find("when"), id);
      const json::Value* scope = e.find("scope");
      ASSERT_EQ(notices[i].scope.has_value(), scope && !scope->is_null()) << id;
      if (notices[i].scope) {
        const json::Value& between = *scope->find("between");
        EXPECT_EQ(notices[i].scope->between.first, between.as_array()[0].as_string()) << id;
        EXPECT_EQ(notices[i].scope->between.second, between.as_array()[1].as_string()) << id;
      }
    }
  }
  void rows(const std::optional<std::uint64_t>& got, const json::Value* v, const std::string& where) {
    if (v == nullptr || v->is_null()) EXPECT_FALSE(got.has_value()) << where;
    else EXPECT_EQ(got, v->as_u64()) << where;
  }
};

TEST(RuleFile, ReadsEveryEntryOfTheBuiltInShapeAsWritten) {
  const std::string text =
      test_support::read_file(std::string(ORVEL_SOURCE_DIR) + "/testdata/detection_rules_shape.json");
  auto file = read_rule_file(text);
  ASSERT_TRUE(file.has_value()) << file.error().text();
  auto untyped = json::Value::parse(text);
  ASSERT_TRUE(untyped.has_value());
  SameAsText same;
  EXPECT_EQ(file->schema_version, untyped->find("schemaVersion")->as_u64());
  const json::Value& common = *untyped->find("common");
  same.sections(file->common.vocabulary, file->common.chrome, file->common.rules, file->common.notices, common,
                "common");
  const auto& providers = untyped->find("providers")->as_array();
  ASSERT_EQ(file->providers.size(), providers.size());
  for (std::size_t i = 0; i < providers.size(); ++i) {
    const ProviderRuleSet& p = file->providers[i];
    const json::Value& v = providers[i];
    const std::string where(json::wire_name(p.provider));
    same.enumeration(p.provider, *v.find("provider"), where);
    const json::Value* probe = v.find("versionProbe");
    ASSERT_EQ(p.version_probe.has_value(), probe && !probe->is_null()) << where;
    if (p.version_probe) same.texts(p.version_probe->args, *probe->find("args"), where);
    same.sections(p.vocabulary, p.chrome, p.rules, p.notices, v, where);
    same.rows(p.status_rows, v.find("statusRows"), where);
    same.rows(p.waiting_prompt_rows, v.find("waitingPromptRows"), where);
    same.rows(p.notice_rows, v.find("noticeRows"), where);
  }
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
      // A short array names its own length, also when an optional `versions` (and a
      // defaulted `channel`) stand before the missing required value.
      {doc_with_rule(R"(["r","busy"])"), "invalid length 2, expected struct Rule with 6 elements at line 1 column 50"},
      {R"({"schemaVersion":1,"common":{"chrome":[["c"]]}})",
       "invalid length 1, expected struct ChromeEntry with 3 elements at line 1 column 44"},
      {R"({"schemaVersion":1,"common":{"notices":[["n","quota-rejection"]]}})",
       "invalid length 2, expected struct NoticeRule with 6 elements at line 1 column 63"},
      {R"({"schemaVersion":1,"common":{"vocabulary":{"spinnerGlyphs":[["g"]]}}})",
       "invalid length 1, expected struct VersionedGlyphs with 3 elements at line 1 column 65"},
      // One pass: the first failure in text order, before a syntax error further on.
      {R"({"schemaVersion":-1,"common":tru})", "invalid value: integer `-1`, expected u32 at line 1 column 19"},
      {R"({"schemaVersion":1,"x":1,"common":{)",
       "unknown field `x`, expected one of `schemaVersion`, `common`, `providers` at line 1 column 22"},
      {doc_with_rule(R"(["r","busy"] x)"), "invalid length 2, expected struct Rule with 6 elements at line 1 column 50"},
      {doc_with_rule(R"({"id":"r","status":{1:null}})"),
       "invalid type: integer `1`, expected variant identifier at line 1 column 59"},
      {doc_with_rule(R"({"id":"r","status":{"busy":null x})"), "expected value at line 1 column 70"},
      {doc_with_rule(R"({"id":"r","status":tru})"), "expected value at line 1 column 58"},
      {doc_with_rule(R"("r")"), "invalid type: string \"r\", expected struct Rule at line 1 column 41"},
      {doc_with_predicate(R"("contains")"), "invalid type: unit variant, expected newtype variant at line 1 column 105"},
      {doc_with_predicate(R"({"contains":"a","equals":"b"})"), "expected value at line 1 column 110"},
      {doc_with_predicate(R"({"not":[{"contains":"a"}]})"), "expected value at line 1 column 103"},
      // A broken literal where an enumeration stands is refused at its first column.
      {doc_with_predicate(R"({"not":t})"), "expected value at line 1 column 103"},
      {doc_with_predicate(R"({"allOf":[t]})"), "expected value at line 1 column 106"},
      {doc_with_predicate(R"({"anyOf":[{"contains":"a"}, -]})"), "expected value at line 1 column 124"},
      {doc_with_rule(R"({"id":"r","status":"busy","priority":1,"when":{"progressState":[-]}})"),
       "expected value at line 1 column 103"},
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
