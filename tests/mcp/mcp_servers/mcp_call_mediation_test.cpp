/*
 * Checks the decisions taken around a single MCP tool call: which server and tool an alias stands
 * for, whether an error means the capability is unavailable, and what the session keeps for later
 * calls. Most tests run a table of cases through one function, while the alias tests first save a
 * state file and then compare lookups in it with lookups in the table held for one request.
 * LiveSessionRuntime is the state these steps share; failed capabilities and inspected tools are
 * found in it by normalized string keys. The tests spell those keys out, so a change in how a key
 * is built shows up here.
 */
#include "mcp/mcp_servers/mcp_call_mediation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/text.h"
#include "infra/tool_result/tool_error.h"
#include "mcp/mcp_servers/mcp_state_store.h"
#include "support/isolated_home.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

// The four hint texts are compared in full, so a change of wording in the mediation code has to be
// repeated here.
const std::string kHintMissingDependency =
    "This capability is unavailable in the current MCP environment. Use discovery/inspect tools or choose a different "
    "executable tool.";
const std::string kHintUnknownInner =
    "The requested inner tool is unavailable. Re-run discovery/inspect to confirm the exact tool name before executing.";
const std::string kHintMissingAuth =
    "This MCP capability is blocked by missing authentication or configuration. Use another tool or fix the MCP setup "
    "before retrying.";
const std::string kHintNotSupported =
    "This MCP capability is not supported by the current server/runtime. Use discovery/inspect to choose a different "
    "path.";

TEST(McpCallMediation, UnavailableHintGroupsInOrder) {
  // The order of the groups matters where a text fits two of them: "tool 'x' not found: module not
  // found" would otherwise get the hint about an unknown inner tool. The word "tool" alone is not
  // enough, as "tool 'x' is broken" shows.
  const struct {
    std::string text;
    std::optional<std::string> message;  // none: no hint
  } cases[] = {
      {"  Module not found: 'sharp'  ", kHintMissingDependency},
      {"Requires dependencies; install with: pip install x", kHintMissingDependency},
      {"missing optional dependency pandas", kHintMissingDependency},
      // The dependency group is tested first.
      {"tool 'x' not found: module not found", kHintMissingDependency},
      {"Tool 'lookup' NOT FOUND on server", kHintUnknownInner},
      {"unknown tool: frobnicate", kHintUnknownInner},
      {"tool 'x' is broken", std::nullopt},
      {"Authorization header rejected", kHintMissingAuth},
      {"API key missing", kHintMissingAuth},
      {"env FOO not set", kHintMissingAuth},
      {"missing token", kHintMissingAuth},
      {"operation unsupported", kHintNotSupported},
      {"this is Not Supported here", kHintNotSupported},
      {"backend unavailable", kHintNotSupported},
      {"timeout after 3 seconds", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto hint = mcp_unavailable_hint(c.text);
    if (!c.message) {
      EXPECT_FALSE(hint) << c.text;
      // Without a hint there is nothing to dereference below, so the case ends here.
      continue;
    }
    ASSERT_TRUE(hint) << c.text;
    EXPECT_EQ(hint->message, *c.message) << c.text;
    // Matching ignores letter case, but the reported text is the input with its outer blanks
    // removed: the first case yields "Module not found: 'sharp'".
    EXPECT_EQ(hint->error_text, std::string(trim(c.text))) << c.text;  // letter case kept
    EXPECT_EQ(hint->code, "MCP_TOOL_UNAVAILABLE");
  }
}

TEST(McpCallMediation, CallResultJudgement) {
  // An error_text of none means the result must give no hint. The first case has a matching text
  // but no isError, so it is left alone; the last has no isError either, yet its payload status
  // "failed" makes it an error.
  const struct {
    const char* name;
    Json result;
    std::optional<std::string> error_text;
  } cases[] = {
      {"not an error", Json{{"content", {{{"type", "text"}, {"text", "module not found"}}}}}, std::nullopt},
      {"error text on the result", Json{{"isError", true}, {"error", " Unknown tool zap "}}, "Unknown tool zap"},
      {"message before content",
       Json{{"isError", true}, {"message", "api key expired"}, {"content", {{{"type", "text"}, {"text", "unsupported"}}}}},
       "api key expired"},
      {"first content text only",
       Json{{"isError", true}, {"content", {{{"type", "image"}}, {{"type", "text"}, {"text", "unsupported op"}},
                                            {{"type", "text"}, {"text", "api key"}}}}},
       "unsupported op"},
      {"blank text: nothing", Json{{"isError", true}, {"content", {{{"type", "text"}, {"text", "  "}}}}}, std::nullopt},
      // The first non-blank candidate decides even when a later one would match.
      {"first candidate unmatched",
       Json{{"isError", true}, {"message", "boom"}, {"content", {{{"type", "text"}, {"text", "unsupported"}}}}},
       std::nullopt},
      // The raw text of the result comes before the texts of its decoded payload.
      {"result text before the payload's",
       Json{{"isError", true}, {"content", {{{"type", "text"}, {"text", R"({"error": "Bearer token missing"})"}}}}},
       R"({"error": "Bearer token missing"})"},
      {"payload status failed",
       Json{{"structuredContent", {{"status", "failed"}, {"error", "Install with: npm i"}}}}, "Install with: npm i"},
  };
  for (const auto& c : cases) {
    const auto hint = classify_mcp_call_result(c.result);
    // Reduces the hint to an optional string, so a missing hint, an unexpected one and a wrong
    // text all fail in the same comparison, with the case name printed.
    EXPECT_EQ(hint ? std::optional<std::string>(hint->error_text) : std::nullopt, c.error_text) << c.name;
  }
}

TEST(McpCallMediation, InnerToolKeysAndOuterAliases) {
  // A tool_name that is present but unusable, such as 5 or blanks, leads to the outer tool's name
  // and not to the "name" argument. "name" counts when tool_name is absent, as in the "RUN" case.
  const struct {
    McpToolRole role;
    Json arguments;
    std::optional<std::string> key;
  } cases[] = {
      {McpToolRole::Execute, Json{{"tool_name", "  Search_Docs "}}, "broker::execute::search_docs"},
      {McpToolRole::Execute, Json{{"name", "RUN"}}, "broker::execute::run"},
      {McpToolRole::Execute, Json{{"tool_name", 5}, {"name", "ignored"}}, "broker::execute::exec tool"},
      {McpToolRole::Execute, Json{{"tool_name", "   "}}, "broker::execute::exec tool"},
      {McpToolRole::Execute, Json::object(), "broker::execute::exec tool"},
      {McpToolRole::Execute, Json(nullptr), "broker::execute::exec tool"},
      {McpToolRole::Inspect, Json{{"tool_name", "x"}}, std::nullopt},
      {McpToolRole::Discovery, Json{{"tool_name", "x"}}, std::nullopt},
      {McpToolRole::Unknown, Json{{"tool_name", "x"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Server and tool names are trimmed and lower-cased before they are joined: "  Broker  " and
    // "Exec Tool" give "broker::execute::exec tool". Without this, two spellings of one tool would
    // be remembered as separate capabilities.
    EXPECT_EQ(broker_inner_tool_key("  Broker  ", c.role, "Exec Tool", c.arguments), c.key) << c.arguments.dump();
  }

  // An outer alias needs both the "mcp_" prefix and a later "__", tested after trimming and
  // without regard to letter case. "mcp_x" lacks the second and "search__x" the first. The "name"
  // argument is not consulted, and a value that is not a string does not count.
  for (const auto& [arguments, outer] : std::vector<std::pair<Json, bool>>{
           {Json{{"tool_name", "  MCP_Other__Tool  "}}, true},
           {Json{{"tool_name", "mcp_x"}}, false},
           {Json{{"tool_name", "search__x"}}, false},
           {Json{{"tool_name", Json::array({"mcp_a__b"})}}, false},
           {Json{{"name", "mcp_a__b"}}, false},
       }) {
    EXPECT_EQ(tool_name_is_outer_alias(arguments), outer) << arguments.dump();
  }

  LiveSessionRuntime runtime;
  EXPECT_EQ(non_retryable_tool_error(runtime, std::nullopt), std::nullopt);
  // A key alone blocks nothing; the call is refused once a failure has been recorded under that
  // very key.
  EXPECT_EQ(non_retryable_tool_error(runtime, std::string("s::execute::t")), std::nullopt);
  runtime.mcp_failed_capabilities["s::execute::t"] = "module not found";
  // The answer is compared as a string, so the order of the keys and the absence of spaces count
  // as well. The recorded failure text comes back as "reason".
  EXPECT_EQ(non_retryable_tool_error(runtime, std::string("s::execute::t")),
            R"({"error":"MCP_TOOL_UNAVAILABLE","error_code":"MCP_TOOL_UNAVAILABLE","hint":"This capability already failed as non-retryable in the current session. Use discovery/inspect tools or choose a different inner tool.","reason":"module not found","retryable":false})");
}

// ---- Alias resolution --------------------------------------------------------------------

// An execute tool takes the inner tool's name; the others take nothing in particular.
McpToolSnapshot med_snapshot(const std::string& server, const std::string& tool) {
  Json schema = {{"type", "object"}};
  if (tool.find("execute") != std::string::npos) schema["properties"] = {{"tool_name", {{"type", "string"}}}};
  // The role is left Unknown on purpose of the lookup test: the Execute role expected there has to
  // be worked out by the code under test, not copied from this snapshot.
  return McpToolSnapshot{"mcp_" + server + "__" + tool, tool, "", std::move(schema), McpToolRole::Unknown};
}

McpServerEntry med_entry(const std::string& name, bool enabled, std::vector<McpToolSnapshot> snapshots) {
  McpServerEntry entry;
  entry.name = name;
  entry.enabled = enabled;
  McpTransportConfig::Stdio stdio;
  // The command contains the server's name, so the transport of a resolved alias shows which entry
  // it was taken from.
  stdio.command = "srv-" + name;
  entry.transport.value = stdio;
  entry.installed_at = entry.updated_at = "2026-01-01T00:00:00+00:00";
  entry.tool_snapshots = std::move(snapshots);
  return entry;
}

class McpAliasResolution : public testing::IsolatedHomeTest {
 protected:
  void SetUp() override {
    McpServersStateStore store;
    // "alpha" holds "mcp_beta__run" too: servers are visited in name order.
    store.servers["alpha"] = med_entry("alpha", true, {med_snapshot("alpha", "search_tools"), med_snapshot("beta", "run"),
                                                       med_snapshot("alpha", "execute_tool")});
    store.servers["beta"] = med_entry("beta", true, {med_snapshot("beta", "run")});
    store.servers["off"] = med_entry("off", false, {med_snapshot("off", "hidden")});
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so the lookups never
    // start without a saved file.
    ASSERT_TRUE(save_mcp_state(path_, store));
  }
  // May use home_ in its initializer because the base class is fully built before the members of
  // this class.
  fs::path path_ = home_.path() / "state" / "servers.json";
};

TEST_F(McpAliasResolution, StateFileAndTurnTable) {
  auto found = lookup_mcp_alias(path_, "  mcp_alpha__execute_tool ");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->server_name, "alpha");
  EXPECT_EQ(found->original_name, "execute_tool");
  EXPECT_EQ(found->role, McpToolRole::Execute);
  EXPECT_TRUE(found->role_groups->broker_like);
  EXPECT_EQ(found->transport.stdio()->command, "srv-alpha");
  // Both servers hold this alias. The result is "alpha", the first one visited, even though the
  // alias itself contains "beta".
  EXPECT_EQ(lookup_mcp_alias(path_, "mcp_beta__run")->server_name, "alpha");
  EXPECT_FALSE(lookup_mcp_alias(path_, "mcp_off__hidden"));  // disabled servers are not searched
  EXPECT_FALSE(lookup_mcp_alias(path_, "   "));
  // Without a state file path there is nothing to search, and the answer is none.
  EXPECT_FALSE(lookup_mcp_alias(std::nullopt, "mcp_beta__run"));

  LiveSessionRuntime runtime;
  // No table stored: the state file decides (and trims).
  EXPECT_TRUE(resolve_mcp_tool_alias(runtime, path_, "req-1", " mcp_beta__run "));
  runtime.mcp_turn_tools_request_id = "req-1";
  runtime.mcp_turn_tools["mcp_beta__run"] = *lookup_mcp_alias(path_, "mcp_beta__run");
  // This alias exists in the table but in no server of the state file, so finding it proves that
  // the table was read. Its original_name is changed below to tell it apart from the entry it was
  // copied from.
  runtime.mcp_turn_tools["mcp_ghost__gone"] = *lookup_mcp_alias(path_, "mcp_beta__run");
  runtime.mcp_turn_tools["mcp_ghost__gone"].original_name = "gone";
  // Within the request that stored the table: the table only, exact bytes.
  EXPECT_EQ(resolve_mcp_tool_alias(runtime, path_, "req-1", "mcp_ghost__gone")->original_name, "gone");
  EXPECT_FALSE(resolve_mcp_tool_alias(runtime, path_, "req-1", " mcp_beta__run "));
  // The state file does hold this alias. A miss in the table must not fall back to the file while
  // the request is the one that stored the table.
  EXPECT_FALSE(resolve_mcp_tool_alias(runtime, path_, "req-1", "mcp_alpha__execute_tool"));
  // Another request reads the state file again.
  EXPECT_TRUE(resolve_mcp_tool_alias(runtime, path_, "req-2", "mcp_alpha__execute_tool"));
  EXPECT_FALSE(resolve_mcp_tool_alias(runtime, path_, "req-2", "mcp_ghost__gone"));
}

// ---- Broker inspect memory ---------------------------------------------------------------

TEST(McpCallMediation, InspectResultsAreRemembered) {
  const Json described = {{"name", " Lookup "},
                          {"required", {" q ", "", 3}},
                          {"properties",
                           {{"q", {{"type", "string"}, {"description", "  the query "}}},
                            {"limit", {{"type", {"integer", "null"}}, {"default", nullptr}}},
                            {"flags", {{"type", {1, 2}}, {"description", "  "}}}}}};
  // The description is wrapped as JSON text inside a content part, so the parser has to decode
  // that text before it can read any field.
  auto parsed = parse_inspect_result(Json{{"content", {{{"type", "text"}, {"text", described.dump()}}}}});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->name, "Lookup");
  EXPECT_EQ(parsed->original_name, "Lookup");
  // Of the three entries, " q " is trimmed, the empty string is dropped and the number 3 is
  // ignored.
  EXPECT_EQ(parsed->required, (std::vector<std::string>{"q"}));
  // Parameters are expected in the order of their names, not as written above. A list of types is
  // joined with "|", while [1, 2] holds no string and gives no type. A default of null is kept as
  // a value and differs from having no default, and a blank description counts as none.
  const std::vector<McpInspectedParameter> parameters = {
      {"flags", std::nullopt, std::nullopt, std::nullopt, false},
      {"limit", "integer|null", std::nullopt, Json(nullptr), false},
      {"q", "string", "the query", std::nullopt, true},
  };
  EXPECT_EQ(parsed->parameters, parameters);
  EXPECT_EQ(parsed->source, "inspect");

  const struct {
    const char* name;
    Json result;
    std::optional<std::string> stored_name;
  } cases[] = {
      {"tool_names string", Json{{"tool_names", " solo "}, {"original_name", "Solo_v2"}}, "solo"},
      {"tool_names array", Json{{"tool_names", {"a", "b"}}}, std::nullopt},
      {"blank name falls back", Json{{"name", " "}, {"tool_names", "fallback"}}, "fallback"},
      {"no name", Json{{"properties", Json::object()}}, std::nullopt},
      {"not an object", Json::array({1}), std::nullopt},
      {"parameter properties and required",
       Json{{"name", "p"}, {"parameter", {{"properties", {{"x", {{"type", "string"}}}}}, {"required", {"x"}}}}}, "p"},
  };
  for (const auto& c : cases) {
    auto inspected = parse_inspect_result(c.result);
    EXPECT_EQ(inspected ? std::optional<std::string>(inspected->name) : std::nullopt, c.stored_name) << c.name;
  }
  // Picks the sixth case by its position, so a new case has to be added after it or this index
  // changed too.
  auto nested = parse_inspect_result(cases[5].result);
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->required, (std::vector<std::string>{"x"}));
  ASSERT_EQ(nested->parameters.size(), 1u);
  EXPECT_TRUE(nested->parameters[0].required);
  // The two places are not merged: required_params at the top level wins, and "b" from the nested
  // parameter object is left out.
  EXPECT_EQ(inspect_required_fields(Json{{"required_params", {"a"}}, {"parameter", {{"required", {"b"}}}}}),
            (std::vector<std::string>{"a"}));

  McpTurnTool inspect_tool;
  inspect_tool.server_name = " Broker ";
  inspect_tool.role = McpToolRole::Inspect;
  inspect_tool.role_groups.edit().broker_like = true;
  LiveSessionRuntime runtime;
  remember_broker_inspect_result(runtime, inspect_tool, Json::object(), Json{{"tool_names", " solo "}});
  // The key is the server's name and the tool's name, trimmed and lower-cased: " Broker " and "
  // solo " give "broker::solo".
  ASSERT_TRUE(runtime.mcp_inspected_tools.contains("broker::solo"));
  // The result has no original_name, so the tool's name is used in its place.
  EXPECT_EQ(runtime.mcp_inspected_tools.at("broker::solo").original_name, "solo");
  // A result that names no tool is kept under the call's own tool_names; the result's name wins.
  remember_broker_inspect_result(runtime, inspect_tool, Json{{"tool_names", " Search_Patents "}},
                                 Json{{"structuredContent", {{"required", {"q"}}}}});
  ASSERT_TRUE(runtime.mcp_inspected_tools.contains("broker::search_patents"));
  // Lower-casing applies to the key alone; the stored name keeps its capitals so that it can be
  // shown as the server wrote it.
  EXPECT_EQ(runtime.mcp_inspected_tools.at("broker::search_patents").name, "Search_Patents");
  EXPECT_EQ(runtime.mcp_inspected_tools.at("broker::search_patents").required, (std::vector<std::string>{"q"}));
  remember_broker_inspect_result(runtime, inspect_tool, Json{{"tool_names", "asked"}}, Json{{"name", "told"}});
  EXPECT_TRUE(runtime.mcp_inspected_tools.contains("broker::told"));
  EXPECT_FALSE(runtime.mcp_inspected_tools.contains("broker::asked"));
  // Neither the result nor the arguments name a tool, so there is no key and nothing is stored.
  // The count stays at three: solo, search_patents and told.
  remember_broker_inspect_result(runtime, inspect_tool, Json{{"tool_names", "  "}}, Json{{"required", {"q"}}});
  EXPECT_EQ(runtime.mcp_inspected_tools.size(), 3u);
  runtime.mcp_inspected_tools.erase("broker::search_patents");
  runtime.mcp_inspected_tools.erase("broker::told");
  // Only inspect tools of broker servers are remembered.
  for (auto [broker, role] : {std::pair{false, McpToolRole::Inspect}, std::pair{true, McpToolRole::Execute}}) {
    McpTurnTool other = inspect_tool;
    other.role_groups.edit().broker_like = broker;
    other.role = role;
    remember_broker_inspect_result(runtime, other, Json::object(), Json{{"name", "other"}});
  }
  EXPECT_EQ(runtime.mcp_inspected_tools.size(), 1u);
}

// ---- Helpers for the turn's guards --------------------------------------------------------

TEST(McpCallMediation, ToolNamesOfAResult) {
  const struct {
    const char* name;
    const char* result;
    std::vector<std::string> names;
  } cases[] = {
      {"repeated names once", R"({"tools": [{"name": "a"}, {"name": "a", "title": "b"}]})", {"a", "b"}},
      {"strings of tool_names are not names", R"({"tool_names": ["x", "y"], "name": " top "})", {"top"}},
      {"through the primary payload",
       R"({"content": [{"type": "text", "text": "{\"results\": [{\"tool_name\": \"r1\"}, {\"original_name\": \"r2\"}]}"}]})",
       {"r1", "r2"}},
      {"deeper than four levels is not read",
       R"({"tools": [{"items": [{"results": [{"tools": [{"name": "deep"}]}]}]}]})", {}},
      {"four levels are read", R"({"tools": [{"items": [{"name": "lvl"}]}]})", {"lvl"}},
  };
  // The order is compared too. In the first case "a" is taken, its repetition is skipped and the
  // title "b" follows, giving a, b. Names are trimmed, so " top " becomes "top".
  for (const auto& c : cases) EXPECT_EQ(mcp_result_tool_names(Json::parse(c.result)), c.names) << c.name;

  // Collection stops at eight names, but the object being read still adds its own names.
  Json many = Json::array();
  for (int i = 0; i < 7; ++i) many.push_back({{"name", "n" + std::to_string(i)}});
  many.push_back({{"name", "n7"}, {"title", "t7"}, {"tool_name", "x7"}});
  many.push_back({{"name", "n8"}});
  const auto names = mcp_result_tool_names(Json{{"tools", many}});
  // The first seven objects give n0 to n6, which is below the limit of eight, so the next object
  // is read whole and adds n7, t7 and x7: 7 + 3 = 10. The limit is then passed and n8 is not
  // collected.
  EXPECT_EQ(names.size(), 10u);
  EXPECT_EQ(names.back(), "x7");
}

TEST(McpCallMediation, LatestUserTextSkipsRecoveryNotes) {
  const auto text = [](std::string t) { return LlmContentPart::text(std::move(t)); };
  std::vector<LlmMessage> messages = {
      make_llm_message("user", {text("first request")}),
      make_llm_message("assistant", {text("reply")}),
      make_llm_message("user", {text("  Internal runtime recovery: retry"), text(" second request ")}),
      make_llm_message("User", {text("wrong role")}),
      make_llm_message("user", {text("Internal runtime recovery: only a note")}),
  };
  // The search runs from the newest message backwards. The last one holds nothing but a note,
  // "User" is not the exact role, and the third has a note in its first part but a real text in
  // its second. That text is returned with its blanks, although blanks before a note are ignored
  // when it is recognized.
  EXPECT_EQ(latest_user_text_without_recovery_note(messages), " second request ");
  // Leaves the first request and the reply, so the search has to step over an assistant message.
  messages.resize(2);
  EXPECT_EQ(latest_user_text_without_recovery_note(messages), "first request");
  // With no user message the result is none, which callers can tell apart from an empty text.
  EXPECT_EQ(latest_user_text_without_recovery_note({make_llm_message("assistant", {text("x")})}), std::nullopt);
}

}  // namespace
}  // namespace halvet
