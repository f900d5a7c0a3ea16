// Watching a terminal session of another node against watching it on its
// daemon directly, in one run: two real nodes on loopback, the real
// orvel-daemon under beta. The direct client observes the session on the
// daemon's socket; the relayed one is alpha's desktop side, the session going
// daemon -> beta -> alpha -> standard output. Both read every event line and
// decode the output bytes it carries.
//
// - RelayThroughput: a session prints ORVEL_RELAY_BENCH_BYTES (100 MB) of
//   80-column lines; MB/s of each way until the end mark arrives, and the
//   relay's share of the direct figure (ratio_pct). `resyncs` counts the
//   fresh snapshots a subscriber that fell behind got in place of output (a
//   run with any is not a clean figure).
// - KeystrokeRoundTrip: one byte typed into a session that writes back what it
//   reads (raw mode), until its echo arrives; p50 and p99 of each way,
//   alternating, and the relay's overhead at both.
// - TypingOverADelayedLink: ten keys typed 10 ms apart into the echoing
//   session, the two nodes in network namespaces joined by a user-space link
//   of ORVEL_TYPING_BENCH_DELAY_MS (50) each way; milliseconds from the first
//   key to the last key's echo, and to the last key's answer.
// - KeyInAnOutage/<s>: a key typed 2 s into an outage of s seconds (every
//   frame of the link dropped both ways), into a session that logs what it
//   reads; after the outage, and a last key sent once beta answers again:
//   whether the key was answered as delivered (answered_ok) and when
//   (answered_s, from the outage's start), how often it ran (ran), and whether
//   the observation outlived the outage (relay_kept).
// - InputAnswer: one byte typed through the relay until alpha answers that it
//   was delivered (beta's side acknowledged it): into the echoing session, and
//   into one that echoes every byte but "x", an "x" after each echoed byte
//   (no output for the acknowledgement to ride on, on a stream that just
//   carried an echo); p50 and p99 of each.
//
// What an input's answer says, against whether the input ran (a session that
// logs what it reads): `delivered`, `may_have_run`, `error` (anything else)
// and `error_and_ran` (an error for an input that ran: never right).
// - KeyOnTheWire/<ms>/<0|1>: a key, and in the same write an unobserve (0) or
//   a newer observation (1), over a link of <ms> each way; five times.
// - KeyInAHealingOutage/45: a key typed as a link of 1.25 s each way starts
//   dropping everything, healed 45 s later as the relay is about to give up.
// - KeyToAStoppedDaemon: no relay; a key while beta's daemon is stopped 20 s.
// - ControlPlacesWithSilentOwners: 32 sessions x 10 keys to an owner that
//   never answers them, then 15 list_peers a second apart: `refused`.
// - ResizeBurst: 11 bursts of 20 resizes through the relay, then the size the
//   session reports: `stale` bursts ended at an older size than the last one.
// - IdleStreamInAnOutage: an idle observation when the link starts dropping
//   everything: seconds until the relay ends with its error (`ended_s`).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <regex>
#include <fstream>
#include <iterator>
#include <sstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "daemon/protocol/protocol.h"
#include "task-transfer/transfer/two_nodes.h"
#include "testing/daemon_commands.h"
#include "task-transfer/discovery/registry.h"
#include "testing/daemon_harness.h"
#include "testing/files.h"
#include "testing/scripted_peer.h"
#include "testing/shaped_link.h"

namespace {

using namespace orvel::transfer_moves::two_nodes;
using orvel::test_support::DaemonClient;
using orvel::test_support::DaemonHarness;
using orvel::test_support::TempDir;
using Clock = std::chrono::steady_clock;

// Prints the number of bytes asked for in 80-byte lines, then the end mark
// (written in two pieces, so that it appears nowhere else).
constexpr const char* kFloodScript =
    "while read n; do yes "
    "'0123456789012345678901234567890123456789012345678901234567890123456789012345678' | head -c \"$n\"; "
    "echo '#''#END'; done";
constexpr std::string_view kEndMark = "##END";
constexpr const char* kEchoScript = "stty raw -echo; exec cat";
constexpr const char* kMostlyEchoScript =
    R"(stty raw -echo; exec bash -c 'while IFS= read -r -n1 -d "" c; do [ "$c" = x ] || printf %s "$c"; done')";

std::size_t env_size(const char* name, std::size_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? static_cast<std::size_t>(std::strtoull(text, nullptr, 10)) : fallback;
}

// User and system CPU of a process so far (all its threads), in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field && i <= 15; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// What one event line carries, decoded by hand (cheaper than the nodes'
// own reading, so the reader is never what is measured).
struct Scan {
  enum class Kind { Other, Output, Snapshot, Error } kind = Kind::Other;
  std::size_t bytes = 0;
};

// Output lines are {"type":"Output",...,"data":[..]} from the daemon and
// {"type":"terminal_event",...,"event":{"type":"output",...,"data":[..]}} from
// alpha. Each decoded byte goes to `sink`.
template <class Sink>
Scan scan(std::string_view line, Sink&& sink) {
  Scan s;
  const std::string_view head = line.substr(0, 256);
  if (head.find(R"("type":"Output")") != std::string_view::npos ||
      head.find(R"("type":"output")") != std::string_view::npos) {
    s.kind = Scan::Kind::Output;
  } else if (head.find(R"("type":"Snapshot")") != std::string_view::npos ||
             head.find(R"("type":"snapshot")") != std::string_view::npos) {
    s.kind = Scan::Kind::Snapshot;
    return s;
  } else if (head.find(R"("type":"error")") != std::string_view::npos ||
             head.find(R"("type":"Error")") != std::string_view::npos) {
    s.kind = Scan::Kind::Error;
    return s;
  } else {
    return s;
  }
  std::size_t at = line.find(R"("data":[)");
  if (at == std::string_view::npos) return s;
  at += 8;
  unsigned value = 0;
  bool digits = false;
  for (; at < line.size(); ++at) {
    const char c = line[at];
    if (c >= '0' && c <= '9') {
      value = value * 10 + static_cast<unsigned>(c - '0');
      digits = true;
      continue;
    }
    if (digits) {
      sink(static_cast<char>(value));
      ++s.bytes;
    }
    value = 0;
    digits = false;
    if (c == ']') break;
  }
  return s;
}

// Sends `text` as input to beta's `session` from `alpha` (its answer comes later).
void type_into(Node& alpha, const std::string& session, std::string_view text, const std::string& request_id) {
  std::string bytes;
  for (unsigned char c : text) bytes += (bytes.empty() ? "" : ",") + std::to_string(c);
  alpha.send(fmt::format(
      R"({{"type":"send_peer_session_input","request_id":"{}","target_peer_id":"beta","session_id":"{}","data":[{}],"submission_boundary":false,"control_input":false}})",
      request_id, session, bytes));
}

// The daemon, the two nodes and the sessions, made once for the whole run.
struct World {
  World() {
    auto client = daemon.connect();
    for (const auto& [id, script] : {std::pair{"flood", kFloodScript}, std::pair{"echo-direct", kEchoScript},
                                     std::pair{"echo-relay", kEchoScript}, std::pair{"mostly-echo-relay", kMostlyEchoScript}}) {
      client.send(orvel::test_support::spawn_line(id, script));
      auto created = client.read_line();
      if (!created || created->find("SessionCreated") == std::string::npos) std::abort();
    }
    nodes.set_up();
    nodes.start(beta, false, {{"ORVEL_DAEMON_DIR", daemon.daemon_dir()}, {"XDG_RUNTIME_DIR", daemon.runtime_dir()}});
    nodes.start(alpha, false);
  }

  // A connection observing `session`, its snapshot read.
  DaemonClient observe_directly(const std::string& session) {
    DaemonClient c = daemon.connect();
    c.send(orvel::daemon::command_to_json_string(
        orvel::daemon::Command{orvel::daemon::Command::ObserveSnapshot{session}}));
    while (auto line = c.read_line(60s)) {
      if (scan(*line, [](char) {}).kind == Scan::Kind::Snapshot) return c;
    }
    std::abort();
  }

  // alpha observing beta's `session` under `lease`, its snapshot read.
  bool observe_through_relay(const std::string& session, const std::string& lease) {
    const orvel::json::Value answer = alpha.ask(fmt::format(
        R"({{"type":"observe_peer_session","request_id":"o-{}","target_peer_id":"beta","session_id":"{}","observer_lease_id":"{}"}})",
        lease, session, lease));
    if (string_member(answer, "type") != "observe_peer_session") return false;
    while (auto line = alpha.process->read_line(60s)) {
      const auto kind = scan(*line, [](char) {}).kind;
      if (kind == Scan::Kind::Snapshot) return true;
      if (kind == Scan::Kind::Error) return false;
    }
    return false;
  }

  void unobserve(const std::string& session, const std::string& lease) {
    alpha.ask(fmt::format(
        R"({{"type":"unobserve_peer_session","request_id":"u-{}","target_peer_id":"beta","session_id":"{}","observer_lease_id":"{}"}})",
        lease, session, lease));
  }

  void type_through_relay(const std::string& session, std::string_view text, const std::string& request_id) {
    type_into(alpha, session, text, request_id);
  }

  TempDir dir{"remote-bench"};
  DaemonHarness daemon;
  Nodes nodes{dir};
  Node alpha{"alpha"};
  Node beta{"beta"};
};

World& world() {
  static World w;  // the processes end with the run
  return w;
}

// Output read until the end mark, or the failure that stopped it.
struct Flood {
  std::size_t bytes = 0;
  std::size_t events = 0;
  int resyncs = 0;
  double seconds = 0;
  std::string failure;

  void add(const Flood& f) {
    bytes += f.bytes;
    events += f.events;
    resyncs += f.resyncs;
    seconds += f.seconds;
  }
};

template <class ReadLine>
Flood read_flood(Clock::time_point started, ReadLine&& read_line) {
  Flood f;
  std::string tail;
  bool ended = false;
  while (!ended) {
    auto line = read_line();
    if (!line) {
      f.failure = "the stream stopped";
      break;
    }
    const Scan s = scan(*line, [&](char c) {
      tail.push_back(c);
      if (tail.size() > 64) tail.erase(0, 32);
    });
    f.bytes += s.bytes;
    if (s.kind == Scan::Kind::Output) ++f.events;
    if (s.kind == Scan::Kind::Output) ended = tail.find(kEndMark) != std::string::npos;
    if (s.kind == Scan::Kind::Snapshot) {
      ++f.resyncs;
      ended = line->find(kEndMark) != std::string::npos;
    }
    if (s.kind == Scan::Kind::Error) {
      f.failure = *line;
      break;
    }
  }
  f.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  return f;
}

void BM_RelayThroughput(benchmark::State& state) {
  auto& w = world();
  const std::size_t size = env_size("ORVEL_RELAY_BENCH_BYTES", 100'000'000);
  Flood direct, relayed;
  double direct_daemon_cpu = 0;
  double relay_cpu[3] = {0, 0, 0};  // daemon, beta, alpha
  int run = 0;
  for (auto _ : state) {
    ++run;
    {
      DaemonClient c = w.observe_directly("flood");
      const double daemon_before = cpu_seconds(w.daemon.pid());
      const auto started = Clock::now();
      c.send(orvel::test_support::input_line("flood", fmt::format("{}\n", size)));
      const Flood f = read_flood(started, [&] { return c.read_line(120s); });
      if (!f.failure.empty()) {
        state.SkipWithError(("direct: " + f.failure).c_str());
        return;
      }
      direct.add(f);
      direct_daemon_cpu += cpu_seconds(w.daemon.pid()) - daemon_before;
    }
    {
      const std::string lease = fmt::format("flood-{}", run);
      if (!w.observe_through_relay("flood", lease)) {
        state.SkipWithError("relay: the observation did not start");
        return;
      }
      const double before[3] = {cpu_seconds(w.daemon.pid()), cpu_seconds(w.beta.process->pid()),
                                cpu_seconds(w.alpha.process->pid())};
      const auto started = Clock::now();
      w.type_through_relay("flood", fmt::format("{}\n", size), "in-" + lease);
      const Flood f = read_flood(started, [&] { return w.alpha.process->read_line(120s); });
      relay_cpu[0] += cpu_seconds(w.daemon.pid()) - before[0];
      relay_cpu[1] += cpu_seconds(w.beta.process->pid()) - before[1];
      relay_cpu[2] += cpu_seconds(w.alpha.process->pid()) - before[2];
      w.unobserve("flood", lease);
      if (!f.failure.empty()) {
        state.SkipWithError(("relay: " + f.failure.substr(0, 300)).c_str());
        return;
      }
      relayed.add(f);
    }
  }
  const double direct_mbps = static_cast<double>(direct.bytes) / 1e6 / direct.seconds;
  const double relay_mbps = static_cast<double>(relayed.bytes) / 1e6 / relayed.seconds;
  state.counters["direct_MBps"] = direct_mbps;
  state.counters["relay_MBps"] = relay_mbps;
  state.counters["ratio_pct"] = 100 * relay_mbps / direct_mbps;
  state.counters["direct_resyncs"] = direct.resyncs;
  state.counters["relay_resyncs"] = relayed.resyncs;
  state.counters["relay_MB"] = static_cast<double>(relayed.bytes) / 1e6;
  state.counters["bytes_per_event"] = static_cast<double>(direct.bytes) / static_cast<double>(std::max<std::size_t>(1, direct.events));
  // Each process's CPU per second of the run (100: one core busy).
  state.counters["direct_daemon_cpu_pct"] = 100 * direct_daemon_cpu / direct.seconds;
  state.counters["relay_daemon_cpu_pct"] = 100 * relay_cpu[0] / relayed.seconds;
  state.counters["relay_beta_cpu_pct"] = 100 * relay_cpu[1] / relayed.seconds;
  state.counters["relay_alpha_cpu_pct"] = 100 * relay_cpu[2] / relayed.seconds;
}
BENCHMARK(BM_RelayThroughput)->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_KeystrokeRoundTrip(benchmark::State& state) {
  auto& w = world();
  const int rounds = static_cast<int>(env_size("ORVEL_RELAY_BENCH_ROUNDS", 1000));
  std::vector<double> direct_us, relay_us;
  for (auto _ : state) {
    DaemonClient c = w.observe_directly("echo-direct");
    if (!w.observe_through_relay("echo-relay", "echo")) {
      state.SkipWithError("relay: the observation did not start");
      return;
    }
    // Until an output line carries `key`.
    const auto echoed = [](char key, auto&& read_line) {
      while (auto line = read_line()) {
        bool seen = false;
        const Scan s = scan(*line, [&](char c) { seen = seen || c == key; });
        if (s.kind == Scan::Kind::Output && seen) return true;
        if (s.kind == Scan::Kind::Error) return false;
      }
      return false;
    };
    for (int i = 0; i < rounds; ++i) {
      const char key = static_cast<char>('a' + i % 26);
      auto t0 = Clock::now();
      c.send(orvel::test_support::input_line("echo-direct", std::string(1, key)));
      if (!echoed(key, [&] { return c.read_line(30s); })) {
        state.SkipWithError("direct: no echo");
        return;
      }
      direct_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      t0 = Clock::now();
      w.type_through_relay("echo-relay", std::string(1, key), fmt::format("k{}", i));
      if (!echoed(key, [&] { return w.alpha.process->read_line(30s); })) {
        state.SkipWithError("relay: no echo");
        return;
      }
      relay_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    w.unobserve("echo-relay", "echo");
  }
  const double d50 = percentile(direct_us, 0.5), d99 = percentile(direct_us, 0.99);
  const double r50 = percentile(relay_us, 0.5), r99 = percentile(relay_us, 0.99);
  state.counters["direct_p50_us"] = d50;
  state.counters["direct_p99_us"] = d99;
  state.counters["relay_p50_us"] = r50;
  state.counters["relay_p99_us"] = r99;
  state.counters["overhead_p50_us"] = r50 - d50;
  state.counters["overhead_p99_us"] = r99 - d99;
}
BENCHMARK(BM_KeystrokeRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_InputAnswer(benchmark::State& state) {
  auto& w = world();
  const int rounds = static_cast<int>(env_size("ORVEL_RELAY_BENCH_ROUNDS", 1000));
  std::vector<double> echo_us, silent_us;
  int serial = 0;
  // Types `key` and waits for its answer (and, when `echo`, for its echo too);
  // the microseconds until the answer, or nothing.
  const auto answered_after = [&](const std::string& session, char key, bool echo) -> std::optional<double> {
    const std::string id = fmt::format("a{}", serial++);
    const std::string answer_of = fmt::format(R"("request_id":"{}")", id);
    const auto t0 = Clock::now();
    w.type_through_relay(session, std::string(1, key), id);
    std::optional<double> answer_us;
    bool echoed = !echo;
    while (!answer_us || !echoed) {
      auto line = w.alpha.process->read_line(30s);
      if (!line) return std::nullopt;
      if (line->find(R"("event")") != std::string::npos) {
        const Scan s = scan(*line, [&](char c) { echoed = echoed || c == key; });
        if (s.kind == Scan::Kind::Error) return std::nullopt;
        continue;
      }
      if (line->find(answer_of) == std::string::npos) continue;
      if (line->find(R"("type":"send_peer_session_input")") == std::string::npos) return std::nullopt;
      answer_us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    }
    return answer_us;
  };
  for (auto _ : state) {
    if (!w.observe_through_relay("echo-relay", "answer-echo") ||
        !w.observe_through_relay("mostly-echo-relay", "answer-silent")) {
      state.SkipWithError("relay: the observation did not start");
      return;
    }
    for (int i = 0; i < rounds; ++i) {
      const char key = static_cast<char>('a' + i % 23);  // never "x"
      auto echo = answered_after("echo-relay", key, true);
      auto before = answered_after("mostly-echo-relay", key, true);
      auto silent = answered_after("mostly-echo-relay", 'x', false);
      if (!echo || !before || !silent) {
        state.SkipWithError("relay: input not answered as delivered");
        return;
      }
      echo_us.push_back(*echo);
      silent_us.push_back(*silent);
    }
    w.unobserve("echo-relay", "answer-echo");
    w.unobserve("mostly-echo-relay", "answer-silent");
  }
  state.counters["echo_p50_us"] = percentile(echo_us, 0.5);
  state.counters["echo_p99_us"] = percentile(echo_us, 0.99);
  state.counters["silent_p50_us"] = percentile(silent_us, 0.5);
  state.counters["silent_p99_us"] = percentile(silent_us, 0.99);
}
BENCHMARK(BM_InputAnswer)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// Beta in one namespace, alpha in the other, joined by a shaped link, alpha
// observing beta's `session` (a session of `script`) under lease "l".
struct LinkedWorld {
  orvel::test_support::ShapedLink link;
  TempDir dir{"linked-bench"};
  DaemonHarness daemon;
  Nodes nodes{dir};
  Node alpha{"alpha"}, beta{"beta"};

  // Empty when all went well, else what did not.
  std::string start(const std::string& session, const std::string& script) {
    if (!link.ok()) return "cannot make the linked namespaces (needs root, iproute2 and /dev/net/tun)";
    {
      auto client = daemon.connect();
      client.send(orvel::test_support::spawn_line(session, script));
      auto created = client.read_line();
      if (!created || created->find("SessionCreated") == std::string::npos) return "no session";
    }
    nodes.set_up();
    nodes.start(beta, false,
                {{"ORVEL_DAEMON_DIR", daemon.daemon_dir()},
                 {"XDG_RUNTIME_DIR", daemon.runtime_dir()},
                 {"ORVEL_TRANSFER_DISCOVERY", "mdns"}},
                {}, link.b());
    nodes.start(alpha, false, {{"ORVEL_TRANSFER_DISCOVERY", "mdns"}}, {}, link.a());
    // Each must have found the other (beta checks who observes).
    const auto found_by = Clock::now() + 60s;
    for (Node* node : {&alpha, &beta}) {
      for (;;) {
        const orvel::json::Value list = node->ask(R"({"type":"list_peers","request_id":"l"})");
        const orvel::json::Value* peers = list.find("peers");
        if (peers && peers->is_array() && !peers->as_array().empty()) break;
        if (Clock::now() > found_by) return node->id + " never found the other node";
        std::this_thread::sleep_for(200ms);
      }
    }
    alpha.ask(fmt::format(
        R"({{"type":"observe_peer_session","request_id":"o","target_peer_id":"beta","session_id":"{}","observer_lease_id":"l"}})",
        session));
    for (;;) {
      auto line = alpha.process->read_line(60s);
      if (!line || scan(*line, [](char) {}).kind == Scan::Kind::Error) return "no observation";
      if (scan(*line, [](char) {}).kind == Scan::Kind::Snapshot) return "";
    }
  }

  void type(const std::string& session, std::string_view text, const std::string& request_id) {
    type_into(alpha, session, text, request_id);
  }
};

void BM_TypingOverADelayedLink(benchmark::State& state) {
  LinkedWorld world;
  if (auto failed = world.start("echo", kEchoScript); !failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  auto& link = world.link;
  auto& alpha = world.alpha;
  const auto delay = std::chrono::milliseconds(env_size("ORVEL_TYPING_BENCH_DELAY_MS", 50));
  link.set_delay(delay, delay);
  constexpr int kKeys = 10;
  std::vector<double> echoes, answers;
  int round = 0;
  for (auto _ : state) {
    const auto started = Clock::now();
    for (int i = 0; i < kKeys; ++i) {
      std::this_thread::sleep_until(started + i * 10ms);
      world.type("echo", std::string(1, static_cast<char>('a' + i)), fmt::format("k{}-{}", round, i));
    }
    std::string seen;
    int answered = 0;
    double last_echo = 0, last_answer = 0;
    while (seen.find('a' + kKeys - 1) == std::string::npos || answered < kKeys) {
      auto line = alpha.process->read_line(60s);
      if (!line) {
        state.SkipWithError("the keys never came back");
        return;
      }
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
      if (line->find(R"("type":"send_peer_session_input")") != std::string::npos) {
        ++answered;
        last_answer = ms;
      } else if (scan(*line, [&](char c) { seen.push_back(c); }).kind == Scan::Kind::Output) {
        last_echo = ms;
      }
    }
    echoes.push_back(last_echo);
    answers.push_back(last_answer);
    ++round;
  }
  state.counters["last_echo_ms"] = percentile(echoes, 0.5);
  state.counters["last_answer_ms"] = percentile(answers, 0.5);
  state.counters["one_way_delay_ms"] = static_cast<double>(delay.count());
}
BENCHMARK(BM_TypingOverADelayedLink)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_KeyInAnOutage(benchmark::State& state) {
  LinkedWorld world;
  TempDir logs{"outage-bench"};
  const std::string log = logs / "typed.log";
  orvel::test_support::write_file(log, "");
  const std::string script =
      fmt::format("stty -echo; while read l; do echo \"$l\" >> '{}'; echo \"got:$l\"; done", log);
  if (auto failed = world.start("typed", script); !failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  auto& alpha = world.alpha;
  const auto outage = std::chrono::seconds(state.range(0));
  double answered_s = 0, answered_ok = 0, kept = 1;
  for (auto _ : state) {
    const auto started = Clock::now();
    world.link.cut(true, true);
    std::this_thread::sleep_until(started + 2s);
    world.type("typed", "key\n", "key");
    // Lines until the outage ends: the key's answer, the relay's end.
    const auto read_until = [&](Clock::time_point end) {
      while (Clock::now() < end) {
        auto line = alpha.process->read_line(
            std::max(1ms, std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now())));
        if (!line) continue;
        if (line->find(R"("request_id":"key")") != std::string::npos) {
          answered_s = std::chrono::duration<double>(Clock::now() - started).count();
          answered_ok = line->find(R"("type":"send_peer_session_input")") != std::string::npos ? 1 : 0;
        } else if (line->find(R"("type":"terminal_event")") != std::string::npos &&
                   scan(*line, [](char) {}).kind == Scan::Kind::Error) {
          kept = 0;
        }
      }
    };
    read_until(started + outage);
    world.link.cut(false, false);
    read_until(Clock::now() + 20s);
    // A last key, once beta answers again; what ran came before it.
    for (int i = 0; i < 30; ++i) {
      const orvel::json::Value marked = alpha.ask(fmt::format(
          R"({{"type":"send_peer_session_input","request_id":"mark{}","target_peer_id":"beta","session_id":"typed","data":[109,10],"submission_boundary":false,"control_input":false}})",
          i));
      if (string_member(marked, "type") == "send_peer_session_input") break;
      std::this_thread::sleep_for(1s);
    }
    for (int i = 0; i < 100 && orvel::test_support::read_file(log).find("m\n") == std::string::npos; ++i) {
      std::this_thread::sleep_for(100ms);
    }
  }
  state.counters["answered_s"] = answered_s;
  state.counters["answered_ok"] = answered_ok;
  state.counters["ran"] = static_cast<double>(orvel::test_support::count_of(orvel::test_support::read_file(log), "key\n"));
  state.counters["relay_kept"] = kept;
}
BENCHMARK(BM_KeyInAnOutage)->Arg(24)->Arg(35)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond);

// ---------------------------------------------------------------- what an input's answer says

// A session that logs every line it reads (and echoes it), or prints its size
// when the line is "size".
std::string logging_script(const std::string& log) {
  return fmt::format(
      "stty -echo; while read l; do case $l in size) stty size;; *) echo \"$l\" >> '{}'; echo \"got:$l\";; esac; "
      "done",
      log);
}

std::string input_line(const std::string& id, const std::string& session, std::string_view text) {
  std::string bytes;
  for (unsigned char c : text) bytes += (bytes.empty() ? "" : ",") + std::to_string(c);
  return fmt::format(
      R"({{"type":"send_peer_session_input","request_id":"{}","target_peer_id":"{}","session_id":"{}","data":[{}],"submission_boundary":false,"control_input":false}})",
      id, session == "silent" ? "gamma" : "beta", session, bytes);
}

std::string observe_line(const std::string& session, const std::string& lease) {
  return fmt::format(
      R"({{"type":"observe_peer_session","request_id":"o-{}","target_peer_id":"beta","session_id":"{}","observer_lease_id":"{}"}})",
      lease, session, lease);
}

std::string unobserve_line(const std::string& session, const std::string& lease) {
  return fmt::format(
      R"({{"type":"unobserve_peer_session","request_id":"u-{}","target_peer_id":"beta","session_id":"{}","observer_lease_id":"{}"}})",
      lease, session, lease);
}

bool is_terminal_event(const orvel::json::Value& v, const std::string& lease, std::string_view type) {
  if (string_member(v, "type") != "terminal_event" || string_member(v, "observer_lease_id") != lease) return false;
  const orvel::json::Value* event = v.find("event");
  return event != nullptr && string_member(*event, "type") == type;
}

// The next terminal event of `type` of `lease` (others kept); null when none comes in time.
orvel::json::Value terminal_event(Node& node, const std::string& lease, std::string_view type,
                                  std::chrono::milliseconds timeout) {
  return orvel::test_support::next_line(
      *node.process, node.unread, [&](const orvel::json::Value& v) { return is_terminal_event(v, lease, type); },
      timeout);
}

// `lease` observes beta's `session` (its snapshot read), tried again while beta
// cannot be reached yet; false when it never could.
bool observe(Node& alpha, const std::string& session, const std::string& lease) {
  const auto end = Clock::now() + 90s;
  while (Clock::now() < end) {
    const orvel::json::Value answer = alpha.ask(observe_line(session, lease));
    if (string_member(answer, "type") == "observe_peer_session") {
      const orvel::json::Value first = orvel::test_support::next_line(
          *alpha.process, alpha.unread,
          [&](const orvel::json::Value& v) {
            return is_terminal_event(v, lease, "snapshot") || is_terminal_event(v, lease, "error");
          },
          20s);
      if (is_terminal_event(first, lease, "snapshot")) return true;
    }
    std::this_thread::sleep_for(1s);
  }
  return false;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (!condition()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// What the answers of a scenario's keys said, against whether the keys ran.
struct Tally {
  int runs = 0, ran = 0, delivered = 0, may_have_run = 0, other_error = 0, error_and_ran = 0;
  std::string last_message;

  void add(const orvel::json::Value& answer, bool key_ran) {
    ++runs;
    ran += key_ran ? 1 : 0;
    if (string_member(answer, "type") == "send_peer_session_input") {
      ++delivered;
      return;
    }
    last_message = string_member(answer, "message");
    if (last_message.find("may have run") != std::string::npos) {
      ++may_have_run;
      return;
    }
    ++other_error;
    error_and_ran += key_ran ? 1 : 0;
  }

  void report(benchmark::State& state) const {
    state.counters["runs"] = runs;
    state.counters["ran"] = ran;
    state.counters["delivered"] = delivered;
    state.counters["may_have_run"] = may_have_run;
    state.counters["error"] = other_error;
    state.counters["error_and_ran"] = error_and_ran;
    state.SetLabel(last_message);
  }
};

// A linked world whose session logs every line it reads (logging_script).
struct LoggingWorld {
  LinkedWorld linked;
  TempDir logs{"input-bench"};
  std::string log = logs / "typed.log";

  // False, the benchmark skipped, when the world cannot be set up.
  bool start(benchmark::State& state, const std::string& session) {
    orvel::test_support::write_file(log, "");
    if (auto failed = linked.start(session, logging_script(log)); !failed.empty()) {
      state.SkipWithError(failed.c_str());
      return false;
    }
    return true;
  }

  // Whether the session read `key` as a line within `timeout`.
  bool ran(const std::string& key, std::chrono::milliseconds timeout) {
    return wait_until([&] { return orvel::test_support::read_file(log).find(key + "\n") != std::string::npos; },
                      timeout);
  }
};

// KeyOnTheWire/<one way ms>/<0 unobserve, 1 observe again>: a key typed into
// a session, and in the same breath the observation ended or replaced while
// the key is on its way to beta; its answer against whether it ran.
void BM_KeyOnTheWire(benchmark::State& state) {
  LoggingWorld world;
  if (!world.start(state, "typed")) return;
  auto& alpha = world.linked.alpha;
  const auto delay = std::chrono::milliseconds(state.range(0));
  const bool again = state.range(1) == 1;
  world.linked.link.set_delay(delay, delay);
  Tally tally;
  std::string lease = "l";
  int round = 0;
  for (auto _ : state) {
    const std::string key = fmt::format("w{}", round++);
    const std::string next = fmt::format("n{}", round);
    alpha.send(input_line(key, "typed", key + "\n") + "\n" +
               (again ? observe_line("typed", next) : unobserve_line("typed", lease)));
    const orvel::json::Value answer = alpha.answer(key);
    tally.add(answer, world.ran(key, 3s + 4 * delay));
    if (again) {
      if (terminal_event(alpha, next, "snapshot", 60s).is_null() && !observe(alpha, "typed", next)) {
        state.SkipWithError("no new observation");
        return;
      }
    } else if (!observe(alpha, "typed", next)) {
      state.SkipWithError("no new observation");
      return;
    }
    lease = next;
  }
  tally.report(state);
}
BENCHMARK(BM_KeyOnTheWire)
    ->Args({0, 0})
    ->Args({50, 0})
    ->Args({300, 0})
    ->Args({0, 1})
    ->Args({50, 1})
    ->Args({300, 1})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// KeyInAHealingOutage: over a link of 1.25 s each way, a key typed as every
// frame starts being dropped; the link heals 45 s later, as the relay is about
// to give up; its answer against whether it ran.
void BM_KeyInAHealingOutage(benchmark::State& state) {
  LoggingWorld world;
  if (!world.start(state, "typed")) return;
  auto& alpha = world.linked.alpha;
  auto& link = world.linked.link;
  link.set_delay(1250ms, 1250ms);
  Tally tally;
  double answered_s = 0;
  int round = 0;
  for (auto _ : state) {
    const std::string key = fmt::format("h{}", round++);
    link.cut(true, true);
    const auto started = Clock::now();
    alpha.send(input_line(key, "typed", key + "\n"));
    std::this_thread::sleep_until(started + std::chrono::seconds(state.range(0)));
    link.cut(false, false);
    const orvel::json::Value answer = alpha.answer(key);
    answered_s = std::chrono::duration<double>(Clock::now() - started).count();
    tally.add(answer, world.ran(key, 15s));
    // The relay may have ended: a new observation for the next round.
    if (!observe(alpha, "typed", fmt::format("h{}", round))) {
      state.SkipWithError("no new observation");
      return;
    }
  }
  tally.report(state);
  state.counters["answered_s"] = answered_s;
}
BENCHMARK(BM_KeyInAHealingOutage)->Arg(45)->Iterations(3)->Unit(benchmark::kSecond);

// KeyToAStoppedDaemon: no relay running, a key goes as a request of its own
// while beta's daemon is stopped (SIGSTOP) for 20 s; its answer against
// whether it ran once the daemon went on.
void BM_KeyToAStoppedDaemon(benchmark::State& state) {
  LoggingWorld world;
  if (!world.start(state, "typed")) return;
  auto& alpha = world.linked.alpha;
  auto& daemon = world.linked.daemon;
  alpha.ask(unobserve_line("typed", "l"));
  Tally tally;
  double answered_s = 0;
  int round = 0;
  for (auto _ : state) {
    const std::string key = fmt::format("s{}", round++);
    daemon.signal(SIGSTOP);
    const auto started = Clock::now();
    alpha.send(input_line(key, "typed", key + "\n"));
    const orvel::json::Value answer = alpha.answer(key);
    answered_s = std::chrono::duration<double>(Clock::now() - started).count();
    std::this_thread::sleep_until(started + 20s);
    daemon.signal(SIGCONT);
    tally.add(answer, world.ran(key, 10s));
  }
  tally.report(state);
  state.counters["answered_s"] = answered_s;
}
BENCHMARK(BM_KeyToAStoppedDaemon)->Iterations(3)->Unit(benchmark::kSecond);

// ControlPlacesWithSilentOwners: ten keys into each of 32 sessions of an owner
// that takes requests and never answers them (each waits out its 15 s), then
// 15 list_peers a second apart: how many are refused.
void BM_ControlPlacesWithSilentOwners(benchmark::State& state) {
  TempDir dir{"silent-bench"};
  Nodes nodes{dir};
  nodes.set_up();
  orvel::test_support::ScriptedPeer silent([](int fd, const std::string& line) {
    const orvel::json::Value request = parse_line(line);
    if (string_member(request, "type") == "get_authenticated_request_epoch") {
      (void)orvel::os::send_all(
          fd, fmt::format(R"({{"type":"authenticated_request_epoch","request_id":"{}","epoch":"AAAAAAAAAAAAAAAAAAAAAA"}})" "\n",
                          string_member(request, "request_id")));
    }
  });
  if (!orvel::transfer_discovery::publish_peer_registry_entry(
           nodes.state(), {"gamma", "Node gamma", fmt::format("127.0.0.1:{}", silent.port()),
                           static_cast<std::uint32_t>(::getpid()), nodes.key("gamma"), 5, true})) {
    state.SkipWithError("cannot announce the silent owner");
    return;
  }
  Node alpha{"alpha"};
  nodes.start(alpha, false);
  int refused = 0, asked = 0;
  for (auto _ : state) {
    std::string lines;
    for (int s = 0; s < 32; ++s) {
      for (int k = 0; k < 10; ++k) {
        lines += fmt::format(
            R"({{"type":"send_peer_session_input","request_id":"k{}-{}","target_peer_id":"gamma","session_id":"s{}","data":[107,10],"submission_boundary":false,"control_input":false}})"
            "\n",
            s, k, s);
      }
    }
    alpha.send(lines);
    std::this_thread::sleep_for(1s);
    for (int i = 0; i < 15; ++i) {
      const orvel::json::Value listed = alpha.ask(fmt::format(R"({{"type":"list_peers","request_id":"p{}"}})", i));
      ++asked;
      refused += string_member(listed, "type") == "list_peers" ? 0 : 1;
      std::this_thread::sleep_for(1s);
    }
  }
  state.counters["list_peers"] = asked;
  state.counters["refused"] = refused;
}
BENCHMARK(BM_ControlPlacesWithSilentOwners)->Iterations(1)->Unit(benchmark::kSecond);

// ResizeBurst: 11 bursts of 20 resizes through the relay (a window edge
// dragged), each burst then asked the terminal's size: how many ended at an
// older size than the last one sent.
void BM_ResizeBurst(benchmark::State& state) {
  LoggingWorld world;
  if (!world.start(state, "sized")) return;
  auto& alpha = world.linked.alpha;
  int bursts = 0, stale = 0, round = 0;
  std::string last_size;
  for (auto _ : state) {
    for (int burst = 0; burst < 11; ++burst, ++round) {
      std::string lines;
      std::vector<std::string> ids;
      const int base = 40 + 2 * (round % 10);
      for (int i = 0; i < 20; ++i) {
        ids.push_back(fmt::format("r{}-{}", round, i));
        lines += fmt::format(
            R"({{"type":"resize_peer_session","request_id":"{}","target_peer_id":"beta","session_id":"sized","cols":{},"rows":{}}})"
            "\n",
            ids.back(), base + 20 + i, base - 30 + i);
      }
      alpha.send(lines);
      for (const auto& id : ids) alpha.answer(id);
      std::this_thread::sleep_for(500ms);
      const std::string asked = fmt::format("q{}", round);
      alpha.ask(input_line(asked, "sized", "size\n"));
      // The size line the session prints: rows and columns.
      std::string text;
      const std::regex size_line("([0-9]+) ([0-9]+)\r\n");
      std::smatch m;
      while (!std::regex_search(text, m, size_line)) {
        const orvel::json::Value event = terminal_event(alpha, "l", "output", 30s);
        if (event.is_null()) break;
        for (const orvel::json::Value& b : event.find("event")->find("data")->as_array()) {
          text.push_back(static_cast<char>(b.as_u64()));
        }
      }
      last_size = m.size() == 3 ? m[1].str() + " " + m[2].str() : "none";
      const std::string wanted = fmt::format("{} {}", base - 30 + 19, base + 20 + 19);
      ++bursts;
      stale += last_size == wanted ? 0 : 1;
    }
  }
  state.counters["bursts"] = bursts;
  state.counters["stale"] = stale;
  state.SetLabel("last: " + last_size);
}
BENCHMARK(BM_ResizeBurst)->Iterations(1)->Unit(benchmark::kMillisecond);

// IdleStreamInAnOutage: an observation of a session that prints nothing, and
// every frame of the link dropped from then on: seconds until alpha's relay
// ends with its error event.
void BM_IdleStreamInAnOutage(benchmark::State& state) {
  LoggingWorld world;
  if (!world.start(state, "idle")) return;
  double ended_s = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(20s);  // idle for longer than any first probe waits
    world.linked.link.cut(true, true);
    const auto started = Clock::now();
    const orvel::json::Value ended = terminal_event(world.linked.alpha, "l", "error", 120s);
    ended_s = ended.is_null() ? -1 : std::chrono::duration<double>(Clock::now() - started).count();
  }
  state.counters["ended_s"] = ended_s;
}
BENCHMARK(BM_IdleStreamInAnOutage)->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
