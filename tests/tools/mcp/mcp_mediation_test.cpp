// The checks before an MCP tool call goes out: the argument check against the published
// schema with its exact error object, the search-strategy repair, the broker rules in the
// order of their refusals, and the image references turned into base64 or URL arguments.
#include "tools/mcp/mcp_mediation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/crypto.h"
#include "mcp/mcp_schema_index/schema_embedding_text.h"
#include "runtime/local_files/path_handle_resolver.h"
#include "tools/files/files_session_fixture.h"

namespace halvet {
namespace {

// Parse throws on malformed text, so a typo in a literal stops the test instead of turning into a
// null that might compare equal. Comparing parsed values also makes the order of members
// irrelevant; where order matters, a test compares the raw text.
Json JM(std::string_view text) { return Json::parse(text); }

// The defaults describe a plain tool: role Unknown and not broker-like. Role and broker flag are
// separate parameters because the broker rules need both: an Inspect tool that is not broker-like
// passes mediation untouched, and so does a broker-like Discovery tool.
McpTurnTool turn_tool(const Json& schema, McpToolRole role = McpToolRole::Unknown, bool broker_like = false,
                      std::string original_name = "lookup") {
  McpTurnTool tool;
  tool.server_name = "srv";
  tool.original_name = std::move(original_name);
  tool.input_schema = schema;
  tool.role = role;
  McpServerRoleGroups groups;
  groups.broker_like = broker_like;
  tool.role_groups = groups;
  return tool;
}

// ---- The argument check --------------------------------------------------------------------------

TEST(McpArgumentCheck, TheErrorObjectByteForByte) {
  // The one input below breaks this schema in three ways: query is required, limit has a ceiling
  // of 50, and closed properties shut out q. query is required without being described under
  // properties, so the summary lists it under required but not under property_names.
  const Json schema = JM(R"({"type":"object","properties":{"limit":{"type":"integer","maximum":50}},
                           "required":["query"],"additionalProperties":false})");
  const McpTurnTool tool = turn_tool(schema);
  // The text "80" is first converted to the number 80, because limit is an integer, and then fails
  // the maximum of 50. That is why the issue is about the range and not the type, and why
  // prepared_input holds 80 while raw_input still holds "80".
  const auto checked = validate_mcp_arguments(tool, "mcp_srv__lookup", JM(R"({"limit":"80","q":"x"})"));
  // An ASSERT, because the lines after it read the error, which exists only for a refusal.
  ASSERT_FALSE(checked);
  // The fingerprint is computed here and spliced into the expected text, so this test pins the
  // layout of the error while the next test pins how the fingerprint is made.
  const std::string fingerprint = mcp_schema_fingerprint(schema);
  // Compared as text, so member order and spacing count too: members stand in byte order of their
  // names at each level. The issues keep their own order, the missing field first, then the range,
  // then the extra member, and the reason quotes the first of them.
  EXPECT_EQ(checked.error(),
            R"({"error":"MCP_INPUT_SCHEMA_VALIDATION_ERROR","error_code":"MCP_INPUT_SCHEMA_VALIDATION_ERROR",)"
            R"("hint":"Retry with arguments that exactly match the MCP server's exposed tool schema.",)"
            R"("issues":[{"path":"/query","reason":"is required"},{"path":"/limit","reason":"must be <= 50"},)"
            R"({"path":"/q","reason":"is not allowed by the MCP tool schema"}],"mcp_original_name":"lookup",)"
            R"("prepared_input":{"limit":80,"q":"x"},"raw_input":{"limit":"80","q":"x"},)"
            R"("reason":"Input for 'mcp_srv__lookup' does not match the raw MCP tool schema at /query: is required",)"
            R"("retryable":false,"schema_fingerprint":")" +
                fingerprint +
                R"(","schema_summary":{"additional_properties":false,"property_names":["limit"],)"
                R"("required":["query"],"type":"object"},"server_name":"srv","tool_name":"mcp_srv__lookup"})");

  // Arguments that nothing repaired carry no prepared_input; a schema that is no object
  // summarises as nulls and empty lists.
  const auto unrepaired = validate_mcp_arguments(tool, "mcp_srv__lookup", JM(R"({"query":"x","q":1})"));
  // Here q alone breaks the schema: query is present, and no value had to be converted from text
  // to a number.
  ASSERT_FALSE(unrepaired);
  EXPECT_FALSE(JM(unrepaired.error()).contains("prepared_input"));
  // An empty anyOf offers no alternative that could match, so even an empty object is refused, and
  // the summary has to cope with a schema that has neither type nor properties.
  const auto odd = validate_mcp_arguments(turn_tool(JM(R"({"anyOf":[]})")), "t", Json::object());
  ASSERT_FALSE(odd);
  EXPECT_EQ(JM(odd.error()).at("schema_summary"),
            JM(R"({"additional_properties":null,"property_names":[],"required":[],"type":null})"));
}

// The canonical text sorts the members, which puts properties before type, drops blanks, keeps the
// accented letter as a character instead of an escape, and keeps 1.0 from shrinking to 1. The
// fingerprint is the first 16 hex digits of the SHA-256 of that text, so a change to any of these
// rules changes the fingerprint of an unchanged schema.
TEST(McpArgumentCheck, FingerprintOfTheStoredSchema) {
  const Json schema = JM("{\"type\":\"object\",\"properties\":{\"\u00e9\":{\"maximum\":1.0}}}");
  const std::string canonical = "{\"properties\":{\"\u00e9\":{\"maximum\":1.0}},\"type\":\"object\"}";
  EXPECT_EQ(canonical_json_text(schema), canonical);
  EXPECT_EQ(mcp_schema_fingerprint(schema), sha256_hex(canonical).substr(0, 16));

  const McpTurnTool tool = turn_tool(schema);
  // Two checks of one tool must agree on the digest, since it stands for the schema and not for
  // the call.
  const auto first = validate_mcp_arguments(tool, "t", Json::object());
  const auto second = validate_mcp_arguments(tool, "t", Json::object());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->schema_digest, second->schema_digest);
  EXPECT_EQ(first->schema_digest->size(), 16u);
  // The added property b has an empty schema and is not required, so empty arguments still pass.
  // The third digest can therefore differ for no other reason than the wider schema.
  Json widened = schema;
  widened["properties"]["b"] = Json::object();
  const auto third = validate_mcp_arguments(turn_tool(widened), "t", Json::object());
  ASSERT_TRUE(third);
  EXPECT_NE(third->schema_digest, first->schema_digest);
}

// For an ordinary tool these arguments would not survive as they are: "5" is text for an integer
// and extra is not an allowed property. With the broker flag set they pass unconverted under each
// of the four roles listed, since broker calls are handled by mediate_broker_call.
TEST(McpArgumentCheck, BrokerToolsPassUnchanged) {
  const Json strict = JM(R"({"type":"object","properties":{"n":{"type":"integer"}},"additionalProperties":false})");
  for (McpToolRole role : {McpToolRole::Discovery, McpToolRole::Inspect, McpToolRole::Execute, McpToolRole::Unknown}) {
    const Json arguments = JM(R"({"n":"5","extra":true})");
    const auto checked = validate_mcp_arguments(turn_tool(strict, role, true), "t", arguments);
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(checked->arguments, arguments);
    // Skipping the check does not skip the digest: a passed broker call still carries the
    // fingerprint of its schema.
    EXPECT_EQ(checked->schema_digest, mcp_schema_fingerprint(strict));
  }
}

// The repair acts when filters hold a value that is not null and the enum of the strategy offers
// "filter". A missing strategy is then filled in from the other arguments, and the key is
// recognised whatever its case and whether it is written with a hyphen or an underscore.
TEST(McpArgumentCheck, SearchStrategyRepair) {
  const char* text_strategy = R"({"type":"string","enum":["semantic","keyword","filter"]})";
  const char* array_strategy = R"({"type":"array","items":{"type":"string","enum":["semantic","keyword","filter"]}})";
  // The schema has no required list and does not close its properties, so arguments without a
  // strategy pass the check even when nothing is repaired. The cases can thus tell "left alone"
  // from "refused".
  auto search_schema = [](const char* strategy, const char* key = "search_strategy") {
    return JM(std::string(R"({"type":"object","properties":{"query":{"type":"string"},"keywords":{"type":"array"},)") +
             R"("filters":{"type":"object"},")" + key + R"(":)" + strategy + "}}");
  };
  struct Case {
    const char* name;
    Json schema;
    const char* arguments;
    const char* sent;
  };
  // With a query and year 2020, a text strategy becomes "semantic" and an array strategy becomes
  // ["semantic","filter"]; with keywords in place of the query the first entry is "keyword". A
  // given "Keyword" is lower-cased, and in an array schema it is wrapped and joined by "filter". A
  // list that already holds "filter" stays as it is.
  const Case cases[] = {
      {"semantic added", search_schema(text_strategy), R"({"query":"x","filters":{"year":2020}})",
       R"({"query":"x","filters":{"year":2020},"search_strategy":"semantic"})"},
      {"array gets both", search_schema(array_strategy), R"({"query":"x","filters":{"year":2020}})",
       R"({"query":"x","filters":{"year":2020},"search_strategy":["semantic","filter"]})"},
      {"keywords", search_schema(array_strategy), R"({"keywords":["k"],"filters":{"year":2020}})",
       R"({"keywords":["k"],"filters":{"year":2020},"search_strategy":["keyword","filter"]})"},
      {"given text lower-cased", search_schema(text_strategy),
       R"({"query":"x","filters":{"year":2020},"search_strategy":"Keyword"})",
       R"({"query":"x","filters":{"year":2020},"search_strategy":"keyword"})"},
      {"given into array", search_schema(array_strategy),
       R"({"query":"x","filters":{"year":2020},"search_strategy":"Keyword"})",
       R"({"query":"x","filters":{"year":2020},"search_strategy":["keyword","filter"]})"},
      {"filter already there", search_schema(array_strategy),
       R"({"query":"x","filters":{"year":2020},"search_strategy":["filter"]})",
       R"({"query":"x","filters":{"year":2020},"search_strategy":["filter"]})"},
      {"empty filters", search_schema(text_strategy), R"({"query":"x","filters":{}})", R"({"query":"x","filters":{}})"},
      {"null filter values", search_schema(text_strategy), R"({"query":"x","filters":{"year":null}})",
       R"({"query":"x","filters":{"year":null}})"},
      {"enum without filter", search_schema(R"({"type":"string","enum":["semantic","keyword"]})"),
       R"({"query":"x","filters":{"year":2020}})", R"({"query":"x","filters":{"year":2020}})"},
      {"camel case is another name", search_schema(text_strategy, "searchStrategy"),
       R"({"query":"x","filters":{"year":2020}})", R"({"query":"x","filters":{"year":2020}})"},
      {"key as written", search_schema(text_strategy, "Search-Strategy"), R"({"query":"x","filters":{"year":2020}})",
       R"({"query":"x","filters":{"year":2020},"Search-Strategy":"semantic"})"},
  };
  for (const Case& c : cases) {
    // The loop body is shared by the whole table, so the case name is attached to a failure to
    // show which row it came from.
    SCOPED_TRACE(c.name);
    // The tool keeps the role Unknown, which shows that the repair does not wait for a declared
    // role.
    const auto checked = validate_mcp_arguments(turn_tool(c.schema), "mcp_srv__search", JM(c.arguments));
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(checked->arguments, JM(c.sent));
  }
  // The same schema on an execute tool is no search tool, and nothing is repaired.
  const Json plain = JM(R"({"type":"object","properties":{"filters":{"type":"object"},"search_strategy":{}}})");
  // Here search_strategy is an empty schema with no enum to offer "filter", and the role is
  // Execute. The filter a:1 would count as a real value, yet no strategy is added.
  const auto untouched =
      validate_mcp_arguments(turn_tool(plain, McpToolRole::Execute), "t", JM(R"({"filters":{"a":1}})"));
  ASSERT_TRUE(untouched);
  EXPECT_EQ(untouched->arguments, JM(R"({"filters":{"a":1}})"));
}

// ---- Broker mediation ------------------------------------------------------------------------------

const Json kInspectSchema = JM(R"({"type":"object","properties":{"tool_names":{"type":"string"}},"required":["tool_names"]})");
// arguments is declared but not required. Leaving it out therefore gets past the test for missing
// outer fields and is refused later, by a rule with its own wording, once the inner tool is known
// to be inspected.
const Json kExecuteSchema = JM(R"({"type":"object","properties":{"tool_name":{"type":"string"},"arguments":{"type":"object"}},
                                 "required":["tool_name"]})");

// Builds the session state that the execute rules look for, as a record of one inner tool already
// inspected. Without such a record an execute call stops at MCP_BROKER_INSPECT_REQUIRED.
LiveSessionRuntime runtime_with_inspected_tool() {
  LiveSessionRuntime runtime;
  McpInspectedTool record;
  record.name = "Search_Patents";
  record.original_name = "Search_Patents";
  // This list names query alone, while region is marked as required through the last flag of its
  // parameter entry. The refusal below reports both as missing, and query once, so the two sources
  // are merged without duplicates.
  record.required = {"query"};
  record.parameters = {{"limit", "integer", std::nullopt, std::nullopt, false},
                       {"query", "string", std::nullopt, std::nullopt, true},
                       {"region", std::nullopt, std::nullopt, std::nullopt, true}};
  // The key is the server name, two colons and the inner name in lower case, while the record
  // keeps the spelling Search_Patents. Calls that write search_patents, even with blanks around
  // it, find this entry.
  runtime.mcp_inspected_tools["srv::search_patents"] = record;
  return runtime;
}

// Some rows break more than one rule, and the code they expect shows which rule comes first. The
// tool "other" is neither inspected nor given arguments, and the refusal is about the inspection.
// In the last row limit "5" counts as an integer, so the call gets as far as the required fields,
// where a null query counts as missing just like the absent region.
TEST(McpBrokerMediation, RefusalsInTheOrderTheyAreTested) {
  const LiveSessionRuntime runtime = runtime_with_inspected_tool();
  // The table below stores pointers to these two tools, so they have to be declared before it and
  // outlive it.
  const McpTurnTool inspect = turn_tool(kInspectSchema, McpToolRole::Inspect, true, "get_tool_info");
  const McpTurnTool execute = turn_tool(kExecuteSchema, McpToolRole::Execute, true, "execute_tool");
  struct Case {
    const McpTurnTool* tool;
    const char* arguments;
    const char* code;
    const char* field;  // "" for none
    const char* reason;
    const char* hint;
    Json inner;  // inner_tool_name
  };
  // A null Json stands for an inner tool name that was not yet settled: the inspect refusals and
  // the execute refusals about the outer arguments or a null tool_name carry it. From the
  // inspection rule onwards the name is reported.
  const Json none;
  const Json named("search_patents");
  const Case cases[] = {
      {&inspect, R"("search_patents")", "MCP_BROKER_ARGUMENT_SCHEMA_MISMATCH", "tool_names",
       "broker inspect expects object arguments, but received string",
       "Broker inspect/get_tool_info must inspect one inner tool at a time and receive a single concrete inner tool "
       "name as a string.",
       none},
      {&inspect, R"({"tool_names":["a","b"]})", "MCP_BROKER_ARGUMENT_SCHEMA_MISMATCH", "tool_names",
       "Field 'tool_names' expects a single string value, but received 2 items",
       "Broker inspect/get_tool_info must inspect one inner tool at a time and receive a single concrete inner tool "
       "name as a string.",
       none},
      {&inspect, R"({"tool_names":null})", "MCP_BROKER_ARGUMENT_SCHEMA_MISMATCH", "tool_names",
       "Field 'tool_names' must be a single non-empty string.",
       "Broker inspect/get_tool_info must inspect one inner tool at a time.", none},
      {&inspect, R"({"tool_names":"a\nb"})", "MCP_BROKER_ARGUMENT_SCHEMA_MISMATCH", "tool_names",
       "Field 'tool_names' must contain exactly one inner tool name.", "Retry with a single inner tool name string.",
       none},
      {&execute, "[1]", "MCP_BROKER_ARGUMENT_SCHEMA_MISMATCH", "arguments",
       "broker execute expects object arguments, but received array",
       "Retry execute with valid outer broker arguments.", none},
      {&execute, R"({"arguments":{}})", "MCP_BROKER_ARGUMENT_SCHEMA_MISMATCH", "arguments",
       "broker execute is missing required fields: tool_name", "Retry execute with valid outer broker arguments.",
       none},
      {&execute, R"({"tool_name":null})", "MCP_BROKER_ARGUMENT_SCHEMA_MISMATCH", "tool_name",
       "Field 'tool_name' must be a single non-empty string.",
       "Retry execute with the exact inner tool name returned by broker discovery/inspect.", none},
      {&execute, R"({"tool_name":"other"})", "MCP_BROKER_INSPECT_REQUIRED", "",
       "Broker execute requires an inspect/get_tool_info step before inner tool 'other' can be executed.",
       "Run the broker inspect/get_tool_info tool for this inner tool first, then retry execute with the inspected "
       "schema.",
       Json("other")},
      {&execute, R"({"tool_name":"search_patents"})", "MCP_BROKER_ARGUMENT_SCHEMA_MISMATCH", "arguments",
       "Field 'arguments' must be present and resolve to an object.",
       "Retry execute after inspecting the inner tool schema and pass arguments as a JSON object.", named},
      {&execute, R"({"tool_name":"search_patents","arguments":5})", "MCP_BROKER_ARGUMENT_SCHEMA_MISMATCH",
       "arguments", "Field 'arguments' must resolve to an object.", "Retry execute with arguments as a JSON object.",
       named},
      {&execute, R"({"tool_name":"search_patents","arguments":{"limit":"many","query":"q","region":"eu"}})",
       "MCP_BROKER_ARGUMENT_SCHEMA_MISMATCH", "arguments.limit", "Field 'arguments.limit' expects integer",
       "Retry execute with arguments that match the inspected inner-tool schema.", named},
      {&execute, R"({"tool_name":"search_patents","arguments":{"query":null,"limit":"5"}})",
       "MCP_BROKER_MISSING_REQUIRED_ARGUMENTS", "",
       "Inner tool 'search_patents' is missing required arguments: query, region",
       "Call the broker inspect/get_tool_info tool first and retry with every required field present.", named},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const auto mediated = mediate_broker_call(runtime, *c.tool, JM(c.arguments));
    // A call that wrongly passes prints the arguments it would have sent.
    ASSERT_FALSE(mediated) << mediated->dump();
    const Json error = JM(mediated.error());
    EXPECT_EQ(error.at("error_code"), c.code);
    EXPECT_EQ(error.at("error"), c.code);
    EXPECT_EQ(error.at("reason"), c.reason);
    EXPECT_EQ(error.at("hint"), c.hint);
    EXPECT_EQ(error.at("retryable"), false);
    EXPECT_EQ(error.at("server_name"), "srv");
    EXPECT_EQ(error.at("broker_tool"), c.tool->original_name);
    // Reading through at() throws when the member is absent, so inner_tool_name has to be there
    // even when its value is null.
    EXPECT_EQ(error.at("inner_tool_name"), c.inner);
    // An empty string in the table means that the error must have no field member at all, which is
    // different from one holding null or an empty text.
    if (*c.field) {
      EXPECT_EQ(error.at("field"), c.field);
    } else {
      EXPECT_FALSE(error.contains("field"));
    }
    // Wrapped in a string_view so that the characters are compared and not the two pointers.
    if (std::string_view(c.code) == "MCP_BROKER_MISSING_REQUIRED_ARGUMENTS") {
      EXPECT_EQ(error.at("missing_required_params"), JM(R"(["query","region"])"));
    } else {
      EXPECT_FALSE(error.contains("missing_required_params"));
    }
  }
}

// The accepted counterpart to the refusals: each row gives the arguments as the model wrote them
// and as they go to the server, so it shows both what is rewritten and what is left alone.
TEST(McpBrokerMediation, WhatPassesAndHowItIsSent) {
  const LiveSessionRuntime runtime = runtime_with_inspected_tool();
  const McpTurnTool inspect = turn_tool(kInspectSchema, McpToolRole::Inspect, true, "get_tool_info");
  const McpTurnTool execute = turn_tool(kExecuteSchema, McpToolRole::Execute, true, "execute_tool");
  struct Case {
    const char* name;
    // Held by value, unlike in the refusal table, because two rows build their tool in place.
    McpTurnTool tool;
    const char* arguments;
    const char* sent;
  };
  // Inspect trims the name and unwraps a one-element array, and a comma does not split a name,
  // though a line break above is refused. Execute parses arguments given as text, and then "5"
  // becomes 5 because the inspected record calls limit an integer. Members that the record or the
  // outer schema do not mention, such as extra, mode and x, are passed on as they came.
  const Case cases[] = {
      {"not broker-like", turn_tool(kInspectSchema, McpToolRole::Inspect), R"("anything")", R"("anything")"},
      {"discovery", turn_tool(kInspectSchema, McpToolRole::Discovery, true), "[1]", "[1]"},
      {"inspect", inspect, R"({"tool_names":" search_patents ","x":1})", R"({"tool_names":"search_patents","x":1})"},
      {"inspect with a comma", inspect, R"({"tool_names":"a, b"})", R"({"tool_names":"a, b"})"},
      {"inspect with a one-element array", inspect, R"({"tool_names":["web"]})", R"({"tool_names":"web"})"},
      {"execute, name met whatever its case and blanks", execute,
       R"({"tool_name":" search_patents ","arguments":"{\"query\":\"q\",\"region\":\"eu\",\"limit\":\"5\",\"extra\":[1]}","mode":1})",
       R"({"tool_name":"search_patents","arguments":{"query":"q","region":"eu","limit":5,"extra":[1]},"mode":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto mediated = mediate_broker_call(runtime, c.tool, JM(c.arguments));
    ASSERT_TRUE(mediated) << mediated.error();
    EXPECT_EQ(*mediated, JM(c.sent));
  }
  // An execute tool whose schema says nothing of `arguments` keeps the text, and is refused.
  const McpTurnTool loose = turn_tool(JM(R"({"type":"object","properties":{"tool_name":{"type":"string"}}})"),
                                      McpToolRole::Execute, true, "execute_tool");
  // The text would parse to an empty object, and the inner tool has been inspected, so neither of
  // those stops the call. The outer schema decides whether text is parsed at all.
  const auto refused = mediate_broker_call(runtime, loose, JM(R"({"tool_name":"search_patents","arguments":"{}"})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(JM(refused.error()).at("reason"), "Field 'arguments' must resolve to an object.");
}

// ---- Image references ---------------------------------------------------------------------------------

class McpImageReferences : public testing::FilesSessionTest {
 protected:
  McpImageReferences() {
    // These bytes are no real picture. The tests still expect their base64 back, so the type is
    // judged by the file name and the content is not decoded.
    png_ = put("pics/a.png", "PNGDATA");
    put("pics/empty.png", "");
    put("pics/b.svg", "<svg/>");
    // Written for the sake of its parent: it makes pics/dir exist as a folder, which the refusal
    // for a reference to a folder needs.
    put("pics/dir/x.png", "x");
  }
  // Builds an asset with no preview unless one is given. The reference is set separately from the
  // key under which a test stores the asset, so lookups by key and by reference can be told apart.
  SessionImageAsset asset(std::string ref, std::string source_type, std::string original,
                          std::string preview_type = "none", std::string preview_path = "") {
    SessionImageAsset a;
    a.image_ref = std::move(ref);
    a.source_type = std::move(source_type);
    a.original_source = std::move(original);
    a.preview_source.source_type = std::move(preview_type);
    a.preview_source.path_or_url = std::move(preview_path);
    return a;
  }
  // Resolves against the fixture's session with a tool of role Unknown, so that the schema and the
  // broker flag are what vary between calls.
  Result<Json> resolve(const Json& schema, const Json& arguments, bool broker_like = false) {
    return resolve_mcp_image_arguments(rt_, turn_tool(schema, McpToolRole::Unknown, broker_like), arguments);
  }
  std::filesystem::path png_;
};

// Three shapes decide where an image can go: this one takes base64 or a URL, the next takes base64
// alone under a name with hyphens and capitals, and the last takes a URL alone. The result is
// written under the schema's own spelling of the name.
const Json kImageSchema = JM(R"({"type":"object","properties":{"target_image_base64":{"type":"string"},"url":{"type":"string"}}})");
const Json kImageNoUrlSchema = JM(R"({"type":"object","properties":{"Target-Image-Base64":{"type":"string"}}})");
const Json kUrlOnlySchema = JM(R"({"type":"object","properties":{"url":{}}})");

TEST_F(McpImageReferences, ReferencesBecomeBase64OrUrl) {
  // The expected value is encoded from the same bytes the fixture wrote, so it follows the file
  // content.
  const std::string data = base64_encode("PNGDATA");
  // This asset is stored under its own reference; the ones below have unrelated keys and are found
  // through their reference. "abc" finds "@image:abc" and "@image:bare" finds "bare", so the
  // prefix may be missing on either side.
  rt_.image_assets["@image:abc"] = asset("@image:abc", "local", png_.string());
  rt_.image_assets["k-remote"] = asset("@image:remote", "remote", "https://img.example/r.png");
  rt_.image_assets["k-bare"] = asset("bare", "local", png_.string());
  // The original path does not exist, so getting the right base64 proves that the preview was read
  // in its place.
  rt_.image_assets["k-preview"] = asset("@image:preview", "local", "/nowhere.png", "local", png_.string());
  rt_.image_assets["k-web"] = asset("@image:web", "remote", "ftp://img.example/w.png");
  struct Case {
    const char* name;
    const Json* schema;
    // A braced list whose entries are pairs starting with text becomes a JSON object, so the
    // double braces in the rows make members and not nested arrays.
    Json arguments;
    Json sent;
  };
  // The row adds a blank at each end, which makes 4098 characters, and still passes: the limit of
  // 4096 is counted without the outer blanks, although the value is sent with them.
  const std::string inline_4096(4096, 'A');
  // A url from the model or inline base64 makes the references drop out without being looked up.
  // Among several references the first in key order is taken: image_ref sorts before
  // target_image_ref, so the missing image in the second is not reported. A reference that is
  // blank or not text is removed with nothing put in its place.
  const Case cases[] = {
      {"session image by key", &kImageSchema, {{"target_image_ref", "@image:abc"}, {"x", 1}},
       {{"target_image_base64", data}, {"x", 1}}},
      {"without the prefix", &kImageSchema, {{"target_image_ref", "abc"}}, {{"target_image_base64", data}}},
      {"with the prefix", &kImageNoUrlSchema, {{"image_ref", "@image:bare"}}, {{"Target-Image-Base64", data}}},
      {"remote https asset to the url", &kImageSchema, {{"Target-Image-Ref", "@image:remote"}},
       {{"url", "https://img.example/r.png"}}},
      {"local preview read from its preview", &kImageSchema, {{"target_image_ref", "@image:preview"}},
       {{"target_image_base64", data}}},
      {"path handle", &kImageSchema, {{"image_path_ref", "@session/pics/a.png"}}, {{"target_image_base64", data}}},
      {"https to the url", &kImageSchema, {{"target_image_ref", " https://x.example/a.png "}},
       {{"url", "https://x.example/a.png"}}},
      {"the model's url wins", &kImageSchema, {{"target_image_ref", "@image:missing"}, {"url", "https://m.example/"}},
       {{"url", "https://m.example/"}}},
      {"first reference key in key order", &kImageSchema,
       {{"image_ref", "@session/pics/a.png"}, {"target_image_ref", "@image:missing"}}, {{"target_image_base64", data}}},
      {"blank references are only removed", &kImageSchema, {{"image_ref", "  "}, {"target_image_ref", 5}, {"q", 1}},
       {{"q", 1}}},
      {"inline base64 of 4096 passes", &kImageSchema,
       {{"target_image_base64", " " + inline_4096 + " "}, {"target_image_ref", "x"}},
       {{"target_image_base64", " " + inline_4096 + " "}}},
      {"no base64 property", &kUrlOnlySchema, {{"target_image_ref", "@image:abc"}},
       {{"target_image_ref", "@image:abc"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto resolved = resolve(*c.schema, c.arguments);
    ASSERT_TRUE(resolved) << resolved.error();
    EXPECT_EQ(*resolved, c.sent);
  }

  // This same reference resolves in the first row of the table, so the broker flag alone is what
  // keeps it untouched here. The line after the check does the same for arguments that are plain
  // text instead of an object.
  const Json broker_arguments = {{"target_image_ref", "@image:abc"}};
  EXPECT_EQ(resolve(kImageSchema, broker_arguments, true), broker_arguments);
  EXPECT_EQ(resolve(kImageSchema, Json("@image:abc")), Json("@image:abc"));
}

TEST_F(McpImageReferences, Refusals) {
  // Neither way out is open to this asset: it is remote, so there is no file to read, and its
  // address is not https, so it may not go into the url field although the schema has one.
  rt_.image_assets["@image:web"] = asset("@image:web", "remote", "ftp://img.example/w.png");
  rt_.image_assets["@image:remote"] = asset("@image:remote", "remote", "https://img.example/r.png");
  // Local only through its preview: read from its original source.
  rt_.image_assets["@image:half"] = asset("@image:half", "remote", "/nowhere/h.png", "local", png_.string());
  // The reasons quote resolved paths, so they are built from the session folder of this run. The
  // this-> is needed because the new variable is already in scope inside its own initialiser and
  // would hide the method.
  const std::string root = this->root().string();
  struct Case {
    const char* name;
    const Json* schema;
    Json arguments;
    const char* code;
    std::string reason;
  };
  // The first row is one character over the inline limit. The rows for files stop at different
  // tests in turn: the file is absent, its type is not accepted, it holds no bytes, or the path
  // names a folder.
  const Case cases[] = {
      {"4097 inline characters", &kImageSchema, {{"target_image_base64", std::string(4097, 'A')}},
       "MCP_INLINE_IMAGE_BASE64_DISALLOWED",
       "Inline image base64 in 'target_image_base64' would make the MCP tool call too large (4097 chars)."},
      {"https without a url field", &kImageNoUrlSchema, {{"target_image_ref", "https://x.example/a.png"}},
       "MCP_IMAGE_URL_UNSUPPORTED", "This MCP tool schema does not expose a URL field for image input."},
      {"remote asset without a url field", &kImageNoUrlSchema, {{"target_image_ref", "@image:remote"}},
       "MCP_IMAGE_REF_UNSUPPORTED_SOURCE", "Image reference '@image:remote' is not backed by a local file."},
      {"remote asset off https", &kImageSchema, {{"target_image_ref", "@image:web"}},
       "MCP_IMAGE_REF_UNSUPPORTED_SOURCE", "Image reference '@image:web' is not backed by a local file."},
      {"local only through the preview", &kImageSchema, {{"target_image_ref", "@image:half"}},
       "MCP_IMAGE_REF_NOT_FOUND", "Image file not found: /nowhere/h.png"},
      {"unknown session image", &kImageSchema, {{"target_image_ref", "@image:missing"}}, "MCP_IMAGE_REF_NOT_FOUND",
       "Image reference was not found in the current session: @image:missing"},
      {"missing file", &kImageSchema, {{"target_image_ref", "@session/pics/none.png"}}, "MCP_IMAGE_REF_NOT_FOUND",
       "Image file not found: " + root + "/pics/none.png"},
      {"svg", &kImageSchema, {{"target_image_ref", "@session/pics/b.svg"}}, "MCP_IMAGE_REF_UNSUPPORTED_TYPE",
       "Unsupported image type: " + root + "/pics/b.svg"},
      {"empty png", &kImageSchema, {{"target_image_ref", "@session/pics/empty.png"}}, "MCP_IMAGE_REF_EMPTY",
       "Image file is empty: " + root + "/pics/empty.png"},
      {"folder", &kImageSchema, {{"target_image_ref", "@session/pics/dir"}}, "MCP_IMAGE_REF_NOT_FILE",
       "Image reference does not point to a file: " + root + "/pics/dir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto resolved = resolve(*c.schema, c.arguments);
    ASSERT_FALSE(resolved) << resolved->dump();
    const Json error = JM(resolved.error());
    EXPECT_EQ(error.at("error_code"), c.code);
    EXPECT_EQ(error.at("reason"), c.reason);
    EXPECT_EQ(error.at("retryable"), false);
    const bool inline_refusal = std::string_view(c.code) == "MCP_INLINE_IMAGE_BASE64_DISALLOWED";
    // Counting the members catches any that creep in unasserted. An ordinary refusal has five, and
    // the inline one adds inline_chars, base64_field, mcp_original_name and server_name, which
    // makes nine.
    EXPECT_EQ(error.size(), inline_refusal ? 9u : 5u) << error.dump();
    if (inline_refusal) {
      EXPECT_EQ(error.at("inline_chars"), 4097);
      EXPECT_EQ(error.at("base64_field"), "target_image_base64");
      EXPECT_EQ(error.at("mcp_original_name"), "lookup");
      EXPECT_EQ(error.at("server_name"), "srv");
    }
  }
  // http:// is no web address here: the path handle resolver refuses it in its own words.
  const auto plain_http = resolve(kImageSchema, {{"target_image_ref", "http://x.example/a.png"}});
  ASSERT_FALSE(plain_http);
  // The expected text is taken from the resolver itself, so new wording there does not break this
  // test, while wrapping the text in an error object of the mediation would.
  const auto as_handle = resolve_path_handle(rt_, "http://x.example/a.png", FsPathIntent::read);
  ASSERT_FALSE(as_handle);
  EXPECT_EQ(plain_http.error(), as_handle.error());
}

// A declared type is weighed as well as the file name. It is trimmed and compared without regard
// to case, image/svg+xml is accepted for a .png file, and text/plain is refused although the name
// ends in .png.
TEST_F(McpImageReferences, DeclaredTypesAgainstTheFileName) {
  EXPECT_EQ(read_image_base64(png_, std::string("image/svg+xml")), base64_encode("PNGDATA"));
  EXPECT_EQ(read_image_base64(png_, std::string(" IMAGE/JPG ")), base64_encode("PNGDATA"));
  const auto refused = read_image_base64(png_, std::string("text/plain"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(JM(refused.error()).at("error_code"), "MCP_IMAGE_REF_UNSUPPORTED_TYPE");
  EXPECT_EQ(image_ref_keys(JM(R"({"target_image_path_ref":1,"Image-Ref":2,"image":3,"ref":4})")),
            (std::vector<std::string>{"Image-Ref", "target_image_path_ref"}));
}

}  // namespace
}  // namespace halvet
