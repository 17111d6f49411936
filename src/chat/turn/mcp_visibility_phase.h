#pragma once
// The turn's MCP visibility step, once before the first step: decide which servers' tools
// the model is offered, then (unless the request was stopped meanwhile) filter the tool
// list, keep the visible servers' summaries for turn setup, and log the decision.
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "chat/requests/chat_request_inputs.h"
#include "infra/http_client.h"
#include "infra/llm/llm_config.h"
#include "infra/llm/tool_definition.h"
#include "infra/result.h"
#include "mcp/mcp_servers/mcp_registry.h"

namespace halvet {

struct TurnMcpVisibility {
  std::vector<ToolDefinition> tools;  // offered to the model, sorted by name
  std::set<std::string> tool_names;
  std::vector<McpServerSummary> visible_summaries;  // in summary-list order
};

// Fails only with "E_REQUEST_CANCELLED" when `stop` was requested by the end of the
// decision; then nothing is logged.
Result<TurnMcpVisibility> resolve_turn_mcp_visibility(const LlmConfig& config,
                                                      const std::vector<McpServerSummary>& summaries,
                                                      std::span<const ToolDefinition> definitions,
                                                      const std::vector<ChatMessageInput>& messages,
                                                      std::string_view request_id, const http::Options& client,
                                                      std::stop_token stop);

}  // namespace halvet
