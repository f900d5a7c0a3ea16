#pragma once

// Reading an agent tool's screen: its status (busy, waiting, idle), provider
// notices, the composer text and whether it was typed, the waiting prompt, the
// codex resume id; and the draft byte count of input chunks.
//
// Every call runs under the session's lock on one session's state (its two
// terminals, detector and detection state), on the output task or a connection
// task; nothing blocks. The rules in force are shared read-only; each detector
// holds its own selection and re-selects when the generation moves. Warm calls of
// the per-chunk readers (status refresh, notice window, resume id) allocate
// nothing while the screen's findings stay the same.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/detection/screen.h"
#include "daemon/detection/select.h"
#include "daemon/protocol/enums.h"

namespace orvel::daemon::detection {

using orvel::daemon::ComposerAttestation;
using Clock = std::chrono::steady_clock;

// Reusable buffers of one session's readers.
struct DetectorWorkspace {
  ScreenRows rows;
  ScreenRows all_rows;
  NoticeLines notice_lines;
  std::string joined;
  std::string notice_text;
  std::string anchor_start, anchor_end;
  std::vector<std::string_view> words;
};

// One session's detection setup: provider, tool version and the rules selected
// for them, with the generation they came from.
struct SessionDetector {
  std::optional<AgentProvider> provider;  // none for a plain shell session
  std::optional<CliVersion> cli_version;
  std::shared_ptr<const ProviderRules> active_rules;
  std::uint64_t generation = 0;  // 0: never selected
  DetectorWorkspace work;

  explicit SessionDetector(std::optional<AgentProvider> p = std::nullopt) : provider(p) {}
};

// Re-selects the active rules when the generation of the rules in force moved.
void refresh_active_rules(SessionDetector& detector);
// Re-selects at once (the version changed).
void reselect_active_rules(SessionDetector& detector);

struct Notice {
  std::string text;  // at most 240 characters
  std::string rule_id;
  std::optional<std::string> scope;  // at most 64 characters
  bool operator==(const Notice&) const = default;
};

// The detection state of a session's screen, kept beside its terminals.
struct ScreenDetection {
  std::optional<Notice> last_notice;
  std::optional<Clock::time_point> last_status_check;
  bool status_detected = false;
  AgentStatus current_status = AgentStatus::Idle;  // the output task keeps it
};

// The first rule that held. The rule lives in the detector's active rules until
// its next refresh.
struct StatusMatch {
  const SessionRule* rule = nullptr;
  std::string_view id() const { return rule->id; }
  AgentStatus status() const { return rule->status; }
  RuleChannel channel() const { return rule->channel; }
};

bool line_matches_predicate(const CompiledLinePredicate& predicate, std::string_view line,
                            const VocabularySets& vocabulary);

// The rules in their order against rows (top to bottom), title and progress.
std::optional<StatusMatch> evaluate_rules_first_match(SessionDetector& detector,
                                                      std::span<const std::string_view> rows, std::string_view title,
                                                      std::optional<ProgressState> progress);

vt::Result<std::optional<StatusMatch>> evaluate_status_rules(const TerminalView& main, SessionDetector& detector);

// A new status to publish, or nothing. Idle only ever comes from a quiet refresh.
vt::Result<std::optional<AgentStatus>> refresh_session_status(SessionDetector& detector, ScreenDetection& state,
                                                              const TerminalView& main, Clock::time_point now,
                                                              Clock::duration min_interval, bool quiet);

// The notice on the notice projection; the views live in the detector's workspace.
struct NoticeView {
  std::string_view text;
  const SessionNotice* rule = nullptr;
  std::optional<std::string_view> scope;
};
vt::Result<std::optional<NoticeView>> evaluate_notice_rules(const TerminalView& notice, SessionDetector& detector);

// A notice to report: read only in a pass whose status refresh recorded its
// check at `now`, and only when it differs from the last one reported.
std::optional<Notice> read_notice_window(SessionDetector& detector, ScreenDetection& state,
                                         const TerminalView& notice, Clock::time_point now);

vt::Result<std::optional<std::string>> read_composer_line(const TerminalView& main, SessionDetector& detector);
vt::Result<ComposerAttestation> attest_composer(const TerminalView& main, SessionDetector& detector);
vt::Result<std::optional<std::string>> extract_waiting_prompt_snippet(const TerminalView& main,
                                                                      SessionDetector& detector);

// The id after "codex resume" in the last 16 non-blank rows; the view lives in
// the detector's workspace.
vt::Result<std::optional<std::string_view>> read_codex_resume_id(const vt::Terminal& main, SessionDetector& detector);

// Bytes of an input chunk that edit the composer's draft.
std::uint64_t count_draft_bytes(std::span<const std::uint8_t> input);

// White space collapsed and trimmed; nothing when empty; cut to 239 characters
// and "…" beyond 240.
std::optional<std::string> normalize_snippet(std::string_view text);

}  // namespace orvel::daemon::detection
