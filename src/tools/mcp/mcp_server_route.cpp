#include "tools/mcp/mcp_server_route.h"

#include <utility>

#include "mcp/mcp_servers/mcp_tool_call.h"
#include "tools/mcp/mcp_mediation.h"
#include "tools/mcp/mcp_result_handling.h"

namespace halvet {

void install_mcp_call_processing() {
  // The checks before the call and the result processing after it live with the tools; the
  // call path below them only runs them.
  set_mcp_argument_preparation(prepare_mcp_call_arguments);
  set_mcp_result_normalization(finish_mcp_tool_result);
}

ToolOutcome run_mcp_server_tool(const ToolDispatchRequest& request, std::stop_token stop) {
  McpToolCallRequest call;
  call.app = request.app;
  call.session_runtime = request.session_runtime;
  call.request_id = request.request_id;
  call.tool_call_id = request.tool_call.id;
  call.tool_name = request.tool_call.name;
  call.arguments = request.tool_call.arguments;
  return mcp_server_tool_call(call, std::move(stop));
}

}  // namespace halvet
