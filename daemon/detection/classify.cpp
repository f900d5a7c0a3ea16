#include "daemon/detection/classify.h"

#include <fmt/format.h>

#include <algorithm>

#include "daemon/detection/text.h"
#include "daemon/log.h"
#include "orvel-agent-protocol/provider.h"

namespace orvel::daemon::detection {

namespace {

using K = LinePredicate::Kind;
using Rows = std::span<const std::string_view>;

constexpr std::size_t kSnippetChars = 240;
constexpr std::size_t kScopeChars = 64;
constexpr std::size_t kResumeRows = 16;

// ---- line tests

bool has_glyph(const VocabularySet& set, char32_t c) {
  return std::find(set.codepoints.begin(), set.codepoints.end(), c) != set.codepoints.end();
}

// The start-trimmed line begins with one of the glyphs; answers the rest after it.
std::optional<std::string_view> after_leading_glyph(std::string_view line, const VocabularySet& set) {
  const std::string_view s = trim_start(line);
  if (s.empty()) return std::nullopt;
  std::size_t i = 0;
  if (!has_glyph(set, next_code_point(s, i))) return std::nullopt;
  return s.substr(i);
}

bool starts_with_glyph(std::string_view line, const VocabularySet& set) {
  return after_leading_glyph(line, set).has_value();
}

bool starts_with_glyph_word(std::string_view line, const VocabularySet& set) {
  const auto rest = after_leading_glyph(line, set);
  if (!rest || rest->empty()) return false;
  std::size_t i = 0;
  return is_white_space(next_code_point(*rest, i));
}

std::optional<std::string_view> strip_leading_glyph(std::string_view row, const VocabularySet& set) {
  const auto rest = after_leading_glyph(row, set);
  if (!rest) return std::nullopt;
  return trim(*rest);
}

bool is_numbered_option(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i > 0 && i < s.size() && (s[i] == '.' || s[i] == ')');
}

// A numbered option once a leading composer glyph is stripped.
bool is_option_after_prompt(std::string_view row, const VocabularySet& prompts) {
  std::string_view s = trim_start(row);
  if (const auto rest = after_leading_glyph(s, prompts)) s = trim_start(*rest);
  return is_numbered_option(s);
}

bool contains_any_lowered(std::string_view line, const VocabularySet& set) {
  for (const std::string& v : set.lowered) {
    if (contains_lowered(line, v)) return true;
  }
  return false;
}

bool contains_any_exact(std::string_view line, const VocabularySet& set) {
  for (const std::string& v : set.texts) {
    if (line.find(v) != std::string_view::npos) return true;
  }
  return false;
}

bool all_characters_in(std::string_view line, const VocabularySet& set) {
  if (set.codepoints.empty()) return false;
  const std::string_view s = trim(line);
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size();) {
    const char32_t c = next_code_point(s, i);
    if (c != U' ' && !has_glyph(set, c)) return false;
  }
  return true;
}

bool is_empty_row(std::string_view row) { return trim(row).empty(); }

}  // namespace

bool line_matches_predicate(const CompiledLinePredicate& p, std::string_view line, const VocabularySets& vocabulary) {
  switch (p.kind) {
    case K::Contains: return contains_lowered(line, p.text);
    case K::ContainsAll:
      return std::all_of(p.texts.begin(), p.texts.end(),
                         [&](const std::string& t) { return contains_lowered(line, t); });
    case K::Equals: return trim(line) == p.text;
    case K::StartsWith: return trim(line).starts_with(p.text);
    case K::ContainsAny: return contains_any_lowered(line, vocabulary[p.set]);
    case K::ContainsAllOf: {
      const VocabularySet& set = vocabulary[p.set];
      return !set.empty() && std::all_of(set.lowered.begin(), set.lowered.end(),
                                         [&](const std::string& v) { return contains_lowered(line, v); });
    }
    case K::StartsWithAny: {
      const std::string_view s = trim_start(line);
      for (const std::string& v : vocabulary[p.set].texts) {
        if (s.starts_with(v)) return true;
      }
      return false;
    }
    case K::StartsWithGlyph: return starts_with_glyph(line, vocabulary[p.set]);
    case K::StartsWithGlyphWord: return starts_with_glyph_word(line, vocabulary[p.set]);
    case K::AllCharactersIn: return all_characters_in(line, vocabulary[p.set]);
    case K::AnyOf:
      return std::any_of(p.children.begin(), p.children.end(),
                         [&](const CompiledLinePredicate& c) { return line_matches_predicate(c, line, vocabulary); });
    case K::AllOf:
      return std::all_of(p.children.begin(), p.children.end(),
                         [&](const CompiledLinePredicate& c) { return line_matches_predicate(c, line, vocabulary); });
    case K::Not: return !line_matches_predicate(p.children.front(), line, vocabulary);
  }
  return false;
}

namespace {

bool matches_chrome(std::string_view row, const ProviderRules& rules, bool provider_only = false) {
  for (const SessionChrome& c : rules.chrome) {
    if (provider_only && !c.from_provider) continue;
    if (line_matches_predicate(c.match, row, rules.vocabulary(c.from_provider))) return true;
  }
  return false;
}

// ---- structural predicates

bool is_working_footer(std::string_view row, const VocabularySets& pv) {
  const VocabularySet& in_flight = pv[VocabularyKey::InFlightMarkers];
  return (starts_with_glyph_word(row, pv[VocabularyKey::SpinnerGlyphs]) ||
          starts_with_glyph_word(row, pv[VocabularyKey::WorkingFooterGlyphs])) &&
         !in_flight.empty() && contains_any_lowered(row, in_flight) &&
         !contains_any_lowered(row, pv[VocabularyKey::DoneFooterMarkers]);
}

bool is_menu_option(std::string_view row, const ProviderRules& rules) {
  const auto rest = strip_leading_glyph(row, rules.common_vocabulary[VocabularyKey::MenuCaretGlyphs]);
  return rest && is_numbered_option(*rest);
}

// The composer row: from the bottom, the first row starting with a composer
// prompt glyph that is not a menu option.
std::optional<std::size_t> find_composer_row(Rows rows, const ProviderRules& rules) {
  const VocabularySet& prompts = rules.provider_vocabulary[VocabularyKey::ComposerPrompts];
  for (std::size_t i = rows.size(); i-- > 0;) {
    if (starts_with_glyph(rows[i], prompts) && !is_menu_option(rows[i], rules)) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> find_path_row(Rows rows, const ProviderRules& rules) {
  const VocabularySet& markers = rules.common_vocabulary[VocabularyKey::WorktreePathMarkers];
  for (std::size_t i = rows.size(); i-- > 0;) {
    if (contains_any_exact(rows[i], markers)) return i;
  }
  return std::nullopt;
}

// Every row between the composer and the next divider-only row below it (or the
// end) is empty or interface furniture.
bool only_chrome_below(Rows rows, std::size_t composer, const VocabularySet& dividers, const ProviderRules& rules) {
  for (std::size_t i = composer + 1; i < rows.size(); ++i) {
    if (!dividers.codepoints.empty() && all_characters_in(rows[i], dividers)) break;
    if (!is_empty_row(rows[i]) && !matches_chrome(rows[i], rules)) return false;
  }
  return true;
}

bool structural_holds(StructuralPredicate name, Rows rows, const ProviderRules& rules) {
  const VocabularySets& cv = rules.common_vocabulary;
  const VocabularySets& pv = rules.provider_vocabulary;
  auto any_footer = [&] {
    return std::any_of(rows.begin(), rows.end(), [&](std::string_view r) { return is_working_footer(trim(r), pv); });
  };
  switch (name) {
    case StructuralPredicate::ClaudeWorkingFooter: return any_footer();
    case StructuralPredicate::ClaudeUpdateInstalledActive:
      return std::any_of(rows.begin(), rows.end(),
                         [](std::string_view r) { return r.find("Update installed") != std::string_view::npos; }) &&
             any_footer();
    case StructuralPredicate::ClaudeActiveSubagent: {
      const VocabularySet& parents = pv[VocabularyKey::SubagentParentPrefixes];
      const VocabularySet& tasks = pv[VocabularyKey::SubagentTaskPrefixes];
      if (parents.empty() || tasks.empty()) return false;
      auto starts_with_any = [](std::string_view row, const VocabularySet& set) {
        const std::string_view s = trim_start(row);
        return std::any_of(set.texts.begin(), set.texts.end(), [&](const std::string& v) { return s.starts_with(v); });
      };
      std::optional<std::size_t> parent;
      for (std::size_t i = rows.size(); i-- > 0;) {
        if (starts_with_any(rows[i], parents)) {
          parent = i;
          break;
        }
      }
      if (!parent || *parent + 1 >= rows.size()) return false;
      bool task = false;
      for (std::size_t i = *parent + 1; i < rows.size(); ++i) {
        if (starts_with_glyph(rows[i], pv[VocabularyKey::ComposerPrompts])) return false;
        task = task || starts_with_any(rows[i], tasks);
      }
      return task;
    }
    case StructuralPredicate::ClaudeSelectedMenuOption:
      return std::any_of(rows.begin(), rows.end(), [&](std::string_view r) { return is_menu_option(r, rules); });
    case StructuralPredicate::ClaudeParkedComposer: {
      const auto composer = find_composer_row(rows, rules);
      if (!composer) return false;
      const VocabularySet& dividers = cv[VocabularyKey::DividerGlyphs];
      std::size_t anchor = *composer;
      for (std::size_t i = *composer; i-- > 0;) {
        if (all_characters_in(rows[i], dividers)) {
          anchor = i;
          break;
        }
      }
      if (anchor == 0) return false;
      return only_chrome_below(rows, *composer, dividers, rules);
    }
    case StructuralPredicate::CopilotBusyAbovePath: {
      const auto path = find_path_row(rows, rules);
      return path && *path > 0 && contains_any_lowered(rows[*path - 1], pv[VocabularyKey::BusyMarkers]);
    }
    case StructuralPredicate::CopilotIdleComposerBelowPath: {
      const auto path = find_path_row(rows, rules);
      if (!path) return false;
      for (std::size_t i = *path + 1; i < rows.size(); ++i) {
        if (const auto rest = strip_leading_glyph(rows[i], pv[VocabularyKey::IdlePromptGlyphs])) return rest->empty();
      }
      return false;
    }
    case StructuralPredicate::OpencodeComposerStatus: {
      const VocabularySet& borders = pv[VocabularyKey::BoxBorderGlyphs];
      const VocabularySet& separators = pv[VocabularyKey::ComposerStatusSeparators];
      if (borders.empty() || separators.empty()) return false;
      return std::any_of(rows.begin(), rows.end(), [&](std::string_view r) {
        const auto rest = strip_leading_glyph(r, borders);
        return rest && contains_any_exact(*rest, separators);
      });
    }
  }
  return false;
}

// ---- conditions

// The text a grid condition matched: a row, or two rows joined (in `joined`).
struct GridMatch {
  std::string_view text;
};

std::optional<GridMatch> grid_condition(const CompiledCondition& when, Rows rows, const ProviderRules& rules,
                                        const VocabularySets& vocabulary, std::string& joined) {
  switch (when.kind) {
    case RuleCondition::Kind::AnyLine:
      for (std::string_view r : rows) {
        if (line_matches_predicate(when.predicate, r, vocabulary)) return GridMatch{r};
      }
      return std::nullopt;
    case RuleCondition::Kind::AnyLineWrapped:
      for (std::string_view r : rows) {
        if (line_matches_predicate(when.predicate, r, vocabulary)) return GridMatch{r};
      }
      for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
        joined.assign(rows[i]);
        joined.push_back(' ');
        joined.append(rows[i + 1]);
        if (line_matches_predicate(when.predicate, joined, vocabulary)) return GridMatch{joined};
      }
      return std::nullopt;
    case RuleCondition::Kind::LastNonEmptyLine: {
      std::string_view last;
      for (std::size_t i = rows.size(); i-- > 0;) {
        if (!rows[i].empty()) {
          last = rows[i];
          break;
        }
      }
      if (line_matches_predicate(when.predicate, last, vocabulary)) return GridMatch{last};
      return std::nullopt;
    }
    case RuleCondition::Kind::Structural:
      if (structural_holds(when.structural, rows, rules)) return GridMatch{};
      return std::nullopt;
    default: return std::nullopt;
  }
}

bool condition_holds(const CompiledCondition& when, Rows rows, std::string_view title,
                     std::optional<ProgressState> progress, const ProviderRules& rules,
                     const VocabularySets& vocabulary, std::string& joined) {
  switch (when.kind) {
    case RuleCondition::Kind::Text: return !title.empty() && line_matches_predicate(when.predicate, title, vocabulary);
    case RuleCondition::Kind::ProgressState:
      return progress && std::find(when.progress_states.begin(), when.progress_states.end(), *progress) !=
                             when.progress_states.end();
    default: return grid_condition(when, rows, rules, vocabulary, joined).has_value();
  }
}

std::size_t row_limit(const SessionDetector& d, std::uint64_t ProviderRules::*count, std::uint64_t fallback = 8) {
  const std::uint64_t n = d.active_rules ? d.active_rules.get()->*count : fallback;
  return static_cast<std::size_t>(std::min<std::uint64_t>(n, 0xFFFF));
}

void append_normalized(std::string& out, std::string_view text) {
  append_collapsed(out, text);
  if (count_code_points(out) > kSnippetChars) {
    out.resize(prefix_bytes(out, kSnippetChars - 1));
    out += "\u2026";
  }
}

}  // namespace

void reselect_active_rules(SessionDetector& d) {
  if (!d.provider) {
    d.active_rules.reset();
    d.generation = detection_rules_generation();
    return;
  }
  const RulesSnapshot snapshot = current_detection_rules();
  d.active_rules = std::make_shared<const ProviderRules>(select_provider_rules(*snapshot.rules, *d.provider, d.cli_version));
  d.generation = snapshot.generation;
}

void refresh_active_rules(SessionDetector& d) {
  if (d.generation != detection_rules_generation()) reselect_active_rules(d);
}

std::optional<StatusMatch> evaluate_rules_first_match(SessionDetector& d, Rows rows, std::string_view title,
                                                      std::optional<ProgressState> progress) {
  refresh_active_rules(d);
  if (!d.active_rules) return std::nullopt;
  const ProviderRules& rules = *d.active_rules;
  for (const SessionRule& rule : rules.rules) {
    if (condition_holds(rule.when, rows, title, progress, rules, rules.vocabulary(rule.from_provider), d.work.joined)) {
      return StatusMatch{&rule};
    }
  }
  return std::nullopt;
}

vt::Result<std::optional<StatusMatch>> evaluate_status_rules(const TerminalView& main, SessionDetector& d) {
  if (!d.provider) return std::optional<StatusMatch>{};
  refresh_active_rules(d);
  if (auto s = d.work.rows.collect(*main.terminal, row_limit(d, &ProviderRules::status_rows), false); !s) {
    return std::unexpected(s.error());
  }
  const Rows rows = d.work.rows.rows();
  if (d.active_rules && main.footer_warning_issued && !*main.footer_warning_issued) {
    const VocabularySets& pv = d.active_rules->provider_vocabulary;
    if (!pv[VocabularyKey::SpinnerGlyphs].empty()) {
      for (std::string_view row : rows) {
        const std::string_view t = trim(row);
        if (starts_with_glyph_word(t, pv[VocabularyKey::SpinnerGlyphs]) && !is_working_footer(t, pv) &&
            !contains_any_lowered(t, pv[VocabularyKey::DoneFooterMarkers])) {
          log_warn("orvel_daemon::headless_terminal",
                   "[status] {} drew a footer these rules cannot classify, so its runtime status may be stale; "
                   "re-measure the vocabulary in crates/daemon/src/detection/rules.json against CLI version {}: {}",
                   agent_protocol::agent_provider_name(*d.provider),
                   d.cli_version ? std::string_view(d.cli_version->text) : std::string_view("unknown"), row);
          *main.footer_warning_issued = true;
          break;
        }
      }
    }
  }
  const std::string_view title = main.terminal->title();
  return evaluate_rules_first_match(d, rows, title, main.progress);
}

vt::Result<std::optional<AgentStatus>> refresh_session_status(SessionDetector& d, ScreenDetection& state,
                                                              const TerminalView& main, Clock::time_point now,
                                                              Clock::duration min_interval, bool quiet) {
  const auto sync = main.terminal->mode(vt::mode::kSyncOutput);
  if (sync && *sync) return std::optional<AgentStatus>{};
  if (state.last_status_check && now - *state.last_status_check < min_interval) return std::optional<AgentStatus>{};
  auto match = evaluate_status_rules(main, d);
  if (!match) return std::unexpected(match.error());
  if (!*match) {
    if (!quiet) return std::optional<AgentStatus>{};
    state.last_status_check = now;
    if (state.status_detected &&
        (state.current_status == AgentStatus::Busy || state.current_status == AgentStatus::Waiting)) {
      return std::optional<AgentStatus>{AgentStatus::Idle};
    }
    return std::optional<AgentStatus>{};
  }
  const AgentStatus status = (*match)->status();
  if (status == AgentStatus::Idle && !quiet) return std::optional<AgentStatus>{};
  state.last_status_check = now;
  const bool detected_before = state.status_detected;
  state.status_detected = true;
  if (detected_before && status == state.current_status) return std::optional<AgentStatus>{};
  return std::optional<AgentStatus>{status};
}

vt::Result<std::optional<NoticeView>> evaluate_notice_rules(const TerminalView& notice, SessionDetector& d) {
  if (!d.provider) return std::optional<NoticeView>{};
  refresh_active_rules(d);
  if (!d.active_rules || d.active_rules->notices.empty()) return std::optional<NoticeView>{};
  const ProviderRules& rules = *d.active_rules;
  if (auto s = d.work.notice_lines.collect(*notice.terminal, row_limit(d, &ProviderRules::notice_rows)); !s) {
    return std::unexpected(s.error());
  }
  const Rows lines = d.work.notice_lines.lines();
  for (const SessionNotice& n : rules.notices) {
    const auto kind = n.when.kind;
    if (kind != RuleCondition::Kind::AnyLine && kind != RuleCondition::Kind::AnyLineWrapped &&
        kind != RuleCondition::Kind::LastNonEmptyLine) {
      continue;
    }
    const auto match = grid_condition(n.when, lines, rules, rules.vocabulary(n.from_provider), d.work.joined);
    if (!match) continue;
    std::string& text = d.work.notice_text;
    text.clear();
    append_normalized(text, match->text);
    if (text.empty()) return std::optional<NoticeView>{};
    NoticeView view{text, &n, std::nullopt};
    if (n.scope) {
      std::string& lowered_start = d.work.anchor_start;
      std::string& lowered_end = d.work.anchor_end;
      lowered_start.assign(n.scope->first);
      lowered_end.assign(n.scope->second);
      for (char& c : lowered_start) c = ascii_lower(c);
      for (char& c : lowered_end) c = ascii_lower(c);
      const std::size_t start = find_lowered(text, lowered_start);
      if (start != std::string::npos) {
        const std::size_t from = start + lowered_start.size();
        const std::size_t end = find_lowered(text, lowered_end, from);
        if (end != std::string::npos) {
          const std::string_view scope = trim(std::string_view(text).substr(from, end - from));
          if (!scope.empty() && count_code_points(scope) <= kScopeChars) view.scope = scope;
        }
      }
    }
    return std::optional<NoticeView>{view};
  }
  return std::optional<NoticeView>{};
}

std::optional<Notice> read_notice_window(SessionDetector& d, ScreenDetection& state, const TerminalView& notice,
                                         Clock::time_point now) {
  if (!state.last_status_check || *state.last_status_check != now) return std::nullopt;
  auto found = evaluate_notice_rules(notice, d);
  if (!found) {
    log_warn(log_target::session, "[notice] could not read this session's notice window: {}", found.error().message());
    return std::nullopt;
  }
  if (!*found) return std::nullopt;
  const NoticeView& view = **found;
  if (state.last_notice && state.last_notice->text == view.text && state.last_notice->rule_id == view.rule->id &&
      state.last_notice->scope.has_value() == view.scope.has_value() &&
      (!view.scope || *state.last_notice->scope == *view.scope)) {
    return std::nullopt;
  }
  Notice fresh{std::string(view.text), view.rule->id,
               view.scope ? std::optional<std::string>(std::string(*view.scope)) : std::nullopt};
  state.last_notice = fresh;
  return fresh;
}

namespace {

// The status gate of the composer readers: a busy or waiting grid rule on the
// status rows means the composer is not the user's.
vt::Result<bool> composer_gated(const TerminalView& main, SessionDetector& d) {
  if (auto s = d.work.rows.collect(*main.terminal, row_limit(d, &ProviderRules::status_rows), false); !s) {
    return std::unexpected(s.error());
  }
  const auto match = evaluate_rules_first_match(d, d.work.rows.rows(), {}, std::nullopt);
  return match && match->channel() == RuleChannel::Grid &&
         (match->status() == AgentStatus::Busy || match->status() == AgentStatus::Waiting);
}

std::size_t all_rows_limit(const TerminalView& main, std::size_t at_least) {
  return std::max<std::size_t>(main.terminal->rows(), at_least);
}

}  // namespace

vt::Result<std::optional<std::string>> read_composer_line(const TerminalView& main, SessionDetector& d) {
  if (!d.provider) return std::optional<std::string>{};
  refresh_active_rules(d);
  if (!d.active_rules) return std::optional<std::string>{};
  const auto gated = composer_gated(main, d);
  if (!gated) return std::unexpected(gated.error());
  if (*gated) return std::optional<std::string>{};
  const ProviderRules& rules = *d.active_rules;
  if (auto s = d.work.all_rows.collect(*main.terminal, all_rows_limit(main, rules.status_rows), false); !s) {
    return std::unexpected(s.error());
  }
  const Rows rows = d.work.all_rows.rows();
  const auto composer = find_composer_row(rows, rules);
  if (!composer) return std::optional<std::string>{};
  const auto text = strip_leading_glyph(rows[*composer], rules.provider_vocabulary[VocabularyKey::ComposerPrompts]);
  return std::optional<std::string>{std::string(text.value_or(""))};
}

vt::Result<ComposerAttestation> attest_composer(const TerminalView& main, SessionDetector& d) {
  if (!d.provider) return ComposerAttestation::Unknown;
  refresh_active_rules(d);
  if (!d.active_rules) return ComposerAttestation::Unknown;
  const auto gated = composer_gated(main, d);
  if (!gated) return std::unexpected(gated.error());
  if (*gated) return ComposerAttestation::Unknown;
  const ProviderRules& rules = *d.active_rules;
  const Rows rows = d.work.rows.rows();  // the status rows the gate read
  const auto composer = find_composer_row(rows, rules);
  if (!composer) return ComposerAttestation::Unknown;
  const VocabularySet& dividers = rules.provider_vocabulary[VocabularyKey::DividerGlyphs];
  if (!only_chrome_below(rows, *composer, dividers, rules)) return ComposerAttestation::Unknown;
  const VocabularySet& prompts = rules.provider_vocabulary[VocabularyKey::ComposerPrompts];
  if (strip_leading_glyph(rows[*composer], prompts).value_or("").empty()) return ComposerAttestation::Typed;
  if (*d.provider != AgentProvider::Claude || prompts.empty()) return ComposerAttestation::Unknown;

  const std::uint16_t cursor_row = main.terminal->cursor_row();
  const std::uint16_t cursor_col = main.terminal->cursor_col();
  auto cell_rows = read_cell_rows(*main.terminal);
  if (!cell_rows) return std::unexpected(cell_rows.error());
  const std::string composer_text(rows[*composer]);
  std::optional<std::size_t> screen_row;
  for (std::size_t r = cell_rows->size(); r-- > 0;) {
    const CellRow& row = (*cell_rows)[r];
    if (row.text == composer_text && starts_with_glyph(row.text, prompts)) {
      screen_row = r;
      break;
    }
  }
  if (!screen_row) return ComposerAttestation::Unknown;

  // The row's cells: the prompt cell, then the text (one blank cell after the
  // prompt skipped), up to the last non-blank cell.
  const CellRow& row = (*cell_rows)[*screen_row];
  auto blank = [&](std::size_t i) { return trim(row.cells[i]).empty(); };
  std::size_t prompt = 0;
  for (std::size_t i = 0; i < row.cells.size(); ++i) {
    std::size_t k = 0;
    if (!row.cells[i].empty() && has_glyph(prompts, next_code_point(row.cells[i], k))) {
      prompt = i;
      break;
    }
  }
  std::size_t first = prompt + 1;
  if (first < row.cells.size() && blank(first)) ++first;
  std::size_t end = first;
  for (std::size_t i = first; i < row.cells.size(); ++i) {
    if (!blank(i)) end = i + 1;
  }
  std::string text;
  bool any_text = false, all_faint = true;
  for (std::size_t i = first; i < end; ++i) {
    text += row.cells[i];
    if (!blank(i)) {
      any_text = true;
      all_faint = all_faint && row.faint[i];
    }
  }
  const bool cursor_at_start = cursor_row == *screen_row && cursor_col == first;
  if (!text.empty() && any_text && all_faint && cursor_at_start) return ComposerAttestation::NotTyped;
  return ComposerAttestation::Unknown;
}

namespace {

// Collects rows for a snippet, at most three, and joins them.
class Snippet {
 public:
  bool full() const { return rows_.size() >= 3; }
  bool empty() const { return rows_.empty(); }
  void add(std::string_view row) { rows_.push_back(row); }
  void reverse() { std::reverse(rows_.begin(), rows_.end()); }
  std::optional<std::string> result() const {
    std::string joined;
    for (std::string_view r : rows_) {
      if (!joined.empty()) joined += ' ';
      joined += r;
    }
    return normalize_snippet(joined);
  }

 private:
  std::vector<std::string_view> rows_;
};

bool contains_marker(std::string_view text, const VocabularySet& markers) { return contains_any_lowered(text, markers); }

}  // namespace

vt::Result<std::optional<std::string>> extract_waiting_prompt_snippet(const TerminalView& main, SessionDetector& d) {
  if (!d.provider) return std::optional<std::string>{};
  refresh_active_rules(d);
  if (!d.active_rules) return std::optional<std::string>{};
  const ProviderRules& rules = *d.active_rules;
  const VocabularySets& cv = rules.common_vocabulary;
  const VocabularySets& pv = rules.provider_vocabulary;
  ScreenRows w_rows, s_rows;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(rules.waiting_prompt_rows, 0xFFFF));
  if (auto s = w_rows.collect(*main.terminal, n, true); !s) return std::unexpected(s.error());
  if (auto s = s_rows.collect(*main.terminal, all_rows_limit(main, n), true); !s) return std::unexpected(s.error());
  const Rows w = w_rows.rows();
  const Rows s = s_rows.rows();
  const auto w_composer = find_composer_row(w, rules);
  const Rows area = w.first(w_composer.value_or(0));
  const VocabularySet& prompts = cv[VocabularyKey::ComposerPrompts];
  const VocabularySet& dividers = cv[VocabularyKey::DividerGlyphs];

  // A question found by its marker, read downwards.
  const VocabularySet& markers = cv[VocabularyKey::WaitingMarkers];
  if (!markers.empty() && !area.empty()) {
    std::optional<std::size_t> question;
    for (std::size_t i = area.size(); i-- > 0 && !question;) {
      if (contains_marker(area[i], markers)) question = i;
    }
    for (std::size_t i = area.size() - 1; i-- > 0 && !question;) {
      const std::string pair = std::string(area[i]) + " " + std::string(area[i + 1]);
      if (contains_marker(pair, markers)) question = i;
    }
    if (question) {
      Snippet snippet;
      for (std::size_t i = *question; i < area.size() && !snippet.full(); ++i) {
        const std::string_view row = trim(area[i]);
        if (row.empty()) {
          if (snippet.empty()) continue;
          break;
        }
        if (!snippet.empty() && is_option_after_prompt(row, prompts)) break;
        snippet.add(row);
        if (row.ends_with('?')) break;
      }
      if (auto r = snippet.result()) return r;
    }
  }

  // The question above a menu, read upwards.
  for (std::size_t m = 0; m < area.size(); ++m) {
    if (!is_menu_option(area[m], rules)) continue;
    Snippet snippet;
    for (std::size_t i = m; i-- > 0 && !snippet.full();) {
      const std::string_view row = trim(area[i]);
      if (row.empty() || all_characters_in(row, dividers)) {
        if (snippet.empty()) continue;
        break;
      }
      if (is_option_after_prompt(row, prompts)) break;
      snippet.add(row);
    }
    snippet.reverse();
    if (auto r = snippet.result()) return r;
    break;
  }

  // Box prompts.
  const VocabularySet& borders = pv[VocabularyKey::BoxBorderGlyphs];
  if (!borders.empty()) {
    const VocabularySet& actions = pv[VocabularyKey::PermissionActionMarkers];
    if (!actions.empty()) {
      std::optional<std::size_t> action;
      for (std::size_t i = area.size(); i-- > 0 && !action;) {
        bool all = true;
        for (const std::string& v : actions.lowered) {
          if (!v.empty() && !contains_lowered(area[i], v)) all = false;
        }
        if (all) action = i;
      }
      if (action) {
        std::size_t top = *action;
        while (top > 0 && starts_with_glyph(area[top - 1], borders)) --top;
        Snippet snippet;
        for (std::size_t i = top; i < *action && !snippet.full(); ++i) {
          const auto rest = strip_leading_glyph(area[i], borders);
          if (rest && !rest->empty()) snippet.add(*rest);
        }
        if (auto r = snippet.result()) return r;
      }
    }
    for (std::size_t b = 0; b < area.size(); ++b) {
      if (!starts_with_glyph(area[b], borders)) continue;
      Snippet snippet;
      const VocabularySet& art = pv[VocabularyKey::BlockArtGlyphs];
      for (std::size_t i = b; i-- > 0 && !snippet.full();) {
        // Block-art glyphs at the end of a row are the tool's logo, not text.
        std::string_view row = area[i];
        while (!row.empty()) {
          const os::Utf8Char last = os::decode_last_utf8(row);
          if (!has_glyph(art, last.cp)) break;
          row.remove_suffix(last.size);
        }
        row = trim(row);
        if (row.empty() || matches_chrome(row, rules, /*provider_only=*/true)) {
          if (snippet.empty()) continue;
          break;
        }
        snippet.add(row);
      }
      snippet.reverse();
      if (auto r = snippet.result()) return r;
      break;
    }
  }

  // Fallback: the rows above the composer (or the whole screen), read upwards.
  const auto s_composer = find_composer_row(s, rules);
  const Rows fallback = s_composer ? s.first(*s_composer) : s;
  Snippet snippet;
  for (std::size_t i = fallback.size(); i-- > 0 && !snippet.full();) {
    const std::string_view row = trim(fallback[i]);
    if (row.empty() || matches_chrome(row, rules)) {
      if (snippet.empty()) continue;
      break;
    }
    snippet.add(row);
  }
  snippet.reverse();
  return snippet.result();
}

vt::Result<std::optional<std::string_view>> read_codex_resume_id(const vt::Terminal& main, SessionDetector& d) {
  if (auto s = d.work.all_rows.collect(main, kResumeRows, false); !s) return std::unexpected(s.error());
  std::vector<std::string_view>& words = d.work.words;
  words.clear();
  for (std::string_view row : d.work.all_rows.rows()) {
    // Rows are collapsed: their words are separated by single blanks.
    std::size_t from = 0;
    while (from <= row.size()) {
      const std::size_t blank = row.find(' ', from);
      const std::string_view word = row.substr(from, blank == std::string_view::npos ? blank : blank - from);
      if (!word.empty()) words.push_back(word);
      if (blank == std::string_view::npos) break;
      from = blank + 1;
    }
  }
  auto is_id = [](std::string_view w) {
    if (w.size() != 36) return false;
    for (std::size_t i = 0; i < w.size(); ++i) {
      const char c = w[i];
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        if (c != '-') return false;
      } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
        return false;
      }
    }
    return true;
  };
  auto is_word = [](std::string_view w, std::string_view lowered) {
    return w.size() == lowered.size() && find_lowered(w, lowered) == 0;
  };
  for (std::size_t i = 0; i + 2 < words.size(); ++i) {
    if (is_word(words[i], "codex") && is_word(words[i + 1], "resume") && is_id(words[i + 2])) {
      return std::optional<std::string_view>{words[i + 2]};
    }
  }
  return std::optional<std::string_view>{};
}

std::uint64_t count_draft_bytes(std::span<const std::uint8_t> in) {
  constexpr std::uint8_t ESC = 0x1B;
  std::uint64_t count = 0;
  std::size_t i = 0;
  const std::size_t n = in.size();
  auto at = [&](std::size_t k, std::string_view s) {
    return k + s.size() <= n && std::equal(s.begin(), s.end(), in.begin() + k,
                                           [](char a, std::uint8_t b) { return std::uint8_t(a) == b; });
  };
  while (i < n) {
    if (n - i >= 6 && at(i, "\x1b[200~")) {
      std::size_t k = i + 6;
      while (k < n && !at(k, "\x1b[201~")) ++k;
      if (k >= n) return count + (n - (i + 6));
      count += k - (i + 6);
      i = k + 6;
      continue;
    }
    const std::uint8_t b = in[i];
    if (b == ESC) {
      if (i + 1 >= n) break;
      const std::uint8_t next = in[i + 1];
      if (next == 'P' || next == 'X' || next == ']' || next == '^' || next == '_') {
        std::size_t k = i + 2;
        std::optional<std::size_t> end;
        for (; k < n; ++k) {
          if (in[k] == 0x07) {
            end = k + 1;
            break;
          }
          if (in[k] == ESC) {
            if (k + 1 < n && in[k + 1] == '\\') end = k + 2;
            break;
          }
        }
        i = end.value_or(i + 2);
        continue;
      }
      if (next == 'O') {
        if (i + 2 >= n) {
          i += 2;
          continue;
        }
        if (in[i + 2] == 'A' || in[i + 2] == 'B') count += 3;
        i += 3;
        continue;
      }
      if (next == '[') {
        if (i + 2 < n && in[i + 2] == 'M') {
          i = std::min(n, i + 6);
          continue;
        }
        std::size_t k = i + 2;
        while (k < n && !(in[k] >= 0x40 && in[k] <= 0x7E)) ++k;
        if (k >= n) break;
        if (in[k] == 'A' || in[k] == 'B') count += k + 1 - i;
        i = k + 1;
        continue;
      }
      i += 2;
      continue;
    }
    const bool control = b <= 0x08 || b == 0x0B || b == 0x0C || b == 0x15 || b == 0x17 || b == 0x1A ||
                         (b >= 0x1C && b <= 0x1F) || b == 0x7F;
    if (!control) ++count;
    ++i;
  }
  return count;
}

std::optional<std::string> normalize_snippet(std::string_view text) {
  std::string out;
  append_normalized(out, text);
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace orvel::daemon::detection
