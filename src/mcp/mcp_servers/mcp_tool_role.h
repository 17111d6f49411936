#pragma once
// The capability role of an MCP tool (discovery, inspect, execute or unknown), judged from
// keywords of its name and description and the top-level property names of its input
// schema. Broker servers expose a discovery or inspect tool next to an execute tool that
// runs inner tools by name; the roles tell those apart.
#include <string_view>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "mcp/mcp_servers/mcp_server_records.h"

namespace halvet {

// Pure and deterministic; never fails.
McpToolRole classify_tool_role(std::string_view name, std::string_view description, const Json& input_schema);

}  // namespace halvet
