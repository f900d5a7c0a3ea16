#include "task-transfer/protocol/artifacts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "task-transfer/protocol/reading.h"

namespace orvel::transfer_protocol {
namespace {

template <class T, class Read>
std::string read_result(Read read, std::string_view text) {
  auto r = read(text);
  return r ? json::to_string(*r) : r.error().text();
}

TEST(ArtifactRecords, StrictReadersFromText) {
  const auto answer = [](std::string_view t) { return read_result<ArtifactFetchWireResponse>(&read_artifact_fetch_response, t); };
  const auto streamed = [](std::string_view t) {
    return read_result<StreamedArtifactMetadata>(&read_streamed_artifact_metadata, t);
  };
  const auto legacy = [](std::string_view t) { return read_result<LegacyArtifactMetadata>(&read_legacy_artifact_metadata, t); };

  EXPECT_EQ(answer(R"({"type":"error"})"), "missing field `request_id` at line 1 column 16");
  EXPECT_EQ(answer(R"(["error","r"])"), R"({"type":"error","request_id":"r"})");
  EXPECT_EQ(answer(R"({"type":"error","request_id":"r","message":"m","extra":1})"),
            "unknown field `extra`, expected one of `type`, `request_id`, `transfer_id`, `sealed_payload`, `stream_header`, "
            "`message` at line 1 column 54");
  // A refused key is placed just after its closing quote, whatever blanks follow it.
  EXPECT_EQ(answer(R"({"type":"error","request_id":"r","message":"m","extra" :1})"),
            "unknown field `extra`, expected one of `type`, `request_id`, `transfer_id`, `sealed_payload`, `stream_header`, "
            "`message` at line 1 column 54");
  EXPECT_EQ(answer("{\"type\":\"TYPE\",\n  \"type\"\n  : \"TYPE\"}"), "duplicate field `type` at line 2 column 8");
  EXPECT_EQ(answer(R"({"type":"f","request_id":"r","stream_header":{"version":1,"x")" "\t:1}}"),
            "unknown field `x`, expected one of `version`, `ephemeral_public_key`, `nonce_prefix_b64` at line 1 column 61");
  EXPECT_EQ(streamed(R"({"artifact_id":"a","filename":"f","x"  :1})"),
            "unknown field `x`, expected one of `request_id`, `transfer_id`, `artifact_id`, `artifact_framing`, `filename`, "
            "`plaintext_size` at line 1 column 37");
  EXPECT_EQ(legacy("{\"filename\":\"f\",\r\n\"filename\"\t:\"g\"}"), "duplicate field `filename` at line 2 column 10");
  EXPECT_EQ(answer(R"({"type":"fetch_transfer_artifact","request_id":"r","transfer_id":"t","sealed_payload":"s","stream_header":null})"),
            R"({"type":"fetch_transfer_artifact","request_id":"r","transfer_id":"t","sealed_payload":"s"})");
  EXPECT_EQ(answer(R"({"type":"fetch_transfer_artifact","request_id":"r","stream_header":{"version":1,"ephemeral_public_key":"k","nonce_prefix_b64":"n","x":1}})"),
            "unknown field `x`, expected one of `version`, `ephemeral_public_key`, `nonce_prefix_b64` at line 1 column 133");
  EXPECT_EQ(answer(R"({"type":"f","request_id":"r","stream_header":{"version":1,"ephemeral_public_key":"k"}})"),
            "missing field `nonce_prefix_b64` at line 1 column 85");
  EXPECT_EQ(answer(R"({"type":"f","request_id":"r","stream_header":{"version":4294967296,"ephemeral_public_key":"k","nonce_prefix_b64":"n"}})"),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 66");
  EXPECT_EQ(answer(R"(["f","r",null,null,null,null,1])"), "trailing characters at line 1 column 30");
  EXPECT_EQ(answer(R"(["f","r",null,null,null,null,])"), "trailing comma at line 1 column 30");
  EXPECT_EQ(answer("5"), "invalid type: integer `5`, expected struct ArtifactFetchWireResponse at line 1 column 1");

  EXPECT_EQ(streamed(R"({"artifact_id":"a","filename":"f","plaintext_size":5})"), R"({"request_id":null,"transfer_id":null,"artifact_id":"a","artifact_framing":null,"filename":"f","plaintext_size":5})");
  EXPECT_EQ(streamed(R"({"artifact_id":"a","filename":"f","plaintext_size":-1})"), "invalid value: integer `-1`, expected u64 at line 1 column 53");
  EXPECT_EQ(streamed(R"({"artifact_id":"a","filename":"f","plaintext_size":1.5})"), "invalid type: floating point `1.5`, expected u64 at line 1 column 54");
  EXPECT_EQ(streamed(R"({"artifact_id":"a","filename":"f"})"), "missing field `plaintext_size` at line 1 column 34");
  EXPECT_EQ(streamed("[]"), "invalid length 2, expected struct StreamedArtifactMetadata with 6 elements at line 1 column 2");
  EXPECT_EQ(streamed(R"({"artifact_id":"a","artifact_framing":"\u0073treamed_v3","filename":"f","plaintext_size":1})"),
            R"(invalid type: string "streamed_v3", expected a borrowed string at line 1 column 56)");
  EXPECT_EQ(legacy(R"({"artifact_id":"a","filename":"f","payload_b64":"QQ\u003d"})"),
            R"(invalid type: string "QQ=", expected a borrowed string at line 1 column 58)");
  EXPECT_EQ(legacy(R"(["r","t","a","legacy_sealed_v1","f","QQ"])"),
            R"({"request_id":"r","transfer_id":"t","artifact_id":"a","artifact_framing":"legacy_sealed_v1","filename":"f","payload_b64":"QQ"})");
  EXPECT_EQ(legacy_artifact_answer_line("r", "t", "{\"version\":1}"),
            R"({"type":"fetch_transfer_artifact","request_id":"r","transfer_id":"t","sealed_payload":"{\"version\":1}"})");
}

TEST(ArtifactRecords, TheFetchingNodesChecksInOrder) {
  const ArtifactFetch streamed{"peer-a", "r", "t", "a", ArtifactFraming::StreamedV3};
  const auto check = [&](std::string_view line) {
    auto r = check_artifact_fetch_answer(streamed, line);
    return r ? std::string("taken") : r.error();
  };
  EXPECT_EQ(check("{"), "peer peer-a returned an invalid artifact response: EOF while parsing an object at line 1 column 1");
  EXPECT_EQ(check(R"(["error","r"])"), "artifact error response missing message");
  EXPECT_EQ(check(R"({"type":"error","request_id":"r","transfer_id":"t","message":"m"})"), "artifact error response included fetch-only fields");
  EXPECT_EQ(check(R"({"type":"error","request_id":"r","message":"no such artifact"})"), "no such artifact");
  EXPECT_EQ(check(R"({"type":"error","request_id":"r","message":")" + std::string(65537, 'm') + "\"}"),
            "artifact error response message exceeds maximum size");
  EXPECT_EQ(check(R"({"type":"close_task","request_id":"r"})"), "unexpected response while fetching transfer artifact");
  EXPECT_EQ(check(R"({"type":"fetch_transfer_artifact","request_id":"r","message":"m"})"), "artifact fetch response included error-only fields");
  EXPECT_EQ(check(R"({"type":"fetch_transfer_artifact","request_id":"q","transfer_id":"t","sealed_payload":"s"})"),
            "mismatched request id in artifact fetch response");
  EXPECT_EQ(check(R"({"type":"fetch_transfer_artifact","request_id":"r"})"), "artifact fetch response missing transfer_id");
  EXPECT_EQ(check(R"({"type":"fetch_transfer_artifact","request_id":"r","transfer_id":"u"})"), "mismatched transfer id in artifact fetch response");
  EXPECT_EQ(check(R"({"type":"fetch_transfer_artifact","request_id":"r","transfer_id":"t"})"), "artifact fetch response missing sealed_payload");
  EXPECT_EQ(check(R"({"type":"fetch_transfer_artifact","request_id":"r","transfer_id":"t","sealed_payload":"s"})"), "taken");

  ArtifactFetchWireResponse with_header{"fetch_transfer_artifact", "r", "t", "s", BorrowedStreamHeader{1, "k", "n"}, std::nullopt};
  ArtifactFetchWireResponse without_header{"fetch_transfer_artifact", "r", "t", "s", std::nullopt, std::nullopt};
  const auto metadata = [](std::optional<std::string> rid, std::optional<std::string> framing, std::string artifact = "a",
                           std::string filename = "f") {
    return StreamedArtifactMetadata{std::move(rid), std::nullopt, std::move(artifact), std::move(framing), std::move(filename), 1};
  };
  EXPECT_TRUE(check_streamed_metadata(streamed, metadata(std::nullopt, std::nullopt), with_header).has_value());
  EXPECT_EQ(check_streamed_metadata(streamed, metadata("q", std::nullopt), with_header).error(),
            "artifact response authenticated request id does not match request");
  EXPECT_EQ(check_streamed_metadata(streamed, metadata(std::nullopt, std::nullopt, "b"), with_header).error(),
            "mismatched artifact id in artifact fetch response");
  EXPECT_EQ(check_streamed_metadata(streamed, metadata(std::nullopt, "Streamed_v3"), with_header).error(),
            "unsupported artifact framing Streamed_v3");
  EXPECT_EQ(check_streamed_metadata(streamed, metadata(std::nullopt, "legacy_sealed_v1"), with_header).error(),
            "artifact response authenticated framing does not match requested streamed_v3");
  EXPECT_EQ(check_streamed_metadata(streamed, metadata(std::nullopt, std::nullopt, "a", std::string(256, 'f')), with_header).error(),
            "artifact filename exceeds maximum size");
  EXPECT_EQ(check_streamed_metadata(streamed, metadata(std::nullopt, "streamed_v3"), without_header).error(),
            "peer peer-a omitted negotiated streamed artifact framing");
  const ArtifactFetch legacy{"peer-a", "r", "t", "a", ArtifactFraming::LegacySealedV1};
  EXPECT_EQ(check_legacy_metadata(legacy, LegacyArtifactMetadata{"r", "t", "a", "legacy_sealed_v1", "f", "QQ"}, with_header).error(),
            "peer peer-a selected streamed artifact framing for a legacy request");
  EXPECT_TRUE(check_legacy_metadata(legacy, LegacyArtifactMetadata{"r", "t", "a", std::nullopt, "f", "QQ"}, without_header).has_value());
}

TEST(ArtifactRecords, TheLegacyPayloadAsWrittenAndAsRead) {
  // Written into one buffer, the text the record writer gives for it.
  const std::vector<std::uint8_t> file{0xfb, 0xff, 0x00, 0x41};
  EXPECT_EQ(legacy_artifact_metadata_text("r\"1", "t", "a", "na\u00efve", file),
            compact_text(LegacyArtifactMetadata{"r\"1", "t", "a", "legacy_sealed_v1", "na\u00efve", "-_8AQQ"}));
  EXPECT_EQ(legacy_artifact_metadata_text("r", "t", "a", "f", {}),
            R"({"request_id":"r","transfer_id":"t","artifact_id":"a","artifact_framing":"legacy_sealed_v1","filename":"f","payload_b64":""})");

  const auto decode = [](std::string_view b64, std::uint64_t max, std::uint64_t retained = 0) {
    auto r = decode_legacy_artifact_payload(b64, max, retained);
    return r ? std::string(r->begin(), r->end()) : r.error();
  };
  EXPECT_EQ(decode("", 10), "");
  EXPECT_EQ(decode("QUJDRA", 10), "ABCD");
  EXPECT_EQ(decode("QUJDR", 10), "invalid artifact payload: invalid unpadded base64 length");
  EXPECT_EQ(decode("QUJDRA", 3), "transfer artifact exceeds maximum size of 3 bytes");
  EXPECT_EQ(decode("QUJD+A", 10).substr(0, 26), "invalid artifact payload: ");
  EXPECT_EQ(decode("QUJDRA", 10, 1'072'693'245), "legacy artifact retained allocations exceed the 1072693248-byte memory budget");
  EXPECT_EQ(decode("QUJDRA", 10, UINT64_MAX - 1), "legacy artifact retained allocation size overflow");
}

}  // namespace
}  // namespace orvel::transfer_protocol
