#include "task-transfer/companion/serve.h"

#include <algorithm>

#include "json/writer.h"
#include "task-transfer/crypto/sealed.h"

namespace orvel::transfer_companion {

namespace {

constexpr std::string_view kLinePrefix = R"({"sealed":{"sealed_payload":")";
constexpr std::string_view kLineSuffix = "\"}}\n";

}  // namespace

void CompanionSelectionLimiter::prune(Clock::time_point now) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    auto& times = it->second;
    while (!times.empty() && now - times.front() >= kWindow) times.pop_front();
    it = times.empty() ? sessions_.erase(it) : std::next(it);
  }
}

bool CompanionSelectionLimiter::limited(std::string_view session_id, Clock::time_point now) {
  prune(now);
  if (sessions_.empty()) return false;
  auto it = sessions_.find(session_id);
  if (it != sessions_.end()) return it->second.size() >= kPerSession;
  return sessions_.size() >= kSessions;
}

void CompanionSelectionLimiter::record(std::string_view session_id, Clock::time_point now) {
  prune(now);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) it = sessions_.emplace(std::string(session_id), std::deque<Clock::time_point>{}).first;
  it->second.push_back(now);
}

std::string companion_frame_payload_text(const CompanionStreamBinding& binding, std::uint64_t sequence,
                                         const transfer_protocol::ServerFrame& frame) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("frame");
  transfer_protocol::FrameCodec::write(w, frame);
  w.key("generation");
  w.string(binding.generation);
  w.key("observation_challenge");
  w.string(binding.observation_challenge);
  w.key("operation");
  w.string("companion_frame");
  w.key("request_id");
  w.string(binding.request_id);
  w.key("sequence");
  w.u64(sequence);
  w.key("stream_nonce");
  w.string(binding.stream_nonce);
  w.key("task_id");
  w.string(binding.task_id);
  w.end_object();
  return out;
}

Checked<std::string> seal_companion_frame(const NodeKeyPair& local, const PublicKey& observer,
                                          const CompanionStreamBinding& binding, std::uint64_t sequence,
                                          const transfer_protocol::ServerFrame& frame) {
  auto sealed = transfer_crypto::seal_json_text(local, observer, companion_frame_payload_text(binding, sequence, frame));
  if (!sealed) return std::unexpected(TransferError(std::move(sealed.error())));
  return std::move(*sealed);
}

std::string_view CompanionLinePieces::next() {
  switch (stage_) {
    case Stage::Prefix:
      stage_ = rest_.empty() ? Stage::Suffix : Stage::Body;
      return kLinePrefix;
    case Stage::Body: {
      piece_.clear();
      // Escaping grows a byte to at most six: steps of a sixth of the room
      // left fill the piece to 65,536 bytes without passing 65,541.
      while (piece_.size() < kPiece && !rest_.empty()) {
        const std::size_t step = std::min(rest_.size(), std::max<std::size_t>(1, (kPiece - piece_.size()) / 6));
        json::write_json_string_content(piece_, rest_.substr(0, step));
        rest_.remove_prefix(step);
      }
      if (rest_.empty()) stage_ = Stage::Suffix;
      return piece_;
    }
    case Stage::Suffix:
      stage_ = Stage::Done;
      return kLineSuffix;
    case Stage::Done:
      break;
  }
  return {};
}

}  // namespace orvel::transfer_companion
