/*
 * Checks, by tables of JSON texts, the helpers that name a tool call: its base name, its action,
 * and whether a skill result reports a script run. The rows are independent, and each failure
 * prints its own input.
 */
#include "tools/results/tool_call_helpers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace halvet {
namespace {

// A malformed literal throws here, so a typing error in a row fails the test.
Json call_json(const char* text) { return Json::parse(text); }

// The base name is what follows the last double underscore, trimmed and in lower case; it may be
// empty.
TEST(ToolCallHelpers, BaseNameTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"mcp_docs__Web_Search", "web_search"}, {"web_search", "web_search"}, {"WEB_SEARCH", "web_search"},
      {"Python", "python"},                   {"mcp_a__b__ Exec ", "exec"}, {"mcp_x__", ""},
  };
  for (const auto& [name, base] : cases) EXPECT_EQ(tool_base_name(name), base) << name;
}

// The result's action is used only if the arguments have no such key; an unusable value there
// still hides it.
TEST(ToolCallHelpers, ActionTable) {
  struct Case {
    const char* arguments;
    const char* result;
    std::optional<std::string> action;
  };
  const Case cases[] = {
      {"{}", R"({"action": "  Load "})", "load"},
      {R"({"action": 3})", R"({"action": "list"})", std::nullopt},  // the arguments' key shadows the result's
      {R"({"action": "  "})", R"({"action": "list"})", std::nullopt},
      {"null", R"({"action": "RUN"})", "run"},
      {"{}", "[1]", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tool_call_action(call_json(c.arguments), call_json(c.result)), c.action) << c.arguments << c.result;
  }
}

// A present tool_action decides before action is looked at. Case is ignored but spaces are not
// trimmed, and selection_error rejects a result only as the boolean true.
TEST(ToolCallHelpers, SkillScriptRunTable) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"tool_action": "run_script"})", true},
      {R"({"tool_action": "RUN_SCRIPT"})", true},
      {R"({"tool_action": "run_script "})", false},
      {R"({"tool_action": "list", "action": "run_script"})", false},
      {R"({"action": "run_script"})", true},
      {R"({"selection_error": true, "tool_action": "run_script"})", false},
      {R"({"suppress_source": true, "runner": "python"})", false},
      {R"({"selection_error": "true", "tool_action": "run_script"})", true},
      {R"({"python_action": "Run"})", true},
      {R"({"python_action": " run"})", false},
      {R"({"runner": "Node"})", true},
      {R"({"runner": "bash"})", false},
      {R"({"runner": 1})", false},
      {"[]", false},
  };
  for (const auto& [result, expected] : cases) EXPECT_EQ(is_skill_script_run_result(call_json(result)), expected) << result;
}

}  // namespace
}  // namespace halvet
