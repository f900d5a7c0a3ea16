#include "task-transfer/protocol/missing.h"

#include "task-transfer/protocol/peers.h"

namespace orvel::transfer_protocol {

TransferError missing_authenticated_payload_text(std::string_view operation,
                                                 const AuthenticatedPayloadRequester& requester) {
  const bool announced = requester.record_capabilities_json &&
                         peer_supports_authenticated_requests(requester.protocol_version,
                                                              *requester.record_capabilities_json);
  if (requester.authenticates || announced) {
    return TransferError::Protocol{fmt::format("{} request is missing authenticated payload", operation)};
  }
  return authenticated_requests_upgrade_error(requester.peer_id, requester.protocol_version);
}

TransferError authenticated_requests_upgrade_error(std::string_view peer_id, std::uint32_t protocol_version) {
  return TransferError::Protocol{
      fmt::format("peer {} uses protocol v{} without authenticated task requests; upgrade and re-pair the peer",
                  peer_id, protocol_version)};
}

}  // namespace orvel::transfer_protocol
