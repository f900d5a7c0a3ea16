#include "task-transfer/protocol/server_frame.h"

#include "task-transfer/protocol/reading.h"

namespace orvel::transfer_protocol {

json::Status decode(json::Content c, OspCapability& out) {
  // Every name outside the set reads as Unknown, so that a greeting naming a
  // newer feature still reads; the forms are those of the other value sets.
  static constexpr std::string_view kKnown[] = {
      kOspCapabilityNames[0], kOspCapabilityNames[1], kOspCapabilityNames[2], kOspCapabilityNames[3],
      kOspCapabilityNames[4], kOspCapabilityNames[5], kOspCapabilityNames[6]};
  const auto pick = [&](std::string_view name) {
    auto i = json::match_name(name, kKnown);
    out = i ? static_cast<OspCapability>(*i) : OspCapability::Unknown;
  };
  if (c.is_string()) {
    pick(c.as_string());
    return {};
  }
  if (!c.is_object()) return std::unexpected(c.invalid_type("string or map"));
  if (c.size() != 1) return std::unexpected(c.invalid_value("map with a single key"));
  const json::Entry entry = *c.entries().begin();
  if (auto s = json::expect_unit(entry.value()); !s) return s;
  pick(entry.key);
  return {};
}
std::string server_frame_to_json(const ServerFrame& frame) { return compact_text(frame); }

bool is_companion_frame(const ServerFrame& frame) {
  return std::holds_alternative<ServerFrame::CompanionSnapshot>(frame.value) ||
         std::holds_alternative<ServerFrame::CompanionUnavailable>(frame.value) ||
         std::holds_alternative<ServerFrame::CompanionEventResult>(frame.value) ||
         std::holds_alternative<ServerFrame::CompanionError>(frame.value);
}

json::Status decode_server_frame(json::Content c, ServerFrame& out) {
  // Read from an untyped value, the frame's own tag is never a variant index.
  if (c.is_object()) {
    if (auto tag = c.find("type"); tag && !tag->is_string()) return std::unexpected(tag->invalid_type("variant identifier"));
  } else if (c.is_array() && c.size() > 0) {
    if (const json::Content tag = *c.elements().begin(); !tag.is_string()) {
      return std::unexpected(tag.invalid_type("variant identifier"));
    }
  }
  return decode(c, out);
}

std::expected<ServerFrame, json::Error> server_frame_from_json(const json::Value& value) {
  json::Document doc(kLineOptions);
  doc.load(value);
  ServerFrame out;
  if (auto s = decode_server_frame(doc.root(), out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

json::Value serialize_server_frame(const ServerFrame& frame) { return to_untyped_value(frame); }

bool companion_assets_equal(const std::vector<CompanionAsset>& a, const std::vector<CompanionAsset>& b) {
  return a == b;
}

bool frame_agent_events_eq(const std::vector<FrameAgentEvent>& a, const std::vector<FrameAgentEvent>& b) {
  return a == b;
}

std::expected<CompanionOwnerPayload, json::Error> companion_owner_payload_from_json(const json::Value& value) {
  return json::from_value<CompanionOwnerPayload>(value, kLineOptions);
}

json::Value companion_owner_payload_to_json(const CompanionOwnerPayload& payload) {
  return to_untyped_value(payload);
}

}  // namespace orvel::transfer_protocol
