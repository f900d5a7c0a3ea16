#pragma once

// The fan-out registry: per session id, the state through which the session's
// events reach its subscribed clients (attached and observing connections).
//
// This is the part the output path needs: the entry and its mutex, the
// streaming flag, and the two deliveries (an event line to every subscriber
// that can take it, and the final Exit that releases them all). The
// subscribers themselves (bounded mailboxes, writer tasks, stalls and resync)
// are added by the fan-out's own code; until then an entry has none and
// deliveries do nothing.
//
// Lock order: the registry's mutex alone, or before an entry's mutex; an
// entry's mutex before the session's state lock.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/protocol/protocol.h"
#include "daemon/session/terminal_perf.h"
#include "os/async/mutex.h"
#include "os/async/notify.h"

namespace orvel::daemon::session {

class Session;

// One event serialised once for every mailbox, with the numbers its writers'
// performance records carry (chunk number and byte count for Output, else 0).
struct EventLine {
  std::shared_ptr<const std::string> bytes;  // compact JSON and "\n"
  std::uint64_t chunk = 0;
  std::uint64_t byte_count = 0;
  std::size_t size() const { return bytes->size(); }
};

// Logs "[fanout] failed to serialize event: {}" and gives nothing on failure.
std::optional<EventLine> serialize_event_line(const Event& event, std::uint64_t chunk, std::uint64_t byte_count);

struct DeliverResult {
  std::vector<TerminalPerfRecord> records;  // stalls, emitted by the caller after unlocking
  bool resync = false;                      // a stalled subscriber has drained
};

class FanoutEntry {
 public:
  async::Mutex mutex;

  // Everything below is read and written under `mutex`.
  // An output task runs (or is being started) for the session.
  bool streaming = false;
  bool has_subscribers() const { return false; }
  // The line to every subscriber that can take it.
  DeliverResult deliver(const EventLine& line);
  // The session's last event: queued for every healthy subscriber, which then
  // ends; the subscriber lists are emptied.
  void publish_final(const Event& event);

  // Woken when a stalled subscriber is due a resync (the output task waits on it).
  std::shared_ptr<async::Notify> resync_notify = std::make_shared<async::Notify>();
};

class FanoutRegistry {
 public:
  asio::awaitable<std::shared_ptr<FanoutEntry>> entry(const std::string& session_id);
  asio::awaitable<std::shared_ptr<FanoutEntry>> entry_or_create(const std::string& session_id);
  // Takes the entry out of the registry (for the caller to publish through).
  asio::awaitable<std::shared_ptr<FanoutEntry>> remove(const std::string& session_id);

 private:
  async::Mutex mu_;
  std::map<std::string, std::shared_ptr<FanoutEntry>> entries_;
};

// Resynchronises the entry's stalled subscribers with a fresh snapshot of the
// session (nothing to do while entries have no subscribers).
asio::awaitable<void> resync_stalled_subscribers(Session& session, const std::string& session_id,
                                                 const std::shared_ptr<FanoutEntry>& entry);

}  // namespace orvel::daemon::session
