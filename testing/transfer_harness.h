// Test support: the real orvel-task-transfer as the test's child. Its standard
// input is a pipe the test writes control lines to; its standard output is read
// line by line (with a deadline); standard error is collected.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace orvel::test_support {

// One answer or event line as a JSON value (a test failure when it is not JSON).
json::Value parse_line(const std::string& line);
// The string member `key` of `v`, or "" when it is absent or not a string.
std::string string_member(const json::Value& v, std::string_view key);

// The key proof of a start_pairing from `source` to `target`, before it is
// sealed: the action, the request id, both nodes, the responder's owner epoch
// and the time now.
json::Value pairing_proof(std::string_view request_id, std::string_view source, std::string_view target,
                          std::string_view owner_epoch);

// build/<config>/task-transfer/orvel-task-transfer of this build.
std::string transfer_binary();

class TransferProcess {
 public:
  // Starts the binary with exactly `env` as its environment (plus PATH), in
  // network namespace `netns` when one is named (through `ip netns exec`).
  // The descriptors in `inherit` stay open in it under their numbers.
  explicit TransferProcess(const std::map<std::string, std::string>& env, const std::string& netns = "",
                           const std::vector<int>& inherit = {});
  ~TransferProcess();  // kills it if still running
  TransferProcess(const TransferProcess&) = delete;
  TransferProcess& operator=(const TransferProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Writes raw bytes to its standard input.
  void write(std::string_view bytes);
  // Ends its standard input.
  void close_input();
  // The next line of standard output without its "\n"; nothing at its end or
  // when `timeout` passes first.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Sends `line` + "\n" and returns the next output line.
  std::string request(std::string_view line);
  // Waits for the exit status (WEXITSTATUS, or 128 + signal); standard error
  // is complete afterwards.
  int wait();
  void kill(int signal);
  const std::string& stderr_text() const { return err_; }

 private:
  void drain_stderr(bool until_end);

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, errfd_ = -1;
  std::string out_buffer_, err_;
  std::size_t out_start_ = 0;  // where the unread part of out_buffer_ begins
  std::optional<int> status_;
};

// The next line of `p` that `wanted` accepts: first among `unread` (lines
// read before that no one wanted then), then as they come, the others kept in
// `unread` in order. Null when none comes within `timeout` (or the output ends).
json::Value next_line(TransferProcess& p, std::deque<json::Value>& unread,
                      const std::function<bool(const json::Value&)>& wanted, std::chrono::milliseconds timeout);

// Two network namespaces joined by a veth pair (10.231.0.1 in a(), 10.231.0.2
// in b(), loopback up in each), removed again when this goes. ok() is false
// when they cannot be made (that needs root and iproute2).
class NetnsPair {
 public:
  NetnsPair();
  ~NetnsPair();
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;
  bool ok() const { return ok_; }
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }
  // B's end of the pair (its interface in b()).
  const std::string& b_link() const { return b_link_; }
  // Runs `command` (an `ip` or `sysctl` line) in b(); true when it succeeded.
  bool in_b(const std::string& command) const;
  // Gives A's end of the pair one more address (10.231.0.x/24).
  bool add_a_address(const std::string& address) const;

 private:
  std::string a_, b_, a_link_, b_link_;
  bool ok_ = false;
};

// Runs `work` on a thread of its own inside network namespace `netns`:
// sockets it opens belong there (a stand-in desktop server on the loopback
// of a node started in it).
void in_netns(const std::string& netns, const std::function<void()>& work);

}  // namespace orvel::test_support
