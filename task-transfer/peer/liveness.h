#pragma once

// When a long-lived stream (an observation, either end) counts as gone. One
// rule, busy or idle: the stream is gone once something this end sent (bytes,
// or a probe) has waited 45 s without the other end answering anything (a
// byte, an acknowledgement, a probe's answer). An other end that answers is
// there, even while its full window keeps more out (it is alive but not
// reading yet): that stream waits, however long.
//
// The other end is asked all along: a stream silent for a second is probed
// every second, and the kernel's retries of data and of a closed window are
// spaced 4 s at most (where the kernel lets the spacing be capped, Linux 6.15
// on; before, they back off to minutes). So the first question of an outage
// goes out within a second of the last answer, and a peer that vanished ends
// the stream 45 to 47 s after it was last heard; an outage of 40 s or less
// ends with an answer before the 45 s are up, whether data was in flight or
// not.
//
//   keep_stream_alive(socket);
//   auto ended = co_await (serve(socket) || watch_stream(socket));

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <expected>
#include <optional>

#include "task-transfer/protocol/errors.h"

namespace orvel::transfer_peer {

using transfer_protocol::TransferError;

inline constexpr int kStreamProbeIdleSeconds = 1;
inline constexpr int kStreamProbeSeconds = 1;
inline constexpr int kStreamAskSeconds = 4;
inline constexpr std::chrono::seconds kStreamUnansweredLimit{45};

// Sets the probes and retry spacing above. The kernel's own ends of a stream
// come after the rule's (its last probe of a silent stream after 61 s, its
// retries of data after about 50 s); no user time-out, which would also end a
// stream whose other end only keeps its window closed.
void keep_stream_alive(asio::ip::tcp::socket& socket);

// A close of the socket resets the connection and drops what it has not sent:
// nothing written before the close reaches the other end afterwards.
void discard_unsent_at_close(asio::ip::tcp::socket& socket);

// The rule over samples of the connection: what waits on the other end, and
// when it was last heard from.
class StreamSilence {
 public:
  using Clock = std::chrono::steady_clock;
  struct Sample {
    Clock::time_point at;
    bool waiting = false;           // bytes unacknowledged or unsent, or probes unanswered
    Clock::time_point heard_at;     // the other end's last answer of any kind
  };
  // True once the stream is gone.
  bool gone(const Sample& sample);

 private:
  std::optional<Clock::time_point> asked_since_;
};

// Samples the connection every second; ends with the time-out error once the
// stream is gone, or with the kernel's error when it cannot say. Never ends
// otherwise: put it beside the stream's own work.
asio::awaitable<std::expected<void, TransferError>> watch_stream(asio::ip::tcp::socket& socket);

}  // namespace orvel::transfer_peer
