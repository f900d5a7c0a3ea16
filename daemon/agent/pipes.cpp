#include "daemon/agent/pipes.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <cstring>
#include <deque>

#include "daemon/log.h"
#include "daemon/proc/pidfd.h"
#include "daemon/proc/subprocess.h"
#include "os/async/blocking.h"

extern char** environ;

namespace orvel::daemon::agent {
namespace {

void set_nonblocking(int fd) { (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

std::expected<os::Fd, os::Error> dup_cloexec(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(os::Error::last());
  return os::Fd(copy);
}

}  // namespace

std::optional<std::string> resolve_agent_program(std::string_view program,
                                                 const std::map<std::string, std::string>& session_env) {
  std::optional<std::string_view> path;
  if (auto it = session_env.find("PATH"); it != session_env.end()) {
    path = it->second;
  } else if (const char* own = std::getenv("PATH")) {
    path = own;
  }
  return proc::find_program(program, path);
}

std::vector<std::string> agent_child_environment(const std::map<std::string, std::string>& session_env,
                                                 const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry = *e;
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    merged.try_emplace(std::string(entry.substr(0, eq)), entry.substr(eq + 1));
  }
  for (const auto& [key, value] : session_env) merged.insert_or_assign(key, value);
  for (const auto& [key, value] : pairs) merged.insert_or_assign(key, value);
  std::vector<std::string> out;
  out.reserve(merged.size());
  for (const auto& [key, value] : merged) out.push_back(key + "=" + value);
  return out;
}

// ---------------------------------------------------------------- pipe bundles

std::vector<int> AgentPipeBundle::descriptors() const {
  std::vector<int> fds{out.get(), err.get()};
  if (has_stdin()) fds.push_back(in.get());
  return fds;
}

std::expected<AgentPipeBundle, os::Error> dup_agent_child_pipes(int out, int err, std::optional<int> in) {
  AgentPipeBundle bundle;
  auto o = dup_cloexec(out);
  if (!o) return std::unexpected(o.error());
  bundle.out = std::move(*o);
  auto e = dup_cloexec(err);
  if (!e) return std::unexpected(e.error());
  bundle.err = std::move(*e);
  if (in) {
    auto i = dup_cloexec(*in);
    if (!i) return std::unexpected(i.error());
    bundle.in = std::move(*i);
  }
  return bundle;
}

std::expected<std::vector<os::Fd>, os::Error> dup_agent_pipe_bundle(const AgentPipeBundle& bundle) {
  std::vector<os::Fd> out;
  for (int fd : bundle.descriptors()) {
    auto copy = dup_cloexec(fd);
    if (!copy) return std::unexpected(copy.error());
    out.push_back(std::move(*copy));
  }
  return out;
}

bool verify_adopted_pipe_bundle(std::string_view session_id, std::int32_t pid, std::span<const int> descriptors) {
  if (descriptors.size() < 2) return false;
  static constexpr std::string_view kNames[] = {"stdout", "stderr", "stdin"};
  for (std::size_t i = 0; i < std::min<std::size_t>(descriptors.size(), 3); ++i) {
    if (proc::verify_pipe_owner(descriptors[i], pid, i == 2 ? 1 : 0)) continue;
    log_warn(log_target::agent_runtime,
             "[agent] adopted session {}: transferred {} is not a pipe owned by pid {} in the expected direction; "
             "rejecting the whole bundle",
             session_id, kNames[i], pid);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- the child

std::optional<int> AgentChildHandle::poll() {
  if (reaped_) return std::nullopt;
  siginfo_t info{};
  int rc;
  if (pidfd_.valid()) {
    rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG);
  } else {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG);
  }
  if (rc != 0) {
    if (errno == EINTR) return std::nullopt;
    reaped_ = true;  // nothing left to wait for
    pidfd_.reset();
    return -1;
  }
  if (info.si_pid == 0) return std::nullopt;
  reaped_ = true;
  pidfd_.reset();
  return info.si_code == CLD_EXITED ? info.si_status : -1;
}

void AgentChildHandle::kill() {
  if (reaped_) return;
  if (pidfd_.valid()) {
    (void)proc::pidfd_send_signal(pidfd_.get(), SIGKILL);
  } else if (pid_ > 1) {
    // Unreaped, so the pid is still this child's.
    (void)::kill(pid_, SIGKILL);
  }
}

std::expected<AgentChild, AgentSpawnError> spawn_agent_child(const AgentChildCommand& command,
                                                             const std::string& cwd,
                                                             const std::map<std::string, std::string>& session_env) {
  // A name that is not found is not tried relative to the working directory.
  const auto program = resolve_agent_program(command.program, session_env);
  if (!program) return std::unexpected(AgentSpawnError{os::error_text(ENOENT), std::nullopt});

  auto in_pipe = os::make_pipe();
  auto out_pipe = os::make_pipe();
  auto err_pipe = os::make_pipe();
  for (auto* p : {&in_pipe, &out_pipe, &err_pipe}) {
    if (!*p) return std::unexpected(AgentSpawnError{p->error().text(), std::nullopt});
  }

  proc::SpawnSetup setup;
  ::posix_spawn_file_actions_adddup2(&setup.actions, in_pipe->read.get(), 0);
  ::posix_spawn_file_actions_adddup2(&setup.actions, out_pipe->write.get(), 1);
  ::posix_spawn_file_actions_adddup2(&setup.actions, err_pipe->write.get(), 2);
  ::posix_spawn_file_actions_addchdir_np(&setup.actions, cwd.c_str());
  setup.close_other_descriptors();
  // Its own session and process group (kills and interrupts go to the group),
  // no blocked signals and default dispositions whatever the daemon ignores.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&setup.attr, &none);
  ::posix_spawnattr_setsigdefault(&setup.attr, &all);
  ::posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_strings;
  argv_strings.reserve(command.args.size() + 1);
  argv_strings.push_back(command.program);
  argv_strings.insert(argv_strings.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv = proc::c_strings(argv_strings);
  std::vector<std::string> env_strings = agent_child_environment(session_env, command.env);
  std::vector<char*> envp = proc::c_strings(env_strings);

  pid_t pid = -1;
  {
    auto start_lock = proc::lock_piped_child_starts();
    const int rc = ::posix_spawn(&pid, program->c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
    if (rc != 0) return std::unexpected(AgentSpawnError{os::error_text(rc), std::nullopt});
  }
  AgentChild child;
  child.pid = pid;
  child.handle = AgentChildHandle(pid, os::Fd(proc::pidfd_open(pid)));
  in_pipe->read.reset();
  out_pipe->write.reset();
  err_pipe->write.reset();
  child.out = std::move(out_pipe->read);
  child.err = std::move(err_pipe->read);
  set_nonblocking(child.out.get());
  set_nonblocking(child.err.get());

  if (command.initial_input_line) {
    child.in = std::move(in_pipe->write);
    set_nonblocking(child.in.get());
    std::string line = *command.initial_input_line + "\n";
    if (auto written = os::write_all(child.in.get(), line); !written) {
      if (written.error().error.code != EAGAIN) {
        return std::unexpected(AgentSpawnError{written.error().text(), std::move(child.handle)});
      }
      // The pipe is full: the stdin writer sends the rest first.
      child.in_unwritten = line.substr(written.error().written);
    }
  } else {
    in_pipe->write.reset();
  }

  if (auto info = proc::read_process_info(pid); info && info->pid == pid) child.start = info->start;

  auto bundle = dup_agent_child_pipes(child.out.get(), child.err.get(),
                                      child.in.valid() ? std::optional<int>(child.in.get()) : std::nullopt);
  if (bundle) {
    child.bundle = std::move(*bundle);
  } else {
    log_warn(log_target::agent_runtime, "[agent] failed to dup pipes for handoff (pid={}): {}", pid, bundle.error().text());
  }
  return child;
}

asio::awaitable<std::expected<AgentChild, AgentSpawnError>> start_agent_child(
    const AgentChildCommand& command, const std::string& cwd, const std::map<std::string, std::string>& session_env) {
  // The job owns copies of what it reads: it may outlive the caller's frame.
  auto start = [command, cwd, env = session_env] {
    return spawn_agent_child(command, cwd, env);
  };
  co_return co_await async::run_blocking(std::move(start));
}

// ---------------------------------------------------------------- stdin

struct AgentStdin::State : std::enable_shared_from_this<AgentStdin::State> {
  using Sender = async::OneShotSender<std::expected<void, std::string>>;
  struct Pending {
    std::string bytes;
    std::size_t offset = 0;
    std::optional<Sender> done;
  };

  State(asio::strand<asio::any_io_executor> s, int raw) : strand(std::move(s)), descriptor(strand, raw), fd(raw) {}

  asio::strand<asio::any_io_executor> strand;
  asio::posix::stream_descriptor descriptor;  // used on `strand` only
  const int fd;
  std::mutex mu;
  std::deque<Pending> queue;  // under mu
  bool closed = false;        // under mu
  std::optional<std::string> failure;  // under mu: the write error that ended the pipe
  bool writer_running = false;  // under mu

  // Under mu: writes from the front of the queue until it is empty or the pipe
  // is full. Returns the completions to fire outside the lock.
  std::vector<std::pair<Sender, std::expected<void, std::string>>> drain_locked() {
    std::vector<std::pair<Sender, std::expected<void, std::string>>> fired;
    while (!queue.empty()) {
      Pending& p = queue.front();
      auto written = os::write_all(fd, std::string_view(p.bytes).substr(p.offset));
      if (!written) {
        p.offset += written.error().written;
        if (written.error().error.code == EAGAIN) break;  // the writer task waits for room
        failure = written.error().text();
        fail_all_locked(*failure, fired);
        break;
      }
      if (p.done) fired.emplace_back(std::move(*p.done), std::expected<void, std::string>{});
      queue.pop_front();
    }
    return fired;
  }

  void fail_all_locked(const std::string& why,
                       std::vector<std::pair<Sender, std::expected<void, std::string>>>& fired) {
    for (Pending& p : queue) {
      if (p.done) fired.emplace_back(std::move(*p.done), std::unexpected(why));
    }
    queue.clear();
  }

  static void fire(std::vector<std::pair<Sender, std::expected<void, std::string>>>& fired) {
    for (auto& [sender, result] : fired) sender.send(std::move(result));
  }

  void start_writer_locked() {
    if (writer_running) return;
    writer_running = true;
    asio::co_spawn(strand, run_writer(shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> run_writer(std::shared_ptr<State> self) {
    for (;;) {
      auto [ec] = co_await self->descriptor.async_wait(asio::posix::stream_descriptor::wait_write,
                                                       asio::experimental::as_tuple(asio::use_awaitable));
      std::vector<std::pair<Sender, std::expected<void, std::string>>> fired;
      bool done = false;
      {
        std::lock_guard lock(self->mu);
        if (self->closed || ec) {
          self->fail_all_locked("stdin closed", fired);
          done = true;
        } else {
          fired = self->drain_locked();
          done = self->queue.empty();
        }
        if (done) self->writer_running = false;
      }
      fire(fired);
      if (done) co_return;
    }
  }
};

std::shared_ptr<AgentStdin> AgentStdin::create(const asio::any_io_executor& executor, os::Fd fd,
                                               std::string unwritten) {
  auto state = std::make_shared<State>(asio::make_strand(executor), fd.release());
  if (!unwritten.empty()) {
    std::lock_guard lock(state->mu);
    state->queue.push_back(State::Pending{std::move(unwritten), 0, std::nullopt});
    state->start_writer_locked();
  }
  return std::shared_ptr<AgentStdin>(new AgentStdin(std::move(state)));
}

AgentStdin::~AgentStdin() { close(); }

int AgentStdin::fd() const { return state_->fd; }

std::expected<std::optional<AgentStdin::Completion>, std::string> AgentStdin::submit(std::string bytes) {
  std::vector<std::pair<State::Sender, std::expected<void, std::string>>> fired;
  auto [tx, rx] = async::oneshot<std::expected<void, std::string>>();
  enum class Outcome { Written, Failed, Queued } outcome;
  std::string failure;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return std::unexpected("stdin closed");
    if (state_->failure) return std::unexpected(*state_->failure);
    const bool idle = state_->queue.empty();
    state_->queue.push_back(State::Pending{std::move(bytes), 0, std::move(tx)});
    if (idle) fired = state_->drain_locked();
    if (idle && state_->failure) {
      // This line's own completion is in `fired`: the error is reported here.
      outcome = Outcome::Failed;
      failure = *state_->failure;
    } else if (state_->queue.empty()) {
      outcome = Outcome::Written;
    } else {
      state_->start_writer_locked();
      outcome = Outcome::Queued;
    }
  }
  if (outcome == Outcome::Queued) {
    State::fire(fired);
    return std::optional<Completion>(std::move(rx));
  }
  // Written or failed at once: only this line was queued, nobody waits for it.
  if (outcome == Outcome::Failed) return std::unexpected(std::move(failure));
  return std::optional<Completion>();
}

void AgentStdin::close() {
  if (!state_) return;
  std::vector<std::pair<State::Sender, std::expected<void, std::string>>> fired;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return;
    state_->closed = true;
    state_->fail_all_locked("stdin closed", fired);
  }
  State::fire(fired);
  // On the strand, so that no wait of the writer runs on the descriptor meanwhile.
  asio::post(state_->strand, [s = state_]() {
    std::error_code ignored;
    s->descriptor.close(ignored);
  });
}

}  // namespace orvel::daemon::agent
