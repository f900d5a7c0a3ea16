#include "task-transfer/companion/proof.h"

#include <gtest/gtest.h>

#include <functional>

#include "task-transfer/crypto/sealed.h"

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

// The owner's road for a sealed "observe_companion" request: open, check, admit.
struct Owner {
  NodeKeyPair keys = transfer_crypto::random_key_pair();
  CompanionProofReplayCache cache;
  os::ManualClock clock{std::chrono::system_clock::now()};

  std::string observe(const NodeKeyPair& from, std::string_view sealed, std::string_view request_id = "r1") {
    auto proof = open_companion_proof(keys, from.public_key, sealed);
    if (!proof) return proof.error().message();
    if (auto ok = check_observe_companion_proof(*proof, request_id, "alpha"); !ok) return ok.error().message();
    return show(admit_companion_proof(cache, "alpha", *proof, clock));
  }
};

TEST(CompanionProofRules, SealedObserveProofsAreAdmittedOnce) {
  Owner owner;
  const NodeKeyPair alpha = transfer_crypto::random_key_pair();
  auto sealed = seal_observe_companion_proof(alpha, owner.keys.public_key, "r1", "alpha", "t1", "g1", owner.clock);
  ASSERT_TRUE(sealed) << sealed.error().message();
  EXPECT_EQ(show(validate_companion_nonce(sealed->stream_nonce, "stream nonce")), "ok");
  EXPECT_EQ(owner.observe(alpha, sealed->sealed_payload), "ok");
  EXPECT_EQ(owner.observe(alpha, sealed->sealed_payload), "protocol error: companion proof has already been used");
  EXPECT_EQ(owner.observe(alpha, sealed->sealed_payload, "r2"),
            "protocol error: companion observation proof does not match request");

  // The plaintext: sequence 0, no challenge, members in name order.
  auto plain = transfer_crypto::open_sealed_json_envelope(owner.keys, alpha.public_key, sealed->sealed_payload);
  ASSERT_TRUE(plain);
  const std::string text(plain->begin(), plain->end());
  EXPECT_TRUE(text.starts_with(R"({"event":null,"generation":"g1","issued_at_ms":)")) << text;
  EXPECT_NE(text.find(R"("observation_challenge":null,"operation":"observe_companion")"), std::string::npos);
  EXPECT_NE(text.find(R"("sequence":0,"session_id":null)"), std::string::npos);

  // 61 seconds old.
  os::ManualClock earlier(owner.clock.wall() - std::chrono::seconds(61));
  auto old = seal_observe_companion_proof(alpha, owner.keys.public_key, "r1", "alpha", "t1", "g1", earlier);
  EXPECT_EQ(owner.observe(alpha, old->sealed_payload), "protocol error: companion proof expired");

  // A nonce that is not in canonical form.
  CompanionProof odd = observe_proof();
  odd.nonce = kNonce.substr(0, 31) + "=";
  odd.issued_at_ms = *current_unix_time_ms(owner.clock);
  auto odd_sealed = transfer_crypto::seal_json(alpha, owner.keys.public_key, transfer_protocol::companion_proof_to_json(odd));
  EXPECT_EQ(owner.observe(alpha, *odd_sealed), "protocol error: companion proof nonce is invalid");

  // Sealed by another node, or not a proof at all.
  const NodeKeyPair mallory = transfer_crypto::random_key_pair();
  auto forged = seal_observe_companion_proof(mallory, owner.keys.public_key, "r1", "alpha", "t1", "g1", owner.clock);
  EXPECT_EQ(owner.observe(alpha, forged->sealed_payload), "protocol error: invalid companion proof: payload decryption failed");
  auto not_proof = transfer_crypto::seal_json(alpha, owner.keys.public_key, json::Value("proof"));
  EXPECT_EQ(owner.observe(alpha, *not_proof),
            R"(protocol error: invalid companion proof: json error: invalid type: string "proof", expected struct CompanionProof)");
}

TEST(CompanionProofRules, EventProofsAndOwnerPayloadsRoundTrip) {
  Owner owner;
  const NodeKeyPair alpha = transfer_crypto::random_key_pair();
  const CompanionEventAddress address{"r2", "alpha", "t1", "c1", "descriptor-sha256:00", "g1", kNonce, kNonce2, 3};
  const CompanionEvent event{"", "", "e1", "click", "yes", "", std::nullopt, 7};
  auto sealed = seal_companion_event_proof(alpha, owner.keys.public_key, address, event, owner.clock);
  ASSERT_TRUE(sealed);
  auto proof = open_companion_proof(owner.keys, alpha.public_key, *sealed);
  ASSERT_TRUE(proof);
  EXPECT_EQ(show(check_send_companion_event_proof(*proof, "r2", "alpha")), "ok");
  EXPECT_EQ(proof->sequence, 3u);
  EXPECT_EQ(proof->event, event);
  EXPECT_EQ(show(admit_companion_proof(owner.cache, "alpha", *proof, owner.clock)), "ok");

  const CompanionOwnerPayload result{"companion_event_result", "r2", "t1", "g1", kNonce, kNonce2, 3,
                                     transfer_protocol::ServerFrame{transfer_protocol::ServerFrame::CompanionEventResult{
                                         "t1", "c1", "descriptor-sha256:00", "e1", true, std::nullopt, std::nullopt,
                                         std::nullopt}}};
  auto answer = seal_owner_payload_for_peer(owner.keys, alpha.public_key, result);
  ASSERT_TRUE(answer);
  auto opened = open_companion_owner_payload(alpha, owner.keys.public_key, *answer);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, result);
  EXPECT_EQ(open_companion_owner_payload(owner.keys, alpha.public_key, *answer).error().message(),
            "protocol error: invalid owner companion payload: payload decryption failed");
}

}  // namespace
}  // namespace orvel::transfer_companion
