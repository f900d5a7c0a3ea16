// The viewer registry's decisions, as scripts of client operations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/session/viewers.h"

namespace orvel::daemon::session {
namespace {

enum class Op { Register, Resize, Activate, Remove };

struct Step {
  Op op;
  ViewerKey key;
  TerminalSize size{};
  bool visible = true;
  std::uint64_t generation = 1;
  // The decision: nullopt = no change.
  std::optional<TerminalSize> decided{};
};

struct Script {
  std::string name;
  TerminalSize initial;
  std::vector<Step> steps;
  std::optional<ViewerKey> active_after{};
};

// Runs the steps the way the connection handler does: a decided size is applied
// and becomes the current size.
void play(const Script& s) {
  SCOPED_TRACE(s.name);
  TerminalGeometry g(s.initial);
  for (std::size_t i = 0; i < s.steps.size(); ++i) {
    const Step& step = s.steps[i];
    SCOPED_TRACE(i);
    SizeDecision d;
    switch (step.op) {
      case Op::Register:
        d = g.register_viewer(step.key, "v" + std::to_string(step.key), "local", step.size, step.visible,
                              step.generation);
        break;
      case Op::Resize: d = g.update_viewer_size(step.key, step.size); break;
      case Op::Activate: d = g.activate_viewer(step.key); break;
      case Op::Remove: d = g.remove_viewer(step.key); break;
    }
    EXPECT_EQ(d.changed, step.decided.has_value());
    if (step.decided) {
      EXPECT_EQ(d.size, *step.decided);
      g.set_current_size(d.size);
    }
  }
  EXPECT_EQ(g.active_viewer(), s.active_after);
}

TEST(TerminalGeometry, Decisions) {
  using enum Op;
  const Script scripts[] = {
      {"first visible registration decides, a second does not",
       {80, 24},
       {{Register, 1, {120, 40}, true, 1, TerminalSize{120, 40}}, {Register, 2, {100, 30}}}},
      {"a hidden first registration does not claim the size",
       {80, 24},
       {{Register, 1, {120, 40}, false}, {Register, 2, {100, 30}, true, 1, TerminalSize{100, 30}}}},
      {"activation makes the viewer's size the session's",
       {80, 24},
       {{Register, 1, {120, 40}, true, 1, TerminalSize{120, 40}},
        {Register, 2, {100, 30}},
        {Activate, 2, {}, true, 1, TerminalSize{100, 30}},
        {Activate, 1, {}, true, 1, TerminalSize{120, 40}}},
       1},
      {"hidden, zero-sized and unknown viewers cannot be activated",
       {80, 24},
       {{Register, 1, {120, 40}, false},
        {Register, 2, {0, 0}},
        {Activate, 1},
        {Activate, 2},
        {Activate, 3},
        // Nothing was activated before: viewer 3 claims the size, then becomes active.
        {Register, 3, {90, 30}, true, 1, TerminalSize{90, 30}},
        {Activate, 3}},
       3},
      {"releasing the active viewer hands over to the last activated one",
       {80, 24},
       {{Register, 1, {120, 40}, true, 1, TerminalSize{120, 40}},
        {Register, 2, {100, 30}},
        {Activate, 1},
        {Activate, 2, {}, true, 1, TerminalSize{100, 30}},
        {Remove, 2, {}, true, 1, TerminalSize{120, 40}}},
       1},
      {"an older generation is ignored entirely",
       {80, 24},
       {{Register, 1, {120, 40}, true, 5, TerminalSize{120, 40}},
        {Activate, 1},
        {Register, 1, {60, 20}, true, 4},
        {Resize, 1, {120, 40}}},
       1},
      {"the same generation hidden loses its activation",
       {80, 24},
       {{Register, 1, {120, 40}, true, 1, TerminalSize{120, 40}},
        {Register, 2, {100, 30}},
        {Activate, 2, {}, true, 1, TerminalSize{100, 30}},
        {Activate, 1, {}, true, 1, TerminalSize{120, 40}},
        {Register, 1, {120, 40}, false, 1, TerminalSize{100, 30}}},
       2},
      {"the same generation visible keeps its activation, a new one does not",
       {80, 24},
       {{Register, 1, {120, 40}, true, 1, TerminalSize{120, 40}},
        {Activate, 1},
        {Register, 1, {110, 40}, true, 1, TerminalSize{110, 40}},
        {Register, 1, {100, 40}, true, 2}},
       std::nullopt},
      {"legacy clients: smallest columns and smallest rows",
       {80, 24},
       {{Resize, 1, {100, 40}, true, 1, TerminalSize{100, 40}},
        {Resize, 2, {120, 30}, true, 1, TerminalSize{100, 30}},
        {Remove, 1, {}, true, 1, TerminalSize{120, 30}}}},
      {"hidden legacy windows (0 x 0) never size the session",
       {80, 24},
       {{Resize, 1, {0, 0}}, {Resize, 2, {100, 30}, true, 1, TerminalSize{100, 30}}, {Resize, 3, {0, 0}},
        {Remove, 2}}},
      {"a resize to the current size changes nothing",
       {80, 24},
       {{Resize, 1, {80, 24}}}},
      {"once a viewer is registered legacy sizes no longer count",
       {80, 24},
       {{Register, 1, {120, 40}, false}, {Resize, 2, {60, 20}}, {Remove, 2}}},
      {"only the active viewer's resize counts; a hidden viewer's is not stored",
       {80, 24},
       {{Register, 1, {120, 40}, true, 1, TerminalSize{120, 40}},
        {Register, 2, {100, 30}},
        {Resize, 2, {90, 30}},
        {Activate, 1},
        {Resize, 1, {130, 50}, true, 1, TerminalSize{130, 50}},
        {Register, 3, {50, 20}, false},
        {Resize, 3, {70, 20}},
        {Activate, 3},
        {Remove, 1}},
       std::nullopt},
  };
  for (const auto& s : scripts) play(s);
}

TEST(TerminalGeometry, SummaryAndLookups) {
  TerminalGeometry g({80, 24});
  EXPECT_TRUE(g.unused());
  g.register_viewer(7, "desk", "remote", {120, 40}, true, 3);
  g.set_current_size({120, 40});
  g.update_viewer_size(9, {100, 30});
  g.activate_viewer(7);
  const auto s = g.summary();
  EXPECT_EQ(s.active_viewer, std::optional<ViewerKey>(7));
  EXPECT_EQ(s.controller, std::optional<std::string>("desk"));
  EXPECT_EQ(s.active_sequence, 1u);
  EXPECT_EQ(s.viewers, 1u);
  EXPECT_EQ(s.legacy_viewers, 1u);
  EXPECT_EQ(s.size, (TerminalSize{120, 40}));
  EXPECT_EQ(g.viewer_generation(7), std::optional<std::uint64_t>(3));
  EXPECT_EQ(g.viewer_generation(9), std::nullopt);
  EXPECT_EQ(g.viewer_id_of(7), std::optional<std::string>("desk"));
  EXPECT_TRUE(g.has_key(9));
  g.remove_viewer(7);
  g.remove_viewer(9);
  EXPECT_TRUE(g.unused());

  EXPECT_EQ(debug_size({120, 40}), "(120, 40)");
  EXPECT_EQ(debug_optional_size(TerminalSize{1, 2}), "Some((1, 2))");
  EXPECT_EQ(debug_optional_size(std::nullopt), "None");
  EXPECT_EQ(debug_optional_string(std::string("a\"b\\c\n")), R"(Some("a\"b\\c\n"))");
  EXPECT_EQ(debug_optional_number(3), "Some(3)");
}

}  // namespace
}  // namespace orvel::daemon::session
