#include "task-transfer/protocol/control_event.h"

#include <gtest/gtest.h>

#include <string>

namespace orvel::transfer_protocol {
namespace {

using E = ControlEvent;

TEST(ControlEvents, WrittenForms) {
  const std::pair<E, std::string> cases[] = {
      {E{E::PairingStarted{"p", "n", "123"}}, R"({"type":"pairing_started","peer_id":"p","display_name":"n","verification_code":"123"})"},
      {E{E::PairingRequested{"q", "p", "n", "123"}},
       R"({"type":"pairing_requested","request_id":"q","peer_id":"p","display_name":"n","verification_code":"123"})"},
      {E{E::PairingCompleted{"p", "n", "123"}}, R"({"type":"pairing_completed","peer_id":"p","display_name":"n","verification_code":"123"})"},
      {E{E::IncomingTransferRequest{"t", "p", "s", std::nullopt, json::Value::parse(R"({"z":1,"a":{}})").value()}},
       R"({"type":"incoming_transfer_request","transfer_id":"t","source_peer_id":"p","source_task_id":"s","source_name":null,"payload":{"a":{},"z":1}})"},
      {E{E::TaskPullRequested{"q", "p", "s", std::nullopt}},
       R"({"type":"task_pull_requested","request_id":"q","requester_peer_id":"p","source_task_id":"s"})"},
      {E{E::TaskPullRequested{"q", "p", "s", TransferTransport::Cloud}},
       R"({"type":"task_pull_requested","request_id":"q","requester_peer_id":"p","source_task_id":"s","transport":"cloud"})"},
      {E{E::TaskPullRefused{"q", "p", "s", "no"}},
       R"({"type":"task_pull_refused","request_id":"q","source_peer_id":"p","source_task_id":"s","reason":"no"})"},
      {E{E::OutgoingTransferCommitted{"t", "s", "d", std::nullopt, std::nullopt}},
       R"({"type":"outgoing_transfer_committed","transfer_id":"t","source_task_id":"s","destination_local_task_id":"d"})"},
      {E{E::OutgoingTransferCommitted{"t", "s", "d", "c", "r"}},
       R"({"type":"outgoing_transfer_committed","transfer_id":"t","source_task_id":"s","destination_local_task_id":"d","content_commitment":"c","destination_repo_id":"r"})"},
      {E{E::OutgoingTransferFinalizationRequested{"t", "c"}},
       R"({"type":"outgoing_transfer_finalization_requested_v2","transfer_id":"t","selection_commitment":"c"})"},
      {E{E::TerminalEvent{"p", "s", "l", PeerTerminalEvent{PeerTerminalEvent::Output{"s", {27, 91, 72}}}}},
       R"({"type":"terminal_event","peer_id":"p","session_id":"s","observer_lease_id":"l","event":{"type":"output","session_id":"s","data":[27,91,72]}})"},
      {E{E::CompanionEvent{"p", "t", "g", 4294967296ull, ServerFrame{ServerFrame::CompanionUnavailable{"t", std::nullopt}}}},
       R"({"type":"companion_event","peer_id":"p","task_id":"t","generation":"g","generation_order":4294967296,"frame":{"type":"companion_unavailable","task_id":"t"}})"},
  };
  for (const auto& [event, text] : cases) {
    EXPECT_EQ(control_event_to_json(event), text);
    EXPECT_EQ(control_event_length(event), text.size()) << text;
  }
}

TEST(ControlEvents, CountMatchesEscapedText) {
  // Two-character escapes, six-character escapes, quotes, backslashes, non-ASCII.
  const std::string nasty = "q\"b\\t\tn\nc\x01" "e\x1b" "\x7f/é☃";
  const E event{E::TaskPullRefused{nasty, nasty, nasty, nasty}};
  const std::string text = control_event_to_json(event);
  EXPECT_EQ(control_event_length(event), text.size());
  EXPECT_NE(text.find(R"(q\"b\\t\tn\nc\u0001e\u001b)" "\x7f/é☃"), std::string::npos) << text;
}

// A companion event whose text has exactly `length` bytes.
E sized_event(std::size_t length) {
  E event{E::CompanionEvent{"p", "t", "g", 0, ServerFrame{ServerFrame::CompanionError{"t", "c", "", std::nullopt}}}};
  const std::size_t base = control_event_length(event);
  std::get<E::CompanionEvent>(event.value).frame = ServerFrame{ServerFrame::CompanionError{"t", "c", std::string(length - base, 'm'), std::nullopt}};
  return event;
}

struct Collected {
  std::string bytes;
  std::size_t chunks = 0;
  std::size_t largest = 0;
};
ChunkSink collect(Collected& c) {
  return [&c](std::string_view chunk) -> json::Status {
    c.bytes.append(chunk);
    ++c.chunks;
    c.largest = std::max(c.largest, chunk.size());
    return {};
  };
}

TEST(CompanionFrames, LengthPrefixIsBigEndianAndBodyIsTheText) {
  const E event = sized_event(300);
  Collected c;
  ASSERT_TRUE(write_companion_frame(event, collect(c)).has_value());
  ASSERT_EQ(c.bytes.size(), 304u);
  EXPECT_EQ(c.bytes.substr(0, 4), std::string("\x00\x00\x01\x2c", 4));
  EXPECT_EQ(c.bytes.substr(4), control_event_to_json(event));
  EXPECT_EQ(c.bytes.back(), '}');  // no line end in a frame
}

TEST(CompanionFrames, FrameLimitIsFortyMebibytes) {
  Collected c;
  ASSERT_TRUE(write_companion_frame(sized_event(kCompanionFrameLimit), collect(c)).has_value());
  EXPECT_EQ(c.bytes.size(), kCompanionFrameLimit + 4);
  EXPECT_EQ(c.bytes.substr(0, 4), std::string("\x02\x80\x00\x00", 4));
  EXPECT_EQ(c.largest, kCompanionChunkBytes);
  EXPECT_EQ(c.chunks, (kCompanionFrameLimit + 4 + kCompanionChunkBytes - 1) / kCompanionChunkBytes);

  Collected refused;
  auto r = write_companion_frame(sized_event(kCompanionFrameLimit + 1), collect(refused));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "companion IPC event exceeds its frame limit");
  EXPECT_EQ(refused.chunks, 0u);
}

TEST(CompanionFrames, SinkFailures) {
  const auto failing_after = [](std::size_t ok) {
    return [ok, n = std::size_t{0}](std::string_view) mutable -> json::Status {
      if (n++ < ok) return {};
      return std::unexpected(json::Error{"closed"});
    };
  };
  // A chunk in the middle of the body.
  auto mid = write_companion_frame(sized_event(3 * kCompanionChunkBytes), failing_after(1));
  ASSERT_FALSE(mid.has_value());
  EXPECT_EQ(mid.error(), "failed to serialize companion IPC event");
  // The last piece (here the whole small frame).
  auto last = write_companion_frame(sized_event(300), failing_after(0));
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(last.error(), "companion IPC writer is unavailable");
}

}  // namespace
}  // namespace orvel::transfer_protocol
