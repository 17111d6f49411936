#pragma once
// The single door through which every tool call runs: three guards (enabled set,
// unattended scheduled run, image-only user turn), routing by the exact name to a
// handler or to a registered MCP server's tool, and the preparation that a few routes
// need (the working-location check of two report actions, the argument rules of
// web_fetch). The ask tool is in user/ask_tool.h, web_fetch's download to a session file
// in web_fetch/web_fetch_download.h.
//
// Six routes call their handlers directly; the other eight are slots that start-up fills
// (the scheduler's owner lives above the tools folder and stat's in telemetry; the others'
// handlers are in the tools folder). A route whose slot start-up did not fill, as in a
// dispatcher no start-up wired, fails with "TOOL_NOT_AVAILABLE: <name> is not available
// yet". Failures are values; a handler's failure text passes through unchanged.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"
#include "infra/llm/messages.h"
#include "infra/result.h"
#include "runtime/session/live_session.h"
#include "tools/tool_call.h"
#include "tools/tool_session.h"

namespace halvet {

// The built-in routes, by exact name: mcp, exec, stat, user, files, office, skills,
// python, report, images, runtime, web_fetch, scheduler, tool_result_read. mcp, exec, files,
// office, tool_result_read and web_fetch call their handlers in the tools folder
// directly (the table in tool_dispatch.cpp); the owner of any other route installs it here
// at start-up. A handler set here (a test's stand-in) goes before the table; an empty one
// restores the table's handler or the not-available failure. Returns false for another name.
bool set_tool_route(std::string_view name, ToolHandler handler);

// Any other name: the call of a registered MCP server's tool, given the whole request.
using McpServerToolHandler = std::function<ToolOutcome(const ToolDispatchRequest&, std::stop_token)>;
void set_mcp_server_tool_route(McpServerToolHandler handler);

// ---- Guards and the dispatcher ------------------------------------------------------------

// Nothing when `name` is in the set (byte-exact); else "TOOL_DISABLED: '<name>'".
Status ensure_tool_enabled(std::string_view name, const std::set<std::string>* enabled);
// Whether `name` (byte-exact) is one of the built-in tools: "ask" or a routed name.
bool is_builtin_tool_name(std::string_view name);
// False for "scheduler" trimmed and compared ignoring ASCII case.
bool allowed_in_scheduled_run(std::string_view name);

// Runs one call. Never throws; a stop ends every wait inside with "E_REQUEST_CANCELLED".
ToolOutcome execute_tool_call(const ToolDispatchRequest& request, std::stop_token stop = {});

}  // namespace halvet
