// Index rows of MCP tools: which servers and tools are indexed, the embedding text with its
// description and schema field lines, the 48-line cap, and the schema hash.
#include "mcp/mcp_schema_index/schema_embedding_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "infra/crypto.h"

namespace halvet {
namespace {

// These tests check how MCP server summaries and tool definitions become index rows, and what goes
// into each row's embedding text and hash. Small builders make servers, tools and definitions; a
// tool and its definition are joined by alias, so both sides have to spell it alike. Most cases
// pass through schema_embedding_text and read the returned rows, while the field collector, the
// line cutter, the canonical JSON text and the hash are also called on their own. Nothing here
// touches a database or the network.
McpSchemaServer text_server(std::string name, std::vector<McpSchemaTool> tools) {
  McpSchemaServer server;
  server.name = name;
  server.transport = "stdio";
  server.enabled = true;
  // The count has to be read before the move below; after it, this would ask a moved-from vector
  // for its size.
  server.tool_count = tools.size();
  server.tools = std::move(tools);
  return server;
}

// Builds the alias from both names, so text_tool("docs", "search") gets mcp_docs__search. Tests
// that write a definition by hand must use exactly that form, or the tool finds no definition and
// yields no row.
McpSchemaTool text_tool(const std::string& server, const std::string& tool, McpToolRole role = McpToolRole::Unknown,
                        std::string description = "") {
  return McpSchemaTool{"mcp_" + server + "__" + tool, tool, std::move(description), role};
}

// The default schema is an empty object, which is enough for tests that only look at which aliases
// come out.
ToolDefinition text_definition(const std::string& alias, Json schema = Json::object(), std::string description = "") {
  return ToolDefinition{alias, std::move(description), std::move(schema)};
}

TEST(SchemaEmbeddingText, WhichServersAndToolsAreIndexed) {
  using R = McpToolRole;
  // The role pairs decide the first four: Execute with Discovery drops the whole server, whereas
  // two Execute tools, Discovery with Inspect, and Execute with Unknown are all kept.
  std::vector<McpSchemaServer> servers{
      text_server("broker", {text_tool("broker", "run", R::Execute), text_tool("broker", "find", R::Discovery)}),
      text_server("execs", {text_tool("execs", "a", R::Execute), text_tool("execs", "b", R::Execute)}),
      text_server("looks", {text_tool("looks", "a", R::Discovery), text_tool("looks", "b", R::Inspect)}),
      text_server("unknown_and_exec", {text_tool("unknown_and_exec", "a", R::Execute),
                                       text_tool("unknown_and_exec", "b", R::Unknown)}),
      text_server("builtin", {text_tool("builtin", "a")}),
      text_server("off", {text_tool("off", "a")}),
      text_server("failed", {text_tool("failed", "a")}),
      text_server("empty", {}),
  };
  // These indexes count positions in the list above: 4 is `builtin`, 5 is `off` and 6 is `failed`.
  // A server inserted earlier in the list shifts them.
  servers[4].builtin = true;
  servers[5].enabled = false;
  servers[6].last_error = "boom";
  std::vector<ToolDefinition> definitions;
  // Definitions follow the server order and `empty` adds none, so the one popped afterwards is
  // mcp_failed__a.
  for (const McpSchemaServer& server : servers)
    for (const McpSchemaTool& tool : server.tools) definitions.push_back(text_definition(tool.alias_name));
  definitions.pop_back();  // the last tool of a kept server has no definition: skipped

  std::vector<std::string> aliases;
  for (const SchemaIndexRow& row : schema_embedding_text(servers, definitions)) aliases.push_back(row.alias_name);
  EXPECT_EQ(aliases, (std::vector<std::string>{"mcp_execs__a", "mcp_execs__b", "mcp_looks__a", "mcp_looks__b",
                                               "mcp_unknown_and_exec__a", "mcp_unknown_and_exec__b"}));
}

TEST(SchemaEmbeddingText, RowTextsAndEmbeddingLines) {
  // Each odd value covers one filter. The 3 in the type list is dropped, leaving object|null; of
  // the enum only strings and integers survive, giving 2020|latest|7; the line feed in the
  // description becomes a blank. The nested `year` is named by its path, and `extra` is reached
  // through anyOf and has a name only.
  const Json schema = Json::parse(R"({
    "type": "object",
    "properties": {
      "query": {"type": "string", "description": "What to\nlook for"},
      "filters": {"type": ["object", "null", 3], "properties": {
        "year": {"type": "integer", "enum": [2020, "latest", 1.5, true, null, [1], 7]}}}
    },
    "anyOf": [{"properties": {"extra": {}}}]
  })");
  const std::vector<McpSchemaServer> servers{
      text_server("docs", {text_tool("docs", "search", McpToolRole::Discovery, "  "),
                           text_tool("docs", "plain", McpToolRole::Unknown, "Runs\nit")})};
  // The null schema gives its row no schema_fields part. Its description "ignored" stays unused
  // because the summary already has a non-blank one; the definition's text is only the fallback.
  const std::vector<ToolDefinition> definitions{text_definition("mcp_docs__search", schema, "Search the docs."),
                                                text_definition("mcp_docs__plain", Json(nullptr), "ignored")};
  const auto rows = schema_embedding_text(servers, definitions);
  // `search` is listed first but is expected at index 1: rows come out in alias order, with
  // mcp_docs__plain ahead of mcp_docs__search.
  ASSERT_EQ(rows.size(), 2u);
  // The summary's blank description stays in the row; the line takes the definition's.
  EXPECT_EQ(rows[1].alias_name, "mcp_docs__search");
  EXPECT_EQ(rows[1].description, "  ");
  EXPECT_EQ(rows[1].role, "discovery");
  EXPECT_EQ(rows[1].embedding_text,
            "server: docs transport: stdio tool_alias: mcp_docs__search tool_name: search role: Discovery "
            "description: Search the docs. schema_fields: - filters type=object|null - filters.year type=integer "
            "enum=2020|latest|7 - query type=string desc=What to look for - extra");
  // The hash input is server, alias, tool name, description and canonical schema, joined by line
  // feeds. The description goes in as the summary has it, here two blanks, and not as the fallback
  // shown in the embedding text.
  EXPECT_EQ(rows[1].schema_hash,
            sha256_hex("docs\nmcp_docs__search\nsearch\n  \n" + canonical_json_text(schema)));
  EXPECT_EQ(rows[0].embedding_text,
            "server: docs transport: stdio tool_alias: mcp_docs__plain tool_name: plain role: Unknown "
            "description: Runs it");
}

TEST(SchemaEmbeddingText, FieldLinesStopAt48AndLongTextsAreCut) {
  Json properties = Json::object();
  // Starting at 100 keeps all the numbers three digits long, so the key order is also the numeric
  // order and the last line kept can be worked out.
  for (int i = 0; i < 60; ++i) properties["p" + std::to_string(100 + i)] = {{"type", "string"}};
  properties["a_nested"] = {{"type", "object"}, {"properties", {{"inner", {{"type", "string"}}}}}};
  std::vector<std::string> lines;
  collect_schema_fields(Json{{"properties", properties}}, std::nullopt, lines);
  ASSERT_EQ(lines.size(), 48u);
  EXPECT_EQ(lines[0], "- a_nested type=object");
  EXPECT_EQ(lines[1], "- a_nested.inner type=string");  // nested lines count towards the 48
  // Two lines go to a_nested and its inner field, so p100 sits at index 2 and index 47 holds p145.
  // The remaining 14 properties are cut off.
  EXPECT_EQ(lines[47], "- p145 type=string");

  EXPECT_EQ(truncate_single_line("  a\rb\nc \n ", 10), "a\rb c");  // only line feeds become blanks
  // The line feed turns into a blank, so the first 800 characters are 799 x and one blank. That
  // blank is trimmed before the dots are added, which is why the result shows no gap in front of
  // them.
  const std::string long_text = std::string(799, 'x') + " \n" + std::string(100, 'y');
  EXPECT_EQ(truncate_single_line(long_text, 800), std::string(799, 'x') + "...");
  // The two-byte é must come out whole, and the blank made from the line feed is trimmed here as
  // well.
  EXPECT_EQ(truncate_single_line("é\né", 2), "é...");
}

TEST(SchemaEmbeddingText, HashIgnoresKeyOrderButNotContent) {
  const Json a = Json::parse(R"({"b": 1, "a": {"y": [1, 2.5], "x": null}})");
  const Json b = Json::parse(R"({"a": {"x": null, "y": [1, 2.5]}, "b": 1})");
  // Keys are sorted at every depth and whitespace is dropped, but array elements keep their order,
  // since order carries meaning there.
  EXPECT_EQ(canonical_json_text(a), R"({"a":{"x":null,"y":[1,2.5]},"b":1})");
  EXPECT_EQ(schema_hash("s", "mcp_s__t", "t", "d", a), schema_hash("s", "mcp_s__t", "t", "d", b));
  // A SHA-256 digest is 32 bytes, hence 64 hex digits.
  EXPECT_EQ(schema_hash("s", "mcp_s__t", "t", "d", a).size(), 64u);
  const std::string base = schema_hash("s", "mcp_s__t", "t", "d", a);
  EXPECT_NE(base, schema_hash("s2", "mcp_s__t", "t", "d", a));
  EXPECT_NE(base, schema_hash("s", "mcp_s__t", "t", "d2", a));
  EXPECT_NE(base, schema_hash("s", "mcp_s__t", "t", "d", Json::parse(R"({"b": 2, "a": {}})")));
}

// Rows keep each tool's hash across calls while its inputs stay: a change of any input, down
// to a number's kind or sign, must still give the new inputs' hash.
TEST(SchemaEmbeddingText, RowHashesFollowEveryChangeOfTheirInputs) {
  // JSON comparison treats 1 and 1.0 as equal, and likewise 0.0 and -0.0, so a kept hash guarded
  // by plain equality would go stale on these steps. The list ends on its first schema again,
  // which makes the next description the only change when the outer loop moves on.
  const char* const schemas[] = {R"({"n": 1})", R"({"n": 1.0})", R"({"n": 0.0})", R"({"n": -0.0})",
                                 R"({"n": [1, {"m": "x"}]})", R"({"n": [1, {"m": "y"}]})", R"({"n": 1})"};
  for (const char* description : {"first", "second"}) {
    for (const char* text : schemas) {
      const Json schema = Json::parse(text);
      const std::vector<McpSchemaServer> servers{
          text_server("s", {text_tool("s", "t", McpToolRole::Unknown, description)})};
      const std::vector<ToolDefinition> definitions{text_definition("mcp_s__t", schema)};
      // The first call meets inputs that have just changed and the second meets the same ones
      // again; both have to agree with the hash computed directly.
      for (int call = 0; call < 2; ++call) {
        const auto rows = schema_embedding_text(servers, definitions);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].schema_hash, schema_hash("s", "mcp_s__t", "t", description, schema)) << text;
      }
    }
  }
}

// An object schema that lists no properties must end the text at the description, without an empty
// schema_fields label behind it.
TEST(SchemaEmbeddingText, NoSchemaFieldsLineWithoutProperties) {
  const std::vector<McpSchemaServer> servers{text_server("s", {text_tool("s", "t", McpToolRole::Unknown, "D")})};
  const std::vector<ToolDefinition> definitions{text_definition("mcp_s__t", Json{{"type", "object"}})};
  const auto rows = schema_embedding_text(servers, definitions);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].embedding_text, "server: s transport: stdio tool_alias: mcp_s__t tool_name: t role: Unknown description: D");
}

}  // namespace
}  // namespace halvet
