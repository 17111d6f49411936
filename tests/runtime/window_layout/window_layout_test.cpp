// Window sizes and positions from the monitor's work area, over a replaceable monitor
// source with several monitors, scales, a cursor and failing operations.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "runtime/window_layout/window_layout.h"
#include "support/command_harness.h"
#include "support/isolated_home.h"

namespace halvet {
namespace {

// The work area is set equal to the full monitor, so a centred window comes out the same whichever
// pair the layout reads.
shell::Monitor monitor_at(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, double scale) {
  shell::Monitor m;
  m.position = {x, y};
  m.size = {w, h};
  m.work_area_position = {x, y};
  m.work_area_size = {w, h};
  m.scale_factor = scale;
  return m;
}

// Two monitors side by side; the cursor on the second one; the main window on the first.
struct Screens {
  shell::Monitor left = monitor_at(0, 0, 1920, 1040, 1.0);
  shell::Monitor right = monitor_at(1920, 0, 1366, 728, 1.0);
  // Copied from left when a Screens is built, so assigning to left later does not move the main
  // window; a test that replaces left has to set this as well. Empty means the main window's
  // monitor is unknown.
  std::optional<shell::Monitor> main_monitor = left;
  bool cursor_fails = false;
  bool primary_none = false;
  std::set<std::string> failing_operations;  // "label:operation"

  // The closures hold this and read the fields at call time, so a test can change a flag or
  // monitor after SetUp and the next query sees it without installing a new source. The Screens
  // object has to stay at the same address while the source is queried.
  std::shared_ptr<shell::MonitorSource> source() {
    auto s = std::make_shared<shell::MonitorSource>();
    s->primary_monitor = [this]() -> Result<std::optional<shell::Monitor>> {
      if (primary_none) return std::optional<shell::Monitor>();
      return std::optional<shell::Monitor>(left);
    };
    s->cursor_position = [this]() -> Result<shell::PhysicalPosition> {
      if (cursor_fails) return fail("no pointer");
      return shell::PhysicalPosition{2000, 100};
    };
    // The split is at right's left edge and y plays no part: the cursor at x 2000 is past 1920 and
    // lands on the right monitor.
    s->monitor_from_point = [this](double x, double) -> Result<std::optional<shell::Monitor>> {
      if (x >= right.position.x) return std::optional<shell::Monitor>(right);
      return std::optional<shell::Monitor>(left);
    };
    // Any label other than "main" is on the right monitor, whatever main_monitor holds.
    s->current_monitor = [this](std::string_view label) -> Result<std::optional<shell::Monitor>> {
      if (label == "main") return main_monitor;
      return std::optional<shell::Monitor>(right);
    };
    s->window_operation = [this](std::string_view label, std::string_view op) -> Status {
      // The key joins label and operation, so "main:set_inner_size" fails that call for the main
      // window alone, with the error "set_inner_size refused".
      if (failing_operations.contains(std::string(label) + ":" + std::string(op))) return fail(std::string(op) + " refused");
      return {};
    };
    return s;
  }
};

class WindowLayoutTest : public ::testing::Test {
 protected:
  testing::IsolatedHome home_{{.log_profile = "debug"}};
  testing::CommandHarness shell_{[](shell::CommandInvocation) { return false; }};
  Screens screens_;

  void SetUp() override { shell_.app().set_monitor_source(screens_.source()); }

  shell::Window preview_window(const std::string& label) {
    shell::WindowConfig config;
    config.label = label;
    config.url = "document-preview.html";
    config.min_size = shell::LogicalSize{720, 540};
    auto w = shell_.app().create_window(config);
    EXPECT_TRUE(w) << (w ? "" : w.error());
    return *w;
  }
};

// Each row pairs a work area with the size and position expected in physical pixels. At 2560x1400
// and scale 1.5, a logical 1000 x 625 becomes 1500 x 937.5, rounded to 938; halving the free space
// gives x = (2560 - 1500) / 2 = 530 and y = (1400 - 938) / 2 = 231. An odd remainder loses its
// half: (1040 - 625) / 2 = 207.5 gives 207. On 800x560 the main window's 980 x 600 is larger than
// the area, and the position stops at 0, 0 instead of going negative.
TEST_F(WindowLayoutTest, WorkedRowsGiveTheirSizesPositionsAndLogFields) {
  struct Row {
    bool main;
    std::uint32_t work_w, work_h;
    double scale;
    std::uint32_t final_w, final_h;
    std::int32_t x, y;
  };
  const Row rows[] = {
      {true, 1920, 1040, 1, 1000, 625, 460, 207},  {true, 2560, 1400, 1.5, 1500, 938, 530, 231},
      {true, 3840, 2080, 2, 2000, 1250, 920, 415}, {true, 1366, 728, 1, 980, 613, 193, 57},
      {true, 800, 560, 1, 980, 600, 0, 0},         {false, 1920, 1040, 1, 960, 600, 480, 220},
      {false, 1366, 728, 1, 864, 540, 251, 94},    {false, 800, 560, 1, 720, 540, 40, 10},
      // A scale below 1 counts as 1.
      {true, 1920, 1040, 0.8, 1000, 625, 460, 207},
  };
  auto preview = preview_window("document-preview-rows");
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << (row.main ? "main " : "preview ") << row.work_w << "x" << row.work_h << " @" << row.scale);
    // Every query lands on the one monitor of the row.
    screens_.left = screens_.right = monitor_at(0, 0, row.work_w, row.work_h, row.scale);
    screens_.main_monitor = screens_.left;
    auto main = shell_.app().get_window("main");
    ASSERT_TRUE(main);
    shell::Window& window = row.main ? *main : preview;
    ASSERT_TRUE(apply_window_layout(shell_.app(), window, row.main ? kMainWindowProfile : kPreviewWindowProfile,
                                    std::nullopt, "test_row"));
    auto pos = window.outer_position();
    ASSERT_TRUE(pos);
    EXPECT_EQ(pos->x, row.x);
    EXPECT_EQ(pos->y, row.y);
    // Events pile up over the rows, so the last one is the one that belongs to this row.
    const auto events = home_.log_events("window.layout");
    ASSERT_FALSE(events.empty());
    const auto& last = events.back();
    EXPECT_EQ(last["status"], "ok");
    EXPECT_EQ(last["reason"], "test_row");
    EXPECT_EQ(last["window_label"], window.label());
    // The factor is logged as the monitor reports it: the 0.8 row expects 0.8 here although its
    // size is worked out as for 1.
    EXPECT_EQ(last["scale_factor"], row.scale);
    EXPECT_EQ(last["work_area_width"], row.work_w);
    EXPECT_EQ(last["work_area_height"], row.work_h);
    EXPECT_EQ(last["outer_width"], row.final_w);
    EXPECT_EQ(last["outer_height"], row.final_h);
    EXPECT_EQ(last["position_x"], row.x);
    EXPECT_EQ(last["position_y"], row.y);
  }
}

// No scale is involved at this level. The main width of 980 gives 980 / 1.6 = 612.5, hence 613.
// For a preview, an 800 x 560 area cannot hold the 864 wide 16:10 result, so the width drops to
// 720.
TEST(WindowLayoutSize, RuleRoundsHalvesAwayAndFallsBackToTheSquareBoxForPreviews) {
  EXPECT_EQ(layout_window_size(kMainWindowProfile, 1366, 728).height, 613);  // 612.5
  EXPECT_EQ(layout_window_size(kPreviewWindowProfile, 800, 560).width, 720);
  // Nothing fits: the 16:10 result stands.
  EXPECT_EQ(layout_window_size(kPreviewWindowProfile, 500, 400).width, 864);
}

// The steps build on each other: each takes away one more source of a monitor and restores none,
// so their order decides which fallback is reached.
TEST_F(WindowLayoutTest, PreviewMonitorFollowsTheMainWindowThenTheCursorThenThePrimary) {
  // Main window on the left 1920 monitor: previews take its size.
  EXPECT_EQ(preview_window_size(shell_.app()).width, 960);
  // Main window's monitor unknown: the cursor's (right, 1366) monitor.
  screens_.main_monitor.reset();
  EXPECT_EQ(preview_window_size(shell_.app()).width, 864);
  // The cursor fails: the primary (left).
  screens_.cursor_fails = true;
  EXPECT_EQ(preview_window_size(shell_.app()).width, 960);
  // No monitor at all: the 960 x 600 stand-in area.
  screens_.primary_none = true;
  const shell::LogicalSize none = preview_window_size(shell_.app());
  EXPECT_EQ(none.width, 864);
  EXPECT_EQ(none.height, 540);
}

// The logged work area width tells which monitor was chosen. Both calls pass the preview profile,
// so the label alone makes the difference.
TEST_F(WindowLayoutTest, OnlyHyphenatedPreviewLabelsUseTheMainWindowsMonitor) {
  // The cursor is on the right monitor; the main window on the left one.
  auto hyphenless = preview_window("document-preview");
  ASSERT_TRUE(apply_window_layout(shell_.app(), hyphenless, kPreviewWindowProfile, std::nullopt, "r"));
  EXPECT_EQ(home_.log_events("window.layout").back()["work_area_width"], 1366);
  auto real = preview_window("document-preview-abc");
  ASSERT_TRUE(apply_window_layout(shell_.app(), real, kPreviewWindowProfile, std::nullopt, "r"));
  EXPECT_EQ(home_.log_events("window.layout").back()["work_area_width"], 1920);
}

// A refused size ends the call with the operation's own error and no layout event. A refused
// position still counts as success and ends the log with "fallback_center"; the final x is then
// (1920 - 980) / 2 = 470.
TEST_F(WindowLayoutTest, FailedSizeStopsFailedPositionCentresAndLogsTruncatedError) {
  auto main = shell_.app().get_window("main");
  ASSERT_TRUE(main);
  screens_.failing_operations = {"main:set_inner_size"};
  auto sized = apply_window_layout(shell_.app(), *main, kMainWindowProfile, std::nullopt, "r");
  ASSERT_FALSE(sized);
  EXPECT_EQ(sized.error(), "set_inner_size refused");
  EXPECT_TRUE(home_.log_events("window.layout").empty());

  screens_.failing_operations = {"main:set_outer_position"};
  ASSERT_TRUE(apply_window_layout(shell_.app(), *main, kMainWindowProfile, std::nullopt, "r"));
  const auto events = home_.log_events("window.layout");
  // Both events come from the second call, since the log was still empty after the first.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["status"], "fallback_center");
  EXPECT_EQ(events[1]["error_code"], "set_outer_position refused");
  // Sized for the cursor's monitor (980 wide), then centred by the shell on the monitor the
  // window is on (1920 wide).
  EXPECT_EQ(main->outer_position()->x, 470);
}

TEST_F(WindowLayoutTest, RestoreMainWindowUnminimizesShowsFocusesAndReportsMissingWindow) {
  auto main = shell_.app().get_window("main");
  ASSERT_TRUE(main);
  ASSERT_TRUE(main->minimize());
  ASSERT_TRUE(restore_main_window(shell_.app(), "run_ready"));
  // value_or supplies the failing answer, so a query that returns an error cannot pass as a
  // restored window.
  EXPECT_FALSE(main->is_minimized().value_or(true));
  EXPECT_TRUE(main->is_focused().value_or(false));
  const auto ready = home_.log_events("window.main_window_ready");
  ASSERT_EQ(ready.size(), 1u);
  // False here, although the window ends up focused: the field describes the state before the
  // restore, not its result.
  EXPECT_EQ(ready[0]["was_visible"], false);
  EXPECT_EQ(ready[0]["is_focused"], true);
  EXPECT_EQ(ready[0]["reason"], "run_ready");

  // A failed layout is only a warning; its long error is cut to 120 characters.
  screens_.failing_operations = {"main:set_inner_size"};
  // The copy keeps the monitor queries of Screens and replaces only the window operation, because
  // the error Screens builds is too short to be cut.
  auto s = std::make_shared<shell::MonitorSource>(*screens_.source());
  s->window_operation = [](std::string_view, std::string_view op) -> Status {
    if (op == "set_inner_size") return fail(std::string(300, 'e'));
    return {};
  };
  shell_.app().set_monitor_source(s);
  ASSERT_TRUE(restore_main_window(shell_.app(), "global_shortcut"));
  // Applying a layout directly logs nothing when sizing fails, as the previous test shows; through
  // the restore the same failure leaves a "failed" record.
  const auto failed = home_.log_events("window.layout").back();
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["window_label"], "main");
  // Of the 300 characters the first 120 stay and a 14-character marker follows, so the stored code
  // is 134 long.
  EXPECT_EQ(failed["error_code"], std::string(120, 'e') + "...[truncated]");

  ASSERT_TRUE(main->destroy());
  // Earlier restores have already logged ready events, so the missing window is checked by an
  // unchanged count, not an empty log.
  const std::size_t logged = home_.log_events("window.main_window_ready").size();
  auto missing = restore_main_window(shell_.app(), "global_shortcut");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "main window not found");
  EXPECT_EQ(home_.log_events("window.main_window_ready").size(), logged);
}

}  // namespace
}  // namespace halvet
