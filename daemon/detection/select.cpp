#include "daemon/detection/select.h"

#include <utf8proc.h>

#include <algorithm>

#include "daemon/detection/text.h"
#include "os/utf8.h"

namespace orvel::daemon::detection {

namespace {

bool entry_applies(const VersionRange& versions, const std::optional<CliVersion>& version) {
  return version_in_range(versions, version);
}

bool notice_applies(const VersionRange& versions, const std::optional<CliVersion>& version) {
  return versions.comparators.empty() || (version && version_in_range(versions, version));
}

VocabularySets build_sets(const std::vector<VocabularyEntry>& entries, const std::optional<CliVersion>& version) {
  VocabularySets out;
  for (const VocabularyEntry& e : entries) {
    if (!entry_applies(e.versions, version)) continue;
    VocabularySet& set = out[e.key];
    for (const std::string& v : e.values) {
      set.texts.push_back(v);
      set.lowered.push_back(ascii_lowered(v));
    }
    for (char32_t g : e.glyphs) {
      std::string text;
      os::append_utf8(text, g);
      set.codepoints.push_back(g);
      set.texts.push_back(std::move(text));
      set.lowered.push_back(lowercase_glyph(g));
    }
  }
  return out;
}

const std::vector<VocabularyEntry> kNoVocabulary;

}  // namespace

std::string lowercase_glyph(char32_t c) {
  std::string out;
  // The one unconditional lower-case mapping longer than a character; utf8proc
  // knows the simple mappings.
  if (c == 0x130) {
    out = "i\xCC\x87";
    return out;
  }
  os::append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
  return out;
}

ProviderRules select_provider_rules(const DetectionRules& rules, AgentProvider provider,
                                    const std::optional<CliVersion>& version) {
  const auto found = rules.providers.find(provider);
  const CompiledProviderRuleSet* own = found == rules.providers.end() ? nullptr : &found->second;

  ProviderRules out;
  out.provider = provider;
  out.cli_version = version;
  out.common_vocabulary = build_sets(rules.vocabulary, version);
  out.provider_vocabulary = build_sets(own ? own->vocabulary : kNoVocabulary, version);

  auto add_chrome = [&](const std::vector<CompiledChromeEntry>& list) {
    for (const CompiledChromeEntry& c : list) {
      if (entry_applies(c.versions, version)) out.chrome.push_back(SessionChrome{c.from_provider, c.match});
    }
  };
  add_chrome(rules.chrome);
  if (own) add_chrome(own->chrome);

  std::vector<const CompiledRule*> status;
  for (const CompiledRule& r : rules.rules) {
    if (entry_applies(r.versions, version)) status.push_back(&r);
  }
  if (own) {
    for (const CompiledRule& r : own->rules) {
      if (entry_applies(r.versions, version)) status.push_back(&r);
    }
  }
  std::stable_sort(status.begin(), status.end(), [](const CompiledRule* a, const CompiledRule* b) {
    return std::tuple(a->channel, a->priority, a->declaration_index) <
           std::tuple(b->channel, b->priority, b->declaration_index);
  });
  for (const CompiledRule* r : status) {
    out.rules.push_back(SessionRule{r->when, r->id, r->from_provider, r->status, r->channel});
  }

  std::vector<const CompiledNoticeRule*> notices;
  for (const CompiledNoticeRule& n : rules.notices) {
    if (notice_applies(n.versions, version)) notices.push_back(&n);
  }
  if (own) {
    for (const CompiledNoticeRule& n : own->notices) {
      if (notice_applies(n.versions, version)) notices.push_back(&n);
    }
  }
  std::stable_sort(notices.begin(), notices.end(), [](const CompiledNoticeRule* a, const CompiledNoticeRule* b) {
    return std::tuple(a->priority, a->declaration_index) < std::tuple(b->priority, b->declaration_index);
  });
  for (const CompiledNoticeRule* n : notices) out.notices.push_back(SessionNotice{n->when, n->id, n->scope, n->from_provider});

  if (own) {
    out.version_probe_args = own->version_probe_args;
    out.status_rows = own->status_rows.value_or(8);
    out.waiting_prompt_rows = own->waiting_prompt_rows.value_or(out.status_rows);
    out.notice_rows = own->notice_rows.value_or(out.status_rows);
  }
  return out;
}

}  // namespace orvel::daemon::detection
