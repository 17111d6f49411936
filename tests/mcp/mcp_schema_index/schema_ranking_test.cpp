// Ranking candidate servers: keyword overlap, the lexical fallback and the semantic ranking
// over stored embeddings with its per-row breadth bonus and dimension check.
#include "mcp/mcp_schema_index/schema_ranking.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcp/mcp_schema_index/domain_signals.h"

namespace halvet {
namespace {

McpSchemaServer ranked_server(const std::string& name, const std::vector<std::string>& tools) {
  McpSchemaServer server;
  server.name = name;
  server.transport = "stdio";
  server.enabled = true;
  server.tool_count = tools.size();
  for (const std::string& tool : tools)
    server.tools.push_back(McpSchemaTool{"mcp_" + name + "__" + tool, tool, tool + " tool", McpToolRole::Unknown});
  return server;
}

std::vector<ToolDefinition> ranked_definitions(const std::vector<McpSchemaServer>& servers) {
  std::vector<ToolDefinition> out;
  for (const McpSchemaServer& server : servers)
    for (const McpSchemaTool& tool : server.tools) out.push_back(ToolDefinition{tool.alias_name, "", Json::object()});
  return out;
}

std::vector<std::string> ranked_names(const std::vector<RankedMcpServer>& ranked) {
  std::vector<std::string> names;
  for (const RankedMcpServer& entry : ranked) names.push_back(entry.server);
  return names;
}

TEST(KeywordOverlap, ShareOfQueryTokens) {
  EXPECT_FLOAT_EQ(keyword_overlap_score({}, "anything here"), 0.0f);
  EXPECT_FLOAT_EQ(keyword_overlap_score({"patent", "search"}, ""), 0.0f);
  EXPECT_FLOAT_EQ(keyword_overlap_score({"patent", "search", "weather", "paris"}, "Patent SEARCH tool"), 0.5f);
}

TEST(LexicalRanking, ScoresOrderAndBlankMessage) {
  const std::vector<McpSchemaServer> servers{
      ranked_server("weather", {"forecast"}), ranked_server("patents", {"patent_search", "patent_fetch"}),
      ranked_server("beta", {"zzz"}), ranked_server("alpha", {"zzz"}), ranked_server("toolless", {})};
  const auto definitions = ranked_definitions(servers);

  const auto ranked = rank_schema_candidates(servers, definitions, "patent search", 3);
  ASSERT_EQ(ranked.size(), 3u);
  EXPECT_EQ(ranked[0].server, "patents");
  EXPECT_GT(ranked[0].score, 0.0f);
  // No match at all: score 0, ties ordered by name; still min(servers, wanted) entries.
  EXPECT_EQ(ranked_names(ranked), (std::vector<std::string>{"patents", "alpha", "beta"}));
  EXPECT_FLOAT_EQ(ranked[1].score, 0.0f);

  // A blank message: every server with a row scores 0.01, one without rows 0, then names.
  const auto blank = rank_schema_candidates(servers, definitions, "  ", 5);
  EXPECT_EQ(ranked_names(blank), (std::vector<std::string>{"alpha", "beta", "patents", "weather", "toolless"}));
  EXPECT_FLOAT_EQ(blank[0].score, 0.01f);
  EXPECT_FLOAT_EQ(blank[4].score, 0.0f);

  EXPECT_TRUE(rank_schema_candidates(servers, definitions, "patent", 0).empty());
  EXPECT_TRUE(rank_schema_candidates({}, definitions, "patent", 3).empty());
}

TEST(LexicalRanking, DomainBonusAloneWithoutOverlap) {
  // "receptor binding" hits pharma and biology; the tool shares no query token but its
  // text holds the Chinese words for drug and protein.
  std::vector<McpSchemaServer> servers{ranked_server("bio", {"x"}), ranked_server("other", {"y"})};
  servers[0].tools[0].description = "药物 蛋白";
  const auto ranked = rank_schema_candidates(servers, ranked_definitions(servers), "receptor binding", 3);
  ASSERT_EQ(ranked.size(), 2u);
  EXPECT_EQ(ranked[0].server, "bio");
  EXPECT_FLOAT_EQ(ranked[0].score, 0.24f);
}

TEST(SemanticRanking, ScoresBreadthAndOrder) {
  const std::string text = "query words";
  const TokenSet tokens = tokenize_for_recall(text);
  std::vector<SchemaEmbeddingRow> rows;
  for (int i = 0; i < 6; ++i) rows.push_back({"wide", "mcp_wide__t" + std::to_string(i), "unrelated", {1.0f, 0.0f}});
  rows.push_back({"one", "mcp_one__t", "unrelated", {1.0f, 0.0f}});
  rows.push_back({"tie_b", "mcp_tie_b__t", "unrelated", {0.0f, 1.0f}});
  rows.push_back({"tie_a", "mcp_tie_a__t", "unrelated", {0.0f, 1.0f}});
  const auto ranked = rank_servers_by_embedding({1.0f, 0.0f}, tokens, text, rows, 5);
  ASSERT_TRUE(ranked) << ranked.error();
  EXPECT_EQ(ranked_names(*ranked), (std::vector<std::string>{"wide", "one", "tie_a", "tie_b"}));
  EXPECT_FLOAT_EQ((*ranked)[0].score, 1.05f);  // six rows add 0.05, not 0.06
  EXPECT_FLOAT_EQ((*ranked)[1].score, 1.01f);
  EXPECT_FLOAT_EQ((*ranked)[2].score, 0.01f);
  EXPECT_EQ(rank_servers_by_embedding({1.0f, 0.0f}, tokens, text, rows, 3)->size(), 3u);
}

TEST(SemanticRanking, OverlapBonusAliasMatchAndZeroVectors) {
  // A zero vector has no cosine: the row still scores through overlap and the alias match.
  const std::string text = "fetch";
  const TokenSet tokens = tokenize_for_recall(text);
  const std::vector<SchemaEmbeddingRow> rows{{"s", "mcp_s__fetch", "fetch documents", {0.0f, 0.0f}}};
  const auto ranked = rank_servers_by_embedding({1.0f, 0.0f}, tokens, text, rows, 3);
  ASSERT_TRUE(ranked);
  EXPECT_FLOAT_EQ((*ranked)[0].score, 0.08f + 0.03f + 0.01f);

  // A ranking text with a signals line is never inside an alias.
  const std::string signals = domain_signals("fetch");
  ASSERT_EQ(signals, "fetch signals: fetch");
  const auto no_alias = rank_servers_by_embedding({1.0f, 0.0f}, tokenize_for_recall(signals), signals, rows, 3);
  ASSERT_TRUE(no_alias);
  EXPECT_FLOAT_EQ((*no_alias)[0].score, 0.5f * 0.08f + 0.01f);  // one of two query tokens
}

TEST(SemanticRanking, AnyVectorOfAnotherLengthFailsTheWholeRanking) {
  const std::vector<SchemaEmbeddingRow> rows{{"a", "mcp_a__t", "x", {1.0f, 0.0f, 0.0f}},
                                             {"b", "mcp_b__t", "x", {1.0f, 0.0f}}};
  const std::string error =
      "MCP schema index contains embeddings that do not match the active embedding dimension 3. Rebuild MCP schema "
      "index.";
  EXPECT_EQ(rank_servers_by_embedding({1.0f, 0.0f, 0.0f}, {}, "x", rows, 3).error(), error);
  // A 10-byte blob decodes to an empty vector, which fails the same way.
  const std::vector<SchemaEmbeddingRow> broken{{"a", "mcp_a__t", "x", {}}};
  EXPECT_EQ(rank_servers_by_embedding({1.0f, 0.0f, 0.0f}, {}, "x", broken, 3).error(), error);
  EXPECT_TRUE(rank_servers_by_embedding({1.0f}, {}, "x", {}, 3)->empty());
}

}  // namespace
}  // namespace halvet
