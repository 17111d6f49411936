/*
 * Carries out one runtime tool call for a session: it reads the arguments, resolves the session
 * folder and interpreter version, and hands the action to a helper that calls the runtime manager
 * in order. Actions that change something pass through a shared approval step, and a refusal comes
 * back as an ordinary result rather than an error. The facts gathered up front travel in one call
 * record, whose installed flag the rebuild action replaces before it reuses the sync path. After
 * approval a helper checks for cancellation, does the work, and then stores the user's trust
 * preference.
 */
#include "tools/runtime/tool_runtime.h"

#include "infra/cancel.h"
#include "infra/json_records.h"
#include "infra/text.h"
#include "infra/version.h"
#include "tools/approval/tool_mutation.h"
#include "tools/approval/tool_runtime_policy.h"
#include "tools/tool_session.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUnknownRuntimeAction =
    "Unknown runtime action. Use 'status', 'ensure_bootstrap', 'ensure_python', 'ensure_workspace_env', 'plan_sync', "
    "'apply_sync', 'freeze', or 'rebuild'";
constexpr std::string_view kRebuildUnavailable =
    "RUNTIME_REBUILD_UNAVAILABLE: no manifest found for the current session runtime";

// Everything one call fixes before the action runs.
struct RuntimeToolCall {
  // The context and the manager are references, so the record must not outlive the
  // execute_runtime_tool call that fills it.
  const RuntimeCallContext& context;
  RuntimeManager& manager;
  std::stop_token stop;
  fs::path workspace;
  std::string workspace_text;
  std::string python_version;
  bool installed = false;
  // Kept as an unopened Result: a missing resource folder does not end the call by itself, so
  // status and freeze, which do not take it, are unaffected, and the other operations receive the
  // error as an argument.
  Result<fs::path> resources;
};

Status check_working_location(const RuntimeToolCall& call, std::string_view title) {
  return ensure_session_working_location(call.context.sessions, call.context.session_id.value_or(std::string()),
                                         call.context.request_id, call.context.tool_call_id, title);
}

Status check_stop(const RuntimeToolCall& call) {
  if (call.stop.stop_requested()) return fail(std::string(kRequestCancelled));
  return ok();
}

// The approval step of the changing actions: the question and proposal, the plan's
// selection (apply_sync and rebuild; its failure ends the call before anyone is asked),
// the session grant and the gate. Gives the rejection result when the user refused.
Result<RuntimeGateOutcome> approve_change(RuntimeToolCall& call, const RuntimeChange& change,
                                          const WorkspaceSyncPlan* plan, Json& proposal) {
  // The proposal goes back through the out parameter as well as into the request, because run_sync
  // puts it in the applied result after the gate has passed.
  auto [question, built] = runtime_change_question(change, call.manager);
  proposal = std::move(built);
  if (plan) {
    // Run for its errors alone: the chosen value is dropped, and a selection that cannot be made
    // stops the call before a question appears. The ensure actions pass a null plan and skip this.
    if (auto selected = select_workspace_runtime_env(*plan, call.manager); !selected) {
      return fail(std::move(selected.error()));
    }
  }
  // Empty when a dependency is nonstandard; the request then carries no key, and the gate looks
  // for no remembered answer and attaches no grant to the question.
  const std::optional<ApprovalRememberOption> grant =
      runtime_session_grant(call.workspace, change.python_version, change.dependencies);
  RuntimeApprovalRequest request{.title = std::move(question),
                                 .proposal = proposal,
                                 .app = call.context.app,
                                 .chat_manager = call.context.chat_manager,
                                 .session_id = call.context.session_id,
                                 .workspace_path = call.workspace,
                                 .request_id = call.context.request_id,
                                 .approval_key = call.context.tool_call_id,
                                 .tool_name = "runtime",
                                 .action = change.action,
                                 .dependencies = change.dependencies,
                                 .managed_python_installed = change.installed,
                                 .remembered_approval_key =
                                     grant ? std::optional<std::string>(grant->key) : std::nullopt};
  return approve_runtime_change(request, call.stop, call.manager);
}

// Takes version and installed flag from the call, so work on another version has to adjust both:
// run_rebuild sets the flag and run_sync the version.
RuntimeChange change_of(const RuntimeToolCall& call, std::string action, std::vector<std::string> dependencies = {}) {
  return RuntimeChange{.action = std::move(action),
                       .workspace = call.workspace,
                       .python_version = call.python_version,
                       .dependencies = std::move(dependencies),
                       .installed = call.installed};
}

// ensure_bootstrap, ensure_python and ensure_workspace_env: the working location, the gate,
// then as many of bootstrap, interpreter install and environment as the action takes.
Result<Json> run_ensure(RuntimeToolCall& call, std::string_view action, std::string_view title, int steps) {
  if (Status ready = check_working_location(call, title); !ready) return fail(std::move(ready.error()));
  Json proposal;
  auto gate = approve_change(call, change_of(call, std::string(action)), nullptr, proposal);
  if (!gate) return fail(std::move(gate.error()));
  // Three outcomes are told apart: a failed Result is an error, a filled optional is the refusal
  // object returned as a success value, and an empty optional lets the work begin.
  if (*gate) return std::move(**gate);
  // The gate tests the stop token only after asking the user, so a call let through by a grant or
  // by the trust rules gets its check here, before anything is installed.
  if (Status s = check_stop(call); !s) return fail(std::move(s.error()));

  auto bootstrap = call.manager.ensure_runtime_bootstrap(call.resources);
  if (!bootstrap) return fail(std::move(bootstrap.error()));
  Json result = Json::object();
  // The steps add up: 1 is the bootstrap alone, 2 adds the interpreter, 3 adds the environment. An
  // error in a later step returns at once and leaves the earlier ones in place.
  if (steps >= 2) {
    auto python = call.manager.install_managed_python(call.resources, call.python_version, call.stop);
    if (!python) return fail(std::move(python.error()));
    result["bootstrap"] = uv_bootstrap_status_json(*bootstrap);
    result["managed_python"] = managed_python_install_json(*python);
  }
  if (steps >= 3) {
    auto env = call.manager.workspace_ensure_env(call.resources, call.workspace_text, call.python_version, call.stop);
    if (!env) return fail(std::move(env.error()));
    result["workspace_env"] = workspace_env_json(*env);
  }
  // Reached only when each requested step succeeded. The empty list has no nonstandard entry, so
  // the preference can be set here whatever the action.
  if (Status trusted = remember_managed_runtime_trust({}); !trusted) return fail(std::move(trusted.error()));
  if (steps == 1) return uv_bootstrap_status_json(*bootstrap);
  return result;
}

Json sync_result(std::string_view status, std::string_view action, Json proposal, const WorkspaceSyncPlan& plan) {
  return Json{{"success", true},
              {"status", status},
              {"action", action},
              {"proposal", std::move(proposal)},
              {"plan", runtime_sync_plan_json(plan)}};
}

// Plans without a gate or a working-location check, as workspace_apply_sync is not called. The
// proposal is labelled apply_sync because it describes the change that such a call would make,
// whereas the result itself says plan_sync.
Result<Json> run_plan_sync(RuntimeToolCall& call, const RuntimeToolArgs& args) {
  const std::vector<std::string> combined = normalize_dependency_list(args.dependencies, args.skill_dependencies);
  Json proposal = runtime_change_proposal(change_of(call, "apply_sync", combined), call.manager);
  auto plan = call.manager.plan_workspace_sync(args.dependencies, args.skill_dependencies, call.resources,
                                               call.workspace_text, call.python_version, call.stop);
  if (!plan) return fail(std::move(plan.error()));
  return sync_result("planned", "plan_sync", std::move(proposal), *plan);
}

// apply_sync and rebuild: the plan before the question, the gate, the sync, the trust.
Result<Json> run_sync(RuntimeToolCall& call, std::string_view action, std::string_view version,
                      const std::vector<std::string>& direct, const std::vector<std::string>& skill) {
  const std::vector<std::string> combined = normalize_dependency_list(direct, skill);
  // Both lists go to the manager separately; the merged list serves the question, the grant key
  // and the trust decision. Planning first means that dependencies that cannot be planned do not
  // reach the user.
  auto plan = call.manager.plan_workspace_sync(direct, skill, call.resources, call.workspace_text, version, call.stop);
  if (!plan) return fail(std::move(plan.error()));
  RuntimeChange change = change_of(call, std::string(action), combined);
  change.python_version = std::string(version);
  Json proposal;
  auto gate = approve_change(call, change, &*plan, proposal);
  if (!gate) return fail(std::move(gate.error()));
  if (*gate) return std::move(**gate);
  if (Status s = check_stop(call); !s) return fail(std::move(s.error()));
  // The sync is given the same inputs as the plan, not the plan itself, so the result pairs the
  // plan made before approval with a receipt from a separate operation.
  auto receipt = call.manager.workspace_apply_sync(direct, skill, call.resources, call.workspace_text, version, call.stop);
  if (!receipt) return fail(std::move(receipt.error()));
  if (Status trusted = remember_managed_runtime_trust(combined); !trusted) return fail(std::move(trusted.error()));
  Json result = sync_result("applied", action, std::move(proposal), *plan);
  result["receipt"] = workspace_sync_receipt_json(*receipt);
  return result;
}

// Repeats a sync from the recorded manifest: its two dependency lists and version replace the
// call's arguments, and dependencies sent with a rebuild are ignored.
Result<Json> run_rebuild(RuntimeToolCall& call) {
  if (Status ready = check_working_location(call, "Rebuild the current session Python environment"); !ready) {
    return fail(std::move(ready.error()));
  }
  auto status = call.manager.workspace_runtime_status(call.workspace_text);
  if (!status) return fail(std::move(status.error()));
  const Json* member = json_member(*status, "manifest");
  std::optional<WorkspaceRuntimeManifest> manifest =
      member ? WorkspaceRuntimeManifest::from_value(*member) : std::nullopt;
  if (!manifest) return fail(std::string(kRebuildUnavailable));
  // The manifest's version decides the installed flag the question shows. A manifest that
  // recorded another version was built with the managed one all the same, and is rebuilt
  // (and recorded) as what it is.
  const std::string version = check_managed_python_version(manifest->python_version)
                                  ? manifest->python_version
                                  : std::string(kManagedPythonVersion);
  auto installed = find_managed_python(version, call.manager);
  if (!installed) return fail(std::move(installed.error()));
  // Must be set before run_sync: execute_runtime_tool looked up the requested version, and
  // change_of copies this flag into the change that the gate reads.
  call.installed = *installed;
  return run_sync(call, "rebuild", version, manifest->direct_dependencies, manifest->skill_dependencies);
}

}  // namespace

Result<RuntimeToolArgs> RuntimeToolArgs::from_json(const Json& value) {
  RuntimeToolArgs args;
  JsonObjectReader in(value, "struct RuntimeToolArgs", kPositional);
  in.required("action", args.action)
      .optional("dependencies", args.dependencies)
      .optional("skill_dependencies", args.skill_dependencies)
      .optional("python_version", args.python_version);
  return in.finish(std::move(args));
}

Result<Json> execute_runtime_tool(const Json& arguments, const RuntimeCallContext& context, std::stop_token stop,
                                  RuntimeManager& manager) {
  auto args = RuntimeToolArgs::from_json(arguments);
  if (!args) return fail("RUNTIME_ARGS_SCHEMA_ERROR: " + args.error());
  // Environments are built with the managed version only: another one fails before anyone
  // is asked or anything is written.
  if (args->action == "plan_sync" || args->action == "apply_sync" || args->action == "rebuild" ||
      args->action == "ensure_workspace_env") {
    // A rebuild's own argument is tested too, although the version it builds with comes from the
    // manifest; leaving the argument out selects the managed version.
    if (Status available = check_managed_python_version(resolve_python_version(args->python_version)); !available)
      return fail(std::move(available.error()));
  }
  auto workspace = resolve_tool_session_workspace(context.sessions, context.session_id);
  if (!workspace) return fail(std::move(workspace.error()));
  RuntimeToolCall call{.context = context,
                       .manager = manager,
                       .stop = stop,
                       .workspace = *workspace,
                       .workspace_text = path_to_string_lossy(*workspace),
                       .python_version = resolve_python_version(args->python_version),
                       .installed = false,
                       .resources = runtime_resource_dir(context)};
  // Runs for each action, status included, so a failing lookup ends the call before dispatch; an
  // absent interpreter is no failure and just leaves the flag false.
  auto installed = find_managed_python(call.python_version, manager);
  if (!installed) return fail(std::move(installed.error()));
  call.installed = *installed;

  const std::string& action = args->action;
  if (action == "status") {
    auto status = manager.probe_runtime_status(call.workspace_text);
    if (!status) return fail(std::move(status.error()));
    return Json(status->to_json());
  }
  if (action == "freeze") return manager.workspace_runtime_status(call.workspace_text);
  if (action == "ensure_bootstrap") {
    return run_ensure(call, action, "Prepare the current session Python environment", 1);
  }
  if (action == "ensure_python") return run_ensure(call, action, "Install Python for the current session", 2);
  if (action == "ensure_workspace_env") {
    if (auto invalid = ensure_workspace_env_args_error(args->dependencies, args->skill_dependencies)) {
      return fail(std::move(*invalid));
    }
    return run_ensure(call, action, "Create the managed environment for the current session", 3);
  }
  if (action == "plan_sync") return run_plan_sync(call, *args);
  if (action == "apply_sync") {
    if (Status ready = check_working_location(call, "Install or update Python dependencies for the current session");
        !ready) {
      return fail(std::move(ready.error()));
    }
    return run_sync(call, "apply_sync", call.python_version, args->dependencies, args->skill_dependencies);
  }
  if (action == "rebuild") return run_rebuild(call);
  return fail(std::string(kUnknownRuntimeAction));
}

// Missing arguments become an empty object, which then fails on the required action. With no
// resource folder set, runtime_resource_dir falls back to the app's folder, or to an error when
// there is no app.
ToolOutcome run_runtime_route(const ToolHandlerCall& call, std::stop_token stop) {
  RuntimeCallContext context{.app = call.app,
                             .chat_manager = call.chat_manager,
                             .sessions = call.sessions,
                             .session_id = call.session_id,
                             .request_id = call.request_id.value_or(std::string()),
                             .tool_call_id = call.tool_call_id.value_or(std::string()),
                             .resource_dir = std::nullopt};
  return execute_runtime_tool(call.arguments.value_or(Json::object()), context, std::move(stop));
}

}  // namespace halvet
