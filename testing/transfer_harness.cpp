#include "testing/transfer_harness.h"
#include "testing/files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sched.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "os/fd.h"
#include "os/process.h"

namespace orvel::test_support {

json::Value pairing_proof(std::string_view request_id, std::string_view source, std::string_view target,
                          std::string_view owner_epoch) {
  json::Value proof = json::Value::object();
  proof.set("action", json::Value("start_pairing"));
  proof.set("request_id", json::Value(request_id));
  proof.set("source_peer_id", json::Value(source));
  proof.set("target_peer_id", json::Value(target));
  proof.set("owner_epoch", json::Value(owner_epoch));
  proof.set("issued_at_unix_ms",
            json::Value(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       std::chrono::system_clock::now().time_since_epoch())
                                                       .count())));
  return proof;
}

std::string transfer_binary() {
  // Another build's binaries (a before and after) when the environment names one, as for the daemon.
  const char* dir = std::getenv("ORVEL_BINARY_DIR");
  return std::string(dir ? dir : ORVEL_BINARY_DIR) + "/task-transfer/orvel-task-transfer";
}

TransferProcess::TransferProcess(const std::map<std::string, std::string>& env, const std::string& netns,
                                 const std::vector<int>& inherit) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  std::vector<std::string> envs;
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  if (!env.contains("PATH")) envs.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
  // A sanitizer's options reach the node as they reach the test (where its reports go).
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && !env.contains(name)) envs.push_back(std::string(name) + "=" + value);
  }
  std::vector<std::string> args;
  if (!netns.empty()) args = {"/usr/bin/env", "ip", "netns", "exec", netns};
  args.push_back(transfer_binary());
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    for (int fd : inherit) ::fcntl(fd, F_SETFD, 0);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  errfd_ = err[0];
}

TransferProcess::~TransferProcess() {
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    (void)wait();
  }
  for (int fd : {in_, out_, errfd_}) {
    if (fd >= 0) ::close(fd);
  }
}

void TransferProcess::write(std::string_view bytes) {
  ASSERT_GE(in_, 0);
  ASSERT_TRUE(os::write_all(in_, bytes).has_value());
}

void TransferProcess::close_input() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void TransferProcess::drain_stderr(bool until_end) {
  char buf[4096];
  for (;;) {
    pollfd p{errfd_, POLLIN, 0};
    if (!until_end && ::poll(&p, 1, 0) <= 0) return;
    ssize_t n = ::read(errfd_, buf, sizeof buf);
    if (n <= 0) return;
    err_.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> TransferProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Lines are taken from the front without moving the rest each time: a
    // benchmark reads many long lines from one read.
    if (auto nl = out_buffer_.find('\n', out_start_); nl != std::string::npos) {
      std::string line = out_buffer_.substr(out_start_, nl - out_start_);
      out_start_ = nl + 1;
      return line;
    }
    out_buffer_.erase(0, out_start_);
    out_start_ = 0;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p[2] = {{out_, POLLIN, 0}, {errfd_, POLLIN, 0}};
    if (::poll(p, 2, static_cast<int>(std::min<long>(left.count(), 1000))) < 0) continue;
    if (p[1].revents) drain_stderr(false);
    if (p[0].revents) {
      constexpr std::size_t kChunk = 256 * 1024;
      const std::size_t old = out_buffer_.size();
      out_buffer_.resize(old + kChunk);
      ssize_t n = ::read(out_, out_buffer_.data() + old, kChunk);
      out_buffer_.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      if (n <= 0) return std::nullopt;
    }
  }
}

std::string TransferProcess::request(std::string_view line) {
  write(std::string(line) + "\n");
  auto answer = read_line();
  EXPECT_TRUE(answer.has_value()) << "no answer to " << line << "; stderr: " << err_;
  return answer.value_or("");
}

int TransferProcess::wait() {
  if (status_) return *status_;
  drain_stderr(true);
  auto st = os::wait_pid(pid_);
  if (!st) return -1;
  status_ = WIFEXITED(*st) ? WEXITSTATUS(*st) : 128 + WTERMSIG(*st);
  return *status_;
}

void TransferProcess::kill(int signal) { ::kill(pid_, signal); }

json::Value parse_line(const std::string& line) {
  auto v = json::Value::parse(line);
  EXPECT_TRUE(v.has_value()) << line;
  return v ? std::move(*v) : json::Value();
}

std::string string_member(const json::Value& v, std::string_view key) {
  const json::Value* f = v.find(key);
  return f && f->is_string() ? std::string(f->as_string()) : std::string();
}

json::Value next_line(TransferProcess& p, std::deque<json::Value>& unread,
                      const std::function<bool(const json::Value&)>& wanted, std::chrono::milliseconds timeout) {
  for (auto it = unread.begin(); it != unread.end(); ++it) {
    if (!wanted(*it)) continue;
    json::Value v = std::move(*it);
    unread.erase(it);
    return v;
  }
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return json::Value();
    auto line = p.read_line(left);
    if (!line) return json::Value();
    json::Value v = parse_line(*line);
    if (wanted(v)) return v;
    unread.push_back(std::move(v));
  }
}

NetnsPair::NetnsPair() {
  const std::string tag = std::to_string(::getpid() % 100000);
  a_ = "ovt-a" + tag;
  b_ = "ovt-b" + tag;
  const std::string va = "ova" + tag, vb = "ovb" + tag;
  a_link_ = va;
  b_link_ = vb;
  ok_ = run_quietly("ip netns add " + a_) && run_quietly("ip netns add " + b_) &&
        run_quietly("ip link add " + va + " type veth peer name " + vb) && run_quietly("ip link set " + va + " netns " + a_) &&
        run_quietly("ip link set " + vb + " netns " + b_) && run_quietly("ip -n " + a_ + " addr add 10.231.0.1/24 dev " + va) &&
        run_quietly("ip -n " + b_ + " addr add 10.231.0.2/24 dev " + vb) && run_quietly("ip -n " + a_ + " link set " + va + " up") &&
        run_quietly("ip -n " + b_ + " link set " + vb + " up") && run_quietly("ip -n " + a_ + " link set lo up") &&
        run_quietly("ip -n " + b_ + " link set lo up");
}

NetnsPair::~NetnsPair() {
  run_quietly("ip netns del " + a_);
  run_quietly("ip netns del " + b_);
}

bool NetnsPair::in_b(const std::string& command) const { return run_quietly("ip netns exec " + b_ + " " + command); }

bool NetnsPair::add_a_address(const std::string& address) const {
  return run_quietly("ip -n " + a_ + " addr add " + address + "/24 dev " + a_link_);
}

void in_netns(const std::string& netns, const std::function<void()>& work) {
  std::thread([&] {
    os::Fd ns(::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns || ::setns(ns.get(), CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "cannot enter network namespace " << netns;
      return;
    }
    work();
  }).join();
}

}  // namespace orvel::test_support
