// Bindings of the logical search and fetch capabilities to a turn's tools.
#include "mcp/capability_registry/capability_rows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvet {
namespace {

// Cases differ in their property names alone, so one placeholder type serves them all. A repeated
// key collapses into one property, and an empty list still yields a schema with an empty
// properties object.
Json rows_schema_with(const std::vector<std::string>& keys) {
  Json properties = Json::object();
  for (const std::string& key : keys) properties[key] = Json{{"type", "string"}};
  return Json{{"type", "object"}, {"properties", properties}};
}

// Fills ToolDefinition by position: name, description, schema. Swapping the two strings would
// still compile, so keep that order. No role is given here, so a case that needs the discovery
// role gets it through the tool name, as mcp_b__search_docs does.
ToolDefinition rows_tool(std::string name, const std::vector<std::string>& keys, std::string description = "") {
  return ToolDefinition{std::move(name), std::move(description), rows_schema_with(keys)};
}

// Keeps the row order, so comparing the result checks which capabilities are bound, to which tool,
// and in what sequence. Server, summary and the two view fields are dropped;
// BindingFieldsComeFromTheTable checks those.
std::vector<std::string> bound_pairs(const std::vector<CapabilityBinding>& rows) {
  std::vector<std::string> pairs;
  for (const CapabilityBinding& row : rows) pairs.push_back(row.capability + "->" + row.tool);
  return pairs;
}

TEST(CapabilitySummaryRows, BindingFieldsComeFromTheTable) {
  const std::vector<ToolDefinition> tools{rows_tool("mcp_lumetra__search", {"query", "topk"}),
                                          rows_tool("mcp_lumetra__fetch", {"keys", "key_type"}),
                                          rows_tool("mcp_tavily__web_search", {"query", "include_domains"})};
  const std::vector<CapabilityBinding> rows = capability_summary_rows(tools);
  // Must be an ASSERT: the checks below index up to rows[4] and would read past the end of a
  // shorter vector.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0], (CapabilityBinding{"mcp_lumetra__search", "lumetra", "mcp_server", "patent.search",
                                        "Search patent prior art, assignees, IPC, and filing metadata.",
                                        "prompt_view_rows", "structured_rows"}));
  EXPECT_EQ(rows[1], (CapabilityBinding{"mcp_lumetra__search", "lumetra", "mcp_server", "paper.search",
                                        "Search technical papers and literature records.", "prompt_view_rows",
                                        "structured_rows"}));
  EXPECT_EQ(rows[2], (CapabilityBinding{"mcp_lumetra__fetch", "lumetra", "mcp_server", "patent.fetch",
                                        "Fetch patent markdown/full text by Lumetra URL or patent number.",
                                        "files_after_fetch", "markdown"}));
  EXPECT_EQ(rows[3], (CapabilityBinding{"mcp_lumetra__fetch", "lumetra", "mcp_server", "paper.fetch",
                                        "Fetch paper markdown by Lumetra URL or other supported keys.",
                                        "files_after_fetch", "markdown"}));
  EXPECT_EQ(rows[4], (CapabilityBinding{"mcp_tavily__web_search", "tavily", "mcp_server", "web.search",
                                        "Search the public web for news, company pages, and other non-patent materials.",
                                        "prompt_view_rows", "structured_rows"}));
  ASSERT_EQ(logical_capabilities().size(), 5u);
  // 78 is the length of the web.search summary expected in rows[4], which ties the fifth table
  // entry to the text that the binding shows.
  EXPECT_EQ(logical_capabilities()[4].summary.size(), 78u);
}

// Runs the whole path from tool definitions to bound pairs. A capability without a suitable tool
// gets no row, so the expected lists differ in length, down to empty.
TEST(CapabilitySummaryRows, ChoiceTable) {
  struct Case {
    const char* label;
    std::vector<ToolDefinition> tools;
    std::vector<std::string> pairs;
  };
  // Names are picked so that a wrong rule gives a different winner. In the filters case
  // mcp_a__search would win by name, but the extra key lifts mcp_b__search above it. In the
  // discovery case mcp_a__docs sorts first, yet the role decides before the name. Byte order puts
  // mcp_B__web_search ahead of mcp_c__web_search. In the twin case the fetch tool is excluded from
  // web search by name, so the second mcp_a__get is barred too and no web.search row appears.
  const Case cases[] = {
      {"no tools", {}, {}},
      {"no tool matches",
       {rows_tool("files", {"query", "topk"}), rows_tool("mcp_a__run", {"tool_name", "arguments"}),
        rows_tool("mcp_a__describe_tool", {"query", "topk"})},
       {}},
      {"one tool is search and fetch",
       {rows_tool("mcp_a__docs", {"query", "topk", "keys", "key_type"})},
       {"patent.search->mcp_a__docs", "paper.search->mcp_a__docs", "patent.fetch->mcp_a__docs",
        "paper.fetch->mcp_a__docs"}},
      {"the higher score wins over the name",
       {rows_tool("mcp_a__search", {"query", "topk"}), rows_tool("mcp_b__search", {"query", "topk", "filters"})},
       {"patent.search->mcp_b__search", "paper.search->mcp_b__search"}},
      {"equal scores: the name first in byte order",
       {rows_tool("mcp_b__search", {"query", "topk"}), rows_tool("mcp_a__search", {"query", "topk"}),
        rows_tool("mcp_c__web_search", {"query"}), rows_tool("mcp_B__web_search", {"query"})},
       {"patent.search->mcp_a__search", "paper.search->mcp_a__search", "web.search->mcp_B__web_search"}},
      {"equal scores: a discovery tool beats an unknown one",
       {rows_tool("mcp_a__docs", {"semantic_query", "sources"}), rows_tool("mcp_b__search_docs", {"query", "topk"})},
       {"patent.search->mcp_b__search_docs", "paper.search->mcp_b__search_docs"}},
      {"the fetch tool is never the web search tool",
       {rows_tool("mcp_a__get", {"keys", "key_type", "query", "include_domains", "topic", "country"}),
        rows_tool("mcp_z__web", {"query", "include_domains"})},
       {"patent.fetch->mcp_a__get", "paper.fetch->mcp_a__get", "web.search->mcp_z__web"}},
      {"the fetch tool's name keeps its web twin out",
       {rows_tool("mcp_a__get", {"keys", "key_type", "query", "include_domains"}),
        rows_tool("mcp_a__get", {"query", "include_domains", "topic"})},
       {"patent.fetch->mcp_a__get", "paper.fetch->mcp_a__get"}},
      {"web search alone",
       {rows_tool("mcp_srv__lookup", {"query", "include_domains"}),
        rows_tool("mcp_srv__other", {"query", "include_domains", "country"})},
       {"web.search->mcp_srv__other"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the trace above
    // names the failing one.
    EXPECT_EQ(bound_pairs(capability_summary_rows(c.tools)), c.pairs);
  }
}

TEST(CapabilitySummaryRows, IdenticalNamesEndWithTheLaterTool) {
  // Tools of one name sort stably, and the later one wins an equal score.
  const std::vector<ToolDefinition> tools{rows_tool("mcp_a__search", {"query", "topk"}, "first"),
                                          rows_tool("mcp_a__search", {"query", "topk"}, "second"),
                                          rows_tool("mcp_w__web", {"query", "include_domains"}, "first"),
                                          rows_tool("mcp_w__web", {"query", "include_domains"}, "second")};
  // One list serves both selectors, since neither pair matches the other's trait: query with topk
  // is no web search, and query with include_domains is no plain search. The description is the
  // sole difference within a pair, so it shows which twin won.
  std::vector<ToolCapability> capabilities = capabilities_from_tools(tools);
  EXPECT_EQ(select_best_capability(capabilities, &is_search_capability)->description, "second");
  EXPECT_EQ(select_best_capability(capabilities, &is_web_search_capability)->description, "second");
}

// Makes the score a test input: a description of "x" scores 1 and "xx" scores 2. It matches any
// tool, so the outcome rests on score, rank and name alone.
TraitMatch rows_match_by_description_length(const ToolCapability& capability) {
  return TraitMatch{true, static_cast<std::uint32_t>(capability.description.size())};
}

// Ranks run from MCP discovery through MCP unknown and MCP without a role to built-in. The names
// sort in exactly the opposite direction, from a_local to mcp_z__tool, so a selector that compared
// names before ranks would fail the rank cases.
TEST(SelectBestCapability, ScoreThenRankThenName) {
  ToolCapability built_in = build_tool_capability("a_local", "x", std::nullopt);
  ToolCapability discovery = build_tool_capability("mcp_z__tool", "x", std::nullopt, std::nullopt, std::nullopt,
                                                   McpToolRole::Discovery);
  ToolCapability unknown = build_tool_capability("mcp_b__tool", "x", std::nullopt, std::nullopt, std::nullopt,
                                                 McpToolRole::Unknown);
  ToolCapability no_role = build_tool_capability("mcp_a__tool", "x", std::nullopt);
  no_role.role.reset();  // a record built by hand may lack a role
  // Same rank and score as the original but a smaller name, so this pair isolates the last
  // tie-break. It is listed in both orders to show that position in the list does not decide.
  ToolCapability discovery_first = discovery;
  discovery_first.name = "mcp_y__tool";

  struct Case {
    const char* label;
    std::vector<ToolCapability> list;
    std::string winner;  // empty: none
  };
  // Scores 2 against 1 for the others, which lets the lowest rank win.
  ToolCapability longer = built_in;
  longer.description = "xx";
  const Case cases[] = {
      {"nothing", {}, ""},
      {"built-in loses to MCP discovery", {built_in, discovery}, "mcp_z__tool"},
      {"MCP discovery stays before a built-in", {discovery, built_in}, "mcp_z__tool"},
      {"rank order", {built_in, no_role, unknown, discovery}, "mcp_z__tool"},
      {"a role beats none", {built_in, no_role, unknown}, "mcp_b__tool"},
      {"no role beats a built-in", {built_in, no_role}, "mcp_a__tool"},
      {"equal rank: the smaller name", {discovery, discovery_first}, "mcp_y__tool"},
      {"equal rank: a greater name does not replace", {discovery_first, discovery}, "mcp_y__tool"},
      {"a higher score beats every rank", {discovery, longer}, "a_local"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const ToolCapability* best = select_best_capability(c.list, &rows_match_by_description_length);
    // A null result becomes an empty string, so the empty list can share the table with cases that
    // have a winner.
    EXPECT_EQ(best == nullptr ? std::string() : best->name, c.winner);
  }
  const std::vector<ToolCapability> none{discovery};
  // The list does hold a tool here, but a default TraitMatch counts as no match. A selector must
  // therefore test the match flag and not just take the best of what it was given.
  EXPECT_EQ(select_best_capability(none, [](const ToolCapability&) { return TraitMatch{}; }), nullptr);
}

}  // namespace
}  // namespace halvet
