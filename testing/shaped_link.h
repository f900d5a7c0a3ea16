// Test support: two network namespaces joined by an Ethernet link in user
// space. Each has a TAP device (10.232.0.1 in a(), 10.232.0.2 in b(), each
// knowing the other's hardware address for good); a thread of this process
// carries every frame from one to the other, late by its direction's delay,
// or drops it while that direction is cut. A cut is what a lossy path does:
// no carrier change, no route change, no failed address resolution, so each
// end's kernel just hears nothing and retries as over a real outage.
// Multicast crosses it too (mDNS finds the other end).
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "os/fd.h"

namespace orvel::test_support {

class ShapedLink {
 public:
  static constexpr const char* kAddressA = "10.232.0.1";
  static constexpr const char* kAddressB = "10.232.0.2";

  ShapedLink();
  ~ShapedLink();
  ShapedLink(const ShapedLink&) = delete;
  ShapedLink& operator=(const ShapedLink&) = delete;

  // False when the namespaces or devices cannot be made (that needs root,
  // iproute2 and /dev/net/tun).
  bool ok() const { return ok_; }
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }

  // Each direction's delay (the packets already on their way keep theirs).
  void set_delay(std::chrono::microseconds a_to_b, std::chrono::microseconds b_to_a);
  // Drops every packet of a direction while it is cut.
  void cut(bool a_to_b, bool b_to_a);

 private:
  void carry();

  std::string a_, b_;
  os::Fd tap_a_, tap_b_, stop_;
  std::atomic<std::int64_t> delay_ab_us_{0}, delay_ba_us_{0};
  std::atomic<bool> cut_ab_{false}, cut_ba_{false};
  bool ok_ = false;
  std::thread thread_;
};

}  // namespace orvel::test_support
