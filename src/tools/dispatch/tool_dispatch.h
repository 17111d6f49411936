#pragma once
// The single door through which every tool call runs: three guards (enabled set,
// unattended scheduled run, image-only user turn), routing by the exact name to a
// handler or to a registered MCP server's tool, and the preparation that a few routes
// need (the question of ask, the working-location check of two report actions, the
// argument rules of web_fetch and its download to a session file).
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
#include <variant>
#include <vector>

#include "infra/json.h"
#include "infra/llm/messages.h"
#include "infra/result.h"
#include "runtime/session/live_session.h"

namespace halvet {

namespace shell {
class App;
}
struct ChatManager;

// The inputs of one dispatch. Pointers are borrowed for the length of the call; app and
// chat_manager may be null where no handler needs them (tests).
struct ToolDispatchRequest {
  const shell::App* app = nullptr;
  ChatManager* chat_manager = nullptr;
  std::string session_id;
  LiveSessionRuntime* session_runtime = nullptr;  // never null
  LlmToolCall tool_call;  // after the executor's clean-up; the name exactly as the model sent it
  const std::set<std::string>* enabled_tools = nullptr;  // null refuses every call
  std::string request_id;
  std::string language;
  std::optional<std::string> model_id;
  std::optional<std::string> requested_model_id;
  std::uint32_t step = 1;
};

// The outcome of a call: the tool's JSON result or a failure text.
using ToolOutcome = Result<Json>;

// What one built-in handler receives. Each route fills only the members of its row of the
// routing table (the others stay empty), so a handler cannot read what it was not given.
struct ToolHandlerCall {
  std::string route;               // the route's name
  std::optional<Json> arguments;   // the handler's own copy of the call's arguments
  const shell::App* app = nullptr;
  ChatManager* chat_manager = nullptr;
  std::optional<std::string> session_id;
  LiveSessionRuntime* session_runtime = nullptr;
  std::optional<std::string> request_id;
  std::optional<std::string> tool_call_id;
  std::optional<std::uint32_t> step;
  std::optional<std::string> language;
  // scheduler: the request's model ids, each possibly absent.
  bool passes_model_ids = false;
  std::optional<std::string> model_id;
  std::optional<std::string> requested_model_id;
  const LlmToolCall* tool_call = nullptr;  // report: the call itself
  // office: the application's resource folder (absent when it cannot be resolved) and
  // the session workspace root.
  bool passes_office_folders = false;
  std::optional<std::filesystem::path> resource_dir;
  std::optional<std::filesystem::path> workspace_root;
  std::optional<Json> python_state;  // python: a new empty map the dispatcher never fills
  std::optional<std::string> url;    // web_fetch without a download
  bool refresh = false;              // web_fetch: read again whatever the cache holds
  // mcp: whether the request is an unattended scheduled run (the dispatcher's answer).
  std::optional<bool> scheduled_run;
};

using ToolHandler = std::function<ToolOutcome(const ToolHandlerCall&, std::stop_token)>;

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

// ---- Seams of the turn's neighbours -------------------------------------------------------

struct AskOption {
  std::string id;
  std::string label;
  bool operator==(const AskOption&) const = default;
};

struct AskRequest {
  const shell::App* app = nullptr;
  ChatManager* chat_manager = nullptr;
  std::string request_id;
  std::string tool_call_id;
  std::string question;
  std::optional<std::vector<AskOption>> options;
  std::string kind;  // "general"
};

struct AskCancelled {};
// An answer text, the chosen options' texts, or cancellation.
using AskAnswer = std::variant<std::string, std::vector<std::string>, AskCancelled>;

using AwaitUserAnswer = std::function<Result<AskAnswer>(const AskRequest&, std::stop_token)>;
// Default: "TOOL_NOT_AVAILABLE: ask is not available yet".
void set_await_user_answer(AwaitUserAnswer fn);
// The installed wait, empty when none is (tools that ask their own questions, as report does).
AwaitUserAnswer user_answer_wait();

// Whether the request is an unattended scheduled run, or a failure text. Default: false.
using IsScheduledRunRequest =
    std::function<Result<bool>(const shell::App*, ChatManager*, std::string_view request_id)>;
void set_is_scheduled_run_request(IsScheduledRunRequest fn);

// The working-location check (creating the session folder when missing) before report's
// render_fast and render_html and before an exec run is approved. Unset, report answers
// "TOOL_NOT_AVAILABLE: report is not available yet" and exec "TOOL_NOT_AVAILABLE: exec is
// not available yet".
using EnsureSessionWorkingLocation =
    std::function<Status(ChatManager*, std::string_view session_id, std::string_view request_id,
                         std::string_view tool_call_id, std::string_view label, std::stop_token)>;
void set_ensure_session_working_location(EnsureSessionWorkingLocation fn);
// The installed check, empty when none is.
EnsureSessionWorkingLocation session_working_location_check();

// The workspace folder of a session (its session folder), as the session table knows it.
// Default: "TOOL_NOT_AVAILABLE: session workspace is not available yet".
using SessionWorkspaceResolver =
    std::function<Result<std::filesystem::path>(ChatManager*, const std::optional<std::string>& session_id)>;
void set_session_workspace_resolver(SessionWorkspaceResolver fn);
Result<std::filesystem::path> resolve_tool_session_workspace(ChatManager* chat_manager,
                                                             const std::optional<std::string>& session_id);

// The open sessions of a chat manager, for tools that change what every open session
// remembers (the mcp tool's purge of a changed server); the access answers null for a null
// manager. Default: none.
using SessionTableAccess = std::function<SessionTable*(ChatManager*)>;
void set_session_table_access(SessionTableAccess fn);
// The installed access's table, or null when none is installed.
SessionTable* session_table_of(ChatManager* chat_manager);

// Hosts whose local or private addresses a web_fetch download may reach (the user's
// setting). Default: none.
void set_web_fetch_allowed_private_hosts(std::function<std::vector<std::string>()> fn);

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
