/*
 * Checks how MCP tools are sorted into roles and how a session's MCP records are written, read
 * back and compared. The role test runs a table of names, descriptions and JSON schemas through
 * classify_tool_role. The record tests pin the exact text of name pairs and role groups, then
 * compare two transport values with copies that differ in one field. The tests share no state and
 * touch no files, so their order does not matter.
 */
#include "runtime/session/mcp_session_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace halvet {
namespace {

// Wraps the keys in an object schema where each one is typed as a string, so table rows differ
// only in argument names. Keys go in exactly as given, which is how " Tool_Name " reaches the
// classifier with its spaces and capitals.
Json properties_of(std::vector<std::string> keys) {
  Json properties = Json::object();
  for (const auto& key : keys) properties[key] = Json{{"type", "string"}};
  return Json{{"type", "object"}, {"properties", properties}};
}

TEST(McpToolRoleClassification, KeywordsOfNameDescriptionAndArgumentsDecide) {
  struct Case {
    const char* name;
    const char* description;
    Json schema;
    McpToolRole role;
  };
  // Near-identical rows show the precedence: "get_schema" gives Inspect but "search_schema" gives
  // Discovery, so a discovery word beats an inspect word. A search description likewise turns the
  // tool_name and arguments schema from Execute into Discovery.
  const std::vector<Case> cases = {
      {"search_tools", "", Json::object(), McpToolRole::Discovery},
      // An execute-shaped argument: the name and description settle it before the fallback.
      {"thing", "", properties_of({"tool_name", "arguments"}), McpToolRole::Execute},
      {"thing", "Search tools by keyword", properties_of({"tool_name", "arguments"}), McpToolRole::Discovery},
      {"run_tool", "", properties_of({"tool"}), McpToolRole::Execute},
      {"describe", "", properties_of({"tool_id"}), McpToolRole::Inspect},
      {"list_schema", "", properties_of({"tool_id"}), McpToolRole::Discovery},
      {"thing", "", properties_of({"tool_names"}), McpToolRole::Inspect},  // key-inspect on this path only
      {"thing", "Shows the tool schema", properties_of({"params"}), McpToolRole::Inspect},
      // Without one, "run" in the name does not make an execute tool and key-inspect is not read.
      {"run_query", "", properties_of({"sql"}), McpToolRole::Unknown},
      {"thing", "", properties_of({"schema"}), McpToolRole::Unknown},
      {"thing", "Use this to invoke a tool", Json::object(), McpToolRole::Execute},
      {"get_schema", "", Json(nullptr), McpToolRole::Inspect},
      {"search_schema", "", Json(nullptr), McpToolRole::Discovery},
      {"thing", "Gives detailed information", Json::object(), McpToolRole::Inspect},
      {"thing", "", properties_of({"query"}), McpToolRole::Discovery},
      // Keys are trimmed and lower-cased; names and descriptions too.
      {"thing", "", properties_of({" Tool_Name "}), McpToolRole::Execute},
      {"  FIND_Things ", "", Json::object(), McpToolRole::Discovery},
      // Not an object, no properties, or nested properties: only name and description count.
      {"thing", "", Json::array({"query"}), McpToolRole::Unknown},
      {"thing", "", Json{{"anyOf", Json::array({properties_of({"tool_name"})})}}, McpToolRole::Unknown},
      {"thing", "", Json{{"properties", Json::array({"tool"})}}, McpToolRole::Unknown},
  };
  for (const Case& c : cases) {
    // Many rows share the name "thing" and an empty description, so the schema text is needed to
    // tell which row failed.
    SCOPED_TRACE(std::string(c.name) + " / " + c.description + " / " + c.schema.dump());
    EXPECT_EQ(classify_tool_role(c.name, c.description, c.schema), c.role);
  }
}

TEST(McpSessionRecords, NamePairsAndRoleGroupsHaveTheirWrittenForms) {
  EXPECT_EQ(lowercase_name_pair(" My-Server ", "\tGet_Tool "), "my-server::get_tool");
  EXPECT_EQ(lowercase_name_pair("ÄS", "T"), "Äs::t");  // ASCII letters only
  // A half that is empty after trimming yields no pair at all, not a key such as "::t".
  EXPECT_FALSE(lowercase_name_pair("  ", "t").has_value());
  EXPECT_FALSE(lowercase_name_pair("s", "").has_value());

  EXPECT_EQ(mcp_tool_role_spelling(McpToolRole::Discovery), "discovery");
  const McpServerRoleGroups groups{{"mcp_s__find"}, {"mcp_s__describe"}, {"mcp_s__call", "mcp_s__run"}, true};
  // Key order is part of the contract here: sorted keys would put broker_like first and break the
  // text comparison.
  OrderedJson written;
  to_json(written, groups);
  EXPECT_EQ(written.dump(),
            R"({"discovery_tools":["mcp_s__find"],"inspect_tools":["mcp_s__describe"],)"
            R"("execute_tools":["mcp_s__call","mcp_s__run"],"broker_like":true})");
  auto read = McpServerRoleGroups::from_json(Json::parse(written.dump()));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, groups);
  // An object holding just one group is refused; absent groups are not filled in as empty.
  EXPECT_FALSE(McpServerRoleGroups::from_json(Json{{"discovery_tools", Json::array()}}).has_value());
}

TEST(McpSessionRecords, TransportsCompareFieldByField) {
  using Http = McpTransportConfig::StreamableHttp;
  using Stdio = McpTransportConfig::Stdio;
  const McpTransportConfig http{Http{"https://a.test", "t", McpCredentialProvider::LumetraAccessKey, {{"X", "1"}}}};
  const McpTransportConfig stdio{Stdio{McpLauncher::Npx, "npx", {"-y", "pkg"}, {{"K", "v"}}, "/w"}};
  EXPECT_EQ(http, http);
  EXPECT_EQ(stdio, stdio);
  EXPECT_NE(http, stdio);
  // Each copy differs from the base value in exactly one field, so an equality that skipped that
  // field would fail on its row. Clearing an optional field counts as a difference too.
  const std::vector<McpTransportConfig> changed = {
      McpTransportConfig{Http{"https://b.test", "t", McpCredentialProvider::LumetraAccessKey, {{"X", "1"}}}},
      McpTransportConfig{Http{"https://a.test", std::nullopt, McpCredentialProvider::LumetraAccessKey, {{"X", "1"}}}},
      McpTransportConfig{Http{"https://a.test", "t", std::nullopt, {{"X", "1"}}}},
      McpTransportConfig{Http{"https://a.test", "t", McpCredentialProvider::LumetraAccessKey, {{"X", "2"}}}},
  };
  for (const auto& other : changed) EXPECT_NE(other, http);
  // Argument order matters: {"pkg", "-y"} is a different transport from {"-y", "pkg"}.
  const std::vector<McpTransportConfig> changed_stdio = {
      McpTransportConfig{Stdio{McpLauncher::Command, "npx", {"-y", "pkg"}, {{"K", "v"}}, "/w"}},
      McpTransportConfig{Stdio{McpLauncher::Npx, "npx", {"pkg", "-y"}, {{"K", "v"}}, "/w"}},
      McpTransportConfig{Stdio{McpLauncher::Npx, "npx", {"-y", "pkg"}, {}, "/w"}},
      McpTransportConfig{Stdio{McpLauncher::Npx, "npx", {"-y", "pkg"}, {{"K", "v"}}, std::nullopt}},
  };
  for (const auto& other : changed_stdio) EXPECT_NE(other, stdio);
}

}  // namespace
}  // namespace halvet
