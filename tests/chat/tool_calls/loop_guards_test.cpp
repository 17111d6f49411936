/*
 * Exercises the two guards that stop a chat from repeating tool calls to no effect. One keeps a
 * streak of failures for each call signature; the other follows discovery and inspect calls on
 * broker-like MCP servers. Both work on a state that the caller owns: a check before the call
 * gives nothing or a JSON error that blocks it, and a second function records the result
 * afterwards. The counters grow through that recording, so a test either runs the two in turn or
 * sets the counters itself to reach a limit.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/tool_calls/loop_guards.h"

namespace halvet {
namespace {

// Every call gets the same id, so two calls can be told apart by name and arguments only.
LlmToolCall guard_call(std::string name, Json arguments) { return LlmToolCall{"c1", std::move(name), std::move(arguments)}; }

// The discovery guard looks at two things in a target, the tool's role and whether its server is
// broker-like, so these are the ones a test chooses.
McpTurnTool guard_target(McpToolRole role, bool broker_like = true) {
  McpTurnTool tool;
  tool.server_name = "srv";
  tool.original_name = "tool";
  McpServerRoleGroups groups;
  groups.broker_like = broker_like;
  tool.role_groups = groups;
  tool.role = role;
  return tool;
}

Json listing_of(const std::vector<std::string>& names) {
  // Starting from an array keeps an empty listing as [] and not null.
  Json tools = Json::array();
  for (const auto& name : names) tools.push_back(Json{{"name", name}});
  return Json{{"tools", tools}};
}

TEST(ToolCallSignature, FilesKeepsActionAndPathOnlyOtherToolsTheCompactArguments) {
  // Names are trimmed and put in lower case. For files the action is treated likewise, while the
  // path is trimmed but keeps its case: " READ " with " a/B.txt " gives files|read|a/B.txt. An
  // action that is not a string becomes "?". A path_ref goes before path even when it is unusable:
  // the number 7 gives an empty path, not "other". Other tools use their arguments as compact JSON
  // with sorted keys, so member order makes no difference.
  const std::vector<std::pair<LlmToolCall, std::string>> cases = {
      {guard_call(" Files ", {{"action", " READ "}, {"path", " a/B.txt "}, {"limit", 5}}), "files|read|a/B.txt"},
      {guard_call("files", {{"action", 3}, {"path_ref", "@session/x"}, {"path", "other"}}), "files|?|@session/x"},
      {guard_call("files", {{"action", "read"}, {"path_ref", 7}, {"path", "other"}}), "files|read|"},
      {guard_call("files", Json::array()), "files|?|"},
      {guard_call("Exec", {{"b", 1}, {"a", "x"}}), "exec|{\"a\":\"x\",\"b\":1}"},
      {guard_call("web_fetch", nullptr), "web_fetch|null"},
  };
  for (const auto& [call, signature] : cases) EXPECT_EQ(tool_call_signature(call), signature) << call.name;
  // The offset is not part of the signature, so trying a failing file again at another offset
  // continues the same streak.
  EXPECT_EQ(tool_call_signature(guard_call("files", {{"action", "read"}, {"path", "p"}, {"offset", 1}})),
            tool_call_signature(guard_call("files", {{"path", "p"}, {"action", "read"}, {"offset", 9}})));
}

TEST(ToolLoopGuard, BlocksTheThirdIdenticalFailingCallAndCountsItsOwnBlock) {
  ToolLoopGuardState state;
  const LlmToolCall call = guard_call("files", {{"action", "read"}, {"path", "missing.txt"}});
  const Json failure{{"error", "FILES_NOT_FOUND: missing.txt"}};
  int dispatched = 0;
  std::vector<std::string> reasons;
  // The first two attempts are dispatched and raise the streak to 2. The third is blocked with 2
  // in its reason, and its block raises the streak to 3, which the fourth attempt reports.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const auto block = check_tool_loop_guard(state, call);
    if (block) {
      reasons.push_back((*block)["reason"]);
      EXPECT_EQ((*block)["error"], "TOOL_LOOP_GUARD_BLOCKED");
      EXPECT_EQ((*block)["retryable"], false);
      // The block is recorded as a failed result like that of a real call. Without this the streak
      // would stand still and both reasons would name 2.
      record_tool_call_outcome(state, call, *block, true);
    } else {
      ++dispatched;
      record_tool_call_outcome(state, call, failure, true);
    }
  }
  EXPECT_EQ(dispatched, 2);
  EXPECT_EQ(reasons, (std::vector<std::string>{"blocked repeated failing tool call after 2 consecutive failures",
                                               "blocked repeated failing tool call after 3 consecutive failures"}));
}

TEST(ToolLoopGuard, StreaksOfOtherToolsAndArgumentsNeitherBlockNorEnd) {
  // Signatures of a tool whose name extends this one's, and of other arguments, sit beside
  // this call's in the table; only the call's own signature blocks or ends.
  ToolLoopGuardState state;
  // The name is trimmed and lowered, so this call's key is exec|{"command":"ls"}, close to but
  // unlike the three set below.
  const LlmToolCall call = guard_call(" EXEC ", {{"command", "ls"}});
  const Json failure{{"error", "EXEC_FAILED: exit 1"}};
  // Each neighbour has a streak of 5, well above the limit of 2, so matching by a prefix or by the
  // tool name alone would block the call at once.
  state.failure_streaks["exec_x|{\"command\":\"ls\"}"] = 5;
  state.failure_streaks["exec|{\"command\":\"pwd\"}"] = 5;
  state.failure_streaks["exe|{\"command\":\"ls\"}"] = 5;
  EXPECT_FALSE(check_tool_loop_guard(state, call));
  // A success with no streak to end must leave the table as it was, with its three neighbours.
  record_tool_call_outcome(state, call, Json{{"ok", true}}, false);
  EXPECT_EQ(state.failure_streaks.size(), 3u);
  // One failure is still below the limit; the second one brings the block.
  record_tool_call_outcome(state, call, failure, true);
  EXPECT_FALSE(check_tool_loop_guard(state, call));
  record_tool_call_outcome(state, call, failure, true);
  const auto block = check_tool_loop_guard(state, call);
  ASSERT_TRUE(block);
  EXPECT_EQ((*block)["reason"], "blocked repeated failing tool call after 2 consecutive failures");
  // Success removes the call's own entry instead of setting it to zero, so the size falls back to
  // three.
  record_tool_call_outcome(state, call, Json{{"ok", true}}, false);
  EXPECT_EQ(state.failure_streaks.size(), 3u);
  EXPECT_EQ(state.failure_streaks.count("exec|{\"command\":\"pwd\"}"), 1u);
}

TEST(ToolLoopGuard, WhatCountsAsFailure) {
  const LlmToolCall call = guard_call("exec", {{"command", "ls"}});
  struct Step {
    Json result;
    bool failed;
  };
  struct Case {
    const char* label;
    std::vector<Step> steps;
    std::uint64_t streak;  // 0: no entry
  };
  // Any one sign of failure is enough: the caller's flag, a non-null error, a failed status in any
  // case, or isError. The flag counts even beside an ok result. In the first case the streak goes
  // 1, none, 1, since the success between the failures starts it afresh.
  const Case cases[] = {
      {"fail ok fail", {{Json{{"error", "X"}}, true}, {Json{{"ok", true}}, false}, {Json{{"error", "X"}}, true}}, 1},
      {"null error is success", {{Json{{"error", "X"}}, false}, {Json{{"error", nullptr}}, false}}, 0},
      {"error text without the flag", {{Json{{"error", "boom"}}, false}}, 1},
      {"status failed", {{Json{{"status", "FAILED"}}, false}}, 1},
      {"mcp isError", {{Json{{"isError", true}, {"content", Json::array()}}, false}}, 1},
      {"flag alone", {{Json{{"ok", true}}, true}}, 1},
      {"partial is success", {{Json{{"error", "X"}}, true}, {Json{{"status", "partial"}}, false}}, 0},
  };
  for (const Case& c : cases) {
    ToolLoopGuardState state;
    // All steps of a case share one state, so a later success can undo an earlier failure.
    for (const Step& step : c.steps) record_tool_call_outcome(state, call, step.result, step.failed);
    const auto found = state.failure_streaks.find(tool_call_signature(call));
    // A success leaves no entry, so a missing key is read as a streak of 0.
    EXPECT_EQ(found == state.failure_streaks.end() ? 0u : found->second, c.streak) << c.label;
  }
}

TEST(ToolLoopGuard, SourceIndexHint) {
  const std::string source_hint = "Use structured tool outputs instead of directly reading source_index internals.";
  const std::string generic_hint =
      "Try a different tool or adjust arguments instead of repeating the same failing call.";
  // The special hint needs the files tool and source_index as a whole folder name, at the start of
  // the path or after a separator. Case does not matter and a backslash counts as a separator. A
  // leading blank or a prefix such as "my_" gives the general hint.
  const std::vector<std::pair<LlmToolCall, std::string>> cases = {
      {guard_call("files", {{"action", "read"}, {"path_ref", "@session/run/source_index/a.json"}}), source_hint},
      {guard_call("FILES ", {{"action", "read"}, {"path", "Source_Index\\a.json"}}), source_hint},
      {guard_call("files", {{"action", "read"}, {"path", " source_index/a.json"}}), generic_hint},
      {guard_call("files", {{"action", "read"}, {"path", "my_source_index/a.json"}}), generic_hint},
      {guard_call("exec", {{"path", "source_index/a.json"}}), generic_hint},
  };
  for (const auto& [call, hint] : cases) {
    ToolLoopGuardState state;
    // Two failures are set directly, under the key that the guard itself computes, so the first
    // check blocks and shows its hint.
    state.failure_streaks[tool_call_signature(call)] = 2;
    const auto block = check_tool_loop_guard(state, call);
    ASSERT_TRUE(block);
    EXPECT_EQ((*block)["hint"], hint) << call.arguments.dump();
  }
}

TEST(McpDiscoveryGuard, BudgetBlocksTheEleventhCallAndNamesTen) {
  McpDiscoveryGuardState state;
  const McpTurnTool discovery = guard_target(McpToolRole::Discovery);
  // Each round has a narrow pattern and lists a tool not seen before. The broad and low-yield
  // streaks therefore stay out of play, and only the total number of calls can block.
  for (int i = 0; i < 10; ++i) {
    const LlmToolCall call = guard_call("mcp_srv__search_tools", {{"pattern", "pdf " + std::to_string(i)}});
    ASSERT_FALSE(check_mcp_discovery_guard(state, call, discovery)) << i;
    update_mcp_discovery_guard(state, call, listing_of({"tool_" + std::to_string(i)}), false, discovery);
  }
  // The eleventh call goes to an inspect tool: discovery and inspect draw on the same budget of
  // ten.
  const auto block =
      check_mcp_discovery_guard(state, guard_call("mcp_srv__inspect", {{"tool_name", "x"}}), guard_target(McpToolRole::Inspect));
  ASSERT_TRUE(block);
  EXPECT_EQ((*block)["error"], "MCP_DISCOVERY_BUDGET_REACHED");
  EXPECT_EQ((*block)["reason"], "blocked MCP discovery after 10 discovery/inspect calls without converging to execution");
  EXPECT_EQ((*block)["tool_name"], "mcp_srv__inspect");
  EXPECT_EQ((*block)["retryable"], false);
  // Ten tools were seen, but the block lists eight of them and the hint names six.
  EXPECT_EQ((*block)["candidate_tools"].size(), 8u);
  EXPECT_EQ((*block)["hint"],
            "Stop browsing and summarize the shortlist. Candidate tools already seen: tool_0, tool_1, tool_2, tool_3, "
            "tool_4, tool_5.");

  // An execute call on the server resets the counters and the next discovery call passes.
  update_mcp_discovery_guard(state, guard_call("mcp_srv__run", {{"tool_name", "x"}}), Json{{"ok", true}}, false,
                             guard_target(McpToolRole::Execute));
  EXPECT_FALSE(check_mcp_discovery_guard(state, guard_call("mcp_srv__search_tools", {{"pattern", "x"}}), discovery));
  // The reset clears the counters and the last listing's signature but keeps the tools already
  // seen.
  EXPECT_EQ(state.seen_tools.size(), 10u);
  EXPECT_FALSE(state.last_names_signature);
}

TEST(McpDiscoveryGuard, BroadStreakBlocksAfterThreeAndNarrowCallsReset) {
  const McpTurnTool discovery = guard_target(McpToolRole::Discovery);
  const LlmToolCall broad = guard_call("mcp_srv__list", {{"pattern", "*"}});
  // The number runs on through both halves of the test, so each listing has a new name and no call
  // counts as low yield.
  int listed = 0;
  const auto run = [&](McpDiscoveryGuardState& state, const LlmToolCall& call, const McpTurnTool& target) {
    update_mcp_discovery_guard(state, call, listing_of({"t" + std::to_string(listed++)}), false, target);
  };
  McpDiscoveryGuardState state;
  // Three broad calls are far below the budget of ten, so it is the broad streak that blocks, with
  // the same error code as the budget.
  for (int i = 0; i < 3; ++i) run(state, broad, discovery);
  const auto block = check_mcp_discovery_guard(state, broad, discovery);
  ASSERT_TRUE(block);
  EXPECT_EQ((*block)["error"], "MCP_DISCOVERY_BUDGET_REACHED");
  EXPECT_EQ((*block)["reason"], "blocked MCP discovery after 3 discovery/inspect calls without converging to execution");

  // The streak goes 1, 2, then 0 at the call with a category, 1, then 0 at the inspect call, then
  // 1, 2. Five broad calls in all do not block, as they are never three in a row.
  McpDiscoveryGuardState narrowed;
  run(narrowed, broad, discovery);
  run(narrowed, broad, discovery);
  run(narrowed, guard_call("mcp_srv__list", {{"categories", {"pdf"}}}), discovery);
  run(narrowed, broad, discovery);
  run(narrowed, guard_call("mcp_srv__inspect", {{"tool_name", "t0"}}), guard_target(McpToolRole::Inspect));
  run(narrowed, broad, discovery);
  run(narrowed, broad, discovery);
  EXPECT_EQ(narrowed.broad_query_streak, 2u);
  EXPECT_FALSE(check_mcp_discovery_guard(narrowed, broad, discovery));
}

TEST(McpDiscoveryGuard, FourLowYieldCallsBlockWithNoNewInformation) {
  McpDiscoveryGuardState state;
  const McpTurnTool discovery = guard_target(McpToolRole::Discovery);
  const LlmToolCall call = guard_call("mcp_srv__search_tools", {{"query", "pdf tools"}});
  // The names are given out of order on purpose: the signature is expected sorted, as "a|b", so
  // the order of a listing cannot pass for new information.
  const Json same_list = listing_of({"b", "a"});
  // The first listing is new and leaves the streak at 0; the four repeats take it from 1 to 4. The
  // limit is tested before a call, so the fifth call still passes and the sixth is blocked.
  for (int i = 0; i < 5; ++i) {
    ASSERT_FALSE(check_mcp_discovery_guard(state, call, discovery)) << i;
    update_mcp_discovery_guard(state, call, same_list, false, discovery);
    EXPECT_EQ(state.low_yield_streak, static_cast<std::uint64_t>(i)) << i;
  }
  EXPECT_EQ(state.last_names_signature, "a|b");
  const auto block = check_mcp_discovery_guard(state, call, discovery);
  ASSERT_TRUE(block);
  EXPECT_EQ((*block)["error"], "MCP_NO_NEW_INFORMATION");
  EXPECT_EQ((*block)["reason"], "blocked repeated MCP discovery after 4 consecutive low-yield discovery/inspect calls");
  // With just two tools seen the hint is the general one, while the block still lists both of
  // them.
  EXPECT_EQ((*block)["hint"],
            "Stop broad MCP browsing. Ask one narrowing question or summarize the best current options.");
  EXPECT_EQ((*block)["candidate_tools"], Json::array({"a", "b"}));
}

TEST(McpDiscoveryGuard, LowYieldCases) {
  const McpTurnTool discovery = guard_target(McpToolRole::Discovery);
  const LlmToolCall call = guard_call("mcp_srv__search_tools", {{"query", "pdf"}});
  struct Case {
    const char* label;
    Json first;
    Json second;
    bool second_failed;
    std::uint64_t streak;
  };
  // The first result brings something new in every case, so the second one decides. A failed call
  // is low yield even if it lists a new name. Where no names are found, the results themselves are
  // compared: the same note twice gives 1, a changed note gives 0.
  const Case cases[] = {
      {"failed flag", listing_of({"a"}), listing_of({"z"}), true, 1},
      {"isError result", listing_of({"a"}), Json{{"isError", true}, {"content", Json::array()}}, false, 1},
      {"a new name", listing_of({"a"}), listing_of({"a", "b"}), false, 0},
      {"no names, same fingerprint", Json{{"note", "nothing"}}, Json{{"note", "nothing"}}, false, 1},
      {"no names, new fingerprint", Json{{"note", "nothing"}}, Json{{"note", "other"}}, false, 0},
  };
  for (const Case& c : cases) {
    McpDiscoveryGuardState state;
    update_mcp_discovery_guard(state, call, c.first, false, discovery);
    update_mcp_discovery_guard(state, call, c.second, c.second_failed, discovery);
    EXPECT_EQ(state.low_yield_streak, c.streak) << c.label;
  }
}

TEST(McpDiscoveryGuard, OnlyBrokerDiscoveryAndInspectToolsMeetIt) {
  McpDiscoveryGuardState blocked_state;
  // A streak of 9 is above the limit of 4, so a call that still passes does so because of its role
  // or its server, not its count.
  blocked_state.low_yield_streak = 9;
  const LlmToolCall call = guard_call("mcp_srv__search_tools", {{"pattern", "*"}});
  EXPECT_FALSE(check_mcp_discovery_guard(blocked_state, call, guard_target(McpToolRole::Discovery, false)));
  EXPECT_FALSE(check_mcp_discovery_guard(blocked_state, call, guard_target(McpToolRole::Execute)));
  EXPECT_FALSE(check_mcp_discovery_guard(blocked_state, call, guard_target(McpToolRole::Unknown)));
  EXPECT_TRUE(check_mcp_discovery_guard(blocked_state, call, guard_target(McpToolRole::Inspect)));

  McpDiscoveryGuardState state;
  update_mcp_discovery_guard(state, call, listing_of({"a"}), false, guard_target(McpToolRole::Discovery, false));
  update_mcp_discovery_guard(state, call, listing_of({"b"}), false, guard_target(McpToolRole::Unknown));
  // A call outside the guard must leave no trace, so the state is compared as a whole with a new
  // one.
  EXPECT_EQ(state, McpDiscoveryGuardState{});
}

TEST(McpDiscoveryGuard, HintAndCandidatesFromSeenTools) {
  McpDiscoveryGuardState state;
  state.low_yield_streak = 4;
  state.seen_tools = {"a", "b"};
  const McpTurnTool discovery = guard_target(McpToolRole::Discovery);
  EXPECT_EQ(mcp_discovery_hint(state),
            "Stop broad MCP browsing. Ask one narrowing question or summarize the best current options.");
  // Seven names are given in reverse and come back sorted. The hint stops at six, while the
  // candidate list has room for all seven.
  state.seen_tools = {"g", "f", "e", "d", "c", "b", "a"};
  EXPECT_EQ(mcp_discovery_hint(state),
            "Stop browsing and summarize the shortlist. Candidate tools already seen: a, b, c, d, e, f.");
  const auto block = check_mcp_discovery_guard(state, guard_call("mcp_srv__x", {{"q", 1}}), discovery);
  ASSERT_TRUE(block);
  EXPECT_EQ((*block)["candidate_tools"], Json::array({"a", "b", "c", "d", "e", "f", "g"}));
}

// A pattern or query of at most one character after trimming is broad, even beside a category.
// Length is counted in characters: the single Chinese one is three bytes in UTF-8 and still broad.
// A pattern that is not a string hides the query behind it, and a blank tool_name likewise hides
// tool_names. With no narrowing argument at all, a call is broad.
TEST(McpDiscoveryGuard, BroadOrNarrowDiscoveryCalls) {
  // In the detailed mode the limit decides: 51 is broad, 50 is not. Only an integer counts, so
  // 100.0 is ignored, and neither a negative nor a missing limit makes the call broad. The modes
  // names and by_category are broad, the latter even with a limit of 5.
  const std::vector<std::pair<Json, bool>> cases = {
      {Json{{"pattern", " * "}}, true},
      {Json{{"query", "."}, {"categories", {"x"}}}, true},
      {Json{{"pattern", "中"}}, true},
      {Json{{"pattern", "ab"}}, false},
      {Json{{"pattern", 5}, {"query", "ab"}}, true},
      {Json{{"categories", {"x"}}}, false},
      {Json{{"categories", Json::array()}}, true},
      {Json{{"tool_name", " x "}}, false},
      {Json{{"tool_name", "  "}, {"tool_names", {"x"}}}, true},
      {Json{{"tool_names", {"x"}}}, false},
      {Json::object(), true},
      {Json{{"mode", " Names "}}, true},
      {Json{{"mode", "by_category"}, {"limit", 5}}, true},
      {Json{{"mode", "detailed"}, {"limit", 100}}, true},
      {Json{{"mode", "detailed"}, {"limit", 51}}, true},
      {Json{{"mode", "detailed"}, {"limit", 50}}, false},
      {Json{{"mode", "detailed"}, {"limit", 100.0}}, false},
      {Json{{"mode", "detailed"}, {"limit", -100}}, false},
      {Json{{"mode", "detailed"}}, false},
  };
  for (const auto& [arguments, broad] : cases) EXPECT_EQ(is_broad_discovery_call(arguments), broad) << arguments.dump();
}

}  // namespace
}  // namespace halvet
