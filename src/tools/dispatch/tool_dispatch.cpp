/*
 * Takes one tool call from guards to handler and turns each result, refusal or exception into a
 * ToolOutcome. Normal calls and tests enter the same path; dispatch applies the guards and
 * route_call looks the name up in kRoutes. The row found there drives the rest: its flags decide
 * which request members the handler call receives, and its function pointers decide whether a
 * preparation or a request-level runner comes first. Handler calls can point into the request, so
 * the request must stay valid until the call returns.
 */
#include "tools/dispatch/tool_dispatch.h"

#include <array>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "infra/cancel.h"
#include "infra/json_records.h"
#include "infra/text.h"
#include "infra/tool_result/tool_error.h"
#include "platform/shell/app.h"
#include "runtime/local_files/path_handle_resolver.h"
#include "telemetry/stat_tool.h"
#include "tools/approval/tool_mutation.h"
#include "tools/exec/exec_tool.h"
#include "tools/files/files_tool.h"
#include "tools/images/images_tool.h"
#include "tools/mcp/mcp_server_route.h"
#include "tools/mcp/mcp_tool.h"
#include "tools/office/office_tool.h"
#include "tools/python/python_tool.h"
#include "tools/report/report_tool.h"
#include "tools/results/tool_result_read.h"
#include "tools/runtime/tool_runtime.h"
#include "tools/scheduler/scheduler_tool.h"
#include "tools/skills/skills_tool.h"
#include "tools/user/ask_tool.h"
#include "tools/user/user_tool.h"
#include "tools/web_fetch/web_fetch_download.h"
#include "tools/web_fetch/web_fetch_tool.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

// What a route's handler call carries besides the route's name: each flag fills the
// members of ToolHandlerCall it names from the request; the others stay empty.
enum RouteCarries : std::uint32_t {
  kArguments = 1u << 0,      // arguments: the handler's own copy
  kApp = 1u << 1,            // app
  kChatManager = 1u << 2,    // chat_manager
  kSessions = 1u << 3,       // sessions: the open sessions' table
  kSessionId = 1u << 4,      // session_id
  kSessionRuntime = 1u << 5, // session_runtime
  kRequestId = 1u << 6,      // request_id
  kToolCallId = 1u << 7,     // tool_call_id
  kStep = 1u << 8,           // step
  kLanguage = 1u << 9,       // language
  kModelIds = 1u << 10,      // model_id and requested_model_id (passes_model_ids)
  kToolCall = 1u << 11,      // tool_call: the call itself
  kScheduledRun = 1u << 12,  // scheduled_run: the dispatcher's answer
  kOfficeFolders = 1u << 13, // resource_dir and workspace_root (passes_office_folders)
  kPythonState = 1u << 14,   // python_state: a new empty map
};
// The turn a handler works in: the application, the chat manager and the session table.
constexpr std::uint32_t kTurn = kApp | kChatManager | kSessions;
// A call that asks the user or records an approval under its request and call ids.
constexpr std::uint32_t kApproval = kTurn | kSessionId | kRequestId | kToolCallId;

using HandlerRun = ToolOutcome (*)(const ToolHandlerCall& call, std::stop_token stop);
// A route that reads the whole request itself (ask; web_fetch's argument rules).
using RequestRun = ToolOutcome (*)(const ToolDispatchRequest& request, const ToolRouteStandIn& stand_in,
                                   std::stop_token stop);
// A check before the handler call is built; its failure is the call's.
using Preparation = Status (*)(const ToolDispatchRequest& request, std::stop_token stop);

// One row of the routing table. A row needs run or run_request: route_call tries run_request first
// and otherwise relies on run being set. ask sets just run_request, while web_fetch sets both
// because its runner hands plain fetches on to run.
struct ToolRoute {
  std::string_view name;
  // ask leaves this at zero because its runner reads the request directly and no handler call is
  // built.
  std::uint32_t carries = 0;
  HandlerRun run = nullptr;
  RequestRun run_request = nullptr;  // first when set; it may hand its own call to `run`
  // Not consulted when run_request is set, because route_call returns from that branch first.
  Preparation prepare = nullptr;
};

// Fails unless the call carries both a session folder and arguments. Without a session runtime the
// approval gate stays empty and is passed on that way.
ToolOutcome run_office_route(const ToolHandlerCall& call, std::stop_token stop) {
  if (!call.workspace_root || !call.arguments) return fail("TOOL_NOT_AVAILABLE: office has no session folder");
  OfficeBuilderGate gate;
  if (call.session_runtime) {
    // The lambda holds call by reference, so the gate must not be used once the call is gone.
    // Absent request and call ids become empty strings in the context.
    gate = [&call](const OfficeBuilderRun& run, std::stop_token gate_stop) {
      const RuntimeCallContext context{.app = call.app,
                                       .chat_manager = call.chat_manager,
                                       .sessions = call.sessions,
                                       .session_id = call.session_id,
                                       .request_id = call.request_id.value_or(std::string()),
                                       .tool_call_id = call.tool_call_id.value_or(std::string()),
                                       .resource_dir = call.resource_dir};
      return approve_office_builder(context, *call.session_runtime, run, std::move(gate_stop));
    };
  }
  return run_office_tool(call.resource_dir, *call.workspace_root, *call.arguments, stop, gate);
}

// A missing session id becomes an empty string and missing arguments an empty object, so the tool
// gets plain values in place of optionals. The stop token is unnamed and is there to match
// HandlerRun.
ToolOutcome run_stat_route(const ToolHandlerCall& call, std::stop_token) {
  return run_stat_tool(call.session_id.value_or(std::string()), call.arguments.value_or(Json::object()));
}

// Missing arguments become JSON null here, not an empty object as in run_stat_route.
ToolOutcome run_user_route(const ToolHandlerCall& call, std::stop_token) {
  return run_user_tool(call.arguments.value_or(Json(nullptr)));
}

ToolOutcome run_scheduler_route(const ToolHandlerCall& call, std::stop_token stop) {
  return run_scheduler_tool(call, std::move(stop));
}

ToolOutcome run_ask_route(const ToolDispatchRequest& request, const ToolRouteStandIn&, std::stop_token stop) {
  return run_ask_tool(request, std::move(stop));
}

// Declared ahead of its body because kRoutes needs its address, while the body calls find_route,
// which reads kRoutes.
ToolOutcome run_web_fetch(const ToolDispatchRequest& request, const ToolRouteStandIn& stand_in, std::stop_token stop);

// report's two renders write into the session folder: it is checked (and created when
// missing) before the handler runs.
Status prepare_report(const ToolDispatchRequest& request, std::stop_token stop) {
  // A missing or non-string action counts as ready, which leaves the handler to judge it.
  const Json* action = json_member(request.tool_call.arguments, "action");
  if (!action || !action->is_string()) return ok();
  const std::string& name = action->get_ref<const std::string&>();
  if (name != "render_fast" && name != "render_html") return ok();
  if (Status ready = ensure_session_working_location(request.sessions, request.session_id, request.request_id,
                                                     request.tool_call.id, "Generate report file");
      !ready) {
    return ready;
  }
  // Checked here because a stop may have been requested while the folder check ran.
  if (stop.stop_requested()) return fail(std::string(kRequestCancelled));
  return ok();
}

// Every built-in tool by its exact name, with what its handler call carries. Any other
// name is the call of a registered MCP server's tool.
constexpr std::array<ToolRoute, 15> kRoutes = {{
    {.name = "mcp", .carries = kArguments | kApproval | kScheduledRun, .run = run_mcp_route},
    {.name = "exec", .carries = kArguments | kApproval | kSessionRuntime, .run = run_exec_route},
    {.name = "stat", .carries = kArguments | kSessionId, .run = run_stat_route},
    {.name = "user", .carries = kArguments, .run = run_user_route},
    {.name = "files", .carries = kArguments | kApp | kSessionRuntime, .run = run_files_route},
    {.name = "office", .carries = kArguments | kApproval | kSessionRuntime | kOfficeFolders, .run = run_office_route},
    {.name = "skills", .carries = kArguments | kApproval | kSessionRuntime | kStep, .run = run_skills_route},
    {.name = "python", .carries = kArguments | kApproval | kSessionRuntime | kPythonState, .run = run_python_route},
    {.name = "report",
     .carries = kTurn | kRequestId | kToolCall | kLanguage,
     .run = run_report_route,
     .prepare = prepare_report},
    {.name = "images", .carries = kArguments | kTurn | kSessionId | kSessionRuntime | kRequestId, .run = run_images_route},
    {.name = "runtime", .carries = kArguments | kApproval, .run = run_runtime_route},
    {.name = "web_fetch", .carries = kSessionRuntime, .run = run_web_fetch_route, .run_request = run_web_fetch},
    // The task is created only after the user approves it: the approval names the request
    // and the call.
    {.name = "scheduler", .carries = kArguments | kApproval | kLanguage | kModelIds, .run = run_scheduler_route},
    {.name = "tool_result_read", .carries = kArguments | kSessionRuntime, .run = run_tool_result_read_route},
    {.name = "ask", .run_request = run_ask_route},
}};

// Compares names byte for byte and returns a pointer into the constant table, or null for a name
// that is not built in. "Files" therefore finds nothing and takes the MCP path.
const ToolRoute* find_route(std::string_view name) {
  for (const ToolRoute& route : kRoutes)
    if (route.name == name) return &route;
  return nullptr;
}

// The handler call of a route's row.
ToolHandlerCall route_handler_call(const ToolRoute& route, const ToolDispatchRequest& request, bool scheduled) {
  // Each set bit fills its part of the call, and a clear bit leaves that part at its default. For
  // stat the row holds kArguments (1) and kSessionId (16), so the mask is 17 and just those two
  // are filled besides the route name.
  const std::uint32_t c = route.carries;
  ToolHandlerCall call;
  call.route = std::string(route.name);
  if (c & kArguments) call.arguments = request.tool_call.arguments;
  if (c & kApp) call.app = request.app;
  if (c & kChatManager) call.chat_manager = request.chat_manager;
  if (c & kSessions) call.sessions = request.sessions;
  if (c & kSessionId) call.session_id = request.session_id;
  if (c & kSessionRuntime) call.session_runtime = request.session_runtime;
  if (c & kRequestId) call.request_id = request.request_id;
  if (c & kToolCallId) call.tool_call_id = request.tool_call.id;
  if (c & kStep) call.step = request.step;
  if (c & kLanguage) call.language = request.language;
  if (c & kModelIds) {
    call.passes_model_ids = true;
    call.model_id = request.model_id;
    call.requested_model_id = request.requested_model_id;
  }
  // Points into the request instead of copying, so the request must outlive the handler call.
  if (c & kToolCall) call.tool_call = &request.tool_call;
  if (c & kScheduledRun) call.scheduled_run = scheduled;
  if (c & kOfficeFolders) {
    call.passes_office_folders = true;
    // With no application, or when it cannot give a resource folder, resource_dir keeps its
    // default and the call goes on.
    if (request.app) {
      if (auto dir = request.app->resource_dir()) call.resource_dir = *dir;
    }
    call.workspace_root = clone_workspace_root(*request.session_runtime);
  }
  if (c & kPythonState) call.python_state = Json::object();
  return call;
}

ToolOutcome run_route_handler(const ToolRoute& route, const ToolHandlerCall& call, const ToolRouteStandIn& stand_in,
                        std::stop_token stop) {
  if (stand_in) {
    if (std::optional<ToolOutcome> outcome = stand_in(call, stop)) return std::move(*outcome);
  }
  return route.run(call, stop);
}

// ---- web_fetch ---------------------------------------------------------------------------------

struct FetchArgs {
  std::string url;
  std::optional<std::string> save_to_ref;
  std::optional<bool> refresh;

  static Result<FetchArgs> from_json(const Json& value) {
    FetchArgs a;
    JsonObjectReader in(value, "struct FetchArgs", kPositional);  // [url, save_to_ref, refresh] too
    // Keep the fields in this order, which is the one the array form of the arguments uses.
    in.required("url", a.url).optional("save_to_ref", a.save_to_ref).optional("refresh", a.refresh);
    return in.finish(std::move(a));
  }
};

ToolOutcome run_web_fetch(const ToolDispatchRequest& request, const ToolRouteStandIn& stand_in,
                          std::stop_token stop) {
  const Json& arguments = request.tool_call.arguments;
  // Tested before parsing so that the old name gets a message pointing to its replacement. An
  // array has no member names, hence the object test.
  if (arguments.is_object() && arguments.contains("save_to")) {
    return fail(
        "PATH_HANDLE_REQUIRED: web_fetch uses 'save_to_ref' with a session-scoped handle path; legacy 'save_to' is "
        "unsupported");
  }
  auto args = read_json<FetchArgs>(arguments);
  if (!args) return fail(std::move(args.error()));
  if (!args->url.starts_with("http://") && !args->url.starts_with("https://")) {
    return fail("web_fetch only supports URLs. Use 'files' tool with action='cat' for local files.");
  }
  if (!args->save_to_ref) {
    // Not null, because the table has a web_fetch row and this function is reached through it.
    const ToolRoute& route = *find_route("web_fetch");
    // The scheduled answer can be a plain false: this row lacks kScheduledRun, so the value is not
    // read.
    ToolHandlerCall call = route_handler_call(route, request, false);
    // url and refresh have no flag in RouteCarries, so they are filled in after the row's flags
    // have been applied.
    call.url = args->url;
    call.refresh = args->refresh.value_or(false);
    return run_route_handler(route, call, stand_in, stop);
  }
  return download_web_fetch_file(*request.session_runtime, args->url, *args->save_to_ref, web_fetch_allowed_hosts(),
                                 stop);
}

// ---- routing ----------------------------------------------------------------------------------

ToolOutcome route_call(const ToolDispatchRequest& request, bool scheduled, const ToolRouteStandIn& stand_in,
                       std::stop_token stop) {
  // Three ways lead on from here: a name outside the table goes to the MCP servers, a row with
  // run_request reads the whole request itself, and the remaining rows prepare, build the handler
  // call and run it.
  const ToolRoute* route = find_route(request.tool_call.name);
  if (!route) {
    if (stand_in) {
      ToolHandlerCall call;
      call.route = request.tool_call.name;
      call.arguments = request.tool_call.arguments;
      call.tool_call = &request.tool_call;
      call.session_runtime = request.session_runtime;
      if (std::optional<ToolOutcome> outcome = stand_in(call, stop)) return std::move(*outcome);
    }
    return run_mcp_server_tool(request, std::move(stop));
  }
  // This branch does not pass scheduled on, so a route that needs that answer has to go through
  // run.
  if (route->run_request) return route->run_request(request, stand_in, std::move(stop));
  if (route->prepare) {
    if (Status ready = route->prepare(request, stop); !ready) return fail(std::move(ready.error()));
  }
  return run_route_handler(*route, route_handler_call(*route, request, scheduled), stand_in, std::move(stop));
}

// Applies the guards in a fixed order and stops at the first that fails, so a tool that is both
// disabled and barred from scheduled runs reports TOOL_DISABLED. Exceptions are left to the
// caller, execute_tool_call_for_tests.
ToolOutcome dispatch(const ToolDispatchRequest& request, const ToolRouteStandIn& stand_in, std::stop_token stop) {
  const std::string& name = request.tool_call.name;
  if (Status enabled = ensure_tool_enabled(name, request.enabled_tools); !enabled) return fail(enabled.error());

  bool scheduled = false;
  // With no check installed the run counts as unscheduled. A lookup that fails ends the call,
  // because both the guard below and the mcp route depend on its answer.
  if (const IsScheduledRunRequest lookup = scheduled_run_check()) {
    Result<bool> answer = lookup(request.app, request.chat_manager, request.request_id);
    if (!answer) return fail(std::move(answer.error()));
    scheduled = *answer;
  }
  if (scheduled && !allowed_in_scheduled_run(name)) {
    return fail("Tool '" + name + "' is disabled during unattended scheduled runs to avoid recursive scheduled tasks.");
  }

  // The name is compared first, so at this step the session runtime is read just for images, where
  // it must not be null.
  if (name == "images" && request.session_runtime->latest_user_turn_images_only) {
    return fail(tool_error_json("IMAGE_INTENT_REQUIRED",
                                "The latest user turn only attached image files. Do not run " + name +
                                    " until the user says what they want.",
                                "Reply by acknowledging the image and asking what the user wants to know or do with "
                                "it."));
  }
  // A stop that arrived during the guards ends the call before a preparation or handler starts.
  if (stop.stop_requested()) return fail(std::string(kRequestCancelled));
  return route_call(request, scheduled, stand_in, stop);
}

}  // namespace


// A null set disables every tool, as an empty one does. The view is copied into a string because
// the set's default ordering looks up std::string keys.
Status ensure_tool_enabled(std::string_view name, const std::set<std::string>* enabled) {
  if (enabled && enabled->find(std::string(name)) != enabled->end()) return ok();
  return fail("TOOL_DISABLED: '" + std::string(name) + "'");
}

bool is_builtin_tool_name(std::string_view name) { return find_route(name) != nullptr; }

// Looser than the exact match in find_route: " Scheduler " is refused in a scheduled run even
// though the table would not match it.
bool allowed_in_scheduled_run(std::string_view name) { return !ascii_iequals(trim(name), "scheduler"); }

ToolOutcome execute_tool_call(const ToolDispatchRequest& request, std::stop_token stop) {
  return execute_tool_call_for_tests(request, {}, std::move(stop));
}

// Turns whatever dispatch throws into a failed outcome, which is how the promise not to throw is
// kept. A std::exception adds its own text; other thrown types get a fixed message.
ToolOutcome execute_tool_call_for_tests(const ToolDispatchRequest& request, const ToolRouteStandIn& stand_in,
                                        std::stop_token stop) {
  try {
    return dispatch(request, stand_in, stop);
  } catch (const std::exception& e) {
    return fail(std::string("tool call failed: ") + e.what());
  } catch (...) {
    return fail("tool call failed: unknown error");
  }
}

}  // namespace halvet
