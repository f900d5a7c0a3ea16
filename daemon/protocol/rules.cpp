#include "daemon/protocol/rules.h"

namespace orvel::daemon {

using json::Presence;

bool is_glyph_set(VocabularyKey key) {
  switch (key) {
    case VocabularyKey::InFlightMarkers:
    case VocabularyKey::DoneFooterMarkers:
    case VocabularyKey::BusyMarkers:
    case VocabularyKey::WaitingMarkers:
    case VocabularyKey::PermissionActionMarkers:
    case VocabularyKey::ComposerStatusSeparators:
    case VocabularyKey::SubagentParentPrefixes:
    case VocabularyKey::SubagentTaskPrefixes:
    case VocabularyKey::WorktreePathMarkers: return false;
    default: return true;
  }
}

const std::vector<VersionedGlyphs>* Vocabulary::glyph_set(VocabularyKey key) const {
  switch (key) {
    case VocabularyKey::ComposerPrompts: return &composer_prompts;
    case VocabularyKey::IdlePromptGlyphs: return &idle_prompt_glyphs;
    case VocabularyKey::SpinnerGlyphs: return &spinner_glyphs;
    case VocabularyKey::WorkingFooterGlyphs: return &working_footer_glyphs;
    case VocabularyKey::MenuCaretGlyphs: return &menu_caret_glyphs;
    case VocabularyKey::DividerGlyphs: return &divider_glyphs;
    case VocabularyKey::BoxBorderGlyphs: return &box_border_glyphs;
    case VocabularyKey::BlockArtGlyphs: return &block_art_glyphs;
    case VocabularyKey::FooterProgressGlyphs: return &footer_progress_glyphs;
    case VocabularyKey::TurnSummaryGlyphs: return &turn_summary_glyphs;
    case VocabularyKey::TitleBusyGlyphs: return &title_busy_glyphs;
    case VocabularyKey::TitleIdleGlyphs: return &title_idle_glyphs;
    default: return nullptr;
  }
}

const std::vector<VersionedStrings>* Vocabulary::value_set(VocabularyKey key) const {
  switch (key) {
    case VocabularyKey::InFlightMarkers: return &in_flight_markers;
    case VocabularyKey::DoneFooterMarkers: return &done_footer_markers;
    case VocabularyKey::BusyMarkers: return &busy_markers;
    case VocabularyKey::WaitingMarkers: return &waiting_markers;
    case VocabularyKey::PermissionActionMarkers: return &permission_action_markers;
    case VocabularyKey::ComposerStatusSeparators: return &composer_status_separators;
    case VocabularyKey::SubagentParentPrefixes: return &subagent_parent_prefixes;
    case VocabularyKey::SubagentTaskPrefixes: return &subagent_task_prefixes;
    case VocabularyKey::WorktreePathMarkers: return &worktree_path_markers;
    default: return nullptr;
  }
}

namespace {

// ---- values named by a string or a one-entry {"name":null} object

template <typename E, std::size_t N>
json::Status text_enum(json::Content c, const std::string_view (&names)[N], E& out) {
  std::size_t idx = 0;
  if (auto s = decode_text_enum(c, names, idx); !s) return s;
  out = static_cast<E>(idx);
  return {};
}

json::Status read_status(json::Content c, AgentStatus& out) {
  return text_enum(c, EnumNames<AgentStatus>::wire, out);
}
json::Status read_channel(json::Content c, RuleChannel& out) { return text_enum(c, kRuleChannelNames, out); }
json::Status read_notice_kind(json::Content c, NoticeKind& out) {
  return text_enum(c, EnumNames<NoticeKind>::wire, out);
}
json::Status read_provider(json::Content c, AgentProvider& out) {
  return text_enum(c, EnumNames<AgentProvider>::wire, out);
}
json::Status read_vocabulary_key(json::Content c, VocabularyKey& out) {
  return text_enum(c, kVocabularyKeyNames, out);
}

json::Status read_opt_usize(json::Content c, std::optional<std::uint64_t>& out) {
  if (c.is_null()) {
    out.reset();
    return {};
  }
  std::uint64_t v = 0;
  if (auto s = json::decode_usize(c, v); !s) return s;
  out = v;
  return {};
}

template <typename T, typename F>
json::Status read_list(json::Content c, std::vector<T>& out, F&& read_one) {
  if (!c.is_array()) return json::fail(c.invalid_type("a sequence"));
  out.clear();
  out.reserve(c.size());
  for (json::Content e : c.elements()) {
    T v{};
    if (auto s = read_one(e, v); !s) return s;
    out.push_back(std::move(v));
  }
  return {};
}

// ---- one-key objects whose key names the form and whose value is its operand

template <std::size_t N, typename Operand>
json::Status read_form(json::Content c, const std::string_view (&names)[N], Operand&& operand) {
  const json::Document& doc = c.document();
  if (c.is_string()) {
    const std::string_view name = c.as_string();
    if (!json::match_name(name, names)) {
      return json::fail(c.error(json::unknown_variant(name, names).message));
    }
    // Every form has an operand: a bare name is a unit where a newtype is wanted.
    return json::fail(c.error(json::invalid_type("unit variant", "newtype variant").message));
  }
  if (!c.is_object()) return json::fail(doc.syntax_error_at(c.n().start + 1, json::text::kExpectedValue));
  auto entries = c.entries();
  auto it = entries.begin();
  if (it == entries.end()) return json::fail(doc.syntax_error_at(c.n().end, json::text::kExpectedValue));
  const json::Entry first = *it;
  auto idx = json::match_name(first.key, names);
  if (!idx) {
    return json::fail(doc.error_at(doc.node(first.key_node).end,
                                   json::unknown_variant(first.key, names).message));
  }
  const json::Content value = first.value();
  if (auto s = operand(*idx, value); !s) return s;
  if (++it != entries.end()) {
    return json::fail(doc.syntax_error_at(value.n().end, json::text::kExpectedValue));
  }
  return {};
}

json::Status read_predicate(json::Content c, LinePredicate& out) {
  out = LinePredicate{};
  return read_form(c, kLinePredicateNames, [&](std::size_t idx, json::Content v) -> json::Status {
    out.kind = static_cast<LinePredicate::Kind>(idx);
    using K = LinePredicate::Kind;
    switch (out.kind) {
      case K::Contains:
      case K::Equals:
      case K::StartsWith: return json::decode(v, out.text);
      case K::ContainsAll: return json::decode(v, out.texts);
      case K::AnyOf:
      case K::AllOf: return read_list(v, out.children, read_predicate);
      case K::Not: {
        LinePredicate inner;
        if (auto s = read_predicate(v, inner); !s) return s;
        out.children.push_back(std::move(inner));
        return {};
      }
      default: return read_vocabulary_key(v, out.set);
    }
  });
}

json::Status read_condition(json::Content c, RuleCondition& out) {
  out = RuleCondition{};
  return read_form(c, kRuleConditionNames, [&](std::size_t idx, json::Content v) -> json::Status {
    out.kind = static_cast<RuleCondition::Kind>(idx);
    using K = RuleCondition::Kind;
    switch (out.kind) {
      case K::ProgressState:
        return read_list(v, out.progress_states, [](json::Content e, ProgressState& p) {
          return text_enum(e, kProgressStateNames, p);
        });
      case K::Structural: return json::decode(v, out.structural);
      default: return read_predicate(v, out.predicate);
    }
  });
}

json::Status read_between(json::Content c, std::pair<std::string, std::string>& out) {
  constexpr std::string_view kPair = "a tuple of size 2";
  if (!c.is_array()) return json::fail(c.invalid_type(kPair));
  if (c.size() < 2) return json::fail(c.error(json::invalid_length(c.size(), kPair).message));
  std::size_t i = 0;
  for (json::Content e : c.elements()) {
    if (i == 2) {
      return json::fail(c.document().syntax_error_at(e.n().start + 1, json::text::kTrailingCharacters));
    }
    if (auto s = json::decode(e, i == 0 ? out.first : out.second); !s) return s;
    ++i;
  }
  return {};
}

}  // namespace

// ---- records (strict: keys they do not declare are refused)

json::Status decode(json::Content c, VersionedGlyphs& out) {
  out = VersionedGlyphs{};
  return json::StructReader("struct VersionedGlyphs")
      .deny_unknown_fields()
      .required("id", out.id)
      .optional_trailing("versions", out.versions)
      .required("glyphs", out.glyphs)
      .read(c);
}

json::Status decode(json::Content c, VersionedStrings& out) {
  out = VersionedStrings{};
  return json::StructReader("struct VersionedStrings")
      .deny_unknown_fields()
      .required("id", out.id)
      .optional_trailing("versions", out.versions)
      .required("values", out.values)
      .read(c);
}

json::Status decode(json::Content c, Vocabulary& out) {
  out = Vocabulary{};
  return json::StructReader("struct Vocabulary")
      .deny_unknown_fields()
      .defaulted("composerPrompts", out.composer_prompts)
      .defaulted("idlePromptGlyphs", out.idle_prompt_glyphs)
      .defaulted("spinnerGlyphs", out.spinner_glyphs)
      .defaulted("workingFooterGlyphs", out.working_footer_glyphs)
      .defaulted("inFlightMarkers", out.in_flight_markers)
      .defaulted("doneFooterMarkers", out.done_footer_markers)
      .defaulted("busyMarkers", out.busy_markers)
      .defaulted("waitingMarkers", out.waiting_markers)
      .defaulted("permissionActionMarkers", out.permission_action_markers)
      .defaulted("menuCaretGlyphs", out.menu_caret_glyphs)
      .defaulted("dividerGlyphs", out.divider_glyphs)
      .defaulted("boxBorderGlyphs", out.box_border_glyphs)
      .defaulted("composerStatusSeparators", out.composer_status_separators)
      .defaulted("subagentParentPrefixes", out.subagent_parent_prefixes)
      .defaulted("subagentTaskPrefixes", out.subagent_task_prefixes)
      .defaulted("blockArtGlyphs", out.block_art_glyphs)
      .defaulted("footerProgressGlyphs", out.footer_progress_glyphs)
      .defaulted("turnSummaryGlyphs", out.turn_summary_glyphs)
      .defaulted("worktreePathMarkers", out.worktree_path_markers)
      .defaulted("titleBusyGlyphs", out.title_busy_glyphs)
      .defaulted("titleIdleGlyphs", out.title_idle_glyphs)
      .read(c);
}

json::Status decode(json::Content c, ChromeEntry& out) {
  out = ChromeEntry{};
  return json::StructReader("struct ChromeEntry")
      .deny_unknown_fields()
      .required("id", out.id)
      .optional_trailing("versions", out.versions)
      .field("match", Presence::Required, out.match, &read_predicate)
      .read(c);
}

json::Status decode(json::Content c, Rule& out) {
  out = Rule{};
  return json::StructReader("struct Rule")
      .deny_unknown_fields()
      .required("id", out.id)
      .field("status", Presence::Required, out.status, &read_status)
      .field("channel", Presence::Defaulted, out.channel, &read_channel)
      .optional_trailing("versions", out.versions)
      .required("priority", out.priority)
      .field("when", Presence::Required, out.when, &read_condition)
      .read(c);
}

json::Status decode(json::Content c, ScopeExtractor& out) {
  out = ScopeExtractor{};
  return json::StructReader("struct ScopeExtractor")
      .deny_unknown_fields()
      .field("between", Presence::Required, out.between, &read_between)
      .read(c);
}

json::Status decode(json::Content c, NoticeRule& out) {
  out = NoticeRule{};
  return json::StructReader("struct NoticeRule")
      .deny_unknown_fields()
      .required("id", out.id)
      .field("kind", Presence::Required, out.kind, &read_notice_kind)
      .optional_trailing("versions", out.versions)
      .required("priority", out.priority)
      .field("when", Presence::Required, out.when, &read_condition)
      .optional_trailing("scope", out.scope)
      .read(c);
}

json::Status decode(json::Content c, VersionProbe& out) {
  out = VersionProbe{};
  return json::StructReader("struct VersionProbe").deny_unknown_fields().required("args", out.args).read(c);
}

json::Status decode(json::Content c, CommonRules& out) {
  out = CommonRules{};
  return json::StructReader("struct CommonRules")
      .deny_unknown_fields()
      .defaulted("vocabulary", out.vocabulary)
      .defaulted("chrome", out.chrome)
      .defaulted("rules", out.rules)
      .defaulted("notices", out.notices)
      .read(c);
}

json::Status decode(json::Content c, ProviderRuleSet& out) {
  out = ProviderRuleSet{};
  return json::StructReader("struct ProviderRuleSet")
      .deny_unknown_fields()
      .field("provider", Presence::Required, out.provider, &read_provider)
      .optional_trailing("versionProbe", out.version_probe)
      .defaulted("vocabulary", out.vocabulary)
      .defaulted("chrome", out.chrome)
      .defaulted("rules", out.rules)
      .defaulted("notices", out.notices)
      .field("statusRows", Presence::OptionalTrailing, out.status_rows, &read_opt_usize)
      .field("waitingPromptRows", Presence::OptionalTrailing, out.waiting_prompt_rows, &read_opt_usize)
      .field("noticeRows", Presence::OptionalTrailing, out.notice_rows, &read_opt_usize)
      .read(c);
}

json::Status decode(json::Content c, RuleFile& out) {
  out = RuleFile{};
  return json::StructReader("struct RuleFile")
      .deny_unknown_fields()
      .required("schemaVersion", out.schema_version)
      .defaulted("common", out.common)
      .defaulted("providers", out.providers)
      .read(c);
}

std::expected<RuleFile, json::Error> read_rule_file(std::string_view text) {
  return json::from_text<RuleFile>(text);
}

}  // namespace orvel::daemon
