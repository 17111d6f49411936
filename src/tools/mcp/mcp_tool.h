#pragma once
// The model's `mcp` tool: lists the user's MCP servers and, after the working-location
// check and the user's approval, installs, refreshes, enables, disables or deletes them.
// Every change goes through the server registry's own operations; the state lock is never
// held across a probe, the server-name request or the approval wait, and nothing is written
// before the final registry operation. After a change the open sessions forget the server's
// inspected tools, the schema index refreshes in the background, and the result says the
// change applies from the next turn.
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "infra/json.h"
#include "infra/result.h"
#include "mcp/mcp_stream_http/mcp_http_operations.h"
#include "tools/tool_call.h"

namespace halvet {

namespace shell {
class App;
}
struct ChatManager;

// What one call of the tool knows about its turn.
struct McpToolContext {
  const shell::App* app = nullptr;
  ChatManager* chat_manager = nullptr;
  SessionTable* sessions = nullptr;
  std::string session_id;
  std::string request_id;
  std::string tool_call_id;
};

// The result object, or the failure text for the model.
Result<Json> run_mcp_tool(const Json& arguments, const McpToolContext& context, std::stop_token stop = {});

// Sets success true, the action, activation_timing "next_turn" and the message on an
// object (replacing members of those names); any other value is returned unchanged.
Json add_activation_fields(Json value, std::string_view action, std::string_view message);

// True when a URL's origin (scheme, host, port) is the connect domain of one of the
// service regions, where the built-in MCP servers live.
bool is_service_connect_origin(std::string_view url);

// The dispatcher's `mcp` route.
ToolOutcome run_mcp_route(const ToolHandlerCall& call, std::stop_token stop);

}  // namespace halvet
