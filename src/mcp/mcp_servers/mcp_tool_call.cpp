/*
 * Runs one MCP tool call of a session from alias to answer. mcp_server_tool_call resolves the
 * alias, lets an optional hook prepare the arguments, refuses capabilities already known to fail,
 * sends the call over HTTP or stdio, and lets a second hook shape the answer. Failures that mark a
 * capability as unavailable are stored in the session runtime under a key built from server, role,
 * tool and arguments. The hooks are process-wide, while the failure record belongs to the session.
 */
#include "mcp/mcp_servers/mcp_tool_call.h"

#include <utility>

#include "infra/hook_slot.h"
#include "infra/http_client.h"
#include "infra/tool_result/tool_error.h"
#include "mcp/mcp_paths.h"
#include "mcp/mcp_result.h"
#include "mcp/mcp_servers/mcp_call_mediation.h"
#include "mcp/mcp_servers/mcp_search_credential.h"
#include "mcp/mcp_stream_http/mcp_http_operations.h"

namespace halvet {

namespace {

// Both steps are optional: while a slot holds no callable, arguments and answers pass through
// unshaped.
struct McpCallStepSlots {
  HookSlot<McpPrepareArguments> prepare;
  HookSlot<McpNormalizeResult> normalize;
};

McpCallStepSlots& mcp_call_step_slots() {
  static McpCallStepSlots* slots = new McpCallStepSlots();  // never destroyed: calls may run during exit
  return *slots;
}

// A tool without HTTP transport is taken to be stdio, and that pointer is used unchecked, so the
// transport must hold one of the two.
Result<Json> mcp_call_send_over_transport(const McpToolCallRequest& request, const McpTurnTool& tool, const Json& arguments,
                                 std::stop_token stop, const McpStdioLimits& stdio_limits) {
  if (const auto* http = tool.transport.http()) {
    // Authorisation is settled first, so a missing credential fails before the tool request is
    // made.
    auto token = require_mcp_auth(http->bearer_token, http->credential_provider.has_value());
    if (!token) return fail(std::move(token.error()));
    return call_streamable_http_tool(*http, std::move(*token), tool.original_name, arguments, request.request_id,
                                     std::move(stop));
  }
  return call_stdio_tool(tool.server_name, *tool.transport.stdio(), request.app, tool.original_name, arguments,
                         std::move(stop), stdio_limits);
}

}  // namespace

std::string wrap_manager_init_error(std::string_view cause) {
  return "Failed to initialize MCP server manager: " + std::string(cause);
}

void set_mcp_argument_preparation(McpPrepareArguments prepare) { mcp_call_step_slots().prepare.set(std::move(prepare)); }

void set_mcp_result_normalization(McpNormalizeResult normalize) {
  mcp_call_step_slots().normalize.set(std::move(normalize));
}

// The request must carry a session runtime, as it is dereferenced at once. The checks run before
// the transport, so a refused call starts no child and sends no tool request.
Result<Json> mcp_server_tool_call(const McpToolCallRequest& request, std::stop_token stop,
                                  const McpStdioLimits& stdio_limits) {
  LiveSessionRuntime& runtime = *request.session_runtime;

  auto state_path = mcp_state_path();
  if (!state_path) return fail(wrap_manager_init_error(state_path.error()));

  const std::optional<McpTurnTool> tool =
      resolve_mcp_tool_alias(runtime, McpStatePath(*state_path), request.request_id, request.tool_name);
  if (!tool) return fail("Unknown tool: " + request.tool_name);

  if (tool_name_is_outer_alias(request.arguments)) {
    return fail(tool_error_json_with_hint(kMcpMetaToolMisuseCode, kMcpMetaToolMisuseReason, kMcpMetaToolMisuseHint));
  }

  McpPreparedArguments prepared;
  if (const McpPrepareArguments prepare = mcp_call_step_slots().prepare.get()) {
    auto made = prepare(runtime, *tool, request.tool_name, request.arguments);
    if (!made) return fail(std::move(made.error()));
    prepared = std::move(*made);
  } else {
    prepared.arguments = request.arguments;
  }

  // The key uses the prepared arguments, the ones really sent, so the lookup before the call and
  // the record after it agree.
  const std::optional<std::string> key =
      broker_inner_tool_key(tool->server_name, tool->role, tool->original_name, prepared.arguments);
  if (auto refused = non_retryable_tool_error(runtime, key)) return fail(std::move(*refused));

  Result<Json> outcome = mcp_call_send_over_transport(request, *tool, prepared.arguments, stop, stdio_limits);
  if (outcome) {
    // The broker's inspection is read from what the server answered, before shaping, and
    // stays recorded even when shaping the answer fails.
    remember_broker_inspect_result(runtime, *tool, prepared.arguments, *outcome);
    if (const McpNormalizeResult normalize = mcp_call_step_slots().normalize.get()) {
      // The context borrows pointers to the runtime, the tool and the request's arguments, valid
      // only during this call; a hook must not keep them.
      McpCallResultContext context{&runtime,
                                   &*tool,
                                   request.tool_call_id,
                                   request.tool_name,
                                   &request.arguments,
                                   clone_json_value(prepared.arguments),
                                   prepared.schema_digest};
      outcome = normalize(context, std::move(*outcome));
    }
  }

  if (outcome) {
    // A call that succeeded in transport can still carry an answer reporting an unavailable
    // capability. That is recorded for later calls, but this caller gets the answer unchanged.
    if (auto hint = classify_mcp_call_result(*outcome); hint && key) {
      runtime.mcp_failed_capabilities.insert_or_assign(*key, hint->error_text);
    }
    return outcome;
  }
  // A stopped call says nothing about the capability.
  if (is_request_cancelled(outcome.error()) || !key) return outcome;
  // Errors from the transport and from the normalising hook both arrive here. Unrecognised ones
  // are returned as they are and leave no record.
  auto hint = mcp_unavailable_hint(outcome.error());
  if (!hint) return outcome;
  // A later failure under the same key replaces the stored text, so the record holds the latest
  // reason.
  runtime.mcp_failed_capabilities.insert_or_assign(*key, hint->error_text);
  return fail(tool_error_payload(hint->code, hint->error_text, hint->message));
}

}  // namespace halvet
