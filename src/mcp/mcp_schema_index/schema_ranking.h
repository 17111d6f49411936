#pragma once
// Ranking of candidate MCP servers against the user's message: semantically, from the tool
// embeddings stored in the schema index, or lexically by keyword overlap (the fallback that
// needs no embeddings). Both score tools and give each server its best tool's score.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/llm/recall_tokens.h"
#include "infra/llm/tool_definition.h"
#include "infra/result.h"
#include "mcp/mcp_schema_index/schema_embedding_text.h"
#include "mcp/mcp_schema_index/schema_index_db.h"

namespace halvet {

// One ranked server; lists are ordered by score (highest first), then name (bytes).
struct RankedMcpServer {
  std::string server;
  float score = 0.0f;
  bool operator==(const RankedMcpServer&) const = default;
};

// Share of the query tokens found among the tokens of the embedding text (0 when either set
// is empty).
float keyword_overlap_score(const TokenSet& query_tokens, std::string_view embedding_text);

// The lexical ranking: every given server, scored by its best row (overlap + domain bonus
// when the overlap is above 0, else the bonus alone, or 0.01 for a blank ranking text), 0
// without rows; the first `wanted`. Never fails.
std::vector<RankedMcpServer> rank_schema_candidates(std::span<const McpSchemaServer> servers,
                                                    std::span<const ToolDefinition> definitions,
                                                    std::string_view message, std::size_t wanted);

// The semantic ranking: per row cosine + 0.08 x overlap + domain bonus + 0.03 when the alias
// holds the whole ranking text; per server the best row plus 0.01 per row (at most 5);
// servers without rows get no entry; the first `wanted`. A stored vector whose length is
// not the query's fails the whole ranking.
Result<std::vector<RankedMcpServer>> rank_servers_by_embedding(const std::vector<float>& query_vector,
                                                               const TokenSet& query_tokens,
                                                               std::string_view ranking_text,
                                                               std::span<const SchemaEmbeddingRow> rows,
                                                               std::size_t wanted);

}  // namespace halvet
