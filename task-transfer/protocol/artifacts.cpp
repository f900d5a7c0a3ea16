#include "task-transfer/protocol/artifacts.h"

#include <fmt/format.h>

#include "task-transfer/protocol/base64.h"
#include "task-transfer/protocol/reading.h"

namespace orvel::transfer_protocol {

std::expected<ArtifactFraming, std::string> parse_artifact_framing(std::string_view name) {
  if (name == kArtifactFramingNames[0]) return ArtifactFraming::LegacySealedV1;
  if (name == kArtifactFramingNames[1]) return ArtifactFraming::StreamedV3;
  return std::unexpected(fmt::format("unsupported artifact framing {}", name));
}

std::expected<ArtifactFetchWireResponse, json::Error> read_artifact_fetch_response(std::string_view line) {
  return read_text<ArtifactFetchWireResponse>(line);
}
std::expected<StreamedArtifactMetadata, json::Error> read_streamed_artifact_metadata(std::string_view text) {
  return read_text<StreamedArtifactMetadata>(text);
}
std::expected<LegacyArtifactMetadata, json::Error> read_legacy_artifact_metadata(std::string_view text) {
  return read_text<LegacyArtifactMetadata>(text);
}

std::string legacy_artifact_answer_line(std::string_view request_id, std::string_view transfer_id,
                                        std::string_view sealed_payload) {
  const ArtifactFetchWireResponse answer{"fetch_transfer_artifact", std::string(request_id), std::string(transfer_id),
                                         std::string(sealed_payload), std::nullopt, std::nullopt};
  return compact_text(answer, sealed_payload.size() + 128);
}

std::string legacy_artifact_metadata_text(std::string_view request_id, std::string_view transfer_id,
                                          std::string_view artifact_id, std::string_view filename,
                                          std::span<const std::uint8_t> file) {
  // The record written with an empty payload, which then goes between its
  // quotes: the base64 alphabet needs no escaping.
  const LegacyArtifactMetadata head{std::string(request_id), std::string(transfer_id), std::string(artifact_id),
                                    std::string(framing_name(ArtifactFraming::LegacySealedV1)), std::string(filename),
                                    ""};
  std::string text = compact_text(head);
  text.resize(text.size() - 2);  // `"}`
  const std::size_t b64 = base64_encoded_length(file.size(), Base64Form::UrlSafeUnpadded);
  // Room for the sealing's tag too, so the buffer is encrypted where it is.
  text.reserve(text.size() + b64 + 2 + 16);
  base64_encode_append(text, file, Base64Form::UrlSafeUnpadded);
  text += "\"}";
  return text;
}

std::expected<std::vector<std::uint8_t>, std::string> decode_legacy_artifact_payload(std::string_view payload_b64,
                                                                                     std::uint64_t max_size,
                                                                                     std::uint64_t retained) {
  const std::size_t len = payload_b64.size();
  if (len % 4 == 1) return std::unexpected(std::string("invalid artifact payload: invalid unpadded base64 length"));
  const std::uint64_t decoded = std::uint64_t{len / 4} * 3 + (len % 4 == 0 ? 0 : len % 4 - 1);
  if (decoded > max_size) {
    return std::unexpected(fmt::format("transfer artifact exceeds maximum size of {} bytes", max_size));
  }
  if (len > kMaxLegacyPayloadB64) {
    return std::unexpected(
        fmt::format("legacy artifact payload encoding exceeds maximum size of {} bytes", kMaxLegacyPayloadB64));
  }
  if (retained > UINT64_MAX - decoded) return std::unexpected(std::string("legacy artifact retained allocation size overflow"));
  if (retained + decoded > kLegacyMemoryBudget) {
    return std::unexpected(
        fmt::format("legacy artifact retained allocations exceed the {}-byte memory budget", kLegacyMemoryBudget));
  }
  std::vector<std::uint8_t> out;
  try {
    out.resize(decoded);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("could not reserve bounded legacy artifact payload"));
  }
  auto written = base64_decode_into(payload_b64, Base64Form::UrlSafeUnpadded, out);
  if (!written) return std::unexpected(fmt::format("invalid artifact payload: {}", written.error().message));
  if (*written != decoded) return std::unexpected(std::string("invalid artifact payload decoded length"));
  return out;
}

std::expected<ArtifactFetchWireResponse, std::string> check_artifact_fetch_answer(const ArtifactFetch& fetch,
                                                                                  std::string_view line) {
  auto answer = read_artifact_fetch_response(line);
  if (!answer) {
    return std::unexpected(fmt::format("peer {} returned an invalid artifact response: {}", fetch.peer_id,
                                       answer.error().text()));
  }
  if (answer->type == "error") {
    if (answer->transfer_id || answer->sealed_payload || answer->stream_header) {
      return std::unexpected(std::string("artifact error response included fetch-only fields"));
    }
    if (!answer->message) return std::unexpected(std::string("artifact error response missing message"));
    if (answer->message->size() > kMaxArtifactErrorMessage) {
      return std::unexpected(std::string("artifact error response message exceeds maximum size"));
    }
    return std::unexpected(std::string(peer_refusal_text(*answer->message)));
  }
  if (answer->type != "fetch_transfer_artifact") {
    return std::unexpected(std::string("unexpected response while fetching transfer artifact"));
  }
  if (answer->message) return std::unexpected(std::string("artifact fetch response included error-only fields"));
  if (answer->request_id != fetch.request_id) {
    return std::unexpected(std::string("mismatched request id in artifact fetch response"));
  }
  if (!answer->transfer_id) return std::unexpected(std::string("artifact fetch response missing transfer_id"));
  if (*answer->transfer_id != fetch.transfer_id) {
    return std::unexpected(std::string("mismatched transfer id in artifact fetch response"));
  }
  if (!answer->sealed_payload) return std::unexpected(std::string("artifact fetch response missing sealed_payload"));
  return std::move(*answer);
}

namespace {

template <class Metadata>
std::expected<void, std::string> check_metadata(const ArtifactFetch& fetch, const Metadata& m,
                                                const ArtifactFetchWireResponse& answer) {
  if (m.request_id && *m.request_id != fetch.request_id) {
    return std::unexpected(std::string("artifact response authenticated request id does not match request"));
  }
  if (m.transfer_id && *m.transfer_id != fetch.transfer_id) {
    return std::unexpected(std::string("artifact response authenticated transfer id does not match request"));
  }
  if (m.artifact_id != fetch.artifact_id) {
    return std::unexpected(std::string("mismatched artifact id in artifact fetch response"));
  }
  if (m.artifact_framing) {
    auto framing = parse_artifact_framing(*m.artifact_framing);
    if (!framing) return std::unexpected(std::move(framing.error()));
    if (*framing != fetch.framing) {
      return std::unexpected(fmt::format("artifact response authenticated framing does not match requested {}",
                                         framing_name(fetch.framing)));
    }
  }
  if (m.filename.size() > kMaxArtifactFilename) return std::unexpected(std::string("artifact filename exceeds maximum size"));
  const bool streamed = fetch.framing == ArtifactFraming::StreamedV3;
  if (streamed && !answer.stream_header) {
    return std::unexpected(fmt::format("peer {} omitted negotiated streamed artifact framing", fetch.peer_id));
  }
  if (!streamed && answer.stream_header) {
    return std::unexpected(fmt::format("peer {} selected streamed artifact framing for a legacy request", fetch.peer_id));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> check_streamed_metadata(const ArtifactFetch& fetch,
                                                         const StreamedArtifactMetadata& metadata,
                                                         const ArtifactFetchWireResponse& answer) {
  return check_metadata(fetch, metadata, answer);
}

std::expected<void, std::string> check_legacy_metadata(const ArtifactFetch& fetch,
                                                       const LegacyArtifactMetadata& metadata,
                                                       const ArtifactFetchWireResponse& answer) {
  return check_metadata(fetch, metadata, answer);
}

}  // namespace orvel::transfer_protocol
