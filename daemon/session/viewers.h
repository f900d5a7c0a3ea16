#pragma once

// The viewer registry: per session id, the client windows that show the
// session and the size its terminal should have.
//
// A session has one size but may be shown by several clients at once.
// Viewer-aware clients register a viewer (id, generation, size, visibility) and
// claim the active role; the active viewer's size is the session's. Legacy
// clients only report sizes; while no viewer is registered the session takes
// the smallest columns and the smallest rows they report. A connection (known
// by its connection key) has at most one registered viewer and one reported
// size per session.
//
// `TerminalGeometry` only decides: each changing operation returns a
// `SizeDecision`; the caller applies a decided resize to the session and then
// records the applied size with `set_current_size`. It never waits and never
// fails; it is used under the registry's mutex.
//
// Lock order (daemon/state.h): the registry's mutex is never held across a
// resize, a recovery request or a snapshot.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/async/mutex.h"

namespace orvel::daemon::session {

// A connection as the registry knows it (the identity of its writer).
using ViewerKey = std::uint64_t;

struct TerminalSize {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool operator==(const TerminalSize&) const = default;
};

// `changed`: the session should take `size`, which differs from its current size.
struct SizeDecision {
  bool changed = false;
  TerminalSize size;
  bool operator==(const SizeDecision&) const = default;
};

struct GeometryViewer {
  std::string viewer_id;
  std::string role;  // "local" or "remote"; takes no part in decisions
  std::uint64_t activation_seq = 0;  // 0: not activated in this generation
  std::uint64_t generation = 0;
  TerminalSize size;
  bool visible = false;
  bool activated = false;
};

// What the terminal-geometry log record shows before and after a change.
struct GeometrySummary {
  std::optional<ViewerKey> active_viewer;
  std::optional<std::string> controller;  // the active viewer's viewer id
  std::uint64_t active_sequence = 0;
  std::size_t viewers = 0;
  std::size_t legacy_viewers = 0;
  TerminalSize size;
};

class TerminalGeometry {
 public:
  explicit TerminalGeometry(TerminalSize size) : size_(size) {}

  // A registration older (lower generation) than the key's is ignored. The
  // first visible registration with a non-zero size made while no viewer is
  // active sets the session's size; later ones change it only by activation.
  SizeDecision register_viewer(ViewerKey key, std::string viewer_id, std::string role, TerminalSize size,
                               bool visible, std::uint64_t generation);
  // A registered viewer's new size (kept only when visible and non-zero), or a
  // legacy client's reported size.
  SizeDecision update_viewer_size(ViewerKey key, TerminalSize size);
  // Makes the key's viewer the active one when it is visible with a non-zero size.
  SizeDecision activate_viewer(ViewerKey key);
  // Forgets the key's viewer and reported size.
  SizeDecision remove_viewer(ViewerKey key);

  // The size rule: the active viewer's size; no change while other viewers are
  // registered; else the smallest reported columns and rows (hidden windows
  // report 0 x 0 and are left out); else no change.
  SizeDecision desired() const;

  std::optional<std::uint64_t> viewer_generation(ViewerKey key) const;
  std::optional<std::string> viewer_id_of(ViewerKey key) const;
  bool has_key(ViewerKey key) const { return viewers_.contains(key) || reported_.contains(key); }
  // Neither registered viewers nor reported sizes.
  bool unused() const { return viewers_.empty() && reported_.empty(); }
  GeometrySummary summary() const;

  TerminalSize current_size() const { return size_; }
  void set_current_size(TerminalSize size) { size_ = size; }
  std::optional<ViewerKey> active_viewer() const { return active_; }

 private:
  bool eligible(const GeometryViewer& v) const {
    return v.activated && v.visible && v.size.cols != 0 && v.size.rows != 0;
  }
  void recompute_active_viewer();
  SizeDecision decide(TerminalSize size) const { return {size != size_, size}; }

  std::optional<ViewerKey> active_;
  std::map<ViewerKey, GeometryViewer> viewers_;
  std::map<ViewerKey, TerminalSize> reported_;
  std::uint64_t activation_counter_ = 0;
  TerminalSize size_;
  bool size_claimed_ = false;
};

// Session id -> its geometry, behind one async mutex.
class ViewerRegistry {
 public:
  // The map under the registry's mutex.
  class Locked {
   public:
    TerminalGeometry* find(const std::string& session_id);
    TerminalGeometry& find_or_insert(const std::string& session_id, TerminalSize size);
    void erase(const std::string& session_id) { registry_->entries_.erase(session_id); }
    std::map<std::string, TerminalGeometry>& entries() { return registry_->entries_; }

   private:
    friend class ViewerRegistry;
    Locked(ViewerRegistry* registry, async::Mutex::Guard guard) : registry_(registry), guard_(std::move(guard)) {}
    ViewerRegistry* registry_;
    async::Mutex::Guard guard_;
  };
  asio::awaitable<Locked> lock();

  // Spawn: the session's entry, created with the spawn size when missing.
  asio::awaitable<void> entry_or_insert(const std::string& session_id, std::uint16_t cols, std::uint16_t rows);
  asio::awaitable<void> remove(const std::string& session_id);
  asio::awaitable<bool> contains(const std::string& session_id);

 private:
  async::Mutex mu_;
  std::map<std::string, TerminalGeometry> entries_;
};

// Debug forms of the geometry log record: None / Some(3), Some("v1"), (120, 40),
// Some((120, 40)).
std::string debug_size(TerminalSize size);
std::string debug_optional_size(const std::optional<TerminalSize>& size);
std::string debug_optional_string(const std::optional<std::string>& text);
std::string debug_optional_number(const std::optional<std::uint64_t>& number);

}  // namespace orvel::daemon::session
