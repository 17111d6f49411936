#include "tools/dispatch/tool_dispatch.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <exception>
#include <cstdio>
#include <random>
#include <utility>

#include <nlohmann/json.hpp>

#include "infra/files.h"
#include "infra/hook_slot.h"
#include "infra/http_client.h"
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
  HookSlot<AwaitUserAnswer> ask;
  HookSlot<IsScheduledRunRequest> scheduled;
  HookSlot<EnsureSessionWorkingLocation> working_location;
  HookSlot<SessionWorkspaceResolver> workspace_resolver;
  HookSlot<SessionTableAccess> session_table;
  HookSlot<std::function<std::vector<std::string>()>> private_hosts;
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

// ---- ask ------------------------------------------------------------------------------------

std::optional<std::vector<AskOption>> read_ask_options(const Json& arguments) {
  const Json* options = json_member(arguments, "options");
  if (!options || !options->is_array()) return std::nullopt;
  std::vector<AskOption> out;
  for (const Json& element : *options) {
    if (element.is_string()) {
      const std::string_view t = trim(element.get_ref<const std::string&>());
      if (!t.empty()) out.push_back({std::string(t), std::string(t)});
    } else if (element.is_object()) {
      const Json* id = json_member(element, "id");
      const Json* label = json_member(element, "label");
      if (!id || !label || !id->is_string() || !label->is_string()) continue;
      const std::string_view i = trim(id->get_ref<const std::string&>());
      const std::string_view l = trim(label->get_ref<const std::string&>());
      if (!i.empty() && !l.empty()) out.push_back({std::string(i), std::string(l)});
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

ToolOutcome run_ask(const ToolDispatchRequest& request, std::stop_token stop) {
  const Json& arguments = request.tool_call.arguments;
  AskRequest ask;
  ask.app = request.app;
  ask.chat_manager = request.chat_manager;
  ask.request_id = request.request_id;
  ask.tool_call_id = request.tool_call.id;
  const Json* question = json_member(arguments, "question");
  ask.question = question && question->is_string() ? question->get<std::string>() : "Please clarify";
  ask.options = read_ask_options(arguments);
  ask.kind = "general";
  const AwaitUserAnswer wait = slots().ask.get();
  if (!wait) return fail(not_available("ask"));
  Result<AskAnswer> answer = wait(ask, stop);
  if (!answer) return fail(std::move(answer.error()));
  if (std::holds_alternative<AskCancelled>(*answer)) return fail(std::string(kRequestCancelled));
  std::string response;
  if (auto* text = std::get_if<std::string>(&*answer)) {
    response = std::move(*text);
  } else {
    const auto& chosen = std::get<std::vector<std::string>>(*answer);
    for (std::size_t i = 0; i < chosen.size(); ++i) {
      if (i) response += ", ";
      response += chosen[i];
    }
  }
  return Json{{"response", std::move(response)}};
}

// ---- web_fetch download -----------------------------------------------------------------------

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

// A temporary file beside the target that is renamed over it on success and removed
// otherwise, so a failed or cancelled download never leaves a partial file.
class PartFile {
 public:
  ~PartFile() { discard(); }
  Status open(const fs::path& target) {
    std::random_device rd;
    for (int attempt = 0; attempt < 8; ++attempt) {
      char suffix[24];
      std::snprintf(suffix, sizeof suffix, ".part-%08x", static_cast<unsigned>(rd()));
      path_ = target.parent_path() / ("." + target.filename().string() + suffix);
      fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, file_mode_for(path_, 0644));
      if (fd_ >= 0) return ok();
      if (errno != EEXIST) return fail(os_error_text(errno));
    }
    return fail(os_error_text(EEXIST));
  }
  Status write(std::string_view chunk) { return write_all_fd(fd_, chunk); }
  Status commit(const fs::path& target) {
    if (::fsync(fd_) != 0) return fail(os_error_text(errno));
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return fail(os_error_text(errno));
    if (::rename(path_.c_str(), target.c_str()) != 0) return fail(os_error_text(errno));
    path_.clear();
    return ok();
  }
  void discard() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

ToolOutcome download(const ToolDispatchRequest& request, const std::string& url, const std::string& save_to_ref,
                     std::stop_token stop) {
  auto target = resolve_path_handle(*request.session_runtime, save_to_ref, FsPathIntent::write);
  if (!target) return fail(target.error());
  if (Status made = create_dir_all(target->parent_path()); !made) return fail(made.error());

  http::Request get;
  get.method = "GET";
  get.url = url;
  get.headers = {{"User-Agent", "HalvetDesktop/1.0"}};
  get.options.connect_timeout = std::chrono::milliseconds{30'000};
  const WebFetchTimeLimits limits = web_fetch_time_limits();
  get.options.idle_timeout = limits.download_idle;
  get.options.total_timeout = limits.download_total;
  get.options.max_redirects = 10;
  get.options.refuse_private_addresses = true;
  if (auto hosts = slots().private_hosts.get()) get.options.private_address_allowed_hosts = hosts();

  PartFile part;
  std::optional<int> bad_status;
  std::optional<std::uint64_t> expected_size;
  std::optional<std::string> local_error;
  std::uint64_t written = 0;
  const std::uint64_t max_bytes = web_fetch_max_download_bytes();
  const std::string too_large =
      "Download failed: the body is larger than " + std::to_string(max_bytes) + " bytes (" +
      std::string(kWebFetchMaxDownloadBytesSetting) + ")";
  http::StreamHandler handler;
  handler.on_head = [&](const http::ResponseHead& head) {
    if (head.status < 200 || head.status > 299) {
      bad_status = head.status;
      return false;
    }
    if (auto length = head.header("content-length")) {
      std::uint64_t n = 0;
      const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
      if (ec == std::errc() && end == length->data() + length->size()) expected_size = n;
    }
    if (expected_size && *expected_size > max_bytes) {
      local_error = too_large;
      return false;
    }
    if (Status opened = part.open(*target); !opened) {
      local_error = opened.error();
      return false;
    }
    return true;
  };
  handler.on_chunk = [&](std::string_view chunk) {
    if (chunk.size() > max_bytes - written) {
      local_error = too_large;
      return false;
    }
    if (Status st = part.write(chunk); !st) {
      local_error = st.error();
      return false;
    }
    written += chunk.size();
    return true;
  };
  auto head = http::fetch_stream(get, handler, stop);
  if (bad_status) return fail("Download failed: HTTP " + http_status_with_reason(*bad_status));
  if (local_error) return fail(*local_error);
  if (!head) {
    if (is_request_cancelled(head.error())) return fail(std::string(kRequestCancelled));
    if (http::is_private_address_refusal(head.error())) return fail("web_fetch " + head.error());
    return fail(head.error());
  }
  if (stop.stop_requested()) return fail(std::string(kRequestCancelled));
  if (Status st = part.commit(*target); !st) return fail(st.error());

  return Json{
      {"success", true},
      {"url", url},
      {"saved_to_ref", save_to_ref},
      {"saved_to", sanitize_utf8(target->native())},
      {"size_bytes", written},
      {"expected_size", expected_size ? Json(*expected_size) : Json(nullptr)},
  };
}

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
  return download(request, args->url, *args->save_to_ref, stop);
}

// ---- the routing table ------------------------------------------------------------------------

ToolOutcome route_call(const ToolDispatchRequest& request, bool scheduled, std::stop_token stop) {
  const std::string& name = request.tool_call.name;
  if (name == "ask") return run_ask(request, stop);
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
      const EnsureSessionWorkingLocation check = slots().working_location.get();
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
  if (const IsScheduledRunRequest lookup = slots().scheduled.get()) {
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
void set_await_user_answer(AwaitUserAnswer fn) { slots().ask.set(std::move(fn)); }
AwaitUserAnswer user_answer_wait() { return slots().ask.get(); }
void set_is_scheduled_run_request(IsScheduledRunRequest fn) { slots().scheduled.set(std::move(fn)); }
void set_ensure_session_working_location(EnsureSessionWorkingLocation fn) {
  slots().working_location.set(std::move(fn));
}
EnsureSessionWorkingLocation session_working_location_check() { return slots().working_location.get(); }
void set_session_workspace_resolver(SessionWorkspaceResolver fn) { slots().workspace_resolver.set(std::move(fn)); }
Result<std::filesystem::path> resolve_tool_session_workspace(ChatManager* chat_manager,
                                                             const std::optional<std::string>& session_id) {
  const SessionWorkspaceResolver resolve = slots().workspace_resolver.get();
  if (!resolve) return fail("TOOL_NOT_AVAILABLE: session workspace is not available yet");
  return resolve(chat_manager, session_id);
}
void set_session_table_access(SessionTableAccess fn) { slots().session_table.set(std::move(fn)); }
SessionTable* session_table_of(ChatManager* chat_manager) {
  const SessionTableAccess access = slots().session_table.get();
  return access ? access(chat_manager) : nullptr;
}
void set_web_fetch_allowed_private_hosts(std::function<std::vector<std::string>()> fn) {
  slots().private_hosts.set(std::move(fn));
}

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
