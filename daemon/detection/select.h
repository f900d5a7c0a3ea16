#pragma once

// The rules that apply to one session: the rules in force cut down to its
// provider and tool version, ordered for evaluation, with the vocabulary sets
// prepared for matching. Built again only when the rules in force or the
// session's version change, so classification never filters or sorts.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "daemon/detection/rules.h"

namespace orvel::daemon::detection {

struct VocabularySet {
  std::vector<std::string> texts;    // values as written; glyphs as one-character strings
  std::vector<std::string> lowered;  // values ASCII-lowered; glyphs by full Unicode lower-casing
  std::vector<char32_t> codepoints;  // glyphs only
  bool empty() const { return texts.empty(); }
};

struct VocabularySets {
  std::array<VocabularySet, kVocabularyKeyCount> sets;
  const VocabularySet& operator[](VocabularyKey key) const { return sets[static_cast<std::size_t>(key)]; }
  VocabularySet& operator[](VocabularyKey key) { return sets[static_cast<std::size_t>(key)]; }
};

struct SessionChrome {
  bool from_provider = false;
  CompiledLinePredicate match;
};

struct SessionRule {
  CompiledCondition when;
  std::string id;
  bool from_provider = false;
  AgentStatus status = AgentStatus::Idle;
  RuleChannel channel = RuleChannel::Grid;
};

struct SessionNotice {
  CompiledCondition when;
  std::string id;
  std::optional<ScopeAnchors> scope;
  bool from_provider = false;
};

struct ProviderRules {
  VocabularySets common_vocabulary;
  VocabularySets provider_vocabulary;
  std::vector<SessionChrome> chrome;  // common entries first
  std::vector<SessionRule> rules;     // grid, title, progress; then priority; then declaration
  std::vector<SessionNotice> notices;  // priority, then declaration
  std::vector<std::string> version_probe_args;
  std::optional<CliVersion> cli_version;
  std::uint64_t status_rows = 8;
  std::uint64_t waiting_prompt_rows = 8;
  std::uint64_t notice_rows = 8;
  AgentProvider provider = AgentProvider::Claude;

  // The vocabulary an entry declared in that section resolves against.
  const VocabularySets& vocabulary(bool from_provider) const {
    return from_provider ? provider_vocabulary : common_vocabulary;
  }
};

// With an unknown version, ranges of rules, chrome and vocabulary do not filter,
// while a notice limited to a range never applies.
ProviderRules select_provider_rules(const DetectionRules& rules, AgentProvider provider,
                                    const std::optional<CliVersion>& version);

// The full Unicode lower-case mapping of one character, as UTF-8.
std::string lowercase_glyph(char32_t c);

}  // namespace orvel::daemon::detection
