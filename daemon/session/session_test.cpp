// In-process tests of the session machinery: input encoding and draft
// accounting, the headless terminal, PTY spawning, the reaper, the lifecycle
// executor, child teardown and performance records.
#include <gtest/gtest.h>

#include <asio/this_coro.hpp>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "daemon/proc/test_support.h"
#include "daemon/session/child_signals.h"
#include "daemon/session/headless_terminal.h"
#include "daemon/session/input.h"
#include "daemon/session/lifecycle.h"
#include "daemon/session/output.h"
#include "daemon/session/test_hooks.h"
#include "daemon/session/pty.h"
#include "os/error.h"
#include "daemon/session/reaper.h"
#include "daemon/session/terminal_perf.h"
#include "os/async/task.h"
#include "testing/async_run.h"
#include "testing/files.h"

namespace orvel::daemon::session {
namespace {

using namespace std::chrono_literals;
using proc::testing::LogCapture;
using proc::testing::wait_until;
using test_support::TempDir;

// Runs a coroutine on a small runtime and waits for it.
void run(asio::awaitable<void> body) { test_support::run_until_done(std::move(body)); }

// ---------------------------------------------------------------- input

TEST(LogicalInput, EncodesPasteAndSubmission) {
  const std::string t255(255, 'x'), t256(256, 'x');
  struct Case {
    std::string text;
    bool paste;
    std::string payload;
    MessageKind kind;
  };
  const Case cases[] = {
      {"", true, "\r", MessageKind::Submission},
      {"hello", true, "hello", MessageKind::Logical},
      {t255, true, t255, MessageKind::Logical},
      {t256, true, "\x1b[200~" + t256 + "\x1b[201~", MessageKind::Logical},
      {"a\nb", true, "\x1b[200~a\nb\x1b[201~", MessageKind::Logical},
      {"a\rb", true, "\x1b[200~a\rb\x1b[201~", MessageKind::Logical},
      {"a\nb", false, "a\nb", MessageKind::Logical},
      {t256, false, t256, MessageKind::Logical},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 8));
    const auto m = encode_logical_input(c.text, std::nullopt, c.paste);
    EXPECT_EQ(m.payload, c.payload);
    EXPECT_EQ(m.kind, c.kind);
    EXPECT_FALSE(m.counts_toward_draft);
    if (c.kind == MessageKind::Submission) {
      EXPECT_FALSE(m.submission_boundary);
    } else {
      EXPECT_EQ(m.submission_boundary, "\r");
    }
  }
}

TEST(DraftAccounting, FollowsClassesAndRebases) {
  auto [input, rx] = SessionInput::open(false);
  EXPECT_EQ(input->declared_composer_attestation(), ComposerAttestation::NotTyped);
  ASSERT_TRUE(input->send_declared_input("abc", InputClass::Draft, std::nullopt));
  EXPECT_EQ(input->declared_composer_attestation(), ComposerAttestation::Typed);
  EXPECT_EQ(input->coordination().declared_draft_bytes, 3u);
  ASSERT_TRUE(input->send_declared_input("\x1b[C", InputClass::Control, std::nullopt));
  EXPECT_EQ(input->coordination().declared_draft_bytes, 3u);
  ASSERT_TRUE(input->send_declared_input("\r", InputClass::Submission, std::nullopt));
  EXPECT_EQ(input->coordination().declared_draft_bytes, 0u);
  EXPECT_FALSE(input->coordination().draft_pending);
  EXPECT_EQ(input->declared_composer_attestation(), ComposerAttestation::NotTyped);

  // Only a draft input whose bytes edit the draft counts.
  ASSERT_TRUE(input->send_declared_input("\x1b[1;5C", InputClass::Draft, std::nullopt));
  EXPECT_FALSE(input->coordination().draft_pending);
  ASSERT_TRUE(input->send_declared_input("xy", InputClass::Draft, std::nullopt));
  auto first = rx.try_recv();  // the queue keeps the order of the accounting
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload, "abc");
  EXPECT_TRUE(first->counts_toward_draft);
  auto control = rx.try_recv();
  ASSERT_TRUE(control);
  EXPECT_FALSE(control->counts_toward_draft);

  // No re-base before the draft was written and output followed it.
  input->rebase_after_attestation(input->output_chunks.load());
  EXPECT_TRUE(input->coordination().draft_pending);
  input->note_draft_input_written();
  input->note_draft_input_written();
  input->rebase_after_attestation(input->output_chunks.load());
  EXPECT_TRUE(input->coordination().draft_pending);
  input->output_chunks.fetch_add(1);
  input->rebase_after_attestation(input->output_chunks.load());
  EXPECT_FALSE(input->coordination().draft_pending);
  EXPECT_EQ(input->coordination().declared_draft_bytes, 0u);
}

// A draft written on the direct path counts the output mirrored up to the end
// of its write: a chunk mirrored while the write was under way came before the
// draft's echo, and settles nothing.
TEST(DraftAccounting, ADirectWriteCountsOutputFromItsEnd) {
  auto [input, rx] = SessionInput::open(false);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int room = ::fcntl(fds[1], F_GETPIPE_SZ);
  ASSERT_GT(room, 0);
  ASSERT_EQ(::write(fds[1], std::string(static_cast<std::size_t>(room), 'f').data(), static_cast<std::size_t>(room)),
            room);  // full: the draft's write waits for the reader below
  ASSERT_FALSE(input->open_direct(fds[1], &rx, rx));
  std::thread reader([&, in = fds[0]] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    input->output_chunks.fetch_add(1);  // mirrored while the write waits
    std::vector<char> drain(static_cast<std::size_t>(room) + 3);
    std::size_t got = 0;
    while (got < drain.size()) {
      const ssize_t n = ::read(in, drain.data() + got, drain.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  });
  auto written = input->write_declared_input("abc", InputClass::Draft, false);
  reader.join();
  ASSERT_TRUE(written);
  EXPECT_TRUE(written->written);
  EXPECT_EQ(input->coordination().draft_written_at_chunk, 1u);
  input->rebase_after_attestation(input->output_chunks.load());
  EXPECT_TRUE(input->coordination().draft_pending);  // no output since the draft
  input->output_chunks.fetch_add(1);
  input->rebase_after_attestation(input->output_chunks.load());
  EXPECT_FALSE(input->coordination().draft_pending);
  input->close_direct(&rx);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(DraftAccounting, AdoptedWithoutCountStaysUnknownUntilSubmission) {
  InputCoordination adopted;
  adopted.declared_draft_bytes.reset();
  adopted.input_declared = true;
  auto [input, rx] = SessionInput::open(true, adopted, {"one", "two\nlines"});
  EXPECT_EQ(input->declared_composer_attestation(), ComposerAttestation::Unknown);
  ASSERT_TRUE(input->send_declared_input("abc", InputClass::Draft, std::nullopt));
  EXPECT_EQ(input->declared_composer_attestation(), ComposerAttestation::Unknown);
  ASSERT_TRUE(input->send_declared_input("\r", InputClass::Submission, std::nullopt));
  EXPECT_EQ(input->declared_composer_attestation(), ComposerAttestation::NotTyped);
  // The handed-over messages come first, encoded with the paste flag.
  EXPECT_EQ(rx.try_recv()->payload, "one");
  EXPECT_EQ(rx.try_recv()->payload, "\x1b[200~two\nlines\x1b[201~");
  EXPECT_EQ(rx.try_recv()->payload, "abc");
}

TEST(SessionInputChannel, ClosedReceiverRefusesEverySender) {
  auto opened = SessionInput::open(false);
  auto input = std::move(opened.first);
  { auto gone = std::move(opened.second); }
  EXPECT_FALSE(input->send_raw_input("x"));
  EXPECT_FALSE(input->submit_logical_input("x"));
  EXPECT_FALSE(input->send_declared_input("x", InputClass::Draft, std::nullopt));
}

// ---------------------------------------------------------------- headless terminal

HeadlessTerminal terminal(std::uint16_t cols = 20, std::uint16_t rows = 6) {
  auto t = HeadlessTerminal::create(cols, rows, scrollback_budget(cols, rows, kSessionHistoryRows));
  EXPECT_TRUE(t.has_value());
  return std::move(*t);
}

TEST(HeadlessTerminal, ScrollbackBudgetSaturates) {
  EXPECT_EQ(scrollback_budget(80, 24, kSessionHistoryRows), 20ull * 80 * (24 + 10000));
  EXPECT_EQ(scrollback_budget(65535, 65535, ~0ull), ~0ull);
  EXPECT_EQ(scrollback_budget(80, 24, 0), 20ull * 80 * 24);
}

TEST(HeadlessTerminal, KeepsOnlyFixedFormAnswers) {
  struct Case {
    std::string_view reply;
    bool kept;
  };
  const Case cases[] = {
      {"\x1b[?62;22c", true},   {"\x1b[>1;10;0c", true}, {"\x1b[5;10R", true},  {"\x1b[?5;10R", true},
      {"\x1b[0n", true},        {"\x1b[?2004;1$y", true}, {"\x1b[8;24;80t", true},
      {"\x1b]4;1;rgb:ffff/0000/0000\x1b\\", false},      {"\x1b]11;rgb:0000/0000/0000\x07", false},
      {"\x1b[1;2R;rm -rf ~\r", false},                   {"\x1b]l evil \x1b\\", false},
      {"", false},              {"\x1b[", false},        {"\x1b[5;10Rx", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(is_fixed_form_reply(c.reply), c.kept);
  }
  // Through the emulator: a device-attributes query is answered, a colour query
  // (whose answer carries a value the output set) is not.
  auto t = terminal();
  t.feed("\x1b]4;1;rgb:12/34/56\x07\x1b]4;1;?\x07\x1b]11;?\x07");
  EXPECT_TRUE(t.take_replies().empty());
  t.feed("\x1b[c\x1b[6n");
  const auto replies = t.take_replies();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_TRUE(replies[0].ends_with("c"));
  EXPECT_EQ(replies[1], "\x1b[1;1R");
}

TEST(HeadlessTerminal, ReadsProgressReportsAcrossChunks) {
  struct Case {
    std::string_view output;
    std::optional<ProgressReport> progress;
  };
  const Case cases[] = {
      {"\x1b]9;4;1;50\x07", ProgressReport{ProgressState::Normal, 50}},
      {"\x1b]9;4;3\x1b\\", ProgressReport{ProgressState::Indeterminate, std::nullopt}},
      {"\x1b]9;4;2;101\x07", ProgressReport{ProgressState::Error, std::nullopt}},
      {"\x1b]9;4; +4 ; 7 \x07", ProgressReport{ProgressState::Paused, 7}},
      {"\x1b]9;4;7;10\x07", std::nullopt},
      {"\x1b]9;4\x07", std::nullopt},
      {"\x1b]9;4;1;50\xc3\xa9\x07", std::nullopt},
  };
  for (const Case& c : cases) {
    // Whole, and cut at every position into two chunks.
    for (std::size_t cut = 0; cut <= c.output.size(); ++cut) {
      SCOPED_TRACE(testing::Message() << c.output << " cut " << cut);
      auto t = terminal();
      t.feed(c.output.substr(0, cut));
      t.feed(c.output.substr(cut));
      EXPECT_EQ(t.progress(), c.progress);
    }
  }
  auto t = terminal();
  t.feed("\x1b]9;4;1;50\x07");
  t.feed("\x1b]9;4;1;" + std::string(60, '1') + "\x07");  // 65 bytes: ignored
  EXPECT_EQ(t.progress(), (ProgressReport{ProgressState::Normal, 50}));
  t.feed("\x1b]9;4;0\x07");  // a removal replaces the progress too
  EXPECT_EQ(t.progress(), (ProgressReport{ProgressState::Removed, std::nullopt}));
}

TEST(HeadlessTerminal, CollectsScreenRows) {
  auto t = terminal(20, 6);
  t.feed("a\r\n\r\n\r\nb\r\n  c   d  ");
  auto rows = t.collect_screen_rows(3, true);
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<std::string>{"a", "", "b", "c d"}));
  rows = t.collect_screen_rows(2, true);
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<std::string>{"b", "c d"}));
  rows = t.collect_screen_rows(3, false);
  EXPECT_EQ(*rows, (std::vector<std::string>{"a", "b", "c d"}));
  EXPECT_TRUE(t.collect_screen_rows(0, true)->empty());
  auto wide = terminal(6, 2);
  wide.feed("\xe4\xb8\xad\xe6\x96\x87 x");  // two wide characters: their spacers add nothing
  EXPECT_EQ(*wide.collect_screen_rows(2, false), (std::vector<std::string>{"\xe4\xb8\xad\xe6\x96\x87 x"}));
}

TEST(HeadlessTerminal, SnapshotsRepaintAndRestore) {
  auto t = terminal(20, 6);
  t.feed("hello\x1b[?2026h\x1b[?1006h\x1b[?25l\x1b[5;10H");
  auto snap = t.serialize_snapshot();
  ASSERT_TRUE(snap);
  EXPECT_FALSE(snap->degraded);
  EXPECT_TRUE(snap->snapshot.vt.ends_with("\x1b[?1006h"));
  EXPECT_EQ(*t.mode(2026), true);  // set again after serialising
  EXPECT_EQ(snap->snapshot.cursor_row, 4);
  EXPECT_EQ(snap->snapshot.cursor_col, 9);
  EXPECT_FALSE(snap->snapshot.cursor_visible);
  auto restored = HeadlessTerminal::restore(snap->snapshot, kSessionHistoryRows);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->terminal().cursor_row(), 4);
  EXPECT_EQ(restored->terminal().cursor_col(), 9);
  EXPECT_FALSE(restored->terminal().cursor_visible());
  EXPECT_EQ(*restored->collect_screen_rows(6, false), (std::vector<std::string>{"hello"}));
  const auto transfer = t.snapshot_for_transfer();
  EXPECT_TRUE(transfer.snapshot);
  EXPECT_FALSE(transfer.unavailable_reason);
}

TEST(HeadlessTerminal, HandoffRestoreFallsBackToABlankTerminal) {
  auto blank = HeadlessTerminal::restore_handoff(std::nullopt, 0, 0, kSessionHistoryRows);
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->cols(), 80);
  EXPECT_EQ(blank->rows(), 24);
  EXPECT_EQ(blank->snapshot_for_transfer().unavailable_reason, "Handoff terminal snapshot unavailable");
  TerminalSnapshot broken;  // 0 x 0 cannot be built
  auto fallback = HeadlessTerminal::restore_handoff(broken, 30, 5, kSessionHistoryRows);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->cols(), 30);
  EXPECT_EQ(fallback->snapshot_for_transfer().unavailable_reason,
            "Handoff terminal restoration failed: invalid value");
}

TEST(TerminalSize, RefusesZeroAndOversizedTerminals) {
  EXPECT_TRUE(check_terminal_size(80, 24));
  EXPECT_TRUE(check_terminal_size(kMaxTerminalCols, kMaxTerminalRows));
  EXPECT_EQ(check_terminal_size(0, 24).error(),
            "terminal size 0x24 is out of range (1 to 2000 columns, 1 to 1000 rows)");
  EXPECT_FALSE(check_terminal_size(80, 0));
  EXPECT_FALSE(check_terminal_size(kMaxTerminalCols + 1, 24));
  EXPECT_FALSE(check_terminal_size(80, 65535));
}

// ---------------------------------------------------------------- PTY spawn

// Everything the master gives until the child's side closes.
std::string drain(int master) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) break;
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

int wait_status(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(SpawnPty, RunsTheChildWithItsEnvironmentOnATerminal) {
  ::setenv("NO_COLOR", "1", 1);
  ::setenv("no_color", "2", 1);
  ::setenv("ORVEL_SECRET", "x", 1);
  auto child = spawn_pty("sh", {"-c", "printf '%s|%s|%s|%s' \"$NO_COLOR\" \"$no_color\" \"$ORVEL_SECRET\" \"$ORVEL_TASK_ID\"; "
                                      "stty size; tty"},
                         "/", {{"ORVEL_TASK_ID", "t1"}, {"PATH", "/usr/bin:/bin"}}, 90, 30);
  ASSERT_TRUE(child) << child->pid;
  EXPECT_EQ(child->identity.kind, ChildIdentity::Kind::Spawned);
  EXPECT_TRUE(child->identity.start);
  EXPECT_TRUE(child->tty_device);
  const std::string out = drain(child->master.get());
  EXPECT_TRUE(out.starts_with("|2||t1")) << out;
  EXPECT_NE(out.find("30 90"), std::string::npos) << out;
  EXPECT_NE(out.find("/dev/pts/"), std::string::npos) << out;
  EXPECT_EQ(wait_status(child->pid), 0);
  auto again = spawn_pty("/bin/sh", {"-c", "printf '%s' \"$NO_COLOR\""}, "/", {{"NO_COLOR", "3"}}, 80, 24);
  ASSERT_TRUE(again);
  EXPECT_EQ(drain(again->master.get()), "3");
  EXPECT_EQ(wait_status(again->pid), 0);
  ::unsetenv("ORVEL_SECRET");
}

// The child's exec failure reaches the spawn, and the child is reaped.
TEST(SpawnPty, RefusesAProgramThatCannotStart) {
  const std::pair<std::string, int> cases[] = {
      {"/nonexistent/program", ENOENT}, {"no-such-program-anywhere", ENOENT}, {"", ENOENT},
      {"/etc/passwd", EACCES},          {"/tmp", EACCES},
  };
  for (const auto& [exe, error] : cases) {
    SCOPED_TRACE(exe);
    auto child = spawn_pty(exe, {}, "/", {}, 80, 24);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().kind, PtyError::Kind::Os);
    EXPECT_EQ(child.error().os_error, error);
    EXPECT_EQ(child.error().text, os::error_text(error));
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // nothing left to reap
  }
}

TEST(SpawnPty, RefusesBadRequestsBeforeStartingAnything) {
  TempDir dir("spawn-bad");
  const std::string file = dir.write("file", "x");
  const std::string nul("a\0b", 3);
  struct Case {
    std::string cwd;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string exe;
    std::string text;
    PtyError::Kind kind;
  };
  const Case cases[] = {
      {file, {}, {}, "/bin/true", "cwd is not a directory: " + file, PtyError::Kind::NotFound},
      {"/nonexistent", {}, {}, "/bin/true", "cwd is not a directory: /nonexistent", PtyError::Kind::NotFound},
      {"/", {"a", "b", nul}, {}, "/bin/true", "argument 2 contains NUL byte", PtyError::Kind::InvalidInput},
      {"/", {}, {{nul, "v"}}, "/bin/true", "environment key contains NUL byte: " + nul, PtyError::Kind::InvalidInput},
      {"/", {}, {{"K", nul}}, "/bin/true", "environment value for K contains NUL byte", PtyError::Kind::InvalidInput},
      {"/" + nul, {}, {}, "/bin/true", "cwd contains NUL byte", PtyError::Kind::InvalidInput},
      {"/", {}, {}, "/bin/" + nul, "executable contains NUL byte", PtyError::Kind::InvalidInput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto child = spawn_pty(c.exe, c.args, c.cwd, c.env, 80, 24);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().text, c.text);
    EXPECT_EQ(child.error().kind, c.kind);
  }
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // no child was started
  if (::geteuid() != 0) {
    const std::string locked = dir.path() + "/locked";
    std::filesystem::create_directory(locked);
    ::chmod(locked.c_str(), 0);
    auto child = spawn_pty("/bin/true", {}, locked, {}, 80, 24);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().os_error, EACCES);
  }
}

TEST(SpawnPty, BindsRunsToTheirTask) {
  using Env = std::map<std::string, std::string>;
  EXPECT_EQ(attempt_binding_from_env(Env{{"ORVEL_TASK_ID", "t1"}, {"ORVEL_STAGE_RUN_ID", "run-t1-7"}}),
            (TerminalAttemptBinding{"t1", "run-t1-7"}));
  EXPECT_FALSE(attempt_binding_from_env(Env{{"ORVEL_TASK_ID", "t1"}, {"ORVEL_STAGE_RUN_ID", "run-t2-7"}}));
  EXPECT_FALSE(attempt_binding_from_env(Env{{"ORVEL_TASK_ID", "T1"}, {"ORVEL_STAGE_RUN_ID", "run-T1-7"}}));
  EXPECT_FALSE(attempt_binding_from_env(Env{{"ORVEL_TASK_ID", "t1"}, {"ORVEL_STAGE_RUN_ID", "run-t1"}}));
  EXPECT_FALSE(attempt_binding_from_env(Env{{"ORVEL_TASK_ID", "t1"}}));
}

TEST(SpawnPty, ResizeKeepsTheOldSizeOnFailure) {
  auto child = spawn_pty("/bin/sh", {"-c", "read x"}, "/", {}, 80, 24);
  ASSERT_TRUE(child);
  ASSERT_TRUE(resize_pty(*child, 100, 30));
  EXPECT_EQ(child->cols, 100);
  os::Fd saved = std::move(child->master);
  child->master = os::Fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  EXPECT_FALSE(resize_pty(*child, 50, 10));
  EXPECT_EQ(child->cols, 100);
  EXPECT_EQ(child->rows, 30);
  ASSERT_TRUE(kill_child_tree(*child));
  EXPECT_EQ(wait_status(child->pid), 137);
}

// ---------------------------------------------------------------- signals and teardown

bool alive(pid_t pid) {
  const char state = proc::testing::state_of(pid);
  return state != '?' && state != 'Z';
}

TEST(ChildTeardown, KillsTheWholeTreeAndLeavesNoZombie) {
  TempDir dir("tree");
  const std::string pids = dir / "pids";
  auto child = spawn_pty("/bin/sh", {"-c", "sleep 100 & echo $! > " + pids + "; sleep 100 & echo $! >> " + pids + "; wait"},
                         "/", {}, 80, 24);
  ASSERT_TRUE(child);
  std::vector<pid_t> tree{child->pid};
  ASSERT_TRUE(wait_until([&] {
    std::ifstream in(pids);
    std::vector<pid_t> found;
    for (pid_t p; in >> p;) found.push_back(p);
    if (found.size() < 2) return false;
    tree.insert(tree.end(), found.begin(), found.end());
    return true;
  }));
  ASSERT_TRUE(kill_child_tree(*child));
  EXPECT_EQ(wait_status(child->pid), 137);
  // The grandchildren were reparented; they must be gone (or zombies of their new parent) within a second.
  EXPECT_TRUE(wait_until([&] { return !alive(tree[1]) && !alive(tree[2]); }, 1s));
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // nothing of ours left to reap
}

TEST(ChildTeardown, SignalsOnlyAProvableChild) {
  auto child = spawn_pty("/bin/sh", {"-c", "exit 0"}, "/", {}, 80, 24);
  ASSERT_TRUE(child);
  // Exited but not reaped: still provable.
  ASSERT_TRUE(wait_until([&] { return proc::testing::state_of(child->pid) == 'Z'; }));
  EXPECT_TRUE(signal_child(*child, SIGTERM));
  EXPECT_EQ(wait_status(child->pid), 0);  // reaped by someone else now
  auto refused = signal_child(*child, SIGTERM);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "session child identity is not provable; refusing to signal");
  EXPECT_EQ(refused.error().kind, SignalError::Kind::NotFound);
  EXPECT_TRUE(child->released);
  const auto record = freeze_child(*child);
  EXPECT_FALSE(record.provable);
  EXPECT_FALSE(record.group_stopped);
}

TEST(ChildTeardown, AdoptionProvesTheChildByItsTerminal) {
  auto child = spawn_pty("/bin/sh", {"-c", "read x"}, "/", {}, 80, 24);
  ASSERT_TRUE(child);
  // Once the child has made the terminal its controlling one.
  ASSERT_TRUE(wait_until([&] {
    const auto info = proc::read_process_info(child->pid);
    return info && child->tty_device && info->tdev == *child->tty_device;
  }));
  auto master = clone_master_fd(*child);
  ASSERT_TRUE(master);
  auto adopted = adopt_pty_master(std::move(*master), child->pid, std::nullopt, "/", 24, 80);
  EXPECT_EQ(adopted.identity.kind, ChildIdentity::Kind::Verified);
  auto refused = signal_child(adopted, SIGTERM);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, SignalError::Kind::PermissionDenied);
  EXPECT_EQ(refused.error().text,
            fmt::format("session child {} is adopted, so its identity cannot be pinned across                      "
                        "signal delivery; refusing to signal (teardown remains available)",
                        child->pid));
  auto low = adopt_pty_master(os::Fd(::open("/dev/null", O_RDWR | O_CLOEXEC)), 1, std::nullopt, "/", 24, 80);
  EXPECT_EQ(low.identity.kind, ChildIdentity::Kind::Unprovable);
  EXPECT_EQ(low.pid, 0);
  ASSERT_TRUE(kill_child_tree(adopted));
  EXPECT_EQ(wait_status(child->pid), 137);
}

// ---------------------------------------------------------------- reaper

ReapHandle pid_handle(pid_t pid) {
  ReapHandle h;
  h.pid = pid;
  return h;
}

// track_child, retried while the reaper's lock is busy (the thread holds it briefly).
TrackOutcome track(ChildReaper& reaper, pid_t pid, std::size_t full_at = kReaperLimit) {
  for (;;) {
    auto result = reaper.track_child(pid_handle(pid));
    if (result.outcome != TrackOutcome::Busy || reaper.counters().pending >= full_at) return result.outcome;
    std::this_thread::sleep_for(1ms);
  }
}

TEST(Reaper, TracksEachChildOnceAndReapsIt) {
  ChildReaper& reaper = child_reaper();
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  EXPECT_EQ(track(reaper, child), TrackOutcome::Tracked);
  EXPECT_EQ(track(reaper, child), TrackOutcome::Declined);
  EXPECT_EQ(reaper.track_child(pid_handle(1)).outcome, TrackOutcome::Declined);
  ::kill(child, SIGKILL);
  // The second hand-over is accepted once the first is reaped.
  run([child]() -> asio::awaitable<void> {
    const bool tracked = co_await hand_to_reaper_until_tracked(pid_handle(child));
    EXPECT_TRUE(tracked);
    // A pid below 2 can never be tracked: the wait ends at once.
    const bool zero = co_await hand_to_reaper_until_tracked(pid_handle(0));
    const bool one = co_await hand_to_reaper_until_tracked(pid_handle(1));
    EXPECT_FALSE(zero);
    EXPECT_FALSE(one);
  }());
  EXPECT_TRUE(wait_until([&] { return ::waitpid(child, nullptr, WNOHANG) == -1 && errno == ECHILD; }));
  // A pid that is no child of ours is done at the first poll.
  const auto before = reaper.counters().reaped;
  EXPECT_EQ(track(reaper, ::getppid()), TrackOutcome::Tracked);
  EXPECT_TRUE(wait_until([&] { return reaper.counters().reaped > before && reaper.counters().pending == 0; }));
}

TEST(Reaper, FullReaperAsksToComeBack) {
  auto* reaper = new ChildReaper(2);  // lives for the process, like the real one
  EXPECT_EQ(track(*reaper, ::getppid()), TrackOutcome::Tracked);
  (void)wait_until([&] { return reaper->counters().pending == 0; });
  std::vector<pid_t> children;
  for (int i = 0; i < 3; ++i) {
    const pid_t c = ::fork();
    if (c == 0) {
      ::pause();
      ::_exit(0);
    }
    children.push_back(c);
  }
  EXPECT_EQ(track(*reaper, children[0], 2), TrackOutcome::Tracked);
  EXPECT_EQ(track(*reaper, children[1], 2), TrackOutcome::Tracked);
  EXPECT_EQ(track(*reaper, children[2], 2), TrackOutcome::Busy);
  for (pid_t c : children) ::kill(c, SIGKILL);
  EXPECT_TRUE(wait_until([&] { return reaper->counters().pending == 0; }));
  ::waitpid(children[2], nullptr, 0);
}

// ---------------------------------------------------------------- lifecycle executor

TEST(LifecycleExecutor, AThrowingJobIsLoggedAndTheNextOneRuns) {
  LogCapture log;
  LifecycleExecutor& executor = lifecycle_executor();
  std::promise<void> ran;
  // The executor's thread lets go of the answer's executor after the waiting
  // coroutine has resumed: the runtime must outlive it.
  test_support::run_until_done(test_support::lasting_runtime().executor(), [&]() -> asio::awaitable<void> {
    auto [done, outcome] = async::oneshot<int>();
    LifecycleJob throwing = [done = std::move(done)]() mutable {
      throw std::runtime_error("boom");
      done.send(1);
    };
    co_await submit_until_accepted(executor, std::move(throwing));
    const auto answer = co_await outcome.recv();
    EXPECT_FALSE(answer);  // closed unanswered
    co_await submit_until_accepted(executor, [&ran] { ran.set_value(); });
  }());
  EXPECT_EQ(ran.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(log.contains("lifecycle teardown job panicked; continuing with the next job"));
}

TEST(LifecycleExecutor, RefusesAPlainSubmitWhenFull) {
  auto* executor = new LifecycleExecutor(kLifecycleLimit);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> ran{0};
  for (std::size_t i = 0; i < kLifecycleLimit; ++i) {
    // The lock may be busy for a moment while the thread takes the first job.
    auto job = LifecycleJob([released, &ran] {
      released.wait();
      ++ran;
    });
    while (auto back = executor->submit(std::move(job))) job = std::move(*back);
  }
  EXPECT_EQ(executor->load(), kLifecycleLimit);
  EXPECT_TRUE(executor->submit([] {}).has_value());
  std::promise<void> last;
  std::thread waiter([&] {
    run([&]() -> asio::awaitable<void> {
      co_await submit_until_accepted(*executor, [&last] { last.set_value(); });
    }());
  });
  release.set_value();
  EXPECT_EQ(last.get_future().wait_for(30s), std::future_status::ready);
  waiter.join();
  EXPECT_EQ(ran.load(), static_cast<int>(kLifecycleLimit));
}

// ---------------------------------------------------------------- performance records

TEST(TerminalPerf, RecordsStagesOfHalfASecondOrMore) {
  StageTracker tracker;
  const auto start = std::chrono::steady_clock::now();
  auto short_stage = tracker.begin(StageDescription{.session_id = "s1", .stage = "mirror_output"}, start);
  // The guard is finished by hand below; keep it from finishing on its own.
  auto finished = tracker.finish(short_stage.id(), start + 499ms);
  EXPECT_TRUE(finished.records.empty());
  EXPECT_EQ(finished.duration, 499ms);
  (void)short_stage.finish();
  auto long_stage = tracker.begin(StageDescription{.session_id = "s1", .stage = "pty_read", .chunk = 3, .bytes = 9},
                                  start);
  finished = tracker.finish(long_stage.id(), start + 500ms);
  ASSERT_EQ(finished.records.size(), 2u);
  EXPECT_EQ(finished.records[0].event, PerfEvent::Stall);
  EXPECT_EQ(finished.records[1].event, PerfEvent::Recovered);
  EXPECT_EQ(format_perf_record(finished.records[1], 7),
            "terminal_perf at_ms=7 component=daemon session_id=s1 stage=pty_read event=recovered duration_ms=500 "
            "chunk=3 bytes=9");
  (void)long_stage.finish();
  // A stage seen by the monitor reports "stall" once, then again after 10 s.
  auto running = tracker.begin(StageDescription{.session_id = "s2", .stage = "recovery_write"}, start);
  EXPECT_TRUE(tracker.scan(start + 400ms).empty());
  EXPECT_EQ(tracker.scan(start + 600ms).size(), 1u);
  EXPECT_TRUE(tracker.scan(start + 5s).empty());
  EXPECT_EQ(tracker.scan(start + 11s).size(), 1u);
  finished = tracker.finish(running.id(), start + 12s);
  ASSERT_EQ(finished.records.size(), 1u);
  EXPECT_EQ(finished.records[0].event, PerfEvent::Recovered);
  (void)running.finish();
  TerminalPerfRecord lag{StageDescription{.queue_available = 0, .queue_capacity = 8388608, .session_id = "s3",
                                          .stage = "attached_writer"},
                         {}, PerfEvent::Lag};
  EXPECT_EQ(format_perf_record(lag, 1),
            "terminal_perf at_ms=1 component=daemon session_id=s3 stage=attached_writer event=lag duration_ms=0 "
            "chunk=0 bytes=0 queue_available=0 queue_capacity=8388608");
}

TEST(TestPause, ReadsOnlyPlainMilliseconds) {
  const char* var = "ORVEL_SESSION_TEST_PAUSE";
  for (const char* value : {"0", "+", "-5", "abc", "", "12x", "99999999999999999999999"}) {
    ::setenv(var, value, 1);
    EXPECT_FALSE(test_pause_duration(var)) << value;
  }
  ::setenv(var, "+250", 1);
  EXPECT_EQ(test_pause_duration(var), 250ms);
  ::unsetenv(var);
  EXPECT_FALSE(test_pause_duration(var));
}

}  // namespace
}  // namespace orvel::daemon::session
