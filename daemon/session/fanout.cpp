#include "daemon/session/fanout.h"

#include <asio/this_coro.hpp>

#include <cstdlib>
#include <limits>

#include "daemon/log.h"
#include "daemon/server/connection.h"
#include "daemon/session/session.h"
#include "json/writer.h"
#include "os/number.h"

namespace orvel::daemon::session {
namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr auto kFinalDrainPoll = std::chrono::milliseconds(20);

// The buffer an event needs: Output carries its bytes as decimal numbers.
std::size_t expected_line_size(const Event& event) {
  if (const auto* output = std::get_if<Event::Output>(&event.value)) return 128 + 4 * output->data.size();
  return 128;
}

// A subscriber is dropped by erasing it; its mailbox's sending end goes with
// it, so its writer drains what is queued and ends.
void erase_at(std::vector<std::unique_ptr<Subscriber>>& list, std::size_t& i) {
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
}

TerminalPerfRecord record_for(const Subscriber& s, PerfEvent event, std::uint64_t limit, const EventLine* line,
                              std::chrono::nanoseconds duration) {
  TerminalPerfRecord r;
  r.event = event;
  r.duration = duration;
  r.description.session_id = s.session_id;
  r.description.stage = writer_stage(s.role);
  if (line) {
    r.description.chunk = line->chunk;
    r.description.bytes = line->byte_count;
  }
  const std::uint64_t pending = s.flags->pending_bytes.load();
  r.description.queue_available = pending > limit ? 0 : limit - pending;
  r.description.queue_capacity = limit;
  return r;
}

bool is_resync_target(const Subscriber& s) { return s.is_stalled() && s.flags->pending_bytes.load() == 0; }

asio::awaitable<void> shut_write_side(std::shared_ptr<ConnectionWriter> writer) {
  auto guard = co_await writer->mutex().lock();
  (void)writer->shutdown(asio::socket_base::shutdown_send);
}

// A client that cannot take the last lines sees its connection's end instead.
void cut_off(Subscriber& s) {
  s.writer_task.abort();
  async::spawn(s.executor, shutdown_subscriber_socket(s.session_id, s.writer));
}

// A stalled subscriber of an ended session: once it has written what it had
// queued, the final screen and the last event, so that it sees the session end
// like every other client; cut off when it does not drain in time.
asio::awaitable<void> finish_stalled_subscriber(std::unique_ptr<Subscriber> s, std::vector<EventLine> last) {
  const auto deadline = SteadyClock::now() + kFinalDrainLimit;
  while (s->flags->pending_bytes.load() != 0 && !s->mailbox.is_closed()) {
    if (SteadyClock::now() >= deadline) {
      log_info(log_target::fanout, "[fanout] subscriber of ended session {} did not drain within {}s; cutting it off",
               s->session_id, std::chrono::duration_cast<std::chrono::seconds>(kFinalDrainLimit).count());
      cut_off(*s);
      co_return;
    }
    co_await async::sleep_for(kFinalDrainPoll);
  }
  for (const EventLine& line : last) {
    s->flags->pending_bytes.fetch_add(line.size());
    if (!s->mailbox.send(line)) co_return;  // its writer has gone
  }
  // Dropping the subscriber ends its mailbox: the writer ends after these lines.
}

asio::awaitable<void> schedule_resync_retry(std::shared_ptr<FanoutEntry> entry) {
  co_await async::sleep_for(kResyncRetryDelay);
  entry->resync_retry_pending.store(false, std::memory_order_release);
  entry->resync_notify->notify_one();
}

}  // namespace

std::optional<EventLine> serialize_event_line(const Event& event, std::uint64_t chunk, std::uint64_t byte_count) {
  std::string text;
  text.reserve(expected_line_size(event));
  {
    json::Writer writer(text);
    encode(writer, event);
  }
  text.push_back('\n');
  // Mailboxes are bounded by line lengths: the line must not hold more memory
  // than its length (Output's estimate above is up to a tenth too large).
  text.shrink_to_fit();
  return EventLine{std::make_shared<const std::string>(std::move(text)), chunk, byte_count};
}

std::uint64_t parse_mailbox_limit(const char* text) {
  if (!text) return kDefaultMailboxLimit;
  return os::parse_unsigned(text).value_or(kDefaultMailboxLimit);
}

std::uint64_t mailbox_limit() {
  static const std::uint64_t limit = parse_mailbox_limit(std::getenv(kMailboxLimitVariable));
  return limit;
}

std::string_view writer_stage(SubscriberRole role) {
  return role == SubscriberRole::Attached ? "attached_writer" : "observer_write";
}

void FirstEvents::send(const std::vector<Event>& events) && {
  std::vector<EventLine> lines;
  for (const Event& event : events) {
    auto line = serialize_event_line(event, 0, 0);
    if (!line) continue;
    flags_->pending_bytes.fetch_add(line->size());
    lines.push_back(std::move(*line));
  }
  std::uint64_t bytes = 0;
  for (const EventLine& line : lines) bytes += line.size();
  // Its writer is gone: nothing will take the lines off the count.
  if (!sender_.send(std::move(lines))) flags_->pending_bytes.fetch_sub(bytes);
}

void FanoutEntry::add_subscriber(const asio::any_io_executor& executor, const std::string& session_id,
                                 SubscriberRole role, std::shared_ptr<ConnectionWriter> writer,
                                 const std::vector<Event>& initial) {
  add_subscriber_before(executor, session_id, role, std::move(writer)).send(initial);
}

FirstEvents FanoutEntry::add_subscriber_before(const asio::any_io_executor& executor, const std::string& session_id,
                                               SubscriberRole role, std::shared_ptr<ConnectionWriter> writer) {
  const ConnectionWriter* key = writer.get();
  remove_connection(role, key);
  auto [sender, receiver] = async::channel<EventLine>();
  auto [first_sender, first_receiver] = async::oneshot<std::vector<EventLine>>();
  auto flags = std::make_shared<SubscriberFlags>();
  auto task = async::spawn(executor, run_subscriber_writer(session_id, std::move(first_receiver), std::move(receiver),
                                                           writer, flags, resync_notify, role));
  auto subscriber = std::unique_ptr<Subscriber>(new Subscriber{session_id, std::nullopt, std::move(sender), flags,
                                                               std::move(writer), std::move(task), executor, key,
                                                               role});
  (role == SubscriberRole::Attached ? attached : observers).push_back(std::move(subscriber));
  return FirstEvents(std::move(first_sender), std::move(flags));
}

void FanoutEntry::remove_connection(SubscriberRole role, const ConnectionWriter* key) {
  auto& list = role == SubscriberRole::Attached ? attached : observers;
  for (std::size_t i = 0; i < list.size();) {
    if (list[i]->key == key) {
      list[i]->flags->detached.store(true, std::memory_order_release);
      erase_at(list, i);
    } else {
      ++i;
    }
  }
}

DeliverResult FanoutEntry::deliver(const EventLine& line) {
  DeliverResult result;
  const std::uint64_t size = line.size();
  for (auto* list : {&attached, &observers}) {
    for (std::size_t i = 0; i < list->size();) {
      Subscriber& s = *(*list)[i];
      if (s.mailbox.is_closed()) {
        erase_at(*list, i);
        continue;
      }
      if (s.is_stalled()) {
        if (s.flags->pending_bytes.load() == 0) result.resync = true;
        ++i;
        continue;
      }
      const std::uint64_t pending = s.flags->pending_bytes.load();
      if (pending + size > limit) {
        s.stalled_since = SteadyClock::now();
        s.flags->stalled.store(true);
        // A writer that drained just before it could see the flag does not
        // ring; the count read after the flag tells.
        if (s.flags->pending_bytes.load() == 0) result.resync = true;
        result.records.push_back(record_for(s, PerfEvent::Lag, limit, &line, {}));
        ++i;
        continue;
      }
      s.flags->pending_bytes.fetch_add(size);
      if (!s.mailbox.send_here(line)) {
        s.flags->pending_bytes.fetch_sub(size);
        erase_at(*list, i);
        continue;
      }
      if (s.mailbox.has_queued()) result.waiting = true;
      ++i;
    }
  }
  return result;
}

bool FanoutEntry::has_resync_target() const {
  for (const auto* list : {&attached, &observers}) {
    for (const auto& s : *list) {
      if (is_resync_target(*s)) return true;
    }
  }
  return false;
}

std::vector<TerminalPerfRecord> FanoutEntry::deliver_resync(const std::vector<Event>& events) {
  std::vector<TerminalPerfRecord> records;
  std::vector<EventLine> lines;
  for (const Event& event : events) {
    auto line = serialize_event_line(event, 0, 0);
    if (!line) return records;
    lines.push_back(std::move(*line));
  }
  if (lines.empty()) return records;
  const auto now = SteadyClock::now();
  for (auto* list : {&attached, &observers}) {
    for (auto& s : *list) {
      if (!is_resync_target(*s)) continue;
      bool queued = true;
      for (const EventLine& line : lines) {
        s->flags->pending_bytes.fetch_add(line.size());
        if (!s->mailbox.send(line)) {
          s->flags->pending_bytes.fetch_sub(line.size());
          queued = false;
          break;
        }
      }
      if (!queued) continue;  // its writer is gone; the next delivery drops it
      const auto stalled_for = now - *s->stalled_since;
      s->stalled_since.reset();
      s->flags->stalled.store(false);
      records.push_back(record_for(*s, PerfEvent::Recovered, limit, &lines.front(),
                                   std::chrono::duration_cast<std::chrono::nanoseconds>(stalled_for)));
    }
  }
  return records;
}

bool FanoutEntry::has_stalled() const {
  for (const auto* list : {&attached, &observers}) {
    for (const auto& s : *list) {
      if (s->is_stalled()) return true;
    }
  }
  return false;
}

void FanoutEntry::publish_final(const Event& event, const std::optional<Event>& final_snapshot) {
  const auto line = serialize_event_line(event, 0, 0);
  if (!line) return;
  std::optional<EventLine> snapshot_line;
  if (final_snapshot) snapshot_line = serialize_event_line(*final_snapshot, 0, 0);
  for (auto* list : {&attached, &observers}) {
    auto taken = std::move(*list);
    list->clear();
    for (auto& s : taken) {
      if (!s->is_stalled()) {
        s->flags->pending_bytes.fetch_add(line->size());
        if (s->mailbox.send(*line)) continue;  // written last, then the writer ends
        s->flags->pending_bytes.fetch_sub(line->size());
      } else if (snapshot_line) {
        const auto executor = s->executor;
        async::spawn(executor, finish_stalled_subscriber(std::move(s), {*snapshot_line, *line}));
        continue;
      }
      cut_off(*s);
    }
  }
}

asio::awaitable<std::shared_ptr<FanoutEntry>> FanoutRegistry::entry(const std::string& session_id) {
  std::lock_guard guard(mu_);
  auto it = entries_.find(session_id);
  co_return it == entries_.end() ? nullptr : it->second;
}

asio::awaitable<std::shared_ptr<FanoutEntry>> FanoutRegistry::entry_or_create(const std::string& session_id) {
  std::lock_guard guard(mu_);
  auto& slot = entries_[session_id];
  if (!slot) slot = std::make_shared<FanoutEntry>();
  co_return slot;
}

asio::awaitable<std::shared_ptr<FanoutEntry>> FanoutRegistry::remove(const std::string& session_id) {
  std::lock_guard guard(mu_);
  auto it = entries_.find(session_id);
  if (it == entries_.end()) co_return nullptr;
  auto entry = std::move(it->second);
  entries_.erase(it);
  co_return entry;
}

asio::awaitable<std::vector<std::shared_ptr<FanoutEntry>>> FanoutRegistry::all() {
  std::lock_guard guard(mu_);
  std::vector<std::shared_ptr<FanoutEntry>> entries;
  entries.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) entries.push_back(entry);
  co_return entries;
}

namespace {

// Writes one line of the subscription; false when the writer is to end.
asio::awaitable<bool> write_line(const std::string& session_id, EventLine line, ConnectionWriter& writer,
                                 SubscriberFlags& flags, async::Notify& resync_notify, SubscriberRole role) {
  StageDescription stage_description;
  stage_description.session_id = session_id;
  stage_description.stage = writer_stage(role);
  stage_description.chunk = line.chunk;
  stage_description.bytes = line.byte_count;
  auto stage = begin_stage(std::move(stage_description));
  auto guard = co_await writer.mutex().lock();
  const std::uint64_t size = line.size();
  if (flags.detached.load(std::memory_order_acquire)) {
    guard.unlock();
    stage.finish();
    flags.pending_bytes.fetch_sub(size);
    co_return false;
  }
  const std::error_code error = co_await writer.write_all(*line.bytes);
  guard.unlock();
  stage.finish();
  line.bytes.reset();
  if (flags.pending_bytes.fetch_sub(size) == size && flags.stalled.load()) resync_notify.notify_one();
  co_return !error;
}

}  // namespace

asio::awaitable<void> run_subscriber_writer(std::string session_id, async::OneShotReceiver<std::vector<EventLine>> first,
                                            async::ChannelReceiver<EventLine> mailbox,
                                            std::shared_ptr<ConnectionWriter> writer,
                                            std::shared_ptr<SubscriberFlags> flags,
                                            std::shared_ptr<async::Notify> resync_notify, SubscriberRole role) {
  // Leaving drops the receiving end: the queueing side sees the mailbox closed,
  // and lines still queued go unwritten (their bytes stay counted).
  auto first_lines = co_await first.recv();
  if (!first_lines) co_return;
  for (EventLine& line : *first_lines) {
    if (!co_await write_line(session_id, std::move(line), *writer, *flags, *resync_notify, role)) co_return;
  }
  first_lines->clear();
  for (;;) {
    auto line = co_await mailbox.recv();
    if (!line) co_return;
    if (!co_await write_line(session_id, std::move(*line), *writer, *flags, *resync_notify, role)) co_return;
  }
}

asio::awaitable<void> shutdown_subscriber_socket(std::string session_id, std::shared_ptr<ConnectionWriter> writer) {
  auto shut = shut_write_side(std::move(writer));
  if (!co_await async::with_timeout(std::move(shut), kSubscriberShutdownTimeout)) {
    log_warn(log_target::fanout, "[fanout] timed out shutting down disconnected subscriber socket session={}",
             session_id);
  }
}

asio::awaitable<void> publish_session_end(Session& session, const std::string& session_id, FanoutEntry& entry,
                                          const Event& exit) {
  auto guard = co_await entry.mutex.lock();
  std::optional<Event> final_snapshot;
  if (entry.has_stalled()) {
    // Awaited on its own: g++ 12 miscompiles a co_await inside an initializer.
    const auto provider = co_await session.agent_provider();
    if (auto snapshot = co_await session.snapshot(session_id)) {
      final_snapshot = Event{Event::Snapshot{session_id, std::move(*snapshot), provider}};
    } else {
      log_warn(log_target::fanout, "[fanout] final snapshot of session {} failed: {}; cutting off the clients behind",
               session_id, snapshot.error());
    }
  }
  entry.publish_final(exit, final_snapshot);
}

asio::awaitable<void> resync_stalled_subscribers(Session& session, const std::string& session_id,
                                                 const std::shared_ptr<FanoutEntry>& entry) {
  auto guard = co_await entry->mutex.lock();
  if (!entry->has_resync_target()) co_return;
  auto snapshot = co_await session.snapshot(session_id);
  if (!snapshot) {
    log_warn(log_target::output, "[fanout] resync snapshot not ready for session {}: {}; retrying on a later chunk",
             session_id, snapshot.error());
    if (!entry->resync_retry_pending.exchange(true)) {
      async::spawn(co_await asio::this_coro::executor, schedule_resync_retry(entry));
    }
    co_return;
  }
  if (session.is_retired()) co_return;
  auto provider = co_await session.agent_provider();
  const AgentStatus status = co_await session.status();
  std::vector<Event> events;
  events.push_back(Event{Event::Snapshot{session_id, std::move(*snapshot), provider}});
  events.push_back(Event{Event::StatusChanged{session_id, status, std::nullopt}});
  auto records = entry->deliver_resync(events);
  guard.unlock();
  emit_perf_records(records);
}

}  // namespace orvel::daemon::session
