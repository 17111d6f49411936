// One MCP server tool call end to end, against the C++ stdio fixture server and a scripted
// streamable-HTTP peer: alias to server, refusals before anything starts, the transports'
// failures, and the session's memory of capabilities that failed for good.
#include "mcp/mcp_servers/mcp_tool_call.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/tool_result/tool_error.h"
#include "support/fake_model_server.h"
#include "support/isolated_home.h"
#include "support/mcp_state.h"
#include "support/mcp_stdio_peer.h"
#include "support/stop_after.h"

namespace halvet {
namespace {

using namespace std::chrono_literals;
using testing::mcp_record_lines;

// An execute tool takes the inner tool's name; the others take nothing in particular.
McpToolSnapshot call_snapshot(const std::string& server, const std::string& tool) {
  Json schema = {{"type", "object"}};
  // Only a name containing "execute" gains the tool_name property. The role stays Unknown for all
  // tools, so a snapshot made here does not say which of them is a discovery, inspect or execute
  // tool.
  if (tool.find("execute") != std::string::npos) schema["properties"] = {{"tool_name", {{"type", "string"}}}};
  return McpToolSnapshot{"mcp_" + server + "__" + tool, tool, "", std::move(schema), McpToolRole::Unknown};
}

// The servers reach the code under test through the state stored in the isolated home, so a test
// adds its server before it calls. GoogleTest builds a new fixture object for each test; runtime_
// therefore carries remembered failures and inspections from call to call within a test, but not
// into the next one.
class McpToolCallTest : public testing::IsolatedHomeTest {
 protected:
  McpToolCallTest() : IsolatedHomeTest({.log_profile = "debug"}) {}

  // A broker-like stdio server "fx" (discovery, inspect and execute tools beside echo)
  // started with `flags` and recording what it sees.
  void add_stdio_server(const std::string& name, std::vector<std::string> flags) {
    McpTransportConfig::Stdio stdio;
    stdio.command = testing::mcp_fixture_path();
    stdio.args = std::move(flags);
    // Appended after the flags so that a flag and its value stay together: {"--stderr", "600"}
    // becomes --stderr 600 --record <path>.
    stdio.args.insert(stdio.args.end(), {"--record", record_.string()});
    add_server(name, McpTransportConfig{stdio},
               {"echo", "search_tools", "get_tool_info", "execute_tool"});
  }

  void add_server(const std::string& name, McpTransportConfig transport, const std::vector<std::string>& tools) {
    std::vector<McpToolSnapshot> snapshots;
    for (const auto& tool : tools) snapshots.push_back(call_snapshot(name, tool));
    testing::store_enabled_mcp_server(name, std::move(transport), std::move(snapshots));
  }

  // All calls share the request id "req-1". The turn table test and the HTTP test both depend on
  // that exact value. By default the stop token can never be triggered and the limits are the
  // production ones.
  Result<Json> call(const std::string& alias, Json arguments, std::stop_token stop = {},
                    const McpStdioLimits& limits = {}) {
    McpToolCallRequest request;
    request.session_runtime = &runtime_;
    request.request_id = "req-1";
    request.tool_call_id = "call_1";
    request.tool_name = alias;
    request.arguments = std::move(arguments);
    return mcp_server_tool_call(request, stop, limits);
  }

  // Keeps the JSON after the five characters of "call ". A call refused before it reaches the
  // server leaves no such line, so the size of this list tells how many calls really went out.
  std::vector<std::string> recorded_calls() const {
    std::vector<std::string> calls;
    for (const auto& line : mcp_record_lines(record_)) {
      if (line.starts_with("call ")) calls.push_back(line.substr(5));
    }
    return calls;
  }

  LiveSessionRuntime runtime_;
  // home_ belongs to the base class and so exists before this initialiser runs.
  std::filesystem::path record_ = home_.path() / "record.txt";
};

TEST_F(McpToolCallTest, StdioCallsAndTheRefusalsBeforeAnythingStarts) {
  add_stdio_server("fx", {});
  auto echoed = call("mcp_fx__echo", Json{{"message", "hello"}});
  ASSERT_TRUE(echoed) << echoed.error();
  // The fixture's echo returns its arguments serialised as text, which shows that they arrived
  // unaltered.
  EXPECT_EQ((*echoed)["content"][0]["text"], R"({"message":"hello"})");
  auto bare = call(" mcp_fx__echo ", nullptr);  // the registry trims the alias
  ASSERT_TRUE(bare) << bare.error();
  const auto calls = recorded_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(Json::parse(calls[0]), (Json{{"name", "echo"}, {"arguments", {{"message", "hello"}}}}));
  EXPECT_EQ(Json::parse(calls[1]), (Json{{"name", "echo"}}));  // null sends no arguments
  const auto spawns = home_.log_events("mcp.stdio.spawn");
  // Two calls give two spawn events: a stdio child serves one call and is not kept for the next.
  ASSERT_EQ(spawns.size(), 2u);
  EXPECT_EQ(spawns[0]["phase"], "tool_call");
  EXPECT_EQ(spawns[0]["tool_name"], "echo");
  EXPECT_EQ(spawns[0]["server"], "fx");

  // The rows are a known tool with arguments that are no object, an unknown tool of a known
  // server, a name without the MCP form, and an outer alias given as the inner name. The last is
  // caught despite its spaces and capitals, and although no server called Other was added, so the
  // check goes by the shape of the name.
  const struct {
    const char* alias;
    Json arguments;
    std::string error;
  } refusals[] = {
      {"mcp_fx__echo", Json::array({1}), "MCP tool 'echo' expects object arguments"},
      {"mcp_fx__missing", Json::object(), "Unknown tool: mcp_fx__missing"},
      {"write", Json::object(), "Unknown tool: write"},
      {"mcp_fx__search_tools", Json{{"tool_name", "  MCP_Other__Tool "}},
       tool_error_json_with_hint(
           "MCP_META_TOOL_MISUSE", "Outer MCP tool aliases cannot be passed as inner tool_name values.",
           "Use the broker MCP's own discovery/inspect workflow to pick an inner tool, then execute that inner tool "
           "name directly.")},
  };
  for (const auto& r : refusals) {
    auto outcome = call(r.alias, r.arguments);
    ASSERT_FALSE(outcome) << r.alias;
    EXPECT_EQ(outcome.error(), r.error);
  }
  // The log still holds the two spawns from above, so an unchanged count of 2 means that the four
  // refusals added none.
  EXPECT_EQ(home_.log_events("mcp.stdio.spawn").size(), 2u) << "no child started for a refused call";
}

TEST_F(McpToolCallTest, UnavailableExecuteCapabilitiesAreRefusedForTheRestOfTheSession) {
  add_stdio_server("fx", {});
  // The fixture answers an unknown tool with a JSON-RPC error naming it.
  auto failed = call("mcp_fx__execute_tool", Json{{"tool_name", "Lookup"}});
  ASSERT_FALSE(failed);
  // The error names execute_tool, the outer tool, because that is the name the fixture does not
  // know. The inner name Lookup appears only in the key below.
  const std::string reason = "MCP stdio tool call failed: server error -32602: unknown tool execute_tool";
  const std::string unknown_inner =
      "The requested inner tool is unavailable. Re-run discovery/inspect to confirm the exact tool name before "
      "executing.";
  EXPECT_EQ(failed.error(), tool_error_payload("MCP_TOOL_UNAVAILABLE", reason, unknown_inner));
  // The key is server, "execute" and the inner name in lower case, so Lookup is stored as
  // fx::execute::lookup. The value is the bare reason, not the payload returned to the caller,
  // which lets a later refusal wrap it with a different hint.
  EXPECT_EQ(runtime_.mcp_failed_capabilities.at("fx::execute::lookup"), reason);

  // The same inner tool, spelled differently, fails at once without contacting the server.
  auto again = call("mcp_fx__execute_tool", Json{{"tool_name", "  LOOKUP "}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(),
            tool_error_json("MCP_TOOL_UNAVAILABLE", reason,
                            "This capability already failed as non-retryable in the current session. Use "
                            "discovery/inspect tools or choose a different inner tool."));
  // Still the one line of the first attempt: the second was answered from runtime_ alone.
  EXPECT_EQ(recorded_calls().size(), 1u);

  // Another inner tool goes out; an error result is returned unchanged and remembered.
  const Json dependency_error = {{"isError", true}, {"content", {{{"type", "text"}, {"text", " Module not found: sharp "}}}}};
  // The fixture sends back the "reply" argument as its result, so a test can choose the server's
  // answer. The key resize differs from lookup, so the earlier failure does not block this call.
  auto result = call("mcp_fx__execute_tool", Json{{"tool_name", "resize"}, {"reply", dependency_error}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, dependency_error);
  // The text is stored without its surrounding spaces, while the result handed to the caller above
  // keeps them.
  EXPECT_EQ(runtime_.mcp_failed_capabilities.at("fx::execute::resize"), "Module not found: sharp");
  EXPECT_EQ(recorded_calls().size(), 2u);

  // Nothing is remembered for an unrecognised error or for a tool without an inner key.
  const Json plain_error = {{"isError", true}, {"content", {{{"type", "text"}, {"text", "boom"}}}}};
  const Json unsupported = {{"isError", true}, {"content", {{{"type", "text"}, {"text", "unsupported"}}}}};
  // A result with isError set is still a completed call: the Result holds a value, and only its
  // content reports the error.
  EXPECT_TRUE(call("mcp_fx__execute_tool", Json{{"tool_name", "other"}, {"reply", plain_error}}));
  EXPECT_TRUE(call("mcp_fx__search_tools", Json{{"reply", unsupported}}));
  EXPECT_TRUE(call("mcp_fx__echo", Json{{"reply", unsupported}}));
  auto unknown_of_discovery = call("mcp_fx__search_tools", Json{{"tool_name", "x"}});
  ASSERT_FALSE(unknown_of_discovery);
  // The same -32602 error that became MCP_TOOL_UNAVAILABLE for the execute tool comes back here as
  // plain text, even though an inner name was given.
  EXPECT_EQ(unknown_of_discovery.error(), "MCP stdio tool call failed: server error -32602: unknown tool search_tools");
  // Only lookup and resize are remembered; the four calls since then added nothing.
  EXPECT_EQ(runtime_.mcp_failed_capabilities.size(), 2u);
}

TEST_F(McpToolCallTest, BrokerInspectResultsAreRememberedAndTheTurnTableDecides) {
  add_stdio_server("fx", {});
  auto inspected = call("mcp_fx__get_tool_info",
                        Json{{"tool_name", "lookup"},
                             {"reply", {{"structuredContent", {{"name", "Lookup"}, {"required", {"q"}},
                                                               {"properties", {{"q", {{"type", "string"}}}}}}}}}});
  ASSERT_TRUE(inspected) << inspected.error();
  // The key is the server and the inner name in lower case, without the "execute" part that the
  // failure keys have.
  ASSERT_TRUE(runtime_.mcp_inspected_tools.contains("fx::lookup"));
  EXPECT_EQ(runtime_.mcp_inspected_tools.at("fx::lookup").required, (std::vector<std::string>{"q"}));

  // The request's own table hides what the registry still lists.
  runtime_.mcp_turn_tools_request_id = "req-1";
  // The table counts because its request id equals the one that call() sends. Empty, it offers no
  // tools at all, so echo is refused although its server is still stored and enabled.
  runtime_.mcp_turn_tools.clear();
  auto hidden = call("mcp_fx__echo", Json::object());
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error(), "Unknown tool: mcp_fx__echo");
}

TEST_F(McpToolCallTest, AnInspectionIsRememberedFromTheServersAnswerEvenWhenShapingFails) {
  add_stdio_server("fx", {});
  // The shaping step sees a different answer and then fails: neither may change what was recorded.
  set_mcp_result_normalization([](const McpCallResultContext&, Json) -> Result<Json> {
    return fail("shaping failed");
  });
  // A failed ASSERT returns from the test early, and the destructor runs even then. Without it the
  // failing hook would stay set for the tests that follow in the same process.
  struct ResetShaping {
    ~ResetShaping() { set_mcp_result_normalization(nullptr); }
  } reset;
  auto inspected = call("mcp_fx__get_tool_info",
                        Json{{"tool_name", "lookup"},
                             {"reply", {{"structuredContent", {{"name", "Lookup"}, {"required", {"q"}},
                                                               {"properties", {{"q", {{"type", "string"}}}}}}}}}});
  ASSERT_FALSE(inspected);
  EXPECT_EQ(inspected.error(), "shaping failed");
  // The caller got an error, yet the inspection is there with q as its required field: it is taken
  // from the raw answer, before the hook runs.
  ASSERT_TRUE(runtime_.mcp_inspected_tools.contains("fx::lookup"));
  EXPECT_EQ(runtime_.mcp_inspected_tools.at("fx::lookup").required, (std::vector<std::string>{"q"}));
}

TEST_F(McpToolCallTest, TimeoutAndStopEndTheChildAndItsGroup) {
  add_stdio_server("slow", {"--hang-call", "--grandchild", "--stderr", "600"});
  McpStdioLimits limits;
  // Only the limit on the call itself is shortened; starting the child and the handshake keep
  // their defaults.
  limits.tool_call = 1s;
  auto timed_out = call("mcp_slow__execute_tool", Json{{"tool_name", "x"}}, {}, limits);
  ASSERT_FALSE(timed_out);
  // Of the 600 characters on stderr the message keeps the first 500 and then marks the cut.
  EXPECT_EQ(timed_out.error(),
            "MCP stdio tool call timeout after 1 seconds; stderr: " + std::string(500, 'e') + "...[truncated]");
  // A timeout does not count as a lasting failure, so the same inner tool x can be sent again
  // further down.
  EXPECT_TRUE(runtime_.mcp_failed_capabilities.empty());
  // Reads the record anew at each use, so it finds the process of the current run. 0 means that no
  // such line was written, and the tests check for it before waiting on the pid.
  auto grandchild = [&] {
    for (const auto& line : mcp_record_lines(record_)) {
      if (line.starts_with("grandchild ")) return std::stoi(line.substr(11));
    }
    return 0;
  };
  ASSERT_NE(grandchild(), 0);
  EXPECT_TRUE(testing::wait_until_gone(grandchild()));

  // Without this the old "call " line would trigger the stop at once, and grandchild() would
  // return the pid of the first run.
  std::filesystem::remove(record_);
  std::stop_source stop;
  // Waiting for the "call " line makes the stop arrive while the server is holding the call, not
  // during the handshake.
  testing::StopAfter stopper(stop, [&] { testing::wait_for_record(record_, "call "); });
  auto stopped = call("mcp_slow__execute_tool", Json{{"tool_name", "x"}}, stop.get_token());
  const auto ended = std::chrono::steady_clock::now();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().starts_with("E_REQUEST_CANCELLED")) << stopped.error();
  EXPECT_LT(ended - stopper.requested_at(), 1s);
  ASSERT_NE(grandchild(), 0);
  EXPECT_TRUE(testing::wait_until_gone(grandchild()));
  EXPECT_TRUE(runtime_.mcp_failed_capabilities.empty());
}

TEST_F(McpToolCallTest, HttpCallSendsTheArgumentsAsGivenUnderTheRequestId) {
  testing::FakeModelServer server([](const testing::ModelRequest& request) -> std::optional<testing::StreamScript> {
    const Json body = Json::parse(request.body, nullptr, false);
    const std::string method = body.value("method", "");
    if (method == "initialize") {
      return testing::mcp_result_reply(body["id"], {{"protocolVersion", "2025-11-25"}, {"capabilities", Json::object()}});
    }
    // A notification has no id and gets no JSON-RPC reply, only an HTTP status with an empty body.
    if (method == "notifications/initialized") return testing::whole_reply(202, "");
    if (method == "tools/call") {
      // Returns the received params as text, so the loop below can compare exactly what was sent.
      const Json echoed = {{"content", {{{"type", "text"}, {"text", body["params"].dump()}}}}};
      return testing::mcp_result_reply(body["id"], echoed);
    }
    return std::nullopt;
  });
  McpTransportConfig::StreamableHttp http;
  http.url = server.url("/mcp");
  http.bearer_token = "  tok-9 ";
  add_server("web", McpTransportConfig{http}, {"lookup"});

  // Over HTTP an array, a number and null are passed on as they are: 7 arrives as
  // {"arguments":7,"name":"lookup"}. The stdio path differs, refusing an array and leaving the
  // member out for null.
  for (const Json& arguments : {Json::array({1, 2}), Json(7), Json(nullptr), Json{{"q", "x"}}}) {
    auto result = call("mcp_web__lookup", arguments);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(Json::parse((*result)["content"][0]["text"].get<std::string>()),
              (Json{{"arguments", arguments}, {"name", "lookup"}}));
  }
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  const auto& last = requests.back();
  EXPECT_EQ(last.json()["id"], "req-1");
  // The configured token is "  tok-9 "; its outer spaces are dropped before the header is built.
  EXPECT_EQ(last.header("authorization"), "Bearer tok-9");
}

}  // namespace
}  // namespace halvet
