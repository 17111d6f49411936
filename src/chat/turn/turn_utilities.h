#pragma once
// Small operations the turn loop calls at fixed points: the query text of the MCP
// visibility step, the error text of a result payload, the error of a failed image-state
// save, and the order of the turn's tool list.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/requests/chat_request_inputs.h"
#include "infra/json.h"
#include "infra/llm/tool_definition.h"
#include "infra/result.h"

namespace halvet {

// The trimmed content of the latest message whose role is "user" (ASCII case ignored) and
// whose content is not blank; else of the latest non-blank message; else "".
std::string mcp_visibility_query_text(const std::vector<ChatMessageInput>& messages);

// "Failed to persist image runtime state for <session>: <error>" for a failed save.
std::optional<std::string> image_state_persist_error(const Status& saved, std::string_view session_id);

// Drops the definitions named "scheduler" (trimmed, ASCII case ignored) in a scheduled run,
// then sorts stably by name in byte order.
std::vector<ToolDefinition> order_turn_tools(std::vector<ToolDefinition> tools, bool scheduled_run);

}  // namespace halvet
