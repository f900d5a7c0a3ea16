#include "task-transfer/transfer/exchange.h"

#include <array>

#include <fmt/format.h>

#include "os/async/task.h"
#include "os/utf8.h"
#include "task-transfer/crypto/keys.h"
#include "task-transfer/crypto/sealed.h"
#include "task-transfer/desktop/http.h"
#include "task-transfer/node/peers.h"
#include "task-transfer/protocol/stored.h"

namespace orvel::transfer_moves {

namespace {

constexpr std::size_t kMessageCharacters = 512;

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

std::expected<void, TransferError> validate_id(std::string_view id, std::string_view what, std::size_t max_bytes) {
  if (os::trim_white_space(id).empty()) return std::unexpected(protocol_error(fmt::format("{} must not be blank", what)));
  if (id.size() > max_bytes) {
    return std::unexpected(
        protocol_error(fmt::format("{} exceeds {} UTF-8 bytes (received {})", what, max_bytes, id.size())));
  }
  for (std::size_t at = 0; at < id.size();) {
    const os::Utf8Char c = os::decode_utf8(id, at);
    if (is_control(c.cp)) return std::unexpected(protocol_error(fmt::format("{} contains a control character", what)));
    at += c.size;
  }
  return {};
}

}  // namespace

asio::awaitable<std::expected<json::Value, TransferError>> post_transfer_protocol_with_timeout(const NodeRuntime& node,
                                                                                               json::Value body) {
  if (!node.config.desktop_server_port) {
    co_return std::unexpected(protocol_error(std::string(kIncompatibleTransferVersion)));
  }
  const auto timeout = node.config.peer_request_timeout;
  auto answer = co_await async::with_deadline(
      transfer_desktop::post_transfer_protocol(*node.config.desktop_server_port, std::move(body)), timeout);
  if (!answer) {
    co_return std::unexpected(protocol_error(fmt::format("transfer protocol server connection timed out after {}s",
                                                         transfer_node::duration_ms(timeout) / 1000)));
  }
  co_return std::move(*answer);
}

asio::awaitable<std::expected<json::Value, TransferError>> check_local_transfer_protocol(const NodeRuntime& node) {
  json::Value body = json::Value::object();
  body.set("operation", json::Value("capabilities"));
  auto answer = co_await post_transfer_protocol_with_timeout(node, std::move(body));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (auto speaks = require_transfer_protocol_version(*answer); !speaks) co_return std::unexpected(speaks.error());
  co_return std::move(*answer);
}

std::expected<void, TransferError> require_transfer_protocol_version(const json::Value& object) {
  const json::Value* label = object.is_object() ? object.find("transfer_protocol") : nullptr;
  if (label == nullptr || !label->is_string() || label->as_string() != transfer_node::kTransferProtocolLabel) {
    return std::unexpected(protocol_error(std::string(kIncompatibleTransferVersion)));
  }
  return {};
}

std::expected<void, TransferError> validate_source_task_id(std::string_view id) {
  return validate_id(id, "source task ID", 1024);
}

std::expected<void, TransferError> validate_pull_request_id(std::string_view id) {
  return validate_id(id, "pull request ID", 256);
}

std::string truncate_for_message(std::string_view text) {
  std::size_t at = 0;
  for (std::size_t n = 0; at < text.size(); ++n) {
    if (n == kMessageCharacters) return fmt::format("{}…", text.substr(0, at));
    at += os::decode_utf8(text, at).size;
  }
  return std::string(text);
}

std::expected<std::string, TransferError> seal_for_peer(const NodeRuntime& node,
                                                        const transfer_protocol::PeerRegistryEntry& peer,
                                                        const json::Value& value) {
  auto key = transfer_crypto::decode_public_key(peer.public_key);
  if (!key) return std::unexpected(TransferError(std::move(key.error())));
  auto sealed = transfer_crypto::seal_json(node.identity, *key, value);
  if (!sealed) return std::unexpected(TransferError(std::move(sealed.error())));
  return std::move(*sealed);
}

std::expected<json::Value, TransferError> open_from_peer(const NodeRuntime& node,
                                                         const transfer_protocol::PeerRegistryEntry& peer,
                                                         const std::string& sealed) {
  auto key = transfer_crypto::decode_public_key(peer.public_key);
  if (!key) return std::unexpected(TransferError(std::move(key.error())));
  auto opened = transfer_crypto::open_sealed_json(node.identity, *key, sealed);
  if (!opened) return std::unexpected(TransferError(std::move(opened.error())));
  return std::move(*opened);
}

std::string new_transfer_id() {
  std::array<std::uint8_t, 32> bytes{};
  transfer_crypto::random_bytes(bytes);
  return transfer_protocol::hex_encode_lower(bytes);
}

}  // namespace orvel::transfer_moves
