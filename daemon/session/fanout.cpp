#include "daemon/session/fanout.h"

#include "daemon/log.h"

namespace orvel::daemon::session {

std::optional<EventLine> serialize_event_line(const Event& event, std::uint64_t chunk, std::uint64_t byte_count) {
  std::string text;
  text.reserve(128);
  text = event_to_json_string(event);
  text.push_back('\n');
  return EventLine{std::make_shared<const std::string>(std::move(text)), chunk, byte_count};
}

DeliverResult FanoutEntry::deliver(const EventLine& line) {
  (void)line;
  return {};
}

void FanoutEntry::publish_final(const Event& event) { (void)event; }

asio::awaitable<std::shared_ptr<FanoutEntry>> FanoutRegistry::entry(const std::string& session_id) {
  auto guard = co_await mu_.lock();
  auto it = entries_.find(session_id);
  co_return it == entries_.end() ? nullptr : it->second;
}

asio::awaitable<std::shared_ptr<FanoutEntry>> FanoutRegistry::entry_or_create(const std::string& session_id) {
  auto guard = co_await mu_.lock();
  auto& slot = entries_[session_id];
  if (!slot) slot = std::make_shared<FanoutEntry>();
  co_return slot;
}

asio::awaitable<std::shared_ptr<FanoutEntry>> FanoutRegistry::remove(const std::string& session_id) {
  auto guard = co_await mu_.lock();
  auto it = entries_.find(session_id);
  if (it == entries_.end()) co_return nullptr;
  auto entry = std::move(it->second);
  entries_.erase(it);
  co_return entry;
}

asio::awaitable<void> resync_stalled_subscribers(Session& session, const std::string& session_id,
                                                 const std::shared_ptr<FanoutEntry>& entry) {
  (void)session;
  (void)session_id;
  (void)entry;
  co_return;
}

}  // namespace orvel::daemon::session
