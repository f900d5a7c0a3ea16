#pragma once

// The rules in force: the built-in rule document, an optional override file merged
// over it entry by entry, checked and compiled once per load so that the
// classifier only compares; published process-wide with a generation number that
// sessions compare to notice a reload; and the watcher that reloads the override
// when it changes.
//
// Concurrency: the rules in force are read by every session and probe and replaced
// by start-up and the watcher thread only. Readers hold the lock just long enough
// to copy a shared reference; compiling and merging happen outside it.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <time.h>

#include "daemon/detection/version.h"
#include "daemon/protocol/rules.h"

namespace orvel::daemon::detection {

using orvel::daemon::AgentProvider;
using orvel::daemon::AgentStatus;
using orvel::daemon::LinePredicate;
using orvel::daemon::ProgressState;
using orvel::daemon::RuleChannel;
using orvel::daemon::RuleCondition;
using orvel::daemon::VocabularyKey;

enum class StructuralPredicate : std::uint8_t {
  ClaudeWorkingFooter,
  ClaudeUpdateInstalledActive,
  ClaudeActiveSubagent,
  ClaudeParkedComposer,
  ClaudeSelectedMenuOption,
  OpencodeComposerStatus,
  CopilotBusyAbovePath,
  CopilotIdleComposerBelowPath,
};

// One vocabulary entry of any key.
struct VocabularyEntry {
  std::string id;
  VersionRange versions;
  std::vector<std::string> values;  // marker entries
  std::vector<char32_t> glyphs;     // glyph entries, one character each
  VocabularyKey key = VocabularyKey::ComposerPrompts;
  bool operator==(const VocabularyEntry&) const = default;
};

// A line predicate as written, except that the texts of `contains` and
// `containsAll` are lowered to ASCII lower case.
using CompiledLinePredicate = LinePredicate;

struct CompiledCondition {
  RuleCondition::Kind kind = RuleCondition::Kind::AnyLine;
  CompiledLinePredicate predicate;              // AnyLine, AnyLineWrapped, LastNonEmptyLine, Text
  std::vector<ProgressState> progress_states;  // ProgressState, never empty
  StructuralPredicate structural = StructuralPredicate::ClaudeWorkingFooter;
  // The channel this condition reads.
  RuleChannel channel() const;
  bool operator==(const CompiledCondition&) const = default;
};

struct CompiledChromeEntry {
  std::string id;
  VersionRange versions;
  CompiledLinePredicate match;
  bool from_provider = false;
  bool operator==(const CompiledChromeEntry&) const = default;
};

struct CompiledRule {
  CompiledCondition when;
  std::string id;
  VersionRange versions;
  std::uint64_t declaration_index = 0;
  std::int32_t priority = 0;
  bool from_provider = false;
  AgentStatus status = AgentStatus::Idle;
  RuleChannel channel = RuleChannel::Grid;
  bool operator==(const CompiledRule&) const = default;
};

using ScopeAnchors = std::pair<std::string, std::string>;

struct CompiledNoticeRule {
  CompiledCondition when;
  std::string id;
  VersionRange versions;
  std::optional<ScopeAnchors> scope;
  std::uint64_t declaration_index = 0;
  std::int32_t priority = 0;
  bool from_provider = false;
  bool operator==(const CompiledNoticeRule&) const = default;
};

struct CompiledProviderRuleSet {
  std::optional<std::uint64_t> status_rows;
  std::optional<std::uint64_t> waiting_prompt_rows;
  std::optional<std::uint64_t> notice_rows;
  std::vector<std::string> version_probe_args;
  std::vector<VocabularyEntry> vocabulary;
  std::vector<CompiledChromeEntry> chrome;
  std::vector<CompiledRule> rules;
  std::vector<CompiledNoticeRule> notices;
  bool operator==(const CompiledProviderRuleSet&) const = default;
};

// One checked and compiled rule document (or the built-in one with an override
// merged in). The lists are the `common` section's.
struct DetectionRules {
  std::vector<VocabularyEntry> vocabulary;
  std::vector<CompiledChromeEntry> chrome;
  std::vector<CompiledRule> rules;
  std::vector<CompiledNoticeRule> notices;
  std::map<AgentProvider, CompiledProviderRuleSet> providers;
  bool operator==(const DetectionRules&) const = default;
};

// The text compiled into the daemon, and its label in messages.
std::string_view builtin_rules_text();
inline constexpr std::string_view kBuiltinRulesLabel = "the bundled detection rules";

// Checks and compiles one document; the error names the origin label.
std::expected<DetectionRules, std::string> compile_rule_file(std::string_view text, std::string_view origin);
// An override merged over a base, entry by entry by id (not validated again).
DetectionRules merge_rule_sets(const DetectionRules& base, const DetectionRules& override_rules);

// ---- the rules in force

struct RulesSnapshot {
  std::shared_ptr<const DetectionRules> rules;
  std::uint64_t generation = 0;
};

// Publishes the rules and advances the generation.
void install_detection_rules(DetectionRules rules);
// The rules in force and their generation (built from the built-in rules, at
// generation 1, on first use).
RulesSnapshot current_detection_rules();
// The generation alone: a cheap check before each classification.
std::uint64_t detection_rules_generation();

// ---- loading and reloading the override

// ORVEL_DAEMON_DETECTION_RULES when set (even empty: an empty path never exists),
// else "detection-rules.json" in the daemon directory.
std::filesystem::path detection_rules_path(const std::filesystem::path& daemon_dir);

struct RulesLoadOutcome {
  enum class Kind : std::uint8_t { BuiltIn, Merged, Kept };
  Kind kind = Kind::BuiltIn;
  std::filesystem::path path;  // Merged, Kept
  std::string reason;          // Kept
};

// Builds the rules from the built-in text and the override file and installs them
// (nothing is installed when the override is unusable). The error is the fatal
// "bundled detection rules are invalid: {}".
std::expected<RulesLoadOutcome, std::string> load_detection_rules(const std::filesystem::path& daemon_dir);
void log_rules_load_outcome(const RulesLoadOutcome& outcome, const std::filesystem::path& daemon_dir);

struct RulesFileStamp {
  std::optional<timespec> modified;
  std::uint64_t length = 0;
  bool exists = false;
  bool operator==(const RulesFileStamp& o) const;
};
RulesFileStamp rules_file_stamp(const std::filesystem::path& path);

// The watcher thread's body: polls the override once a second and reloads when
// its stamp changes. Never returns.
[[noreturn]] void watch_detection_rules(const std::filesystem::path& daemon_dir);

// Start-up of detection: loads and logs the rules, then starts the watcher thread.
// The error (bundled rules invalid, thread not started) ends start-up.
std::expected<void, std::string> start_detection(const std::filesystem::path& daemon_dir);

}  // namespace orvel::daemon::detection
