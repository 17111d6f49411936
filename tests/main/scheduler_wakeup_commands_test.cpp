// The page asks whether the system can start the program for its tasks: the crontab
// adapter answers from the crontab program it finds, or says none was found.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "main/program_commands.h"
#include "platform/wakeup/crontab_wakeup.h"
#include "support/command_harness.h"
#include "support/isolated_home.h"

namespace halvet {
namespace {

class SchedulerWakeupCommandsTest : public testing::IsolatedHomeTest {};

TEST_F(SchedulerWakeupCommandsTest, TheStatusNamesAMissingCrontab) {
  const struct {
    std::optional<std::filesystem::path> crontab;
    std::string answer;
  } cases[] = {
      {std::nullopt, R"({"available":false,"reason":"crontab not found"})"},
      {std::filesystem::path("/stub/crontab"), R"({"available":true})"},
  };
  for (const auto& c : cases) {
    auto adapter = std::make_shared<platform::CrontabWakeupAdapter>(
        platform::CrontabOptions{[found = c.crontab] { return found; }});
    testing::CommandHarness shell(
        [](shell::CommandInvocation inv) { return commands::dispatch_command(std::move(inv)); },
        [&](shell::Builder& b) { b.manage(std::static_pointer_cast<platform::WakeupAdapter>(adapter)); });
    const testing::Reply status = shell.call("scheduler_wakeup_status", "{}");
    EXPECT_EQ(status.status, 200) << status.body;
    EXPECT_EQ(status.body, c.answer);
  }
}

}  // namespace
}  // namespace halvet
