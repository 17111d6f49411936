#pragma once
// The single door through which every tool call runs: three guards (enabled set,
// unattended scheduled run, image-only user turn), then one table that routes each
// built-in tool by its exact name to its handler, saying what the handler's call carries,
// and any other name to a registered MCP server's tool. A few routes prepare the call (the
// working-location check of two report actions, the argument rules of web_fetch). The ask
// tool is in user/ask_tool.h, web_fetch's download to a session file in
// web_fetch/web_fetch_download.h. Failures are values; a handler's failure text passes
// through unchanged.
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


// ---- Guards and the dispatcher ------------------------------------------------------------

// Nothing when `name` is in the set (byte-exact); else "TOOL_DISABLED: '<name>'".
Status ensure_tool_enabled(std::string_view name, const std::set<std::string>* enabled);
// Whether `name` (byte-exact) is one of the built-in tools: mcp, exec, stat, user, files,
// office, skills, python, report, images, runtime, web_fetch, scheduler, tool_result_read
// or ask.
bool is_builtin_tool_name(std::string_view name);
// False for "scheduler" trimmed and compared ignoring ASCII case.
bool allowed_in_scheduled_run(std::string_view name);

// Runs one call. Never throws; a stop ends every wait inside with "E_REQUEST_CANCELLED".
ToolOutcome execute_tool_call(const ToolDispatchRequest& request, std::stop_token stop = {});

// A test's stand-in for handlers: given the handler call a route's row built (for a name
// that is no built-in tool: its name, arguments, call record and session runtime), an
// outcome in place of the handler's, or none to let the handler run. ask and web_fetch's
// download are never handed to it.
using ToolRouteStandIn = std::function<std::optional<ToolOutcome>(const ToolHandlerCall&, std::stop_token)>;
// execute_tool_call with the guards and the table's calls, and `stand_in` before each handler.
ToolOutcome execute_tool_call_for_tests(const ToolDispatchRequest& request, const ToolRouteStandIn& stand_in,
                                        std::stop_token stop = {});

}  // namespace halvet
