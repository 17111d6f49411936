#include "tools/dispatch/tool_dispatch.h"

#include <array>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "infra/hook_slot.h"
#include "infra/text.h"
#include "infra/tool_result/tool_error.h"
#include "platform/shell/app.h"
#include "runtime/local_files/path_handle_resolver.h"
#include "tools/results/tool_result_read.h"
#include "tools/exec/exec_tool.h"
#include "tools/office/office_tool.h"
#include "tools/web_fetch/web_fetch_tool.h"
#include "tools/files/files_tool.h"
#include "tools/mcp/mcp_tool.h"
#include "tools/user/ask_tool.h"
#include "tools/web_fetch/web_fetch_download.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 14> kRouteNames = {
    "mcp",    "exec",   "stat",    "user",      "files",     "office", "skills",
    "python", "report", "images",  "runtime",   "web_fetch", "scheduler", "tool_result_read",
};

// The routes whose handlers are called directly. Every other route name has only its slot
// below, which start-up fills: the scheduler's owner lives above the tools folder and
// stat's in the telemetry folder; the other handlers are in the tools folder.
struct BuiltInRoute {
  std::string_view name;
  ToolOutcome (*run)(const ToolHandlerCall& call, std::stop_token stop);
};
ToolOutcome run_office_route(const ToolHandlerCall& call, std::stop_token stop) {
  if (!call.workspace_root || !call.arguments) return fail("TOOL_NOT_AVAILABLE: office has no session folder");
  OfficeBuilderGate gate;
  if (call.session_runtime) {
    gate = [&call](const OfficeBuilderRun& run, std::stop_token gate_stop) {
      const RuntimeCallContext context{.app = call.app,
                                       .chat_manager = call.chat_manager,
                                       .session_id = call.session_id,
                                       .request_id = call.request_id.value_or(std::string()),
                                       .tool_call_id = call.tool_call_id.value_or(std::string()),
                                       .resource_dir = call.resource_dir};
      return approve_office_builder(context, *call.session_runtime, run, std::move(gate_stop));
    };
  }
  return run_office_tool(call.resource_dir, *call.workspace_root, *call.arguments, stop, gate);
}

constexpr std::array<BuiltInRoute, 6> kBuiltInRoutes = {{
    {"mcp", run_mcp_route},
    {"exec", run_exec_route},
    {"files", run_files_route},
    {"office", run_office_route},
    {"tool_result_read", run_tool_result_read_route},
    {"web_fetch", run_web_fetch_route},
}};

// A route's slot holds what start-up installs for a route outside the table, or a test's
// stand-in for any route.
struct Slots {
  std::array<HookSlot<ToolHandler>, kRouteNames.size()> routes;
  HookSlot<McpServerToolHandler> mcp_server;
};

Slots& slots() {
  static Slots* s = new Slots();  // never destroyed: dispatches may run during exit
  return *s;
}

std::optional<std::size_t> route_index(std::string_view name) {
  for (std::size_t i = 0; i < kRouteNames.size(); ++i) {
    if (kRouteNames[i].size() == name.size() && kRouteNames[i] == name) return i;
  }
  return std::nullopt;
}

std::string not_available(std::string_view name) {
  return "TOOL_NOT_AVAILABLE: " + std::string(name) + " is not available yet";
}

ToolOutcome run_route(std::size_t index, const ToolHandlerCall& call, std::stop_token stop) {
  if (const ToolHandler handler = slots().routes[index].get()) return handler(call, stop);
  for (const BuiltInRoute& route : kBuiltInRoutes)
    if (route.name == kRouteNames[index]) return route.run(call, stop);
  return fail(not_available(kRouteNames[index]));
}

// ---- web_fetch ---------------------------------------------------------------------------------

struct FetchArgs {
  std::string url;
  std::optional<std::string> save_to_ref;
  std::optional<bool> refresh;

  static Result<FetchArgs> from_json(const Json& value) {
    FetchArgs a;
    JsonObjectReader in(value, "struct FetchArgs", kPositional);  // [url, save_to_ref, refresh] too
    in.required("url", a.url).optional("save_to_ref", a.save_to_ref).optional("refresh", a.refresh);
    return in.finish(std::move(a));
  }
};

ToolOutcome run_web_fetch(const ToolDispatchRequest& request, std::size_t index, std::stop_token stop) {
  const Json& arguments = request.tool_call.arguments;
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
    ToolHandlerCall call;
    call.route = "web_fetch";
    call.url = args->url;
    call.refresh = args->refresh.value_or(false);
    call.session_runtime = request.session_runtime;
    return run_route(index, call, stop);
  }
  return download_web_fetch_file(*request.session_runtime, args->url, *args->save_to_ref, web_fetch_allowed_hosts(),
                                 stop);
}

// ---- the routing table ------------------------------------------------------------------------

ToolOutcome route_call(const ToolDispatchRequest& request, bool scheduled, std::stop_token stop) {
  const std::string& name = request.tool_call.name;
  if (name == "ask") return run_ask_tool(request, stop);
  const auto index = route_index(name);
  if (!index) {
    const McpServerToolHandler handler = slots().mcp_server.get();
    if (!handler) return fail(not_available(name));
    return handler(request, stop);
  }
  if (name == "web_fetch") return run_web_fetch(request, *index, stop);

  ToolHandlerCall call;
  call.route = name;
  const auto args = [&] { call.arguments = request.tool_call.arguments; };
  const auto common = [&] {
    call.app = request.app;
    call.chat_manager = request.chat_manager;
  };
  if (name == "mcp") {
    args(), common();
    call.session_id = request.session_id;
    call.request_id = request.request_id;
    call.tool_call_id = request.tool_call.id;
    call.scheduled_run = scheduled;
  } else if (name == "exec") {
    args(), common();
    call.session_id = request.session_id;
    call.session_runtime = request.session_runtime;
    call.request_id = request.request_id;
    call.tool_call_id = request.tool_call.id;
  } else if (name == "stat") {
    args();
    call.session_id = request.session_id;
  } else if (name == "user") {
    args();
  } else if (name == "files") {
    args();
    call.app = request.app;
    call.session_runtime = request.session_runtime;
  } else if (name == "office") {
    args(), common();
    call.session_id = request.session_id;
    call.session_runtime = request.session_runtime;
    call.request_id = request.request_id;
    call.tool_call_id = request.tool_call.id;
    call.passes_office_folders = true;
    if (request.app) {
      if (auto dir = request.app->resource_dir()) call.resource_dir = *dir;
    }
    call.workspace_root = clone_workspace_root(*request.session_runtime);
  } else if (name == "skills") {
    args(), common();
    call.session_id = request.session_id;
    call.session_runtime = request.session_runtime;
    call.request_id = request.request_id;
    call.tool_call_id = request.tool_call.id;
    call.step = request.step;
  } else if (name == "python") {
    args(), common();
    call.session_id = request.session_id;
    call.session_runtime = request.session_runtime;
    call.request_id = request.request_id;
    call.tool_call_id = request.tool_call.id;
    call.python_state = Json::object();
  } else if (name == "report") {
    common();
    call.request_id = request.request_id;
    call.tool_call = &request.tool_call;
    call.language = request.language;
    const Json* action = json_member(request.tool_call.arguments, "action");
    if (action && action->is_string() &&
        (action->get_ref<const std::string&>() == "render_fast" ||
         action->get_ref<const std::string&>() == "render_html")) {
      const EnsureSessionWorkingLocation check = session_working_location_check();
      if (!check) return fail(not_available("report"));
      if (Status ready = check(request.chat_manager, request.session_id, request.request_id, request.tool_call.id,
                               "Generate report file", stop);
          !ready) {
        return fail(ready.error());
      }
      if (stop.stop_requested()) return fail(std::string(kRequestCancelled));
    }
  } else if (name == "images") {
    args(), common();
    call.session_id = request.session_id;
    call.session_runtime = request.session_runtime;
    call.request_id = request.request_id;
  } else if (name == "runtime") {
    args(), common();
    call.session_id = request.session_id;
    call.request_id = request.request_id;
    call.tool_call_id = request.tool_call.id;
  } else if (name == "scheduler") {
    args(), common();
    call.session_id = request.session_id;
    // The task is created only after the user approves it: the approval names the request
    // and the call.
    call.request_id = request.request_id;
    call.tool_call_id = request.tool_call.id;
    call.language = request.language;
    call.passes_model_ids = true;
    call.model_id = request.model_id;
    call.requested_model_id = request.requested_model_id;
  } else if (name == "tool_result_read") {
    args();
    call.session_runtime = request.session_runtime;
  }
  return run_route(*index, call, stop);
}

ToolOutcome dispatch(const ToolDispatchRequest& request, std::stop_token stop) {
  const std::string& name = request.tool_call.name;
  if (Status enabled = ensure_tool_enabled(name, request.enabled_tools); !enabled) return fail(enabled.error());

  bool scheduled = false;
  if (const IsScheduledRunRequest lookup = scheduled_run_check()) {
    Result<bool> answer = lookup(request.app, request.chat_manager, request.request_id);
    if (!answer) return fail(std::move(answer.error()));
    scheduled = *answer;
  }
  if (scheduled && !allowed_in_scheduled_run(name)) {
    return fail("Tool '" + name + "' is disabled during unattended scheduled runs to avoid recursive scheduled tasks.");
  }

  if (name == "images" && request.session_runtime->latest_user_turn_images_only) {
    return fail(tool_error_json("IMAGE_INTENT_REQUIRED",
                                "The latest user turn only attached image files. Do not run " + name +
                                    " until the user says what they want.",
                                "Reply by acknowledging the image and asking what the user wants to know or do with "
                                "it."));
  }
  if (stop.stop_requested()) return fail(std::string(kRequestCancelled));
  return route_call(request, scheduled, stop);
}

}  // namespace

bool set_tool_route(std::string_view name, ToolHandler handler) {
  const auto index = route_index(name);
  if (!index) return false;
  slots().routes[*index].set(std::move(handler));
  return true;
}

void set_mcp_server_tool_route(McpServerToolHandler handler) { slots().mcp_server.set(std::move(handler)); }

Status ensure_tool_enabled(std::string_view name, const std::set<std::string>* enabled) {
  if (enabled && enabled->find(std::string(name)) != enabled->end()) return ok();
  return fail("TOOL_DISABLED: '" + std::string(name) + "'");
}

bool is_builtin_tool_name(std::string_view name) { return name == "ask" || route_index(name).has_value(); }

bool allowed_in_scheduled_run(std::string_view name) { return !ascii_iequals(trim(name), "scheduler"); }

ToolOutcome execute_tool_call(const ToolDispatchRequest& request, std::stop_token stop) {
  try {
    return dispatch(request, stop);
  } catch (const std::exception& e) {
    return fail(std::string("tool call failed: ") + e.what());
  } catch (...) {
    return fail("tool call failed: unknown error");
  }
}

}  // namespace halvet
