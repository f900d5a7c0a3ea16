// Every reader of the daemon protocol takes outside text: none may crash, and
// whatever a line reader accepts must write back and read again unchanged.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "daemon/protocol/files.h"
#include "daemon/protocol/protocol.h"
#include "daemon/protocol/rules.h"

namespace {
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "round trip failed: %s\n", what);
    std::abort();
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvel::daemon;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto c = json_deserialize_command(text)) {
    const std::string line = command_to_json_string(*c);
    auto again = json_deserialize_command(line);
    check(again && *again == *c && command_to_json_string(*again) == line, "command");
  }
  if (auto e = json_deserialize_event(text)) {
    const std::string line = event_to_json_string(*e);
    auto again = json_deserialize_event(line);
    check(again && event_to_json_string(*again) == line, "event");
  }
  (void)read_rule_file(text);
  (void)read_process_inventory(text);
  (void)read_attempt_archive_file(text);
  (void)read_agent_journal_metadata(text);
  (void)read_handoff_response(text);
  return 0;
}
