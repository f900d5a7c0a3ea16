#include "daemon/recovery/worker.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "daemon/log.h"
#include "daemon/proc/inventory.h"
#include "daemon/proc/pidfd.h"
#include "daemon/proc/subprocess.h"
#include "daemon/recovery/seeded_snapshots.h"
#include "os/async/blocking.h"
#include "os/async/task.h"
#include "os/fd.h"
#include "os/line_buffer.h"
#include "os/files.h"
#include "os/process.h"
#include "os/utf8.h"

namespace orvel::daemon::recovery {

// ---------------------------------------------------------------- seeds

PreparedSeed::PreparedSeed(std::string session_id, std::shared_ptr<SeedsInFlight> flight)
    : session_id_(std::move(session_id)), flight_(std::move(flight)) {
  flight_->unwritten.fetch_add(1);
}

PreparedSeed::~PreparedSeed() { done(); }

void PreparedSeed::done() {
  {
    std::lock_guard lock(mu_);
    if (std::exchange(done_, true)) return;
  }
  flight_->unwritten.fetch_sub(1);
  flight_->changed.notify_waiters();
}

void PreparedSeed::set(std::string line) {
  const std::size_t bytes = line.size();
  {
    std::lock_guard lock(mu_);
    line_ = std::move(line);
  }
  flight_->made_bytes.fetch_add(bytes);
  flight_->changed.notify_waiters();
  ready_.notify_waiters();
}

bool PreparedSeed::ready() const {
  std::lock_guard lock(mu_);
  return line_.has_value();
}

asio::awaitable<void> PreparedSeed::wait_ready() {
  for (;;) {
    auto interest = ready_.prepare();
    if (ready()) co_return;
    co_await interest.wait();
  }
}

std::string PreparedSeed::take_line() {
  std::string line;
  {
    std::lock_guard lock(mu_);
    line = std::exchange(line_, std::string()).value_or(std::string());
  }
  done();
  return line;
}

namespace {

std::string_view session_of_command(const Command& command) {
  return std::visit(
      [](const auto& c) -> std::string_view {
        if constexpr (requires { c.session_id; }) {
          return c.session_id;
        } else {
          return {};
        }
      },
      command.value);
}

}  // namespace

std::string_view Mirrored::session_id() const {
  if (seed) return seed->session_id();
  return session_of_command(command);
}

std::size_t message_bytes(const WorkerMessage& message) {
  if (const auto* item = std::get_if<Mirrored>(&message)) {
    if (const auto* output = std::get_if<WriteOutput>(&item->command.value)) return output->data.size() + 64;
  }
  return 64;
}

std::string_view session_of(const WorkerMessage& message) {
  if (const auto* mirrored = std::get_if<Mirrored>(&message)) return mirrored->session_id();
  return session_of_command(std::get<Request>(message).command);
}

// ---------------------------------------------------------------- Worker

Worker::Queued Worker::try_send(WorkerMessage& message, bool any_room) {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Queued::Closed;
    const std::size_t bytes = message_bytes(message);
    if (!any_room && !room_for(bytes)) return Queued::Full;
    first = queue_.empty();
    queued_bytes_ += bytes;
    queue_.push_back(std::move(message));
  }
  // The worker takes all that is queued once woken: only the first of a run
  // wakes it (a wake-up of its loop from the output task's).
  if (first) work_.notify_one();
  return Queued::Yes;
}

asio::awaitable<bool> Worker::send(WorkerMessage message) { co_return co_await send_kept(message); }

asio::awaitable<bool> Worker::send_kept(WorkerMessage& message) {
  for (;;) {
    auto interest = room_.prepare();
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return false;
      if (const std::size_t bytes = message_bytes(message); room_for(bytes)) {
        queued_bytes_ += bytes;
        queue_.push_back(std::move(message));
        break;
      }
    }
    co_await interest.wait();
  }
  work_.notify_one();
  co_return true;
}

void Worker::request_stop() {
  {
    std::lock_guard lock(mu_);
    if (stop_) return;
    stop_ = true;
  }
  stopped_.notify_waiters();
  work_.notify_one();
}

bool Worker::alive() const {
  std::lock_guard lock(mu_);
  return !closed_ && !exited_;
}

bool Worker::room_for(std::size_t bytes) const {
  return queue_.size() < kWorkerQueueCapacity && queued_bytes_ + bytes <= queue_bytes_;
}

bool Worker::keeps_up(std::size_t share) const {
  std::lock_guard lock(mu_);
  return queue_.size() <= kWorkerQueueCapacity / share && queued_bytes_ <= queue_bytes_ / share;
}

bool Worker::exited() const {
  std::lock_guard lock(mu_);
  return exited_;
}

asio::awaitable<void> Worker::wait_exited() const {
  for (;;) {
    auto interest = exit_.prepare();
    if (exited()) co_return;
    co_await interest.wait();
  }
}

bool Worker::stop_requested() const {
  std::lock_guard lock(mu_);
  return stop_;
}

asio::awaitable<std::optional<WorkerMessage>> Worker::next_message() {
  for (;;) {
    std::optional<WorkerMessage> message;
    {
      std::lock_guard lock(mu_);
      // A service whose output ended is gone: end now rather than lose the
      // next command to a broken pipe.
      if (stop_ || answers_end_) co_return std::nullopt;
      if (!queue_.empty()) {
        queued_bytes_ -= message_bytes(queue_.front());
        message.emplace(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    if (message) {
      room_.notify_waiters();
      co_return message;
    }
    co_await work_.wait();
  }
}

std::optional<Mirrored> Worker::take_mirrored() {
  std::optional<Mirrored> taken;
  {
    std::lock_guard lock(mu_);
    if (stop_ || queue_.empty()) return std::nullopt;
    auto* mirrored = std::get_if<Mirrored>(&queue_.front());
    if (mirrored == nullptr || (mirrored->seed && !mirrored->seed->ready())) return std::nullopt;
    queued_bytes_ -= message_bytes(queue_.front());
    taken.emplace(std::move(*mirrored));
    queue_.pop_front();
  }
  room_.notify_waiters();
  return taken;
}

asio::awaitable<void> Worker::wait_stop() const {
  for (;;) {
    auto interest = stopped_.prepare();
    if (stop_requested()) co_return;
    co_await interest.wait();
  }
}

std::size_t Worker::close_queue() {
  std::deque<WorkerMessage> dropped;  // their requesters see the reply dropped
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(queue_);
    queued_bytes_ = 0;
  }
  room_.notify_waiters();
  return static_cast<std::size_t>(
      std::count_if(dropped.begin(), dropped.end(), [](const WorkerMessage& m) { return std::holds_alternative<Mirrored>(m); }));
}

void Worker::set_exited() {
  {
    std::lock_guard lock(mu_);
    exited_ = true;
  }
  exit_.notify_waiters();
}

void Worker::push_answer(Reply answer) {
  {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(answer));
  }
  answer_.notify_one();
}

void Worker::end_answers(std::string why) {
  {
    std::lock_guard lock(mu_);
    if (!answers_end_) answers_end_ = std::move(why);
  }
  answer_.notify_one();
  work_.notify_one();
}

asio::awaitable<Reply> Worker::next_answer() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (!answers_.empty()) {
        Reply answer = std::move(answers_.front());
        answers_.pop_front();
        co_return answer;
      }
      if (answers_end_) co_return std::unexpected(*answers_end_);
    }
    co_await answer_.wait();
  }
}

std::optional<std::string> Worker::answers_end() const {
  std::lock_guard lock(mu_);
  return answers_end_;
}

std::vector<Reply> Worker::take_stale_answers() {
  std::lock_guard lock(mu_);
  std::vector<Reply> stale(std::make_move_iterator(answers_.begin()), std::make_move_iterator(answers_.end()));
  answers_.clear();
  return stale;
}

// ---------------------------------------------------------------- the child and its tasks

namespace {

using namespace asio::experimental::awaitable_operators;
using Descriptor = asio::posix::stream_descriptor;

constexpr std::size_t kReadBuffer = 8192;
// A snapshot answer holds the whole screen and its history.
constexpr std::size_t kMaxAnswerLine = std::size_t{256} << 20;
constexpr std::size_t kMaxStderrLine = 64 * 1024;
constexpr int kStdinPipeBytes = 1 << 20;
constexpr std::size_t kMirroredBatchBytes = 256 * 1024;
// While output keeps coming, mirrored commands go to the service at most once
// an interval, each write with everything queued meanwhile: one wake-up of the
// service for many chunks instead of one a chunk. A chunk after a quiet spell
// goes at once (its session's clients have had it already).
constexpr auto kMirroredWriteInterval = std::chrono::milliseconds(4);

std::string io_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category()) return os::error_text(ec.value());
  return ec.message();
}

// Lines of a pipe, "\n" removed, read through an 8192-byte buffer. A line
// longer than `max_line` is handed on in pieces of that size.
class LineReader {
 public:
  LineReader(Descriptor fd, std::size_t max_line)
      : fd_(std::move(fd)), lines_(max_line, os::LineBuffer::Overlong::Split) {}

  // A line; nothing at end of input (a last unterminated line comes first); or the read error.
  asio::awaitable<std::expected<std::optional<std::string>, std::error_code>> next() {
    for (;;) {
      if (auto piece = lines_.next()) co_return std::optional<std::string>(std::get<std::string>(std::move(*piece)));
      if (lines_.finished()) co_return std::optional<std::string>{};
      std::error_code ec;
      const std::size_t n =
          co_await fd_.async_read_some(asio::buffer(buffer_), asio::redirect_error(asio::use_awaitable, ec));
      lines_.feed(std::string_view(buffer_, n));
      if (ec == asio::error::eof) {
        lines_.finish();
        continue;
      }
      if (ec) co_return std::unexpected(ec);
    }
  }

 private:
  Descriptor fd_;
  os::LineBuffer lines_;
  char buffer_[kReadBuffer];
};

struct ChildProcess {
  pid_t pid = -1;
  Descriptor pidfd;
  Descriptor in;
  std::optional<proc::InventoryRegistration> inventory;
};

// The command's line into the worker's buffer, which keeps its room from one
// line to the next (a copy of every output chunk grows to ~4 bytes per byte).
void append_line(std::string& lines, const Command& command) {
  json::Writer writer(lines);
  encode(writer, command);
  lines.push_back('\n');
}

void encode_line(std::string& line, const Command& command) {
  constexpr std::size_t kKeptRoom = std::size_t{1} << 20;
  if (line.capacity() > kKeptRoom) std::string().swap(line);
  line.clear();
  append_line(line, command);
}

void note_seed(const Mirrored& mirrored, pid_t service) {
  log_debug(log_target::recovery, "[recovery] seed of session {} written to the service (pid {})",
            mirrored.seed->session_id(), service);
}

void append_mirrored(std::string& lines, Mirrored& mirrored, pid_t service) {
  if (mirrored.seed) {
    lines += mirrored.seed->take_line();
    note_seed(mirrored, service);
  } else {
    append_line(lines, mirrored.command);
  }
}

void encode_mirrored(std::string& line, Mirrored& mirrored, pid_t service) {
  if (!mirrored.seed) return encode_line(line, mirrored.command);
  line = mirrored.seed->take_line();  // its room goes with it
  note_seed(mirrored, service);
}

std::string write_error(int code) { return fmt::format("failed to write recovery command: {}", os::error_text(code)); }

// Writes what the pipe takes now without waiting (the descriptor is
// non-blocking): the bytes left over, or the write error.
std::expected<std::string_view, std::string> write_now(Descriptor& in, std::string_view line) {
  auto written = os::write_all(in.native_handle(), line);
  if (written) return std::string_view();
  if (written.error().error.code == EAGAIN) return line.substr(written.error().written);
  return std::unexpected(write_error(written.error().error.code));
}

// The rest of a line, once the pipe has room.
asio::awaitable<std::expected<void, std::string>> write_rest(Descriptor& in, std::string_view rest) {
  std::error_code ec;
  co_await asio::async_write(in, asio::buffer(rest), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(fmt::format("failed to write recovery command: {}", io_error_text(ec)));
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> write_command(Descriptor& in, std::string& line,
                                                                const Command& command) {
  encode_line(line, command);
  auto rest = write_now(in, line);
  if (!rest) co_return std::unexpected(rest.error());
  if (rest->empty()) co_return std::expected<void, std::string>{};
  co_return co_await write_rest(in, *rest);
}

// Writes the command, then takes the first answer that no mirrored command claims.
asio::awaitable<Reply> round_trip(Worker& worker, Descriptor& in, std::string& line, const Command& command) {
  for (auto& stale : worker.take_stale_answers()) {
    log_warn(log_target::recovery, "dropping recovery answer that no request asked for: {}",
             stale ? debug_text(*stale) : stale.error());
  }
  if (auto written = co_await write_command(in, line, command); !written) co_return std::unexpected(written.error());
  co_return co_await worker.next_answer();
}

// Waits until the child has exited, then reaps it.
asio::awaitable<std::expected<void, std::string>> wait_reaped(ChildProcess& child) {
  std::error_code ec;
  co_await child.pidfd.async_wait(Descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(io_error_text(ec));
  if (auto reaped = os::wait_pidfd(child.pidfd.native_handle()); !reaped) co_return std::unexpected(reaped.error().text());
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> kill_and_reap(ChildProcess& child) {
  if (proc::pidfd_send_signal(child.pidfd.native_handle(), SIGKILL) != 0) {
    log_warn(log_target::recovery, "failed to kill recovery sidecar: {}", os::Error::last().text());
  }
  if (auto reaped = co_await wait_reaped(child); !reaped) {
    log_warn(log_target::recovery, "failed to reap recovery sidecar after kill: {}", reaped.error());
  }
}

// Errors attributed to one session are logged once at warning level (until
// many sessions did so), the rest at debug: a session the service does not
// know fails every output chunk.
class AttributedErrorLog {
 public:
  void log(const std::string& session_id, const std::string& text) {
    if (warned_.size() >= 1024) warned_.clear();
    if (warned_.insert(session_id).second) {
      log_warn(log_target::recovery, "{} (dropped; later errors of this session at debug level)", text);
    } else {
      log_debug(log_target::recovery, "{} (dropped)", text);
    }
  }

 private:
  std::unordered_set<std::string> warned_;
};

// Reads every answer line of the service and hands it to the worker.
asio::awaitable<void> read_answers(std::shared_ptr<Worker> worker, Descriptor out) {
  LineReader lines(std::move(out), kMaxAnswerLine);
  AttributedErrorLog attributed;
  for (;;) {
    auto line = co_await lines.next();
    if (!line) {
      if (line.error() == asio::error::operation_aborted) co_return;
      worker->end_answers(fmt::format("failed to read recovery response: {}", io_error_text(line.error())));
      co_return;
    }
    if (!*line) {
      worker->end_answers("recovery sidecar closed stdout unexpectedly");
      co_return;
    }
    auto response = read_response(**line);
    if (!response) {
      worker->push_answer(std::unexpected(fmt::format("failed to parse recovery response: {}", response.error().text())));
      continue;
    }
    if (auto text = attributed_mirrored_error(*response)) {
      const auto& error = std::get<ErrorAnswer>(response->value);
      attributed.log(error.session_id.value_or(std::string()), *text);
      continue;
    }
    worker->push_answer(std::move(*response));
  }
}

asio::awaitable<void> log_recovery_stderr(Descriptor err) {
  LineReader lines(std::move(err), kMaxStderrLine);
  for (;;) {
    auto line = co_await lines.next();
    if (!line) {
      log_warn(log_target::recovery, "failed reading recovery sidecar stderr: {}", io_error_text(line.error()));
      co_return;
    }
    if (!*line) co_return;
    log_info(log_target::recovery, "[recovery] {}", os::to_valid_utf8(**line));
  }
}

asio::awaitable<void> run_recovery_worker(std::shared_ptr<Worker> worker, ChildProcess child,
                                          async::TaskHandle reader) {
  bool graceful = false;
  std::string line;
  line.reserve(128);
  std::optional<std::chrono::steady_clock::time_point> last_write;
  bool backlog = false;  // the last write was cut at its size: more is waiting
  for (;;) {
    auto message = co_await worker->next_message();
    if (!message) {
      if (auto why = worker->answers_end(); why && !worker->stop_requested()) {
        log_warn(log_target::recovery, "recovery sidecar stopped: {}", *why);
      }
      break;
    }
    if (auto* mirrored = std::get_if<Mirrored>(&*message)) {
      const auto now = std::chrono::steady_clock::now();
      if (!backlog && last_write && now - *last_write < kMirroredWriteInterval) {
        auto waited = co_await (async::sleep_for(*last_write + kMirroredWriteInterval - now) || worker->wait_stop());
        if (waited.index() == 1) break;
      }
      // A seed is written where it stands in the queue, once it has been made.
      if (mirrored->seed && !mirrored->seed->ready()) {
        auto made = co_await (mirrored->seed->wait_ready() || worker->wait_stop());
        if (made.index() == 1) break;
      }
      // Mirrored commands queued behind this one go in the same write: one
      // system call and one wake-up of the service for a burst of output.
      encode_mirrored(line, *mirrored, child.pid);
      while (line.size() < kMirroredBatchBytes) {
        auto next = worker->take_mirrored();
        if (!next) break;
        append_mirrored(line, *next, child.pid);
      }
      backlog = line.size() >= kMirroredBatchBytes;
      last_write = std::chrono::steady_clock::now();
      // Most writes fit in the pipe at once: no timer, no race.
      auto rest = write_now(child.in, line);
      if (!rest) {
        log_warn(log_target::recovery, "recovery mirrored command failed: {}", rest.error());
        break;
      }
      if (rest->empty()) continue;
      auto outcome =
          co_await (write_rest(child.in, *rest) || worker->wait_stop() || async::sleep_for(worker->io_timeout));
      if (outcome.index() == 1) break;
      if (outcome.index() == 2) {
        log_warn(log_target::recovery, "recovery mirrored command failed: {}", "recovery sidecar stopped reading stdin");
        break;
      }
      if (const auto& written = std::get<0>(outcome); !written) {
        log_warn(log_target::recovery, "recovery mirrored command failed: {}", written.error());
        break;
      }
      continue;
    }
    auto& request = std::get<Request>(*message);
    const bool flush = std::holds_alternative<FlushAndShutdown>(request.command.value);
    auto outcome = co_await (round_trip(*worker, child.in, line, request.command) || worker->wait_stop() ||
                             async::sleep_for(worker->io_timeout));
    if (outcome.index() == 1) break;  // the requester sees its reply dropped
    Reply reply = outcome.index() == 0
                      ? std::move(std::get<0>(outcome))
                      : std::unexpected(fmt::format("recovery sidecar did not answer within {}ms",
                                                    worker->io_timeout.count()));
    const bool failed = !reply.has_value();
    request.reply.send(std::move(reply));
    if (failed) break;
    if (flush) {
      graceful = true;
      break;
    }
  }
  if (const std::size_t unsent = worker->close_queue()) {
    log_warn(log_target::recovery, "recovery worker stopped with {} mirrored commands unsent", unsent);
  }

  if (graceful) {
    auto exited = co_await (wait_reaped(child) || async::sleep_for(kShutdownExitWait));
    if (exited.index() == 1) {
      log_warn(log_target::recovery, "recovery sidecar did not exit in time; killing it");
      co_await kill_and_reap(child);
    } else if (const auto& reaped = std::get<0>(exited); !reaped) {
      log_warn(log_target::recovery, "waiting for recovery sidecar failed: {}", reaped.error());
      co_await kill_and_reap(child);
    }
  } else {
    std::error_code ignored;
    child.in.close(ignored);
    co_await kill_and_reap(child);
  }
  reader.abort();
  co_await reader.join();
  if (child.inventory) {
    auto remove = [registration = *child.inventory] {
      proc::inventory_remove_process(registration);
      return true;
    };
    co_await async::run_blocking(std::move(remove));
  }
  worker->set_exited();
  std::error_code ignored;
  child.in.close(ignored);
}

}  // namespace

std::optional<std::string> attributed_mirrored_error(const Response& response) {
  const auto* error = std::get_if<ErrorAnswer>(&response.value);
  if (error == nullptr || !error->command) return std::nullopt;
  const std::string& command = *error->command;
  if (command == Flush::json_name) return fmt::format("recovery service failed Flush: {}", error->message);
  if (command != WriteOutput::json_name && command != ResizeSession::json_name && command != EndSession::json_name &&
      command != SeedSession::json_name) {
    return std::nullopt;
  }
  return fmt::format("recovery service failed {} for session {}: {}", command,
                     json::debug_quote(error->session_id.value_or(std::string())), error->message);
}

asio::awaitable<std::expected<WorkerHandle, std::string>> spawn_recovery_service(asio::any_io_executor executor,
                                                                                  ServiceSettings settings) {
  using Result = std::expected<WorkerHandle, std::string>;
  if (auto made = os::make_private_dir(settings.snapshot_dir); !made) {
    co_return Result(std::unexpect, fmt::format("failed to create recovery snapshot dir {}: {}", settings.snapshot_dir,
                                                made.error().text()));
  }
  const std::string& program = settings.sidecar.program;
  proc::ChildCommand command;
  command.program = program;
  command.args = settings.sidecar.args;
  std::map<std::string, std::string> env = {{"ORVEL_TERMINAL_RECOVERY_DIR", settings.snapshot_dir}};
  // The service writes under the daemon's generation (an older service ignores it).
  if (const std::uint64_t generation = daemon_generation()) {
    env.emplace("ORVEL_TERMINAL_RECOVERY_GENERATION", std::to_string(generation));
  }
  command.env = proc::child_environment(env);
  command.pipe_stdin = true;
  // On a blocking worker: the spawn mutex (shared with the agent children's
  // starts) is never waited for on a runtime thread.
  auto start = [command = std::move(command)] {
    auto start_lock = proc::lock_piped_child_starts();
    return proc::spawn_captured(command);
  };
  auto spawned = co_await async::run_blocking(std::move(start));
  if (!spawned) {
    co_return Result(std::unexpect, fmt::format("failed to spawn recovery sidecar {}: {}", program, spawned.error()));
  }
  auto discard = [&](std::string why) {
    proc::kill_group_and_reap(spawned->pid);
    return Result(std::unexpect, std::move(why));
  };
  if (!spawned->pidfd) {
    co_return discard(fmt::format("failed to spawn recovery sidecar {}: {}", program, "no process descriptor"));
  }

  std::optional<proc::InventoryRegistration> inventory;
  if (settings.inventory_path) {
    auto add = [path = *settings.inventory_path, pid = spawned->pid] {
      return proc::inventory_add_process(path, static_cast<std::uint32_t>(pid), "orvel-terminal-recovery");
    };
    auto added = co_await async::run_blocking(std::move(add));
    if (!added) {
      co_return discard(fmt::format("failed to inventory recovery sidecar {}: {}", program, added.error()));
    }
    inventory = std::move(*added);
  }

  auto worker = std::make_shared<Worker>(settings.queue_bytes, settings.io_timeout);
  auto stderr_task = async::spawn(executor, log_recovery_stderr(Descriptor(executor, spawned->err.release())));
  (void)stderr_task;  // independent of the worker; ends at the end of the stream
  auto reader = async::spawn(executor, read_answers(worker, Descriptor(executor, spawned->out.release())));
  ChildProcess child{spawned->pid, Descriptor(executor, spawned->pidfd.release()),
                     Descriptor(executor, spawned->in.release()), std::move(inventory)};
  std::error_code ignored;
  child.in.non_blocking(true, ignored);
  // Room for bursts of output while the service catches up: fewer waits for
  // the pipe (best effort; the system's limit may refuse it).
  ::fcntl(child.in.native_handle(), F_SETPIPE_SZ, kStdinPipeBytes);
  async::spawn(executor, run_recovery_worker(worker, std::move(child), std::move(reader)));
  co_return WorkerHandle(worker);
}

}  // namespace orvel::daemon::recovery
