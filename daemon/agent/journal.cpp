#include "daemon/agent/journal.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <map>
#include <mutex>

#include "daemon/agent/attached.h"
#include "daemon/log.h"
#include "daemon/paths.h"
#include "daemon/protocol/files.h"
#include "orvel-agent-protocol/text.h"
#include "os/async/blocking.h"
#include "os/files.h"
#include "os/path_id.h"
#include "os/utf8.h"

namespace orvel::daemon::agent {
namespace {

namespace ap = orvel::agent_protocol;
constexpr std::string_view kTarget = log_target::agent_runtime;

// A journal larger than this is left alone (memory only) rather than read.
constexpr std::size_t kMaxJournalBytes = std::size_t{2} << 30;

// "<name>.tmp.<24 lowercase hex digits>" from 12 random bytes.
std::string temp_name(const std::string& path, std::uint32_t attempt) {
  unsigned char bytes[12]{};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // Never seen in practice; the name only has to be unused.
    static std::atomic<std::uint64_t> counter{0};
    const std::uint64_t n = counter.fetch_add(1) ^ (static_cast<std::uint64_t>(::getpid()) << 32) ^ attempt;
    std::memcpy(bytes, &n, sizeof n);
  }
  std::string out = path + ".tmp.";
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::string error_text(const os::AtomicWriteError& e) { return e.error.text(); }

}  // namespace

std::chrono::milliseconds journal_backoff(std::uint32_t failures) {
  const std::uint32_t shift = std::min<std::uint32_t>(failures, 8);
  return std::min(std::chrono::milliseconds(200) * (1u << shift), std::chrono::milliseconds(30000));
}

std::optional<std::string> compact_preview_text(std::string_view text) {
  std::string out;
  std::size_t chars = 0;
  bool pending_blank = false;
  std::size_t cut = std::string::npos;  // byte length after 239 characters
  for (std::size_t at = 0; at < text.size();) {
    const os::Utf8Char c = os::decode_utf8(text, at);
    const std::string_view bytes = text.substr(at, c.size);
    at += c.size;
    if (c.valid && ap::is_unicode_white_space(c.cp)) {
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) {
      out += ' ';
      if (++chars == 239) cut = out.size();
      pending_blank = false;
    }
    out.append(bytes);
    if (++chars == 239) cut = out.size();
  }
  if (out.empty()) return std::nullopt;
  if (chars > 240) {
    out.resize(cut);
    out += "\u2026";
  }
  return out;
}

// ---------------------------------------------------------------- opening and loading

AgentJournal AgentJournal::memory_only(const os::Clock& clock) { return AgentJournal(clock); }

std::optional<AgentJournal> AgentJournal::open_directory(const std::string& daemon_dir,
                                                         const std::string& session_id,
                                                         const os::Clock& clock) {
  if (!os::is_safe_path_id(session_id)) {
    log_error(kTarget, "[agent] refusing to derive journal names from unsafe session id {}; running memory-only",
              session_id);
    return std::nullopt;
  }
  AgentJournal j(clock);
  const std::string dir = join_path(daemon_dir, kJournalDirName);
  j.journal_name_ = session_id + ".ndjson";
  j.metadata_name_ = session_id + ".meta.json";
  j.journal_path_ = join_path(dir, j.journal_name_);
  j.metadata_path_ = join_path(dir, j.metadata_name_);
  auto opened = [&]() -> std::expected<os::Fd, os::Error> {
    if (auto made = os::make_private_dir(dir); !made) return std::unexpected(made.error());
    // A link in place of the directory is refused: the files must stay where
    // the daemon directory says.
    return os::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  }();
  if (!opened) {
    log_error(kTarget, "[agent] refusing to use journal directory for {}: {}; running memory-only", j.journal_path_,
              opened.error().text());
    return std::nullopt;
  }
  j.dir_ = std::move(*opened);
  j.degraded_ = false;
  return j;
}

std::string AgentJournal::in_dir(std::string_view name) const {
  // Every file is reached through the opened directory, never through the
  // daemon directory's path again.
  return fmt::format("/proc/self/fd/{}/{}", dir_.get(), name);
}

AgentJournal AgentJournal::load(const std::string& daemon_dir, const std::string& session_id,
                                const os::Clock& clock) {
  auto opened = open_directory(daemon_dir, session_id, clock);
  if (!opened) return memory_only(clock);
  AgentJournal j = std::move(*opened);

  auto text = os::read_regular_file(j.in_dir(j.journal_name_), {.max_bytes = kMaxJournalBytes});
  if (!text && text.error().code == EFBIG) {
    log_error(kTarget, "[agent] journal {} is larger than {} bytes; leaving it untouched and running memory-only",
              j.journal_path_, kMaxJournalBytes);
    j.dir_.reset();
    j.degraded_ = true;
    return j;
  }
  // Anything else unreadable (missing, not a regular file) is an empty history.
  bool dropped = false;
  bool torn = false;
  if (text) {
    std::string_view rest = *text;
    while (!rest.empty()) {
      const std::size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      const std::string_view trimmed = ap::trim_unicode(line);
      if (trimmed.empty()) continue;
      // A line cut off by a crash: the next append must not continue it.
      if (nl == std::string_view::npos) torn = true;
      if (!os::is_valid_utf8(line)) {
        log_warn(kTarget, "[agent] skipping journal line in {} that is not valid UTF-8", j.journal_path_);
        dropped = true;
        continue;
      }
      auto record = ap::read_journal_line(trimmed);
      if (!record) {
        log_warn(kTarget, "[agent] skipping corrupt journal line in {}: {}", j.journal_path_, record.error().text());
        dropped = true;
        continue;
      }
      j.events_.push_back(std::move(*record));
    }
  }

  if (auto meta = os::read_regular_file(j.in_dir(j.metadata_name_)); meta && os::is_valid_utf8(*meta)) {
    if (auto parsed = read_agent_journal_metadata(*meta)) j.provider_session_id_ = parsed->provider_session_id;
  }

  bool renumbered = false;
  for (std::size_t i = 0; i < j.events_.size(); ++i) {
    if (j.events_[i].seq == i) continue;
    for (std::size_t k = i; k < j.events_.size(); ++k) j.events_[k].seq = k;
    renumbered = true;
    break;
  }
  if (renumbered || dropped || torn) {
    if (!j.rewrite()) {
      // rewrite() logged why; appends repair the file later.
      j.degraded_ = true;
      j.repair_pending_ = true;
      return j;
    }
    if (renumbered) {
      log_info(kTarget, "[agent] migrated {} journal entries in {} to a dense unique sequence", j.events_.size(),
               j.journal_path_);
    } else {
      log_info(kTarget, "[agent] repaired {}: rewrote its {} readable journal entries", j.journal_path_,
               j.events_.size());
    }
  }
  if (!j.open_append(false)) j.degraded_ = true;
  return j;
}

AgentJournal AgentJournal::create_fresh(const std::string& daemon_dir, const std::string& session_id,
                                        const os::Clock& clock) {
  auto opened = open_directory(daemon_dir, session_id, clock);
  if (!opened) return memory_only(clock);
  AgentJournal j = std::move(*opened);
  const int dir = j.dir_.get();
  const std::string ended(kEndedJournalDirName);
  if (::mkdirat(dir, ended.c_str(), 0700) != 0 && errno != EEXIST) {
    log_warn(kTarget, "[agent] could not create {} beside {}: {}", ended, j.journal_path_, os::Error::last().text());
  }
  for (const std::string* name : {&j.journal_name_, &j.metadata_name_}) {
    if (::renameat(dir, name->c_str(), dir, (ended + "/" + *name).c_str()) == 0 || errno == ENOENT) continue;
    const std::string why = os::Error::last().text();
    if (::unlinkat(dir, name->c_str(), 0) == 0 || errno == ENOENT) continue;
    log_warn(kTarget, "[agent] could not move aside {} of an ended session: {}", *name, why);
  }
  // Truncated in case the old journal could be neither moved nor removed.
  if (!j.open_append(true)) j.degraded_ = true;
  return j;
}

bool AgentJournal::open_append(bool truncate) {
  auto fd = os::open_private_file(in_dir(journal_name_), O_WRONLY | O_CREAT | O_APPEND | (truncate ? O_TRUNC : 0));
  if (!fd) {
    log_error(kTarget, "[agent] journal disk persistence unavailable for {}: {}", journal_path_, fd.error().text());
    return false;
  }
  append_ = std::move(*fd);
  return true;
}

bool AgentJournal::rewrite() {
  std::string bytes;
  for (const SeqAgentEvent& e : events_) {
    bytes += ap::seq_agent_event_to_json(e);
    bytes += '\n';
  }
  auto written = os::write_file_atomically(in_dir(journal_name_), bytes, temp_name);
  if (written) return true;
  if (repair_pending_) {
    log_debug(kTarget, "[agent] deferred journal repair for {} still failing: {}", journal_path_,
              error_text(written.error()));
  } else {
    log_error(kTarget,
              "[agent] failed to migrate duplicate seqs in {}: {}                      (continuing with the "
              "repaired in-memory history)",
              journal_path_, error_text(written.error()));
  }
  return false;
}

// ---------------------------------------------------------------- appending

bool AgentJournal::due(const std::optional<std::chrono::steady_clock::time_point>& at) const {
  return !at || clock_->steady() >= *at;
}

void AgentJournal::note_repair_failure() {
  if (repair_failures_ != UINT32_MAX) ++repair_failures_;
  repair_retry_at_ = clock_->steady() + journal_backoff(repair_failures_);
}

bool AgentJournal::release_files_if_superseded() {
  if (!dir_.valid() || !files_released_->load(std::memory_order_acquire)) return false;
  dir_.reset();
  append_.reset();
  degraded_ = true;
  repair_pending_ = false;
  return true;
}

AgentJournal::Appended AgentJournal::append(AgentEvent event) {
  release_files_if_superseded();
  if (pending_provider_session_id_ && due(provider_id_retry_at_)) {
    const std::string id = *pending_provider_session_id_;
    if (persist_provider_session_id(id)) {
      provider_session_id_ = id;
      pending_provider_session_id_.reset();
      provider_id_failures_ = 0;
      provider_id_retry_at_.reset();
    } else {
      if (provider_id_failures_ != UINT32_MAX) ++provider_id_failures_;
      provider_id_retry_at_ = clock_->steady() + journal_backoff(provider_id_failures_);
    }
  }
  const bool repair_due = repair_pending_ && !repair_running_ && due(repair_retry_at_);
  if (repair_due && !dir_.valid()) note_repair_failure();
  Appended appended{events_.size(), {}, {}};
  events_.push_back(SeqAgentEvent{appended.seq, std::move(event)});
  appended.line = ap::seq_agent_event_to_json(events_.back());
  if (repair_due && dir_.valid()) {
    const int dir = ::fcntl(dir_.get(), F_DUPFD_CLOEXEC, 0);
    if (dir < 0) {
      note_repair_failure();
    } else {
      Repair repair{os::Fd(dir), journal_name_, journal_path_, {}, events_.size()};
      for (const SeqAgentEvent& e : events_) {
        repair.bytes += ap::seq_agent_event_to_json(e);
        repair.bytes += '\n';
      }
      repair_running_ = true;
      appended.repair = std::move(repair);
    }
  }
  if (append_.valid()) {
    appended.line += '\n';
    auto written = os::write_all(append_.get(), appended.line);
    appended.line.pop_back();
    if (!written) {
      if (!degraded_) {
        log_error(kTarget, "[agent] journal write failed for {} (continuing in memory): {}", journal_path_,
                  written.error().text());
      }
      degraded_ = true;
      repair_pending_ = true;
      append_.reset();
      note_repair_failure();
    }
  }
  return appended;
}

bool AgentJournal::run_repair(const Repair& repair) {
  const std::string path = fmt::format("/proc/self/fd/{}/{}", repair.dir.get(), repair.name);
  auto written = os::write_file_atomically(path, repair.bytes, temp_name);
  if (!written) {
    log_debug(kTarget, "[agent] deferred journal repair for {} still failing: {}", repair.path,
              error_text(written.error()));
  }
  return written.has_value();
}

void AgentJournal::finish_repair(bool rewritten, std::size_t events) {
  repair_running_ = false;
  if (release_files_if_superseded() || !repair_pending_) return;
  if (!rewritten) {
    note_repair_failure();
    return;
  }
  auto fd = os::open_private_file(in_dir(journal_name_), O_WRONLY | O_CREAT | O_APPEND);
  if (!fd) {
    log_debug(kTarget, "[agent] rewrote {} but could not reopen it: {}", journal_path_, fd.error().text());
    note_repair_failure();
    return;
  }
  // The events appended while the file was being rewritten.
  std::string tail;
  for (std::size_t i = events; i < events_.size(); ++i) {
    tail += ap::seq_agent_event_to_json(events_[i]);
    tail += '\n';
  }
  if (auto written = os::write_all(fd->get(), tail); !written) {
    log_debug(kTarget, "[agent] rewrote {} but could not append to it: {}", journal_path_, written.error().text());
    note_repair_failure();
    return;
  }
  append_ = std::move(*fd);
  degraded_ = false;
  repair_pending_ = false;
  repair_failures_ = 0;
  repair_retry_at_.reset();
}

asio::awaitable<void> repair_journal(const std::shared_ptr<SharedJournal>& journal, AgentJournal::Repair repair) {
  const bool rewritten = co_await async::run_blocking([&repair] { return AgentJournal::run_repair(repair); });
  auto guard = co_await journal->mutex.lock();
  journal->journal.finish_repair(rewritten, repair.events);
}

std::vector<SeqAgentEvent> AgentJournal::events_since(std::uint64_t from_seq) const {
  if (from_seq >= events_.size()) return {};
  return {events_.begin() + static_cast<std::ptrdiff_t>(from_seq), events_.end()};
}

// ---------------------------------------------------------------- provider session id

bool AgentJournal::persist_provider_session_id(const std::string& id) {
  if (!dir_.valid()) {
    log_warn(kTarget, "[agent] failed to persist provider session id to {}: {}", metadata_path_,
             "journal directory is unavailable for durable metadata");
    return false;
  }
  const std::string text = agent_journal_metadata_text(AgentJournalMetadata{id});
  if (auto written = os::write_file_atomically(in_dir(metadata_name_), text, temp_name); !written) {
    log_warn(kTarget, "[agent] failed to persist provider session id to {}: {}", metadata_path_,
             error_text(written.error()));
    return false;
  }
  return true;
}

void AgentJournal::record_provider_session_id(const std::string& id) {
  release_files_if_superseded();
  if (provider_session_id_ == id) return;
  if (pending_provider_session_id_ != id) {
    provider_id_failures_ = 0;
    provider_id_retry_at_.reset();
  } else if (!due(provider_id_retry_at_)) {
    return;
  }
  if (persist_provider_session_id(id)) {
    provider_session_id_ = id;
    pending_provider_session_id_.reset();
    provider_id_failures_ = 0;
    provider_id_retry_at_.reset();
  } else {
    pending_provider_session_id_ = id;
    if (provider_id_failures_ != UINT32_MAX) ++provider_id_failures_;
    provider_id_retry_at_ = clock_->steady() + journal_backoff(provider_id_failures_);
  }
}

// ---------------------------------------------------------------- replays

std::set<std::string> AgentJournal::pending_permission_ids() const {
  std::set<std::string> pending;
  for (const SeqAgentEvent& e : events_) {
    if (auto* r = e.event.get_if<AgentEvent::PermissionRequest>()) pending.insert(r->request_id);
    if (auto* r = e.event.get_if<AgentEvent::PermissionResolved>()) pending.erase(r->request_id);
  }
  return pending;
}

std::set<std::string> AgentJournal::session_allowed_tools() const {
  std::map<std::string, std::string> tools;
  std::set<std::string> allowed;
  for (const SeqAgentEvent& e : events_) {
    if (auto* r = e.event.get_if<AgentEvent::PermissionRequest>()) tools[r->request_id] = r->tool_name;
    if (auto* r = e.event.get_if<AgentEvent::PermissionResolved>();
        r && r->decision.kind == ap::PermissionDecision::Kind::AllowSession) {
      if (auto it = tools.find(r->request_id); it != tools.end()) allowed.insert(it->second);
    }
  }
  return allowed;
}

std::optional<std::string> AgentJournal::latest_assistant_text_snippet() const {
  for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
    if (auto* t = it->event.get_if<AgentEvent::AssistantText>()) {
      if (auto preview = compact_preview_text(t->text)) return preview;
    }
  }
  return std::nullopt;
}

std::optional<std::string> AgentJournal::permission_tool_name(std::string_view request_id) const {
  for (const SeqAgentEvent& e : events_) {
    if (auto* r = e.event.get_if<AgentEvent::PermissionRequest>(); r && r->request_id == request_id) {
      return r->tool_name;
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- registry

SharedJournal::SharedJournal(AgentJournal j) : journal(std::move(j)), attached(std::make_unique<AttachedClients>()) {}
SharedJournal::~SharedJournal() = default;

namespace {

struct RegistryEntry {
  std::weak_ptr<SharedJournal> journal;
  std::shared_ptr<std::atomic<bool>> files_released;
};

struct Registry {
  std::mutex mu;
  std::map<std::string, RegistryEntry> entries;
};

Registry& registry() {
  static Registry* r = new Registry;  // lives for the process
  return *r;
}

void prune(Registry& r) {
  std::erase_if(r.entries, [](const auto& e) { return e.second.journal.expired(); });
}

}  // namespace

std::shared_ptr<SharedJournal> open_agent_journal(const std::string& daemon_dir, const std::string& session_id) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (auto it = r.entries.find(session_id); it != r.entries.end()) {
    if (auto live = it->second.journal.lock()) return live;
  }
  prune(r);
  auto journal = AgentJournal::load(daemon_dir, session_id);
  auto released = journal.files_released_;
  auto shared = std::make_shared<SharedJournal>(std::move(journal));
  r.entries.insert_or_assign(session_id, RegistryEntry{shared, std::move(released)});
  return shared;
}

std::shared_ptr<SharedJournal> open_new_agent_journal(const std::string& daemon_dir, const std::string& session_id) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (auto it = r.entries.find(session_id); it != r.entries.end()) {
    it->second.files_released->store(true, std::memory_order_release);
  }
  prune(r);
  auto journal = AgentJournal::create_fresh(daemon_dir, session_id);
  auto released = journal.files_released_;
  auto shared = std::make_shared<SharedJournal>(std::move(journal));
  r.entries.insert_or_assign(session_id, RegistryEntry{shared, std::move(released)});
  return shared;
}

}  // namespace orvel::daemon::agent
