// Test support: a stand-in for another node's peer listener, in raw bytes on
// loopback. The first line of every connection goes to `serve` (on a thread
// of that connection) with the connection's descriptor; the connection then
// stays open until the client leaves or the listener goes, so a stream may be
// written on it from elsewhere meanwhile.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "os/fd.h"

namespace orvel::test_support {

class ScriptedPeer {
 public:
  using Serve = std::function<void(int fd, const std::string& line)>;

  explicit ScriptedPeer(Serve serve);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  void accept_loop();
  void serve_connection(os::Fd fd);

  os::Fd listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  Serve serve_;
  std::thread thread_;
  std::vector<std::thread> workers_;
};

}  // namespace orvel::test_support
