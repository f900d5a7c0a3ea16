// Authenticated peer requests between nodes on loopback, with 1 and 32 in
// flight: round trips per second and the time each takes (p50, p99).
//
// BM_AuthenticatedRoundTrip: the benchmark speaks for a paired node "alpha"
// (its identity, a registry entry naming this process, beta's trust in it)
// and sends get_task_snapshot requests to a real node "beta": each round trip
// seals the payload, connects, sends, and beta opens it, checks it (trust,
// owner epoch, window, replay table) and answers. The owner epoch is fetched
// once, as a sender may keep it for the run.
//
// BM_TwoNodeSnapshots: two real nodes paired with each other; alpha's
// desktop asks for list_peer_task_snapshots, which costs alpha two exchanges
// with beta (the owner epoch, then the sealed request) per control request.
//
// BM_CompanionChangeToFrame: the benchmark observes the visual companion of
// a task of a real node "beta" as alpha would, a companion of 32 images (16
// MiB) and a 1 MiB document; each round rewrites the document at some point
// of beta's 500 ms scan interval and times how long its frame (materialized,
// sealed for the observer, written) takes to arrive on the observer's socket
// (p50, p99), and the fresh pages beta touches for each frame.
//
// BM_PairedPeerAmidACrowd: a paired peer's requests while connections from a
// few other addresses hold what the listener lets them (below).
//
// BM_SmallRequestAmidRefusedLargeLines: a small request's time while lines of
// 63 MiB are refused one after another, and the CPU time of the node's loops
// (below).
//
// Beta's replay table is raised far above its 8,192 so that the benchmark's
// requests, all within one window, are never refused as too many.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "json/value.h"
#include "os/fd.h"
#include "task-transfer/crypto/keys.h"
#include "task-transfer/crypto/sealed.h"
#include "task-transfer/companion/proof.h"
#include "task-transfer/discovery/registry.h"
#include "task-transfer/protocol/peer_request.h"
#include "task-transfer/protocol/peers.h"
#include "task-transfer/stores/identity.h"
#include "task-transfer/stores/trusted_peers.h"
#include "testing/companion_fixture.h"
#include "testing/files.h"
#include "testing/transfer_harness.h"

namespace {

using orvel::test_support::TempDir;
using orvel::test_support::TransferProcess;
using Clock = std::chrono::steady_clock;
using Env = std::map<std::string, std::string>;
namespace crypto = orvel::transfer_crypto;
namespace stores = orvel::transfer_stores;
namespace protocol = orvel::transfer_protocol;

// `extra` replaces or adds variables.
Env node_env(const TempDir& dir, const std::string& id, const Env& extra = {}) {
  Env env{{"HOME", dir.path()},
             {"ORVEL_TRANSFER_ROOT", dir / "root"},
             {"ORVEL_TRANSFER_REGISTRY_DIR", dir / "state"},
             {"ORVEL_DB_PATH", dir / "orvel.db"},
             {"ORVEL_TRANSFER_DISCOVERY", "registry"},
             {"ORVEL_TRANSFER_PORT", "0"},
             {"ORVEL_TRANSFER_PEER_ID", id},
             {"ORVEL_TRANSFER_CONTROL_MAX_IN_FLIGHT", "64"},
             {"ORVEL_TRANSFER_TEST_AUTHENTICATED_REQUEST_MAXIMUM", "50000000"},
             // One peer stands for every peer here: the whole listener is its share.
             {"ORVEL_TRANSFER_TEST_PEER_CONNECTIONS_PER_ADDRESS", "32"},
             {"ORVEL_TRANSFER_TEST_PEER_SERVING_PER_ADDRESS", "16"}};
  for (const auto& [k, v] : extra) env[k] = v;
  return env;
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void trust(const TempDir& dir, const std::string& truster, const std::string& peer_id, const std::string& key) {
  const protocol::PeerRecord record{peer_id, peer_id, key, std::string(protocol::local_capabilities_json()),
                                    "2025-01-01T00:00:00+00:00", std::nullopt, std::nullopt};
  if (!stores::store_trusted_peer(stores::trusted_peers_path(dir / "state", truster), record)) std::abort();
}

// A started node: its key and its peer port.
struct Started {
  std::unique_ptr<TransferProcess> process;
  std::string key;
  std::uint16_t port = 0;
};

Started start(const TempDir& dir, const std::string& id, const Env& extra = {}) {
  Started s;
  s.process = std::make_unique<TransferProcess>(node_env(dir, id, extra));
  const auto identity =
      orvel::test_support::parse_line(s.process->request(R"({"type":"get_local_identity","request_id":"i"})"));
  s.key = orvel::test_support::string_member(identity, "public_key");
  const auto entry = orvel::test_support::parse_line(
      orvel::test_support::read_file(orvel::transfer_discovery::registry_entry_path(dir / "state", id)));
  const std::string endpoint = orvel::test_support::string_member(entry, "endpoint");
  s.port = static_cast<std::uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
  return s;
}

// The benchmark speaks for "alpha": its identity, announced in the registry and
// trusted by a started node "beta".
struct AlphaToBeta {
  crypto::NodeKeyPair alpha;
  Started beta;
  crypto::PublicKey beta_key;
};

AlphaToBeta speak_for_alpha_to_beta(const TempDir& dir, const Env& beta_env = {}) {
  auto alpha = stores::load_or_create_transfer_identity(dir / "state", "alpha");
  if (!alpha) std::abort();
  const std::string alpha_key = crypto::encode_public_key(alpha->public_key);
  if (!orvel::transfer_discovery::publish_peer_registry_entry(
          dir / "state", {"alpha", "alpha", "127.0.0.1:9", static_cast<std::uint32_t>(::getpid()), alpha_key, 5, true})) {
    std::abort();
  }
  trust(dir, "beta", "alpha", alpha_key);
  Started beta = start(dir, "beta", beta_env);
  const auto beta_key = crypto::decode_public_key(beta.key);
  if (!beta_key) std::abort();
  return {std::move(*alpha), std::move(beta), *beta_key};
}

// One request line to the port; everything answered until the node closes.
std::string exchange(std::uint16_t port, const std::string& line) {
  orvel::os::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "";
  (void)orvel::os::send_all(fd.get(), line);
  std::string got;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// A sealed get_task_snapshot request line from alpha to beta.
std::string snapshot_request(const crypto::NodeKeyPair& alpha, const crypto::PublicKey& beta_key,
                             const std::string& epoch, const std::string& id) {
  orvel::json::Value payload = orvel::json::Value::object();
  payload.set("action", orvel::json::Value("get_task_snapshot"));
  payload.set("request_id", orvel::json::Value(id));
  payload.set("owner_epoch", orvel::json::Value(epoch));
  payload.set("issued_at_unix_ms", orvel::json::Value(now_ms()));
  auto sealed = crypto::seal_json(alpha, beta_key, payload);
  if (!sealed) std::abort();
  return protocol::peer_request_to_json(protocol::PeerRequest{protocol::PeerRequest::GetTaskSnapshot{id, "alpha", *sealed}}) +
         "\n";
}

void BM_AuthenticatedRoundTrip(benchmark::State& state) {
  const int in_flight = static_cast<int>(state.range(0));
  const int per_iteration = 20000;
  TempDir dir("peer-bench");
  // Twice the places of the most in flight: a client has its answer (and
  // connects again) before the node has given the place back.
  const std::string places = std::to_string(2 * in_flight);
  AlphaToBeta nodes = speak_for_alpha_to_beta(dir, {{"ORVEL_TRANSFER_TEST_PEER_CONNECTIONS", places},
                                                    {"ORVEL_TRANSFER_TEST_PEER_CONNECTIONS_PER_ADDRESS", places}});
  const crypto::NodeKeyPair& alpha = nodes.alpha;
  Started& beta = nodes.beta;
  const crypto::PublicKey& beta_key = nodes.beta_key;
  const std::string epoch = orvel::test_support::string_member(
      orvel::test_support::parse_line(
          exchange(beta.port, R"({"type":"get_authenticated_request_epoch","request_id":"e"})" "\n")),
      "epoch");

  std::vector<double> latencies_us;
  std::atomic<std::int64_t> failed{0};  // refused or cut off
  std::atomic<std::uint64_t> serial{0};
  double seconds = 0;
  std::int64_t done = 0;
  for (auto _ : state) {
    std::atomic<int> next{0};
    std::vector<std::vector<double>> per_thread(static_cast<std::size_t>(in_flight));
    const auto start_time = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < in_flight; ++t) {
      threads.emplace_back([&, t] {
        while (next++ < per_iteration) {
          const auto begun = Clock::now();
          const std::string id = fmt::format("s{}", serial++);
          const std::string line = snapshot_request(alpha, beta_key, epoch, id);
          const std::string answer = exchange(beta.port, line);
          if (!answer.starts_with(R"({"type":"task_snapshot")")) ++failed;
          per_thread[static_cast<std::size_t>(t)].push_back(
              std::chrono::duration<double, std::micro>(Clock::now() - begun).count());
        }
      });
    }
    for (auto& t : threads) t.join();
    seconds += std::chrono::duration<double>(Clock::now() - start_time).count();
    done += per_iteration;
    for (auto& v : per_thread) latencies_us.insert(latencies_us.end(), v.begin(), v.end());
  }
  beta.process->close_input();
  beta.process->wait();
  state.counters["round_trips_per_s"] = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  state.counters["p50_us"] = percentile(latencies_us, 0.50);
  state.counters["p99_us"] = percentile(latencies_us, 0.99);
  state.counters["failed"] = static_cast<double>(failed.load());
}
BENCHMARK(BM_AuthenticatedRoundTrip)->ArgName("in_flight")->Arg(1)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();

// The number after "request_id":"q in an answer line.
std::size_t answer_number(const std::string& line) {
  const auto at = line.find("\"request_id\":\"q");
  if (at == std::string::npos) return SIZE_MAX;
  return std::stoul(line.substr(at + 15));
}

void BM_TwoNodeSnapshots(benchmark::State& state) {
  const int in_flight = static_cast<int>(state.range(0));
  const int per_iteration = 5000;
  TempDir dir("peer-bench");
  Started beta = start(dir, "beta");
  Started alpha = start(dir, "alpha");
  trust(dir, "alpha", "beta", beta.key);
  trust(dir, "beta", "alpha", alpha.key);
  auto line = [](std::size_t n) { return fmt::format(R"({{"type":"list_peer_task_snapshots","request_id":"q{}"}})", n) + "\n"; };

  std::vector<Clock::time_point> sent;
  std::vector<double> latencies_us;
  std::int64_t answers = 0, failed = 0;
  double seconds = 0;
  for (auto _ : state) {
    sent.clear();
    const auto start_time = Clock::now();
    std::string batch;
    for (int i = 0; i < in_flight; ++i) {
      sent.push_back(Clock::now());
      batch += line(sent.size() - 1);
    }
    alpha.process->write(batch);
    for (int got = 0; got < per_iteration; ++got) {
      auto answer = alpha.process->read_line(std::chrono::seconds(60));
      if (!answer) {
        state.SkipWithError("an answer did not come");
        return;
      }
      const auto now = Clock::now();
      if (answer->find("\"snapshots\":[{") == std::string::npos) ++failed;
      const std::size_t n = answer_number(*answer);
      if (n < sent.size()) latencies_us.push_back(std::chrono::duration<double, std::micro>(now - sent[n]).count());
      if (got + in_flight < per_iteration) {
        sent.push_back(Clock::now());
        alpha.process->write(line(sent.size() - 1));
      }
    }
    seconds += std::chrono::duration<double>(Clock::now() - start_time).count();
    answers += per_iteration;
  }
  for (auto* node : {&alpha, &beta}) {
    node->process->close_input();
    node->process->wait();
  }
  state.counters["answers_per_s"] = seconds > 0 ? static_cast<double>(answers) / seconds : 0;
  state.counters["p50_us"] = percentile(latencies_us, 0.50);
  state.counters["p99_us"] = percentile(latencies_us, 0.99);
  state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_TwoNodeSnapshots)->ArgName("in_flight")->Arg(1)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();

// A connection that reads lines (the frames can be tens of megabytes).
class LineReader {
 public:
  explicit LineReader(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  }
  void send(const std::string& bytes) { (void)orvel::os::send_all(fd_.get(), bytes); }
  // The next line's length; nothing at the end of the stream.
  std::optional<std::size_t> line() {
    for (;;) {
      if (auto at = pending_.find('\n', scanned_); at != std::string::npos) {
        pending_.erase(0, at + 1);
        scanned_ = 0;
        return at;
      }
      scanned_ = pending_.size();
      // Into a buffer of its own: growing the line by a zeroed megabyte for
      // each receive of a few kilobytes made the reader, not the node, the
      // slow side of a frame.
      const ssize_t n = ::recv(fd_.get(), chunk_.data(), chunk_.size(), 0);
      if (n <= 0) return std::nullopt;
      pending_.append(chunk_.data(), static_cast<std::size_t>(n));
    }
  }

 private:
  orvel::os::Fd fd_;
  std::string pending_;
  std::size_t scanned_ = 0;
  std::vector<char> chunk_ = std::vector<char>(1048576);
};

// The minor page faults of a process so far: pages it touched for the first
// time (fresh memory).
double minor_faults(pid_t pid) {
  const std::string stat = orvel::test_support::read_file(fmt::format("/proc/{}/stat", pid));
  std::size_t at = stat.rfind(')');  // the name may hold spaces
  for (int field = 2; field < 10 && at != std::string::npos; ++field) at = stat.find(' ', at + 1);
  return at == std::string::npos ? 0 : std::stod(stat.substr(at + 1));
}

void BM_CompanionChangeToFrame(benchmark::State& state) {
  TempDir dir("peer-bench");
  orvel::test_support::CompanionWorkspace ws("companion-bench");
  ws.add_companion("c1");
  std::string html = "<!doctype html><body>";
  for (int i = 0; i < 32; ++i) {
    const std::string name = fmt::format("img{}.png", i);
    ws.write_content("c1", name, std::string(512 * 1024, static_cast<char>('a' + i % 26)));
    html += "<img src=\"./" + name + "\">";
  }
  html.resize(1048576 - 32, 'x');
  orvel::test_support::DesktopDatabase db(dir / "orvel.db");
  db.add_task("t1", "b1", ws.path());
  const auto write_document = [&](int round) {
    ws.write_content("c1", "index.html", html + fmt::format("{:08}</body></html>", round));
  };
  write_document(0);

  AlphaToBeta nodes = speak_for_alpha_to_beta(dir);
  const crypto::NodeKeyPair& alpha = nodes.alpha;
  Started& beta = nodes.beta;
  const crypto::PublicKey& beta_key = nodes.beta_key;

  auto proof = orvel::transfer_companion::seal_observe_companion_proof(alpha, beta_key, "o1", "alpha", "t1", "g1");
  if (!proof) std::abort();
  LineReader observer(beta.port);
  observer.send(protocol::peer_request_to_json(protocol::PeerRequest{
                    protocol::PeerRequest::ObserveCompanion{"o1", "alpha", proof->sealed_payload}}) +
                "\n");
  if (!observer.line() || !observer.line()) {  // the answer, the first frame
    state.SkipWithError("no first frame");
    return;
  }
  std::vector<double> arrival_ms;
  std::size_t frame_bytes = 0;
  int round = 0;
  const double faults_before = minor_faults(beta.process->pid());
  for (auto _ : state) {
    // Changed at a random point of the scan interval.
    std::this_thread::sleep_for(std::chrono::milliseconds(37 * round % 500));
    const auto changed = Clock::now();
    write_document(++round);
    auto got = observer.line();
    if (!got) {
      state.SkipWithError("the stream ended");
      break;
    }
    frame_bytes = *got;
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - changed).count();
    arrival_ms.push_back(ms);
    state.SetIterationTime(ms / 1000);
  }
  const double fresh_mib = (minor_faults(beta.process->pid()) - faults_before) * 4096 / 1048576;
  beta.process->close_input();
  beta.process->wait();
  state.counters["owner_fresh_MiB_per_frame"] = arrival_ms.empty() ? 0 : fresh_mib / arrival_ms.size();
  state.counters["p50_ms"] = percentile(arrival_ms, 0.50);
  state.counters["p99_ms"] = percentile(arrival_ms, 0.99);
  state.counters["frame_line_bytes"] = static_cast<double>(frame_bytes);
}
BENCHMARK(BM_CompanionChangeToFrame)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(40);

// ---------------------------------------------------------------- a crowded listener

// A TCP connection to the port from `from` (an address of 127.0.0.0/8: another
// remote address for the node).
orvel::os::Fd connect_from(std::uint16_t port, const std::string& from) {
  orvel::os::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &source.sin_addr);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) std::abort();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return orvel::os::Fd();
  return fd;
}

// What the node answers on `fd` until it closes the connection or `deadline`
// passes (closed: false).
std::pair<std::string, bool> read_until_closed(int fd, Clock::time_point deadline) {
  std::string got;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return {got, false};
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {got, true};
    got.append(buf, static_cast<std::size_t>(n));
  }
}

// Connections from `addresses` addresses (127.0.0.2 and on), `per_address`
// each, kept open: one the node closes is opened again 20 ms later. Idle ones
// send nothing; slow ones send a line's first byte, then another every 500 ms,
// never its end; pairing ones ask to pair, each in a name of its own (the
// node's user never answers).
class Crowd {
 public:
  enum class Kind { Idle, Slow, Pairing };
  Crowd(std::uint16_t port, int addresses, int per_address, Kind kind) {
    const bool slow = kind == Kind::Slow;
    for (int a = 0; a < addresses; ++a) {
      for (int c = 0; c < per_address; ++c) {
        threads_.emplace_back([this, port, slow, kind, from = fmt::format("127.0.0.{}", a + 2)] {
          while (!stop_) {
            orvel::os::Fd fd = connect_from(port, from);
            if (fd.get() >= 0) {
              if (slow) (void)orvel::os::send_all(fd.get(), "{");
              if (kind == Kind::Pairing) {
                const std::string id = fmt::format("crowd-{}", serial_++);
                const std::string key = crypto::encode_public_key(crypto::random_key_pair().public_key);
                (void)orvel::os::send_all(
                    fd.get(), protocol::peer_request_to_json(protocol::PeerRequest{
                                  protocol::PeerRequest::StartPairing{id, id, id, key, "{}", std::nullopt}}) +
                                  "\n");
              }
              while (!stop_) {
                pollfd p{fd.get(), POLLIN, 0};
                if (::poll(&p, 1, 500) == 0) {
                  if (slow) (void)orvel::os::send_all(fd.get(), " ");
                  continue;
                }
                char buf[256];
                if (::recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT) <= 0) break;
              }
              ++closed_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        });
      }
    }
  }
  ~Crowd() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  std::uint64_t closed() const { return closed_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> closed_{0};
  std::atomic<std::uint64_t> serial_{0};
  std::vector<std::thread> threads_;
};


// BM_PairedPeerAmidACrowd: a crowd of connections from a few addresses holds
// what the listener lets them (idle: sending nothing; slow: a line that never
// ends; pairing: requests that wait for the user), with the listener's
// built-in bounds and time-outs; a paired peer
// from another address asks for a task snapshot now and then, with its
// requester's deadline of 15 s. Served: the share of its requests answered;
// p50_ms, max_ms: how long they took (a refused one: until it was closed).
void BM_PairedPeerAmidACrowd(benchmark::State& state) {
  const auto kind = static_cast<Crowd::Kind>(state.range(0));
  const int addresses = static_cast<int>(state.range(1));
  const int per_address = static_cast<int>(state.range(2));
  TempDir dir("peer-bench");
  AlphaToBeta nodes = speak_for_alpha_to_beta(dir, {{"ORVEL_TRANSFER_TEST_PEER_CONNECTIONS_PER_ADDRESS", "16"},
                                                    {"ORVEL_TRANSFER_TEST_PEER_SERVING_PER_ADDRESS", "8"}});
  Started& beta = nodes.beta;
  const std::string epoch = orvel::test_support::string_member(
      orvel::test_support::parse_line(
          exchange(beta.port, R"({"type":"get_authenticated_request_epoch","request_id":"e"})" "\n")),
      "epoch");
  std::vector<double> took_ms;
  int served = 0, asked = 0;
  {
    Crowd crowd(beta.port, addresses, per_address, kind);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    for (auto _ : state) {
      const std::string id = fmt::format("p{}", asked++);
      const auto begun = Clock::now();
      orvel::os::Fd fd = connect_from(beta.port, "127.0.0.1");
      (void)orvel::os::send_all(fd.get(), snapshot_request(nodes.alpha, nodes.beta_key, epoch, id));
      const auto [answer, closed] = read_until_closed(fd.get(), begun + std::chrono::seconds(15));
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - begun).count();
      if (answer.starts_with(R"({"type":"task_snapshot")")) ++served;
      took_ms.push_back(ms);
      state.SetIterationTime(ms / 1000);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    state.counters["crowd_closed"] = static_cast<double>(crowd.closed());
  }
  beta.process->close_input();
  beta.process->wait();
  state.counters["served"] = asked > 0 ? static_cast<double>(served) / asked : 0;
  state.counters["p50_ms"] = percentile(took_ms, 0.50);
  state.counters["max_ms"] = percentile(took_ms, 1.0);
}
BENCHMARK(BM_PairedPeerAmidACrowd)
    ->ArgNames({"kind", "addresses", "per_address"})  // kind: 0 idle, 1 slow, 2 pairing
    ->Args({0, 2, 16})
    ->Args({1, 2, 8})
    ->Args({0, 8, 16})
    ->Args({1, 8, 16})
    ->Args({2, 2, 16})
    ->Args({2, 8, 16})
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- long lines

// The CPU time (user and system) of the node's event loops so far, in seconds:
// its first `loops` threads named as its runtime names them (blocking workers
// started later carry the name too).
double loop_cpu_seconds(pid_t pid, std::size_t loops) {
  std::vector<std::pair<long, double>> threads;  // thread id, seconds
  for (const auto& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid))) {
    std::string stat;
    try {
      stat = orvel::test_support::read_file(entry.path() / "stat");
    } catch (...) {
      continue;  // ended meanwhile
    }
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (stat.substr(open + 1, close - open - 1) != "orvel-transfer") continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
    }
    threads.emplace_back(std::stol(entry.path().filename().string()), ticks / static_cast<double>(::sysconf(_SC_CLK_TCK)));
  }
  std::sort(threads.begin(), threads.end());
  double total = 0;
  for (std::size_t i = 0; i < std::min(loops, threads.size()); ++i) total += threads[i].second;
  return total;
}

// BM_SmallRequestAmidRefusedLargeLines: 4 senders (no peer of the node) send
// lines of 63 MiB that no request reads as, one after another, for 20 s;
// meanwhile an owner epoch is asked for every 50 ms. epoch_p50_ms,
// epoch_p99_ms, epoch_max_ms: how long those took; loop_cpu_s: CPU time of
// the node's event loops during the 20 s; lines: lines answered.
void BM_SmallRequestAmidRefusedLargeLines(benchmark::State& state) {
  TempDir dir("peer-bench");
  Started beta = start(dir, "beta");
  const std::size_t loops = std::max(1u, std::thread::hardware_concurrency());
  std::string big = R"({"type":"submit_transfer_payload","request_id":"big","pad":")";
  big.append((std::size_t{63} << 20) - big.size(), 'a');
  big += "\"}\n";
  const std::string epoch_request = R"({"type":"get_authenticated_request_epoch","request_id":"e"})" "\n";
  std::vector<double> epoch_ms;
  double cpu = 0;
  std::uint64_t lines = 0;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> answered{0};
    const double cpu_before = loop_cpu_seconds(beta.process->pid(), loops);
    std::vector<std::thread> senders;
    for (int i = 0; i < 4; ++i) {
      senders.emplace_back([&] {
        while (!stop) {
          // (Named in parentheses: std::exchange would be found for a std::string.)
          if ((exchange)(beta.port, big).starts_with(R"({"type":"error","request_id":"big")")) ++answered;
        }
      });
    }
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < end) {
      const auto begun = Clock::now();
      const std::string got = (exchange)(beta.port, epoch_request);
      if (!got.starts_with(R"({"type":"authenticated_request_epoch")")) std::abort();
      epoch_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begun).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop = true;
    for (auto& t : senders) t.join();
    cpu += loop_cpu_seconds(beta.process->pid(), loops) - cpu_before;
    lines += answered;
  }
  beta.process->close_input();
  beta.process->wait();
  state.counters["epoch_p50_ms"] = percentile(epoch_ms, 0.50);
  state.counters["epoch_p99_ms"] = percentile(epoch_ms, 0.99);
  state.counters["epoch_max_ms"] = percentile(epoch_ms, 1.0);
  state.counters["loop_cpu_s"] = cpu;
  state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_SmallRequestAmidRefusedLargeLines)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
