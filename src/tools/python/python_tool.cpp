#include "tools/python/python_tool.h"

#include "infra/cancel.h"
#include "infra/text.h"
#include "runtime/app_paths.h"
#include "skills/skill_roots.h"
#include "skills/skill_store.h"
#include "tools/python/python_args.h"
#include "tools/python/run_flow.h"
#include "tools/approval/tool_mutation.h"
#include "tools/approval/tool_runtime_policy.h"
#include "tools/python/python_process.h"
#include "tools/tool_session.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUnknownPythonAction = "Unknown action. Use 'probe', 'ensure', or 'run'";
constexpr std::string_view kEnsureMessage = "Managed Halvet runtime is available through approval-first bootstrap.";
constexpr std::string_view kEnsureTitle = "Prepare Python environment and install dependencies";
constexpr std::string_view kEnsureChange = "ensure_workspace_env";

// What the intake settled for the action.
struct PythonIntake {
  const PythonToolCall& call;
  RuntimeManager& manager;
  std::stop_token stop;
  PythonArgs args;
  fs::path workspace;
  std::string python_version;
  bool managed_python_installed = false;
};

RuntimeChange ensure_change(const PythonIntake& in) {
  return RuntimeChange{.action = std::string(kEnsureChange),
                       .workspace = in.workspace,
                       .python_version = in.python_version,
                       .dependencies = {},
                       .installed = in.managed_python_installed};
}

Result<Json> ensure_proposal(const PythonIntake& in) {
  auto probe = probe_python_version(in.workspace, in.manager);
  if (!probe) return fail(std::move(probe.error()));
  return Json{{"installed", false},
              {"status", "proposal_required"},
              {"action", "ensure"},
              {"proposal", runtime_change_proposal(ensure_change(in), in.manager)},
              {"runtime_status", std::move(*probe)},
              {"message", kEnsureMessage}};
}

Result<Json> ensure_install(PythonIntake& in) {
  const RuntimeCallContext& context = in.call.context;
  if (Status ready = ensure_session_working_location(context.sessions, context.session_id.value_or(std::string()),
                                                     context.request_id, context.tool_call_id, kEnsureTitle);
      !ready) {
    return fail(std::move(ready.error()));
  }
  auto installed = find_managed_python(in.python_version, in.manager);
  if (!installed) return fail(std::move(installed.error()));
  in.managed_python_installed = *installed;

  auto [question, proposal] = runtime_change_question(ensure_change(in), in.manager);
  const std::optional<ApprovalRememberOption> grant = runtime_session_grant(in.workspace, in.python_version, {});
  RuntimeApprovalRequest request{.title = std::move(question),
                                 .proposal = std::move(proposal),
                                 .app = context.app,
                                 .chat_manager = context.chat_manager,
                                 .session_id = context.session_id,
                                 .workspace_path = in.workspace,
                                 .request_id = context.request_id,
                                 .approval_key = context.tool_call_id,
                                 .tool_name = "python",
                                 .action = "ensure",
                                 .dependencies = {},
                                 .managed_python_installed = in.managed_python_installed,
                                 .remembered_approval_key = grant ? std::optional<std::string>(grant->key) : std::nullopt};
  auto gate = approve_runtime_change(request, in.stop, in.manager);
  if (!gate) return fail(std::move(gate.error()));
  if (*gate) return std::move(**gate);
  if (in.stop.stop_requested()) return fail(std::string(kRequestCancelled));

  const Result<fs::path> resources = runtime_resource_dir(context);
  auto bootstrap = in.manager.ensure_runtime_bootstrap(resources);
  if (!bootstrap) return fail(std::move(bootstrap.error()));
  auto python = in.manager.install_managed_python(resources, in.python_version, in.stop);
  if (!python) return fail(std::move(python.error()));
  auto env = in.manager.workspace_ensure_env(resources, path_to_string_lossy(in.workspace), in.python_version, in.stop);
  if (!env) return fail(std::move(env.error()));
  if (Status trusted = remember_managed_runtime_trust({}); !trusted) return fail(std::move(trusted.error()));
  return Json{{"success", true},
              {"status", env->status},
              {"action", "ensure"},
              {"bootstrap", uv_bootstrap_status_json(*bootstrap)},
              {"managed_python", managed_python_install_json(*python)},
              {"workspace_env", workspace_env_json(*env)}};
}

}  // namespace

Result<Json> execute_python_tool(const Json& arguments, const PythonToolCall& call, std::stop_token stop,
                                 RuntimeManager& manager) {
  if (Status keys = check_internal_env_keys(call.extra_env); !keys) return fail(std::move(keys.error()));
  auto args = parse_python_args(arguments);
  if (!args) return fail("PYTHON_ARGS_SCHEMA_ERROR: " + args.error());
  auto workspace = resolve_tool_session_workspace(call.context.sessions, call.context.session_id);
  if (!workspace) return fail(std::move(workspace.error()));
  PythonIntake in{.call = call,
                  .manager = manager,
                  .stop = stop,
                  .args = std::move(*args),
                  .workspace = std::move(*workspace),
                  .python_version = resolve_python_version(std::nullopt)};
  auto installed = find_managed_python(in.python_version, manager);
  if (!installed) return fail(std::move(installed.error()));
  in.managed_python_installed = *installed;

  const std::string& action = in.args.action;
  if (action == "probe") return probe_python_version(in.workspace, manager);
  if (action == "ensure") {
    if (in.args.auto_install == true) return ensure_install(in);
    return ensure_proposal(in);
  }
  if (action == "run") {
    return run_python_action(PythonRunInput{.call = call,
                                            .manager = manager,
                                            .stop = stop,
                                            .raw_arguments = arguments,
                                            .args = in.args,
                                            .workspace = in.workspace});
  }
  return fail(std::string(kUnknownPythonAction));
}

ToolOutcome run_python_route(const ToolHandlerCall& call, std::stop_token stop) {
  return python_route_over(managed_runtime_manager())(call, std::move(stop));
}

ToolHandler python_route_over(RuntimeManager& manager) {
  return [&manager](const ToolHandlerCall& call, std::stop_token stop) -> ToolOutcome {
    PythonToolCall python{.context = {.app = call.app,
                                      .chat_manager = call.chat_manager,
                                      .sessions = call.sessions,
                                      .session_id = call.session_id,
                                      .request_id = call.request_id.value_or(std::string()),
                                      .tool_call_id = call.tool_call_id.value_or(std::string()),
                                      .resource_dir = std::nullopt},
                          .session_runtime = call.session_runtime};
    return execute_python_tool(call.arguments.value_or(Json::object()), python, std::move(stop), manager);
  };
}

Result<Json> run_skill_python_script(const Json& request, const SkillPythonRunContext& context,
                                     LiveSessionRuntime& runtime, std::stop_token stop) {
  auto manifest = load_skill_manifest(context.skill_dir, context.skill);
  if (!manifest) return fail(std::move(manifest.error()));
  // The scan's entry tells an official skill (whose scripts are trusted) from a user's.
  SkillRecord entry{.name = context.skill, .dir = context.skill_dir};
  const std::map<std::string, SkillRecord> skills = scan_skills(new_skill_manager());
  if (auto found = skills.find(context.skill); found != skills.end()) {
    entry = found->second;
    entry.dir = context.skill_dir;
  }
  SkillScriptContext skill{.skill_name = context.skill,
                           .entry = std::move(entry),
                           .workspace_dir = context.workspace_dir,
                           .manifest = std::move(*manifest)};
  PythonToolCall python{
      .context = {.app = context.app,
                  .chat_manager = context.chat_manager,
                  .sessions = context.sessions,
                  .session_id = runtime.session_id.empty() ? std::nullopt : std::optional<std::string>(runtime.session_id),
                  .request_id = runtime.running_request_id.value_or(std::string()),
                  .tool_call_id = context.invocation_key},
      .session_runtime = &runtime,
      .skill = &skill,
      .extra_env = context.env};
  return execute_python_tool(request, python, std::move(stop));
}

}  // namespace halvet
