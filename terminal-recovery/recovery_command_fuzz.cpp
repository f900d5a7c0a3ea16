// Any input line: the command reader answers a command or an "Invalid JSON: "
// error, and every answer serialises to one line.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "terminal-recovery/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto command = orvel::recovery::parse_recovery_command(line);
  if (!command) {
    if (command.error().rfind("Invalid JSON: ", 0) != 0) std::abort();
    auto answer = orvel::recovery::write_recovery_response(orvel::recovery::ErrorResponse{command.error()});
    if (!answer || answer->empty() || answer->back() != '\n') std::abort();
    if (answer->find('\n') != answer->size() - 1) std::abort();
  }
  return 0;
}
