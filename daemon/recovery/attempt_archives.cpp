#include "daemon/recovery/attempt_archives.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>

#include "daemon/paths.h"
#include "daemon/protocol/files.h"
#include "os/clock.h"
#include "os/fd.h"
#include "os/files.h"
#include "os/path_id.h"

namespace orvel::daemon::recovery {
namespace {

// Nanoseconds since the epoch, strictly increasing within the process, so two
// writers of one attempt on two threads never pick the same temporary name.
std::uint64_t unique_nanos() {
  static std::atomic<std::uint64_t> last{0};
  const std::uint64_t now = os::system_clock().wall_ns();
  std::uint64_t prev = last.load(std::memory_order_relaxed);
  std::uint64_t next = 0;
  do {
    next = now > prev ? now : prev + 1;
  } while (!last.compare_exchange_weak(prev, next, std::memory_order_relaxed));
  return next;
}

// Removes the temporary file whatever happens after it was created.
struct TempFile {
  std::string path;
  os::Fd fd;
  ~TempFile() {
    fd.reset();
    if (!path.empty()) ::unlink(path.c_str());
  }
};

std::expected<void, std::string> sync_dir(const std::string& dir) {
  auto fd = os::open(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error().text());
  if (::fsync(fd->get()) != 0) return std::unexpected(os::Error::last().text());
  return {};
}

}  // namespace

std::string attempt_archive_dir(std::string_view recovery_dir) { return join_path(recovery_dir, "attempt-archives"); }

std::expected<std::string, std::string> attempt_archive_path(std::string_view dir, std::string_view attempt_id) {
  if (!os::is_safe_path_id(attempt_id)) return std::unexpected(std::string(kUnsafeAttemptId));
  return fmt::format("{}/{}.json", dir, attempt_id);
}

std::expected<void, std::string> write_attempt_archive(const std::string& dir, const TerminalAttemptArchive& archive) {
  const std::string_view id = archive.binding.spawned_run_id;
  auto final_path = attempt_archive_path(dir, id);
  if (!final_path) return std::unexpected(final_path.error());
  if (auto made = os::make_private_dir(dir); !made) return std::unexpected(made.error().text());
  const std::string text = attempt_archive_file_text(archive);

  TempFile temp{fmt::format("{}/{}.tmp-{}-{}", dir, id, ::getpid(), unique_nanos()), {}};
  auto fd = os::open(temp.path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) {
    temp.path.clear();  // not ours: never remove a file we did not create
    return std::unexpected(fd.error().text());
  }
  temp.fd = std::move(*fd);
  if (auto written = os::write_all(temp.fd.get(), text); !written) return std::unexpected(written.error().text());
  if (::fsync(temp.fd.get()) != 0) return std::unexpected(os::Error::last().text());

  // The link publishes the complete file or fails because one is there already.
  if (::link(temp.path.c_str(), final_path->c_str()) == 0) return sync_dir(dir);
  const int link_error = errno;
  if (link_error != EEXIST) return std::unexpected(os::error_text(link_error));
  auto kept = os::read_regular_file(*final_path);
  if (!kept) return std::unexpected(kept.error().text());
  if (*kept != text) return std::unexpected(std::string(kConflictingArchive));
  return {};
}

std::expected<std::optional<TerminalAttemptArchive>, std::string> read_attempt_archive(const std::string& dir,
                                                                                       std::string_view attempt_id) {
  auto path = attempt_archive_path(dir, attempt_id);
  if (!path) return std::unexpected(path.error());
  auto text = os::read_regular_file(*path);
  if (!text) {
    if (text.error().code == ENOENT) return std::optional<TerminalAttemptArchive>{};
    return std::unexpected(text.error().text());
  }
  auto archive = read_attempt_archive_file(*text);
  if (!archive) return std::unexpected(archive.error().text());
  if (archive->binding.spawned_run_id != attempt_id) return std::unexpected(std::string(kArchiveIdentityMismatch));
  return std::optional<TerminalAttemptArchive>(std::move(*archive));
}

std::expected<void, std::string> release_attempt_archive(const std::string& dir, std::string_view attempt_id) {
  auto path = attempt_archive_path(dir, attempt_id);
  if (!path) return std::unexpected(path.error());
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return std::unexpected(os::Error::last().text());
  return {};
}

void ArchiveWrites::announce(const std::string& attempt_id) {
  std::lock_guard lock(mu_);
  ++pending_[attempt_id];
}

void ArchiveWrites::done(const std::string& attempt_id) {
  std::lock_guard lock(mu_);
  if (auto it = pending_.find(attempt_id); it != pending_.end() && --it->second == 0) pending_.erase(it);
  if (pending_.empty()) idle_.notify_all();
}

bool ArchiveWrites::pending(const std::string& attempt_id) const {
  std::lock_guard lock(mu_);
  return pending_.contains(attempt_id);
}

bool ArchiveWrites::wait_all(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, timeout, [&] { return pending_.empty(); });
}

}  // namespace orvel::daemon::recovery
