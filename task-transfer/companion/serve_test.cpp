#include "task-transfer/companion/serve.h"

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "json/value.h"
#include "os/async/task.h"
#include "testing/async_run.h"
#include "task-transfer/companion/scan.h"
#include "testing/companion_fixture.h"
#include "testing/wait.h"

namespace orvel::transfer_companion {
namespace {

using namespace std::chrono_literals;
using test_support::CompanionWorkspace;
using test_support::DesktopDatabase;
using transfer_protocol::ServerFrame;

TEST(CompanionSelections, ThirtyPerSessionInTenSecondsAndSixtyFourSessions) {
  CompanionSelectionLimiter limiter;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  EXPECT_FALSE(limiter.limited("s", t0));
  for (int i = 0; i < 30; ++i) {
    ASSERT_FALSE(limiter.limited("s", t0 + i * 1ms)) << i;
    limiter.record("s", t0 + i * 1ms);
  }
  EXPECT_TRUE(limiter.limited("s", t0 + 9999ms));
  EXPECT_FALSE(limiter.limited("other", t0 + 9999ms));
  // Ten whole seconds after the first, one more goes.
  EXPECT_FALSE(limiter.limited("s", t0 + 10s));
  limiter.record("s", t0 + 10s);
  EXPECT_TRUE(limiter.limited("s", t0 + 10s));

  CompanionSelectionLimiter sessions;
  for (int i = 0; i < 64; ++i) sessions.record("s" + std::to_string(i), t0);
  EXPECT_TRUE(sessions.limited("s64", t0 + 1s));
  EXPECT_FALSE(sessions.limited("s3", t0 + 1s));
  EXPECT_FALSE(sessions.limited("s64", t0 + 10s));  // all pruned
}

std::string joined(CompanionLinePieces pieces, std::vector<std::size_t>* sizes = nullptr) {
  std::string line;
  for (std::string_view p = pieces.next(); !p.empty(); p = pieces.next()) {
    if (sizes) sizes->push_back(p.size());
    line += p;
  }
  return line;
}

TEST(CompanionLine, EscapedEnvelopeInBoundedPieces) {
  EXPECT_EQ(joined(CompanionLinePieces("a\"b\\c\x01\n\t\x08\x0c\r\x1f\xc3\xa9")),
            "{\"sealed\":{\"sealed_payload\":\"a\\\"b\\\\c\\u0001\\n\\t\\b\\f\\r\\u001f\xc3\xa9\"}}\n");
  EXPECT_EQ(joined(CompanionLinePieces("")), "{\"sealed\":{\"sealed_payload\":\"\"}}\n");

  // 200,000 escaped bytes: prefix, three full pieces, the rest, suffix. The
  // quotes make some bytes two, placed so a piece may end past 65,536.
  std::string envelope;
  while (envelope.size() < 199'000) envelope += "{\"k\":\"" + std::string(93, 'x') + "\"}";
  const std::size_t escaped_size = envelope.size() + std::count(envelope.begin(), envelope.end(), '"');
  std::vector<std::size_t> sizes;
  const std::string line = joined(CompanionLinePieces(envelope), &sizes);
  ASSERT_EQ(sizes.size(), 6u);
  EXPECT_EQ(sizes.front(), 29u);
  EXPECT_EQ(sizes.back(), 4u);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_GE(sizes[i], 65536u);
    EXPECT_LE(sizes[i], 65541u);
  }
  EXPECT_EQ(29 + escaped_size + 4, line.size());
  auto parsed = json::Value::parse(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->find("sealed")->find("sealed_payload")->as_string(), envelope);
}

TEST(CompanionLine, FramePayloadIsTheOwnerPayloadInNameOrder) {
  const ServerFrame frame{ServerFrame::CompanionSnapshot{"t1", "c1", "descriptor-sha256:00",
                                                         transfer_protocol::DocumentKind::Fragment, "<p>\"</p>",
                                                         "http://localhost:3000", {}, std::nullopt}};
  const CompanionStreamBinding binding{"r1", "t1", "g1", "stream", "challenge"};
  const std::string text = companion_frame_payload_text(binding, 7, frame);
  EXPECT_TRUE(text.starts_with(R"({"frame":{)")) << text;
  EXPECT_TRUE(text.ends_with(
      R"(,"generation":"g1","observation_challenge":"challenge","operation":"companion_frame","request_id":"r1","sequence":7,"stream_nonce":"stream","task_id":"t1"})"))
      << text;
  auto parsed = json::Value::parse(text);
  ASSERT_TRUE(parsed.has_value());
  const transfer_protocol::CompanionOwnerPayload payload{"companion_frame", "r1", "t1", "g1", "stream", "challenge", 7,
                                                         frame};
  EXPECT_EQ(*parsed, transfer_protocol::companion_owner_payload_to_json(payload));
}

// ---------------------------------------------------------------- the scan worker

// The frames a task's channel shows, as they come.
struct Published {
  std::mutex mu;
  std::vector<SharedFrame> frames;
  std::size_t count() {
    std::lock_guard lock(mu);
    return frames.size();
  }
  SharedFrame last() {
    std::lock_guard lock(mu);
    return frames.empty() ? nullptr : frames.back();
  }
};

// Until the channel's sender is gone.
asio::awaitable<void> collect(std::shared_ptr<async::WatchReceiver<SharedFrame>> rx, std::shared_ptr<Published> out) {
  while (co_await rx->changed()) {
    SharedFrame f = rx->borrow_and_update();
    std::lock_guard lock(out->mu);
    out->frames.push_back(std::move(f));
  }
}

std::string kind(const SharedFrame& f) {
  if (!f) return "none";
  if (const auto* e = std::get_if<ServerFrame::CompanionError>(&f->value)) return e->code;
  return std::visit([](const auto& x) { return std::string(std::decay_t<decltype(x)>::json_name); }, f->value);
}

TEST(CompanionScanWorker, PublishesChangesOnlyAndKeepsTheSharedBudget) {
  CompanionWorkspace ws("companion-worker");
  ws.add_companion("c1");
  ws.write_content("c1", "a.html", "<p>" + std::string(3000, 'a') + "</p>");
  CompanionWorkspace other("companion-worker");
  other.add_companion("c2");
  other.write_content("c2", "b.html", "<p>" + std::string(3000, 'b') + "</p>");
  DesktopDatabase db(ws.root() / "orvel-v2.db");
  db.add_task("t1", "b1", ws.path());
  db.add_task("t2", "b2", other.path());

  async::Runtime rt(2, async::Runtime::Layout::loop_per_thread);  // as the program runs
  rt.start("worker-test");
  auto retention = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto budget = new_materialization_budget(2, 67108864);
  std::vector<async::TaskHandle> collectors;
  auto start = [&](const std::string& task) {
    auto entry = std::make_shared<CompanionScanEntry>();
    auto published = std::make_shared<Published>();
    auto rx = std::make_shared<async::WatchReceiver<SharedFrame>>(entry->frames.subscribe());
    collectors.push_back(async::spawn(rt.executor(), collect(rx, published)));
    // Room for one snapshot of some 4 KiB, not two.
    spawn_companion_scan_worker(rt.executor(), ScanWorkerInputs{db.path(), task, retention, budget, entry, 20ms, 6000});
    return std::pair{entry, published};
  };

  auto [first, first_frames] = start("t1");
  ASSERT_TRUE(test_support::wait_for([&] { return first_frames->count() == 1; }));
  EXPECT_EQ(kind(first_frames->last()), "CompanionSnapshot");
  const std::uint64_t first_share = retention->load();
  EXPECT_EQ(first_share, retained_frame_estimate(*first_frames->last()));

  auto [second, second_frames] = start("t2");
  ASSERT_TRUE(test_support::wait_for([&] { return second_frames->count() == 1; }));
  EXPECT_EQ(kind(second_frames->last()), "retention_budget_exceeded");
  EXPECT_EQ(retention->load(), first_share);

  // A change is published once; an idle companion publishes nothing more.
  const std::string changed = "<p>" + std::string(3000, 'c') + "</p>";  // as large: still no room for t2
  // Replaced in one step: a scan every 20 ms would otherwise catch the file
  // half written, and publish that as a frame of its own.
  ws.replace_content("c1", "a.html", changed);
  ASSERT_TRUE(test_support::wait_for([&] { return first_frames->count() == 2; }));
  EXPECT_EQ(std::get<ServerFrame::CompanionSnapshot>(first_frames->last()->value).html, changed);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(first_frames->count(), 2u);
  EXPECT_EQ(second_frames->count(), 1u);

  // The first worker stops: its share comes back, and the second task, whose
  // fingerprint was forgotten, is published after all.
  first->stop.send(true);
  ASSERT_TRUE(test_support::wait_for([&] { return second_frames->count() == 2; }));
  EXPECT_EQ(kind(second_frames->last()), "CompanionSnapshot");
  EXPECT_EQ(retention->load(), retained_frame_estimate(*second_frames->last()));
  second->stop.send(true);
  ASSERT_TRUE(test_support::wait_for([&] { return retention->load() == 0; }));
  first.reset();
  second.reset();  // the collectors end with the channels, once the workers are gone
  for (const auto& c : collectors) EXPECT_TRUE(test_support::wait_for([&] { return c.finished(); }));
  rt.stop();
}

TEST(CompanionScanWorker, RetentionReservations) {
  std::atomic<std::uint64_t> counter{0};
  EXPECT_EQ(reserve_retention(counter, 0, 40, 100), 40u);
  EXPECT_EQ(reserve_retention(counter, 0, 70, 100), std::nullopt);  // 110
  EXPECT_EQ(counter.load(), 40u);
  EXPECT_EQ(reserve_retention(counter, 40, 100, 100), 100u);  // replaces its own 40
  EXPECT_EQ(reserve_retention(counter, 0, UINT64_MAX, UINT64_MAX - 1), std::nullopt);  // saturates, no wrap
  release_retention(counter, 100);
  EXPECT_EQ(counter.load(), 0u);
  release_retention(counter, 5);
  EXPECT_EQ(counter.load(), 0u);
}

}  // namespace
}  // namespace orvel::transfer_companion
