#pragma once
// The token estimate of a request made of a system text, history messages and tool
// definitions, used to measure spans of history against the context budget.
#include <cstdint>
#include <string_view>
#include <vector>

#include "infra/llm/messages.h"
#include "infra/llm/tool_definition.h"

namespace halvet {

// estimate_text_tokens(system) + estimate_messages_tokens(messages) + estimate_text_tokens
// of the definitions as one compact JSON array (keys name, description, input_schema). An
// empty call gives 1, the cost of "[]".
std::uint64_t estimate_history_item_tokens(std::string_view system, const std::vector<LlmMessage>& messages,
                                           const std::vector<ToolDefinition>& tools);

// The token estimate of "[...]" of the definitions alone.
std::uint64_t estimate_tool_definitions_tokens(const std::vector<ToolDefinition>& tools);

}  // namespace halvet
