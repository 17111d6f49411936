/*
 * Takes one visibility decision for the turn and applies it. The query text from the messages and
 * the server schemas from the summaries feed the decision, and its result then drives the tool
 * filter, the summary filter and the log entry, so all three agree.
 */
#include "chat/turn/mcp_visibility_phase.h"

#include "capability/mcp_visibility/mcp_visibility.h"
#include "chat/turn/turn_utilities.h"
#include "mcp/mcp_schema_index/schema_embedding_text.h"

namespace halvet {

Result<TurnMcpVisibility> resolve_turn_mcp_visibility(const LlmConfig& config,
                                                      const std::vector<McpServerSummary>& summaries,
                                                      std::span<const ToolDefinition> definitions,
                                                      const std::vector<ChatMessageInput>& messages,
                                                      std::string_view request_id, const http::Options& client,
                                                      std::stop_token stop) {
  const std::string query_text = mcp_visibility_query_text(messages);
  const std::vector<McpSchemaServer> servers = schema_servers_from_summaries(summaries);
  const McpVisibility visibility = decide_mcp_visibility(config, servers, definitions, query_text, client, stop);
  // The decision call receives the same stop token, so a stop during it is caught here, before its
  // result is used.
  if (stop.stop_requested()) return fail("E_REQUEST_CANCELLED");
  TurnMcpVisibility out;
  out.tools = filter_turn_tools_by_visibility(definitions, visibility);
  // Built from the filtered list, so the set and the vector hold the same names.
  for (const ToolDefinition& tool : out.tools) out.tool_names.insert(tool.name);
  for (const McpServerSummary& summary : summaries)
    if (visibility.visible_servers.contains(summary.name)) out.visible_summaries.push_back(summary);
  log_mcp_visibility(request_id, visibility);
  return out;
}

}  // namespace halvet
