#include "task-transfer/protocol/control_response.h"

#include <gtest/gtest.h>

namespace orvel::transfer_protocol {
namespace {

PeerListEntry entry() { return PeerListEntry{false, "p", "Desk", "127.0.0.1:4455", 0, "k", 4294967295u, true, true}; }
constexpr const char* kEntryText =
    R"({"lan_discovered":false,"peer_id":"p","display_name":"Desk","endpoint":"127.0.0.1:4455","pid":0,"public_key":"k","protocol_version":4294967295,"accepting_transfers":true,"trusted":true})";

TEST(ControlResponses, WrittenForms) {
  using R = ControlResponse;
  const std::string entry_text = kEntryText;
  const std::pair<R, std::string> cases[] = {
      {R{R::PrepareTransferCommit{"r", "t", false, std::nullopt}},
       R"({"type":"prepare_transfer_commit","request_id":"r","transfer_id":"t","admitted":false})"},
      {R{R::PrepareTransferCommit{"r", "t", false, "busy"}},
       R"({"type":"prepare_transfer_commit","request_id":"r","transfer_id":"t","admitted":false,"refusal_reason":"busy"})"},
      {R{R::ListPeerTaskSnapshots{"r", {}, {}}}, R"({"type":"list_peer_task_snapshots","request_id":"r","snapshots":[]})"},
      {R{R::ListPeerTaskSnapshots{"r", {{"p", "n", json::Value()}}, {{"q", "m", "gone"}}}},
       R"({"type":"list_peer_task_snapshots","request_id":"r","snapshots":[{"peer_id":"p","display_name":"n","snapshot":null}],"issues":[{"peer_id":"q","display_name":"m","message":"gone"}]})"},
      {R{R::ListPeers{"r", {}}}, R"({"type":"list_peers","request_id":"r","peers":[]})"},
      {R{R::ListPeers{"r", {entry()}}}, R"({"type":"list_peers","request_id":"r","peers":[)" + entry_text + "]}"},
      {R{R::StartPairing{"r", entry(), "123456"}},
       R"({"type":"start_pairing","request_id":"r","peer":)" + entry_text + R"(,"verification_code":"123456"})"},
      {R{R::GetLocalIdentity{"r", "p", "n", "k", 5, true, std::nullopt}},
       R"({"type":"get_local_identity","request_id":"r","peer_id":"p","display_name":"n","public_key":"k","protocol_version":5,"accepting_transfers":true})"},
      {R{R::GetLocalIdentity{"r", "p", "n", "k", 65535, false, "transfer-v2-reconciliation-v1"}},
       R"({"type":"get_local_identity","request_id":"r","peer_id":"p","display_name":"n","public_key":"k","protocol_version":65535,"accepting_transfers":false,"transfer_protocol":"transfer-v2-reconciliation-v1"})"},
      {R{R::ClosePeerTask{"r"}}, R"({"type":"close_peer_task","request_id":"r"})"},
      {R{R::ReportTaskPullRefusal{"r"}}, R"({"type":"report_task_pull_refusal","request_id":"r"})"},
      {R{R::ReadPeerTaskDirectory{"r", json::Value::parse(R"({"b":1,"a":[true]})").value()}},
       R"({"type":"read_peer_task_directory","request_id":"r","listing":{"a":[true],"b":1}})"},
      {R{R::ReadPeerTaskTerminalArchive{"r", json::Value()}}, R"({"type":"read_peer_task_terminal_archive","request_id":"r","archive":null})"},
      {R{R::ReadPeerTaskFile{"r", "a/b", "x\ty"}}, R"({"type":"read_peer_task_file","request_id":"r","path":"a/b","content":"x\ty"})"},
      {R{R::FetchTransferArtifact{"r", "t", "a", "/tmp/x"}},
       R"({"type":"fetch_transfer_artifact","request_id":"r","transfer_id":"t","artifact_id":"a","path":"/tmp/x"})"},
      {R{R::PrepareTransferPreflight{"r", "t", "s", true}},
       R"({"type":"prepare_transfer_preflight","request_id":"r","transfer_id":"t","source_peer_id":"s","target_has_repo":true})"},
      {R{R::FinalizeOutgoingTransfer{"r", "t", json::Value(2.5), true}},
       R"({"type":"finalize_outgoing_transfer_v2","request_id":"r","transfer_id":"t","payload":2.5,"finalized_cleanly":true})"},
      {R{R::MarkImportAckCompleted{"r", "t"}}, R"({"type":"mark_import_ack_completed","request_id":"r","transfer_id":"t"})"},
      {R{R::RejectPairing{"r", "q"}}, R"({"type":"reject_pairing","request_id":"r","pairing_request_id":"q"})"},
      {R{R::RequestTaskPull{"r", "q"}}, R"({"type":"request_task_pull","request_id":"r","pull_request_id":"q"})"},
      {error_response("", "too many transfer controls are already in flight"),
       R"({"type":"error","request_id":"","message":"too many transfer controls are already in flight"})"},
  };
  for (const auto& [response, text] : cases) {
    EXPECT_EQ(control_response_to_json(response), text);
    auto back = parse_control_response(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().text();
    EXPECT_EQ(*back, response) << text;
  }
  EXPECT_EQ(std::variant_size_v<ControlResponse::Variant>, kControlResponseKinds);
}

}  // namespace
}  // namespace orvel::transfer_protocol
