/*
 * Prices a request as the sum of its system text, messages and tool definitions, the last through
 * their JSON text; the sums saturate, so a huge request cannot wrap to a small estimate.
 */
#include "chat/transcript/history_estimate.h"

#include "infra/llm/token_estimate.h"

namespace halvet {

std::uint64_t estimate_tool_definitions_tokens(const std::vector<ToolDefinition>& tools) {
  return estimate_text_tokens(tool_definitions_json_text(tools));
}

std::uint64_t estimate_history_item_tokens(std::string_view system, const std::vector<LlmMessage>& messages,
                                           const std::vector<ToolDefinition>& tools) {
  return saturating_add(saturating_add(estimate_text_tokens(system), estimate_messages_tokens(messages)),
                        estimate_tool_definitions_tokens(tools));
}

}  // namespace halvet
