// The checks both nodes apply to what the other sends, and the post to the
// desktop server's transfer protocol endpoint (a scripted server).
#include <gtest/gtest.h>

#include <string>

#include "task-transfer/transfer/exchange.h"
#include "testing/async_run.h"
#include "testing/scripted_http.h"

namespace orvel::transfer_moves {
namespace {

using test_support::ScriptedHttpServer;

std::string failure(const std::expected<void, TransferError>& result) {
  return result ? std::string() : result.error().message();
}

TEST(TransferChecks, IdsAreBoundedByBytesAndFreeOfControlCharacters) {
  struct Case {
    std::string id;
    std::string source_task;  // empty: passes
    std::string pull;
  };
  const std::string three_bytes = "\xe2\x82\xac";  // U+20AC
  const Case cases[] = {
      {std::string(1024, 'a'), "", "protocol error: pull request ID exceeds 256 UTF-8 bytes (received 1024)"},
      {std::string(1025, 'a'), "protocol error: source task ID exceeds 1024 UTF-8 bytes (received 1025)",
       "protocol error: pull request ID exceeds 256 UTF-8 bytes (received 1025)"},
      {std::string(256, 'a'), "", ""},
      {std::string(257, 'a'), "", "protocol error: pull request ID exceeds 256 UTF-8 bytes (received 257)"},
      {std::string(1022, 'a') + three_bytes, "protocol error: source task ID exceeds 1024 UTF-8 bytes (received 1025)",
       "protocol error: pull request ID exceeds 256 UTF-8 bytes (received 1025)"},
      {" \t ", "protocol error: source task ID must not be blank", "protocol error: pull request ID must not be blank"},
      {"", "protocol error: source task ID must not be blank", "protocol error: pull request ID must not be blank"},
      {"a\tb", "protocol error: source task ID contains a control character",
       "protocol error: pull request ID contains a control character"},
      {"a\xc2\x85", "protocol error: source task ID contains a control character",
       "protocol error: pull request ID contains a control character"},
      {"a\x7f", "protocol error: source task ID contains a control character",
       "protocol error: pull request ID contains a control character"},
      {"a\xc2\xa0" "b", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure(validate_source_task_id(c.id)), c.source_task) << c.id.size();
    EXPECT_EQ(failure(validate_pull_request_id(c.id)), c.pull) << c.id.size();
  }
}

TEST(TransferChecks, MessagesAreCutAfter512Characters) {
  EXPECT_EQ(truncate_for_message(std::string(512, 'r')), std::string(512, 'r'));
  EXPECT_EQ(truncate_for_message(std::string(513, 'r')), std::string(512, 'r') + "…");
  std::string wide;
  for (int i = 0; i < 600; ++i) wide += "\xc3\xa9";  // characters, not bytes
  std::string cut;
  for (int i = 0; i < 512; ++i) cut += "\xc3\xa9";
  EXPECT_EQ(truncate_for_message(wide), cut + "…");
}

TEST(TransferChecks, TheLabelMustBeTheOneBothSidesSpeak) {
  const std::string incompatible = "protocol error: " + std::string(kIncompatibleTransferVersion);
  const auto with = [](json::Value label) {
    json::Value v = json::Value::object();
    v.set("transfer_protocol", std::move(label));
    return v;
  };
  EXPECT_EQ(failure(require_transfer_protocol_version(with(json::Value("transfer-v2-reconciliation-v1")))), "");
  EXPECT_EQ(failure(require_transfer_protocol_version(with(json::Value("transfer-v1")))), incompatible);
  EXPECT_EQ(failure(require_transfer_protocol_version(with(json::Value(2)))), incompatible);
  EXPECT_EQ(failure(require_transfer_protocol_version(json::Value::object())), incompatible);
  EXPECT_EQ(new_transfer_id().size(), 64u);
  EXPECT_NE(new_transfer_id(), new_transfer_id());
}

TEST(TransferChecks, TheDesktopIsAskedWithinTheTimeOutAndMustSpeakTheLabel) {
  transfer_node::NodeRuntime node;
  node.config.peer_request_timeout = std::chrono::milliseconds(1000);
  const auto capabilities = [&] {
    std::expected<json::Value, TransferError> got = std::unexpected(TransferError::Protocol{"not run"});
    test_support::run_until_done([&]() -> asio::awaitable<void> { got = co_await check_local_transfer_protocol(node); }());
    return got ? std::string() : got.error().message();
  };
  // No desktop server port: refused without a connection.
  EXPECT_EQ(capabilities(), "protocol error: " + std::string(kIncompatibleTransferVersion));

  ScriptedHttpServer desktop;
  node.config.desktop_server_port = desktop.port();
  desktop.reply(ScriptedHttpServer::json(200, R"({"transfer_protocol":"transfer-v2-reconciliation-v1"})"));
  EXPECT_EQ(capabilities(), "");
  ASSERT_EQ(desktop.requests().size(), 1u);
  EXPECT_TRUE(desktop.requests()[0].starts_with("POST /v1/transfers/protocol HTTP/1.1\r\n"));
  EXPECT_TRUE(desktop.requests()[0].ends_with(R"({"operation":"capabilities"})"));
  desktop.reply(ScriptedHttpServer::json(200, R"({"transfer_protocol":"transfer-v3"})"));
  EXPECT_EQ(capabilities(), "protocol error: " + std::string(kIncompatibleTransferVersion));
  desktop.reply(ScriptedHttpServer::hang_up());
  EXPECT_EQ(capabilities(), "protocol error: transfer protocol server connection timed out after 1s");
}

}  // namespace
}  // namespace orvel::transfer_moves
