// Many handoffs in a row (A -> B -> C -> ...) of one session whose child
// writes a numbered line every millisecond, a client attaching to each daemon:
// what the clients saw, plus the last daemon's snapshot, holds every line once
// and in order; the child keeps its pid; no daemon holds more descriptors than
// the one before it. Each handoff's duration is printed.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/protocol/protocol.h"
#include "repaint-serializer/repaint.h"
#include "testing/daemon_harness.h"
#include "testing/files.h"
#include "testing/rounds.h"
#include "testing/wait.h"
#include "vt/terminal.h"

namespace orvel::daemon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::DaemonClient;
using test_support::DaemonHarness;

// The numbered lines of a snapshot's screen and history, in order, and the text
// before the cursor on its row: a line still being printed (the snapshot may
// fall in the middle of one), which the output after it completes.
struct SnapshotLines {
  std::vector<long> numbers;
  std::string partial;
};

SnapshotLines snapshot_numbers(const TerminalSnapshot& s) {
  auto terminal = *vt::Terminal::create(s.cols, s.rows, 64u << 20);
  repaint::restore_repaint(terminal, s.vt, s.cursor_row, s.cursor_col, s.cursor_visible);
  SnapshotLines out;
  vt::RowBuffer row;
  const auto total = *terminal.total_rows(vt::ScreenKind::Primary);
  const std::uint64_t cursor = total - terminal.rows() + s.cursor_row;
  for (std::uint64_t i = 0; i < total; ++i) {
    EXPECT_TRUE(terminal.read_row(vt::ScreenKind::Primary, i, row));
    std::string text = row.utf8();
    while (!text.empty() && text.back() == ' ') text.pop_back();
    if (i == cursor && s.cursor_col > 0) {
      out.partial = text.substr(0, s.cursor_col);
      continue;
    }
    if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      out.numbers.push_back(std::stol(text));
    }
  }
  return out;
}

// Whole numbered lines of an output text, in order: each ended by a line feed
// (a carriage return before it dropped).
std::vector<long> output_numbers(const std::string& text) {
  std::vector<long> out;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && std::all_of(line.begin(), line.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      out.push_back(std::stol(line));
    }
  }
  return out;
}

// One client attached to one daemon until that daemon goes.
struct Attached {
  SnapshotLines snapshot;
  std::string output;
  std::thread reader;
};

std::unique_ptr<Attached> attach(const DaemonHarness& daemon) {
  auto a = std::make_unique<Attached>();
  auto client = std::make_shared<DaemonClient>(daemon.connect());
  client->send(R"({"type":"AttachSnapshot","session_id":"s1","emulate_terminal":false})");
  for (;;) {
    auto line = client->read_line(30s);
    if (!line) {
      ADD_FAILURE() << "no snapshot";
      return a;
    }
    auto e = json_deserialize_event(*line);
    if (!e) continue;
    if (const auto* s = std::get_if<Event::Snapshot>(&e->value)) {
      a->snapshot = snapshot_numbers(s->snapshot);
      break;
    }
  }
  a->reader = std::thread([client, raw = a.get()] {
    // Until the daemon ends the connection (it exits after its handoff).
    while (auto line = client->read_line(120s)) {
      auto e = json_deserialize_event(*line);
      if (!e) continue;
      if (const auto* o = std::get_if<Event::Output>(&e->value)) raw->output.append(o->data.begin(), o->data.end());
    }
  });
  return a;
}

std::size_t descriptors_of(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

std::optional<std::uint32_t> child_pid(const DaemonHarness& daemon) {
  auto c = daemon.connect();
  c.send(R"({"type":"List"})");
  auto e = json_deserialize_event(c.read_line().value_or(""));
  if (!e) return std::nullopt;
  if (const auto* list = std::get_if<Event::SessionList>(&e->value)) {
    for (const auto& s : list->sessions) {
      if (s.session_id == "s1") return s.pid;
    }
  }
  return std::nullopt;
}

// A hundred handoffs, twenty under the sanitizers (each takes seconds there).
int rounds() { return test_support::rounds(100, 20, "ORVEL_HANDOFF_ROUNDS"); }

// Appends `next` to the lines seen so far: it must continue them without a gap
// (it may repeat lines already seen only as a prefix it overlaps with).
void extend(std::vector<long>& seen, const std::vector<long>& next, const std::string& what) {
  if (next.empty()) return;
  for (std::size_t i = 1; i < next.size(); ++i) {
    ASSERT_EQ(next[i], next[i - 1] + 1) << what << ": a line lost or repeated after " << next[i - 1];
  }
  const long last = seen.empty() ? next.front() - 1 : seen.back();
  ASSERT_LE(next.front(), last + 1) << what << ": lines " << last + 1 << " to " << next.front() - 1 << " lost";
  for (long n : next) {
    if (n > last) seen.push_back(n);
  }
}

TEST(HandoffReliability, ManyHandoffsOfAStreamingSessionLoseNothing) {
  // The directories outlive every daemon of the chain.
  test_support::TempDir dirs("orvel-handoff-chain");
  ASSERT_EQ(::mkdir((dirs / "run").c_str(), 0700), 0);
  DaemonHarness::Options options;
  options.daemon_dir = dirs / "daemon";
  options.runtime_dir = dirs / "run";
  std::vector<std::unique_ptr<DaemonHarness>> daemons;
  daemons.push_back(std::make_unique<DaemonHarness>(options));
  options.wait_until_serving = false;
  Command::Spawn spawn;
  spawn.session_id = "s1";
  spawn.executable = "/usr/bin/perl";
  spawn.args = {"-e", "$| = 1; for ($i = 1; ; $i++) { print \"$i\\n\"; select(undef, undef, undef, 0.001) }"};
  spawn.cwd = "/tmp";
  // Narrow enough to keep a full history's snapshots small (each handoff and
  // each attach serialises all of it), wide enough for any line number.
  spawn.cols = 16;
  spawn.rows = 24;
  {
    auto c = daemons.back()->connect();
    c.send(command_to_json_string(Command{std::move(spawn)}));
    ASSERT_EQ(c.read_line(), R"({"type":"SessionCreated","session_id":"s1"})");
  }
  const auto pid = child_pid(*daemons.back());
  ASSERT_TRUE(pid);

  std::vector<long> seen;
  std::vector<double> durations_ms;
  std::vector<std::size_t> descriptor_counts;
  for (int round = 0; round < rounds(); ++round) {
    SCOPED_TRACE(fmt::format("handoff {}", round + 1));
    DaemonHarness& old = *daemons.back();
    auto attached = attach(old);
    ASSERT_NO_FATAL_FAILURE(extend(seen, attached->snapshot.numbers, "snapshot"));
    // Connections just closed (the harness's probe, the List above) may still
    // hold their descriptors for a moment: a leak is what stays.
    std::size_t count = descriptors_of(old.pid());
    if (descriptor_counts.size() >= 2) {
      test_support::wait_for([&] { return (count = descriptors_of(old.pid())) <= descriptor_counts[1]; }, 10s, 10ms);
    }
    descriptor_counts.push_back(count);

    const auto start = Clock::now();
    daemons.push_back(std::make_unique<DaemonHarness>(options));
    if (!daemons.back()->wait_serving(60s)) {
      const auto status = daemons.back()->wait_exit(0ms);
      const std::string audit = old.audit_text();
      attached->reader.detach();
      FAIL() << "successor not serving; exit " << (status ? std::to_string(*status) : "none") << "\nstderr:\n"
             << daemons.back()->stderr_text() << "\naudit tail:\n"
             << audit.substr(audit.size() - std::min<std::size_t>(audit.size(), 3000));
    }
    durations_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (old.wait_exit(60s) != 0) {
      attached->reader.detach();
      FAIL() << "old daemon did not exit 0:\n" << old.stderr_text();
    }
    attached->reader.join();
    ASSERT_NO_FATAL_FAILURE(extend(seen, output_numbers(attached->snapshot.partial + attached->output), "output"));
    ASSERT_EQ(child_pid(*daemons.back()), pid);
    daemons.erase(daemons.begin());  // the old daemon has exited; its directory is shared
  }
  auto last = attach(*daemons.back());
  ASSERT_NO_FATAL_FAILURE(extend(seen, last->snapshot.numbers, "final snapshot"));
  daemons.back()->signal(SIGTERM);
  last->reader.join();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), 1);

  // Generation after generation, the same descriptors (the first daemon
  // spawned the session itself, the others adopted it).
  for (std::size_t i = 2; i < descriptor_counts.size(); ++i) {
    EXPECT_LE(descriptor_counts[i], descriptor_counts[1]) << "daemon " << i + 1 << " holds more descriptors";
  }
  std::string table = "handoff  duration_ms  descriptors_of_old\n";
  for (std::size_t i = 0; i < durations_ms.size(); ++i) {
    table += fmt::format("{:7}  {:11.1f}  {:18}\n", i + 1, durations_ms[i], descriptor_counts[i]);
  }
  std::sort(durations_ms.begin(), durations_ms.end());
  table += fmt::format("lines {}; duration min {:.1f} median {:.1f} max {:.1f} ms\n", seen.back(), durations_ms.front(),
                       durations_ms[durations_ms.size() / 2], durations_ms.back());
  std::fputs(table.c_str(), stdout);
}

}  // namespace
}  // namespace orvel::daemon
