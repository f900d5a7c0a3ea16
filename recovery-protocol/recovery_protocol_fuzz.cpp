// Any text, as a command line, an answer line or a snapshot file: no reader may
// crash, a refused command line still gets its one-line error answer, and whatever
// a reader accepts writes back and reads again unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "recovery-protocol/recovery_protocol.h"

namespace {
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace rp = orvel::recovery_protocol;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto command = rp::parse_recovery_command(text);
  if (!command) {
    check(command.error().rfind("Invalid JSON: ", 0) == 0, "error prefix");
    auto answer = rp::write_recovery_response(rp::Error{command.error()});
    check(answer && !answer->empty() && answer->find('\n') == answer->size() - 1, "one answer line");
  } else {
    auto again = rp::parse_recovery_command(rp::recovery_command_line(*command));
    check(again && *again == *command, "command");
  }
  if (auto response = rp::read_recovery_response(text)) {
    auto line = rp::write_recovery_response(*response);
    check(line.has_value(), "answer written");
    auto again = rp::read_recovery_response(*line);
    check(again && *again == *response, "answer");
  }
  if (auto snapshot = orvel::json::from_text<rp::RecoverySnapshot>(text)) {
    auto again = orvel::json::from_text<rp::RecoverySnapshot>(orvel::json::to_string(*snapshot));
    check(again && *again == *snapshot, "snapshot file");
  }
  return 0;
}
