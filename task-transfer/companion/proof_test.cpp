#include "task-transfer/companion/proof.h"

#include <gtest/gtest.h>

#include <functional>

namespace orvel::transfer_companion {
namespace {

using transfer_protocol::CompanionEvent;

std::string show(const Checked<void>& r) { return r ? "ok" : r.error().message(); }

const std::string kNonce = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";   // 24 zero bytes
const std::string kNonce2 = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEB";  // 24 bytes of 1

TEST(CompanionProofRules, IdentifiersAndNonces) {
  const std::pair<std::string, std::string> ids[] = {
      {std::string(256, 'p'), "ok"},
      {"é", "ok"},
      {"peer-1.a_b c", "ok"},
      {std::string(257, 'p'), "protocol error: companion requester peer identifier is invalid"},
      {"", "protocol error: companion requester peer identifier is invalid"},
      {"a\tb", "protocol error: companion requester peer identifier is invalid"},
      {"a\x7f", "protocol error: companion requester peer identifier is invalid"},
  };
  for (const auto& [id, want] : ids) EXPECT_EQ(show(validate_companion_identifier(id, "requester peer")), want) << id;

  const std::pair<std::string, std::string> nonces[] = {
      {kNonce, "ok"},
      {kNonce.substr(1), "protocol error: companion stream nonce is invalid"},
      {kNonce + "A", "protocol error: companion stream nonce is invalid"},
      {kNonce.substr(2) + "==", "protocol error: companion stream nonce is invalid"},
      {"+" + kNonce.substr(1), "protocol error: companion stream nonce is invalid"},
      {"/" + kNonce.substr(1), "protocol error: companion stream nonce is invalid"},
      {kNonce.substr(0, 31) + "B", "ok"},  // 32 characters carry exactly 24 bytes: no stray bits
  };
  for (const auto& [nonce, want] : nonces) EXPECT_EQ(show(validate_companion_nonce(nonce, "stream nonce")), want) << nonce;

  for (int i = 0; i < 64; ++i) {
    const std::string fresh = new_companion_nonce();
    ASSERT_EQ(fresh.size(), 32u);
    EXPECT_EQ(fresh.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_EQ(show(validate_companion_nonce(fresh, "proof nonce")), "ok");
  }
  EXPECT_NE(new_companion_nonce(), new_companion_nonce());
}

CompanionProof observe_proof() {
  return CompanionProof{"observe_companion", "r1", "alpha", "t1", "g1", std::nullopt, std::nullopt, std::nullopt,
                        kNonce, std::nullopt, 0, kNonce2, 1000};
}

CompanionProof event_proof() {
  return CompanionProof{"send_companion_event", "r2", "alpha", "t1", "g1", "c1", "descriptor-sha256:00",
                        CompanionEvent{"", "", "e1", "click", "yes", "", std::nullopt, 1}, kNonce, kNonce2, 1,
                        kNonce2, 1000};
}

TEST(CompanionProofRules, ObserveProofsInTheirOrder) {
  using Change = std::function<void(CompanionProof&)>;
  const std::pair<Change, std::string> cases[] = {
      {[](auto&) {}, "ok"},
      {[](auto& p) { p.request_id = ""; }, "protocol error: companion request identifier is invalid"},
      {[](auto& p) { p.request_id = "r9"; }, "protocol error: companion observation proof does not match request"},
      {[](auto& p) { p.sequence = 1; }, "protocol error: companion observation proof does not match request"},
      {[](auto& p) { p.observation_challenge = kNonce; },
       "protocol error: companion observation proof does not match request"},
      {[](auto& p) { p.operation = "send_companion_event"; },
       "protocol error: companion observation proof does not match request"},
      {[](auto& p) { p.task_id = std::string(257, 't'); }, "protocol error: companion task identifier is invalid"},
      {[](auto& p) { p.generation.reset(); }, "protocol error: companion generation is missing"},
      {[](auto& p) { p.generation = "g\n"; }, "protocol error: companion generation identifier is invalid"},
      {[](auto& p) { p.stream_nonce = "short"; }, "protocol error: companion stream nonce is invalid"},
      {[](auto& p) { p.nonce = kNonce + "="; }, "protocol error: companion proof nonce is invalid"},
  };
  for (const auto& [change, want] : cases) {
    CompanionProof proof = observe_proof();
    change(proof);
    EXPECT_EQ(show(check_observe_companion_proof(proof, "r1", "alpha")), want);
  }
  EXPECT_EQ(show(check_companion_request_ids("r1", std::string(257, 'a'))),
            "protocol error: companion requester peer identifier is invalid");
}

TEST(CompanionProofRules, EventProofsInTheirOrder) {
  using Change = std::function<void(CompanionProof&)>;
  const std::pair<Change, std::string> cases[] = {
      {[](auto&) {}, "ok"},
      {[](auto& p) { p.operation = "observe_companion"; },
       "protocol error: companion event proof does not match request"},
      {[](auto& p) { p.requester_peer_id = "beta"; }, "protocol error: companion event proof does not match request"},
      {[](auto& p) {
         p.session_id.reset();
         p.revision.reset();
         p.nonce = "bad";
       },
       "protocol error: companion event session is missing"},
      {[](auto& p) { p.revision.reset(); }, "protocol error: companion event revision is missing"},
      {[](auto& p) { p.revision = ""; }, "protocol error: companion revision identifier is invalid"},
      {[](auto& p) { p.generation.reset(); }, "protocol error: companion event generation is missing"},
      {[](auto& p) { p.stream_nonce = kNonce.substr(1); }, "protocol error: companion stream nonce is invalid"},
      {[](auto& p) { p.observation_challenge.reset(); },
       "protocol error: companion observation challenge is missing"},
      {[](auto& p) { p.observation_challenge = "+"; }, "protocol error: companion observation challenge is invalid"},
      {[](auto& p) { p.event.reset(); }, "protocol error: companion event is missing"},
      {[](auto& p) { p.event->type = "tap"; }, "ok"},  // the event log judges the event
  };
  for (const auto& [change, want] : cases) {
    CompanionProof proof = event_proof();
    change(proof);
    EXPECT_EQ(show(check_send_companion_event_proof(proof, "r2", "alpha")), want);
  }
}

TEST(CompanionProofRules, ReplayCacheRefusesOldReusedAndOverflowingProofs) {
  os::ManualClock clock;
  auto now_ms = current_unix_time_ms(clock);
  ASSERT_TRUE(now_ms);
  CompanionProofReplayCache cache;
  auto admit = [&](std::string_view peer, std::string_view nonce, std::int64_t age_ms) {
    CompanionProof proof = observe_proof();
    proof.nonce = std::string(nonce);
    proof.issued_at_ms = static_cast<std::uint64_t>(static_cast<std::int64_t>(*now_ms) - age_ms);
    return show(admit_companion_proof(cache, peer, proof, clock));
  };
  EXPECT_EQ(admit("alpha", kNonce, 60000), "ok");
  EXPECT_EQ(admit("alpha", kNonce2, -60000), "ok");
  EXPECT_EQ(admit("alpha", kNonce, 0), "protocol error: companion proof has already been used");
  EXPECT_EQ(admit("beta", kNonce, 0), "ok");  // another requester's nonce
  EXPECT_EQ(admit("gamma", kNonce, 61000), "protocol error: companion proof expired");
  EXPECT_EQ(admit("gamma", kNonce, 60001), "protocol error: companion proof expired");
  EXPECT_EQ(admit("gamma", kNonce, -60001), "protocol error: companion proof expired");
  EXPECT_EQ(admit("gamma", "AAAA", 0), "protocol error: companion proof nonce is invalid");
  EXPECT_EQ(cache.size(), 3u);

  // Exactly 60 s after admission an entry stays; a moment later it is gone.
  clock.advance(std::chrono::seconds(60));
  now_ms = current_unix_time_ms(clock);
  EXPECT_EQ(admit("alpha", kNonce, 0), "protocol error: companion proof has already been used");
  clock.advance(std::chrono::nanoseconds(1));
  EXPECT_EQ(admit("alpha", kNonce, 0), "ok");
  EXPECT_EQ(cache.size(), 1u);

  for (std::size_t i = cache.size(); i < CompanionProofReplayCache::kCapacity; ++i) {
    ASSERT_EQ(admit("p" + std::to_string(i), kNonce, 0), "ok");
  }
  EXPECT_EQ(admit("new", kNonce, 0), "protocol error: companion proof replay cache is full");
  EXPECT_EQ(admit("alpha", kNonce, 0), "protocol error: companion proof has already been used");

  clock.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(-1)));
  EXPECT_EQ(admit("alpha", kNonce2, 0), "protocol error: system clock is before Unix epoch");
}

TEST(CompanionProofRules, OwnerPayloadBinding) {
  const CompanionBinding binding{"r1", "t1", "g1", kNonce};
  const CompanionOwnerPayload ack{"observe_companion_ack", "r1", "t1", "g1", kNonce, kNonce2, 0, std::nullopt};
  using Change = std::function<void(CompanionOwnerPayload&)>;
  const std::pair<Change, std::string> cases[] = {
      {[](auto&) {}, "ok"},
      {[](auto& p) { p.sequence = 1; }, "protocol error: companion payload sequence or binding is invalid"},
      {[](auto& p) { p.stream_nonce = kNonce2; }, "protocol error: companion payload sequence or binding is invalid"},
      {[](auto& p) { p.operation = "companion_frame"; }, "protocol error: companion payload sequence or binding is invalid"},
      {[](auto& p) { p.observation_challenge = kNonce2.substr(1); },
       "protocol error: companion observation challenge is invalid"},
  };
  for (const auto& [change, want] : cases) {
    CompanionOwnerPayload payload = ack;
    change(payload);
    auto r = check_companion_payload_binding(payload, "observe_companion_ack", binding, std::nullopt, 0);
    EXPECT_EQ(r ? "ok" : r.error().message(), want);
  }
  // A frame must repeat the challenge of the acknowledgement.
  CompanionOwnerPayload frame = ack;
  frame.operation = "companion_frame";
  frame.sequence = 1;
  EXPECT_TRUE(check_companion_payload_binding(frame, "companion_frame", binding, kNonce2, 1));
  EXPECT_FALSE(check_companion_payload_binding(frame, "companion_frame", binding, kNonce, 1));
}

}  // namespace
}  // namespace orvel::transfer_companion
