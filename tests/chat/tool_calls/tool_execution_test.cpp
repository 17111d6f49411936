/*
 * Drives run_tool_call through a whole tool call: cleaning the arguments, refusing bad or blocked
 * calls, announcing, dispatching and shaping the outcome. A fixture wires one call context to a
 * scripted dispatcher, an event recorder, two loop guards and a stop source, and the tests change
 * those between calls. What happened is then read from the outcome, the recorded requests, the
 * executing notices and the log. Refusals and tool failures come back as outcomes marked failed,
 * whereas a cancelled call comes back as an error of the Result itself.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/tool_calls/loop_guards.h"
#include "skills/skill_store_view.h"
#include "chat/tool_calls/tool_execution.h"
#include "mcp/mcp_paths.h"
#include "support/isolated_home.h"
#include "support/mcp_state.h"
#include "support/recording_emitter.h"
#include "tools/catalogue/schema_parts.h"

namespace halvet {
namespace {

// Plays scripted outcomes (the last one repeats) and records every request it is given.
struct ScriptedDispatcher {
  // Success by default, so a test that cares only about what happens before dispatch needs no
  // script.
  std::vector<ToolOutcome> script{Json{{"ok", true}}};
  std::vector<ToolDispatchRequest> requests;
  // The returned callable holds a pointer to this object, so the object must stay in place for as
  // long as a context can call it.
  ToolCallDispatcher dispatcher() {
    return [this](const ToolDispatchRequest& request, std::stop_token) -> ToolOutcome {
      requests.push_back(request);
      // The request is already recorded here, so the first call reads index 0; with two outcomes
      // the third call gives min(3, 2) - 1 = 1, the last one. The index counts requests since the
      // fixture was built, not since the script was replaced. An empty script would wrap the
      // subtraction and make at() throw.
      return script.at(std::min(requests.size(), script.size()) - 1);
    };
  }
};

// The server name is fixed to srv, which is the value the notice test expects to read back.
// broker_like matters for the discovery guard tests, so it is on unless a caller turns it off.
McpTurnTool execution_target(std::string original_name, McpToolRole role, bool broker_like = true) {
  McpTurnTool tool;
  tool.server_name = "srv";
  tool.original_name = std::move(original_name);
  McpServerRoleGroups groups;
  groups.broker_like = broker_like;
  tool.role_groups = groups;
  tool.role = role;
  return tool;
}

// Only type and properties are set: nothing is required and additional properties are not
// forbidden. The tests on unknown argument keys rely on this being an open schema.
Json execution_schema(const std::vector<std::string>& keys) {
  Json properties = Json::object();
  for (const std::string& key : keys) properties[key] = Json{{"type", "string"}};
  return Json{{"type", "object"}, {"properties", properties}};
}

// GoogleTest builds a new fixture for each test, so streaks, recorded requests, events and the
// stop state never carry over from one test to the next. Within a test they do accumulate, which
// is why several tests compare counts taken before and after a call.
class ToolExecutionTest : public testing::IsolatedHomeTest {
 protected:
  ToolExecutionTest() : IsolatedHomeTest({.log_profile = "debug"}) {
    runtime_.session_id = "s1";
    context_.emit = emitter_.emitter();
    context_.session_id = "s1";
    // A turn tool table is consulted only when runtime_.mcp_turn_tools_request_id equals this
    // value; tests set that field to req_1 or req_0 to switch the table on or off.
    context_.request_id = "req_1";
    context_.step = 3;
    context_.tools = &tools_;
    context_.runtime = &runtime_;
    context_.loop_guard = &loop_guard_;
    context_.discovery_guard = &discovery_guard_;
    context_.stop = stop_.get_token();
    context_.dispatch = dispatcher_.dispatcher();
  }

  // The call id is fixed to call_1, which the log assertions spell out. Tests that need distinct
  // ids call run_tool_call directly.
  Result<ToolCallOutcome> run(std::string name, Json arguments) {
    return run_tool_call(context_, LlmToolCall{"call_1", std::move(name), std::move(arguments)});
  }

  // Returns the progress objects in the order they were emitted, so back() is the notice of the
  // latest call that got as far as being announced.
  std::vector<Json> executing_notices() const {
    std::vector<Json> notices;
    for (const auto& event : emitter_.events) {
      const Json payload = event.json();
      if (event.name == "chat:progress" && payload["progress"].value("status", "") == "executing")
        notices.push_back(payload["progress"]);
    }
    return notices;
  }

  // Reads the log afresh and counts over everything written so far in the test, so an unchanged
  // count after a second call means that call wrote no such line.
  std::size_t log_count(std::string_view needle) const {
    const std::string text = home_.log_text();
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
  }

  testing::RecordingEmitter emitter_;
  ScriptedDispatcher dispatcher_;
  std::vector<ToolDefinition> tools_;
  LiveSessionRuntime runtime_;
  ToolLoopGuardState loop_guard_;
  McpDiscoveryGuardState discovery_guard_;
  std::stop_source stop_;
  // Holds raw pointers to the members above and a callable bound to dispatcher_. Declaring it last
  // means it is destroyed before they are.
  ToolCallContext context_;
};

TEST_F(ToolExecutionTest, NullsAreStrippedBeforeDispatchWithOneNotice) {
  // Covers the three places a null can sit: the key a disappears, the array element disappears and
  // closes the gap, and the object that held only c stays behind as {}. Removing the emptied
  // object too would shift array contents.
  auto outcome = run("exec", Json::parse(R"({"a": null, "b": [1, null, {"c": null}]})"));
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_EQ(dispatcher_.requests.size(), 1u);
  EXPECT_EQ(dispatcher_.requests[0].tool_call.arguments, Json::parse(R"({"b": [1, {}]})"));
  // The outcome carries the cleaned arguments as well, so a caller sees what was executed and not
  // what the model sent.
  EXPECT_EQ(outcome->tool_call.arguments, Json::parse(R"({"b": [1, {}]})"));
  EXPECT_EQ(log_count("[chat] Sanitized null fields from tool args for 'exec' (id=call_1)"), 1u);
  EXPECT_FALSE(outcome->failed);
  EXPECT_FALSE(outcome->blocked_by);
  EXPECT_EQ(outcome->result, (Json{{"ok", true}}));
  EXPECT_FALSE(outcome->schema_fingerprint);

  // The fingerprint the tool named is kept as it came, trimmed, for the stored artifact.
  dispatcher_.script = {Json{{"ok", true}, {"schema_fingerprint", "  fp-1  "}}};
  auto fingerprinted = run("exec", Json{{"b", 1}});
  ASSERT_TRUE(fingerprinted) << fingerprinted.error();
  EXPECT_EQ(fingerprinted->schema_fingerprint, "fp-1");

  // Index 0 is still the first call, although a second one has been recorded since.
  const auto& request = dispatcher_.requests[0];
  EXPECT_EQ(request.session_id, "s1");
  EXPECT_EQ(request.request_id, "req_1");
  EXPECT_EQ(request.step, 3u);
  EXPECT_EQ(request.tool_call.id, "call_1");

  // A bare null has no container to be removed from, so it is returned as it is; run_tool_call has
  // to refuse it separately.
  EXPECT_EQ(strip_null_fields(Json(nullptr)), Json(nullptr));
  EXPECT_EQ(strip_null_fields(Json::parse(R"([null, [null], {"a": {"b": null}}])")), Json::parse(R"([[], {"a": {}}])"));
}

// The skill-authoring step replaces a `skills` call's arguments without any null in them:
// the executed arguments still differ from the model's, so the notice is written.
TEST_F(ToolExecutionTest, AnAuthoringReplacementIsNoticedLikeStrippedNulls) {
  runtime_.folder = home_.path();
  SkillStoreView store;
  store.skills["pdf-report"] = SkillStoreRecord{"pdf-report", SkillOrigin::official, std::nullopt, false, {}};
  const std::vector<LlmMessage> messages = {
      make_text_message("user", "基于 @skill:pdf-report 帮我做一个周报技能，只保留摘要部分。")};
  // The context keeps only pointers, so store and the message vectors have to outlive the calls
  // that read them.
  context_.skill_store = &store;
  context_.messages = &messages;
  const Json sent{{"action", "create"}, {"name", "weekly-report"}};
  auto outcome = run("skills", sent);
  ASSERT_TRUE(outcome) << outcome.error();
  // Checks just that some replacement took place; without it the log assertion below would prove
  // nothing about authoring.
  ASSERT_NE(outcome->tool_call.arguments, sent);
  EXPECT_EQ(log_count("[chat] Sanitized null fields from tool args for 'skills' (id=call_1)"), 1u);

  // Unchanged arguments of the same tool: no notice.
  const std::vector<LlmMessage> plain = {make_text_message("user", "list my skills")};
  context_.messages = &plain;
  ASSERT_TRUE(run("skills", Json{{"action", "list"}}));
  EXPECT_EQ(log_count("[chat] Sanitized null fields"), 1u);
}

// The last input shows the order of steps: {"x": null} is first stripped to {}, which writes the
// log line, and only then refused as empty. The other five have nothing to strip and are refused
// silently.
TEST_F(ToolExecutionTest, EmptyOrNonObjectArgumentsAreRejectedWithoutNoticeOrDispatch) {
  for (const Json& arguments : {Json(nullptr), Json("text"), Json(4), Json::array({1}), Json::object(),
                                Json::parse(R"({"x": null})")}) {
    auto outcome = run("exec", arguments);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->blocked_by, "malformed_empty") << arguments.dump();
    EXPECT_TRUE(outcome->failed);
    EXPECT_EQ(outcome->result, (Json{{"error", "Tool call rejected - empty or missing arguments"}}));
  }
  EXPECT_TRUE(dispatcher_.requests.empty());
  EXPECT_TRUE(executing_notices().empty());
  EXPECT_EQ(log_count("Sanitized null fields"), 1u);  // only {"x": null} changed
}

// The marker has to be the JSON boolean true. With false or the string "true" the key is treated
// as an ordinary argument and the call is announced and dispatched.
TEST_F(ToolExecutionTest, OnlyATrueMarkerRejectsTheCall) {
  auto marked = run("files", Json{{"__malformed_tool_call", true}, {"__reason", "truncated"}});
  ASSERT_TRUE(marked);
  EXPECT_EQ(marked->blocked_by, "malformed");
  EXPECT_EQ(marked->result["reason"], "truncated");
  EXPECT_TRUE(dispatcher_.requests.empty());
  EXPECT_TRUE(executing_notices().empty());

  for (const Json& flag : {Json(false), Json("true")}) {
    auto ordinary = run("files", Json{{"__malformed_tool_call", flag}});
    ASSERT_TRUE(ordinary);
    EXPECT_FALSE(ordinary->blocked_by) << flag.dump();
  }
  EXPECT_EQ(dispatcher_.requests.size(), 2u);
  EXPECT_EQ(executing_notices().size(), 2u);
}

TEST_F(ToolExecutionTest, GuardBlocksAreAnnouncedButNeverDispatched) {
  const LlmToolCall call{"call_1", "files", Json{{"action", "read"}, {"path", "x"}}};
  // Guard state is keyed by the signature of name and arguments, so the call is built once and its
  // own fields are passed to run. A streak of 2 is already enough to block.
  loop_guard_.failure_streaks[tool_call_signature(call)] = 2;
  auto outcome = run(call.name, call.arguments);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->blocked_by, "tool_loop");
  EXPECT_TRUE(outcome->failed);
  EXPECT_EQ(outcome->result["error"], "TOOL_LOOP_GUARD_BLOCKED");
  EXPECT_TRUE(dispatcher_.requests.empty());
  // The notice goes out before the guards are asked, unlike the malformed calls, which are refused
  // without one.
  ASSERT_EQ(executing_notices().size(), 1u);
  EXPECT_EQ(executing_notices()[0]["toolName"], "files");
  EXPECT_EQ(loop_guard_.failure_streaks.begin()->second, 2u);  // the check leaves the state alone

  // The repeated-call record wins over the discovery guard's.
  runtime_.mcp_turn_tools_request_id = "req_1";
  runtime_.mcp_turn_tools["mcp_srv__find"] = execution_target("find", McpToolRole::Discovery);
  // A streak of 5 blocks this target because it is a discovery tool of a broker-like server. The
  // first call shows that guard acting alone, so the later tool_loop result can only come from
  // precedence.
  discovery_guard_.low_yield_streak = 5;
  const LlmToolCall mcp_call{"call_1", "mcp_srv__find", Json{{"query", "x"}}};
  auto discovery_only = run(mcp_call.name, mcp_call.arguments);
  ASSERT_TRUE(discovery_only);
  EXPECT_EQ(discovery_only->blocked_by, "mcp_discovery");
  EXPECT_EQ(discovery_only->result["error"], "MCP_NO_NEW_INFORMATION");
  loop_guard_.failure_streaks[tool_call_signature(mcp_call)] = 3;
  auto both = run(mcp_call.name, mcp_call.arguments);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->blocked_by, "tool_loop");
  EXPECT_TRUE(dispatcher_.requests.empty());
}

// The stored tool is called find and the table's is called table_find under the same exposed name,
// so the original name in the outcome tells which source answered.
TEST_F(ToolExecutionTest, McpTargetFromTheTurnTableOrTheStateStore) {
  auto path = mcp_state_path();
  ASSERT_TRUE(path) << path.error();
  testing::store_enabled_mcp_server(
      "srv", McpTransportConfig{McpTransportConfig::StreamableHttp{"http://127.0.0.1:9/mcp"}},
      {McpToolSnapshot{"mcp_srv__find", "find", "", Json{{"type", "object"}}, McpToolRole::Discovery}});
  discovery_guard_.low_yield_streak = 5;  // a broker discovery tool would be blocked if the guard were asked

  // No table and no state-store location: no target, no guard, no MCP keys in the notice.
  auto no_target = run("mcp_srv__find", Json{{"query", "x"}});
  ASSERT_TRUE(no_target);
  EXPECT_FALSE(no_target->mcp_target);
  EXPECT_FALSE(no_target->blocked_by);
  EXPECT_FALSE(executing_notices().back().contains("mcpServerName"));

  // A table built for another request: the state store answers.
  context_.mcp_state_path = *path;
  // The table already holds a matching entry here; the differing request id alone makes the lookup
  // pass it by and go to the store.
  runtime_.mcp_turn_tools_request_id = "req_0";
  runtime_.mcp_turn_tools["mcp_srv__find"] = execution_target("table_find", McpToolRole::Execute);
  auto from_store = run("mcp_srv__find", Json{{"query", "x"}});
  ASSERT_TRUE(from_store);
  ASSERT_TRUE(from_store->mcp_target);
  EXPECT_EQ(from_store->mcp_target->original_name, "find");

  // A table built for this request: only the table, by exact name.
  runtime_.mcp_turn_tools_request_id = "req_1";
  auto from_table = run("mcp_srv__find", Json{{"query", "x"}});
  ASSERT_TRUE(from_table);
  ASSERT_TRUE(from_table->mcp_target);
  EXPECT_EQ(from_table->mcp_target->original_name, "table_find");
  const Json notice = executing_notices().back();
  EXPECT_EQ(notice["mcpServerName"], "srv");
  EXPECT_EQ(notice["mcpOriginalName"], "table_find");
  EXPECT_EQ(notice["mcpRole"], "execute");
  EXPECT_EQ(notice["step"], 3);

  // The request id still matches, so the now empty table remains the authority. The store could
  // still resolve this name, but a miss in the current table does not fall back to it.
  runtime_.mcp_turn_tools.clear();
  auto table_miss = run("mcp_srv__find", Json{{"query", "x"}});
  ASSERT_TRUE(table_miss);
  EXPECT_FALSE(table_miss->mcp_target);
  // Four calls and four dispatches: none was held back by the discovery streak of 5, not even the
  // one whose discovery target came from the store.
  EXPECT_EQ(dispatcher_.requests.size(), 4u);
}

// Class and kind are decided from role and schema together: query plus topK makes a discovery tool
// a search, but the same schema on an execute tool, or on a tool with no MCP target, yields other.
// Web search is the case where the two verdicts part: its kind is WebSearch while its class stays
// other.
TEST_F(ToolExecutionTest, CapabilityClassAndCallKind) {
  struct Case {
    const char* label;
    std::string name;
    std::optional<McpTurnTool> target;
    Json schema;
    ToolCapabilityClass capability_class;
    ToolCallKind kind;
  };
  using C = ToolCapabilityClass;
  using K = ToolCallKind;
  const Json search = execution_schema({"query", "topK"});
  const Case cases[] = {
      {"search", "mcp_srv__lookup", execution_target("lookup", McpToolRole::Discovery), search, C::search,
       K::StructuredSearch},
      {"fetch", "mcp_srv__get_docs", execution_target("get_docs", McpToolRole::Discovery),
       execution_schema({"keys", "key_type"}), C::fetch, K::ContentFetch},
      {"web search", "mcp_srv__web_search", execution_target("web_search", McpToolRole::Discovery),
       execution_schema({"query"}), C::other, K::WebSearch},
      {"search schema on an execute tool", "mcp_srv__lookup", execution_target("lookup", McpToolRole::Execute), search,
       C::other, K::Other},
      {"built-in tool", "search", std::nullopt, execution_schema({"query", "topk", "include_domains"}), C::other,
       K::Other},
  };
  for (const Case& c : cases) {
    // An unrelated definition comes first, so the schema has to be found by name and not by
    // position.
    tools_ = {ToolDefinition{"other", "", Json::object()}, ToolDefinition{c.name, "", c.schema}};
    const ToolCapabilityVerdict verdict = classify_tool_capability(c.name, &tools_, c.target);
    EXPECT_EQ(verdict.capability_class, c.capability_class) << c.label;
    EXPECT_EQ(verdict.call_kind, c.kind) << c.label;
  }

  // Through run_tool_call, the definition is found ignoring ASCII case.
  tools_ = {ToolDefinition{"MCP_SRV__LOOKUP", "", search}};
  runtime_.mcp_turn_tools_request_id = "req_1";
  // Passing false for broker_like shows that the search class does not depend on the server being
  // broker-like.
  runtime_.mcp_turn_tools["mcp_srv__lookup"] = execution_target("lookup", McpToolRole::Discovery, false);
  auto outcome = run("mcp_srv__lookup", Json{{"query", "x"}});
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->capability_class, C::search);
  EXPECT_EQ(outcome->call_kind, K::StructuredSearch);
}

TEST_F(ToolExecutionTest, DispatcherErrors) {
  // One outcome per call, taken in order: the tool error, the two cancellations read by the loop,
  // then the lookalike.
  dispatcher_.script = {fail("FILES_NOT_FOUND: {\"reason\": \"gone\"}"), fail("E_REQUEST_CANCELLED: request cancelled"),
                        fail("E_REQUEST_CANCELLED"), fail("E_REQUEST_CANCELLEDX")};
  auto tool_error = run("files", Json{{"action", "read"}});
  ASSERT_TRUE(tool_error);
  EXPECT_TRUE(tool_error->failed);
  EXPECT_FALSE(tool_error->blocked_by);
  // The text before the colon becomes error_code, and the reason inside the JSON tail both stays
  // as reason and replaces the error text.
  EXPECT_EQ(tool_error->result, (Json{{"error", "gone"}, {"error_code", "FILES_NOT_FOUND"}, {"reason", "gone"}}));
  // With or without a trailing message, a cancellation reported by the dispatcher ends as an error
  // holding the bare code, so callers can compare it exactly.
  for (int i = 0; i < 2; ++i) {
    auto cancelled = run("files", Json{{"action", "read"}});
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), "E_REQUEST_CANCELLED");
  }
  // Matching on the prefix alone would turn this into a cancellation. It has to stay an ordinary
  // tool failure with its text unchanged.
  auto lookalike = run("files", Json{{"action", "read"}});
  ASSERT_TRUE(lookalike);
  EXPECT_EQ(lookalike->result, (Json{{"error", "E_REQUEST_CANCELLEDX"}}));
}

TEST_F(ToolExecutionTest, AStopDuringASuccessfulDispatchCancelsTheCall) {
  context_.dispatch = [this](const ToolDispatchRequest&, std::stop_token) -> ToolOutcome {
    // The stop fires inside the dispatcher, before it returns success. The result is discarded, so
    // the token must be looked at again after the dispatch and not just before it.
    stop_.request_stop();
    return Json{{"ok", true}};
  };
  auto outcome = run("exec", Json{{"command", "ls"}});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "E_REQUEST_CANCELLED");

  // A token already fired before the call: no notice, no dispatch.
  emitter_.events.clear();
  context_.dispatch = dispatcher_.dispatcher();
  auto early = run("exec", Json{{"command", "ls"}});
  ASSERT_FALSE(early);
  EXPECT_TRUE(emitter_.events.empty());
  EXPECT_TRUE(dispatcher_.requests.empty());
}

// The latch holds the stop back until the dispatcher has been entered; otherwise the call could be
// cancelled before dispatch and the wait would go untested.
TEST_F(ToolExecutionTest, AStopWhileTheDispatcherWaitsEndsTheCall) {
  std::latch entered(1);
  context_.dispatch = [&entered](const ToolDispatchRequest&, std::stop_token stop) -> ToolOutcome {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    entered.count_down();
    // The predicate never holds, so only the stop token can end this wait. A stop that arrives
    // between the latch and the wait is not lost, because the wait checks the token first.
    woken.wait(lock, stop, [] { return false; });
    return Json{{"finished", true}};  // a dispatcher that ignores the stop still loses
  };
  std::jthread stopper([&] {
    entered.wait();
    stop_.request_stop();
  });
  auto outcome = run("exec", Json{{"command", "sleep 100"}});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "E_REQUEST_CANCELLED");
}

// The tool works on a copy of the session runtime: its changes come back when it finished
// in time, and a stop returns at once even from a tool that ignores the token, whose late
// changes then never reach the turn's runtime.
TEST_F(ToolExecutionTest, TheToolWorksOnACopyThatComesBackOnlyWhenItFinishedInTime) {
  context_.dispatch = [](const ToolDispatchRequest& request, std::stop_token) -> ToolOutcome {
    request.session_runtime->title = "set by the tool";
    return Json{{"ok", true}};
  };
  ASSERT_TRUE(run("exec", Json{{"command", "ls"}}));
  EXPECT_EQ(runtime_.title, "set by the tool");

  runtime_.title = "before";
  // The latches are shared and captured by value because the tool may still be running after run
  // has returned, so it needs its own hold on them.
  auto entered = std::make_shared<std::latch>(1);
  auto release = std::make_shared<std::latch>(1);
  auto finished = std::make_shared<std::latch>(1);
  context_.dispatch = [entered, release, finished](const ToolDispatchRequest& request, std::stop_token) -> ToolOutcome {
    entered->count_down();
    release->wait();  // ignores the stop
    request.session_runtime->title = "too late";
    finished->count_down();
    return Json{{"finished", true}};
  };
  std::jthread stopper([&] {
    entered->wait();
    stop_.request_stop();
  });
  auto outcome = run("exec", Json{{"command", "sleep 100"}});
  // Released only after run has returned: if run waited for the tool, the test would hang here
  // instead of passing. It also stands before the assertions, since a failing ASSERT leaves the
  // function and would strand the tool on the latch.
  release->count_down();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "E_REQUEST_CANCELLED");
  // Waits until the late write has really happened. Without this, the title could still read
  // "before" merely because the tool had not got that far.
  finished->wait();
  EXPECT_EQ(runtime_.title, "before");
}

TEST_F(ToolExecutionTest, ExecutingNoticeShowsRedactedAndAnnotatedArguments) {
  auto mcp = run("MCP", Json{{"action", "install"}, {"url", "https://example.com/mcp?key=secret"},
                             {"bearer_token", "tok-123"}});
  ASSERT_TRUE(mcp);
  // The whole object is searched as text, so a secret is caught at whatever depth it appears, the
  // query string of the URL included.
  const std::string shown = executing_notices().back()["args"].dump();
  EXPECT_EQ(shown.find("tok-123"), std::string::npos);
  EXPECT_EQ(shown.find("secret"), std::string::npos);
  // Redaction applies to the notice alone; the dispatcher must receive the real token or the
  // install could not use it.
  EXPECT_EQ(dispatcher_.requests.back().tool_call.arguments["bearer_token"], "tok-123");

  auto files = run("files", Json{{"action", "write"}, {"path", "a.txt"}, {"content", "hello"}});
  ASSERT_TRUE(files);
  EXPECT_FALSE(executing_notices().back()["args"].contains("content"));
  EXPECT_EQ(executing_notices().back()["args"]["content_redacted"], true);

  struct SkillCase {
    std::string id;
    Json arguments;
    std::string phase;
    std::uint32_t attempt;
  };
  // The attempt number belongs to the call id: call_a gets 1, call_b gets 2, and call_a is 1 again
  // on its return. The earlier MCP and files calls used up no number. Blanks around install still
  // give the package phase, whereas the capitalised Install is shown as mutation.
  const SkillCase skill_cases[] = {
      {"call_a", Json{{"action", " install "}, {"package_ref", "p.zip"}}, "package", 1},
      {"call_b", Json{{"action", "Install"}, {"package_ref", "p.zip"}}, "mutation", 2},
      {"call_a", Json{{"action", "list"}}, "mutation", 1},
  };
  for (const SkillCase& c : skill_cases) {
    auto skills = run_tool_call(context_, LlmToolCall{c.id, "Skills", c.arguments});
    ASSERT_TRUE(skills);
    const Json args = executing_notices().back()["args"];
    EXPECT_EQ(args["phase_family"], c.phase) << c.arguments.dump();
    EXPECT_EQ(args["presentation_role"], "stage");
    EXPECT_EQ(args["attempt_id"], c.id);
    EXPECT_EQ(args["attempt_seq"], c.attempt) << c.id;
  }
}

// A name that is no tool at all is named so, with what the turn offers; a real tool that is
// not offered this turn stays disabled, and an offered one runs.
TEST_F(ToolExecutionTest, UnknownToolsAreToldApartFromDisabledOnes) {
  tools_ = {catalogue::files_tool(), ToolDefinition{"mcp_srv__lookup", "", execution_schema({"query"})}};
  const std::set<std::string> enabled = {"files", "mcp_srv__lookup"};
  context_.enabled_tools = &enabled;
  // Every dispatched case gets this same failure, even the enabled files tool. That does no harm,
  // as the test looks at whether the dispatcher was reached and not at what it said.
  dispatcher_.script = {fail("TOOL_DISABLED: 'report'")};
  struct Case {
    std::string name;
    bool unknown;  // refused here, before the dispatcher
  };
  // An mcp_ prefix does not make a name known. report and ask are absent from the definitions and
  // the enabled set, yet they are recognised as tools and left to the dispatcher to turn down.
  const Case cases[] = {{"teleport", true}, {"mcp_nowhere__thing", true}, {"report", false}, {"ask", false},
                        {"files", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t dispatched = dispatcher_.requests.size();
    auto outcome = run(c.name, Json{{"action", "list"}, {"path_ref", "."}});
    ASSERT_TRUE(outcome) << outcome.error();
    if (c.unknown) {
      EXPECT_EQ(outcome->blocked_by, "unknown_tool");
      EXPECT_TRUE(outcome->failed);
      EXPECT_EQ(outcome->result.value("error", ""),
                "TOOL_UNKNOWN: no tool named '" + c.name + "'; this turn offers: files, mcp_srv__lookup");
      EXPECT_EQ(dispatcher_.requests.size(), dispatched);
    } else {
      EXPECT_NE(outcome->blocked_by, "unknown_tool");
      EXPECT_EQ(dispatcher_.requests.size(), dispatched + 1);
    }
  }
  // A call the stream could not read stays a malformed call, whatever name it carries.
  auto marked = run("tool", Json{{"__malformed_tool_call", true}, {"__reason", "missing_tool_name"}});
  ASSERT_TRUE(marked);
  EXPECT_EQ(marked->blocked_by, "malformed");
}

// A built-in tool with a closed schema refuses a key it does not name, before anything runs;
// its own keys, the legacy keys the tool answers itself and open schemas pass.
TEST_F(ToolExecutionTest, UnknownArgumentKeysOfClosedSchemasAreRefused) {
  // The three catalogue tools bring their real schemas, so a renamed key there shows up here. The
  // MCP tool's schema is open, which is why its extra key passes.
  tools_ = {catalogue::web_fetch_tool(), catalogue::files_tool(), catalogue::python_tool(),
            ToolDefinition{"mcp_srv__lookup", "", execution_schema({"query"})}};
  struct Case {
    std::string tool;
    Json arguments;
    std::optional<std::string> refused_key;
  };
  // A near miss is judged tool by tool: path is refused for files, which accepts path_ref, while
  // save_to passes for web_fetch although the advertised key is save_to_ref.
  const Case cases[] = {
      {"web_fetch", Json{{"url", "https://example.com"}, {"bogus", true}}, "bogus"},
      {"web_fetch", Json{{"url", "https://example.com"}, {"save_to", "a.html"}}, std::nullopt},
      {"files", Json{{"action", "write"}, {"path_ref", "a.md"}, {"derived_from_refs", Json::array({"@session/b"})}},
       std::nullopt},
      {"files", Json{{"action", "write"}, {"path", "a.md"}}, "path"},
      {"python", Json{{"action", "run"}, {"script", "print(1)"}, {"cwd", "."}}, std::nullopt},
      {"mcp_srv__lookup", Json{{"query", "x"}, {"extra", 1}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.arguments.dump());
    const std::size_t dispatched = dispatcher_.requests.size();
    auto outcome = run(c.tool, c.arguments);
    ASSERT_TRUE(outcome) << outcome.error();
    if (!c.refused_key) {
      EXPECT_NE(outcome->blocked_by, "unknown_argument") << outcome->result.dump();
      // Being dispatched is the real proof of acceptance; the check above would also hold if the
      // call had been blocked for another reason.
      EXPECT_EQ(dispatcher_.requests.size(), dispatched + 1);
      continue;
    }
    EXPECT_EQ(outcome->blocked_by, "unknown_argument");
    EXPECT_TRUE(outcome->failed);
    const std::string error = outcome->result.value("error", "");
    EXPECT_TRUE(error.starts_with("Invalid " + c.tool + " arguments: unknown field `" + *c.refused_key + "`; accepted: "))
        << error;
    // The accepted keys are the schema's own.
    const std::string accepted = c.tool == "files" ? "path_ref" : "save_to_ref";
    EXPECT_NE(error.find(accepted), std::string::npos) << error;
    EXPECT_EQ(dispatcher_.requests.size(), dispatched);
  }
}

}  // namespace
}  // namespace halvet
