#include "task-transfer/protocol/missing.h"

#include <gtest/gtest.h>

#include "task-transfer/protocol/peers.h"

namespace orvel::transfer_protocol {
namespace {

TEST(MissingMembers, PresentPassesThroughAbsentIsTheFixedText) {
  EXPECT_EQ(error_finalize_response_missing_finalized_cleanly(std::optional<bool>(true)).value(), true);
  EXPECT_EQ(error_finalize_response_missing_finalized_cleanly(std::optional<bool>()).error().message(),
            "protocol error: finalize response missing finalized_cleanly");
  EXPECT_EQ(error_unknown_transfer_id(std::optional<int>(), "t-1").error().message(),
            "protocol error: unknown transfer id t-1");
  EXPECT_EQ(error_missing_import_ack_target_peer(std::optional<int>(), "t-2").error().message(),
            "protocol error: missing target peer for import acknowledgment t-2");
  EXPECT_EQ(error_companion_observation_challenge_missing(std::optional<std::string>()).error().message(),
            "protocol error: companion observation challenge is missing");
  // Given its address, a member stays where it is.
  const std::optional<std::string> generation("g1"), none;
  EXPECT_EQ(error_companion_generation_missing(&generation).value(), &*generation);
  EXPECT_EQ(error_companion_generation_missing(&none).error().message(),
            "protocol error: companion generation is missing");
  EXPECT_EQ(missing_authenticated_payload_error(&generation, "x", {}).value(), &*generation);
  EXPECT_EQ(authenticated_requests_upgrade_error("p", 4).message(),
            "protocol error: peer p uses protocol v4 without authenticated task requests; upgrade and re-pair the peer");
}

TEST(MissingMembers, AMissingAuthenticatedPayloadNamesTheFault) {
  const std::string own(local_capabilities_json());
  struct Case {
    AuthenticatedPayloadRequester requester;
    std::string message;
  };
  const std::string upgrade =
      "protocol error: peer p uses protocol v5 without authenticated task requests; upgrade and re-pair the peer";
  const std::string missing = "protocol error: read_task_file request is missing authenticated payload";
  const Case cases[] = {
      {{true, std::nullopt, "p", 5}, missing},
      {{false, own, "p", 5}, missing},
      {{false, std::string("{}"), "p", 5}, upgrade},
      {{false, std::nullopt, "p", 5}, upgrade},
      {{false, own, "p", 1}, "protocol error: peer p uses protocol v1 without authenticated task requests; upgrade "
                              "and re-pair the peer"},
  };
  for (const Case& c : cases) {
    auto r = missing_authenticated_payload_error(std::optional<int>(), "read_task_file", c.requester);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_EQ(missing_authenticated_payload_error(std::optional<int>(3), "x", {}).value(), 3);
}

}  // namespace
}  // namespace orvel::transfer_protocol
