#pragma once
// One call of a registered MCP server's tool, end to end: the alias resolved (the turn's
// table, else the registry on disk), the calls that cannot succeed refused, the arguments
// prepared, one fresh connection (streamable HTTP) or child process (stdio) with its
// handshake and one tools/call, and the outcome judged for the session's memory of
// capabilities that failed for good. Nothing is pooled between calls.
//
// The argument checks and repairs between model and server (broker argument rules, image
// references, schema validation) and the processing of a result belong to the MCP tool's
// own layer (tools/mcp/mcp_mediation.h, mcp_result_handling.h); its route fills
// the two slots below at start-up. An empty slot passes the values through.
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "infra/result.h"
#include "mcp/mcp_servers/mcp_stdio_launch.h"
#include "runtime/session/live_session.h"

namespace halvet::shell {
class App;
}

namespace halvet {

// "Failed to initialize MCP server manager: <cause>", the wording of a registry path that
// cannot be prepared.
std::string wrap_manager_init_error(std::string_view cause);

// One call as the dispatcher hands it over. The runtime is the session's, given to the
// call for its whole length (never null); its MCP maps are read and changed in place.
struct McpToolCallRequest {
  const shell::App* app = nullptr;
  LiveSessionRuntime* session_runtime = nullptr;
  std::string request_id;    // also the JSON-RPC id of tools/call over HTTP
  std::string tool_call_id;
  std::string tool_name;     // the alias exactly as the model sent it
  Json arguments;            // as the model sent them
};

// The arguments to send and the digest of the schema they were checked against (16
// hexadecimal characters; none when nothing was checked).
struct McpPreparedArguments {
  Json arguments;
  std::optional<std::string> schema_digest;
};

// Broker argument rules, image references and schema validation, in that order; a failure
// text ends the call. Default: a copy of the arguments, no digest.
using McpPrepareArguments = std::function<Result<McpPreparedArguments>(
    LiveSessionRuntime& runtime, const McpTurnTool& tool, std::string_view called_name, const Json& arguments)>;
void set_mcp_argument_preparation(McpPrepareArguments prepare);

// What the result processing sees besides the result.
struct McpCallResultContext {
  LiveSessionRuntime* runtime = nullptr;
  const McpTurnTool* tool = nullptr;
  std::string_view tool_call_id;
  std::string_view tool_call_name;
  const Json* model_arguments = nullptr;  // as the model sent them
  Json sent_arguments;                    // clone_json_value of what was sent
  std::optional<std::string> schema_digest;
};
// Turns the server's result into the call's result, or a failure text. Default: unchanged.
using McpNormalizeResult = std::function<Result<Json>(const McpCallResultContext& context, Json result)>;
void set_mcp_result_normalization(McpNormalizeResult normalize);

// The whole call. Failure texts: "Failed to initialize MCP server manager: ...", "Unknown
// tool: <name>", the MCP_META_TOOL_MISUSE and MCP_TOOL_UNAVAILABLE tool error texts, the
// preparation's, the transports' (HTTP; "MCP tool '<tool>' expects object arguments" and
// the "MCP stdio ..." texts with their stderr excerpt), the result processing's. A stop
// request ends every wait with the cancellation text; the child of a stdio call ends with
// the call however it ends. `stdio_limits` bounds the child's handshake and tool call.
Result<Json> mcp_server_tool_call(const McpToolCallRequest& request, std::stop_token stop = {},
                                  const McpStdioLimits& stdio_limits = {});

}  // namespace halvet
