#pragma once
// The dispatcher's route for every name that is none of its built-in tools: the call of a
// registered MCP server's tool, with its argument checks and result processing.

namespace halvet {

// Fills the dispatcher's MCP server route with the MCP server tool call (start-up).
void install_mcp_server_tool_route();

}  // namespace halvet
