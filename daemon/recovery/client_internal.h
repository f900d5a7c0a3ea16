#pragma once

// Small helpers shared by the recovery client's files.
//
// Arguments of coroutine calls are named locals throughout the client: g++ 12
// destroys a braced temporary passed by value into a coroutine twice.

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <variant>

#include "daemon/recovery/protocol.h"
#include "daemon/recovery/worker.h"
#include "json/read.h"

namespace orvel::daemon::recovery::detail {

inline std::string debug_id(std::string_view id) { return json::debug_quote(id); }

inline std::string unsafe_start_text(std::string_view id) {
  return fmt::format("refusing to start a recovery session with unsafe id {}", debug_id(id));
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

inline bool live(const WorkerHandle& handle) { return handle && handle->alive(); }

inline std::size_t command_bytes(const WorkerMessage& message) { return message_bytes(message); }

// Superseded by the seed the session waits for: its screen holds them.
inline bool superseded_by_seed(const WorkerMessage& message) {
  const auto* item = std::get_if<Mirrored>(&message);
  return item != nullptr && !item->seed &&
         (std::holds_alternative<WriteOutput>(item->command.value) ||
          std::holds_alternative<ResizeSession>(item->command.value));
}

}  // namespace orvel::daemon::recovery::detail
