#include "daemon/detection/probe.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <mutex>

#include "daemon/log.h"
#include "os/process.h"
#include "os/utf8.h"
#include "daemon/proc/subprocess.h"

namespace orvel::daemon::detection {

namespace {


constexpr std::string_view kProbeTarget = "orvel_daemon::detection::probe";
constexpr std::size_t kCacheLimit = 65;
// Far more than any version banner; the rest of a chatty tool's output is dropped.
constexpr std::size_t kMaxOutput = 1 << 20;

struct ProbeCache {
  std::mutex mutex;
  std::map<CliIdentityKey, std::optional<CliVersion>> entries;
};

ProbeCache& cache() {
  static ProbeCache c;
  return c;
}

std::string join_args(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

std::string format_limit(std::chrono::steady_clock::duration limit) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  return ms % 1000 == 0 ? fmt::format("{}s", ms / 1000) : fmt::format("{}ms", ms);
}

// Reads a pipe to its end into `out` (at most kMaxOutput bytes kept); a read
// error is reported in `error`.
asio::awaitable<void> read_all(asio::posix::stream_descriptor& pipe, std::string& out, std::error_code& error) {
  char buf[4096];
  for (;;) {
    std::error_code ec;
    const std::size_t n = co_await pipe.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0 && out.size() < kMaxOutput) out.append(buf, std::min(n, kMaxOutput - out.size()));
    if (ec) {
      if (ec != asio::error::eof && ec != asio::error::operation_aborted) error = ec;
      co_return;
    }
  }
}

asio::awaitable<void> wait_exit(asio::posix::stream_descriptor& pidfd) {
  std::error_code ec;
  co_await pidfd.async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
}

// Runs the tool once; nothing when it printed no version or could not be run.
asio::awaitable<std::optional<CliVersion>> run_probe(const std::string& display, const std::string& path,
                                                     const std::vector<std::string>& args, const std::string& cwd,
                                                     const std::map<std::string, std::string>& env,
                                                     std::chrono::steady_clock::duration limit) {
  proc::ChildCommand command;
  command.program = path;
  command.args = args;
  command.env = probe_child_env(env);
  std::error_code dir_error;
  if (!cwd.empty() && std::filesystem::is_directory(cwd, dir_error)) command.cwd = cwd;
  command.new_session = true;  // its own process group, killable as a whole
  auto child = proc::spawn_captured(command);
  if (child && !child->pidfd) {
    // Without a pidfd the child cannot be awaited here: stop it at once.
    proc::kill_group_and_reap(child->pid);
    child = std::unexpected(os::error_text(EMFILE));
  }
  if (!child) {
    log_warn(kProbeTarget, "[detection] could not run {} to read its version: {}", display, child.error());
    co_return std::nullopt;
  }

  // Should the task end before the child is reaped (the daemon aborting it), the
  // child and its group are killed and reaped here: no probe outlives its task.
  struct Reaper {
    pid_t pid;
    bool reaped = false;
    ~Reaper() {
      if (!reaped) proc::kill_group_and_reap(pid);
    }
  } reaper{child->pid};

  const auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor out(executor, child->out.release());
  asio::posix::stream_descriptor err(executor, child->err.release());
  asio::posix::stream_descriptor pidfd(executor, child->pidfd.release());
  asio::steady_timer timer(executor, limit);
  std::string out_text, err_text;
  std::error_code out_error, err_error;

  using namespace asio::experimental::awaitable_operators;
  const auto first = co_await ((read_all(out, out_text, out_error) && read_all(err, err_text, err_error) &&
                                wait_exit(pidfd)) ||
                               timer.async_wait(asio::use_awaitable));
  const bool timed_out = first.index() == 1;
  out.close();
  err.close();
  if (timed_out) {
    // The tool (and whatever it started in its group) goes; then it is reaped.
    ::kill(-child->pid, SIGKILL);
    co_await wait_exit(pidfd);
  }
  reaper.reaped = os::wait_pidfd(pidfd.native_handle()).has_value();

  if (timed_out) {
    log_warn(kProbeTarget, "[detection] {} did not print a version within {}", display, format_limit(limit));
    co_return std::nullopt;
  }
  if (out_error || err_error) {
    log_warn(kProbeTarget, "[detection] could not run {} to read its version: {}", display,
             (out_error ? out_error : err_error).message());
    co_return std::nullopt;
  }
  auto version = parse_cli_version(os::to_valid_utf8(out_text));
  if (!version) version = parse_cli_version(os::to_valid_utf8(err_text));
  if (!version) {
    log_warn(kProbeTarget,
             "[detection] {} {} printed no recognisable version; this session will use every rule measured for its "
             "provider",
             display, join_args(args));
  }
  co_return version;
}

}  // namespace

std::optional<CliIdentityKey> cli_identity_key(const std::string& program, const std::vector<std::string>& args) {
  struct stat st{};
  if (::stat(program.c_str(), &st) != 0) return std::nullopt;
  CliIdentityKey key{program, args, 0, static_cast<std::uint64_t>(st.st_size)};
  if (st.st_mtim.tv_sec >= 0) {
    key.modified = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000000000u +
                   static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
  }
  return key;
}

std::optional<std::optional<CliVersion>> cached_cli_version(const CliIdentityKey& key) {
  ProbeCache& c = cache();
  std::lock_guard lock(c.mutex);
  const auto it = c.entries.find(key);
  if (it == c.entries.end()) return std::nullopt;
  return it->second;
}

void store_cli_version(const CliIdentityKey& key, std::optional<CliVersion> version) {
  ProbeCache& c = cache();
  std::lock_guard lock(c.mutex);
  if (c.entries.size() >= kCacheLimit) c.entries.clear();
  c.entries.insert_or_assign(key, std::move(version));
}

std::vector<std::string> probe_child_env(const std::map<std::string, std::string>& request_env) {
  return proc::child_environment(request_env);
}

asio::awaitable<std::optional<CliVersion>> probe_agent_version(std::string program, std::string cwd,
                                                               std::map<std::string, std::string> env,
                                                               AgentProvider provider,
                                                               std::chrono::steady_clock::duration limit) {
  std::vector<std::string> args;
  {
    const RulesSnapshot rules = current_detection_rules();
    if (const auto it = rules.rules->providers.find(provider); it != rules.rules->providers.end()) {
      args = it->second.version_probe_args;
    }
  }
  if (program.empty() || args.empty()) co_return std::nullopt;
  // A bare name is found the way the session's own exec found it: through the
  // request's PATH, else the daemon's.
  const std::vector<std::string> child_env = probe_child_env(env);
  const auto path = proc::find_program(program, proc::path_variable(child_env));
  if (!path) co_return std::nullopt;
  const auto key = cli_identity_key(*path, args);
  if (!key) co_return std::nullopt;
  if (auto cached = cached_cli_version(*key)) co_return *cached;
  auto version = co_await run_probe(program, *path, args, cwd, env, limit);
  store_cli_version(*key, version);
  co_return version;
}

bool set_cli_version(SessionDetector& detector, std::optional<CliVersion> version) {
  const bool same = (!detector.cli_version && !version) ||
                    (detector.cli_version && version && compare_cli_versions(*detector.cli_version, *version) == 0);
  if (same) return false;
  detector.cli_version = std::move(version);
  reselect_active_rules(detector);
  return true;
}

void log_cli_version_change(std::optional<AgentProvider> provider, const std::optional<CliVersion>& version) {
  const std::string provider_text =
      provider ? fmt::format("Some({})", agent_protocol::agent_provider_log_name(*provider)) : std::string("None");
  log_info(log_target::session, "[detection] session provider={} is running CLI version {}", provider_text,
           version ? std::string_view(version->text) : std::string_view("unknown"));
}

}  // namespace orvel::daemon::detection
