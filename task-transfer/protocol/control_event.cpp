#include "task-transfer/protocol/control_event.h"

#include "task-transfer/protocol/reading.h"

namespace orvel::transfer_protocol {



std::string control_event_to_json(const ControlEvent& event) { return compact_text(event); }

std::uint64_t control_event_length(const ControlEvent& event) {
  json::Writer w(json::Writer::CountBytes{});
  encode(w, event);
  return w.count();
}

// ---------------------------------------------------------------- companion frames

std::expected<void, std::string> write_companion_frame(const ControlEvent& event, const ChunkSink& sink) {
  const std::uint64_t length = control_event_length(event);
  if (length > kCompanionFrameLimit) return std::unexpected(std::string(kFrameTooLarge));

  // The length goes into the first chunk, so the writer's chunks are collected
  // here and handed on in pieces of exactly kCompanionChunkBytes.
  std::string chunk;
  chunk.reserve(kCompanionChunkBytes);
  chunk.push_back(char(length >> 24 & 0xff));
  chunk.push_back(char(length >> 16 & 0xff));
  chunk.push_back(char(length >> 8 & 0xff));
  chunk.push_back(char(length & 0xff));
  const auto collect = [&](std::string_view piece) -> json::Status {
    while (!piece.empty()) {
      const std::size_t take = std::min(piece.size(), kCompanionChunkBytes - chunk.size());
      chunk.append(piece.substr(0, take));
      piece.remove_prefix(take);
      if (chunk.size() == kCompanionChunkBytes) {
        if (auto s = sink(chunk); !s) return s;
        chunk.clear();
      }
    }
    return {};
  };
  json::Writer w(json::Writer::ChunkSink(collect), kCompanionChunkBytes);
  encode(w, event);
  if (!w.finish()) return std::unexpected(std::string(kFrameSerializeFailed));
  if (!chunk.empty()) {
    if (!sink(chunk)) return std::unexpected(std::string(kFrameWriterUnavailable));
  }
  return {};
}

}  // namespace orvel::transfer_protocol
