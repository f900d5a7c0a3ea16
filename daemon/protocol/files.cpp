#include "daemon/protocol/files.h"

namespace orvel::daemon {

using json::Presence;

json::Status decode(json::Content c, PersistedRecoverySnapshot& out) {
  out = PersistedRecoverySnapshot{};
  return json::StructReader("struct PersistedRecoverySnapshot")
      .required("sessionId", out.session_id)
      .required("serialized", out.serialized)
      .required("cols", out.cols)
      .required("rows", out.rows)
      .optional_trailing("cursorRow", out.cursor_row)
      .optional_trailing("cursorCol", out.cursor_col)
      .optional_trailing("cursorVisible", out.cursor_visible)
      .required("savedAt", out.saved_at)
      .required("sequence", out.sequence)
      .read(c);
}

json::Status decode(json::Content c, AgentJournalMetadata& out) {
  out = AgentJournalMetadata{};
  return json::StructReader("struct AgentJournalMetadata")
      .optional_trailing("provider_session_id", out.provider_session_id)
      .read(c);
}

std::expected<PersistedRecoverySnapshot, json::Error> read_recovery_snapshot_file(std::string_view text) {
  return json::from_text<PersistedRecoverySnapshot>(text);
}

std::expected<TerminalAttemptArchive, json::Error> read_attempt_archive_file(std::string_view text) {
  return json::from_text<TerminalAttemptArchive>(text);
}

std::expected<AgentJournalMetadata, json::Error> read_agent_journal_metadata(std::string_view text) {
  return json::from_text<AgentJournalMetadata>(text);
}

std::string attempt_archive_file_text(const TerminalAttemptArchive& archive) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  serialize_attempt_archive(w, archive);
  return out;
}

std::string agent_journal_metadata_text(const AgentJournalMetadata& metadata) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.serialize_field_optional_str("provider_session_id", metadata.provider_session_id);
  w.end_object();
  return out;
}

// ---------------------------------------------------------------- process inventory

namespace {

constexpr std::string_view kResourceKinds[] = {"process", "tmux-server"};
const json::TagSpec kResourceTag{"internally tagged enum InventoryResource", kResourceKinds, "kind"};

}  // namespace

json::Status decode(json::Content c, InventoryResource& out) {
  // The file's tag is a name, never a variant index.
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
  auto tagged = json::read_tagged(c, kResourceTag);
  if (!tagged) return json::fail(std::move(tagged.error()));
  // The entries after the tag are buffered: too many of them is a length error,
  // even where the file's own arrays would give "trailing characters".
  auto too_long = [&](json::Status s, std::size_t fields) -> json::Status {
    if (!s && tagged->body.is_array() && tagged->body.size() > fields &&
        s.error().message == json::text::kTrailingCharacters) {
      return json::fail(c.error(
          json::invalid_length(tagged->body.size(), json::elements_in_sequence(fields)).message));
    }
    return s;
  };
  if (tagged->variant == 0) {
    InventoryResource::Process p;
    auto s = too_long(json::StructReader("struct variant InventoryResource::Process")
                          .required("pid", p.pid)
                          .required("label", p.label)
                          .required("identity", p.identity)
                          .read(*tagged),
                      3);
    if (!s) return s;
    out.value = std::move(p);
    return {};
  }
  InventoryResource::TmuxServer t;
  auto s = too_long(json::StructReader("struct variant InventoryResource::TmuxServer")
                        .required("socket", t.socket)
                        .optional("socketPath", t.socket_path)
                        .read(*tagged),
                    2);
  if (!s) return s;
  out.value = std::move(t);
  return {};
}

json::Status decode(json::Content c, ProcessInventory& out) {
  out = ProcessInventory{};
  return json::StructReader("struct ProcessInventory")
      .required("version", out.version)
      .required("resources", out.resources)
      .read(c);
}

void serialize_inventory_resource(json::Writer& w, const InventoryResource& resource) {
  w.begin_object();
  if (const auto* p = std::get_if<InventoryResource::Process>(&resource.value)) {
    w.serialize_field_str("kind", "process");
    w.serialize_field_u32("pid", p->pid);
    w.serialize_field_str("label", p->label);
    w.serialize_field_str("identity", p->identity);
  } else {
    const auto& t = std::get<InventoryResource::TmuxServer>(resource.value);
    w.serialize_field_str("kind", "tmux-server");
    w.serialize_field_str("socket", t.socket);
    if (t.socket_path) w.serialize_field_str("socketPath", *t.socket_path);
  }
  w.end_object();
}

std::expected<std::string, json::Error> serialize_process_inventory(const ProcessInventory& inventory) {
  std::string out;
  out.reserve(128);
  json::Writer w(out, json::Layout::Indented);
  w.begin_object();
  w.serialize_field_u8("version", inventory.version);
  w.key("resources");
  w.begin_array();
  for (const auto& r : inventory.resources) serialize_inventory_resource(w, r);
  w.end_array();
  w.end_object();
  if (w.failed()) return std::unexpected(w.status().error());
  return out;
}

std::expected<ProcessInventory, json::Error> read_process_inventory(std::string_view text) {
  return json::from_text<ProcessInventory>(text);
}

}  // namespace orvel::daemon
