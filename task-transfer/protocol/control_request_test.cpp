#include "task-transfer/protocol/control_request.h"

#include <gtest/gtest.h>

#include <string>

#include "task-transfer/protocol/control_response.h"

namespace orvel::transfer_protocol {
namespace {

// The 42 tags in declaration order, as the unknown-variant text lists them.
constexpr const char* kAllTags =
    "one of `notify_transfer_refused`, `get_local_identity`, `list_peers`, `upsert_external_peer`, "
    "`remove_external_peer`, `clear_external_peers`, `set_task_snapshot`, `list_peer_task_snapshots`, "
    "`observe_peer_session`, `observe_peer_companion`, `send_peer_companion_event`, `send_peer_session_input`, "
    "`resize_peer_session`, `close_peer_task`, `advance_peer_task_stage`, `read_peer_task_file`, "
    "`read_peer_task_directory`, `read_peer_task_diff`, `read_peer_task_graph`, "
    "`list_peer_task_terminal_attempts`, `read_peer_task_terminal_archive`, `mark_peer_task_read`, "
    "`unobserve_peer_session`, `unobserve_peer_companion`, `start_pairing`, `accept_pairing`, `reject_pairing`, "
    "`stage_transfer_artifact`, `fetch_transfer_artifact`, `prepare_transfer_preflight`, `request_task_pull`, "
    "`report_task_pull_refusal`, `prepare_transfer_commit`, `abandon_outgoing_transfer`, "
    "`finalize_outgoing_transfer_v2`, `complete_outgoing_transfer_finalization`, `acknowledge_import_committed`, "
    "`mark_incoming_event_recorded`, `mark_incoming_transfer_refused`, `mark_import_commit_applied`, "
    "`nack_import_commit`, `mark_import_ack_completed`";

struct Case {
  std::string line;
  // The request written back (compact), or the error's display text.
  std::string expect;
};

void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    auto r = parse_control_request(c.line);
    const std::string got = r ? control_request_to_json(*r) : r.error().text();
    EXPECT_EQ(got, c.expect) << "line: " << c.line;
  }
}

TEST(ControlRequestFrame, EnvelopeFaultsCarryPositions) {
  const std::string peers = R"({"type":"list_peers","request_id":"r"})";
  check({
      {R"({"request_id":"ab"})", "missing field `type` at line 1 column 19"},
      {"[]", "missing field `type` at line 1 column 2"},
      {R"({"type":"list_peers","type":"list_peers","request_id":"r"})", "duplicate field `type` at line 1 column 27"},
      {R"({"type":7,"request_id":"r"})", "invalid type: integer `7`, expected variant identifier at line 1 column 9"},
      {R"({"type":null})", "invalid type: null, expected variant identifier at line 1 column 12"},
      {R"({"type":["list_peers"]})", "invalid type: sequence, expected variant identifier at line 1 column 8"},
      {R"({"type":"List_Peers"})", std::string("unknown variant `List_Peers`, expected ") + kAllTags + " at line 1 column 20"},
      {R"(["finalize_outgoing_transfer","r","t","s"])",
       std::string("unknown variant `finalize_outgoing_transfer`, expected ") + kAllTags + " at line 1 column 29"},
      {R"("list_peers")",
       R"(invalid type: string "list_peers", expected internally tagged enum ControlRequest at line 1 column 12)"},
      {"null", "invalid type: null, expected internally tagged enum ControlRequest at line 1 column 4"},
      {"2.5", "invalid type: floating point `2.5`, expected internally tagged enum ControlRequest at line 1 column 3"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \t", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {R"({"type":"list_peers","request_id":"r")", "EOF while parsing an object at line 1 column 37"},
      {R"({"type":"list_peers",})", "trailing comma at line 1 column 22"},
      {peers + " x", "trailing characters at line 1 column 40"},
      {peers + " \t\r ", R"({"type":"list_peers","request_id":"r"})"},
      // A field error wins over trailing characters.
      {R"({"type":"list_peers","request_id":5} x)", "invalid type: integer `5`, expected a string"},
      // The tag may stand anywhere; unknown members of any shape are skipped.
      {R"({"request_id":"r","x":[1,{"a":[]}],"target_peer_id":3,"type":"list_peers"})",
       R"({"type":"list_peers","request_id":"r"})"},
  });
}

TEST(ControlRequestFrame, NestingBudgetIs128Levels) {
  const auto line = [](int depth) {
    return R"({"type":"list_peers","request_id":"r","x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  EXPECT_TRUE(parse_control_request(line(126)).has_value());
  auto r = parse_control_request(line(127));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
  EXPECT_TRUE(r.error().has_position());
}

TEST(ControlRequestFrame, ArrayForms) {
  check({
      {R"(["list_peers"])", "invalid length 0, expected struct variant ControlRequest::ListPeers with 1 element"},
      {R"(["list_peers","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["start_pairing","r","p"])", R"({"type":"start_pairing","request_id":"r","target_peer_id":"p"})"},
      {R"(["start_pairing","r"])", "invalid length 1, expected struct variant ControlRequest::StartPairing with 2 elements"},
      {R"(["abandon_outgoing_transfer","r","t","x"])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["prepare_transfer_preflight","r","s","p"])",
       R"({"type":"prepare_transfer_preflight","request_id":"r","source_task_id":"s","target_peer_id":"p","transport":"auto"})"},
      {R"(["request_task_pull","r","p","s","lan"])",
       R"({"type":"request_task_pull","request_id":"r","target_peer_id":"p","source_task_id":"s","transport":"lan"})"},
      {R"(["stage_transfer_artifact","r","t","a","/p"])",
       R"({"type":"stage_transfer_artifact","request_id":"r","transfer_id":"t","artifact_id":"a","path":"/p","owned":false})"},
      {R"(["complete_outgoing_transfer_finalization","r","t",null,true])",
       "invalid length 4, expected struct variant ControlRequest::CompleteOutgoingTransferFinalization with 5 elements"},
      {R"(["complete_outgoing_transfer_finalization","r","t",null,true,null])",
       R"({"type":"complete_outgoing_transfer_finalization","request_id":"r","transfer_id":"t","finalized_cleanly":true})"},
      {R"(["acknowledge_import_committed","r","t","s"])",
       "invalid length 3, expected struct variant ControlRequest::AcknowledgeImportCommitted with 6 elements"},
      {R"(["acknowledge_import_committed","r","t","s","d","c"])",
       R"({"type":"acknowledge_import_committed","request_id":"r","transfer_id":"t","source_task_id":"s","destination_local_task_id":"d","content_commitment":"c"})"},
      {R"(["acknowledge_import_committed","r","t","s","d",null,"x","y"])",
       "invalid length 7, expected 6 elements in sequence"},
      {R"(["read_peer_task_graph","r","p","t"])",
       R"({"type":"read_peer_task_graph","request_id":"r","target_peer_id":"p","task_id":"t"})"},
      {R"(["read_peer_task_graph","r","p"])",
       "invalid length 2, expected struct variant ControlRequest::ReadPeerTaskGraph with 4 elements"},
      {R"(["read_peer_task_graph","r","p","t",null,"x"])", "invalid length 5, expected 4 elements in sequence"},
      {R"(["advance_peer_task_stage","r","p","t"])",
       R"({"type":"advance_peer_task_stage","request_id":"r","target_peer_id":"p","task_id":"t"})"},
      {R"(["send_peer_session_input","r","p","s",[104,105],true])",
       R"({"type":"send_peer_session_input","request_id":"r","target_peer_id":"p","session_id":"s","data":[104,105],"submission_boundary":true})"},
      {R"(["send_peer_session_input","r","p","s",[104,105],false,true])",
       R"({"type":"send_peer_session_input","request_id":"r","target_peer_id":"p","session_id":"s","data":[104,105],"control_input":true})"},
      {R"(["read_peer_task_directory","r","p","t","/",true,0])",
       "invalid length 6, expected struct variant ControlRequest::ReadPeerTaskDirectory with 7 elements"},
      {R"(["resize_peer_session","r","p","s",80,24,1])", "invalid length 6, expected 5 elements in sequence"},
      {R"(["clear_external_peers","r"])", R"({"type":"clear_external_peers","request_id":"r"})"},
      {R"(["clear_external_peers"])",
       "invalid length 0, expected struct variant ControlRequest::ClearExternalPeers with 1 element"},
      {R"(["upsert_external_peer","r",["p","n","127.0.0.1:1","k",1,true]])",
       R"({"type":"upsert_external_peer","request_id":"r","peer":{"peer_id":"p","display_name":"n","endpoint":"127.0.0.1:1","public_key":"k","protocol_version":1,"accepting_transfers":true}})"},
  });
}

TEST(ControlRequestFields, ValueKinds) {
  const auto resize = [](const std::string& cols) {
    return R"({"type":"resize_peer_session","request_id":"r","target_peer_id":"p","session_id":"s","rows":24,"cols":)" +
           cols + "}";
  };
  const auto mark = [](const std::string& rev) {
    return R"({"type":"mark_peer_task_read","request_id":"r","target_peer_id":"p","task_id":"t","expected_activity_revision":)" +
           rev + "}";
  };
  const auto dir = [](const std::string& offset) {
    return R"({"type":"read_peer_task_directory","request_id":"r","target_peer_id":"p","task_id":"t","path":"/","show_all_files":false,"limit":5,"offset":)" +
           offset + "}";
  };
  const auto input = [](const std::string& extra) {
    return R"({"type":"send_peer_session_input","request_id":"r","target_peer_id":"p","session_id":"s",)" + extra + "}";
  };
  check({
      {resize("65535"), R"({"type":"resize_peer_session","request_id":"r","target_peer_id":"p","session_id":"s","cols":65535,"rows":24})"},
      {resize("0"), R"({"type":"resize_peer_session","request_id":"r","target_peer_id":"p","session_id":"s","cols":0,"rows":24})"},
      {resize("65536"), "invalid value: integer `65536`, expected u16"},
      {resize("-1"), "invalid value: integer `-1`, expected u16"},
      {resize("80.0"), "invalid type: floating point `80.0`, expected u16"},
      {resize("40.5"), "invalid type: floating point `40.5`, expected u16"},
      {resize("-0"), "invalid type: floating point `-0.0`, expected u16"},
      {resize("1e300"), "invalid type: floating point `1e300`, expected u16"},
      {resize(R"("80")"), R"(invalid type: string "80", expected u16)"},
      {mark("-1"), R"({"type":"mark_peer_task_read","request_id":"r","target_peer_id":"p","task_id":"t","expected_activity_revision":-1})"},
      {mark("9223372036854775808"), "invalid value: integer `9223372036854775808`, expected i64"},
      {mark("-9223372036854775809"), "invalid type: floating point `-9.223372036854776e18`, expected i64"},
      {mark("1.0"), "invalid type: floating point `1.0`, expected i64"},
      {mark(R"("5")"), R"(invalid type: string "5", expected i64)"},
      {mark("null"), "invalid type: null, expected i64"},
      {dir("18446744073709551615"), R"({"type":"read_peer_task_directory","request_id":"r","target_peer_id":"p","task_id":"t","path":"/","show_all_files":false,"offset":18446744073709551615,"limit":5})"},
      {dir("-1"), "invalid value: integer `-1`, expected usize"},
      {dir("2.5"), "invalid type: floating point `2.5`, expected usize"},
      {input(R"("data":[])"), R"({"type":"send_peer_session_input","request_id":"r","target_peer_id":"p","session_id":"s","data":[]})"},
      {input(R"("data":"hi")"), R"(invalid type: string "hi", expected a sequence)"},
      {input(R"("data":null)"), "invalid type: null, expected a sequence"},
      {input(R"("data":[256])"), "invalid value: integer `256`, expected u8"},
      {input(R"("data":[-1])"), "invalid value: integer `-1`, expected u8"},
      {input(R"("data":[1.0])"), "invalid type: floating point `1.0`, expected u8"},
      {input(R"("data":[1],"control_input":null)"), "invalid type: null, expected a boolean"},
      {input(R"("data":[1],"submission_boundary":1)"), "invalid type: integer `1`, expected a boolean"},
      {input(R"("data":[1],"submission_boundary":false,"control_input":true)"),
       R"({"type":"send_peer_session_input","request_id":"r","target_peer_id":"p","session_id":"s","data":[1],"control_input":true})"},
      {R"({"type":"list_peers","request_id":null})", "invalid type: null, expected a string"},
      {R"({"type":"list_peers","request_id":""})", R"({"type":"list_peers","request_id":""})"},
      {R"({"type":"accept_pairing","request_id":"r","pairing_request_id":"p","verification_code":42})",
       "invalid type: integer `42`, expected a string"},
      {R"({"type":"accept_pairing","request_id":"r","pairing_request_id":"p","verification_code":"007123"})",
       R"({"type":"accept_pairing","request_id":"r","pairing_request_id":"p","verification_code":"007123"})"},
      {R"({"type":"observe_peer_companion","request_id":"r","target_peer_id":"p","task_id":"t","generation":3})",
       "invalid type: integer `3`, expected a string"},
      {R"({"type":"advance_peer_task_stage","request_id":"r","target_peer_id":"p","task_id":"t","expected_transition_revision":7})",
       "invalid type: integer `7`, expected a string"},
      {R"({"type":"stage_transfer_artifact","request_id":"r","transfer_id":"t","artifact_id":"a","path":"/p","owned":1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"type":"stage_transfer_artifact","request_id":"r","transfer_id":"t","artifact_id":"a","path":"/p","owned":null})",
       "invalid type: null, expected a boolean"},
      {R"({"type":"complete_outgoing_transfer_finalization","request_id":"r","transfer_id":"t","finalized_cleanly":"yes"})",
       R"(invalid type: string "yes", expected a boolean)"},
  });
}

TEST(ControlRequestFields, PresenceAndOrder) {
  check({
      {R"({"type":"list_peers"})", "missing field `request_id`"},
      {R"({"type":"close_peer_task","request_id":"r"})", "missing field `target_peer_id`"},
      {R"({"type":"observe_peer_session","request_id":"r","target_peer_id":"p"})", "missing field `session_id`"},
      {R"({"type":"acknowledge_import_committed","request_id":"r","transfer_id":"t"})", "missing field `source_task_id`"},
      {R"({"type":"prepare_transfer_preflight","request_id":"r"})", "missing field `source_task_id`"},
      {R"({"type":"complete_outgoing_transfer_finalization","request_id":"r","transfer_id":"t","payload":1,"error":"e"})",
       "missing field `finalized_cleanly`"},
      {R"({"type":"finalize_outgoing_transfer_v2","request_id":"r","transfer_id":"t"})", "missing field `selection_commitment`"},
      {R"({"type":"read_peer_task_directory","request_id":"r","target_peer_id":"p","task_id":"t","path":"/","offset":0,"limit":1})",
       "missing field `show_all_files`"},
      {R"({"type":"set_task_snapshot","request_id":"r"})", "missing field `snapshot`"},
      {R"({"type":"prepare_transfer_commit","request_id":"r","transfer_id":"t"})", "missing field `payload`"},
      {R"({"type":"report_task_pull_refusal","request_id":"r","requester_peer_id":"p","source_task_id":"s","pull_request_id":"q"})",
       "missing field `reason`"},
      // A repeated field fails before its second value is looked at, null or not.
      {R"({"type":"accept_pairing","request_id":"r","pairing_request_id":"p","pairing_request_id":"p","verification_code":"1"})",
       "duplicate field `pairing_request_id`"},
      {R"({"type":"read_peer_task_graph","request_id":"r","target_peer_id":"p","task_id":"t","from_ref":null,"from_ref":null})",
       "duplicate field `from_ref`"},
      {R"({"type":"read_peer_task_graph","request_id":"r","target_peer_id":"p","task_id":"t","from_ref":null})",
       R"({"type":"read_peer_task_graph","request_id":"r","target_peer_id":"p","task_id":"t"})"},
      // The first failing member in the line wins over a missing field.
      {R"({"type":"observe_peer_session","session_id":1,"request_id":2})", "invalid type: integer `1`, expected a string"},
      // Null payloads: a value for the commit, none for the finalization.
      {R"({"type":"prepare_transfer_commit","request_id":"r","transfer_id":"t","payload":null})",
       R"({"type":"prepare_transfer_commit","request_id":"r","transfer_id":"t","payload":null})"},
      {R"({"type":"prepare_transfer_commit","request_id":"r","transfer_id":"t","payload":{"b":1,"a":2,"a":3}})",
       R"({"type":"prepare_transfer_commit","request_id":"r","transfer_id":"t","payload":{"a":3,"b":1}})"},
      {R"({"type":"complete_outgoing_transfer_finalization","request_id":"r","transfer_id":"t","payload":null,"finalized_cleanly":false})",
       R"({"type":"complete_outgoing_transfer_finalization","request_id":"r","transfer_id":"t","finalized_cleanly":false})"},
      {R"({"type":"set_task_snapshot","request_id":"r","snapshot":{"b":[1,-2,2.5],"a":null}})",
       R"({"type":"set_task_snapshot","request_id":"r","snapshot":{"a":null,"b":[1,-2,2.5]}})"},
  });
}

TEST(ControlRequestFields, Transport) {
  const auto preflight = [](const std::string& transport) {
    return R"({"type":"prepare_transfer_preflight","request_id":"r","source_task_id":"s","target_peer_id":"p","transport":)" +
           transport + "}";
  };
  const auto written = [](const char* name) {
    return std::string(R"({"type":"prepare_transfer_preflight","request_id":"r","source_task_id":"s","target_peer_id":"p","transport":")") +
           name + "\"}";
  };
  check({
      {preflight(R"("lan")"), written("lan")},
      {preflight(R"({"cloud":null})"), written("cloud")},
      {preflight(R"({"lan":{}})"), written("lan")},
      {preflight(R"("LAN")"), "unknown variant `LAN`, expected one of `auto`, `lan`, `cloud`"},
      {preflight("null"), "invalid type: null, expected string or map"},
      {preflight("2"), "invalid type: integer `2`, expected string or map"},
      {preflight("{}"), "invalid value: map, expected map with a single key"},
      {preflight(R"({"lan":null,"cloud":null})"), "invalid value: map, expected map with a single key"},
      {preflight(R"({"lan":1})"), "invalid type: integer `1`, expected unit"},
      {preflight(R"({"lan":{"x":1}})"), "invalid type: map, expected unit"},
  });
}

TEST(ControlRequestFields, ExternalPeerAndCompanionEvent) {
  const auto upsert = [](const std::string& peer) {
    return R"({"type":"upsert_external_peer","request_id":"r","peer":)" + peer + "}";
  };
  const std::string good_peer =
      R"({"peer_id":"p","display_name":"n","endpoint":"e","public_key":"k","protocol_version":1,"accepting_transfers":true})";
  const auto peer_with = [&](const std::string& key, const std::string& value) {
    std::string p = good_peer;
    const std::size_t at = p.find("\"" + key + "\":");
    const std::size_t colon = p.find(':', at);
    const std::size_t end = p.find_first_of(",}", colon);
    return p.replace(colon + 1, end - colon - 1, value);
  };
  const auto send = [](const std::string& event) {
    return R"({"type":"send_peer_companion_event","request_id":"r","target_peer_id":"p","task_id":"t","session_id":"s","revision":"1","generation":"2","event":)" +
           event + "}";
  };
  check({
      {upsert(R"("x")"), R"(invalid type: string "x", expected struct ExternalPeer)"},
      {upsert("null"), "invalid type: null, expected struct ExternalPeer"},
      {upsert(peer_with("protocol_version", "-1")), "invalid value: integer `-1`, expected u32"},
      {upsert(peer_with("protocol_version", "4294967296")), "invalid value: integer `4294967296`, expected u32"},
      {upsert(peer_with("protocol_version", "1.0")), "invalid type: floating point `1.0`, expected u32"},
      {upsert(peer_with("accepting_transfers", R"("true")")), R"(invalid type: string "true", expected a boolean)"},
      {upsert(R"({"peer_id":"p","display_name":"n","endpoint":"e","public_key":"k","protocol_version":1})"),
       "missing field `accepting_transfers`"},
      {upsert(R"(["p","n","e","k",1])"), "invalid length 5, expected struct ExternalPeer with 6 elements"},
      {upsert(R"(["p","n","e","k",1,true,0])"), "invalid length 7, expected 6 elements in sequence"},
      {R"({"type":"upsert_external_peer","peer":)" + good_peer + "}", "missing field `request_id`"},
      {send("null"), "invalid type: null, expected struct CompanionEvent"},
      {send(R"({"event_id":"e","type":"click","choice":"c","text":"t","timestamp":5})"),
       R"({"type":"send_peer_companion_event","request_id":"r","target_peer_id":"p","task_id":"t","session_id":"s","revision":"1","generation":"2","event":{"session_id":"","revision":"","event_id":"e","type":"click","choice":"c","text":"t","id":null,"timestamp":5}})"},
      {send(R"({"event_id":"e","type":"click","choice":"c","timestamp":5})"), "missing field `text`"},
      {send(R"({"event_id":"e","type":"click","choice":"c","text":"t","timestamp":1.0})"),
       "invalid type: floating point `1.0`, expected u64"},
      {send(R"({"event_id":"e","type":"click","choice":"c","text":"t","timestamp":-1})"),
       "invalid value: integer `-1`, expected u64"},
      {send(R"({"session_id":null,"event_id":"e","type":"click","choice":"c","text":"t","timestamp":1})"),
       "invalid type: null, expected a string"},
      {send(R"(["s","v","e","click","c","t",null])"), "invalid length 7, expected struct CompanionEvent with 8 elements"},
      {send("[]"), "invalid length 2, expected struct CompanionEvent with 8 elements"},
      {send(R"(["s","v","e","click","c","t",null,1,2])"), "invalid length 9, expected 8 elements in sequence"},
      {send(R"(["s","v","e","click","c","t","i",1])"),
       R"({"type":"send_peer_companion_event","request_id":"r","target_peer_id":"p","task_id":"t","session_id":"s","revision":"1","generation":"2","event":{"session_id":"s","revision":"v","event_id":"e","type":"click","choice":"c","text":"t","id":"i","timestamp":1}})"},
  });
}

TEST(ControlRequestErrors, AnswerCarriesTheExtractedRequestId) {
  const std::string line = R"({"request_id":"ab"})";
  auto r = parse_control_request(line);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(control_response_to_json(error_response(extract_request_id(line), r.error().text())),
            R"({"type":"error","request_id":"ab","message":"missing field `type` at line 1 column 19"})");
}

TEST(ControlRequestKinds, TagsAndRequestIds) {
  auto r = parse_control_request(R"(["finalize_outgoing_transfer_v2","r9","t","s"])");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(tag_of(*r), "finalize_outgoing_transfer_v2");
  EXPECT_EQ(request_id_of(*r), "r9");
  EXPECT_EQ(std::variant_size_v<ControlRequest::Variant>, kControlRequestKinds);
}

}  // namespace
}  // namespace orvel::transfer_protocol
