#pragma once
// Which MCP servers' tools a turn offers the model. Built-in and broker-like servers are
// always offered; of the other active servers all when there are at most three, else the
// three that best match the user's message: semantically through the schema index, or by
// keyword overlap when anything on that path fails. Decided once per turn; never fails.
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "infra/http_client.h"
#include "infra/llm/llm_config.h"
#include "infra/llm/tool_definition.h"
#include "mcp/mcp_schema_index/schema_embedding_text.h"

namespace halvet {

inline constexpr std::size_t kMcpSemanticCandidateMinimum = 4;
inline constexpr std::size_t kMcpRankedServers = 3;
inline constexpr std::string_view kEmptySemanticRank = "empty_semantic_rank";

struct McpVisibility {
  std::optional<std::string> fallback_reason;  // why the lexical ranking replaced the semantic one
  std::set<std::string> visible_servers;
  std::set<std::string> visible_tools;  // aliases
  std::uint64_t active_servers = 0;
  std::uint64_t always_visible_servers = 0;
  std::uint64_t semantic_candidate_servers = 0;
  std::uint64_t semantic_visible_servers = 0;  // ranked servers added (0..3)
  std::uint64_t visible_servers_count = 0;
  std::uint64_t visible_tools_count = 0;
  bool operator==(const McpVisibility&) const = default;
};

// The decision for one turn over the registry's servers (list order), the turn's tool
// definitions and the query text. With 4 or more candidates it syncs the index for them,
// embeds the ranking text (one request, through `client`, watching `stop`) and ranks.
McpVisibility decide_mcp_visibility(const LlmConfig& config, std::span<const McpSchemaServer> servers,
                                    std::span<const ToolDefinition> definitions, std::string_view query_text,
                                    const http::Options& client, std::stop_token stop = {});

// The rows whose server name is not in `always_visible` (exact names), copied, in order.
std::vector<McpSchemaServer> semantic_candidate_servers(std::span<const McpSchemaServer> rows,
                                                        const std::set<std::string>& always_visible);

// Non-MCP tools stay; an MCP tool stays when its name is a visible tool. Sorted by name.
std::vector<ToolDefinition> filter_turn_tools_by_visibility(std::span<const ToolDefinition> tools,
                                                            const McpVisibility& visibility);

// The servers whose name is visible, in list order.
std::vector<McpSchemaServer> visible_mcp_servers(std::span<const McpSchemaServer> servers,
                                                 const McpVisibility& visibility);

// The INFO line "[mcp-visibility] request=..." and the event "mcp.visibility"; the fallback
// reason itself is written to neither.
void log_mcp_visibility(std::string_view request_id, const McpVisibility& visibility);

}  // namespace halvet
