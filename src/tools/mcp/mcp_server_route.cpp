#include "tools/mcp/mcp_server_route.h"

#include "mcp/mcp_servers/mcp_tool_call.h"
#include "tools/mcp/mcp_mediation.h"
#include "tools/mcp/mcp_result_handling.h"
#include "tools/dispatch/tool_dispatch.h"

namespace halvet {

void install_mcp_server_tool_route() {
  // The checks before the call (broker rules, image references, the schema) and the result
  // processing after it live with the tools; the call path below them only runs them.
  set_mcp_argument_preparation(prepare_mcp_call_arguments);
  set_mcp_result_normalization(finish_mcp_tool_result);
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
