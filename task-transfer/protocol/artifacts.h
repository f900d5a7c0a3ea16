#pragma once

// The records of an artifact fetch: the answer line in both framings as the
// fetching node reads it, the stream header, the two metadata records that
// travel sealed inside the answer, and the checks the fetching node makes of
// them against its request. All four readers read straight from the text,
// refuse unknown keys and give every error its position.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>
#include <string>
#include <string_view>

#include "json/json.h"
#include "json/record.h"
#include "task-transfer/protocol/common.h"

namespace orvel::transfer_protocol {

enum class ArtifactFraming : std::uint8_t { LegacySealedV1, StreamedV3 };
inline constexpr std::string_view kArtifactFramingNames[] = {"legacy_sealed_v1", "streamed_v3"};
inline std::string_view framing_name(ArtifactFraming f) { return kArtifactFramingNames[std::size_t(f)]; }
// Exact names only: "unsupported artifact framing {}".
std::expected<ArtifactFraming, std::string> parse_artifact_framing(std::string_view name);

// The stream header inside an answer, read strictly.
struct BorrowedStreamHeader {
  static constexpr std::string_view json_name = "BorrowedStreamHeader";
  static constexpr json::RecordOptions json_options{.deny_unknown_fields = true, .key_faults_at_key_end = true};
  std::uint32_t version = 0;
  std::string ephemeral_public_key;
  std::string nonce_prefix_b64;
  bool operator==(const BorrowedStreamHeader&) const = default;
};
template <class V>
void fields(BorrowedStreamHeader& x, V& v) {
  v("version", x.version);
  v("ephemeral_public_key", x.ephemeral_public_key, json::with<Borrowed>);
  v("nonce_prefix_b64", x.nonce_prefix_b64, json::with<Borrowed>);
}

// The answer line in all three forms: "fetch_transfer_artifact" (either
// framing) or "error". Written, it leaves out what it does not hold: the
// legacy answer line is "type", "request_id", "transfer_id", "sealed_payload".
struct ArtifactFetchWireResponse {
  static constexpr std::string_view json_name = "ArtifactFetchWireResponse";
  static constexpr json::RecordOptions json_options{.deny_unknown_fields = true, .key_faults_at_key_end = true};
  std::string type;
  std::string request_id;
  std::optional<std::string> transfer_id;
  std::optional<std::string> sealed_payload;
  std::optional<BorrowedStreamHeader> stream_header;
  std::optional<std::string> message;
  bool operator==(const ArtifactFetchWireResponse&) const = default;
};
template <class V>
void fields(ArtifactFetchWireResponse& x, V& v) {
  v("type", x.type);
  v("request_id", x.request_id);
  v("transfer_id", x.transfer_id, json::trailing, json::omit_absent);
  v("sealed_payload", x.sealed_payload, json::trailing, json::omit_absent);
  v("stream_header", x.stream_header, json::trailing, json::omit_absent);
  v("message", x.message, json::trailing, json::omit_absent);
}

// The sealed metadata of a "streamed_v3" answer.
struct StreamedArtifactMetadata {
  static constexpr std::string_view json_name = "StreamedArtifactMetadata";
  static constexpr json::RecordOptions json_options{.deny_unknown_fields = true, .key_faults_at_key_end = true};
  std::optional<std::string> request_id;
  std::optional<std::string> transfer_id;
  std::string artifact_id;
  std::optional<std::string> artifact_framing;
  std::string filename;
  std::uint64_t plaintext_size = 0;
  bool operator==(const StreamedArtifactMetadata&) const = default;
};
template <class V>
void fields(StreamedArtifactMetadata& x, V& v) {
  v("request_id", x.request_id, json::trailing);
  v("transfer_id", x.transfer_id, json::trailing);
  v("artifact_id", x.artifact_id);
  v("artifact_framing", x.artifact_framing, json::trailing, json::with<Borrowed>);
  v("filename", x.filename);
  v("plaintext_size", x.plaintext_size);
}

// The sealed metadata of a "legacy_sealed_v1" answer; "payload_b64" holds the
// whole artifact in URL-safe base64 without padding.
struct LegacyArtifactMetadata {
  static constexpr std::string_view json_name = "LegacyArtifactMetadata";
  static constexpr json::RecordOptions json_options{.deny_unknown_fields = true, .key_faults_at_key_end = true};
  std::optional<std::string> request_id;
  std::optional<std::string> transfer_id;
  std::string artifact_id;
  std::optional<std::string> artifact_framing;
  std::string filename;
  std::string payload_b64;
  bool operator==(const LegacyArtifactMetadata&) const = default;
};
template <class V>
void fields(LegacyArtifactMetadata& x, V& v) {
  v("request_id", x.request_id, json::trailing);
  v("transfer_id", x.transfer_id, json::trailing);
  v("artifact_id", x.artifact_id);
  v("artifact_framing", x.artifact_framing, json::trailing, json::with<Borrowed>);
  v("filename", x.filename);
  v("payload_b64", x.payload_b64, json::with<Borrowed>);
}

std::expected<ArtifactFetchWireResponse, json::Error> read_artifact_fetch_response(std::string_view line);
std::expected<StreamedArtifactMetadata, json::Error> read_streamed_artifact_metadata(std::string_view text);
std::expected<LegacyArtifactMetadata, json::Error> read_legacy_artifact_metadata(std::string_view text);
// The legacy answer line (no line end).
std::string legacy_artifact_answer_line(std::string_view request_id, std::string_view transfer_id,
                                        std::string_view sealed_payload);

// ---------------------------------------------------------------- the legacy framing's sizes

// All derived from the largest artifact (128 MiB): its base64 text, the
// sealed plaintext around it, the envelope, its ciphertext's base64 and the
// answer line without its "\n".
inline constexpr std::size_t kMaxLegacyPayloadB64 = 178'956'971;
inline constexpr std::size_t kMaxLegacyPlaintext = 180'005'547;
inline constexpr std::size_t kMaxLegacySealedPayload = 240'008'444;
inline constexpr std::size_t kMaxLegacyCiphertextB64 = 240'007'420;
inline constexpr std::size_t kMaxLegacyAnswer = 241'057'019;
// What one legacy answer may hold at once, on either side.
inline constexpr std::uint64_t kLegacyMemoryBudget = 1'072'693'248;

// The sealed plaintext of a legacy answer: the metadata with the whole file
// as "payload_b64", written into one buffer (the text a record writer gives).
std::string legacy_artifact_metadata_text(std::string_view request_id, std::string_view transfer_id,
                                          std::string_view artifact_id, std::string_view filename,
                                          std::span<const std::uint8_t> file);
// The artifact a legacy "payload_b64" carries, at most `max_size` bytes;
// `retained` is what the fetch already holds, charged against the budget.
std::expected<std::vector<std::uint8_t>, std::string> decode_legacy_artifact_payload(std::string_view payload_b64,
                                                                                     std::uint64_t max_size,
                                                                                     std::uint64_t retained);

// ---------------------------------------------------------------- the fetching node's checks

// What the fetching node asked for.
struct ArtifactFetch {
  std::string peer_id;
  std::string request_id;
  std::string transfer_id;
  std::string artifact_id;
  ArtifactFraming framing = ArtifactFraming::StreamedV3;
};

inline constexpr std::size_t kMaxArtifactErrorMessage = 65536;
inline constexpr std::size_t kMaxArtifactFilename = 255;

// Reads the answer line and checks it, in order: an unreadable line, an error
// answer (its message, or what is wrong with it), another kind, then the
// answer's own fields. Gives the answer whose sealed payload is to be opened.
std::expected<ArtifactFetchWireResponse, std::string> check_artifact_fetch_answer(const ArtifactFetch& fetch,
                                                                                  std::string_view line);
// The opened metadata's fields against the request (absent ids and framing
// are not checked), then the stream header against the framing asked for.
std::expected<void, std::string> check_streamed_metadata(const ArtifactFetch& fetch,
                                                         const StreamedArtifactMetadata& metadata,
                                                         const ArtifactFetchWireResponse& answer);
std::expected<void, std::string> check_legacy_metadata(const ArtifactFetch& fetch,
                                                       const LegacyArtifactMetadata& metadata,
                                                       const ArtifactFetchWireResponse& answer);

}  // namespace orvel::transfer_protocol
