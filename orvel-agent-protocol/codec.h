#pragma once

// The JSON form of agent events, of sequenced events (journal lines and the
// events of an agent snapshot) and of their small records.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "json/document.h"
#include "json/error.h"
#include "json/writer.h"
#include "orvel-agent-protocol/event.h"

namespace orvel::agent_protocol {

// One event with its per-session sequence number.
struct SeqAgentEvent {
  std::uint64_t seq = 0;
  AgentEvent event;

  bool operator==(const SeqAgentEvent&) const = default;
};

// Writers (compact; "type" first, fields in declaration order, optional
// fields without a value left out).
void serialize_agent_event(const AgentEvent& event, orvel::json::Writer& w);
void serialize_seq_agent_event(const SeqAgentEvent& record, orvel::json::Writer& w);
void serialize_turn_stats(const TurnStats& stats, orvel::json::Writer& w);
void serialize_permission_decision(const PermissionDecision& decision, orvel::json::Writer& w);
std::string agent_event_to_json(const AgentEvent& event);
// One journal line, without its line end.
std::string seq_agent_event_to_json(const SeqAgentEvent& record);

// encode() hooks so that the records can be fields of other records.
inline void encode(orvel::json::Writer& w, const AgentEvent& e) { serialize_agent_event(e, w); }
inline void encode(orvel::json::Writer& w, const SeqAgentEvent& e) { serialize_seq_agent_event(e, w); }
inline void encode(orvel::json::Writer& w, const TurnStats& s) { serialize_turn_stats(s, w); }
inline void encode(orvel::json::Writer& w, const PermissionDecision& d) {
  serialize_permission_decision(d, w);
}
inline void encode(orvel::json::Writer& w, TurnStatus s) { w.string(turn_status_name(s)); }
inline void encode(orvel::json::Writer& w, SessionEndReason r) {
  w.string(session_end_reason_name(r));
}

// Readers from buffered values (the entries of a protocol line): the tag of
// an event may also be its variant index; errors carry no position unless
// the document reads with positions.
orvel::json::Status decode(orvel::json::Content c, AgentEvent& out);
orvel::json::Status decode(orvel::json::Content c, SeqAgentEvent& out);
orvel::json::Status decode(orvel::json::Content c, TurnStats& out);
orvel::json::Status decode(orvel::json::Content c, TurnStatus& out);
orvel::json::Status decode(orvel::json::Content c, SessionEndReason& out);
orvel::json::Status decode(orvel::json::Content c, PermissionDecision& out);

std::expected<AgentEvent, orvel::json::Error> deserialize_agent_event(orvel::json::Content c);
std::expected<SeqAgentEvent, orvel::json::Error> deserialize_seq_agent_event(
    orvel::json::Content c);
std::expected<TurnStats, orvel::json::Error> deserialize_turn_stats(orvel::json::Content c);
std::expected<PermissionDecision, orvel::json::Error> deserialize_permission_decision(
    orvel::json::Content c);

// Reads one agent journal line (split at its line end and trimmed). The
// event's tag must be a string; every error carries its position, and
// error().text() is the text that is logged.
std::expected<SeqAgentEvent, orvel::json::Error> read_journal_line(std::string_view line);

}  // namespace orvel::agent_protocol
