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

namespace {

void write_payload(json::Writer& w, const CompanionStreamBinding& binding, std::uint64_t sequence,
                   const transfer_protocol::ServerFrame& frame) {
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
}

}  // namespace

std::unique_ptr<CompanionSealBuffers> CompanionSealPool::take() {
  {
    std::lock_guard lock(mutex_);
    if (!kept_.empty()) {
      auto buffers = std::move(kept_.back());
      kept_.pop_back();
      return buffers;
    }
  }
  return std::make_unique<CompanionSealBuffers>();
}

void CompanionSealPool::give(std::unique_ptr<CompanionSealBuffers> buffers) {
  if (!buffers) return;
  std::lock_guard lock(mutex_);
  if (kept_.size() < sets_) kept_.push_back(std::move(buffers));
}

void CompanionSealPool::release() {
  std::vector<std::unique_ptr<CompanionSealBuffers>> gone;
  std::lock_guard lock(mutex_);
  gone.swap(kept_);
}

void write_companion_frame_payload(std::string& out, const CompanionStreamBinding& binding, std::uint64_t sequence,
                                   const transfer_protocol::ServerFrame& frame) {
  // Counted first: the text and the tag it is sealed with fit the room made
  // once, never grown (and copied) step by step.
  json::Writer counter{json::Writer::CountBytes{}};
  write_payload(counter, binding, sequence, frame);
  out.clear();
  out.reserve(static_cast<std::size_t>(counter.count()) + transfer_crypto::kTagBytes);
  json::Writer w(out);
  write_payload(w, binding, sequence, frame);
}

std::string companion_frame_payload_text(const CompanionStreamBinding& binding, std::uint64_t sequence,
                                         const transfer_protocol::ServerFrame& frame) {
  std::string out;
  write_companion_frame_payload(out, binding, sequence, frame);
  return out;
}

Checked<void> seal_companion_frame(const NodeKeyPair& local, const PublicKey& observer,
                                   const CompanionStreamBinding& binding, std::uint64_t sequence,
                                   const transfer_protocol::ServerFrame& frame, CompanionSealBuffers& buffers) {
  write_companion_frame_payload(buffers.payload, binding, sequence, frame);
  auto sealed = transfer_crypto::seal_json_text_into(local, observer, buffers.payload, buffers.envelope);
  if (!sealed) return std::unexpected(TransferError(std::move(sealed.error())));
  return {};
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
