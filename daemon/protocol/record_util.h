#pragma once

// Helpers for the record readers and debug texts.

#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace orvel::daemon {

// Stores a converted value, or passes the conversion's error on.
template <typename T, typename V, typename E>
std::expected<void, E> set(T& dst, std::expected<V, E>&& res) {
  if (!res) return std::unexpected(std::move(res.error()));
  dst = static_cast<T>(std::move(*res));
  return {};
}

template <typename T, typename F>
std::string debug_opt(const std::optional<T>& v, F&& show) {
  if (!v) return "None";
  return "Some(" + show(*v) + ")";
}

template <typename L, typename F>
std::string debug_list(const L& items, F&& show) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out.append(", ");
    first = false;
    out.append(show(item));
  }
  out.push_back(']');
  return out;
}

}  // namespace orvel::daemon
