#include "task-transfer/peer/liveness.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

#include "task-transfer/peer/wire.h"

// Older headers lack it; kernels before 6.15 refuse it.
#ifndef TCP_RTO_MAX_MS
#define TCP_RTO_MAX_MS 44
#endif

namespace orvel::transfer_peer {

namespace {

constexpr std::chrono::seconds kSampleEvery{1};
// An answer this close to the start of a wait is taken as older than it: the
// kernel tells its last answer in milliseconds of its own clock.
constexpr std::chrono::milliseconds kClockSlack{50};

}  // namespace

void keep_stream_alive(asio::ip::tcp::socket& socket) {
  const int fd = socket.native_handle();
  const int on = 1;
  // The kernel's own ends come after the rule's: a silent stream's probes go
  // on well past 45 s, and with retries spaced 4 s at most its 15 retries of
  // data take about 50 s (3 s at most would end a stream at 39 s).
  const int probes = static_cast<int>(kStreamUnansweredLimit.count()) / kStreamProbeSeconds + 15;
  const int rto_max_ms = kStreamAskSeconds * 1000;
  // Failures leave the stream as it was: it still ends when its peer closes.
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kStreamProbeIdleSeconds, sizeof kStreamProbeIdleSeconds);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kStreamProbeSeconds, sizeof kStreamProbeSeconds);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_RTO_MAX_MS, &rto_max_ms, sizeof rto_max_ms);
}

void discard_unsent_at_close(asio::ip::tcp::socket& socket) {
  const linger reset{1, 0};
  (void)::setsockopt(socket.native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

bool StreamSilence::gone(const Sample& sample) {
  if (!sample.waiting) {
    asked_since_.reset();
    return false;
  }
  // Waiting since this sample, unless it already waited with no answer since.
  if (!asked_since_ || sample.heard_at > *asked_since_ + kClockSlack) asked_since_ = sample.at;
  return sample.at - *asked_since_ >= kStreamUnansweredLimit;
}

asio::awaitable<std::expected<void, TransferError>> watch_stream(asio::ip::tcp::socket& socket) {
  constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  StreamSilence silence;
  for (;;) {
    timer.expires_after(kSampleEvery);
    auto [ec] = co_await timer.async_wait(kNoThrow);
    if (ec) co_return std::unexpected(io_error(ec));
    const int fd = socket.native_handle();
    tcp_info info{};
    socklen_t size = sizeof info;
    int unsent = 0;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 || ::ioctl(fd, SIOCOUTQ, &unsent) != 0) {
      co_return std::unexpected(io_error(std::error_code(errno, std::system_category())));
    }
    const auto now = StreamSilence::Clock::now();
    const StreamSilence::Sample sample{
        now, info.tcpi_unacked > 0 || info.tcpi_probes > 0 || unsent > 0,
        now - std::chrono::milliseconds(info.tcpi_last_ack_recv)};
    if (silence.gone(sample)) {
      co_return std::unexpected(io_error(std::make_error_code(std::errc::timed_out)));
    }
  }
}

}  // namespace orvel::transfer_peer
