#include "daemon/recovery/client.h"
#include "daemon/recovery/client_internal.h"

#include <fmt/format.h>

#include "daemon/log.h"
#include "daemon/recovery/attempt_archives.h"
#include "os/async/blocking.h"
#include "os/path_id.h"

// What the session code calls: a null client means no recovery at all.

namespace orvel::daemon::recovery {

using detail::debug_id;
using detail::unsafe_start_text;

// ---------------------------------------------------------------- the session code's calls

asio::awaitable<std::expected<void, std::string>> start_session(RecoveryClient* client, std::string session_id,
                                                                SessionSize size, bool resume_from_disk) {
  PendingStart pending = co_await queue_start_session(client, std::move(session_id), size, resume_from_disk);
  co_return co_await finish_start_session(client, std::move(pending));
}

asio::awaitable<PendingStart> queue_start_session(RecoveryClient* client, std::string session_id, SessionSize size,
                                                  bool resume_from_disk) {
  if (client == nullptr) {
    PendingStart pending{session_id, size, 0, std::nullopt, {}};
    if (!os::is_safe_path_id(session_id)) pending.early = std::unexpected(unsafe_start_text(session_id));
    co_return pending;
  }
  co_return co_await client->queue_start_session(std::move(session_id), size.cols, size.rows, resume_from_disk);
}

asio::awaitable<std::expected<void, std::string>> finish_start_session(RecoveryClient* client, PendingStart pending) {
  if (client == nullptr) co_return std::move(pending.early);
  co_return co_await client->finish_start_session(std::move(pending));
}

asio::awaitable<void> end_session(RecoveryClient* client, std::string session_id) {
  if (client == nullptr) co_return;
  co_await client->end_session(std::move(session_id));
}

asio::awaitable<void> resize_session(RecoveryClient* client, std::string session_id, SessionSize size) {
  if (client == nullptr) co_return;
  co_await client->resize_session(std::move(session_id), size.cols, size.rows);
}

asio::awaitable<void> mirror_spawned_session(RecoveryClient* client, std::string session_id, SessionSize spawned,
                                             std::optional<SessionSize> seeded) {
  const SessionSize start = seeded.value_or(spawned);
  PendingStart pending = co_await queue_start_session(client, session_id, start, seeded.has_value());
  const std::string what =
      fmt::format("[recovery] failed to start mirrored session {} (resume_seeded_snapshot={})", debug_id(session_id),
                  seeded.has_value());
  if (client != nullptr && pending.queued) {
    client->finish_start_later(std::move(pending), what);
  } else if (!pending.early) {
    log_warn(log_target::recovery, "{}: {}", what, pending.early.error());
  }
  if (start != spawned) co_await resize_session(client, std::move(session_id), spawned);
}

void mirror_output(RecoveryClient* client, std::string_view session_id, std::span<const std::uint8_t> bytes) {
  if (client != nullptr) {
    client->mirror_output(session_id, bytes);
  } else if (!os::is_safe_path_id(session_id)) {
    log_warn(log_target::recovery, "[recovery] dropping output for unsafe session id {}", debug_id(session_id));
  }
}

bool persisted_snapshot_exists(RecoveryClient* client, std::string_view session_id) {
  return client != nullptr && persisted_snapshot_exists(client->snapshot_dir(), session_id);
}

std::expected<std::optional<TerminalSnapshot>, std::string> load_seeded_snapshot(RecoveryClient* client,
                                                                                std::string_view session_id) {
  using Result = std::expected<std::optional<TerminalSnapshot>, std::string>;
  if (client == nullptr) return std::optional<TerminalSnapshot>{};
  auto loaded = load_seeded_snapshot(client->snapshot_dir(), client->seeded(), session_id);
  if (!loaded) return Result(std::unexpect, std::move(loaded.error()));
  if (!*loaded) return std::optional<TerminalSnapshot>{};
  return std::optional<TerminalSnapshot>(terminal_snapshot_of(**loaded));
}

AnnouncedArchive::AnnouncedArchive(RecoveryClient* client, TerminalAttemptArchive archive)
    : client_(client), archive_(std::move(archive)) {
  client_->archive_writes().announce(archive_.binding.spawned_run_id);
}

AnnouncedArchive::AnnouncedArchive(AnnouncedArchive&& other) noexcept
    : client_(std::exchange(other.client_, nullptr)), archive_(std::move(other.archive_)) {}

AnnouncedArchive& AnnouncedArchive::operator=(AnnouncedArchive&& other) noexcept {
  if (this != &other) {
    if (client_ != nullptr) client_->archive_writes().done(archive_.binding.spawned_run_id);
    client_ = std::exchange(other.client_, nullptr);
    archive_ = std::move(other.archive_);
  }
  return *this;
}

AnnouncedArchive::~AnnouncedArchive() {
  if (client_ != nullptr) client_->archive_writes().done(archive_.binding.spawned_run_id);
}

asio::awaitable<std::expected<void, std::string>> AnnouncedArchive::write() && {
  AnnouncedArchive self(std::move(*this));  // done() once the write has ended, whatever happens
  const std::string dir = self.client_->archive_dir();
  auto written = co_await async::run_blocking([&dir, &self] { return write_attempt_archive(dir, self.archive_); });
  co_return written;
}

std::optional<AnnouncedArchive> announce_attempt_archive(RecoveryClient* client, TerminalAttemptArchive archive) {
  if (client == nullptr) return std::nullopt;
  return AnnouncedArchive(client, std::move(archive));
}

namespace {

// Until the writes announced for the attempt have ended (a hung disk is not
// waited for longer than a request to the service).
asio::awaitable<void> wait_archive_write(RecoveryClient& client, const std::string& attempt_id) {
  const auto deadline = std::chrono::steady_clock::now() + kReplyTimeout;
  while (client.archive_writes().pending(attempt_id) && std::chrono::steady_clock::now() < deadline) {
    co_await async::sleep_for(5ms);
  }
}

}  // namespace

asio::awaitable<std::expected<std::optional<TerminalAttemptArchive>, std::string>> read_attempt_archive(
    RecoveryClient& client, std::string attempt_id) {
  co_await wait_archive_write(client, attempt_id);
  const std::string dir = client.archive_dir();
  auto archive = co_await async::run_blocking([&dir, &attempt_id] { return read_attempt_archive(dir, attempt_id); });
  co_return archive;
}

asio::awaitable<std::expected<void, std::string>> release_attempt_archive(RecoveryClient& client,
                                                                          std::string attempt_id) {
  co_await wait_archive_write(client, attempt_id);
  const std::string dir = client.archive_dir();
  auto released = co_await async::run_blocking([&dir, &attempt_id] { return release_attempt_archive(dir, attempt_id); });
  co_return released;
}

bool wait_archive_writes(RecoveryClient* client, std::chrono::milliseconds timeout) {
  return client == nullptr || client->archive_writes().wait_all(timeout);
}


}  // namespace orvel::daemon::recovery
