#pragma once
// The dispatcher's route for every name that is none of its built-in tools: the call of a
// registered MCP server's tool, with its argument checks and result processing.
#include <stop_token>

#include "tools/tool_call.h"

namespace halvet {

// Gives the MCP call path its argument checks (broker rules, image references, the schema)
// and its result processing, which live with the tools (start-up).
void install_mcp_call_processing();

// The call of the registered MCP server's tool that the request names.
ToolOutcome run_mcp_server_tool(const ToolDispatchRequest& request, std::stop_token stop);

}  // namespace halvet
