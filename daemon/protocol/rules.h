#pragma once

// The detection rule file: its records in memory and its strict reader. The
// reader checks the grammar only (keys, JSON types, integer ranges, names);
// what the values mean is checked where the rules are loaded.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/protocol/enums.h"
#include "json/json.h"

namespace orvel::daemon {

enum class RuleChannel : std::uint8_t { Grid, Title, Progress };
enum class ProgressState : std::uint8_t { Removed, Normal, Error, Indeterminate, Paused };

// The 21 vocabulary sets, in declaration order.
enum class VocabularyKey : std::uint8_t {
  ComposerPrompts,
  IdlePromptGlyphs,
  SpinnerGlyphs,
  WorkingFooterGlyphs,
  InFlightMarkers,
  DoneFooterMarkers,
  BusyMarkers,
  WaitingMarkers,
  PermissionActionMarkers,
  MenuCaretGlyphs,
  DividerGlyphs,
  BoxBorderGlyphs,
  ComposerStatusSeparators,
  SubagentParentPrefixes,
  SubagentTaskPrefixes,
  BlockArtGlyphs,
  FooterProgressGlyphs,
  TurnSummaryGlyphs,
  WorktreePathMarkers,
  TitleBusyGlyphs,
  TitleIdleGlyphs,
};
inline constexpr std::size_t kVocabularyKeyCount = 21;
inline constexpr std::string_view kVocabularyKeyNames[kVocabularyKeyCount] = {
    "composerPrompts",       "idlePromptGlyphs",       "spinnerGlyphs",
    "workingFooterGlyphs",   "inFlightMarkers",        "doneFooterMarkers",
    "busyMarkers",           "waitingMarkers",         "permissionActionMarkers",
    "menuCaretGlyphs",       "dividerGlyphs",          "boxBorderGlyphs",
    "composerStatusSeparators", "subagentParentPrefixes", "subagentTaskPrefixes",
    "blockArtGlyphs",        "footerProgressGlyphs",   "turnSummaryGlyphs",
    "worktreePathMarkers",   "titleBusyGlyphs",        "titleIdleGlyphs"};
// Glyph sets hold `VersionedGlyphs`, the others (value sets) `VersionedStrings`.
bool is_glyph_set(VocabularyKey key);

inline constexpr std::string_view kRuleChannelNames[] = {"grid", "title", "progress"};
inline constexpr std::string_view kProgressStateNames[] = {"removed", "normal", "error",
                                                           "indeterminate", "paused"};
// Known `structural` names, in the order the loader lists them.
inline constexpr std::string_view kStructuralPredicateNames[] = {
    "claude-working-footer",         "claude-update-installed-active",
    "claude-active-subagent",        "claude-parked-composer",
    "claude-selected-menu-option",   "opencode-composer-status",
    "copilot-busy-above-path",       "copilot-idle-composer-below-path"};

inline json::NameList json_names(VocabularyKey) { return kVocabularyKeyNames; }
inline json::NameList json_names(RuleChannel) { return kRuleChannelNames; }
inline json::NameList json_names(ProgressState) { return kProgressStateNames; }

// Every record of the file refuses keys it does not declare, and a short array
// names its own length.
inline constexpr json::RecordOptions kRuleRecord{.deny_unknown_fields = true,
                                                 .short_array = json::ShortArray::Elements};

struct VersionedGlyphs {
  static constexpr std::string_view json_name = "VersionedGlyphs";
  static constexpr json::RecordOptions json_options = kRuleRecord;
  std::string id;
  std::optional<std::string> versions;
  std::vector<std::string> glyphs;
  bool operator==(const VersionedGlyphs&) const = default;
};
template <class V>
void fields(VersionedGlyphs& x, V& v) {
  v("id", x.id);
  v("versions", x.versions, json::trailing);
  v("glyphs", x.glyphs);
}

struct VersionedStrings {
  static constexpr std::string_view json_name = "VersionedStrings";
  static constexpr json::RecordOptions json_options = kRuleRecord;
  std::string id;
  std::optional<std::string> versions;
  std::vector<std::string> values;
  bool operator==(const VersionedStrings&) const = default;
};
template <class V>
void fields(VersionedStrings& x, V& v) {
  v("id", x.id);
  v("versions", x.versions, json::trailing);
  v("values", x.values);
}

struct Vocabulary {
  static constexpr std::string_view json_name = "Vocabulary";
  static constexpr json::RecordOptions json_options = kRuleRecord;
  std::vector<VersionedGlyphs> composer_prompts;
  std::vector<VersionedGlyphs> idle_prompt_glyphs;
  std::vector<VersionedGlyphs> spinner_glyphs;
  std::vector<VersionedGlyphs> working_footer_glyphs;
  std::vector<VersionedStrings> in_flight_markers;
  std::vector<VersionedStrings> done_footer_markers;
  std::vector<VersionedStrings> busy_markers;
  std::vector<VersionedStrings> waiting_markers;
  std::vector<VersionedStrings> permission_action_markers;
  std::vector<VersionedGlyphs> menu_caret_glyphs;
  std::vector<VersionedGlyphs> divider_glyphs;
  std::vector<VersionedGlyphs> box_border_glyphs;
  std::vector<VersionedStrings> composer_status_separators;
  std::vector<VersionedStrings> subagent_parent_prefixes;
  std::vector<VersionedStrings> subagent_task_prefixes;
  std::vector<VersionedGlyphs> block_art_glyphs;
  std::vector<VersionedGlyphs> footer_progress_glyphs;
  std::vector<VersionedGlyphs> turn_summary_glyphs;
  std::vector<VersionedStrings> worktree_path_markers;
  std::vector<VersionedGlyphs> title_busy_glyphs;
  std::vector<VersionedGlyphs> title_idle_glyphs;

  // The set of a glyph key (nullptr for a value-set key), and the reverse.
  const std::vector<VersionedGlyphs>* glyph_set(VocabularyKey key) const;
  const std::vector<VersionedStrings>* value_set(VocabularyKey key) const;
  bool operator==(const Vocabulary&) const = default;
};
template <class V>
void fields(Vocabulary& x, V& v) {
  v("composerPrompts", x.composer_prompts, json::defaulted);
  v("idlePromptGlyphs", x.idle_prompt_glyphs, json::defaulted);
  v("spinnerGlyphs", x.spinner_glyphs, json::defaulted);
  v("workingFooterGlyphs", x.working_footer_glyphs, json::defaulted);
  v("inFlightMarkers", x.in_flight_markers, json::defaulted);
  v("doneFooterMarkers", x.done_footer_markers, json::defaulted);
  v("busyMarkers", x.busy_markers, json::defaulted);
  v("waitingMarkers", x.waiting_markers, json::defaulted);
  v("permissionActionMarkers", x.permission_action_markers, json::defaulted);
  v("menuCaretGlyphs", x.menu_caret_glyphs, json::defaulted);
  v("dividerGlyphs", x.divider_glyphs, json::defaulted);
  v("boxBorderGlyphs", x.box_border_glyphs, json::defaulted);
  v("composerStatusSeparators", x.composer_status_separators, json::defaulted);
  v("subagentParentPrefixes", x.subagent_parent_prefixes, json::defaulted);
  v("subagentTaskPrefixes", x.subagent_task_prefixes, json::defaulted);
  v("blockArtGlyphs", x.block_art_glyphs, json::defaulted);
  v("footerProgressGlyphs", x.footer_progress_glyphs, json::defaulted);
  v("turnSummaryGlyphs", x.turn_summary_glyphs, json::defaulted);
  v("worktreePathMarkers", x.worktree_path_markers, json::defaulted);
  v("titleBusyGlyphs", x.title_busy_glyphs, json::defaulted);
  v("titleIdleGlyphs", x.title_idle_glyphs, json::defaulted);
}

struct LinePredicate {
  enum class Kind : std::uint8_t {
    Contains,
    ContainsAll,
    Equals,
    StartsWith,
    ContainsAny,
    ContainsAllOf,
    StartsWithAny,
    StartsWithGlyph,
    StartsWithGlyphWord,
    AllCharactersIn,
    AnyOf,
    AllOf,
    Not,
  };
  Kind kind = Kind::Contains;
  std::string text;                     // Contains, Equals, StartsWith
  std::vector<std::string> texts;       // ContainsAll
  VocabularyKey set = VocabularyKey::ComposerPrompts;  // the six set forms
  std::vector<LinePredicate> children;  // AnyOf, AllOf; Not holds exactly one
  bool operator==(const LinePredicate&) const = default;
};
// One-key objects whose key names the form and whose value is its operand.
json::Status decode(json::Content c, LinePredicate& out);
inline constexpr std::string_view kLinePredicateNames[] = {
    "contains",      "containsAll",     "equals",          "startsWith",
    "containsAny",   "containsAllOf",   "startsWithAny",   "startsWithGlyph",
    "startsWithGlyphWord", "allCharactersIn", "anyOf",     "allOf",
    "not"};

struct RuleCondition {
  enum class Kind : std::uint8_t { AnyLine, AnyLineWrapped, LastNonEmptyLine, Text, ProgressState, Structural };
  Kind kind = Kind::AnyLine;
  LinePredicate predicate;                  // AnyLine, AnyLineWrapped, LastNonEmptyLine, Text
  std::vector<ProgressState> progress_states;  // ProgressState
  std::string structural;                   // Structural (a free name)
  bool operator==(const RuleCondition&) const = default;
};
json::Status decode(json::Content c, RuleCondition& out);
inline constexpr std::string_view kRuleConditionNames[] = {
    "anyLine", "anyLineWrapped", "lastNonEmptyLine", "text", "progressState", "structural"};

struct ChromeEntry {
  static constexpr std::string_view json_name = "ChromeEntry";
  static constexpr json::RecordOptions json_options = kRuleRecord;
  std::string id;
  std::optional<std::string> versions;
  LinePredicate match;
  bool operator==(const ChromeEntry&) const = default;
};
template <class V>
void fields(ChromeEntry& x, V& v) {
  v("id", x.id);
  v("versions", x.versions, json::trailing);
  v("match", x.match);
}

struct Rule {
  static constexpr std::string_view json_name = "Rule";
  static constexpr json::RecordOptions json_options = kRuleRecord;
  std::string id;
  AgentStatus status = AgentStatus::Idle;
  RuleChannel channel = RuleChannel::Grid;
  std::optional<std::string> versions;
  std::int32_t priority = 0;
  RuleCondition when;
  bool operator==(const Rule&) const = default;
};
template <class V>
void fields(Rule& x, V& v) {
  v("id", x.id);
  v("status", x.status);
  v("channel", x.channel, json::defaulted);
  v("versions", x.versions, json::trailing);
  v("priority", x.priority);
  v("when", x.when);
}

struct ScopeExtractor {
  static constexpr std::string_view json_name = "ScopeExtractor";
  static constexpr json::RecordOptions json_options = kRuleRecord;
  std::pair<std::string, std::string> between;
  bool operator==(const ScopeExtractor&) const = default;
};
template <class V>
void fields(ScopeExtractor& x, V& v) {
  v("between", x.between);
}

struct NoticeRule {
  static constexpr std::string_view json_name = "NoticeRule";
  static constexpr json::RecordOptions json_options = kRuleRecord;
  std::string id;
  NoticeKind kind = NoticeKind::QuotaRejection;
  std::optional<std::string> versions;
  std::int32_t priority = 0;
  RuleCondition when;
  std::optional<ScopeExtractor> scope;
  bool operator==(const NoticeRule&) const = default;
};
template <class V>
void fields(NoticeRule& x, V& v) {
  v("id", x.id);
  v("kind", x.kind);
  v("versions", x.versions, json::trailing);
  v("priority", x.priority);
  v("when", x.when);
  v("scope", x.scope, json::trailing);
}

struct VersionProbe {
  static constexpr std::string_view json_name = "VersionProbe";
  static constexpr json::RecordOptions json_options = kRuleRecord;
  std::vector<std::string> args;
  bool operator==(const VersionProbe&) const = default;
};
template <class V>
void fields(VersionProbe& x, V& v) {
  v("args", x.args);
}

struct CommonRules {
  static constexpr std::string_view json_name = "CommonRules";
  static constexpr json::RecordOptions json_options = kRuleRecord;
  Vocabulary vocabulary;
  std::vector<ChromeEntry> chrome;
  std::vector<Rule> rules;
  std::vector<NoticeRule> notices;
  bool operator==(const CommonRules&) const = default;
};
template <class V>
void fields(CommonRules& x, V& v) {
  v("vocabulary", x.vocabulary, json::defaulted);
  v("chrome", x.chrome, json::defaulted);
  v("rules", x.rules, json::defaulted);
  v("notices", x.notices, json::defaulted);
}

struct ProviderRuleSet {
  static constexpr std::string_view json_name = "ProviderRuleSet";
  static constexpr json::RecordOptions json_options = kRuleRecord;
  AgentProvider provider = AgentProvider::Claude;
  std::optional<VersionProbe> version_probe;
  Vocabulary vocabulary;
  std::vector<ChromeEntry> chrome;
  std::vector<Rule> rules;
  std::vector<NoticeRule> notices;
  std::optional<std::uint64_t> status_rows;
  std::optional<std::uint64_t> waiting_prompt_rows;
  std::optional<std::uint64_t> notice_rows;
  bool operator==(const ProviderRuleSet&) const = default;
};
template <class V>
void fields(ProviderRuleSet& x, V& v) {
  v("provider", x.provider);
  v("versionProbe", x.version_probe, json::trailing);
  v("vocabulary", x.vocabulary, json::defaulted);
  v("chrome", x.chrome, json::defaulted);
  v("rules", x.rules, json::defaulted);
  v("notices", x.notices, json::defaulted);
  v("statusRows", x.status_rows, json::trailing, json::with<json::AsUsize>);
  v("waitingPromptRows", x.waiting_prompt_rows, json::trailing, json::with<json::AsUsize>);
  v("noticeRows", x.notice_rows, json::trailing, json::with<json::AsUsize>);
}

struct RuleFile {
  static constexpr std::string_view json_name = "RuleFile";
  static constexpr json::RecordOptions json_options = kRuleRecord;
  std::uint32_t schema_version = 0;
  CommonRules common;
  std::vector<ProviderRuleSet> providers;
  bool operator==(const RuleFile&) const = default;
};
template <class V>
void fields(RuleFile& x, V& v) {
  v("schemaVersion", x.schema_version);
  v("common", x.common, json::defaulted);
  v("providers", x.providers, json::defaulted);
}

// Reads one rule file's text. Errors end with " at line {} column {}".
std::expected<RuleFile, json::Error> read_rule_file(std::string_view text);

}  // namespace orvel::daemon
