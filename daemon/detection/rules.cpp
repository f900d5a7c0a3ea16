#include "daemon/detection/rules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "daemon/detection/text.h"
#include "daemon/crash.h"
#include "daemon/log.h"
#include "json/json.h"
#include "orvel-agent-protocol/provider.h"
#include "os/fd.h"
#include "os/utf8.h"

namespace orvel::daemon::detection {

namespace {


constexpr std::string_view kTarget = "orvel_daemon::detection";
constexpr std::string_view kChannelNames[] = {"Grid", "Title", "Progress"};

constexpr VocabularyKey kMarkerKeyOrder[] = {
    VocabularyKey::InFlightMarkers,         VocabularyKey::DoneFooterMarkers,
    VocabularyKey::BusyMarkers,             VocabularyKey::WaitingMarkers,
    VocabularyKey::PermissionActionMarkers, VocabularyKey::ComposerStatusSeparators,
    VocabularyKey::SubagentParentPrefixes,  VocabularyKey::SubagentTaskPrefixes,
    VocabularyKey::WorktreePathMarkers};
constexpr VocabularyKey kGlyphKeyOrder[] = {
    VocabularyKey::ComposerPrompts,     VocabularyKey::IdlePromptGlyphs,  VocabularyKey::SpinnerGlyphs,
    VocabularyKey::WorkingFooterGlyphs, VocabularyKey::DividerGlyphs,     VocabularyKey::BoxBorderGlyphs,
    VocabularyKey::BlockArtGlyphs,      VocabularyKey::FooterProgressGlyphs, VocabularyKey::TurnSummaryGlyphs,
    VocabularyKey::TitleBusyGlyphs,     VocabularyKey::TitleIdleGlyphs,   VocabularyKey::MenuCaretGlyphs};

using Fail = std::unexpected<std::string>;

void lower_texts(CompiledLinePredicate& p) {
  using K = LinePredicate::Kind;
  if (p.kind == K::Contains) p.text = ascii_lowered(p.text);
  if (p.kind == K::ContainsAll) {
    for (std::string& t : p.texts) t = ascii_lowered(t);
  }
  for (CompiledLinePredicate& child : p.children) lower_texts(child);
}

// One document's compilation: the first failing check ends it.
class Compiler {
 public:
  explicit Compiler(std::string_view label) : label_(label) {}

  std::expected<DetectionRules, std::string> run(const RuleFile& file) {
    if (file.schema_version != 1) {
      return Fail(fmt::format("{} declares schemaVersion {} but this daemon understands {}", label_,
                              file.schema_version, 1));
    }
    DetectionRules out;
    if (auto s = section(file.common.vocabulary, file.common.chrome, file.common.rules, file.common.notices, "common",
                         false, 0, out.vocabulary, out.chrome, out.rules, out.notices);
        !s) {
      return Fail(s.error());
    }
    for (std::size_t k = 0; k < file.providers.size(); ++k) {
      const ProviderRuleSet& p = file.providers[k];
      const std::string scope = fmt::format("provider {}", agent_protocol::agent_provider_log_name(p.provider));
      if (out.providers.contains(p.provider)) return Fail(fmt::format("{}: {} is declared twice", label_, scope));
      CompiledProviderRuleSet set;
      if (auto s = section(p.vocabulary, p.chrome, p.rules, p.notices, scope, true, (k + 1) * 10000, set.vocabulary,
                           set.chrome, set.rules, set.notices);
          !s) {
        return Fail(s.error());
      }
      set.status_rows = p.status_rows;
      set.waiting_prompt_rows = p.waiting_prompt_rows;
      set.notice_rows = p.notice_rows;
      if (p.version_probe) set.version_probe_args = p.version_probe->args;
      out.providers.emplace(p.provider, std::move(set));
    }
    return out;
  }

 private:
  std::expected<void, std::string> section(const Vocabulary& vocabulary, const std::vector<ChromeEntry>& chrome,
                                           const std::vector<Rule>& rules, const std::vector<NoticeRule>& notices,
                                           std::string_view scope, bool from_provider, std::uint64_t index_base,
                                           std::vector<VocabularyEntry>& vocab_out,
                                           std::vector<CompiledChromeEntry>& chrome_out,
                                           std::vector<CompiledRule>& rules_out,
                                           std::vector<CompiledNoticeRule>& notices_out) {
    for (VocabularyKey key : kMarkerKeyOrder) {
      for (const VersionedStrings& e : *vocabulary.value_set(key)) {
        if (auto s = check_id(scope, e.id); !s) return s;
        if (e.values.empty()) {
          return Fail(fmt::format("{}: {} vocabulary entry {} declares no values", label_, scope, e.id));
        }
        auto range = versions(e.id, e.versions);
        if (!range) return Fail(range.error());
        vocab_out.push_back(VocabularyEntry{e.id, std::move(*range), e.values, {}, key});
      }
    }
    for (VocabularyKey key : kGlyphKeyOrder) {
      for (const VersionedGlyphs& e : *vocabulary.glyph_set(key)) {
        if (auto s = check_id(scope, e.id); !s) return s;
        if (e.glyphs.empty()) {
          return Fail(fmt::format("{}: {} vocabulary entry {} declares no glyphs", label_, scope, e.id));
        }
        std::vector<char32_t> glyphs;
        for (const std::string& g : e.glyphs) {
          std::size_t i = 0;
          const char32_t c = g.empty() ? 0 : next_code_point(g, i);
          if (g.empty() || i != g.size()) {
            return Fail(fmt::format(
                "{}: {} vocabulary entry {} declares {}, which is not a single character; glyph sets are compared "
                "character by character and a longer value could never match",
                label_, scope, e.id, json::debug_quote(g)));
          }
          glyphs.push_back(c);
        }
        auto range = versions(e.id, e.versions);
        if (!range) return Fail(range.error());
        vocab_out.push_back(VocabularyEntry{e.id, std::move(*range), {}, std::move(glyphs), key});
      }
    }
    for (const ChromeEntry& e : chrome) {
      if (auto s = check_id(scope, e.id); !s) return s;
      auto range = versions(e.id, e.versions);
      if (!range) return Fail(range.error());
      CompiledChromeEntry c{e.id, std::move(*range), e.match, from_provider};
      lower_texts(c.match);
      chrome_out.push_back(std::move(c));
    }
    for (std::size_t i = 0; i < rules.size(); ++i) {
      const Rule& r = rules[i];
      if (auto s = check_id(scope, r.id); !s) return s;
      auto when = condition(r.id, r.when);
      if (!when) return Fail(when.error());
      if (auto s = check_channel(r.id, r.channel, *when); !s) return s;
      auto range = versions(r.id, r.versions);
      if (!range) return Fail(range.error());
      rules_out.push_back(CompiledRule{std::move(*when), r.id, std::move(*range), index_base + i, r.priority,
                                       from_provider, r.status, r.channel});
    }
    for (std::size_t i = 0; i < notices.size(); ++i) {
      const NoticeRule& n = notices[i];
      if (auto s = check_id(scope, n.id); !s) return s;
      auto when = condition(n.id, n.when);
      if (!when) return Fail(when.error());
      if (auto s = check_channel(n.id, RuleChannel::Grid, *when); !s) return s;
      auto range = versions(n.id, n.versions);
      if (!range) return Fail(range.error());
      std::optional<ScopeAnchors> anchors;
      if (n.scope) {
        if (n.scope->between.first.empty() || n.scope->between.second.empty()) {
          return Fail(fmt::format(
              "{}: notice {} declares an empty scope anchor; an empty anchor would match at position zero and "
              "report the whole line as the provider's stated scope",
              label_, n.id));
        }
        anchors = n.scope->between;
      }
      notices_out.push_back(CompiledNoticeRule{std::move(*when), n.id, std::move(*range), std::move(anchors),
                                               index_base + i, n.priority, from_provider});
    }
    return {};
  }

  std::expected<void, std::string> check_id(std::string_view scope, const std::string& id) {
    if (!ids_.insert(id).second) {
      return Fail(fmt::format("{}: {} declares the id {} more than once", label_, scope, id));
    }
    return {};
  }

  std::expected<VersionRange, std::string> versions(const std::string& id, const std::optional<std::string>& text) {
    auto range = parse_version_range(text.value_or("*"));
    if (!range) return Fail(fmt::format("{}: {} has an invalid version range: {}", label_, id, range.error()));
    return range;
  }

  std::expected<CompiledCondition, std::string> condition(const std::string& id, const RuleCondition& when) {
    CompiledCondition out;
    out.kind = when.kind;
    switch (when.kind) {
      case RuleCondition::Kind::ProgressState:
        if (when.progress_states.empty()) return Fail(fmt::format("{}: rule {} lists no progress states", label_, id));
        out.progress_states = when.progress_states;
        break;
      case RuleCondition::Kind::Structural: {
        const auto& names = orvel::daemon::kStructuralPredicateNames;
        std::size_t k = 0;
        while (k < std::size(names) && names[k] != when.structural) ++k;
        if (k == std::size(names)) {
          std::string known;
          for (std::string_view n : names) known += (known.empty() ? "" : ", ") + std::string(n);
          return Fail(fmt::format(
              "{}: rule {} names the structural predicate {}, which this daemon does not implement; known "
              "predicates are {}",
              label_, id, when.structural, known));
        }
        out.structural = static_cast<StructuralPredicate>(k);
        break;
      }
      default:
        out.predicate = when.predicate;
        lower_texts(out.predicate);
        break;
    }
    return out;
  }

  std::expected<void, std::string> check_channel(const std::string& id, RuleChannel declared,
                                                 const CompiledCondition& when) {
    if (declared == when.channel()) return {};
    return Fail(fmt::format("{}: rule {} declares channel {} but its predicate reads {}", label_, id,
                            kChannelNames[static_cast<std::size_t>(declared)],
                            kChannelNames[static_cast<std::size_t>(when.channel())]));
  }

  std::string_view label_;
  std::unordered_set<std::string> ids_;
};

// Replaces the entry with the same id, or appends.
template <typename Entry>
void absorb(std::vector<Entry>& base, const std::vector<Entry>& overrides) {
  for (const Entry& o : overrides) {
    auto it = std::find_if(base.begin(), base.end(), [&](const Entry& b) { return b.id == o.id; });
    if (it == base.end()) {
      base.push_back(o);
      continue;
    }
    if constexpr (requires { o.declaration_index; }) {
      const std::uint64_t kept = it->declaration_index;
      *it = o;
      it->declaration_index = kept;
    } else {
      *it = o;
    }
  }
}

// ---- the rules in force

// The one process-wide holder, created from the built-in rules on first use.
struct RulesInForce {
  RulesInForce() {
    auto builtin = compile_rule_file(builtin_rules_text(), kBuiltinRulesLabel);
    // A defect of the build: the daemon cannot classify anything without rules.
    if (!builtin) fatal(fmt::format("bundled detection rules are invalid: {}", builtin.error()));
    rules = std::make_shared<const DetectionRules>(std::move(*builtin));
  }
  std::atomic<std::uint64_t> generation{1};
  std::shared_mutex mutex;
  std::shared_ptr<const DetectionRules> rules;
};

RulesInForce& holder() {
  static RulesInForce h;
  return h;
}

std::expected<std::string, std::string> read_override(const std::filesystem::path& path) {
  auto fd = os::open(path.string(), O_RDONLY);
  if (!fd) return Fail(fmt::format("could not be read: {}", fd.error().text()));
  auto text = os::read_all(fd->get());
  if (!text) return Fail(fmt::format("could not be read: {}", text.error().text()));
  if (!os::is_valid_utf8(*text)) return Fail(std::string("could not be read: stream did not contain valid UTF-8"));
  return std::move(*text);
}

}  // namespace

RuleChannel CompiledCondition::channel() const {
  switch (kind) {
    case RuleCondition::Kind::Text: return RuleChannel::Title;
    case RuleCondition::Kind::ProgressState: return RuleChannel::Progress;
    default: return RuleChannel::Grid;
  }
}

std::expected<DetectionRules, std::string> compile_rule_file(std::string_view text, std::string_view origin) {
  auto file = read_rule_file(text);
  if (!file) return Fail(fmt::format("{} is not a valid detection rule file: {}", origin, file.error().text()));
  return Compiler(origin).run(*file);
}

DetectionRules merge_rule_sets(const DetectionRules& base, const DetectionRules& override_rules) {
  DetectionRules out = base;
  absorb(out.vocabulary, override_rules.vocabulary);
  absorb(out.chrome, override_rules.chrome);
  absorb(out.rules, override_rules.rules);
  absorb(out.notices, override_rules.notices);
  for (const auto& [provider, o] : override_rules.providers) {
    auto it = out.providers.find(provider);
    if (it == out.providers.end()) {
      out.providers.emplace(provider, o);
      continue;
    }
    CompiledProviderRuleSet& b = it->second;
    absorb(b.vocabulary, o.vocabulary);
    absorb(b.chrome, o.chrome);
    absorb(b.rules, o.rules);
    absorb(b.notices, o.notices);
    // An override cannot switch the probe off.
    if (!o.version_probe_args.empty()) b.version_probe_args = o.version_probe_args;
    if (o.status_rows) b.status_rows = o.status_rows;
    if (o.waiting_prompt_rows) b.waiting_prompt_rows = o.waiting_prompt_rows;
    if (o.notice_rows) b.notice_rows = o.notice_rows;
  }
  return out;
}

void install_detection_rules(DetectionRules rules) {
  RulesInForce& h = holder();
  auto next = std::make_shared<const DetectionRules>(std::move(rules));
  {
    std::unique_lock lock(h.mutex);
    h.rules.swap(next);
  }
  // Advanced after the swap: a reader may see new rules with the old generation
  // (and re-select once more later), never old rules with the new one.
  h.generation.fetch_add(1, std::memory_order_acq_rel);
}

RulesSnapshot current_detection_rules() {
  RulesInForce& h = holder();
  RulesSnapshot out;
  out.generation = h.generation.load(std::memory_order_acquire);
  std::shared_lock lock(h.mutex);
  out.rules = h.rules;
  return out;
}

std::uint64_t detection_rules_generation() { return holder().generation.load(std::memory_order_acquire); }

std::filesystem::path detection_rules_path(const std::filesystem::path& daemon_dir) {
  if (const char* value = std::getenv("ORVEL_DAEMON_DETECTION_RULES")) return std::filesystem::path(value);
  return daemon_dir / "detection-rules.json";
}

std::expected<RulesLoadOutcome, std::string> load_detection_rules(const std::filesystem::path& daemon_dir) {
  auto builtin = compile_rule_file(builtin_rules_text(), kBuiltinRulesLabel);
  if (!builtin) return Fail(fmt::format("bundled detection rules are invalid: {}", builtin.error()));
  const std::filesystem::path path = detection_rules_path(daemon_dir);
  struct stat st{};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) {
    install_detection_rules(std::move(*builtin));
    return RulesLoadOutcome{RulesLoadOutcome::Kind::BuiltIn, {}, {}};
  }
  auto text = read_override(path);
  if (!text) return RulesLoadOutcome{RulesLoadOutcome::Kind::Kept, path, text.error()};
  auto overrides = compile_rule_file(*text, path.string());
  if (!overrides) return RulesLoadOutcome{RulesLoadOutcome::Kind::Kept, path, overrides.error()};
  install_detection_rules(merge_rule_sets(*builtin, *overrides));
  return RulesLoadOutcome{RulesLoadOutcome::Kind::Merged, path, {}};
}

void log_rules_load_outcome(const RulesLoadOutcome& outcome, const std::filesystem::path& daemon_dir) {
  switch (outcome.kind) {
    case RulesLoadOutcome::Kind::BuiltIn:
      log_info(kTarget, "[detection] using bundled agent-status rules; no override at {}",
               detection_rules_path(daemon_dir).string());
      break;
    case RulesLoadOutcome::Kind::Merged:
      log_info(kTarget, "[detection] merged agent-status rule override {}", outcome.path.string());
      break;
    case RulesLoadOutcome::Kind::Kept:
      log_warn(kTarget, "[detection] keeping the rules already in force: the override {} {}", outcome.path.string(),
               outcome.reason);
      break;
  }
}

bool RulesFileStamp::operator==(const RulesFileStamp& o) const {
  if (exists != o.exists || length != o.length || modified.has_value() != o.modified.has_value()) return false;
  return !modified || (modified->tv_sec == o.modified->tv_sec && modified->tv_nsec == o.modified->tv_nsec);
}

RulesFileStamp rules_file_stamp(const std::filesystem::path& path) {
  struct stat st{};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
  return RulesFileStamp{st.st_mtim, static_cast<std::uint64_t>(st.st_size), true};
}

namespace {

[[noreturn]] void watch_from(const std::filesystem::path& daemon_dir, RulesFileStamp last) {
  const std::filesystem::path path = detection_rules_path(daemon_dir);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const RulesFileStamp now = rules_file_stamp(path);
    if (now == last) continue;
    last = now;
    auto outcome = load_detection_rules(daemon_dir);
    if (outcome) log_rules_load_outcome(*outcome, daemon_dir);
    else log_error(kTarget, "{}", outcome.error());
  }
}

}  // namespace

void watch_detection_rules(const std::filesystem::path& daemon_dir) {
  watch_from(daemon_dir, rules_file_stamp(detection_rules_path(daemon_dir)));
}

std::expected<void, std::string> start_detection(const std::filesystem::path& daemon_dir) {
  // The stamp is taken before the load, so that a change made while the watcher
  // thread starts is not missed.
  const RulesFileStamp stamp = rules_file_stamp(detection_rules_path(daemon_dir));
  auto outcome = load_detection_rules(daemon_dir);
  if (!outcome) return Fail(outcome.error());
  log_rules_load_outcome(*outcome, daemon_dir);
  try {
    std::thread(watch_from, daemon_dir, stamp).detach();
  } catch (const std::system_error& e) {
    return Fail(fmt::format("could not start the detection rules watcher: {}", e.what()));
  }
  return {};
}

}  // namespace orvel::daemon::detection
