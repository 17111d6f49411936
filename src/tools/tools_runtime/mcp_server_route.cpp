#include "tools/tools_runtime/mcp_server_route.h"

#include "mcp/mcp_servers/mcp_tool_call.h"
#include "tools/tools_runtime/tool_dispatch.h"

namespace halvet {

void install_mcp_server_tool_route() {
  set_mcp_server_tool_route([](const ToolDispatchRequest& request, std::stop_token stop) -> ToolOutcome {
    McpToolCallRequest call;
    call.app = request.app;
    call.session_runtime = request.session_runtime;
    call.request_id = request.request_id;
    call.tool_call_id = request.tool_call.id;
    call.tool_name = request.tool_call.name;
    call.arguments = request.tool_call.arguments;
    return mcp_server_tool_call(call, std::move(stop));
  });
}

}  // namespace halvet
