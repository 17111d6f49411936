#include "tools/skills/skills_tool.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "infra/text.h"
#include "skills/skill_names.h"
#include "tools/skills/skill_action_routes.h"
#include "tools/skills/skill_resources.h"
#include "tools/skills/skills_authoring_actions.h"
#include "tools/skills/skills_history_action.h"
#include "tools/skills/skills_load.h"
#include "tools/approval/tool_mutation.h"

namespace halvet {

namespace {

constexpr std::string_view kInvalidSkillName = "INVALID_SKILL_NAME: use lowercase letters, numbers, '-' or '_'";

std::string unknown_action_text(std::string_view action) {
  return concat("Unknown action: ", action,
                ". Use 'list', 'load', 'read_resource', 'materialize_resource', 'run_script', 'export', 'create', "
                "'update', 'preview_install', 'repair_package', 'install', 'disable', 'enable', 'delete', 'history', "
                "or 'restore'");
}

std::string name_required(std::string_view action) { return concat("Skill name required for ", action, " action"); }

// The working-location labels of the actions that write to the session folder first.
std::optional<std::string_view> working_location_label(std::string_view action) {
  if (action == "create") return "Create user skill";
  if (action == "update") return "Update user skill";
  if (action == "enable") return "Enable user skill";
  if (action == "disable") return "Disable user skill";
  if (action == "delete") return "Delete user skill";
  if (action == "restore") return "Restore user skill";
  return std::nullopt;
}

// The tool's own checks of `action`, in the action table's order; nothing when they pass.
Status check_action_fields(const SkillsArgs& args, const SkillsToolContext& context) {
  const std::string& action = args.action;
  if (std::optional<std::string_view> label = working_location_label(action)) {
    if (Status ready = ensure_session_working_location(context.sessions, context.session_id, context.request_id,
                                                       context.tool_call_id, *label);
        !ready)
      return ready;
  }
  static constexpr std::string_view kNamed[] = {"load",   "run_script", "export",  "create", "update",
                                                "disable", "enable",    "delete", "history", "restore"};
  if (std::find(std::begin(kNamed), std::end(kNamed), action) != std::end(kNamed) && !args.name)
    return fail(name_required(action));
  if ((action == "create" || action == "update" || action == "export") && !is_valid_skill_name(*args.name))
    return fail(std::string(kInvalidSkillName));
  if (action == "read_resource" && !non_empty_trimmed(args.resource_id))
    return fail("resource_id required for read_resource action");
  if (action == "materialize_resource") {
    if (!non_empty_trimmed(args.resource_id)) return fail("resource_id required for materialize_resource action");
    if (!non_empty_trimmed(args.dest_ref)) return fail("dest_ref required for materialize_resource action");
  }
  if (action == "repair_package" && !args.package_ref) return fail("package_ref is required for repair_package");
  return ok();
}

const SkillsActionHandler& routed_handler(const SkillsActionRoutes& routes, std::string_view action) {
  if (action == "run_script") return routes.run_script;
  if (action == "create") return routes.create;
  if (action == "update") return routes.update;
  if (action == "history") return routes.history;
  if (action == "restore") return routes.restore;
  if (action == "preview_install") return routes.preview_install;
  if (action == "install") return routes.install;
  if (action == "enable") return routes.enable;
  if (action == "disable") return routes.disable;
  if (action == "delete") return routes.remove;
  if (action == "export") return routes.export_skill;
  return routes.repair;
}

}  // namespace

std::string skills_action_not_available(std::string_view action) {
  return concat(kSkillsActionNotAvailable, action, " is not available yet");
}

SkillsActionRoutes::SkillsActionRoutes()
    : run_script(run_skills_run_script_action),
      create(run_skills_mutation_action),
      update(run_skills_mutation_action),
      history([](const SkillsActionCall& call) { return run_skills_history_action(call.manager, *call.args.name); }),
      restore(run_skills_restore_action),
      preview_install(skill_package_route("preview_install")),
      install(skill_package_route("install")),
      enable(skill_package_route("enable")),
      disable(skill_package_route("disable")),
      remove(skill_package_route("delete")),
      export_skill(skill_package_route("export")),
      repair(skill_package_route("repair_package")) {}

const std::vector<std::string_view>& skills_action_names() {
  static const std::vector<std::string_view> names{
      "list",    "load",           "read_resource", "materialize_resource", "run_script", "export",
      "create",  "update",         "preview_install", "repair_package",     "install",    "disable",
      "enable",  "delete",         "history",       "restore"};
  return names;
}

Result<Json> execute_skills_tool(const Json& arguments, const SkillsToolContext& context, std::stop_token stop) {
  // 1-2. Normalised, then read strictly; both failures are returned as they stand.
  Result<NormalizedSkillsArgs> normalized = normalize_skills_args(arguments);
  if (!normalized) return fail(std::move(normalized.error()));
  Result<SkillsArgs> args = SkillsArgs::from_json(normalized->args);
  if (!args) return fail(std::move(args.error()));

  // 3-4. A fresh manager and scan for every call, before the action is examined.
  Result<SkillManager> manager = context.open_manager ? context.open_manager() : Result<SkillManager>(new_skill_manager());
  if (!manager) return fail(concat("Failed to initialize SkillManager: ", manager.error()));
  const std::map<std::string, SkillRecord> scanned = scan_skills(*manager);

  // 5. Exact, case-sensitive dispatch.
  const std::vector<std::string_view>& names = skills_action_names();
  if (std::find(names.begin(), names.end(), args->action) == names.end()) return fail(unknown_action_text(args->action));
  if (Status checked = check_action_fields(*args, context); !checked) return fail(std::move(checked.error()));

  LiveSessionRuntime& runtime = *context.session_runtime;
  const std::string& action = args->action;
  if (action == "list") return list_skills_for_tool(*manager, visible_skill_index(scanned), runtime);
  if (action == "load") return load_skill(*manager, context.sessions, context.session_id, runtime, *args->name);
  if (action == "read_resource") {
    Result<OrderedJson> read = read_skill_resource(*manager, runtime, *non_empty_trimmed(args->resource_id));
    if (!read) return fail(std::move(read.error()));
    return Json::parse(to_json_text(*read));
  }
  if (action == "materialize_resource") {
    Result<OrderedJson> copied = materialize_skill_resource(*manager, runtime, *non_empty_trimmed(args->resource_id),
                                                            *non_empty_trimmed(args->dest_ref));
    if (!copied) return fail(std::move(copied.error()));
    return Json::parse(to_json_text(*copied));
  }
  static const SkillsActionRoutes own_routes;
  const SkillsActionHandler& handler = routed_handler(context.routes ? *context.routes : own_routes, action);
  if (!handler) return fail(skills_action_not_available(action));
  return handler(SkillsActionCall{context, *manager, scanned, *args, normalized->args, normalized->notes, stop});
}

Result<Json> run_skills_route(const ToolHandlerCall& call, std::stop_token stop) {
  if (call.session_runtime == nullptr) return fail("TOOL_NOT_AVAILABLE: skills needs a session");
  SkillsToolContext context{.app = call.app,
                            .chat_manager = call.chat_manager,
                            .sessions = call.sessions,
                            .session_id = call.session_id.value_or(std::string()),
                            .session_runtime = call.session_runtime,
                            .request_id = call.request_id.value_or(std::string()),
                            .tool_call_id = call.tool_call_id.value_or(std::string()),
                            .step = call.step.value_or(1)};
  return execute_skills_tool(call.arguments.value_or(Json(nullptr)), context, stop);
}

Result<Json> normalize_skills_args_object(const Json& arguments) {
  Result<NormalizedSkillsArgs> normalized = normalize_skills_args(arguments);
  if (!normalized) return fail(std::move(normalized.error()));
  return std::move(normalized->args);
}

}  // namespace halvet
