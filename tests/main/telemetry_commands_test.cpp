// Client warnings through the program's command table: only the four accepted names reach
// the log, with their fields.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "main/program_commands.h"
#include "support/command_harness.h"
#include "support/isolated_home.h"

namespace halvet::commands {
namespace {

using nlohmann::json;

TEST(TelemetryCommands, ClientWarningsAcceptOnlyTheirFourNames) {
  testing::IsolatedHome home({.log_profile = "debug"});
  testing::CommandHarness shell([](shell::CommandInvocation inv) { return dispatch_command(std::move(inv)); });
  const std::string accepted[] = {
      "chat.markdown.mermaid.render_failed",
      "chat.markdown.mermaid.unclosed_fence_detected",
      "skill.package.repair.context_dropped_before_submit",
      "skill.package.repair.conflicting_package_attachment",
  };
  for (const std::string& name : accepted) {
    auto reply = shell.call("log_client_warn_event", json{{"eventName", name}, {"fields", {{"line", 3}}}}.dump());
    ASSERT_EQ(reply.status, 200) << name << " " << reply.body;
    EXPECT_EQ(reply.body, "null");
    const auto events = home.log_events(name);
    ASSERT_EQ(events.size(), 1u) << name;
    EXPECT_EQ(events[0], json({{"line", 3}}));
  }
  for (const std::string name : {"Chat.markdown.mermaid.render_failed", " chat.markdown.mermaid.render_failed",
                                 "chat.markdown.mermaid", "ui.page_view"}) {
    auto reply = shell.call("log_client_warn_event", json{{"eventName", name}, {"fields", json::object()}}.dump());
    EXPECT_EQ(reply.status, 400) << name;
    EXPECT_EQ(json::parse(reply.body), "Unsupported client warn event: " + name);
    EXPECT_TRUE(home.log_events(name).empty()) << name;
  }
  EXPECT_EQ(home.log_text().find("Unsupported"), std::string::npos);
}

}  // namespace
}  // namespace halvet::commands
