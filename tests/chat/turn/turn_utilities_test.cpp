/*
 * Checks three independent helpers of a turn: the choice of the text used to query MCP visibility,
 * the message for a failed save of image state, and the order of the offered tools. Each works on
 * its arguments alone, so the tests need no fixture and no shared state.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/turn/turn_utilities.h"

namespace halvet {
namespace {

using nlohmann::json;

// Takes the pairs by value so that the strings can be moved; the messages have no attachments.
std::vector<ChatMessageInput> utility_messages(std::vector<std::pair<std::string, std::string>> items) {
  std::vector<ChatMessageInput> out;
  for (auto& [role, content] : items) out.push_back({std::move(role), std::move(content), {}});
  return out;
}

TEST(TurnUtilitiesTest, QueryTextIsTheLatestNonBlankUserMessage) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> messages;
    std::string expected;
  };
  // Blank messages are passed over, and the text found is trimmed. The role is compared without
  // regard to case but not trimmed, so "User" counts and " user" does not. Only when no user
  // message has text does the last non-blank one of another role serve.
  const std::vector<Case> cases = {
      {"latest user blank: the earlier user message",
       {{"user", "  find patents  "}, {"assistant", "ok"}, {"user", "   "}},
       "find patents"},
      {"role User counts as user", {{"user", "first"}, {"assistant", "reply"}, {"User", " second "}}, "second"},
      {"a role with a leading blank is no user role",
       {{"user", "first"}, {" user", "padded"}},
       "first"},
      {"no user message: the latest non-blank of any role",
       {{"assistant", "older"}, {"system", "newest"}, {"tool", "  "}},
       "newest"},
      {"nothing at all", {{"user", " "}, {"assistant", ""}}, ""},
      {"no messages", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(mcp_visibility_query_text(utility_messages(c.messages)), c.expected);
  }
}

TEST(TurnUtilitiesTest, ImageStatePersistErrorNamesSessionAndError) {
  // A default Status is a success and gives no message.
  EXPECT_EQ(image_state_persist_error(Status{}, "s1"), std::nullopt);
  EXPECT_EQ(image_state_persist_error(fail("disk full"), "s1"),
            std::optional<std::string>("Failed to persist image runtime state for s1: disk full"));
}

TEST(TurnUtilitiesTest, ToolOrderRemovesSchedulerOnlyInScheduledRuns) {
  // Joins name and description so that equal names can be told apart: "files/1" before "files/6"
  // shows that the sort keeps their input order.
  auto names_of = [](const std::vector<ToolDefinition>& tools) {
    std::vector<std::string> names;
    for (const ToolDefinition& tool : tools) names.push_back(tool.name + "/" + tool.description);
    return names;
  };
  const std::vector<ToolDefinition> tools = {
      {"files", "1", json::object()},     {"Scheduler", "2", json::object()}, {"mcp_Zeta__run", "3", json::object()},
      {" scheduler ", "4", json::object()}, {"ask", "5", json::object()},     {"files", "6", json::object()},
      {"scheduler", "7", json::object()},  {"askx", "8", json::object()},
  };
  // A scheduled run loses all three spellings of the scheduler, compared trimmed and in lower
  // case.
  EXPECT_EQ(names_of(order_turn_tools(tools, true)),
            (std::vector<std::string>{"ask/5", "askx/8", "files/1", "files/6", "mcp_Zeta__run/3"}));
  // Names sort by byte: a blank comes before "S", and capitals before small letters.
  EXPECT_EQ(names_of(order_turn_tools(tools, false)),
            (std::vector<std::string>{" scheduler /4", "Scheduler/2", "ask/5", "askx/8", "files/1", "files/6",
                                      "mcp_Zeta__run/3", "scheduler/7"}));
  EXPECT_TRUE(order_turn_tools({}, true).empty());
}

}  // namespace
}  // namespace halvet
