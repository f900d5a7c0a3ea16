#pragma once

// Readers (and the process inventory's writer) of the daemon's small JSON files.
// Each reader takes the whole text of one file; every error carries its position.
// The recovery snapshot file is the recovery protocol's record
// (recovery-protocol/recovery_protocol.h: json::from_text<RecoverySnapshot>).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "daemon/protocol/records.h"
#include "json/json.h"

namespace orvel::daemon {

// "<id>.meta.json" beside an agent journal.
struct AgentJournalMetadata {
  static constexpr std::string_view json_name = "AgentJournalMetadata";
  std::optional<std::string> provider_session_id;
  bool operator==(const AgentJournalMetadata&) const = default;
};
template <class V>
void fields(AgentJournalMetadata& x, V& v) {
  v("provider_session_id", x.provider_session_id, json::trailing);
}

std::expected<TerminalAttemptArchive, json::Error> read_attempt_archive_file(std::string_view text);
std::expected<AgentJournalMetadata, json::Error> read_agent_journal_metadata(std::string_view text);

// The bytes of an attempt archive file: the compact archive, no line end.
std::string attempt_archive_file_text(const TerminalAttemptArchive& archive);
// The journal metadata record, compact: {"provider_session_id":...}.
std::string agent_journal_metadata_text(const AgentJournalMetadata& metadata);

// ---------------------------------------------------------------- process inventory

struct InventoryProcess {
  static constexpr std::string_view json_name = "Process";
  static constexpr std::string_view json_tag = "process";
  std::uint32_t pid = 0;
  std::string label;
  std::string identity;
  bool operator==(const InventoryProcess&) const = default;
};
template <class V>
void fields(InventoryProcess& x, V& v) {
  v("pid", x.pid);
  v("label", x.label);
  v("identity", x.identity);
}

struct InventoryTmuxServer {
  static constexpr std::string_view json_name = "TmuxServer";
  static constexpr std::string_view json_tag = "tmux-server";
  std::string socket;
  std::optional<std::string> socket_path;
  bool operator==(const InventoryTmuxServer&) const = default;
};
template <class V>
void fields(InventoryTmuxServer& x, V& v) {
  v("socket", x.socket);
  v("socketPath", x.socket_path, json::omit_absent);
}

struct InventoryResource {
  static constexpr std::string_view json_name = "InventoryResource";
  static constexpr json::Tagging json_tagging{.key = "kind"};
  using Process = InventoryProcess;
  using TmuxServer = InventoryTmuxServer;
  std::variant<Process, TmuxServer> value;
  bool operator==(const InventoryResource&) const = default;
};
// The file's tag is a name, never a variant index, and the entries after it are
// buffered: too many of them is a length error.
json::Status decode(json::Content c, InventoryResource& out);

struct ProcessInventory {
  static constexpr std::string_view json_name = "ProcessInventory";
  std::uint8_t version = 1;
  std::vector<InventoryResource> resources;
  bool operator==(const ProcessInventory&) const = default;
};
template <class V>
void fields(ProcessInventory& x, V& v) {
  v("version", x.version);
  v("resources", x.resources);
}

// The file's text: indented by two spaces, no line end after the closing brace.
// Fails only when the writer does; the caller words the message.
std::expected<std::string, json::Error> serialize_process_inventory(const ProcessInventory& inventory);
std::expected<ProcessInventory, json::Error> read_process_inventory(std::string_view text);

}  // namespace orvel::daemon
