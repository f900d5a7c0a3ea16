#include "daemon/protocol/recovery.h"

namespace orvel::daemon {

std::string recovery_command_line(const RecoveryCommand& command) { return json::to_string(command); }

std::expected<RecoveryResponse, json::Error> read_recovery_response(std::string_view line) {
  return json::from_text<RecoveryResponse>(line);
}

}  // namespace orvel::daemon
