#include "orvel-agent-protocol/codec.h"

#include <array>

#include "json/read.h"

namespace orvel::agent_protocol {

namespace json = orvel::json;

namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

constexpr std::string_view kAgentEventNames[] = {
    "turn_started",        "user_message",   "assistant_text", "thinking",   "tool_call",
    "tool_result",         "tool_progress",  "permission_request",
    "permission_resolved", "turn_completed", "session_ended",  "quota_rejected",
    "diagnostic",          "raw"};
const json::TagSpec kAgentEventTag{"internally tagged enum AgentEvent", kAgentEventNames};

constexpr std::string_view kTurnStatusNames[] = {"success", "error", "max_turns", "max_budget"};
constexpr std::string_view kEndReasonNames[] = {"completed", "error", "interrupted", "crashed"};
constexpr std::string_view kDecisionNames[] = {"allow", "allow_session", "deny"};
const json::TagSpec kDecisionTag{"internally tagged enum PermissionDecision", kDecisionNames,
                                 "kind"};

}  // namespace

// ---- Writing -------------------------------------------------------------------

void serialize_turn_stats(const TurnStats& s, json::Writer& w) {
  w.begin_object();
  w.field("duration_ms", s.duration_ms);
  if (s.duration_api_ms) w.field("duration_api_ms", *s.duration_api_ms);
  w.field("num_turns", s.num_turns);
  // A cost that is not finite is written as null by the float rule.
  if (s.total_cost_usd) w.field("total_cost_usd", *s.total_cost_usd);
  if (s.input_tokens) w.field("input_tokens", *s.input_tokens);
  if (s.output_tokens) w.field("output_tokens", *s.output_tokens);
  w.end_object();
}

void serialize_permission_decision(const PermissionDecision& d, json::Writer& w) {
  w.begin_object();
  w.field("kind", kDecisionNames[static_cast<std::size_t>(d.kind)]);
  if (d.kind == PermissionDecision::Kind::Deny && d.reason)
    w.field("reason", *d.reason);
  w.end_object();
}

void serialize_agent_event(const AgentEvent& event, json::Writer& w) {
  using E = AgentEvent;
  w.begin_object();
  w.field("type", agent_event_tag(event));
  std::visit(
      Overloaded{
          [&](const E::TurnStarted& e) {
            if (e.model) w.field("model", *e.model);
          },
          [&](const E::UserMessage& e) { w.field("text", e.text); },
          [&](const E::AssistantText& e) {
            w.field("text", e.text);
            w.field("truncated", e.truncated);
          },
          [&](const E::Thinking& e) {
            w.field("text", e.text);
            w.field("truncated", e.truncated);
          },
          [&](const E::ToolCall& e) {
            w.field("call_id", e.call_id);
            w.field("tool_name", e.tool_name);
            w.field("input", e.input);
          },
          [&](const E::ToolResult& e) {
            w.field("call_id", e.call_id);
            w.field("output", e.output);
            w.field("truncated", e.truncated);
            w.field("is_error", e.is_error);
          },
          [&](const E::ToolProgress& e) {
            if (e.call_id) w.field("call_id", *e.call_id);
            w.field("message", e.message);
          },
          [&](const E::PermissionRequest& e) {
            w.field("request_id", e.request_id);
            w.field("tool_name", e.tool_name);
            w.field("input", e.input);
          },
          [&](const E::PermissionResolved& e) {
            w.field("request_id", e.request_id);
            w.key("decision");
            serialize_permission_decision(e.decision, w);
          },
          [&](const E::TurnCompleted& e) {
            w.field("status", turn_status_name(e.status));
            w.key("stats");
            serialize_turn_stats(e.stats, w);
          },
          [&](const E::SessionEnded& e) {
            w.field("reason", session_end_reason_name(e.reason));
            if (e.exit_code) w.field("exit_code", *e.exit_code);
            if (e.message) w.field("message", *e.message);
          },
          [&](const E::QuotaRejected& e) {
            if (e.scope) w.field("scope", *e.scope);
            if (e.resets_at) w.field("resets_at", *e.resets_at);
            w.field("detail", e.detail);
          },
          [&](const E::Diagnostic& e) { w.field("message", e.message); },
          [&](const E::Raw& e) {
            w.field("line", e.line);
            w.field("truncated", e.truncated);
          },
      },
      event.value);
  w.end_object();
}

void serialize_seq_agent_event(const SeqAgentEvent& record, json::Writer& w) {
  w.begin_object();
  w.field("seq", record.seq);
  w.key("event");
  serialize_agent_event(record.event, w);
  w.end_object();
}

std::string agent_event_to_json(const AgentEvent& event) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  serialize_agent_event(event, w);
  return out;
}

std::string seq_agent_event_to_json(const SeqAgentEvent& record) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  serialize_seq_agent_event(record, w);
  return out;
}

// ---- Reading -------------------------------------------------------------------

json::Status decode(json::Content c, TurnStatus& out) {
  auto index = json::read_unit_enum(c, kTurnStatusNames);
  if (!index) return json::fail(std::move(index.error()));
  out = static_cast<TurnStatus>(*index);
  return {};
}

json::Status decode(json::Content c, SessionEndReason& out) {
  auto index = json::read_unit_enum(c, kEndReasonNames);
  if (!index) return json::fail(std::move(index.error()));
  out = static_cast<SessionEndReason>(*index);
  return {};
}

json::Status decode(json::Content c, TurnStats& out) {
  out = TurnStats{};
  return json::StructReader("struct TurnStats")
      .defaulted("duration_ms", out.duration_ms)
      .optional_trailing("duration_api_ms", out.duration_api_ms)
      .defaulted("num_turns", out.num_turns)
      .optional_trailing("total_cost_usd", out.total_cost_usd)
      .optional_trailing("input_tokens", out.input_tokens)
      .optional_trailing("output_tokens", out.output_tokens)
      .read(c);
}

json::Status decode(json::Content c, PermissionDecision& out) {
  auto tagged = json::read_tagged(c, kDecisionTag);
  if (!tagged) return json::fail(std::move(tagged.error()));
  out = PermissionDecision{static_cast<PermissionDecision::Kind>(tagged->variant), std::nullopt};
  if (out.kind != PermissionDecision::Kind::Deny) return json::read_unit_variant(*tagged);
  return json::StructReader("struct variant PermissionDecision::Deny")
      .optional_trailing("reason", out.reason)
      .read(*tagged);
}

namespace {

template <class V>
json::Status assign(json::Status s, V&& v, AgentEvent& out) {
  if (!s) return s;
  out = AgentEvent(std::forward<V>(v));
  return {};
}

// The fields of the variant chosen by the tag.
json::Status read_variant(const json::Tagged& t, AgentEvent& out) {
  using E = AgentEvent;
  using R = json::StructReader;
  switch (t.variant) {
    case 0: {
      E::TurnStarted v;
      return assign(R("struct variant AgentEvent::TurnStarted")
                        .optional_trailing("model", v.model)
                        .read(t),
                    std::move(v), out);
    }
    case 1: {
      E::UserMessage v;
      return assign(R("struct variant AgentEvent::UserMessage").required("text", v.text).read(t),
                    std::move(v), out);
    }
    case 2: {
      E::AssistantText v;
      return assign(R("struct variant AgentEvent::AssistantText")
                        .required("text", v.text)
                        .required("truncated", v.truncated)
                        .read(t),
                    std::move(v), out);
    }
    case 3: {
      E::Thinking v;
      return assign(R("struct variant AgentEvent::Thinking")
                        .required("text", v.text)
                        .required("truncated", v.truncated)
                        .read(t),
                    std::move(v), out);
    }
    case 4: {
      E::ToolCall v;
      return assign(R("struct variant AgentEvent::ToolCall")
                        .required("call_id", v.call_id)
                        .required("tool_name", v.tool_name)
                        .required("input", v.input)
                        .read(t),
                    std::move(v), out);
    }
    case 5: {
      E::ToolResult v;
      return assign(R("struct variant AgentEvent::ToolResult")
                        .required("call_id", v.call_id)
                        .required("output", v.output)
                        .required("truncated", v.truncated)
                        .required("is_error", v.is_error)
                        .read(t),
                    std::move(v), out);
    }
    case 6: {
      E::ToolProgress v;
      return assign(R("struct variant AgentEvent::ToolProgress")
                        .optional_trailing("call_id", v.call_id)
                        .required("message", v.message)
                        .read(t),
                    std::move(v), out);
    }
    case 7: {
      E::PermissionRequest v;
      return assign(R("struct variant AgentEvent::PermissionRequest")
                        .required("request_id", v.request_id)
                        .required("tool_name", v.tool_name)
                        .required("input", v.input)
                        .read(t),
                    std::move(v), out);
    }
    case 8: {
      E::PermissionResolved v;
      return assign(R("struct variant AgentEvent::PermissionResolved")
                        .required("request_id", v.request_id)
                        .required("decision", v.decision)
                        .read(t),
                    std::move(v), out);
    }
    case 9: {
      E::TurnCompleted v;
      return assign(R("struct variant AgentEvent::TurnCompleted")
                        .required("status", v.status)
                        .required("stats", v.stats)
                        .read(t),
                    std::move(v), out);
    }
    case 10: {
      E::SessionEnded v;
      return assign(R("struct variant AgentEvent::SessionEnded")
                        .required("reason", v.reason)
                        .optional_trailing("exit_code", v.exit_code)
                        .optional_trailing("message", v.message)
                        .read(t),
                    std::move(v), out);
    }
    case 11: {
      E::QuotaRejected v;
      return assign(R("struct variant AgentEvent::QuotaRejected")
                        .optional_trailing("scope", v.scope)
                        .optional_trailing("resets_at", v.resets_at)
                        .required("detail", v.detail)
                        .read(t),
                    std::move(v), out);
    }
    case 12: {
      E::Diagnostic v;
      return assign(
          R("struct variant AgentEvent::Diagnostic").required("message", v.message).read(t),
          std::move(v), out);
    }
    case 13: {
      E::Raw v;
      return assign(R("struct variant AgentEvent::Raw")
                        .required("line", v.line)
                        .required("truncated", v.truncated)
                        .read(t),
                    std::move(v), out);
    }
    default:
      break;
  }
  return json::fail(json::Error{"invalid value: variant index out of range"});
}

}  // namespace

json::Status decode(json::Content c, AgentEvent& out) {
  auto tagged = json::read_tagged(c, kAgentEventTag);
  if (!tagged) return json::fail(std::move(tagged.error()));
  return read_variant(*tagged, out);
}

json::Status decode(json::Content c, SeqAgentEvent& out) {
  return json::StructReader("struct SeqAgentEvent")
      .required("seq", out.seq)
      .required("event", out.event)
      .read(c);
}

std::expected<AgentEvent, json::Error> deserialize_agent_event(json::Content c) {
  AgentEvent event;
  if (auto s = decode(c, event); !s) return std::unexpected(std::move(s.error()));
  return event;
}

std::expected<SeqAgentEvent, json::Error> deserialize_seq_agent_event(json::Content c) {
  SeqAgentEvent record;
  if (auto s = decode(c, record); !s) return std::unexpected(std::move(s.error()));
  return record;
}

std::expected<TurnStats, json::Error> deserialize_turn_stats(json::Content c) {
  TurnStats stats;
  if (auto s = decode(c, stats); !s) return std::unexpected(std::move(s.error()));
  return stats;
}

std::expected<PermissionDecision, json::Error> deserialize_permission_decision(json::Content c) {
  PermissionDecision decision;
  if (auto s = decode(c, decision); !s) return std::unexpected(std::move(s.error()));
  return decision;
}

// ---- Journal lines ---------------------------------------------------------------

namespace {

// The tag of a journal event must be a string naming a variant; errors are
// placed where the reader stood when it met them.
json::Status check_journal_tag(json::Content tag) {
  const json::Document& doc = tag.document();
  if (!tag.is_string()) return json::fail(tag.invalid_type("variant identifier"));
  if (!json::match_name(tag.as_string(), kAgentEventNames))
    return json::fail(doc.error_at(tag.n().end,
                                   json::unknown_variant(tag.as_string(), kAgentEventNames).message));
  return {};
}

json::Status read_journal_event(json::Document& doc, json::Content event, AgentEvent& out) {
  if (event.is_object()) {
    bool seen = false;
    for (json::Entry entry : event.entries()) {
      if (entry.key != "type") continue;
      if (seen)
        return json::fail(
            doc.error_at(doc.node(entry.key_node).end, json::duplicate_field("type").message));
      seen = true;
      if (auto s = check_journal_tag(entry.value()); !s) return s;
    }
    if (!seen) return json::fail(doc.error_at(event.n().end, json::missing_field("type").message));
  } else if (event.is_array()) {
    if (event.size() == 0)
      return json::fail(doc.error_at(event.n().end, json::missing_field("type").message));
    if (auto s = check_journal_tag(*event.elements().begin()); !s) return s;
  } else {
    return json::fail(event.invalid_type(kAgentEventTag.expecting));
  }

  // The fields are read from what was held, by the rules of buffered values;
  // their errors are placed after the event's closing bracket.
  doc.options().positions = false;
  json::Status s = decode(event, out);
  doc.options().positions = true;
  if (!s && !s.error().has_position())
    return json::fail(doc.error_at(event.n().end, std::move(s.error().message)));
  return s;
}

}  // namespace

std::expected<SeqAgentEvent, json::Error> read_journal_line(std::string_view line) {
  json::Document doc(json::ReadOptions{.positions = true});
  if (auto s = doc.parse(line); !s) return std::unexpected(std::move(s.error()));
  json::Content root = doc.root();
  SeqAgentEvent record;

  if (root.is_object()) {
    bool have_seq = false;
    bool have_event = false;
    for (json::Entry entry : root.entries()) {
      const bool is_seq = entry.key == "seq";
      if (!is_seq && entry.key != "event") continue;
      bool& seen = is_seq ? have_seq : have_event;
      if (seen)
        return std::unexpected(
            doc.error_at(doc.node(entry.key_node).end, json::duplicate_field(entry.key).message));
      seen = true;
      json::Status s = is_seq ? json::decode(entry.value(), record.seq)
                              : read_journal_event(doc, entry.value(), record.event);
      if (!s) return std::unexpected(std::move(s.error()));
    }
    if (!have_seq)
      return std::unexpected(doc.error_at(root.n().end, json::missing_field("seq").message));
    if (!have_event)
      return std::unexpected(doc.error_at(root.n().end, json::missing_field("event").message));
  } else if (root.is_array()) {
    std::vector<json::Content> elements;
    for (json::Content e : root.elements()) elements.push_back(e);
    constexpr std::string_view kLength = "struct SeqAgentEvent with 2 elements";
    if (elements.empty())
      return std::unexpected(doc.error_at(root.n().end, json::invalid_length(0, kLength).message));
    if (auto s = json::decode(elements[0], record.seq); !s)
      return std::unexpected(std::move(s.error()));
    if (elements.size() == 1)
      return std::unexpected(doc.error_at(root.n().end, json::invalid_length(1, kLength).message));
    if (auto s = read_journal_event(doc, elements[1], record.event); !s)
      return std::unexpected(std::move(s.error()));
    if (elements.size() > 2)
      return std::unexpected(
          doc.error_at(elements[2].n().start, std::string(json::text::kTrailingCharacters)));
  } else {
    return std::unexpected(root.invalid_type("struct SeqAgentEvent"));
  }

  if (auto s = doc.end(); !s) return std::unexpected(std::move(s.error()));
  return record;
}

}  // namespace orvel::agent_protocol
