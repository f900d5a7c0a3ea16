#include "daemon/protocol/files.h"

namespace orvel::daemon {

std::expected<TerminalAttemptArchive, json::Error> read_attempt_archive_file(std::string_view text) {
  return json::from_text<TerminalAttemptArchive>(text);
}

std::expected<AgentJournalMetadata, json::Error> read_agent_journal_metadata(std::string_view text) {
  return json::from_text<AgentJournalMetadata>(text);
}

std::string attempt_archive_file_text(const TerminalAttemptArchive& archive) { return json::to_string(archive); }

std::string agent_journal_metadata_text(const AgentJournalMetadata& metadata) { return json::to_string(metadata); }

// ---------------------------------------------------------------- process inventory

json::Status decode(json::Content c, InventoryResource& out) {
  if (c.is_object()) {
    for (json::Entry e : c.entries()) {
      if (e.key != "kind") continue;
      const json::Content tag = e.value();
      if (!tag.is_string()) return json::fail(tag.invalid_type("variant identifier"));
      break;
    }
  } else if (c.is_array() && c.size() > 0) {
    const json::Content tag = *c.elements().begin();
    if (!tag.is_string()) return json::fail(tag.invalid_type("variant identifier"));
  }
  auto tagged = json::read_tagged(c, json::tag_spec<InventoryResource>());
  if (!tagged) return json::fail(std::move(tagged.error()));
  auto s = json::read_variant(*tagged, out);
  if (!s && tagged->body.is_array() && s.error().message == json::text::kTrailingCharacters) {
    const std::size_t fields = tagged->variant == 0 ? 3 : 2;
    return json::fail(c.error(json::invalid_length(tagged->body.size(), json::elements_in_sequence(fields)).message));
  }
  return s;
}

std::expected<std::string, json::Error> serialize_process_inventory(const ProcessInventory& inventory) {
  return json::to_string(inventory, json::Layout::Indented);
}

std::expected<ProcessInventory, json::Error> read_process_inventory(std::string_view text) {
  return json::from_text<ProcessInventory>(text);
}

}  // namespace orvel::daemon
