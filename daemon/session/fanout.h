#pragma once

// The fan-out: how a session's events reach the clients that follow it.
//
// The fan-out registry maps a session id to the session's `FanoutEntry`. An
// entry holds two ordered lists of subscribers: clients attached to the session
// and clients that observe it. Each subscriber has a mailbox (an unbounded queue
// of ready-made event lines) and a writer task that copies the lines, in order,
// onto the client's connection. An event is serialised once; every mailbox
// holds a reference to the same line.
//
// Mailboxes are bounded by bytes, not by a queue size: a line is queued only
// while the subscriber's unwritten bytes plus the line stay within the mailbox
// limit (8 MiB, or ORVEL_DAEMON_TEST_SUBSCRIBER_MAILBOX_MAX_BYTES). A subscriber
// that overflows is marked stalled and gets nothing more, so a slow client never
// holds the session back or grows memory without bound. Once its writer has
// written everything queued before the stall, the session's output task
// resynchronises it: a fresh Snapshot of the screen and the current
// StatusChanged, then live output again (`resync_stalled_subscribers`).
// Stalls ("lag") and resyncs ("recovered") are terminal performance records.
//
// Everything on an entry's lists happens under the entry's mutex; publishers of
// one session are therefore serialised and every subscriber sees the session's
// lines in one order. Writers never take the entry's mutex: they share with it
// only the subscriber's byte count and flags, the mailbox and `resync_notify`.
//
// Lock order: daemon/state.h. The registry's mutex is never held across
// another wait; a connection's writer mutex is taken only by writer tasks and
// the socket shutdown task, never under an entry's mutex.
//
// Log target: orvel_daemon::fanout (resync snapshots: orvel_daemon::output).

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/protocol/protocol.h"
#include "daemon/session/terminal_perf.h"
#include "os/async/channel.h"
#include "os/async/mutex.h"
#include "os/async/notify.h"
#include "os/async/oneshot.h"
#include "os/async/task.h"

namespace orvel::daemon {
class ConnectionWriter;
}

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

inline constexpr std::uint64_t kDefaultMailboxLimit = 8u * 1024 * 1024;
inline constexpr const char* kMailboxLimitVariable = "ORVEL_DAEMON_TEST_SUBSCRIBER_MAILBOX_MAX_BYTES";
// An optional "+" and decimal digits without overflow; anything else (absent,
// empty, a lone sign, blanks, "-1", "1k") gives the 8 MiB default.
std::uint64_t parse_mailbox_limit(const char* text);
// Read once per process, when the first entry is made.
std::uint64_t mailbox_limit();

enum class SubscriberRole : std::uint8_t { Attached, Observer };
// The writer's performance stage: "attached_writer" or "observer_write".
std::string_view writer_stage(SubscriberRole role);

// What a subscriber shares with its writer task.
struct SubscriberFlags {
  std::atomic<std::uint64_t> pending_bytes{0};  // queued, not yet written or given up
  std::atomic<bool> stalled{false};
  std::atomic<bool> detached{false};  // the subscription was removed: write nothing more
};

struct Subscriber {
  std::string session_id;
  std::optional<std::chrono::steady_clock::time_point> stalled_since;
  async::ChannelSender<EventLine> mailbox;
  std::shared_ptr<SubscriberFlags> flags;
  std::shared_ptr<ConnectionWriter> writer;
  async::TaskHandle writer_task;
  asio::any_io_executor executor;  // where its tasks run
  const ConnectionWriter* key = nullptr;
  SubscriberRole role = SubscriberRole::Attached;

  bool is_stalled() const { return stalled_since.has_value(); }
};

// The first events of a subscription, to be given once. When it goes
// without, the subscription's writer ends having written nothing.
class FirstEvents {
 public:
  FirstEvents(async::OneShotSender<std::vector<EventLine>> sender, std::shared_ptr<SubscriberFlags> flags)
      : sender_(std::move(sender)), flags_(std::move(flags)) {}
  // Serialised here, queued without the mailbox's limit.
  void send(const std::vector<Event>& events) &&;

 private:
  async::OneShotSender<std::vector<EventLine>> sender_;
  std::shared_ptr<SubscriberFlags> flags_;
};

struct DeliverResult {
  std::vector<TerminalPerfRecord> records;  // "lag", emitted by the caller after unlocking
  bool resync = false;                      // a stalled subscriber has drained
  bool waiting = false;                     // a writer has yet to take the line
};

class FanoutEntry {
 public:
  FanoutEntry() : FanoutEntry(mailbox_limit()) {}
  explicit FanoutEntry(std::uint64_t mailbox_limit) : limit(mailbox_limit) {}

  async::Mutex mutex;

  // Everything below down to `resync_notify` is read and written under `mutex`.
  // An output task runs (or is being started) for the session.
  bool streaming = false;
  std::vector<std::unique_ptr<Subscriber>> attached;
  std::vector<std::unique_ptr<Subscriber>> observers;
  const std::uint64_t limit;

  bool has_subscribers() const { return !attached.empty() || !observers.empty(); }

  // Subscribes a connection: its earlier subscription in the same list is
  // detached (its unwritten lines are dropped), a mailbox and its writer task
  // (on `executor`) are made, and `initial` events are queued first, without
  // the limit.
  void add_subscriber(const asio::any_io_executor& executor, const std::string& session_id, SubscriberRole role,
                      std::shared_ptr<ConnectionWriter> writer, const std::vector<Event>& initial);
  // The same, with the first events given later (a snapshot serialised once
  // the entry's mutex is released): lines delivered meanwhile are queued
  // behind them, and the writer writes nothing before them.
  FirstEvents add_subscriber_before(const asio::any_io_executor& executor, const std::string& session_id,
                                    SubscriberRole role, std::shared_ptr<ConnectionWriter> writer);
  // Detaches the connection's subscription from one list (nothing when it has none).
  void remove_connection(SubscriberRole role, const ConnectionWriter* key);

  // The line to every subscriber that can take it. A writer waiting on its
  // mailbox on this loop writes it within the call (writers never take the
  // entry's mutex): an echo goes out without a turn of the loop.
  DeliverResult deliver(const EventLine& line);
  // Queues `events` (the resync Snapshot and StatusChanged) for every stalled
  // subscriber whose mailbox has drained, without the limit, and lifts their
  // stall; "recovered" records for the caller.
  std::vector<TerminalPerfRecord> deliver_resync(const std::vector<Event>& events);
  // A stalled subscriber whose mailbox has drained.
  bool has_resync_target() const;
  // The session's last event: queued for every healthy subscriber, whose writer
  // then ends. A stalled one gets `final_snapshot` and the event once its
  // mailbox has drained, within kFinalDrainLimit; one that does not drain in
  // time (or with no snapshot to give) is cut off (its connection's writing
  // side is shut). Both lists are left empty.
  void publish_final(const Event& event, const std::optional<Event>& final_snapshot);
  // A stalled subscriber (who would need the final snapshot).
  bool has_stalled() const;

  // Woken by a writer whose stalled subscriber drained and by the retry timer;
  // the output task waits on it.
  std::shared_ptr<async::Notify> resync_notify = std::make_shared<async::Notify>();
  // A resync retry timer is armed.
  std::atomic<bool> resync_retry_pending{false};
};

// Session id -> entry, under a plain mutex held for a lookup: every output
// task reads it for every chunk, from every loop, and an asynchronous lock
// would be handed from loop to loop when they meet.
class FanoutRegistry {
 public:
  asio::awaitable<std::shared_ptr<FanoutEntry>> entry(const std::string& session_id);
  asio::awaitable<std::shared_ptr<FanoutEntry>> entry_or_create(const std::string& session_id);
  // Takes the entry out of the registry (for the caller to publish through).
  asio::awaitable<std::shared_ptr<FanoutEntry>> remove(const std::string& session_id);
  // Every entry (the connection clean-up visits them one at a time).
  asio::awaitable<std::vector<std::shared_ptr<FanoutEntry>>> all();

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<FanoutEntry>> entries_;
};

// A subscription's writer task: copies its first lines and then the mailbox's
// onto the connection one at a time under its writer mutex, until the mailbox
// ends, the subscription is detached or a write fails (silently). Started by
// add_subscriber.
asio::awaitable<void> run_subscriber_writer(std::string session_id, async::OneShotReceiver<std::vector<EventLine>> first,
                                            async::ChannelReceiver<EventLine> mailbox,
                                            std::shared_ptr<ConnectionWriter> writer,
                                            std::shared_ptr<SubscriberFlags> flags,
                                            std::shared_ptr<async::Notify> resync_notify, SubscriberRole role);

inline constexpr auto kFinalDrainLimit = std::chrono::seconds(10);

// The session's end to its subscribers (publish_final under the entry's
// mutex), with the final snapshot for those that fell behind.
asio::awaitable<void> publish_session_end(Session& session, const std::string& session_id, FanoutEntry& entry,
                                          const Event& exit);

// Shuts the writing side of a cut-off subscriber's connection within 100 ms;
// otherwise logs "[fanout] timed out shutting down disconnected subscriber
// socket session={}".
inline constexpr auto kSubscriberShutdownTimeout = std::chrono::milliseconds(100);
asio::awaitable<void> shutdown_subscriber_socket(std::string session_id, std::shared_ptr<ConnectionWriter> writer);

// Resynchronises the entry's drained stalled subscribers with a fresh snapshot
// of the session and its status. When no snapshot can be taken it logs "[fanout]
// resync snapshot not ready for session {}: {}; retrying on a later chunk" and
// arms one 500 ms retry (a wake-up of `resync_notify`).
inline constexpr auto kResyncRetryDelay = std::chrono::milliseconds(500);
asio::awaitable<void> resync_stalled_subscribers(Session& session, const std::string& session_id,
                                                 const std::shared_ptr<FanoutEntry>& entry);

}  // namespace orvel::daemon::session
