/*
 * Holds the constant table of front-end commands, with each one's calling kind, family and
 * parameters, and checks a call's arguments against its row. A row is found by name, its parameter
 * list is cut at the first unused slot, and take_declared_arguments() then walks that list in
 * order and stops at the first argument that cannot be taken. The values read on the way are
 * dropped: only success or the error comes back. The table is built at compile time and never
 * changes, so pointers and spans into it stay valid for the whole run.
 */
#include "main/commands/command_catalogue.h"

#include <cstdint>
#include <vector>

#include "chat/requests/chat_manager.h"
#include "main/startup.h"
#include "runtime/desktop_states.h"
#include "scheduler/scheduler_runtime_state.h"
#include "skills/skill_service.h"

namespace halvet::commands {

namespace catalogue_params {

// Short names for the kinds keep the rows below readable. They sit in a namespace of their own
// because words such as `flag`, `state` or `path` would easily clash with other names in
// `commands`.
constexpr ParamKind flag = ParamKind::flag;
constexpr ParamKind number = ParamKind::number;
constexpr ParamKind text_list = ParamKind::text_list;
constexpr ParamKind record_list = ParamKind::record_list;
constexpr ParamKind object = ParamKind::object;

// The parameters from here to `runtime` are supplied by the program and not by the page. Their key
// is the name under which the state is looked up.
constexpr CommandParam app{"app", ParamKind::app};
constexpr CommandParam state{"state", ParamKind::chat_state};
// Shares the key "state" with the chat manager above. The kind tells the two apart, since it
// selects the type that is asked for.
constexpr CommandParam deep_links{"state", ParamKind::deep_link_state};
constexpr CommandParam skills{"skillService", ParamKind::skill_service};
constexpr CommandParam preview{"previewState", ParamKind::preview_state};
constexpr CommandParam oauth{"oauthState", ParamKind::oauth_state};
constexpr CommandParam runtime{"runtime", ParamKind::scheduler_runtime};

// A plain text argument is the common case, so the kind is written out only where it differs:
// `req("url")` is a required text, `req("enabled", flag)` a required boolean.
constexpr CommandParam req(std::string_view key, ParamKind kind = ParamKind::text) { return {key, kind, true}; }
constexpr CommandParam opt(std::string_view key, ParamKind kind = ParamKind::text) { return {key, kind, false}; }
// `type` is the type description that is later passed along when the argument is checked. Records
// are required unless the row says otherwise, as the custom model endpoint does.
constexpr CommandParam rec(std::string_view key, std::string_view type, bool required = true) {
  return {key, ParamKind::record, required, type};
}

// The arguments that locate a local file, in their order.
constexpr CommandParam path = req("path");
// These may be left out, so a call that sends only `path` still satisfies a row that lists them.
constexpr CommandParam base_dir = opt("baseDir");
constexpr CommandParam base_dirs = opt("baseDirs", text_list);
constexpr CommandParam base_refs = opt("baseRefs", text_list);
constexpr CommandParam session_opt = opt("sessionId");

// Parameters fill the array from the front and the remaining slots keep an empty key, which is how
// params() finds the end. A row without a list therefore has no parameters, and a list longer than
// kMaxCommandParams does not compile.
constexpr CatalogueRow sync_row(std::string_view name, std::string_view family,
                                std::array<CommandParam, kMaxCommandParams> params = {}) {
  return {name, CommandKind::sync, family, params};
}
// Differs from sync_row in the kind alone; the two names make the calling kind visible at the
// start of each row.
constexpr CatalogueRow async_row(std::string_view name, std::string_view family,
                                 std::array<CommandParam, kMaxCommandParams> params = {}) {
  return {name, CommandKind::async, family, params};
}

// The order of parameters within a row matters, because arguments are checked in that order and
// the first failure is the one reported. The order of rows matters only for repeated names, where
// the lookup would return the first. A row's name and keys have to match what the page sends
// exactly, as they are compared as plain text.
constexpr CatalogueRow kRows[] = {
    // Chat sessions.
    sync_row("stop_chat", "chat sessions", {state, req("requestId")}),
    sync_row("get_running_requests", "chat sessions", {state}),
    sync_row("list_chat_sessions", "chat sessions"),
    sync_row("get_chat_session", "chat sessions", {req("sessionId")}),
    sync_row("save_chat_session", "chat sessions", {state, rec("request", "struct SaveChatSessionRequest")}),
    sync_row("sync_chat_history", "chat sessions", {app, state, rec("request", "struct SyncChatHistoryRequest")}),
    sync_row("reconcile_chat_sessions", "chat sessions"),
    sync_row("get_source_reference_detail", "chat sessions",
             {state, opt("sessionId"), req("sourceId"), opt("requestId"), opt("contextText")}),
    async_row("delete_chat_session", "chat sessions", {app, state, req("sessionId")}),
    async_row("delete_session_local_content", "chat sessions", {app, state, req("sessionId")}),
    // Session title.
    async_row("generate_chat_session_title", "session title",
              {state, rec("request", "struct GenerateSessionTitleRequest")}),
    // Session workspace, mounts and images.
    sync_row("get_app_paths", "workspace", {app}),
    sync_row("get_session_workspace_path", "workspace", {state, opt("sessionId")}),
    sync_row("open_workspace_folder", "workspace", {state, opt("sessionId")}),
    sync_row("get_session_folder_mounts", "workspace", {state, req("sessionId")}),
    sync_row("set_session_folder_mounts", "workspace", {state, req("sessionId"), req("keepMountIds", text_list)}),
    sync_row("save_pasted_images", "workspace",
             {state, opt("sessionId"), {"images", record_list, true, "struct PastedImageInput"}}),
    sync_row("get_session_image_assets", "workspace", {state, req("sessionId")}),
    async_row("pick_and_add_session_folder_mounts", "workspace", {app, state, req("sessionId")}),
    // Attachment and package pickers.
    async_row("pick_chat_files", "pickers", {app}),
    async_row("pick_chat_folders", "pickers", {app}),
    async_row("pick_skill_package", "pickers", {app}),
    // Local files.
    sync_row("read_file_content", "local files", {state, path, base_dir, base_dirs, base_refs, session_opt, app}),
    sync_row("read_local_image_preview", "local files",
             {state, path, base_dir, base_dirs, base_refs, session_opt, app}),
    async_row("fetch_remote_image_preview", "local files", {req("url")}),
    sync_row("open_file_in_default_app", "local files",
             {state, path, base_dir, base_dirs, base_refs, session_opt, app}),
    sync_row("reveal_path_in_file_manager", "local files",
             {state, path, base_dir, base_dirs, base_refs, session_opt, app}),
    // Session outputs and report export.
    async_row("read_session_output_thumbnail_preview", "outputs", {req("sessionId"), req("path")}),
    async_row("export_report", "outputs", {app, state, rec("request", "struct ExportReportRequest")}),
    async_row("get_session_outputs_summary", "outputs", {opt("force", flag)}),
    async_row("list_session_output_files", "outputs", {opt("force", flag)}),
    // Document previews.
    sync_row("get_document_preview_descriptor", "document preview", {preview, req("documentId")}),
    sync_row("open_preview_source_document", "document preview", {preview, req("documentId")}),
    async_row("open_document_preview", "document preview",
              {preview, state, app, path, base_dir, base_dirs, base_refs, session_opt}),
    async_row("open_remote_document_preview", "document preview",
              {preview, app, req("url"), opt("fileName"), opt("format"), opt("uiLanguage"),
               opt("hideSourceAction", flag)}),
    // Sign-in.
    async_row("start_oauth_loopback_login", "sign-in", {app, state, oauth, opt("uiLanguage")}),
    async_row("refresh_oauth_token", "sign-in", {state, req("refreshToken")}),
    async_row("cancel_oauth_loopback_login", "sign-in", {app, oauth}),
    async_row("exchange_oauth_code", "sign-in", {state, oauth, req("code")}),
    // Preferences, environment and credentials.
    sync_row("get_user_preferences", "preferences"),
    sync_row("set_ui_language", "preferences", {req("language")}),
    sync_row("set_user_name", "preferences", {req("name")}),
    sync_row("save_global_shortcut", "preferences", {opt("shortcut")}),
    sync_row("get_current_auth_env", "preferences"),
    sync_row("set_auth_env", "preferences", {state, req("env")}),
    sync_row("get_env_config", "preferences", {req("env")}),
    sync_row("sync_lumetra_api_key", "preferences", {state, opt("lumetraApiKey")}),
    sync_row("sync_lumetra_access_key", "preferences", {state, opt("lumetraAccessKey")}),
    sync_row("sync_remote_config", "preferences", {rec("config", "struct RequestProfile")}),
    sync_row("get_remote_config_chat_models", "preferences"),
    sync_row("get_usage_quota", "preferences"),
    // Custom model endpoint.
    sync_row("save_custom_llm_endpoint", "custom endpoint",
             {state, rec("endpoint", "struct CustomLlmEndpoint", false), opt("customLlmApikey")}),
    async_row("fetch_custom_llm_models", "custom endpoint", {req("baseUrl"), req("apiKey")}),
    // Log profile, updates, window and deep links.
    sync_row("get_log_profile", "shell services"),
    sync_row("set_log_profile", "shell services", {req("profile"), opt("ttlMinutes", number)}),
    sync_row("get_update_state", "shell services", {app}),
    sync_row("start_update_check", "shell services", {app}),
    sync_row("apply_ready_update", "shell services", {app}),
    sync_row("retry_update_download", "shell services", {app}),
    sync_row("cancel_failed_update", "shell services", {app}),
    sync_row("force_unminimize_window", "shell services", {app}),
    sync_row("take_pending_deep_link_urls", "shell services", {deep_links}),
    // Telemetry and client events.
    sync_row("track_ui_event", "telemetry", {req("eventName"), req("properties", object)}),
    sync_row("log_client_warn_event", "telemetry", {req("eventName"), req("fields", object)}),
    sync_row("set_telemetry_user_context", "telemetry",
             {opt("accountId"), opt("companyId"), opt("userName"), opt("email"), opt("mobileNumber"),
              opt("emitAuthenticatedEvent", flag)}),
    sync_row("clear_telemetry_user_context", "telemetry"),
    sync_row("get_telemetry_device_id", "telemetry"),
    // Scheduler.
    sync_row("scheduler_list_tasks", "scheduler", {app}),
    sync_row("scheduler_create_task", "scheduler", {app, rec("request", "struct SchedulerCreateTaskRequest")}),
    sync_row("scheduler_update_task", "scheduler", {app, rec("request", "struct SchedulerUpdateTaskRequest")}),
    sync_row("scheduler_delete_task", "scheduler", {app, req("taskId")}),
    sync_row("scheduler_set_enabled", "scheduler", {app, req("taskId"), req("enabled", flag)}),
    sync_row("scheduler_wakeup_status", "scheduler", {app}),
    sync_row("scheduler_run_now", "scheduler", {req("taskId"), app, runtime}),
    sync_row("scheduler_list_pending_triggers", "scheduler", {runtime}),
    sync_row("scheduler_ack_trigger", "scheduler", {runtime, req("runId")}),
    sync_row("scheduler_mark_run_started", "scheduler",
             {app, rec("request", "struct SchedulerMarkRunStartedRequest")}),
    sync_row("scheduler_finish_run", "scheduler", {app, rec("request", "struct SchedulerFinishRunRequest")}),
    sync_row("scheduler_try_create_from_chat", "scheduler",
             {app, rec("request", "struct SchedulerTryCreateFromChatRequest")}),
    // Sidebar memory, rules and MCP servers.
    sync_row("sidebar_get_memory_overview", "sidebar", {opt("uiLanguage")}),
    sync_row("sidebar_list_memory_items", "sidebar", {opt("uiLanguage")}),
    sync_row("sidebar_clear_semantic_memory", "sidebar"),
    sync_row("sidebar_save_global_rules", "sidebar", {req("content"), opt("uiLanguage")}),
    sync_row("sidebar_list_mcp_servers", "sidebar"),
    sync_row("sidebar_list_mcp_tools", "sidebar"),
    sync_row("sidebar_delete_mcp_server", "sidebar", {state, req("name")}),
    async_row("sidebar_set_semantic_memory_enabled", "sidebar", {app, req("enabled", flag)}),
    async_row("sidebar_rebuild_semantic_memory", "sidebar", {app}),
    // Control plane and MCP installs.
    async_row("get_control_plane_snapshot", "control plane",
              {app, state, opt("sessionId"), opt("forceRefreshHubSkills", flag), opt("allowHubFetch", flag)}),
    async_row("skill_install_package", "control plane",
              {app, skills, state, rec("request", "struct SidebarInstallSkillPackageRequest")}),
    async_row("sidebar_install_mcp_server", "control plane", {app, state, rec("request", "struct McpInstallRequest")}),
    async_row("sidebar_refresh_mcp_servers", "control plane", {app, state}),
    async_row("sidebar_set_mcp_server_enabled", "control plane", {app, state, req("name"), req("enabled", flag)}),
    async_row("sidebar_fetch_mcp_server_name", "control plane", {req("url"), opt("bearerToken")}),
    async_row("sidebar_refresh_credential_provider_mcp_servers", "control plane", {app, state}),
    // Hub skills and shared resources.
    sync_row("stage_shared_skill_package", "hub skills", {rec("request", "struct StageSharedSkillPackageRequest")}),
    async_row("toggle_hub_skill", "hub skills", {skills, req("skillName"), req("enabled", flag)}),
    async_row("prepare_shared_resource_upload_file", "hub skills",
              {rec("request", "struct PrepareSharedResourceUploadFileRequest")}),
    async_row("install_hub_skill", "hub skills", {app, skills, req("skillId")}),
    async_row("delete_hub_skill", "hub skills", {app, skills, state, req("skillName")}),
    // Skill management.
    sync_row("skill_list", "skills", {skills, state}),
    sync_row("skill_info", "skills", {skills, req("name")}),
    sync_row("skill_load", "skills", {skills, state, req("sessionId"), req("name")}),
    sync_row("skill_focus", "skills", {skills, state, req("sessionId"), opt("name")}),
    sync_row("skill_set_enabled", "skills", {skills, state, req("name"), req("enabled", flag)}),
    sync_row("skill_modify", "skills", {skills, state, req("name"), rec("patch", "struct SkillMetadataPatch")}),
    sync_row("skill_delete", "skills", {skills, state, req("name")}),
    sync_row("skill_export", "skills", {skills, req("name")}),
    // Skill packages.
    sync_row("skill_preview_package", "skill packages", {skills, req("packagePath"), opt("targetName")}),
    sync_row("skill_repair_package", "skill packages",
             {skills, rec("request", "struct SidebarRepairSkillPackageRequest")}),
    // Skill files.
    sync_row("skill_files", "skill files", {skills, req("name")}),
    sync_row("skill_read", "skill files", {skills, req("name"), req("relativePath")}),
    sync_row("skill_open_file", "skill files", {skills, req("name"), req("relativePath")}),
    // Chat requests.
    async_row("start_chat", "chat requests", {app, state, rec("request", "struct ChatRequest")}),
    async_row("submit_ask_response", "chat requests",
              {state, req("toolCallId"), rec("result", "enum AskResult"), opt("requestId")}),
    async_row("submit_approval_response", "chat requests",
              {state, req("toolCallId"), req("approved", flag), opt("rememberForSession", flag), opt("requestId"),
               opt("approvalId")}),
};

}  // namespace catalogue_params

// Returns a view into this row's own array, so it must not outlive the row. For rows of the table
// that is no limit; for a temporary copy of a row it is.
std::span<const CommandParam> CatalogueRow::params() const {
  // Counts the slots up to the first empty key. `stop_chat` declares two parameters, so the count
  // stops at 2. The size test comes first in the loop because a completely filled row has no empty
  // slot to stop at, and reading one further would leave the array.
  std::size_t count = 0;
  while (count < declared.size() && !declared[count].key.empty()) ++count;
  return std::span<const CommandParam>(declared.data(), count);
}

// Finds the first argument that the page itself must send, and gives a pointer into the row, or
// null when there is none.
const CommandParam* CatalogueRow::first_required_argument() const {
  for (const CommandParam& param : params()) {
    // Injected parameters are passed over even though they may come first: `open_document_preview`
    // lists three of them before `path`, and `path` is the result.
    if (!is_injected(param.kind) && param.required) return &param;
  }
  // Reached by commands without parameters, such as `get_usage_quota`, and by those whose
  // arguments are optional, such as `list_session_output_files`.
  return nullptr;
}

std::span<const CatalogueRow> command_catalogue() { return catalogue_params::kRows; }

// Searches from the top and compares whole names, with case. An unknown name gives null, which
// callers must test before using the row.
const CatalogueRow* find_catalogue_row(std::string_view name) {
  for (const CatalogueRow& row : command_catalogue()) {
    // The loop variable is a reference, so this is the address of the table's row and not of a
    // copy that ends with the loop.
    if (row.name == name) return &row;
  }
  return nullptr;
}

namespace {

// Reads the argument as T purely to learn whether that works. The value goes out of scope at once,
// so a command that needs it has to read it again from `args`.
template <class T>
Status take_typed_argument(const CommandArgs& args, const CommandParam& param) {
  // Required and optional arguments go through different readers, and each result is checked in
  // its own branch. What counts as missing is thus left to the reader and not decided here.
  if (param.required) {
    auto value = args.required<T>(param.key);
    if (!value) return fail(std::move(value.error()));
  } else {
    auto value = args.optional<T>(param.key);
    if (!value) return fail(std::move(value.error()));
  }
  return {};
}

// Checks that a managed state of type T can be had under the parameter's key. Whatever was found
// is released again on return; nothing is kept for the command.
template <class T>
Status take_injected_state(const CommandArgs& args, const CommandParam& param) {
  auto found = args.state<T>(param.key);
  if (!found) return fail(std::move(found.error()));
  return {};
}

// Translates a parameter's kind into the C++ type to read. This switch is the one place that ties
// the two together, so a new kind needs a case here as well as a name in the table.
Status take_one_parameter(const CommandArgs& args, const CommandParam& param) {
  switch (param.kind) {
    // There is nothing to look up for the application handle, so this kind always passes.
    case ParamKind::app: return {};
    case ParamKind::chat_state: return take_injected_state<ChatManager>(args, param);
    // Uses the same key as the chat manager in the table, but asks for another type.
    case ParamKind::deep_link_state: return take_injected_state<PendingDeepLinkUrls>(args, param);
    case ParamKind::skill_service: return take_injected_state<SkillService>(args, param);
    case ParamKind::preview_state: return take_injected_state<DocumentPreviewState>(args, param);
    case ParamKind::oauth_state: return take_injected_state<OAuthLoopbackState>(args, param);
    case ParamKind::scheduler_runtime: return take_injected_state<SchedulerRuntimeState>(args, param);
    case ParamKind::text: return take_typed_argument<std::string>(args, param);
    case ParamKind::flag: return take_typed_argument<bool>(args, param);
    // Numbers are read as unsigned 64-bit integers, so that is the type a command should use when
    // it reads the value itself, as with `ttlMinutes`.
    case ParamKind::number: return take_typed_argument<std::uint64_t>(args, param);
    case ParamKind::text_list: return take_typed_argument<std::vector<std::string>>(args, param);
    // The row's type description goes along with the key, for example "struct ChatRequest" for the
    // `request` of `start_chat`.
    case ParamKind::record: return args.object_argument(param.key, param.required, param.record);
    // A free-form object has no named type in its row, so a general description is passed instead.
    // `properties` and `fields` of the event commands take this path.
    case ParamKind::object: return args.object_argument(param.key, param.required, "a map");
    // Requires a list but takes its elements as plain JSON. The element type named in the row,
    // such as "struct PastedImageInput", is not used in this check, so reading the elements as
    // that type is up to the command.
    case ParamKind::record_list: {
      if (param.required) {
        auto list = args.required<std::vector<Json>>(param.key);
        if (!list) return fail(std::move(list.error()));
      } else {
        auto list = args.optional<std::vector<Json>>(param.key);
        if (!list) return fail(std::move(list.error()));
      }
      return {};
    }
    // Reads the argument as JSON of whatever shape, which leaves its meaning to the command.
    case ParamKind::value: return take_typed_argument<Json>(args, param);
  }
  // The switch has no default, which lets the compiler warn about a kind without a case. This
  // return covers a value outside the enumerators and accepts it.
  return {};
}

}  // namespace

// Succeeds at once for a row without parameters. Arguments that the row does not declare are not
// looked at, so extra ones cause no error here.
Status take_declared_arguments(const CatalogueRow& row, const CommandArgs& args) {
  for (const CommandParam& param : row.params()) {
    // Stops at the first failure. For `scheduler_run_now`, which lists `taskId` before `runtime`,
    // a missing task id is reported even when the runtime state is missing too; for `skill_info`
    // the service comes first.
    if (Status taken = take_one_parameter(args, param); !taken) return taken;
  }
  return {};
}

// Puts a fixed marker in front of the sentence, so the case can be recognised by the start of the
// text. For `skill_list` it reads "COMMAND_NOT_AVAILABLE: skill_list is not available yet".
std::string command_not_available_text(std::string_view name) {
  // The name is turned into a string first, because a string literal and a string_view cannot be
  // joined with + directly.
  return "COMMAND_NOT_AVAILABLE: " + std::string(name) + " is not available yet";
}

}  // namespace halvet::commands
