#include "daemon/detection/classify.h"

#include <gtest/gtest.h>

#include "daemon/detection/probe.h"
#include "daemon/detection/text.h"
#include "daemon/proc/test_support.h"

namespace orvel::daemon::detection {
namespace {

using proc::testing::LogCapture;

// A terminal fed with a scripted screen.
struct Screen {
  vt::Terminal term;
  bool warned = false;
  std::optional<ProgressState> progress;
  Screen(std::uint16_t cols, std::uint16_t rows, std::string_view output)
      : term(vt::Terminal::create(cols, rows, 0).value()) {
    term.write(output);
  }
  TerminalView view() { return TerminalView{&term, progress, &warned}; }
};

std::string lines(std::initializer_list<std::string_view> rows) {
  std::string out;
  for (std::string_view r : rows) {
    if (!out.empty()) out += "\r\n";
    out += r;
  }
  return out;
}

SessionDetector detector(AgentProvider provider, std::optional<std::string_view> version = std::nullopt) {
  SessionDetector d(provider);
  if (version) set_cli_version(d, parse_cli_version(*version));
  return d;
}

std::string status_rule(std::string_view output, AgentProvider provider, std::optional<std::string_view> version,
                        std::uint16_t cols = 80) {
  Screen screen(cols, 24, output);
  SessionDetector d = detector(provider, version);
  const auto match = evaluate_status_rules(screen.view(), d);
  EXPECT_TRUE(match.has_value());
  return *match ? std::string((*match)->id()) : std::string("none");
}

TEST(StatusRules, ReadRealisticScreens) {
  struct Case {
    AgentProvider provider;
    std::optional<std::string_view> version;
    std::string output;
    std::string_view rule;
  };
  const Case cases[] = {
      // The interrupt hint is read below 2.1.263 only.
      {AgentProvider::Claude, "2.1.262", lines({"Running tests", "  (Esc To Interrupt)"}), "claude/busy/interrupt-marker"},
      {AgentProvider::Claude, "2.1.263", lines({"Running tests", "  (esc to interrupt)"}), "none"},
      {AgentProvider::Claude, std::nullopt, lines({"Running tests", "  (esc to interrupt)"}), "claude/busy/interrupt-marker"},
      {AgentProvider::Claude, "2.1.263", lines({"\u273b Pondering\u2026 (12s)", "", "\u276f "}), "claude/busy/working-footer"},
      {AgentProvider::Claude, "2.1.263", lines({"\u00b7 Thinking\u2026"}), "claude/busy/working-footer"},
      {AgentProvider::Claude, "2.1.263", lines({"\u273b Worked for 3s \u00b7 done in 3s"}), "claude/idle/done-footer"},
      {AgentProvider::Claude, "2.1.263", lines({"\u23fa Task(explore the code)", "  \u25ef Reading files"}),
       "claude/busy/active-subagent"},
      {AgentProvider::Claude, "2.1.263", lines({"\u23fa Task(explore)", "  \u25ef Reading", "\u276f "}),
       "claude/idle/parked-composer"},
      {AgentProvider::Claude, "2.1.263", lines({"Update installed", "\u2722 Updating\u2026"}),
       "claude/busy/working-footer"},
      {AgentProvider::Claude, "2.1.263", lines({"Edit file?", "\u276f 1. Yes", "  2. No"}),
       "claude/waiting/selected-menu-option"},
      {AgentProvider::Claude, "2.1.263", lines({"Retry?", "\u276f 12) Retry"}), "claude/waiting/selected-menu-option"},
      {AgentProvider::Claude, "2.1.263", lines({"Speed", "\u276f 1.5x"}), "claude/waiting/selected-menu-option"},
      {AgentProvider::Claude, "2.1.263", lines({"Claude Code", "\u2500\u2500\u2500\u2500", "\u276f a) Retry",
                                                 "\u2500\u2500\u2500\u2500"}),
       "claude/idle/parked-composer"},
      {AgentProvider::Claude, "2.1.263", lines({"Claude Code", "\u2500\u2500\u2500\u2500", "\u276f hello",
                                                 "\u2500\u2500\u2500\u2500", "  ? for shortcuts"}),
       "claude/idle/parked-composer"},
      // The composer box must not be the first row read.
      {AgentProvider::Claude, "2.1.263", lines({"\u276f hello", "\u2500\u2500\u2500\u2500"}), "none"},
      {AgentProvider::Claude, "2.1.263", lines({"Claude Code", "\u276f hello", "unexpected text"}), "none"},
      // A permission question split over two rows.
      {AgentProvider::Claude, "2.1.263", lines({"Bash: rm -rf build. Do you want", "to allow this?"}),
       "common/waiting/permission-prompt"},
      {AgentProvider::Copilot, std::nullopt, lines({"\u25d0 Thinking (esc to cancel)", "~/.orvel-worktrees/t1 [\u2387 main]", "\u276f"}),
       "copilot/busy/above-path"},
      {AgentProvider::Copilot, std::nullopt, lines({"All done.", "~/.orvel-worktrees/t1 [\u2387 main]", "\u276f"}),
       "copilot/idle/below-path"},
      {AgentProvider::Copilot, std::nullopt, lines({"All done.", "~/.orvel-worktrees/t1", "\u276f draft"}),
       "copilot/idle/last-line-composer"},
      {AgentProvider::Opencode, "1.16", lines({"Writing code  escape interrupt"}), "opencode/busy/interrupt-marker"},
      {AgentProvider::Opencode, "1.17", lines({"Writing code  escape interrupt"}), "none"},
      {AgentProvider::Opencode, "1.18", lines({"  \u2503  Build \u00b7 claude-sonnet-4"}), "opencode/idle/composer-status"},
      {AgentProvider::Opencode, std::nullopt, lines({"Allow once   Allow always   Reject"}),
       "opencode/waiting/permission-action"},
      {AgentProvider::Codex, "0.160.0", lines({"\u2022 Working (5s \u2022 esc to interrupt)"}), "codex/busy/interrupt-marker"},
      {AgentProvider::Codex, "0.160.0", lines({"OpenAI Codex", "", "\u203a "}), "codex/idle/composer"},
      {AgentProvider::Antigravity, std::nullopt, lines({"Generating... (esc to cancel)"}), "antigravity/busy/cancel-marker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(status_rule(c.output, c.provider, c.version), c.rule);
  }
}

TEST(StatusRules, TitleAndFooterWarning) {
  Screen screen(80, 24, "\x1b]0;\u25d0 Claude Code\x07" + lines({"\u273b Compacting conversation"}));
  LogCapture log;
  SessionDetector d = detector(AgentProvider::Claude, "2.1.263");
  auto match = evaluate_status_rules(screen.view(), d);
  ASSERT_TRUE(match && *match);
  EXPECT_EQ((*match)->id(), "claude/busy/title-spinner");
  EXPECT_EQ((*match)->channel(), RuleChannel::Title);
  // The spinner row that is no working footer is reported once.
  EXPECT_TRUE(screen.warned);
  EXPECT_TRUE(log.contains(
      "[status] claude drew a footer these rules cannot classify, so its runtime status may be stale; re-measure the "
      "vocabulary in crates/daemon/src/detection/rules.json against CLI version 2.1.263: \u273b Compacting "
      "conversation"));
  ASSERT_TRUE(evaluate_status_rules(screen.view(), d));
  EXPECT_EQ(log.lines().size(), 1u);

  SessionDetector older = detector(AgentProvider::Claude, "2.1.262");
  EXPECT_FALSE(*evaluate_status_rules(screen.view(), older));
  // No provider: nothing at all.
  SessionDetector shell;
  EXPECT_FALSE(*evaluate_status_rules(screen.view(), shell));
  EXPECT_FALSE(shell.active_rules);
}

TEST(RefreshSessionStatus, IdleOnlyFromQuietRefreshes) {
  const Clock::time_point t0 = Clock::now();
  SessionDetector d = detector(AgentProvider::Claude, "2.1.262");
  ScreenDetection state;
  Screen busy(80, 24, "working (esc to interrupt)");
  const std::string parked = lines({"Claude Code", "\u2500\u2500\u2500", "\u276f", "\u2500\u2500\u2500"});
  Screen idle(80, 24, parked);
  Screen blank(80, 24, "nothing to see");

  // An idle screen on fresh output changes nothing and records nothing.
  EXPECT_EQ(*refresh_session_status(d, state, idle.view(), t0, {}, false), std::nullopt);
  EXPECT_FALSE(state.last_status_check);
  EXPECT_EQ(*refresh_session_status(d, state, busy.view(), t0, {}, false), AgentStatus::Busy);
  state.current_status = AgentStatus::Busy;
  EXPECT_EQ(state.last_status_check, t0);
  // Within the minimum interval nothing is read.
  EXPECT_EQ(*refresh_session_status(d, state, idle.view(), t0 + std::chrono::milliseconds(10),
                                    std::chrono::milliseconds(100), true),
            std::nullopt);
  EXPECT_EQ(*refresh_session_status(d, state, busy.view(), t0 + std::chrono::seconds(1), {}, false), std::nullopt);
  // A screen no rule recognises leaves busy alone on fresh output, turns it idle when quiet.
  EXPECT_EQ(*refresh_session_status(d, state, blank.view(), t0 + std::chrono::seconds(2), {}, false), std::nullopt);
  EXPECT_EQ(*refresh_session_status(d, state, blank.view(), t0 + std::chrono::seconds(3), {}, true), AgentStatus::Idle);
  state.current_status = AgentStatus::Idle;
  EXPECT_EQ(*refresh_session_status(d, state, idle.view(), t0 + std::chrono::seconds(4), {}, true), std::nullopt);

  // Synchronized output: nothing is derived.
  Screen syncing(80, 24, "\x1b[?2026hworking (esc to interrupt)");
  EXPECT_EQ(*refresh_session_status(d, state, syncing.view(), t0 + std::chrono::seconds(5), {}, false), std::nullopt);
  EXPECT_EQ(state.last_status_check, t0 + std::chrono::seconds(4));

  // A rules reload reaches the detector at its next read.
  SessionDetector plain(AgentProvider::Codex);
  ASSERT_TRUE(evaluate_status_rules(busy.view(), plain));
  const std::uint64_t seen = plain.generation;
  install_detection_rules(compile_rule_file(builtin_rules_text(), kBuiltinRulesLabel).value());
  ASSERT_TRUE(evaluate_status_rules(busy.view(), plain));
  EXPECT_GT(plain.generation, seen);
}

TEST(NoticeWindow, ReportsQuotaNoticesOnce) {
  const Clock::time_point now = Clock::now();
  // 50 columns: the notice wraps over two rows and is joined back.
  const std::string quota =
      "  \u23bf You've reached your Opus limit. Run /usage-credits to keep going, or wait for the reset.";
  Screen screen(50, 24, lines({"Working on it", quota, "", "\u276f "}));
  SessionDetector d = detector(AgentProvider::Claude, "2.1.265");
  ScreenDetection state;

  EXPECT_FALSE(read_notice_window(d, state, screen.view(), now));  // no check recorded in this pass
  ASSERT_TRUE(refresh_session_status(d, state, screen.view(), now, {}, true));
  const auto notice = read_notice_window(d, state, screen.view(), now);
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(notice->rule_id, "claude/notice/quota-rejection");
  EXPECT_EQ(notice->text,
            "\u23bf You've reached your Opus limit. Run /usage-credits to keep going, or wait for the reset.");
  EXPECT_EQ(notice->scope, "Opus");
  EXPECT_FALSE(read_notice_window(d, state, screen.view(), now));  // the same notice again
  state.last_notice.reset();  // the status turned busy in between
  EXPECT_TRUE(read_notice_window(d, state, screen.view(), now));

  // Below 2.1.265 (or with an unknown version) the notice is not in force.
  SessionDetector older = detector(AgentProvider::Claude, "2.1.264");
  ScreenDetection older_state;
  ASSERT_TRUE(refresh_session_status(older, older_state, screen.view(), now, {}, true));
  EXPECT_FALSE(read_notice_window(older, older_state, screen.view(), now));
}

TEST(NoticeWindow, CutsLongTextsAndScopes) {
  SessionDetector d = detector(AgentProvider::Claude, "2.1.300");
  const std::string long_scope(65, 'x');
  Screen wide(200, 10, "\u23bf You've REACHED YOUR " + long_scope + " limit. Run /usage-credits " + std::string(300, 'y'));
  const auto notice = evaluate_notice_rules(wide.view(), d);
  ASSERT_TRUE(notice && *notice);
  EXPECT_EQ(count_code_points((*notice)->text), 240u);
  EXPECT_TRUE((*notice)->text.ends_with("y\u2026"));
  EXPECT_FALSE((*notice)->scope.has_value());  // 65 characters is too long

  Screen codex(120, 10, "\u25a0 You've hit your usage limit. Upgrade at https://example.test/codex/settings/usage");
  SessionDetector c = detector(AgentProvider::Codex, "0.153.0");
  const auto codex_notice = evaluate_notice_rules(codex.view(), c);
  ASSERT_TRUE(codex_notice && *codex_notice);
  EXPECT_EQ((*codex_notice)->rule->id, "codex/notice/quota-rejection");
  EXPECT_FALSE((*codex_notice)->scope.has_value());

  EXPECT_EQ(normalize_snippet("  a \t b  "), "a b");
  EXPECT_EQ(normalize_snippet(" \t "), std::nullopt);
}

TEST(Composer, TextAndAttestation) {
  struct Case {
    std::string output;
    std::optional<std::string> text;
    ComposerAttestation attestation;
  };
  const std::string box = "\u2500\u2500\u2500\u2500\u2500\u2500";
  const Case cases[] = {
      {lines({"Claude Code", box, "\u276f hello", box}), "hello", ComposerAttestation::Unknown},
      {lines({"Claude Code", box, "\u276f", box}), "", ComposerAttestation::Typed},
      // A menu option is not the composer, and a waiting screen has none.
      {lines({"Edit?", "\u276f 1. Yes", "  2. No"}), std::nullopt, ComposerAttestation::Unknown},
      {lines({"working (esc to interrupt)", box, "\u276f draft", box}), std::nullopt, ComposerAttestation::Unknown},
      // A faint suggestion with the cursor at its start was not typed.
      {lines({"Claude Code", box, "\u276f \x1b[2mTry \"fix lint\"\x1b[0m", box}) + "\x1b[3;3H", "Try \"fix lint\"",
       ComposerAttestation::NotTyped},
      {lines({"Claude Code", box, "\u276f \x1b[2mTry \"fix lint\"\x1b[0m", box}), "Try \"fix lint\"",
       ComposerAttestation::Unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    Screen screen(80, 24, c.output);
    SessionDetector d = detector(AgentProvider::Claude, "2.1.262");
    const auto text = read_composer_line(screen.view(), d);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.text);
    const auto attestation = attest_composer(screen.view(), d);
    ASSERT_TRUE(attestation.has_value());
    EXPECT_EQ(*attestation, c.attestation);
  }
  Screen screen(80, 24, "\u276f hello");
  SessionDetector shell;
  EXPECT_EQ(*read_composer_line(screen.view(), shell), std::nullopt);
  EXPECT_EQ(*attest_composer(screen.view(), shell), ComposerAttestation::Unknown);
}

TEST(WaitingPrompt, SnippetsOfQuestions) {
  struct Case {
    std::string output;
    std::optional<std::string> snippet;
  };
  const Case cases[] = {
      {lines({"Bash(rm -rf build)", "Do you want to allow this command?", "rm -rf build", "\u276f "}),
       "Do you want to allow this command?"},
      {lines({"Tool use", "Do you want", "to allow reading", "the file?", "", "\u276f "}),
       "Do you want to allow reading the file?"},
      {lines({"Edit file foo.txt?", "\u276f 1. Yes", "  2. No", "\u2500\u2500\u2500\u2500", "\u276f "}),
       "Edit file foo.txt?"},
      {lines({"Claude Code", "Earlier output", "Which file should I edit?"}), "Earlier output Which file should I edit?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    Screen screen(80, 24, c.output);
    SessionDetector d = detector(AgentProvider::Claude, "2.1.263");
    const auto snippet = extract_waiting_prompt_snippet(screen.view(), d);
    ASSERT_TRUE(snippet.has_value());
    EXPECT_EQ(*snippet, c.snippet);
  }
}

TEST(CodexResumeId, FoundAcrossARowBreak) {
  struct Case {
    std::string output;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {lines({"Token usage: 1200", "To continue this session, run codex resume",
              "0199a1b2-c3d4-e5f6-a7b8-c9d0e1f2a3b4"}),
       "0199a1b2-c3d4-e5f6-a7b8-c9d0e1f2a3b4"},
      {lines({"CODEX Resume 0199A1B2-C3D4-E5F6-A7B8-C9D0E1F2A3B4 now"}), "0199A1B2-C3D4-E5F6-A7B8-C9D0E1F2A3B4"},
      {lines({"codex resume 0199a1b2-c3d4-e5f6-a7b8-c9d0e1f2a3b"}), std::nullopt},   // 35 characters
      {lines({"codex resume 0199a1b2xc3d4-e5f6-a7b8-c9d0e1f2a3b4"}), std::nullopt},  // no dash at 8
      {lines({"codex", "resume", "g199a1b2-c3d4-e5f6-a7b8-c9d0e1f2a3b4"}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    Screen screen(80, 24, c.output);
    SessionDetector d(AgentProvider::Codex);
    const auto id = read_codex_resume_id(screen.term, d);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->has_value() ? std::optional<std::string>(std::string(**id)) : std::nullopt, c.id);
  }
}

TEST(LinePredicates, CaseRules) {
  const VocabularySets none;
  auto pred = [](LinePredicate::Kind kind, std::string text) {
    CompiledLinePredicate p;
    p.kind = kind;
    p.text = std::move(text);
    return p;
  };
  EXPECT_TRUE(line_matches_predicate(pred(LinePredicate::Kind::Contains, "esc to interrupt"), "Esc To Interrupt", none));
  EXPECT_TRUE(line_matches_predicate(pred(LinePredicate::Kind::Contains, ""), "", none));
  EXPECT_FALSE(line_matches_predicate(pred(LinePredicate::Kind::Equals, "Claude Code"), "claude code", none));
  EXPECT_TRUE(line_matches_predicate(pred(LinePredicate::Kind::Equals, "Claude Code"), "  Claude Code ", none));
  EXPECT_FALSE(line_matches_predicate(pred(LinePredicate::Kind::StartsWith, "Opus"), "opus 4 with x", none));
  CompiledLinePredicate any;
  any.kind = LinePredicate::Kind::AnyOf;
  EXPECT_FALSE(line_matches_predicate(any, "x", none));
  any.kind = LinePredicate::Kind::AllOf;
  EXPECT_TRUE(line_matches_predicate(any, "x", none));
  CompiledLinePredicate set;
  set.kind = LinePredicate::Kind::ContainsAny;
  set.set = VocabularyKey::BusyMarkers;
  EXPECT_FALSE(line_matches_predicate(set, "anything", none));  // an empty set never holds
}

TEST(DraftBytes, CountsWhatEditsTheDraft) {
  struct Case {
    std::string_view input;
    std::uint64_t count;
  };
  const Case cases[] = {
      {"abc", 3},
      {"\x1b[A", 3},
      {"\x1b[1;5C", 0},
      {"\x1b[200~0123456789\x1b[201~", 10},
      {"\x1b[200~abc", 3},
      {"\x7f", 0},
      {"\t", 1},
      {"\x15\x17\x01", 0},
      {"\x1bOA\x1bOC", 3},
      {"\x1bO", 0},
      {"\x1b", 0},
      {"a\x1b]0;title\x07z", 2},
      {"a\x1b]0;title\x1b\\z", 2},
      {"\x1b]0;x\x1bqz", 4},  // no terminator: only the introducer is skipped
      {"\x1b[M abc", 1},
      {"\x1b[12", 0},
      {"\x1bxq", 1},
      {"\xc3\xa9", 2},
      {"\r\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.input.data());
    EXPECT_EQ(count_draft_bytes({bytes, c.input.size()}), c.count);
  }
}

}  // namespace
}  // namespace orvel::daemon::detection
