#pragma once

// The recovery service as a child process, and the worker task that owns it.
//
// The worker is the only writer of the service's standard input. A reader task
// of its own reads the service's standard output all the time (so that the
// service never blocks on a full pipe) and hands the worker each answer line;
// an Error that the service attributes to a mirrored command (WriteOutput,
// ResizeSession, EndSession: the answer names the command and the session) is
// logged and dropped there, so a request's answer is always the first
// unattributed line after its command. A third task copies standard error into
// the daemon log.
//
// Mirrored commands go out in batches, each with everything queued by then: a
// chunk after a quiet spell at once, and while output keeps coming one write in
// 4 ms at most, so that a flood wakes the service a few hundred times a second
// rather than once a chunk. A seed (a session's screen) is made on a blocking
// thread and written where it stands in the queue once made.
//
// Callers talk to the worker through a WorkerHandle: a bounded command queue
// (32 MiB of output, 65536 messages), a stop flag and an exited flag. The
// worker ends when the stop flag is raised or the last handle goes, when a write or a round trip
// fails or takes more than 10 s, or after an answered FlushAndShutdown; it then
// closes the queue (queued requesters see their reply dropped; mirrored
// commands dropped with it are counted in the log), lets the child
// exit (2 s after FlushAndShutdown, else at once) or kills it, reaps it,
// removes it from the process inventory and only then raises the exited flag.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <atomic>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "daemon/recovery/protocol.h"
#include "os/async/notify.h"
#include "os/async/oneshot.h"

namespace orvel::daemon::recovery {

using namespace std::chrono_literals;

// The worker's queue is bounded by the output it holds (seconds of many busy
// sessions, so that a service held up for a moment, on a busy machine say,
// costs no drops and no seeds) and, for small chunks, by their number.
inline constexpr std::size_t kWorkerQueueBytes = std::size_t{32} << 20;
inline constexpr std::size_t kWorkerQueueCapacity = 65536;
// Bound of one write and of one round trip (write, then the answer) in the worker.
inline constexpr auto kWorkerIoTimeout = 10s;
// How long an answered FlushAndShutdown leaves the service to exit by itself.
inline constexpr auto kShutdownExitWait = 2s;

struct SidecarCommand {
  std::string program;
  std::vector<std::string> args;
};

// What a request gets back: the service's answer, or the worker's error text.
using Reply = std::expected<Response, std::string>;

// The seeds under way, from their queueing until the worker has written them
// (or dropped them with its queue), and the bytes of those made: what the
// client paces the next ones by.
struct SeedsInFlight {
  std::atomic<int> unwritten{0};
  std::atomic<std::uint64_t> made_bytes{0};  // taken by the client as it charges them
  async::Notify changed;                     // one made, written or dropped
};

// A seed's line, made on a blocking thread; the worker writes it at its place
// in the queue once it has been made (and waits for it there).
class PreparedSeed {
 public:
  PreparedSeed(std::string session_id, std::shared_ptr<SeedsInFlight> flight);
  ~PreparedSeed();  // dropped unwritten: no longer under way
  PreparedSeed(const PreparedSeed&) = delete;
  PreparedSeed& operator=(const PreparedSeed&) = delete;
  const std::string& session_id() const { return session_id_; }
  // The line, "\n" included.
  void set(std::string line);
  bool ready() const;
  asio::awaitable<void> wait_ready();
  // The line, to be written now.
  std::string take_line();

 private:
  void done();

  std::string session_id_;
  std::shared_ptr<SeedsInFlight> flight_;
  mutable std::mutex mu_;
  std::optional<std::string> line_;
  bool done_ = false;
  async::Notify ready_;
};

// A command that expects no answer (WriteOutput, ResizeSession, EndSession),
// or a seed (SeedSession, answered only when it fails) in the making.
struct Mirrored {
  Command command;
  std::shared_ptr<PreparedSeed> seed;
  // The session it is for ("" for none).
  std::string_view session_id() const;
};
// A command answered with one line (StartSession, GetSnapshot, FlushAndShutdown).
struct Request {
  Command command;
  async::OneShotSender<Reply> reply;
};
using WorkerMessage = std::variant<Mirrored, Request>;
// The session a message is for ("" for none).
std::string_view session_of(const WorkerMessage& message);
// What a message counts against a queue's bound: its output, and a little for the rest.
std::size_t message_bytes(const WorkerMessage& message);

// The state shared by a worker task and its handles.
class Worker {
 public:
  explicit Worker(std::size_t queue_bytes = kWorkerQueueBytes, std::chrono::milliseconds io_timeout = kWorkerIoTimeout)
      : io_timeout(io_timeout), queue_bytes_(queue_bytes) {}
  enum class Queued { Yes, Full, Closed };
  // Never waits; `message` is taken only when queued. `any_room`: past the
  // queue's capacity too (a seed, at most one a session, is never dropped).
  Queued try_send(WorkerMessage& message, bool any_room = false);
  // Waits for room; false (the message dropped) when the queue is closed.
  asio::awaitable<bool> send(WorkerMessage message);
  // The same; `message` is taken only when queued.
  asio::awaitable<bool> send_kept(WorkerMessage& message);

  void request_stop();
  // The queue takes messages and the worker has not ended.
  bool alive() const;
  // The queue is at most 1/`share` full, by its output and by its messages.
  bool keeps_up(std::size_t share) const;
  bool exited() const;
  asio::awaitable<void> wait_exited() const;

  // ---- the worker task's side
  bool stop_requested() const;
  // The next message; nothing once stop is requested (stop goes first) or the
  // service's output has ended.
  asio::awaitable<std::optional<WorkerMessage>> next_message();
  // The next message when it is a mirrored command (a seed only once made),
  // without waiting.
  std::optional<Mirrored> take_mirrored();
  // Returns when stop is requested.
  asio::awaitable<void> wait_stop() const;
  // Closes the queue and drops what it holds; the number of mirrored commands dropped.
  std::size_t close_queue();
  void set_exited();

  // The client's number of the service this worker runs.
  std::uint64_t generation = 0;
  // Its bound of one write and of one round trip.
  const std::chrono::milliseconds io_timeout;

  // ---- answer lines from the reader task
  void push_answer(Reply answer);
  void end_answers(std::string why);
  // The next answer, or the reason there will be none.
  asio::awaitable<Reply> next_answer();
  // Why the service's output ended, once it did.
  std::optional<std::string> answers_end() const;
  // Answers that arrived while no request was waiting.
  std::vector<Reply> take_stale_answers();

 private:
  // Under mu_.
  bool room_for(std::size_t bytes) const;

  const std::size_t queue_bytes_;
  mutable std::mutex mu_;
  std::deque<WorkerMessage> queue_;
  std::size_t queued_bytes_ = 0;
  bool closed_ = false;
  bool stop_ = false;
  bool exited_ = false;
  std::deque<Reply> answers_;
  std::optional<std::string> answers_end_;
  async::Notify work_;      // a message queued or stop: the worker alone waits (permits)
  async::Notify answer_;    // an answer or the end of output: the worker alone waits
  mutable async::Notify room_;     // room in the queue or closed: every sender waits
  mutable async::Notify stopped_;  // stop raised
  mutable async::Notify exit_;     // exited
};

// One started worker, shared by the client's slot and every caller using it
// (copies are the same handle). When the last copy goes the worker is asked
// to stop.
class WorkerHandle {
 public:
  WorkerHandle() = default;
  WorkerHandle(std::nullptr_t) {}
  explicit WorkerHandle(std::shared_ptr<Worker> worker) : link_(std::make_shared<Link>(std::move(worker))) {}
  Worker* operator->() const { return link_->worker.get(); }
  Worker& operator*() const { return *link_->worker; }
  explicit operator bool() const { return link_ != nullptr; }
  bool operator==(const WorkerHandle&) const = default;
  void reset() { link_.reset(); }

 private:
  struct Link {
    explicit Link(std::shared_ptr<Worker> w) : worker(std::move(w)) {}
    ~Link() { worker->request_stop(); }
    std::shared_ptr<Worker> worker;
  };
  std::shared_ptr<Link> link_;
};

struct ServiceSettings {
  std::string snapshot_dir;
  SidecarCommand sidecar;
  std::optional<std::filesystem::path> inventory_path;
  std::size_t queue_bytes = kWorkerQueueBytes;
  std::chrono::milliseconds io_timeout = kWorkerIoTimeout;
};

// Creates the snapshot directory (0700), starts the service with piped
// standard streams and ORVEL_TERMINAL_RECOVERY_DIR set, records it in the
// process inventory when a path is set, and starts its worker, reader and
// stderr tasks on `executor`. Errors: "failed to create recovery snapshot dir
// {}: {}", "failed to spawn recovery sidecar {}: {}", "failed to inventory
// recovery sidecar {}: {}".
asio::awaitable<std::expected<WorkerHandle, std::string>> spawn_recovery_service(asio::any_io_executor executor,
                                                                                  ServiceSettings settings);

// Whether an Error answer names the mirrored command it answers; the text to
// log for it when so.
std::optional<std::string> attributed_mirrored_error(const Response& response);

}  // namespace orvel::daemon::recovery
