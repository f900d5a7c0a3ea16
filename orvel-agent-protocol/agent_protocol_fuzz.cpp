// Fuzz target: any output line through every adapter, and any journal line
// through the journal reader. Nothing may crash; every event an adapter
// makes, and every record the journal reader accepts, must read back equal
// from its own JSON text.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/document.h"
#include "orvel-agent-protocol/claude_adapter.h"
#include "orvel-agent-protocol/codec.h"
#include "orvel-agent-protocol/codex_adapter.h"
#include "orvel-agent-protocol/opencode_adapter.h"

namespace ap = orvel::agent_protocol;

namespace {

void check_round_trip(const ap::AgentEvent& event) {
  std::string text = ap::agent_event_to_json(event);
  orvel::json::Document doc;
  if (!doc.parse(text) || !doc.end()) std::abort();
  auto back = ap::deserialize_agent_event(doc.root());
  // NaN costs never come out of the adapters, so equality must hold.
  if (!back || !(*back == event)) std::abort();
  auto line = ap::read_journal_line(ap::seq_agent_event_to_json({7, event}));
  if (!line || !(line->event == event)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  ap::ClaudeAdapter claude;
  ap::CodexAdapter codex;
  ap::OpencodeAdapter opencode;
  std::size_t pos = 0;
  while (pos <= input.size()) {
    std::size_t nl = input.find('\n', pos);
    if (nl == std::string_view::npos) nl = input.size();
    std::string_view line = input.substr(pos, nl - pos);
    for (ap::ProviderAdapter* a : {static_cast<ap::ProviderAdapter*>(&claude),
                                   static_cast<ap::ProviderAdapter*>(&codex),
                                   static_cast<ap::ProviderAdapter*>(&opencode)})
      for (const ap::AgentEvent& e : a->parse_output_line(line)) check_round_trip(e);
    if (auto record = ap::read_journal_line(line)) {
      auto again = ap::read_journal_line(ap::seq_agent_event_to_json(*record));
      if (!again || ap::seq_agent_event_to_json(*again) != ap::seq_agent_event_to_json(*record))
        std::abort();
    }
    pos = nl + 1;
  }
  return 0;
}
