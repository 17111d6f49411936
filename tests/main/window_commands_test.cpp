// The global shortcut's window command through the program's command table.
#include <gtest/gtest.h>

#include "main/program_commands.h"
#include "support/command_harness.h"
#include "support/isolated_home.h"

namespace halvet::commands {
namespace {

// The window is minimized first, so the restored, visible and focused state checked afterwards has
// to come from the dispatched command.
TEST(WindowCommands, ForceUnminimizeRestoresAndFocusesTheMainWindow) {
  testing::IsolatedHome home({.log_profile = "debug"});
  testing::CommandHarness shell([](shell::CommandInvocation inv) { return dispatch_command(std::move(inv)); });
  auto main = shell.app().get_window("main");
  ASSERT_TRUE(main);
  ASSERT_TRUE(main->minimize());
  auto reply = shell.call("force_unminimize_window", "{}");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, "null");
  // Each fallback is the failing value, so a state the window cannot report fails the check
  // instead of passing by default.
  EXPECT_EQ(main->is_minimized().value_or(true), false);
  EXPECT_EQ(main->is_visible().value_or(false), true);
  EXPECT_EQ(main->is_focused().value_or(false), true);
  const auto events = home.log_events("window.main_window_ready");
  // Exactly one ready event is expected, so a command that logged the restore twice would fail
  // here too.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["reason"], "global_shortcut");
}

}  // namespace
}  // namespace halvet::commands
