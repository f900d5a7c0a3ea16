#include "task-transfer/protocol/peer_request.h"

#include <gtest/gtest.h>

#include <string>

namespace orvel::transfer_protocol {
namespace {

constexpr const char* kAllTags =
    "one of `transfer_protocol`, `get_authenticated_request_epoch`, `start_pairing`, `prepare_transfer`, "
    "`request_task_pull`, `report_task_pull_refused`, `submit_transfer_payload`, `abandon_transfer`, "
    "`finalize_transfer_v2`, `fetch_transfer_artifact`, `import_committed`, `get_task_snapshot`, `observe_session`, "
    "`observe_companion`, `send_companion_event`, `send_session_input`, `resize_session`, `close_task`, "
    "`advance_task_stage`, `read_task_file`, `read_task_directory`, `read_task_diff`, `read_task_graph`, "
    "`list_task_terminal_attempts`, `read_task_terminal_archive`, `mark_task_read`";

struct Case {
  std::string line;
  std::string expect;  // the request written back, or the error's display text
};

void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    auto r = parse_peer_request(c.line);
    EXPECT_EQ(r ? peer_request_to_json(*r) : r.error().text(), c.expect) << "line: " << c.line;
  }
}

TEST(PeerRequests, Envelope) {
  check({
      {R"({"request_id":"r","type":"get_authenticated_request_epoch"})", R"({"type":"get_authenticated_request_epoch","request_id":"r"})"},
      {R"(["get_authenticated_request_epoch","r"])", R"({"type":"get_authenticated_request_epoch","request_id":"r"})"},
      {R"(["get_authenticated_request_epoch","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["get_authenticated_request_epoch"])",
       "invalid length 0, expected struct variant PeerRequest::GetAuthenticatedRequestEpoch with 1 element"},
      {R"({"type":"finalize_transfer","request_id":"r"})",
       std::string("unknown variant `finalize_transfer`, expected ") + kAllTags + " at line 1 column 27"},
      {R"({"type":"Close_Task"})", std::string("unknown variant `Close_Task`, expected ") + kAllTags + " at line 1 column 20"},
      {R"({"type":null})", "invalid type: null, expected variant identifier at line 1 column 12"},
      {"7", "invalid type: integer `7`, expected internally tagged enum PeerRequest at line 1 column 1"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum PeerRequest at line 1 column 4"},
      {R"({"type":"close_task","type":"close_task"})", "duplicate field `type` at line 1 column 27"},
      {"{}", "missing field `type` at line 1 column 2"},
      {R"({"type":"abandon_transfer"})", "missing field `request_id`"},
      {R"({"type":"abandon_transfer","request_id":"r","sealed_payload":"s"})", "missing field `transfer_id`"},
      {R"(["abandon_transfer","r","t","p","s"])",
       R"({"type":"abandon_transfer","request_id":"r","transfer_id":"t","source_peer_id":"p","sealed_payload":"s"})"},
      {R"({"type":"submit_transfer_payload","request_id":"r","transfer_id":"t","transfer_id":"t","sealed_payload":"s"})",
       "duplicate field `transfer_id`"},
      {R"({"type":"transfer_protocol","request_id":"r","source_peer_id":"p","sealed_payload":"s"})",
       "missing field `requester_peer_id`"},
      {R"({"type":"report_task_pull_refused","request_id":"r","requester_peer_id":"p","sealed_payload":"s"})",
       "missing field `source_peer_id`"},
      {R"({"type":"prepare_transfer","request_id":"r","source_peer_id":"p"})", "missing field `sealed_payload`"},
      {R"({"type":"prepare_transfer","request_id":"r","source_peer_id":"p","sealed_payload":{"version":1}})",
       "invalid type: map, expected a string"},
      {R"({"type":"prepare_transfer","request_id":"r","source_peer_id":"p","sealed_payload":""})",
       R"({"type":"prepare_transfer","request_id":"r","source_peer_id":"p","sealed_payload":""})"},
      // A newer initiator's proof of its key travels along; an older one sends none.
      {R"({"type":"start_pairing","request_id":"r","source_peer_id":"p","source_display_name":"n","source_public_key":"k","capabilities_json":"{}","sealed_payload":"x"})",
       R"({"type":"start_pairing","request_id":"r","source_peer_id":"p","source_display_name":"n","source_public_key":"k","capabilities_json":"{}","sealed_payload":"x"})"},
      {R"({"type":"start_pairing","request_id":"r","source_peer_id":"p","source_display_name":"n","source_public_key":"k","capabilities_json":"{}"})",
       R"({"type":"start_pairing","request_id":"r","source_peer_id":"p","source_display_name":"n","source_public_key":"k","capabilities_json":"{}"})"},
      {R"({"type":"finalize_transfer_v2","request_id":"r","transfer_id":"t","requester_peer_id":"p","sealed_payload":"s"})",
       R"({"type":"finalize_transfer_v2","request_id":"r","transfer_id":"t","requester_peer_id":"p","sealed_payload":"s"})"},
      {R"(["finalize_transfer_v2","r","t","p"])", "invalid length 3, expected struct variant PeerRequest::FinalizeTransfer with 4 elements"},
      {R"({"type":"get_task_snapshot","request_id":"r","requester_peer_id":"p","task_id":["x"],"x":{"y":[]},"x":1})",
       R"({"type":"get_task_snapshot","request_id":"r","requester_peer_id":"p"})"},
  });
}

TEST(PeerRequests, TaskAndSessionKinds) {
  const auto input = [](const std::string& extra) {
    return R"({"type":"send_session_input","request_id":"r","requester_peer_id":"p","session_id":"s",)" + extra + "}";
  };
  check({
      {input(R"("data":[104,105])"), R"({"type":"send_session_input","request_id":"r","requester_peer_id":"p","session_id":"s","data":[104,105]})"},
      {input(R"("data":[1],"submission_boundary":false,"control_input":false)"),
       R"({"type":"send_session_input","request_id":"r","requester_peer_id":"p","session_id":"s","data":[1]})"},
      {input(R"("data":[1],"control_input":null)"), "invalid type: null, expected a boolean"},
      {input(R"("data":[256])"), "invalid value: integer `256`, expected u8"},
      {input(R"("data":[-1])"), "invalid value: integer `-1`, expected u8"},
      {input(R"("data":"hi")"), R"(invalid type: string "hi", expected a sequence)"},
      {R"(["send_session_input","r","p","s",[104,105]])",
       R"({"type":"send_session_input","request_id":"r","requester_peer_id":"p","session_id":"s","data":[104,105]})"},
      {R"(["send_session_input","r","p","s",[104,105],false,true])",
       R"({"type":"send_session_input","request_id":"r","requester_peer_id":"p","session_id":"s","data":[104,105],"control_input":true})"},
      {R"(["send_session_input","r","p","s"])", "invalid length 3, expected struct variant PeerRequest::SendSessionInput with 7 elements"},
      {R"(["send_session_input","r","p","s",[],false,false,null,1])", "invalid length 8, expected 7 elements in sequence"},
      {R"({"type":"observe_session","request_id":"r","requester_peer_id":"p","session_id":"s","sealed_payload":null})",
       R"({"type":"observe_session","request_id":"r","requester_peer_id":"p","session_id":"s"})"},
      {R"({"type":"mark_task_read","request_id":"r","requester_peer_id":"p","sealed_payload":null})", "invalid type: null, expected a string"},
      {R"({"type":"observe_companion","request_id":"r","requester_peer_id":"p"})", "missing field `sealed_payload`"},
      {R"({"type":"get_task_snapshot","request_id":"r","requester_peer_id":"p","sealed_payload":null,"sealed_payload":"x"})",
       "duplicate field `sealed_payload`"},
      {R"({"type":"read_task_directory","request_id":"r","requester_peer_id":"p","task_id":"t","path":"/","show_all_files":false,"offset":0})",
       "missing field `limit`"},
      {R"({"type":"read_task_directory","request_id":"r","requester_peer_id":"p","task_id":"t","path":"/","show_all_files":false})",
       "missing field `offset`"},
      {R"({"type":"read_task_directory","request_id":"r","requester_peer_id":"p","task_id":"t","path":"/","offset":0,"limit":1})",
       "missing field `show_all_files`"},
      {R"({"type":"read_task_directory","request_id":"r","requester_peer_id":"p","task_id":"t","path":"/","show_all_files":false,"offset":18446744073709551615,"limit":0})",
       R"({"type":"read_task_directory","request_id":"r","requester_peer_id":"p","task_id":"t","path":"/","show_all_files":false,"offset":18446744073709551615,"limit":0})"},
      {R"({"type":"read_task_directory","request_id":"r","requester_peer_id":"p","task_id":"t","path":"/","show_all_files":false,"offset":-1,"limit":0})",
       "invalid value: integer `-1`, expected usize"},
      {R"({"type":"read_task_directory","request_id":"r","requester_peer_id":"p","task_id":"t","path":"/","show_all_files":false,"offset":0,"limit":2.5})",
       "invalid type: floating point `2.5`, expected usize"},
      {R"({"type":"resize_session","request_id":"r","requester_peer_id":"p","session_id":"s","cols":65536,"rows":1})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"type":"resize_session","request_id":"r","requester_peer_id":"p","session_id":"s","cols":80.0,"rows":1})",
       "invalid type: floating point `80.0`, expected u16"},
      {R"({"type":"advance_task_stage","request_id":"r","requester_peer_id":"p","task_id":"t","expected_transition_revision":7})",
       "invalid type: integer `7`, expected a string"},
      {R"({"type":"advance_task_stage","request_id":"r","requester_peer_id":"p","task_id":"t","expected_transition_revision":null})",
       R"({"type":"advance_task_stage","request_id":"r","requester_peer_id":"p","task_id":"t"})"},
      {R"(["read_task_graph","r","p","t"])", R"({"type":"read_task_graph","request_id":"r","requester_peer_id":"p","task_id":"t"})"},
      {R"(["read_task_graph","r","p","t","main","x"])",
       R"({"type":"read_task_graph","request_id":"r","requester_peer_id":"p","task_id":"t","from_ref":"main","sealed_payload":"x"})"},
      {R"(["close_task","r","p"])", "invalid length 2, expected struct variant PeerRequest::CloseTask with 4 elements"},
      {R"({"type":"close_task","request_id":"r","requester_peer_id":"p","task_id":"a","task_id":"a"})", "duplicate field `task_id`"},
      {R"({"type":"read_task_file","request_id":"r","requester_peer_id":"p","task_id":"t","path":"","extra":[1]})",
       R"({"type":"read_task_file","request_id":"r","requester_peer_id":"p","task_id":"t","path":""})"},
  });
}

TEST(PeerRequests, WritingLeavesOutAbsentValuesAndFalseFlags) {
  using R = PeerRequest;
  EXPECT_EQ(peer_request_to_json(R{R::SendSessionInput{"r", "p", "s", {}, false, false, std::nullopt, std::nullopt}}),
            R"({"type":"send_session_input","request_id":"r","requester_peer_id":"p","session_id":"s","data":[]})");
  EXPECT_EQ(peer_request_to_json(R{R::ReadTaskDirectory{"r", "p", "t", "/", false, 0, 50, std::nullopt}}),
            R"({"type":"read_task_directory","request_id":"r","requester_peer_id":"p","task_id":"t","path":"/","show_all_files":false,"offset":0,"limit":50})");
  EXPECT_EQ(peer_request_to_json(R{R::GetAuthenticatedRequestEpoch{"r"}}), R"({"type":"get_authenticated_request_epoch","request_id":"r"})");
  auto r = parse_peer_request(R"(["mark_task_read","r9","p","s"])");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(tag_of(*r), "mark_task_read");
  EXPECT_EQ(request_id_of(*r), "r9");
  EXPECT_EQ(std::variant_size_v<PeerRequest::Variant>, kPeerRequestKinds);
}

}  // namespace
}  // namespace orvel::transfer_protocol
