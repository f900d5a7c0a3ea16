#pragma once

// A request's fields bound to the payload its requester sealed for it: the
// owner acts only on values the requester authenticated. Each member is read
// from the opened payload with the field's type and compared with the request.
//
//   if (auto ok = bind_member(payload, "task_id", request.task_id); !ok) return std::unexpected(ok.error());
//
// An optional text is bound with T = std::optional<std::string>: the member
// must still be present, and null stands for an absent request field.

#include <expected>
#include <string_view>

#include <fmt/format.h>

#include "json/record.h"
#include "json/value.h"
#include "task-transfer/protocol/errors.h"

namespace orvel::transfer_protocol {

// The member read as T: "authenticated payload is missing {}" or
// "authenticated payload has invalid {}: {}" (the reader's message).
template <class T>
std::expected<T, TransferError> payload_member(const json::Value& payload, std::string_view name) {
  const json::Value* member = payload.find(name);
  if (!member) {
    return std::unexpected(TransferError::Protocol{fmt::format("authenticated payload is missing {}", name)});
  }
  auto value = json::from_value<T>(*member);
  if (!value) {
    return std::unexpected(
        TransferError::Protocol{fmt::format("authenticated payload has invalid {}: {}", name, value.error().text())});
  }
  return std::move(*value);
}

// The member equals the request's value, else "{} does not match authenticated payload".
template <class T>
std::expected<void, TransferError> bind_member(const json::Value& payload, std::string_view name,
                                               const T& request_value) {
  auto value = payload_member<T>(payload, name);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!(*value == request_value)) {
    return std::unexpected(TransferError::Protocol{fmt::format("{} does not match authenticated payload", name)});
  }
  return {};
}

}  // namespace orvel::transfer_protocol
