#pragma once
// Keeping the MCP tool schema index in line with the configured servers: rows of tools
// that are gone are pruned, new and changed tools (by schema_hash) are embedded in batches
// of 16 and stored one transaction each. The background refresh reads the registry and
// the model configuration itself and writes one "[mcp-schema-index]" line; a turn runs the
// same sync inline for its candidate servers.
#include <cstddef>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "infra/http_client.h"
#include "infra/llm/llm_config.h"
#include "infra/llm/tool_definition.h"
#include "infra/result.h"
#include "mcp/mcp_schema_index/schema_embedding_text.h"

namespace halvet {

inline constexpr std::size_t kSchemaEmbeddingBatch = 16;
inline constexpr std::string_view kSchemaIndexCaller = "mcp_schema_index";

struct SchemaIndexCounts {
  std::size_t indexed_tools = 0;   // rows of the indexable tools
  std::size_t embedded_tools = 0;  // rows embedded and stored by this run
  std::size_t pruned_tools = 0;    // stored tools deleted as no longer among the rows
  bool operator==(const SchemaIndexCounts&) const = default;
};

// The HTTP client settings of the index's embedding requests.
http::Options schema_index_http_client();

// Brings the index up to date for the servers' indexable tools. Any failure ends the run
// with its text; what was stored before it stays. A stop request cancels the embedding
// request in flight ("E_REQUEST_CANCELLED").
Result<SchemaIndexCounts> sync_schema_index(const LlmConfig& config, std::span<const McpSchemaServer> servers,
                                            std::span<const ToolDefinition> definitions,
                                            const http::Options& client, std::stop_token stop = {});

// The background run: registry path, servers and enabled tool definitions, preferences and
// model configuration, sync; then one INFO line, "refreshed ..." or "refresh skipped: ..."
// (the reason cut to 180 characters). Never fails; runs on the calling thread.
void refresh_mcp_schema_index(std::stop_token stop = {});

// Starts refresh_mcp_schema_index on the worker pool and returns at once; keeps no handle.
// Every registry change and the start-up bootstrap use this one entry.
void spawn_mcp_schema_index_refresh();

// The index's view of the registry's servers (from the stored entries).
std::vector<McpSchemaServer> schema_servers_from_registry(const std::filesystem::path& state_path);
// The enabled servers' tool definitions as the index reads them, ordered by name.
std::vector<ToolDefinition> schema_tool_definitions_from_registry(const std::filesystem::path& state_path);

}  // namespace halvet
