#pragma once
// The `ask` tool: the model's question (with its options, when it offers any) waits for the
// user's answer through the installed wait and answers {"response": <text>}; chosen options
// are joined with ", ".
#include <stop_token>

#include "tools/tool_call.h"

namespace halvet {

ToolOutcome run_ask_tool(const ToolDispatchRequest& request, std::stop_token stop);

}  // namespace halvet
