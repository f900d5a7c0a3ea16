// PTY sessions of the real daemon against tmux, and the daemon's memory. The
// daemon runs with its recovery sidecar, as users run it, and its CPU counts
// the sidecar's.
//
// BM_CatThroughDaemonVsTmux/C: the same child (`cat` of 200 MB of real
// terminal output, the emulator corpora concatenated, then a title sentinel)
// runs once as a daemon session and once in a detached 80 x 24 tmux pane, in
// the same iteration, with C clients following it (0 or 1: a daemon connection
// attached with AttachSnapshot, a `tmux -C attach` client). The child waits
// until told to go; the daemon's time ends at the session's Exit (its output
// task read the PTY to its end), tmux's when the child has signalled a tmux
// channel after its output and the pane shows the sentinel title. speedup =
// tmux seconds / daemon seconds; cpu_ms_per_mb is the server's CPU time (user
// and system; the daemon's with its sidecar, tmux's server process) per MiB
// of output; cpu_advantage = tmux's / the daemon's.
//
// BM_KeystrokeEchoVsTmux/B: one client types into a `cat` on a raw terminal
// (each key comes back as the program's echo), daemon and tmux taking turns
// key by key, with B other sessions printing all along (0: an idle machine).
// Daemon: Input lines on an attached connection, until the Output line of the
// echo; tmux: as a person types, the key's byte into a `tmux attach` client on
// a terminal, until the key is drawn (tmux_*), and, beside it, `send-keys` on a
// control-mode client, until the %output line (tmux_control_*: a command parsed
// a key). p50/p99 of each in milliseconds.
//
// BM_TypingWhileAgentsPrint/B: the same echo with B sessions printing as agents
// do, the two servers taking turns by runs (see its section).
//
// BM_EchoBesideFloods/S: the echo beside three `yes` floods on its own event
// loop (S = 1) or on others (S = 0).
//
// BM_IdleSessionsResidentMemory: 50 sessions of 80 x 24 whose scrollback was
// filled past its budget, then idle; the daemon's resident memory.
//
// ORVEL_SESSION_BENCH_MB sets the output of the cat runs (default 200),
// ORVEL_KEYSTROKES the keys typed into each (default 2000).
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/protocol/protocol.h"
#include "os/line_buffer.h"
#include "testing/daemon_harness.h"
#include "testing/daemon_commands.h"
#include "testing/files.h"
#include "testing/piped_child.h"

namespace {

namespace fs = std::filesystem;
using orvel::daemon::Command;
using orvel::test_support::DaemonClient;
using orvel::test_support::DaemonHarness;
using orvel::test_support::PipedChild;
using orvel::test_support::run_quietly;
using orvel::test_support::spawn_line;
using orvel::test_support::start_piped;
using orvel::test_support::TempDir;
using Clock = std::chrono::steady_clock;

constexpr const char* kSentinel = "orvel-bench-done";

std::size_t output_bytes() {
  const char* mb = std::getenv("ORVEL_SESSION_BENCH_MB");
  const std::size_t n = mb ? std::strtoull(mb, nullptr, 10) : 0;
  return (n > 0 ? n : 200) * 1024 * 1024;
}

TempDir& work_dir() {
  static TempDir dir("orvel-session-bench");
  return dir;
}

// The corpora of the emulator's tests, concatenated and repeated.
const std::string& output_file() {
  static const std::string path = orvel::test_support::write_vt_corpus_file(work_dir() / "output.bin", output_bytes());
  return path;
}

double load_average() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

// Fields 4 (ppid), 14 (utime) and 15 (stime) of /proc/<pid>/stat.
struct StatFields {
  pid_t ppid = 0;
  std::uint64_t ticks = 0;
};
std::optional<StatFields> stat_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  if (text.empty()) return std::nullopt;
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string f;
  StatFields out;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 4) out.ppid = static_cast<pid_t>(std::stol(f));
    if (i == 14 || i == 15) out.ticks += std::stoull(f);
  }
  return out;
}

std::uint64_t cpu_ticks(pid_t pid) { return stat_of(pid).value_or(StatFields{}).ticks; }

// The daemon and its recovery service: its children that are our own
// programs. The sessions' programs are children too, and tmux's server is
// counted without its panes' programs.
std::vector<pid_t> daemon_processes(pid_t daemon) {
  std::vector<pid_t> out{daemon};
  if (DIR* dir = ::opendir("/proc")) {
    while (const dirent* entry = ::readdir(dir)) {
      const pid_t other = static_cast<pid_t>(std::atol(entry->d_name));
      if (other <= 0) continue;
      const auto s = stat_of(other);
      if (!s || s->ppid != daemon) continue;
      std::string comm;
      std::getline(std::ifstream("/proc/" + std::to_string(other) + "/comm"), comm);
      if (comm.starts_with("orvel-")) out.push_back(other);
    }
    ::closedir(dir);
  }
  return out;
}

std::uint64_t cpu_ticks(const std::vector<pid_t>& pids) {
  std::uint64_t ticks = 0;
  for (const pid_t pid : pids) ticks += cpu_ticks(pid);
  return ticks;
}

// Context switches (voluntary and not) of every thread of the processes.
std::uint64_t context_switches(const std::vector<pid_t>& pids) {
  std::uint64_t n = 0;
  for (const pid_t pid : pids) {
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(tasks, ec)) {
      std::ifstream in(task.path() / "status");
      for (std::string line; std::getline(in, line);) {
        if (line.find("ctxt_switches:") != std::string::npos) {
          n += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
        }
      }
    }
  }
  return n;
}

double ticks_to_seconds(std::uint64_t ticks) {
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A thread that reads a descriptor to its end, dropping what it reads.
class Drain {
 public:
  explicit Drain(int fd) : thread_([fd] {
    std::vector<char> buffer(1 << 16);
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
  }) {}
  ~Drain() { thread_.join(); }

 private:
  std::thread thread_;
};

// One line of a descriptor, within a time-out.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  std::optional<std::string> next(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    for (;;) {
      if (auto piece = lines_.next()) return std::get<std::string>(std::move(*piece));
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      lines_.feed(std::string_view(chunk, static_cast<std::size_t>(n)));
    }
  }
  // Lines until one starts with `start`.
  bool until(std::string_view start) {
    while (auto line = next()) {
      if (line->starts_with(start)) return true;
    }
    return false;
  }

 private:
  int fd_;
  // No line of tmux's or the daemon's comes near this; a longer one comes in pieces.
  orvel::os::LineBuffer lines_{std::size_t{64} << 20, orvel::os::LineBuffer::Overlong::Split};
};

// tmux on a socket of its own, without a configuration file.
class Tmux {
 public:
  explicit Tmux(const std::string& name) : socket_(work_dir() / name) {}
  ~Tmux() { (void)run({"kill-server"}); }
  std::vector<std::string> args(std::vector<std::string> more) const {
    std::vector<std::string> all{"tmux", "-S", socket_, "-f", "/dev/null"};
    all.insert(all.end(), more.begin(), more.end());
    return all;
  }
  int run(std::vector<std::string> more) const { return run_quietly(args(std::move(more))); }
  std::string shell_args() const { return "tmux -S " + socket_ + " -f /dev/null"; }
  pid_t server_pid() const {
    PipedChild c = start_piped(args({"display", "-p", "#{pid}"}));
    ::close(c.in);
    c.in = -1;
    LineReader r(c.out);
    const auto line = r.next();
    orvel::test_support::finish_piped(c);
    return line ? static_cast<pid_t>(std::atol(line->c_str())) : -1;
  }
  std::string pane_title(const std::string& session) const {
    PipedChild c = start_piped(args({"display", "-p", "-t", session, "#{pane_title}"}));
    ::close(c.in);
    c.in = -1;
    LineReader r(c.out);
    const auto line = r.next();
    orvel::test_support::finish_piped(c);
    return line.value_or("");
  }
  // A control-mode client of the session, once attached.
  PipedChild attach(const std::string& session) const {
    PipedChild c = start_piped(args({"-C", "attach", "-t", session}));
    LineReader r(c.out);
    (void)r.until("%session-changed");
    return c;
  }

 private:
  std::string socket_;
};

// ---------------------------------------------------------------- cat through

struct CatRun {
  double seconds = -1;
  double cpu_seconds = 0;
};

// The child waits for a line (daemon) or a tmux channel, then prints.
std::string cat_script() { return "cat " + output_file() + "; printf '\\033]2;" + kSentinel + "\\007'"; }

CatRun daemon_cat(DaemonHarness& daemon, int clients, int round) {
  auto subscriber = daemon.connect();
  subscriber.send(R"({"type":"Subscribe"})");
  (void)subscriber.read_line();
  auto control = daemon.connect();
  const std::string id = "cat" + std::to_string(round);
  control.send(spawn_line(id, "read x; " + cat_script()));
  (void)control.read_line();
  std::vector<DaemonClient> followers;
  std::vector<std::unique_ptr<Drain>> drains;
  for (int i = 0; i < clients; ++i) {
    followers.push_back(daemon.connect());
    followers.back().send(R"({"type":"AttachSnapshot","session_id":")" + id + R"(","emulate_terminal":false})");
    (void)followers.back().read_line();
  }
  for (auto& f : followers) drains.push_back(std::make_unique<Drain>(f.fd()));
  CatRun run;
  const auto server = daemon_processes(daemon.pid());
  const std::uint64_t ticks = cpu_ticks(server);
  const auto start = Clock::now();
  control.send(orvel::test_support::input_line(id, "\r"));
  for (;;) {
    auto line = subscriber.read_line(std::chrono::minutes(10));
    if (!line) return run;
    if (line->find(R"("type":"Exit")") != std::string::npos && line->find(id) != std::string::npos) break;
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.cpu_seconds = ticks_to_seconds(cpu_ticks(server) - ticks);
  for (auto& f : followers) ::shutdown(f.fd(), SHUT_RDWR);
  drains.clear();
  return run;
}

CatRun tmux_cat(int clients, int round) {
  Tmux tmux("tmux-" + std::to_string(round));
  const std::string go = "go" + std::to_string(round), done = "done" + std::to_string(round);
  const std::string script = tmux.shell_args() + " wait-for " + go + "; " + cat_script() + "; " + tmux.shell_args() +
                             " wait-for -S " + done + "; sleep 600";
  CatRun run;
  if (tmux.run({"new-session", "-d", "-x", "80", "-y", "24", "-s", "bench", script}) != 0) return run;
  const pid_t server = tmux.server_pid();
  std::vector<PipedChild> followers;
  std::vector<std::unique_ptr<Drain>> drains;
  for (int i = 0; i < clients; ++i) followers.push_back(tmux.attach("bench"));
  for (auto& f : followers) drains.push_back(std::make_unique<Drain>(f.out));
  const std::uint64_t ticks = cpu_ticks(server);
  const auto start = Clock::now();
  (void)tmux.run({"wait-for", "-S", go});
  (void)tmux.run({"wait-for", done});
  // tmux has read all but what the terminal still holds.
  while (tmux.pane_title("bench") != kSentinel) {
    if (std::chrono::duration<double>(Clock::now() - start).count() > 600) return run;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.cpu_seconds = ticks_to_seconds(cpu_ticks(server) - ticks);
  (void)tmux.run({"kill-server"});
  drains.clear();
  for (auto& f : followers) orvel::test_support::finish_piped(f);
  return run;
}

void BM_CatThroughDaemonVsTmux(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  (void)output_file();
  DaemonHarness daemon(orvel::test_support::with_recovery_sidecar());
  static int round = 0;
  const double mb = static_cast<double>(output_bytes()) / (1 << 20);
  for (auto _ : state) {
    ++round;
    const double load = load_average();
    CatRun d, t;
    if (round % 2 == 1) {
      d = daemon_cat(daemon, clients, round);
      t = tmux_cat(clients, round);
    } else {
      t = tmux_cat(clients, round);
      d = daemon_cat(daemon, clients, round);
    }
    if (d.seconds < 0 || t.seconds < 0) {
      state.SkipWithError("a run did not finish");
      return;
    }
    state.SetIterationTime(d.seconds);
    state.counters["daemon_s"] = d.seconds;
    state.counters["tmux_s"] = t.seconds;
    state.counters["speedup"] = t.seconds / d.seconds;
    state.counters["daemon_cpu_ms_per_mb"] = d.cpu_seconds * 1000 / mb;
    state.counters["tmux_cpu_ms_per_mb"] = t.cpu_seconds * 1000 / mb;
    state.counters["cpu_advantage"] = t.cpu_seconds / std::max(d.cpu_seconds, 0.01);
    state.counters["load"] = (load + load_average()) / 2;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * output_bytes()));
}
BENCHMARK(BM_CatThroughDaemonVsTmux)->Arg(0)->Arg(1)->Iterations(2)->UseManualTime()->Unit(benchmark::kSecond);

// ---------------------------------------------------------------- keystroke echo

constexpr const char* kEchoScript = "stty raw -echo; exec cat";

// Other sessions printing all along: 16 KiB of the output every 50 ms each, from
// one process per session (a shell loop would start two processes a turn).
std::string busy_script() {
  return "exec perl -e 'open(F, q(<), q(" + output_file() +
         ")); read(F, $b, 16384); $| = 1; while (1) { print $b; select(undef, undef, undef, 0.05) }'";
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Spawns the `busy` sessions (id, script) and the echoing "keys", and
// attaches a client that types into it.
DaemonClient start_typing(const DaemonHarness& daemon, const std::vector<std::pair<std::string, std::string>>& busy) {
  auto control = daemon.connect();
  for (const auto& [id, script] : busy) {
    control.send(spawn_line(id, script));
    (void)control.read_line();
  }
  control.send(spawn_line("keys", kEchoScript));
  (void)control.read_line();
  auto typist = daemon.connect();
  typist.send(R"({"type":"AttachSnapshot","session_id":"keys","emulate_terminal":false})");
  (void)typist.read_line();
  return typist;
}

// The k-th key typed into "keys": milliseconds until its echo, nothing when
// the connection ended first.
std::optional<double> type_key(DaemonClient& typist, int k) {
  const char key = static_cast<char>('a' + k % 26);
  const auto start = Clock::now();
  typist.send(R"({"type":"Input","session_id":"keys","data":[)" + std::to_string(key) + "]}");
  while (const auto line = typist.read_line()) {
    if (line->starts_with(R"({"type":"Output")")) {
      return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
  }
  return std::nullopt;
}

// What a terminal's output draws, its escape sequences (CSI, OSC and the other
// strings, charset designations) left out; the state carries from one read to
// the next.
class DrawnText {
 public:
  // Whether `key` is drawn in these bytes.
  bool draws(std::string_view bytes, char key) {
    bool found = false;
    for (const char c : bytes) {
      const auto b = static_cast<unsigned char>(c);
      switch (state_) {
        case State::Ground:
          if (b == 0x1b) state_ = State::Escape;
          else if (c == key) found = true;
          break;
        case State::Escape:
          if (b >= 0x20 && b <= 0x2f) break;  // intermediates, then the final byte
          state_ = c == '[' ? State::Csi : std::string_view("]P_^X").find(c) != std::string_view::npos ? State::String
                                                                                                      : State::Ground;
          break;
        case State::Csi:
          if (b >= 0x40 && b <= 0x7e) state_ = State::Ground;
          break;
        case State::String:
          if (b == 0x07) state_ = State::Ground;
          else if (b == 0x1b) state_ = State::StringEscape;
          break;
        case State::StringEscape:
          state_ = c == '\\' ? State::Ground : State::String;
          break;
      }
    }
    return found;
  }

 private:
  enum class State { Ground, Escape, Csi, String, StringEscape };
  State state_ = State::Ground;
};

// A person typing into tmux: a `tmux attach` client on a terminal of its own
// (no status line, so nothing but the echo is drawn), each key written to the
// terminal's master as its byte, until the client has drawn it there.
class AttachedTmuxTypist {
 public:
  AttachedTmuxTypist(const Tmux& tmux, const std::string& session)
      : client_(orvel::test_support::start_on_terminal(tmux.args({"attach", "-t", session}), 80, 24)) {}
  ~AttachedTmuxTypist() {
    if (client_.pid > 0) ::kill(client_.pid, SIGTERM);
    orvel::test_support::finish_piped(client_);
  }
  AttachedTmuxTypist(const AttachedTmuxTypist&) = delete;
  AttachedTmuxTypist& operator=(const AttachedTmuxTypist&) = delete;

  pid_t pid() const { return client_.pid; }

  // Reads what the client draws until it is quiet for `quiet_ms` (0: what has come).
  void drain(int quiet_ms) {
    char buffer[65536];
    pollfd ready{client_.out, POLLIN, 0};
    ssize_t n = 0;
    while (::poll(&ready, 1, quiet_ms) == 1 && (n = ::read(client_.out, buffer, sizeof buffer)) > 0) {
      (void)drawn_.draws(std::string_view(buffer, static_cast<std::size_t>(n)), '\0');
    }
  }

  // Milliseconds until `key` is drawn; nothing when the client ended or took 30 s.
  std::optional<double> type_key(char key) {
    drain(0);
    const auto start = Clock::now();
    if (::write(client_.in, &key, 1) != 1) return std::nullopt;
    for (;;) {
      pollfd ready{client_.out, POLLIN, 0};
      char buffer[4096];
      ssize_t n = 0;
      if (::poll(&ready, 1, 30000) != 1 || (n = ::read(client_.out, buffer, sizeof buffer)) <= 0) return std::nullopt;
      if (drawn_.draws(std::string_view(buffer, static_cast<std::size_t>(n)), key)) break;
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }

 private:
  PipedChild client_;
  DrawnText drawn_;
};

// tmux typed into by a control-mode client: a `send-keys` command a key, until
// the pane's %output line. Not how a person types: every key is a command that
// tmux parses and runs.
std::optional<double> send_key_by_command(PipedChild& control, LineReader& lines, const std::string& session,
                                          char key) {
  const auto start = Clock::now();
  const std::string command = "send-keys -t " + session + " -l " + key + "\n";
  if (::write(control.in, command.data(), command.size()) != static_cast<ssize_t>(command.size()) ||
      !lines.until("%output ")) {
    return std::nullopt;
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// n sessions named prefix0.. running `script`.
std::vector<std::pair<std::string, std::string>> sessions(const std::string& prefix, int n, const std::string& script) {
  std::vector<std::pair<std::string, std::string>> out;
  for (int i = 0; i < n; ++i) out.emplace_back(prefix + std::to_string(i), script);
  return out;
}

void BM_KeystrokeEchoVsTmux(benchmark::State& state) {
  const int busy = static_cast<int>(state.range(0));
  const char* keys_text = std::getenv("ORVEL_KEYSTROKES");
  const int kKeys = keys_text ? std::max(1, std::atoi(keys_text)) : 2000;
  (void)output_file();
  for (auto _ : state) {
    const double load = load_average();
    DaemonHarness daemon(orvel::test_support::with_recovery_sidecar());
    auto typist = start_typing(daemon, sessions("busy", busy, busy_script()));

    Tmux tmux("tmux-keys");
    // One `cat` for the attached client and one for the control client: each
    // client's echo shows in its own pane only.
    (void)tmux.run({"new-session", "-d", "-x", "80", "-y", "24", "-s", "keys", kEchoScript});
    (void)tmux.run({"set", "-g", "status", "off"});
    (void)tmux.run({"new-session", "-d", "-x", "80", "-y", "24", "-s", "keys-control", kEchoScript});
    for (int i = 0; i < busy; ++i) {
      (void)tmux.run({"new-session", "-d", "-x", "80", "-y", "24", "-s", "busy" + std::to_string(i), busy_script()});
    }
    AttachedTmuxTypist tmux_typist(tmux, "keys");
    PipedChild control = tmux.attach("keys-control");
    LineReader control_lines(control.out);
    tmux_typist.drain(1000);  // attached and drawn, both terminals in raw mode

    std::vector<double> daemon_ms, tmux_ms, control_ms;
    bool lost = false;
    for (int k = 0; k < kKeys && !lost; ++k) {
      const char key = static_cast<char>('a' + k % 26);
      const auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); };
      const auto ms = type_key(typist, k);
      pause();
      const auto attached = tmux_typist.type_key(key);
      pause();
      const auto by_command = send_key_by_command(control, control_lines, "keys-control", key);
      pause();
      if (!ms || !attached || !by_command) {
        lost = true;
        break;
      }
      daemon_ms.push_back(ms.value_or(0));
      tmux_ms.push_back(attached.value_or(0));
      control_ms.push_back(by_command.value_or(0));
    }
    orvel::test_support::finish_piped(control);
    daemon.signal(SIGTERM);
    (void)daemon.wait_exit();
    if (lost) {
      state.SkipWithError("an echo did not come back");
      return;
    }
    state.SetIterationTime(percentile(daemon_ms, 0.5) / 1000);
    state.counters["daemon_p50_ms"] = percentile(daemon_ms, 0.5);
    state.counters["daemon_p99_ms"] = percentile(daemon_ms, 0.99);
    state.counters["tmux_p50_ms"] = percentile(tmux_ms, 0.5);
    state.counters["tmux_p99_ms"] = percentile(tmux_ms, 0.99);
    state.counters["tmux_control_p50_ms"] = percentile(control_ms, 0.5);
    state.counters["tmux_control_p99_ms"] = percentile(control_ms, 0.99);
    state.counters["load"] = (load + load_average()) / 2;
  }
}
BENCHMARK(BM_KeystrokeEchoVsTmux)->Arg(0)->Arg(50)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- typing while agents print

// BM_TypingWhileAgentsPrint/B: keystroke echo into `cat` on a raw terminal
// while B other sessions print 4,000 bytes every 100 ms each, from a shell loop
// a session (a `cat` and a `sleep` a turn, as a naive agent harness prints:
// the process starts load the machine much as agents do). Unlike
// BM_KeystrokeEchoVsTmux the servers take turns by runs, each alone on the
// machine with its printers: daemon, tmux, daemon, ... (ORVEL_TYPING_ROUNDS
// rounds, default 3, of ORVEL_KEYSTROKES keys, default 400, a key every 10 ms).
// The daemon is typed into as the desktop does (AttachSnapshot, then an Input
// line a key, until the Output line of the echo); tmux as a person does,
// through a `tmux attach` client on a terminal, until the key is drawn.
// p50/p90/p99 of each server over its rounds, in milliseconds; the server's
// CPU (cores: the daemon with its recovery service, tmux's server) and its
// context switches a key (every thread; with printers, theirs count too); the
// load average of each run goes to standard error, its mean to `load`.

// The first 4,000 bytes of the emulator's corpora.
std::string printer_chunk_file() {
  static const std::string path = [] {
    std::string p = orvel::test_support::write_vt_corpus_file(work_dir() / "chunk.bin", 4000);
    std::filesystem::resize_file(p, 4000);
    return p;
  }();
  return path;
}

std::string printer_script() { return "while :; do cat " + printer_chunk_file() + "; sleep 0.1; done"; }

struct TypingRun {
  std::vector<double> ms;
  double load = 0;
  double cpu = 0;  // the server's CPU seconds a second while keys were typed
  double switches_per_key = 0;
  bool lost = false;
};

constexpr auto kKeyPause = std::chrono::milliseconds(10);

// Types `keys` keys with `type` (milliseconds, or nothing when an echo was lost)
// while measuring the server `processes`.
template <typename Type>
TypingRun typing_run(const std::vector<pid_t>& processes, int keys, Type type) {
  TypingRun run;
  const double load = load_average();
  const std::uint64_t ticks = cpu_ticks(processes);
  const std::uint64_t switches = context_switches(processes);
  const auto began = Clock::now();
  for (int k = 0; k < keys && !run.lost; ++k) {
    if (const auto ms = type(static_cast<char>('a' + k % 26))) {
      run.ms.push_back(*ms);
    } else {
      run.lost = true;
    }
    std::this_thread::sleep_for(kKeyPause);
  }
  run.load = (load + load_average()) / 2;
  run.cpu = ticks_to_seconds(cpu_ticks(processes) - ticks) / std::chrono::duration<double>(Clock::now() - began).count();
  run.switches_per_key = static_cast<double>(context_switches(processes) - switches) / std::max(1, keys);
  return run;
}

TypingRun daemon_typing(int busy, int keys) {
  DaemonHarness daemon(orvel::test_support::with_recovery_sidecar());
  auto typist = start_typing(daemon, sessions("busy", busy, printer_script()));
  std::this_thread::sleep_for(std::chrono::seconds(2));  // raw mode, printers under way
  int k = 0;
  TypingRun run = typing_run(daemon_processes(daemon.pid()), keys, [&](char) { return type_key(typist, k++); });
  daemon.signal(SIGTERM);
  (void)daemon.wait_exit();
  return run;
}

TypingRun tmux_typing(int busy, int keys) {
  Tmux tmux("tmux-typing");
  (void)tmux.run({"new-session", "-d", "-x", "80", "-y", "24", "-s", "keys", kEchoScript});
  (void)tmux.run({"set", "-g", "status", "off"});
  for (int i = 0; i < busy; ++i) {
    (void)tmux.run({"new-session", "-d", "-x", "80", "-y", "24", "-s", "busy" + std::to_string(i), printer_script()});
  }
  const pid_t server = tmux.server_pid();
  TypingRun run;
  {
    AttachedTmuxTypist typist(tmux, "keys");
    typist.drain(2000);  // attached and drawn, raw mode, printers under way
    run = typing_run({server}, keys, [&](char key) { return typist.type_key(key); });
  }
  // Gone before the next run starts: a server still ending its panes would load it.
  (void)tmux.run({"kill-server"});
  for (int i = 0; i < 500 && ::kill(server, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (::kill(server, 0) == 0) ::kill(server, SIGKILL);
  return run;
}

void BM_TypingWhileAgentsPrint(benchmark::State& state) {
  const int busy = static_cast<int>(state.range(0));
  const char* keys_text = std::getenv("ORVEL_KEYSTROKES");
  const int keys = keys_text ? std::max(1, std::atoi(keys_text)) : 400;
  const char* rounds_text = std::getenv("ORVEL_TYPING_ROUNDS");
  const int rounds = rounds_text ? std::max(1, std::atoi(rounds_text)) : 3;
  (void)printer_chunk_file();
  for (auto _ : state) {
    std::vector<TypingRun> daemon_runs, tmux_runs;
    for (int r = 0; r < rounds; ++r) {
      const TypingRun d = daemon_typing(busy, keys);
      const TypingRun t = tmux_typing(busy, keys);
      if (d.lost || t.lost) {
        state.SkipWithError("an echo did not come back");
        return;
      }
      std::fprintf(stderr, "round %d: daemon p50 %.2f p90 %.2f p99 %.2f ms (load %.1f, cpu %.2f, %.1f switches a key); "
                   "tmux p50 %.2f p90 %.2f p99 %.2f ms (load %.1f, cpu %.2f, %.1f switches a key)\n",
                   r + 1, percentile(d.ms, 0.5), percentile(d.ms, 0.9), percentile(d.ms, 0.99), d.load, d.cpu,
                   d.switches_per_key, percentile(t.ms, 0.5), percentile(t.ms, 0.9), percentile(t.ms, 0.99), t.load,
                   t.cpu, t.switches_per_key);
      daemon_runs.push_back(d);
      tmux_runs.push_back(t);
    }
    double load = 0;
    for (const auto& [name, runs] : {std::pair{"daemon", &daemon_runs}, std::pair{"tmux", &tmux_runs}}) {
      std::vector<double> ms;
      double cpu = 0, switches = 0;
      for (const TypingRun& run : *runs) {
        ms.insert(ms.end(), run.ms.begin(), run.ms.end());
        cpu += run.cpu / rounds;
        switches += run.switches_per_key / rounds;
        load += run.load / (2 * rounds);
      }
      if (std::string_view(name) == "daemon") state.SetIterationTime(percentile(ms, 0.5) / 1000);
      state.counters[std::string(name) + "_p50_ms"] = percentile(ms, 0.5);
      state.counters[std::string(name) + "_p90_ms"] = percentile(ms, 0.9);
      state.counters[std::string(name) + "_p99_ms"] = percentile(ms, 0.99);
      state.counters[std::string(name) + "_cpu"] = cpu;
      state.counters[std::string(name) + "_switches_per_key"] = switches;
    }
    state.counters["load"] = load;
  }
}
BENCHMARK(BM_TypingWhileAgentsPrint)->Arg(0)->Arg(50)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// BM_EchoBesideFloods/S: the daemon's keystroke echo while three `yes` floods
// run in sessions on the typing session's event loop (S = 1) or on other
// loops (S = 0): how long an echo waits behind other sessions' output on its
// loop. p50/p99 in milliseconds.

// A session id whose loop is (or is not) the loop of `other`, as the daemon
// maps ids to its loops (one a core).
std::string id_on_loop(const std::string& prefix, const std::string& other, bool same) {
  const std::size_t loops = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  const auto loop = [loops](const std::string& id) { return std::hash<std::string_view>{}(id) % loops; };
  for (int i = 0;; ++i) {
    std::string id = prefix + std::to_string(i);
    if ((loop(id) == loop(other)) == same) return id;
  }
}

void BM_EchoBesideFloods(benchmark::State& state) {
  const bool same = state.range(0) != 0;
  const char* keys_text = std::getenv("ORVEL_KEYSTROKES");
  const int keys = keys_text ? std::max(1, std::atoi(keys_text)) : 1000;
  for (auto _ : state) {
    DaemonHarness daemon(orvel::test_support::with_recovery_sidecar());
    std::vector<std::pair<std::string, std::string>> floods;
    for (int i = 0; i < 3; ++i) {
      floods.emplace_back(id_on_loop("flood" + std::to_string(i) + "-", "keys", same), "exec yes");
    }
    auto typist = start_typing(daemon, floods);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double load = load_average();
    std::vector<double> ms;
    for (int k = 0; k < keys; ++k) {
      const auto echoed = type_key(typist, k);
      if (!echoed) {
        state.SkipWithError("an echo did not come back");
        return;
      }
      ms.push_back(*echoed);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    daemon.signal(SIGTERM);
    (void)daemon.wait_exit();
    state.SetIterationTime(percentile(ms, 0.5) / 1000);
    state.counters["p50_ms"] = percentile(ms, 0.5);
    state.counters["p99_ms"] = percentile(ms, 0.99);
    state.counters["load"] = (load + load_average()) / 2;
  }
}
BENCHMARK(BM_EchoBesideFloods)->Arg(1)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- memory

std::uint64_t proc_field(pid_t pid, const std::string& file, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return std::strtoull(line.c_str() + key.size(), nullptr, 10);
  }
  return 0;
}

void BM_IdleSessionsResidentMemory(benchmark::State& state) {
  constexpr int kSessions = 50;
  for (auto _ : state) {
    DaemonHarness daemon(orvel::test_support::with_recovery_sidecar());
    auto client = daemon.connect();
    const auto baseline = proc_field(daemon.pid(), "status", "VmRSS:");
    // 300000 lines of 79 characters: more than the scrollback budget holds.
    for (int i = 0; i < kSessions; ++i) {
      const std::string done = work_dir() / ("filled-" + std::to_string(i));
      fs::remove(done);
      client.send(spawn_line("idle" + std::to_string(i),
                             "seq -f '%078g' 1 300000; touch " + done + "; exec sleep 100000"));
      (void)client.read_line();
    }
    for (int i = 0; i < kSessions; ++i) {
      const std::string done = work_dir() / ("filled-" + std::to_string(i));
      while (!fs::exists(done)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Until the daemon has mirrored everything: under 10% of a core over 2 s
    // (idle output tasks still tick).
    for (std::uint64_t before = cpu_ticks(daemon.pid());;) {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      const std::uint64_t now = cpu_ticks(daemon.pid());
      if (now - before <= static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK)) / 5) break;
      before = now;
    }
    const auto rss_kb = proc_field(daemon.pid(), "status", "VmRSS:");
    state.counters["rss_mb"] = static_cast<double>(rss_kb) / 1024.0;
    state.counters["baseline_mb"] = static_cast<double>(baseline) / 1024.0;
    state.counters["per_session_mb"] = static_cast<double>(rss_kb - baseline) / 1024.0 / kSessions;
    daemon.signal(SIGTERM);
    (void)daemon.wait_exit();
  }
}
BENCHMARK(BM_IdleSessionsResidentMemory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
