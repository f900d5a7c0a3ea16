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

// Read straight from the text, as the file is: a bare name is a unit where a newtype
// is wanted; otherwise the enumeration steps, the operand read in between.
template <std::size_t N, typename Operand>
json::Status read_form(json::Content c, const std::string_view (&names)[N], Operand&& operand) {
  if (c.is_string()) {
    const std::string_view name = c.as_string();
    if (!json::match_name(name, names)) return json::fail(c.error(json::unknown_variant(name, names).message));
    return json::fail(c.error(json::invalid_type("unit variant", "newtype variant").message));
  }
  auto entry = json::read_enum_entry(c, names);
  if (!entry) return json::fail(std::move(entry.error()));
  if (auto s = operand(entry->index, *entry->value); !s) return s;
  return json::end_enum_entry(c, *entry);
}

}  // namespace

json::Status decode(json::Content c, LinePredicate& out) {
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
      case K::AllOf: return json::decode(v, out.children);
      case K::Not: {
        LinePredicate inner;
        if (auto s = decode(v, inner); !s) return s;
        out.children.push_back(std::move(inner));
        return {};
      }
      default: return json::decode(v, out.set);
    }
  });
}

json::Status decode(json::Content c, RuleCondition& out) {
  out = RuleCondition{};
  return read_form(c, kRuleConditionNames, [&](std::size_t idx, json::Content v) -> json::Status {
    out.kind = static_cast<RuleCondition::Kind>(idx);
    using K = RuleCondition::Kind;
    switch (out.kind) {
      case K::ProgressState: return json::decode(v, out.progress_states);
      case K::Structural: return json::decode(v, out.structural);
      default: return decode(v, out.predicate);
    }
  });
}

std::expected<RuleFile, json::Error> read_rule_file(std::string_view text) {
  return json::from_text<RuleFile>(text);
}

}  // namespace orvel::daemon
