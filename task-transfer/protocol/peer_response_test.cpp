#include "task-transfer/protocol/peer_response.h"

#include <gtest/gtest.h>

#include <string>

namespace orvel::transfer_protocol {
namespace {

constexpr const char* kAnswerTags =
    "one of `transfer_protocol`, `authenticated_request_epoch`, `start_pairing`, `prepare_transfer`, "
    "`request_task_pull`, `report_task_pull_refused`, `submit_transfer_payload`, `abandon_transfer`, "
    "`finalize_transfer_v2`, `fetch_transfer_artifact`, `import_committed`, `task_snapshot`, `observe_session`, "
    "`observe_companion`, `send_companion_event`, `send_session_input`, `resize_session`, `close_task`, "
    "`advance_task_stage`, `read_task_file`, `read_task_directory`, `read_task_diff`, `read_task_graph`, "
    "`list_task_terminal_attempts`, `read_task_terminal_archive`, `mark_task_read`, `error`";

struct AnswerCase {
  std::string line;
  std::string expect;  // the answer written back, or the error's display text
};

TEST(PeerResponses, ReadAndWrittenBack) {
  const AnswerCase cases[] = {
      {R"({"type":"error","request_id":"r1","message":"boom"})", R"({"type":"error","request_id":"r1","message":"boom"})"},
      {R"(["error","r1","boom"])", R"({"type":"error","request_id":"r1","message":"boom"})"},
      {R"(["error","r1"])", "invalid length 1, expected struct variant PeerResponse::Error with 2 elements"},
      {R"(["error","r1","x","y"])", "invalid length 3, expected 2 elements in sequence"},
      {R"({"transfer_id":"t1","request_id":"r1","type":"import_committed"})",
       R"({"type":"import_committed","request_id":"r1","transfer_id":"t1"})"},
      {R"({"type":"submit_transfer_payload","request_id":"r1","transfer_id":"t1"})",
       R"({"type":"submit_transfer_payload","request_id":"r1","transfer_id":"t1","admitted":false})"},
      {R"({"type":"submit_transfer_payload","request_id":"r1","transfer_id":"t1","admitted":true,"refusal_reason":null})",
       R"({"type":"submit_transfer_payload","request_id":"r1","transfer_id":"t1","admitted":true})"},
      {R"({"type":"submit_transfer_payload","request_id":"r1","transfer_id":"t1","admitted":null})", "invalid type: null, expected a boolean"},
      {R"(["submit_transfer_payload","r1","t1"])", R"({"type":"submit_transfer_payload","request_id":"r1","transfer_id":"t1","admitted":false})"},
      {R"({"type":"prepare_transfer","request_id":"r1","transfer_id":"t1","source_peer_id":"p1"})", "missing field `target_has_repo`"},
      {R"({"type":"fetch_transfer_artifact","request_id":"r1","transfer_id":"t1","sealed_payload":"x","stream_header":null})",
       R"({"type":"fetch_transfer_artifact","request_id":"r1","transfer_id":"t1","sealed_payload":"x"})"},
      {R"(["fetch_transfer_artifact","r1","t1","x",null])", R"({"type":"fetch_transfer_artifact","request_id":"r1","transfer_id":"t1","sealed_payload":"x"})"},
      {R"(["fetch_transfer_artifact","r1","t1"])", "invalid length 2, expected struct variant PeerResponse::FetchTransferArtifact with 4 elements"},
      {R"({"type":"fetch_transfer_artifact","request_id":"r1","transfer_id":"t1","sealed_payload":"x","stream_header":{"nonce_prefix_b64":"n","version":1,"ephemeral_public_key":"k","x":0}})",
       R"({"type":"fetch_transfer_artifact","request_id":"r1","transfer_id":"t1","sealed_payload":"x","stream_header":{"version":1,"ephemeral_public_key":"k","nonce_prefix_b64":"n"}})"},
      {R"({"type":"fetch_transfer_artifact","request_id":"r1","transfer_id":"t1","sealed_payload":"x","stream_header":{"version":4294967296,"ephemeral_public_key":"k","nonce_prefix_b64":"n"}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"fetch_transfer_artifact","request_id":"r1","transfer_id":"t1","sealed_payload":"x","stream_header":{"version":1,"ephemeral_public_key":"k"}})",
       "missing field `nonce_prefix_b64`"},
      {R"({"type":"task_snapshot","request_id":"r1","peer_id":"p","display_name":"n","snapshot":null})",
       R"({"type":"task_snapshot","request_id":"r1","peer_id":"p","display_name":"n","snapshot":null})"},
      {R"({"type":"task_snapshot","request_id":"r1","peer_id":"p","display_name":"n"})", "missing field `snapshot`"},
      {R"(["task_snapshot","r1","p","n"])", "invalid length 3, expected struct variant PeerResponse::TaskSnapshot with 4 elements"},
      {R"({"type":"read_task_directory","request_id":"r1","listing":{"b":1,"a":2}})",
       R"({"type":"read_task_directory","request_id":"r1","listing":{"a":2,"b":1}})"},
      {R"({"type":"read_task_graph","request_id":"r1","graph":{},"graph":[]})", "duplicate field `graph`"},
      {R"({"type":"read_task_file","request_id":"r1","path":"p"})", "missing field `content`"},
      {R"({"type":"read_task_file","path":"p"})", "missing field `request_id`"},
      {R"({"type":"read_task_file","request_id":"r1","path":"p","content":null})", "invalid type: null, expected a string"},
      {R"(["read_task_graph","r1"])", "invalid length 1, expected struct variant PeerResponse::ReadTaskGraph with 2 elements"},
      {R"(["close_task","r1","x"])", "invalid length 2, expected 1 element in sequence"},
      {R"({"type":"close_task","request_id":"r1","transfer_id":"t"})", R"({"type":"close_task","request_id":"r1"})"},
      {R"({"type":"authenticated_request_epoch","request_id":"r1","epoch":5})", "invalid type: integer `5`, expected a string"},
      {R"({"type":"transfer_protocol","request_id":"r1","sealed_payload":{"version":1}})", "invalid type: map, expected a string"},
      {R"({"type":"start_pairing","request_id":"r1","verification_code":"1"})", "missing field `peer`"},
      {R"({"type":"start_pairing","request_id":"r1","peer":{"peer_id":"p","display_name":"n","public_key":"k"},"verification_code":"1"})",
       "missing field `capabilities_json`"},
      {R"({"type":"error","request_id":null,"message":"x"})", "invalid type: null, expected a string"},
      {R"({"type":"error","request_id":"r1","message":"a","message":"b"})", "duplicate field `message`"},
      {R"({"type":"error","message":"x"})", "missing field `request_id`"},
      {R"({"type":"get_task_snapshot","request_id":"r1"})",
       std::string("unknown variant `get_task_snapshot`, expected ") + kAnswerTags + " at line 1 column 27"},
      {R"({"type":"Error","request_id":"r1","message":"x"})", std::string("unknown variant `Error`, expected ") + kAnswerTags + " at line 1 column 15"},
      {"null", "invalid type: null, expected internally tagged enum PeerResponse at line 1 column 4"},
      {R"({"type":7})", "invalid type: integer `7`, expected variant identifier at line 1 column 9"},
      {"[]", "missing field `type` at line 1 column 2"},
  };
  for (const AnswerCase& c : cases) {
    auto r = parse_peer_response(c.line);
    EXPECT_EQ(r ? peer_response_to_json(*r) : r.error().text(), c.expect) << "line: " << c.line;
  }
  EXPECT_EQ(std::string(R"({"type":"error","request_id":"r1","message":"boom"})").size(), 51u);
  EXPECT_EQ(std::variant_size_v<PeerResponse::Variant>, kPeerResponseKinds);
}

TEST(PeerResponses, DebugFormsAndTakingAnswers) {
  using R = PeerResponse;
  EXPECT_EQ(debug_text(R{R::SubmitTransferPayload{"r1", "t1", false, std::nullopt}}),
            R"(SubmitTransferPayload { request_id: "r1", transfer_id: "t1", admitted: false, refusal_reason: None })");
  EXPECT_EQ(debug_text(R{R::ImportCommitted{"r1", "t1"}}), R"(ImportCommitted { request_id: "r1", transfer_id: "t1" })");
  EXPECT_EQ(debug_text(R{R::StartPairing{"r", PairingPeer{"p", "n", "k", "{\"a\":1}"}, "123"}}),
            R"(StartPairing { request_id: "r", peer: PairingPeer { peer_id: "p", display_name: "n", public_key: "k", capabilities_json: "{\"a\":1}" }, verification_code: "123" })");
  EXPECT_EQ(debug_text(R{R::SubmitTransferPayload{"r1", "t1", true, "busy"}}),
            R"(SubmitTransferPayload { request_id: "r1", transfer_id: "t1", admitted: true, refusal_reason: Some("busy") })");

  auto file = take_answer<R::ReadTaskFile>(R{R::CloseTask{"r1"}}, "r1", "read-task-file");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error(), R"(unexpected response while handling read-task-file: CloseTask { request_id: "r1" })");
  EXPECT_EQ(take_answer<R::ReadTaskFile>(R{R::ReadTaskFile{"r1", "a", "b"}}, "r1", "read-task-file").value().content, "b");
  EXPECT_EQ(take_answer<R::SendSessionInput>(R{R::SendSessionInput{"r2"}}, "r1", "send-session-input").error(),
            R"(unexpected response while handling send-session-input: SendSessionInput { request_id: "r2" })");
  EXPECT_EQ(take_answer<R::CloseTask>(R{R::Error{"r1", "no such task"}}, "r1", "close-task").error(), "no such task");
  // The task-pull answers are taken on their kind alone.
  EXPECT_TRUE(take_answer<R::RequestTaskPull>(R{R::RequestTaskPull{"other"}}, "r1", "task-pull").has_value());

  EXPECT_EQ(take_task_snapshot(R{R::TaskSnapshot{"r1", "p", "n", json::Value()}}, "p", "r1").value().display_name, "n");
  EXPECT_EQ(take_task_snapshot(R{R::TaskSnapshot{"r1", "q", "n", json::Value()}}, "p", "r1").error(),
            "peer p returned task snapshot for mismatched peer q");
  EXPECT_EQ(take_task_snapshot(R{R::TaskSnapshot{"r2", "p", "n", json::Value()}}, "p", "r1").error(),
            "peer p returned task snapshot request id r2 for r1");
  EXPECT_EQ(take_task_snapshot(R{R::Error{"r1", "off"}}, "p", "r1").error(), "peer p rejected task snapshot request: off");
  EXPECT_EQ(take_task_snapshot(R{R::CloseTask{"r1"}}, "p", "r1").error(),
            R"(unexpected response while handling task snapshot: CloseTask { request_id: "r1" })");

  EXPECT_TRUE(take_observe_session(R{R::ObserveSession{"r1", "s", std::nullopt}}, "r1", "s").has_value());
  EXPECT_EQ(take_observe_session(R{R::ObserveSession{"r1", "t", std::nullopt}}, "r1", "s").error(),
            R"(unexpected response while handling observe-session: ObserveSession { request_id: "r1", session_id: "t" })");
}

}  // namespace
}  // namespace orvel::transfer_protocol
