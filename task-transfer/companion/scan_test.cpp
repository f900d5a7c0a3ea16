#include "task-transfer/companion/scan.h"

#include <gtest/gtest.h>

#include "testing/companion_fixture.h"

namespace orvel::transfer_companion {
namespace {

using test_support::CompanionWorkspace;
using test_support::DesktopDatabase;

std::string kind_of(const std::optional<ServerFrame>& frame) {
  if (!frame) return "none";
  return std::visit([](const auto& f) { return std::string(std::decay_t<decltype(f)>::json_name); }, frame->value);
}

TEST(CompanionScan, OneFramePerChangeAndFailuresAsFrames) {
  CompanionWorkspace ws("companion-scan");
  DesktopDatabase db(ws.root() / "orvel-v2.db");
  db.add_task("t1", "b1", ws.path(), 1);
  db.exec("INSERT INTO pipeline_item (id, branch) VALUES ('t2', 'b2')");
  TaskScan scan;
  EXPECT_EQ(kind_of(materialize_task_companion(scan, db.path(), "t1")), "CompanionUnavailable");
  EXPECT_EQ(kind_of(materialize_task_companion(scan, db.path(), "t1")), "none");

  ws.add_companion("c1", true, false, "http://localhost:3000");
  ws.write_content("c1", "a.html", "<!DOCTYPE html><p>hi</p>");
  auto frame = materialize_task_companion(scan, db.path(), "t1");
  ASSERT_EQ(kind_of(frame), "CompanionSnapshot");
  const auto& s = std::get<ServerFrame::CompanionSnapshot>(frame->value);
  EXPECT_EQ(s.task_id, "t1");
  EXPECT_EQ(s.session_id, "c1");
  EXPECT_EQ(s.document_kind, transfer_protocol::DocumentKind::FullDocument);
  EXPECT_EQ(s.source_origin, "http://localhost:3000");
  EXPECT_EQ(kind_of(materialize_task_companion(scan, db.path(), "t1")), "none");

  // The task moves to another worktree: materialized there.
  CompanionWorkspace moved("companion-scan");
  moved.add_companion("c1");
  moved.write_content("c1", "a.html", "<p>\xff</p>");
  db.exec("INSERT INTO worktree (path, pipeline_item_id, created_at) VALUES ('" + moved.path() + "', 't1', 2)");
  EXPECT_EQ(*materialize_task_companion(scan, db.path(), "t1"),
            (ServerFrame{ServerFrame::CompanionError{"t1", "unsupported_content",
                                                     "Visual companion is not valid UTF-8 HTML.", std::nullopt}}));

  TaskScan other;
  EXPECT_EQ(kind_of(materialize_task_companion(other, db.path(), "t9")), "CompanionUnavailable");
  EXPECT_EQ(kind_of(materialize_task_companion(other, db.path(), "t2")), "CompanionUnavailable");
  EXPECT_EQ(*materialize_task_companion(other, ws.root() / "missing.db", "t1"),
            (ServerFrame{ServerFrame::CompanionError{"t1", "read_failed", "Visual companion could not be read.",
                                                     std::nullopt}}));
}

TEST(CompanionScan, RetainedEstimate) {
  ServerFrame snapshot{ServerFrame::CompanionSnapshot{"t", "s", std::string(82, 'r'),
                                                      transfer_protocol::DocumentKind::Fragment, std::string(1000, 'h'),
                                                      std::nullopt, {}, std::nullopt}};
  EXPECT_EQ(retained_frame_estimate(snapshot), 2108u);
  auto& s = std::get<ServerFrame::CompanionSnapshot>(snapshot.value);
  s.assets.push_back({"a.png", "image/png", "d", "xyz"});
  s.source_origin = "http://[::1]:1";
  EXPECT_EQ(retained_frame_estimate(snapshot), 2108u + 5 + 9 + 1 + 3 + 14);
  EXPECT_EQ(retained_frame_estimate(retention_budget_exceeded_frame("t")), 1024u);
}

}  // namespace
}  // namespace orvel::transfer_companion
