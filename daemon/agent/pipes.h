#pragma once

// Agent children on pipes: starting one incarnation of an agent tool (its own
// session and process group, three pipes, the first stdin line, its start
// identity, spare copies of the pipes for a handoff), the owned child handle,
// splitting its output into lines, and writing its standard input without
// ever blocking the caller.
//
// The environment of an agent child is the daemon's own, with the session's
// environment map set on top, then the adapter's pairs: agent tools need the
// user's whole environment (their credentials among it), unlike PTY children.

#include <sys/types.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "daemon/proc/process_info.h"
#include "orvel-agent-protocol/adapter.h"
#include "os/async/oneshot.h"
#include "os/error.h"
#include "os/fd.h"
#include "os/line_buffer.h"

namespace orvel::daemon::agent {

using orvel::agent_protocol::AgentChildCommand;

// The longest output line taken from an agent tool; a longer one is dropped
// and reported as one diagnostic event.
inline constexpr std::size_t kMaxAgentLineBytes = std::size_t{16} << 20;

// The program to execute: a name holding "/" as it is, else the first regular
// file of that name along PATH (the session's PATH when its map has one, else
// the daemon's); nothing when there is none.
std::optional<std::string> resolve_agent_program(std::string_view program,
                                                 const std::map<std::string, std::string>& session_env);

// The child's environment as "NAME=value" entries.
std::vector<std::string> agent_child_environment(const std::map<std::string, std::string>& session_env,
                                                 const std::vector<std::pair<std::string, std::string>>& pairs);

// Close-on-exec duplicates of a child's pipes, kept for a later handoff.
struct AgentPipeBundle {
  os::Fd out;
  os::Fd err;
  os::Fd in;  // invalid when the child's stdin was closed at the start
  bool has_stdin() const { return in.valid(); }
  // stdout, stderr, then stdin when present: the order a handoff sends them in.
  std::vector<int> descriptors() const;
};
std::expected<AgentPipeBundle, os::Error> dup_agent_child_pipes(int out, int err, std::optional<int> in);
// Fresh duplicates of every descriptor of the bundle, in its order.
std::expected<std::vector<os::Fd>, os::Error> dup_agent_pipe_bundle(const AgentPipeBundle& bundle);

// Whether handed-over descriptors (stdout, stderr, optional stdin) are pipes
// that `pid` holds in the directions of their streams; the first failure is
// logged and rejects the whole bundle.
bool verify_adopted_pipe_bundle(std::string_view session_id, std::int32_t pid, std::span<const int> descriptors);

// The started child, owned by the daemon until it has been reaped.
class AgentChildHandle {
 public:
  AgentChildHandle() = default;
  AgentChildHandle(pid_t pid, os::Fd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  AgentChildHandle(AgentChildHandle&&) noexcept = default;
  AgentChildHandle& operator=(AgentChildHandle&&) noexcept = default;

  pid_t pid() const { return pid_; }
  bool reaped() const { return reaped_; }
  // Reaps the child when it has ended: its exit status (0 to 255), -1 after a
  // signal or a failed wait. Nothing while it runs.
  std::optional<int> poll();
  // SIGKILL to exactly this child while it has not been reaped.
  void kill();
  // The pidfd (for the reaper); the handle keeps the pid.
  os::Fd take_pidfd() { return std::move(pidfd_); }

 private:
  pid_t pid_ = 0;
  os::Fd pidfd_;
  bool reaped_ = false;
};

// One started incarnation.
struct AgentChild {
  pid_t pid = 0;
  std::optional<proc::StartIdentity> start;
  AgentChildHandle handle;
  os::Fd out;                       // read end of stdout (non-blocking)
  os::Fd err;                       // read end of stderr (non-blocking)
  os::Fd in;                        // write end of stdin (non-blocking); invalid when closed at the start
  std::string in_unwritten;         // the part of the first line the pipe did not take yet
  std::optional<AgentPipeBundle> bundle;
};

// A start that failed; `started` is the child when it had started (the caller
// kills it and hands it to the reaper).
struct AgentSpawnError {
  std::string text;
  std::optional<AgentChildHandle> started;
};

// Starts the command with the working directory and the session's environment
// map, under the spawn mutex. Blocks while another piped child starts.
std::expected<AgentChild, AgentSpawnError> spawn_agent_child(const AgentChildCommand& command,
                                                             const std::string& cwd,
                                                             const std::map<std::string, std::string>& session_env);

// spawn_agent_child on a blocking worker: a runtime thread never waits for the
// spawn mutex (a wake-up it had just queued would wait with it).
asio::awaitable<std::expected<AgentChild, AgentSpawnError>> start_agent_child(
    const AgentChildCommand& command, const std::string& cwd, const std::map<std::string, std::string>& session_env);

// The lines of one output stream: a line (without "\n" and a "\r" before it),
// or the size of a line that was longer than the limit and was dropped.
class LineSplitter : public os::LineBuffer {
 public:
  explicit LineSplitter(std::size_t max_line = kMaxAgentLineBytes) : LineBuffer(max_line, Overlong::Drop, true) {}
};

// The write end of an agent's standard input. Lines are written in submission
// order, at once when the pipe takes them, otherwise by a writer task when the
// tool drains its input; submitting never blocks. Thread-safe.
class AgentStdin {
 public:
  using Completion = async::OneShotReceiver<std::expected<void, std::string>>;

  // `unwritten`: bytes that must go out before any line (the rest of the first line).
  static std::shared_ptr<AgentStdin> create(const asio::any_io_executor& executor, os::Fd fd,
                                            std::string unwritten = {});
  ~AgentStdin();

  // The error ("stdin closed", or the write's error) when the line cannot be
  // written; no completion when it was written at once; else the completion
  // that reports its write.
  std::expected<std::optional<Completion>, std::string> submit(std::string bytes);
  // Fails what is queued with "stdin closed" and closes the descriptor.
  void close();
  int fd() const;

  struct State;

 private:
  explicit AgentStdin(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace orvel::daemon::agent
