#include "task-transfer/companion/materialize.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "task-transfer/companion/html_images.h"
#include "testing/companion_fixture.h"

namespace orvel::transfer_companion {
namespace {

namespace fs = std::filesystem;
using test_support::CompanionWorkspace;
using test_support::set_modified;
using ::testing::MatchesRegex;

// The outcome in short: "unchanged", "none", the error's text, or "companion".
std::string kind_of(const Result<MaterializeOutcome>& r) {
  if (!r) return "error: " + r.error().text();
  if (std::holds_alternative<Unchanged>(*r)) return "unchanged";
  if (std::holds_alternative<NoCompanion>(*r)) return "none";
  return "companion";
}

const CompanionDescriptor& descriptor(const Result<MaterializeOutcome>& r) {
  return std::get<CompanionDescriptor>(*r);
}

std::string expected_placeholder(std::string_view value, std::string_view reason) {
  const std::string text = escape_html_text("Image unavailable: " + std::string(value) + " (" + std::string(reason) + ").");
  return R"(<span class="orvel-companion-image-placeholder" role="img" aria-label=")" + text + "\">" + text +
         "</span>";
}

TEST(Materialize, InlinesImagesAndRemembersWhatItSaw) {
  CompanionWorkspace ws;
  ws.add_companion("c1", true, false, "HTTP://LOCALHOST:03000/?x");
  const std::string doc = ws.write_content("c1", "a.html", R"(<div><img src="./p.png"></div>)");
  ws.write_content("c1", "p.png", "0123456789");
  CompanionScanState state = new_companion_scan_state(new_materialization_budget(2, 67108864));

  auto first = materialize_visual_companion(state, ws.path());
  ASSERT_EQ(kind_of(first), "companion");
  const CompanionDescriptor& d = descriptor(first);
  EXPECT_EQ(d.companion_id, "c1");
  EXPECT_THAT(d.revision, MatchesRegex("descriptor-sha256:[0-9a-f]{64}"));
  EXPECT_EQ(d.html, R"(<div><img src="data:image/png;base64,MDEyMzQ1Njc4OQ=="></div>)");
  EXPECT_EQ(d.source_origin, "http://localhost:3000");
  EXPECT_FALSE(d.full_document);
  EXPECT_TRUE(d.stable);
  ASSERT_EQ(d.assets.size(), 1u);
  EXPECT_EQ(d.assets[0], (CompanionAsset{"p.png", "image/png",
                                         "84d89877f0d4041efb6bf91a16f0248f2fd573e6af05c19f96bedb9f882f7882",
                                         "MDEyMzQ1Njc4OQ=="}));

  EXPECT_EQ(kind_of(materialize_visual_companion(state, ws.path())), "unchanged");
  // The flag for assets is part of what is remembered.
  EXPECT_EQ(kind_of(materialize_companion_with_budget(state, ws.path(), false)), "companion");
  EXPECT_EQ(kind_of(materialize_companion_with_budget(state, ws.path(), false)), "unchanged");

  set_modified(doc, 2000000000);
  test_support::write_file(doc, R"(<img src="../p.png">)");
  auto changed = materialize_companion_with_budget(state, ws.path(), false);
  ASSERT_EQ(kind_of(changed), "companion");
  EXPECT_NE(descriptor(changed).revision, d.revision);
  EXPECT_EQ(descriptor(changed).html, expected_placeholder("../p.png", kImageOutsideContent));
  EXPECT_TRUE(descriptor(changed).assets.empty());

  fs::remove(doc);
  EXPECT_EQ(kind_of(materialize_visual_companion(state, ws.path())), "none");
  EXPECT_EQ(kind_of(materialize_visual_companion(state, ws.path())), "unchanged");
  EXPECT_EQ(kind_of(materialize_visual_companion(state, ws.root() / "missing")), "error: WorkspaceUnavailable");
}

TEST(Materialize, AnUnsafeImageIsNotRemembered) {
  CompanionWorkspace ws;
  ws.add_companion("c1");
  ws.write_content("c1", "a.html", R"(<img src="p.png">)");
  const std::string png = ws.write_content("c1", "p.png", "png");
  fs::create_hard_link(png, ws.root() / "second-link");
  CompanionScanState state = new_companion_scan_state();
  auto first = materialize_visual_companion(state, ws.path());
  ASSERT_EQ(kind_of(first), "companion");
  EXPECT_EQ(descriptor(first).html, expected_placeholder("p.png", kImageUnavailable));
  EXPECT_FALSE(descriptor(first).stable);
  EXPECT_TRUE(descriptor(first).assets.empty());
  // Nothing changed, but the refusal may pass: materialized again.
  EXPECT_EQ(kind_of(materialize_visual_companion(state, ws.path())), "companion");
}

TEST(Materialize, DocumentKindAndLimits) {
  const std::pair<std::string, std::string> cases[] = {
      {"\n  <!DOCTYPE html><p>", "full"},
      {"\u3000<HTML>", "full"},
      {"<div><!doctype html>", "fragment"},
      {"<htm>", "fragment"},
      {std::string(1048576, ' '), "fragment"},
      {std::string(1048577, ' '), "error: ResourceLimit"},
      {"<p>\xff</p>", "error: NotUtf8"},
  };
  for (const auto& [text, want] : cases) {
    CompanionWorkspace ws;
    ws.add_companion("c");
    ws.write_content("c", "a.html", text);
    CompanionScanState state = new_companion_scan_state();
    auto r = materialize_visual_companion(state, ws.path());
    const std::string got = kind_of(r) == "companion" ? (descriptor(r).full_document ? "full" : "fragment") : kind_of(r);
    EXPECT_EQ(got, want) << text.substr(0, 30);
  }
}

TEST(Materialize, ServerOriginOnlyFromAGoodServerInfo) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"url":"http://[::1]:3000","pid":1})", "http://[::1]:3000"},
      {R"({"url":"https://localhost:3000"})", ""},
      {R"({"url":3000})", ""},
      {R"(["http://localhost:3000"])", ""},
      {"not json", ""},
      {R"({"url":"http://localhost:3000","pad":")" + std::string(16384, 'x') + "\"}", ""},
  };
  for (const auto& [info, origin] : cases) {
    CompanionWorkspace ws;
    ws.add_companion("c");
    ws.write_state("c", "server-info", info);
    ws.write_content("c", "a.html", "<p>");
    CompanionScanState state = new_companion_scan_state();
    auto r = materialize_visual_companion(state, ws.path());
    ASSERT_EQ(kind_of(r), "companion");
    EXPECT_EQ(descriptor(r).source_origin.value_or(""), origin) << info.substr(0, 40);
    EXPECT_TRUE(descriptor(r).stable);
  }
}

TEST(Materialize, AssetsWithinTheirLimits) {
  CompanionWorkspace ws;
  ws.add_companion("c");
  ws.write_content("c", "a.html", "<p>");
  ws.write_content("c", "b.HTM", "<p>");
  ws.write_content("c", "0-big.css", std::string(4194305, 'x'));
  for (int i = 0; i < 33; ++i) ws.write_content("c", "f" + std::to_string(100 + i) + ".txt", "t");
  CompanionScanState state = new_companion_scan_state();
  auto r = materialize_visual_companion(state, ws.path());
  ASSERT_EQ(kind_of(r), "companion");
  const auto& assets = descriptor(r).assets;
  ASSERT_EQ(assets.size(), 32u);
  EXPECT_EQ(assets.front().name, "f100.txt");
  EXPECT_EQ(assets.front().content_type, "text/plain");
  EXPECT_EQ(assets.back().name, "f131.txt");
}

TEST(Materialize, TheBudgetBoundsMaterializationsInFlight) {
  CompanionWorkspace ws;
  ws.add_companion("c");
  ws.write_content("c", "a.html", "<p>");
  auto budget = new_materialization_budget(2, 30000000);
  CompanionScanState state = new_companion_scan_state(budget);
  {
    auto one = budget->try_reserve(1);
    auto two = budget->try_reserve(1);
    ASSERT_TRUE(one && two);
    EXPECT_EQ(kind_of(materialize_visual_companion(state, ws.path())),
              "error: visual companion materialization budget is busy");
  }
  {
    auto held = budget->try_reserve(kReservationWithAssets);
    ASSERT_TRUE(held);
    EXPECT_EQ(kind_of(materialize_visual_companion(state, ws.path())),
              "error: visual companion materialization budget is busy");
    EXPECT_EQ(kind_of(materialize_companion_with_budget(state, ws.path(), false)), "companion");
  }
  EXPECT_EQ(kind_of(materialize_visual_companion(state, ws.path())), "companion");
  // Without a companion nothing is reserved.
  fs::remove(ws.companion_dir("c") + "/content/a.html");
  auto one = budget->try_reserve(1);
  auto two = budget->try_reserve(1);
  EXPECT_EQ(kind_of(materialize_visual_companion(state, ws.path())), "none");
}

}  // namespace
}  // namespace orvel::transfer_companion
