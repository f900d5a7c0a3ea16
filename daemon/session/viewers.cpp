#include "daemon/session/viewers.h"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "json/read.h"

namespace orvel::daemon::session {

SizeDecision TerminalGeometry::register_viewer(ViewerKey key, std::string viewer_id, std::string role,
                                               TerminalSize size, bool visible, std::uint64_t generation) {
  const auto old = viewers_.find(key);
  if (old != viewers_.end() && old->second.generation > generation) return {};
  const bool claims_size = !size_claimed_ && size.cols != 0 && size.rows != 0 && !active_ && visible;
  GeometryViewer viewer{std::move(viewer_id), std::move(role), 0, generation, size, visible, false};
  if (old != viewers_.end() && visible && old->second.generation == generation) {
    viewer.activation_seq = old->second.activation_seq;
    viewer.activated = old->second.activated;
  }
  viewers_.insert_or_assign(key, std::move(viewer));
  recompute_active_viewer();
  if (claims_size) {
    size_claimed_ = true;
    if (size != size_) return decide(size);
  }
  return desired();
}

SizeDecision TerminalGeometry::update_viewer_size(ViewerKey key, TerminalSize size) {
  if (const auto it = viewers_.find(key); it != viewers_.end()) {
    if (it->second.visible && size.cols != 0 && size.rows != 0) it->second.size = size;
    recompute_active_viewer();
    return active_ == key ? desired() : SizeDecision{};
  }
  reported_.insert_or_assign(key, size);
  return desired();
}

SizeDecision TerminalGeometry::activate_viewer(ViewerKey key) {
  const auto it = viewers_.find(key);
  if (it == viewers_.end() || !it->second.visible || it->second.size.cols == 0 || it->second.size.rows == 0) {
    return {};
  }
  it->second.activation_seq = ++activation_counter_;
  it->second.activated = true;
  active_ = key;
  return desired();
}

SizeDecision TerminalGeometry::remove_viewer(ViewerKey key) {
  const bool had_viewer = viewers_.erase(key) > 0;
  const bool had_size = reported_.erase(key) > 0;
  if (had_viewer && active_ == key) {
    active_.reset();
    recompute_active_viewer();
    return desired();
  }
  if (had_size && viewers_.empty()) return desired();
  return {};
}

SizeDecision TerminalGeometry::desired() const {
  if (active_) {
    if (const auto it = viewers_.find(*active_); it != viewers_.end()) return decide(it->second.size);
  }
  if (!viewers_.empty()) return {};
  std::optional<TerminalSize> smallest;
  for (const auto& [key, size] : reported_) {
    if (size.cols == 0 || size.rows == 0) continue;  // a hidden window, not a size
    if (!smallest) {
      smallest = size;
    } else {
      smallest->cols = std::min(smallest->cols, size.cols);
      smallest->rows = std::min(smallest->rows, size.rows);
    }
  }
  return smallest ? decide(*smallest) : SizeDecision{};
}

void TerminalGeometry::recompute_active_viewer() {
  if (active_) {
    if (const auto it = viewers_.find(*active_); it != viewers_.end() && eligible(it->second)) return;
  }
  active_.reset();
  // The most recently activated eligible viewer (activation numbers are
  // unique; the id and key only make the order total).
  const GeometryViewer* best = nullptr;
  for (const auto& [key, viewer] : viewers_) {
    if (!eligible(viewer)) continue;
    const bool better = !best || viewer.activation_seq > best->activation_seq ||
                        (viewer.activation_seq == best->activation_seq &&
                         std::tie(viewer.viewer_id, key) < std::tie(best->viewer_id, *active_));
    if (better) {
      best = &viewer;
      active_ = key;
    }
  }
}

std::optional<std::uint64_t> TerminalGeometry::viewer_generation(ViewerKey key) const {
  const auto it = viewers_.find(key);
  return it == viewers_.end() ? std::nullopt : std::optional(it->second.generation);
}

std::optional<std::string> TerminalGeometry::viewer_id_of(ViewerKey key) const {
  const auto it = viewers_.find(key);
  return it == viewers_.end() ? std::nullopt : std::optional(it->second.viewer_id);
}

GeometrySummary TerminalGeometry::summary() const {
  GeometrySummary s;
  s.active_viewer = active_;
  if (active_) s.controller = viewer_id_of(*active_);
  s.active_sequence = activation_counter_;
  s.viewers = viewers_.size();
  s.legacy_viewers = reported_.size();
  s.size = size_;
  return s;
}

TerminalGeometry* ViewerRegistry::Locked::find(const std::string& session_id) {
  const auto it = registry_->entries_.find(session_id);
  return it == registry_->entries_.end() ? nullptr : &it->second;
}

TerminalGeometry& ViewerRegistry::Locked::find_or_insert(const std::string& session_id, TerminalSize size) {
  return registry_->entries_.try_emplace(session_id, size).first->second;
}

asio::awaitable<ViewerRegistry::Locked> ViewerRegistry::lock() {
  auto guard = co_await mu_.lock();
  co_return Locked(this, std::move(guard));
}

asio::awaitable<void> ViewerRegistry::entry_or_insert(const std::string& session_id, std::uint16_t cols,
                                                      std::uint16_t rows) {
  auto guard = co_await mu_.lock();
  entries_.try_emplace(session_id, TerminalSize{cols, rows});
}

asio::awaitable<void> ViewerRegistry::remove(const std::string& session_id) {
  auto guard = co_await mu_.lock();
  entries_.erase(session_id);
}

asio::awaitable<bool> ViewerRegistry::contains(const std::string& session_id) {
  auto guard = co_await mu_.lock();
  co_return entries_.contains(session_id);
}

std::string debug_size(TerminalSize size) { return fmt::format("({}, {})", size.cols, size.rows); }

std::string debug_optional_size(const std::optional<TerminalSize>& size) {
  return size ? fmt::format("Some({})", debug_size(*size)) : "None";
}

std::string debug_optional_string(const std::optional<std::string>& text) {
  return text ? fmt::format("Some({})", json::debug_quote(*text)) : "None";
}

std::string debug_optional_number(const std::optional<std::uint64_t>& number) {
  return number ? fmt::format("Some({})", *number) : "None";
}

}  // namespace orvel::daemon::session
