// The scheduler intent router prompt against its fixtures, and the user text's edge forms.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "capability/prompt.h"
#include "support/test_support.h"

namespace halvet {
namespace {

std::string capability_fixture(const std::string& name) {
  return testing::slurp(std::filesystem::path(HALVET_SOURCE_DIR) / "tests" / "capability" / "fixtures" / name);
}

TEST(SchedulerIntentPrompt, TextsEqualTheirFixtures) {
  const std::vector<std::string> turns{"remind me", "the plants", "in 10 minutes\nplease"};
  const SchedulerIntentPrompt prompt =
      scheduler_intent_router_prompt(" zh-CN ", " 2026-12-18 10:00\n", "Asia/Shanghai ", turns);
  EXPECT_EQ(prompt.system_text, capability_fixture("scheduler_intent_system.txt"));
  EXPECT_EQ(prompt.user_text, capability_fixture("scheduler_intent_user.txt"));
}

TEST(SchedulerIntentPrompt, UserTextEdgeForms) {
  const std::string tail_none = "\n\nEarlier user turns for context only (oldest to newest):\n0. (none)\n";
  EXPECT_EQ(scheduler_intent_router_prompt(std::nullopt, "d", "z", {}).user_text,
            "Fallback UI language:\nunknown\n\nCurrent local datetime:\nd\n\nTimezone:\nz\n\nLatest user turn:\n(none)" +
                tail_none);
  const std::vector<std::string> one{std::string(1001, 'a')};
  EXPECT_EQ(scheduler_intent_router_prompt("   ", "d", "z", one).user_text,
            "Fallback UI language:\nunknown\n\nCurrent local datetime:\nd\n\nTimezone:\nz\n\nLatest user turn:\n" +
                std::string(1000, 'a') + "..." + tail_none);
  const std::vector<std::string> two{std::string(1001, 'b'), "now"};
  EXPECT_NE(scheduler_intent_router_prompt("en", "d", "z", two).user_text.find("\n1. " + std::string(1000, 'b') + "...\n"),
            std::string::npos);
}

}  // namespace
}  // namespace halvet
