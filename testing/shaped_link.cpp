#include "testing/shaped_link.h"
#include "testing/files.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

namespace orvel::test_support {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kDevice = "ovl0";
constexpr const char* kHardwareA = "02:00:0a:e8:00:01";
constexpr const char* kHardwareB = "02:00:0a:e8:00:02";

// A TAP device made inside `netns` (a device belongs to the namespace of the
// thread that makes it), its descriptor non-blocking.
os::Fd open_tap_in(const std::string& netns) {
  os::Fd tun;
  std::thread([&] {
    os::Fd ns(::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns || ::setns(ns.get(), CLONE_NEWNET) != 0) return;
    os::Fd fd(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return;
    ifreq request{};
    request.ifr_flags = IFF_TAP | IFF_NO_PI;
    std::strncpy(request.ifr_name, kDevice, IFNAMSIZ - 1);
    if (::ioctl(fd.get(), TUNSETIFF, &request) != 0) return;
    tun = std::move(fd);
  }).join();
  return tun;
}

struct InFlight {
  Clock::time_point due;
  std::vector<char> packet;
};

}  // namespace

ShapedLink::ShapedLink() {
  const std::string tag = std::to_string(::getpid() % 100000);
  a_ = "ovl-a" + tag;
  b_ = "ovl-b" + tag;
  if (!run_quietly("ip netns add " + a_) || !run_quietly("ip netns add " + b_)) return;
  tap_a_ = open_tap_in(a_);
  tap_b_ = open_tap_in(b_);
  stop_ = os::Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!tap_a_ || !tap_b_ || !stop_) return;
  const std::string dev = kDevice;
  ok_ = run_quietly("ip -n " + a_ + " link set lo up") && run_quietly("ip -n " + b_ + " link set lo up") &&
        run_quietly("ip -n " + a_ + " link set " + dev + " address " + kHardwareA) &&
        run_quietly("ip -n " + b_ + " link set " + dev + " address " + kHardwareB) &&
        run_quietly("ip -n " + a_ + " addr add " + kAddressA + "/24 dev " + dev) &&
        run_quietly("ip -n " + b_ + " addr add " + kAddressB + "/24 dev " + dev) &&
        run_quietly("ip -n " + a_ + " link set " + dev + " up") && run_quietly("ip -n " + b_ + " link set " + dev + " up") &&
        run_quietly("ip -n " + a_ + " neigh replace " + kAddressB + " lladdr " + kHardwareB + " dev " + dev + " nud permanent") &&
        run_quietly("ip -n " + b_ + " neigh replace " + kAddressA + " lladdr " + kHardwareA + " dev " + dev + " nud permanent");
  if (ok_) thread_ = std::thread([this] { carry(); });
}

ShapedLink::~ShapedLink() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    thread_.join();
  }
  tap_a_.reset();
  tap_b_.reset();
  run_quietly("ip netns del " + a_);
  run_quietly("ip netns del " + b_);
}

void ShapedLink::set_delay(std::chrono::microseconds a_to_b, std::chrono::microseconds b_to_a) {
  delay_ab_us_ = a_to_b.count();
  delay_ba_us_ = b_to_a.count();
}

void ShapedLink::cut(bool a_to_b, bool b_to_a) {
  cut_ab_ = a_to_b;
  cut_ba_ = b_to_a;
}

void ShapedLink::carry() {
  struct Direction {
    int from, to;
    std::atomic<std::int64_t>& delay_us;
    std::atomic<bool>& cut;
    std::deque<InFlight> queue;
  };
  Direction ways[2] = {{tap_a_.get(), tap_b_.get(), delay_ab_us_, cut_ab_, {}},
                       {tap_b_.get(), tap_a_.get(), delay_ba_us_, cut_ba_, {}}};
  std::vector<char> buffer(65536);
  for (;;) {
    // Until the next packet is due, or something arrives.
    auto next = Clock::time_point::max();
    for (const Direction& way : ways) {
      if (!way.queue.empty()) next = std::min(next, way.queue.front().due);
    }
    int timeout = -1;
    if (next != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
      timeout = static_cast<int>(std::max<std::int64_t>(left, 0));
    }
    pollfd p[3] = {{ways[0].from, POLLIN, 0}, {ways[1].from, POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(p, 3, timeout) < 0 && errno != EINTR) return;
    if (p[2].revents != 0) return;
    const auto now = Clock::now();
    for (int i = 0; i < 2; ++i) {
      Direction& way = ways[i];
      for (;;) {
        const ssize_t n = ::read(way.from, buffer.data(), buffer.size());
        if (n <= 0) break;
        if (way.cut.load()) continue;
        way.queue.push_back({now + std::chrono::microseconds(way.delay_us.load()),
                             std::vector<char>(buffer.begin(), buffer.begin() + n)});
      }
      while (!way.queue.empty() && way.queue.front().due <= Clock::now()) {
        const auto& packet = way.queue.front().packet;
        (void)!::write(way.to, packet.data(), packet.size());
        way.queue.pop_front();
      }
    }
  }
}

}  // namespace orvel::test_support
