#include "task-transfer/protocol/stored.h"

#include <gtest/gtest.h>

#include "task-transfer/protocol/peers.h"
#include "task-transfer/protocol/sealed.h"

namespace orvel::transfer_protocol {
namespace {

template <class R>
std::string read_error(std::string_view text) {
  auto r = read_record_file<R>(text);
  return r ? std::string("read") : r.error().text();
}

TEST(StoredRecords, IncomingReservationArrayIsWrittenPretty) {
  auto r = read_record_file<StoredIncomingTransferReservation>(R"(["a","p","t",null,5,false])");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(record_file_text(*r),
            "{\n"
            "  \"transfer_id\": \"a\",\n"
            "  \"source_peer_id\": \"p\",\n"
            "  \"source_task_id\": \"t\",\n"
            "  \"transport\": null,\n"
            "  \"created_at_unix_ms\": 5,\n"
            "  \"committed\": false,\n"
            "  \"event\": null,\n"
            "  \"event_recorded\": false,\n"
            "  \"refused_reason\": null\n"
            "}");
}

TEST(StoredRecords, NestedRecordsAreIndentedAtTheirDepth) {
  StoredIncomingTransferReservation r{"a", "p", "t", TransferTransport::Lan, 5, true,
                                      IncomingTransferEvent{"a", "p", "t", std::nullopt,
                                                            json::Value::parse(R"({"b":[1,{}],"a":"x"})").value()},
                                      true, "no"};
  const std::string text = record_file_text(r);
  EXPECT_EQ(text,
            "{\n"
            "  \"transfer_id\": \"a\",\n"
            "  \"source_peer_id\": \"p\",\n"
            "  \"source_task_id\": \"t\",\n"
            "  \"transport\": \"lan\",\n"
            "  \"created_at_unix_ms\": 5,\n"
            "  \"committed\": true,\n"
            "  \"event\": {\n"
            "    \"transfer_id\": \"a\",\n"
            "    \"source_peer_id\": \"p\",\n"
            "    \"source_task_id\": \"t\",\n"
            "    \"source_name\": null,\n"
            "    \"payload\": {\n"
            "      \"a\": \"x\",\n"
            "      \"b\": [\n"
            "        1,\n"
            "        {}\n"
            "      ]\n"
            "    }\n"
            "  },\n"
            "  \"event_recorded\": true,\n"
            "  \"refused_reason\": \"no\"\n"
            "}");
  EXPECT_EQ(read_record_file<StoredIncomingTransferReservation>(text).value(), r);

  StoredImportCommitReceipt receipt{"t", "p", PeerRegistryEntry{"p", "n", "127.0.0.1:1", 7, "k", 5, true},
                                    std::nullopt, "s", "d", std::nullopt, std::nullopt, 9, false};
  const std::string receipt_text = record_file_text(receipt);
  EXPECT_NE(receipt_text.find("  \"target_peer\": {\n    \"peer_id\": \"p\",\n"), std::string::npos) << receipt_text;
  EXPECT_NE(receipt_text.find("    \"accepting_transfers\": true\n  },\n  \"transport\": null,"), std::string::npos)
      << receipt_text;
  EXPECT_EQ(read_record_file<StoredImportCommitReceipt>(receipt_text).value(), receipt);
}

// The nonces of the payloads an incoming reservation took come after every
// member of its table, by name only: a file without them reads as before, and
// the array form is unchanged.
TEST(StoredRecords, IncomingReservationPayloadNoncesComeLastByNameOnly) {
  StoredIncomingTransferReservation r;
  r.transfer_id = "a";
  r.source_peer_id = "p";
  r.source_task_id = "t";
  r.payload_nonces = std::vector<std::string>{"n1", "n2"};
  const std::string text = record_file_text(r);
  EXPECT_TRUE(text.ends_with("  \"refused_reason\": null,\n"
                             "  \"payload_nonces\": [\n"
                             "    \"n1\",\n"
                             "    \"n2\"\n"
                             "  ]\n"
                             "}"))
      << text;
  EXPECT_EQ(read_record_file<StoredIncomingTransferReservation>(text).value(), r);
  EXPECT_EQ(read_error<StoredIncomingTransferReservation>(R"(["a","p","t",null,5,false,null,false,null,["n1"]])"),
            "trailing characters at line 1 column 43");
}

TEST(StoredRecords, ReadingRules) {
  const std::string receipt =
      R"({"transfer_id":"t","target_peer_id":"p","source_task_id":"s","destination_local_task_id":"d","created_at_unix_ms":1,"applied":false})";
  EXPECT_EQ(read_error<StoredImportCommitReceipt>(receipt), "read");
  EXPECT_EQ(read_error<StoredImportCommitReceipt>(
                R"({"transfer_id":"t","target_peer_id":"p","source_task_id":"s","destination_local_task_id":"d","created_at_unix_ms":1})"),
            "missing field `applied` at line 1 column 116");
  EXPECT_EQ(read_error<StoredImportCommitReceipt>(R"(["t","p",null,null,"s","d",null,null,1])"),
            "invalid length 9, expected struct StoredImportCommitReceipt with 10 elements at line 1 column 39");
  EXPECT_EQ(read_error<StoredImportCommitReceipt>(R"(["t","p",null,null,"s","d"])"),
            "invalid length 8, expected struct StoredImportCommitReceipt with 10 elements at line 1 column 27");
  EXPECT_EQ(read_error<StoredImportCommitReceipt>(R"(["t","p",null,null,"s","d",null,null,1,true,1])"),
            "trailing characters at line 1 column 45");
  EXPECT_EQ(read_error<StoredOutgoingTransferReservation>(
                R"({"transfer_id":"t","target_peer_id":"p","source_task_id":"s","created_at_unix_ms":-1})"),
            "invalid value: integer `-1`, expected u64 at line 1 column 84");
  EXPECT_EQ(read_error<StoredIncomingTransferReservation>(
                R"({"transfer_id":"t","source_peer_id":"p","source_task_id":"s","created_at_unix_ms":1,"committed":false,"transport":"bus"})"),
            "unknown variant `bus`, expected one of `auto`, `lan`, `cloud` at line 1 column 119");
  EXPECT_EQ(read_error<StoredIncomingTransferReservation>(
                R"({"transfer_id":"t","source_peer_id":"p","source_task_id":"s","created_at_unix_ms":1})"),
            "missing field `committed` at line 1 column 84");
  EXPECT_EQ(read_error<StoredIdentity>("[]"), "invalid length 0, expected struct StoredIdentity with 1 element at line 1 column 2");
  EXPECT_EQ(read_error<StoredIdentity>("5"), "invalid type: integer `5`, expected struct StoredIdentity at line 1 column 1");
  EXPECT_EQ(read_error<StoredIdentity>(R"( {"secret_key":"k","secret_key":"k"} )"), "duplicate field `secret_key` at line 1 column 31");
  EXPECT_EQ(read_error<StoredIdentity>(R"({"secret_key":"k"} x)"), "trailing characters at line 1 column 20");
  EXPECT_EQ(read_error<StoredIdentity>(" \n{\"secret_key\":\"k\",\"note\":[1]}\n"), "read");
  EXPECT_EQ(read_error<IncomingTransferEvent>(R"(["t","p","s"])"),
            "invalid length 3, expected struct IncomingTransferEvent with 5 elements at line 1 column 13");
  EXPECT_EQ(read_error<IncomingTransferEvent>(R"({"transfer_id":"t","source_peer_id":"p","source_task_id":"s"})"),
            "missing field `payload` at line 1 column 61");
  EXPECT_EQ(read_error<StoredAuthenticatedPeerRequest>(R"({"replay_key":"a\nb\nc","expires_at_unix_ms":1.5})"),
            "invalid type: floating point `1.5`, expected u64 at line 1 column 48");
}

TEST(StoredRecords, TransportInAFileTakesOnlyNullAsTheMemberValue) {
  const auto reservation = [](const std::string& transport) {
    return R"({"transfer_id":"t","source_peer_id":"p","source_task_id":"s","created_at_unix_ms":1,"committed":false,"transport":)" +
           transport + "}";
  };
  auto cloud = read_record_file<StoredIncomingTransferReservation>(reservation(R"({"cloud":null})"));
  ASSERT_TRUE(cloud.has_value()) << cloud.error().text();
  EXPECT_EQ(cloud->transport, TransferTransport::Cloud);
  EXPECT_NE(record_file_text(*cloud).find("\"transport\": \"cloud\""), std::string::npos);
  EXPECT_EQ(read_error<StoredIncomingTransferReservation>(reservation(R"({"cloud":{}})")),
            "invalid type: map, expected unit at line 1 column 123");
  EXPECT_EQ(read_error<StoredIncomingTransferReservation>(reservation("2")), "expected value at line 1 column 115");
  EXPECT_EQ(read_error<StoredIncomingTransferReservation>(reservation("nul")), "expected ident at line 1 column 118");
  EXPECT_EQ(read_error<StoredIncomingTransferReservation>(reservation(R"({"cloud":null,"lan":null})")),
            "expected value at line 1 column 127");
}

TEST(StoredRecords, UnknownMembersAreDroppedAndAbsentValuesWrittenAsNull) {
  auto r = read_record_file<StoredImportCommitReceipt>(
      R"({"note":"x","transfer_id":"t","target_peer_id":"p","target_peer":null,"transport":null,"source_task_id":"s","destination_local_task_id":"d","created_at_unix_ms":1,"applied":true})");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  const std::string text = record_file_text(*r);
  EXPECT_EQ(text.find("note"), std::string::npos);
  for (const char* key : {"target_peer", "transport", "content_commitment", "destination_repo_id"}) {
    EXPECT_NE(text.find(std::string("\"") + key + "\": null"), std::string::npos) << key;
  }
}

TEST(StoredRecords, HexEncoding) {
  EXPECT_EQ(hex_encode_lower(std::vector<std::uint8_t>{0, 15, 160, 255}), "000fa0ff");
  EXPECT_EQ(hex_encode_lower({}), "");
}

TEST(PeerRecords, RegistryEntriesAndTrustedPeers) {
  const std::string entry =
      R"({"peer_id":"p","display_name":"n","endpoint":"127.0.0.1:9","pid":12,"public_key":"k","protocol_version":5,"accepting_transfers":true,"host":"x"})";
  auto e = read_record_file<PeerRegistryEntry>(entry);
  ASSERT_TRUE(e.has_value()) << e.error().text();
  EXPECT_EQ(record_file_text(*e),
            "{\n  \"peer_id\": \"p\",\n  \"display_name\": \"n\",\n  \"endpoint\": \"127.0.0.1:9\",\n  \"pid\": 12,\n"
            "  \"public_key\": \"k\",\n  \"protocol_version\": 5,\n  \"accepting_transfers\": true\n}");
  EXPECT_EQ(read_error<PeerRegistryEntry>(R"({"peer_id":"p","display_name":"n","endpoint":"e","pid":-1})"),
            "invalid value: integer `-1`, expected u32 at line 1 column 57");
  EXPECT_EQ(read_error<PeerRegistryEntry>(
                R"({"peer_id":"p","display_name":"n","endpoint":"e","pid":1,"public_key":"k","protocol_version":5})"),
            "missing field `accepting_transfers` at line 1 column 95");

  auto none = read_trusted_peers("[]");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(trusted_peers_text({}), "[]");
  auto object = read_trusted_peers("{}");
  ASSERT_FALSE(object.has_value());
  EXPECT_EQ(object.error().text(), "invalid type: map, expected a sequence at line 1 column 0");

  auto peers = read_trusted_peers(R"([{"peer_id":"p","display_name":"n","public_key":"k","capabilities_json":"not json","paired_at":"whenever"}])");
  ASSERT_TRUE(peers.has_value()) << peers.error().text();
  EXPECT_EQ(trusted_peers_text(*peers),
            "[\n  {\n    \"peer_id\": \"p\",\n    \"display_name\": \"n\",\n    \"public_key\": \"k\",\n"
            "    \"capabilities_json\": \"not json\",\n    \"paired_at\": \"whenever\",\n    \"last_seen_at\": null,\n"
            "    \"revoked_at\": null\n  }\n]");
}

TEST(SealedRecords, EnvelopeIsStrictAndHeaderLenient) {
  const std::string good = R"({"version":1,"ephemeral_public_key":"K","nonce_b64":"N","ciphertext_b64":"C"})";
  auto env = read_sealed_envelope(good);
  ASSERT_TRUE(env.has_value()) << env.error().text();
  EXPECT_EQ(env->ephemeral_public_key, "K");
  EXPECT_EQ(env->ciphertext_b64.data(), good.data() + good.find("\"C\"") + 1);  // a view into the text
  EXPECT_EQ(sealed_envelope_text(*env), good);
  EXPECT_TRUE(read_sealed_envelope(R"({"ciphertext_b64":"","nonce_b64":"N","ephemeral_public_key":"K","version":2})").has_value());

  const auto error = [](std::string_view text) {
    auto r = read_sealed_envelope(text);
    return r ? std::string("read") : r.error().text();
  };
  EXPECT_EQ(error(R"({"version":1,"ephemeral_public_key":"K","nonce_b64":"N","ciphertext_b64":"C","extra":0})"),
            "unknown field `extra`, expected one of `version`, `ephemeral_public_key`, `nonce_b64`, `ciphertext_b64` "
            "at line 1 column 84");
  EXPECT_EQ(error(R"({"version":"1","ephemeral_public_key":"K","nonce_b64":"N","ciphertext_b64":"C"})"),
            R"(invalid type: string "1", expected u32 at line 1 column 14)");
  EXPECT_EQ(error(R"({"version":1,"ephemeral_public_key":"K","nonce_b64":"a\/b","ciphertext_b64":"C"})"),
            R"(invalid type: string "a/b", expected a borrowed string at line 1 column 58)");
  EXPECT_EQ(error(R"({"version":1,"ephemeral_public_key":"K","nonce_b64":"N"})"), "missing field `ciphertext_b64` at line 1 column 56");
  EXPECT_EQ(error(R"([1,"K","N"])"), "invalid length 3, expected struct BorrowedSealedJsonEnvelope with 4 elements at line 1 column 11");
}

}  // namespace
}  // namespace orvel::transfer_protocol
