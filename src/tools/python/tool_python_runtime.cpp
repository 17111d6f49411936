/*
 * Picks or prepares the Python interpreter for one run and hands back either a ready runtime or
 * the rejection to pass on. A named skill with a manifest is first reduced to one SkillRun, then
 * takes the isolated or the workspace path; other calls take the default path. Each path first
 * looks for a runtime that already serves and returns it without asking. Otherwise it builds a
 * proposal, goes through approve_run_change, and only then calls the manager's sync or install
 * functions and remember_managed_runtime_trust. No state is kept here between calls; what lasts
 * sits behind the RuntimeManager reference passed from function to function.
 */
#include "tools/python/tool_python_runtime.h"

#include "infra/cancel.h"
#include "infra/text.h"
#include "infra/version.h"
#include "tools/approval/tool_runtime_policy.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

// Filled once per call by prepare_session_python_runtime and only read after that. The status
// check, plan, proposal and sync all take the version and dependency list from here, so the set
// put to the user is the set handed to the sync.
struct SkillRun {
  std::string skill;
  std::string version;
  std::vector<std::string> dependencies;  // trimmed, blanks dropped, order and repeats kept
  Json manifest;
  // Only feeds the approval request; neither skill path skips a step because of it.
  bool installed = false;
};

// The gate with the run's question, key and proposal; none when approved, else the
// rejection outcome.
Result<std::optional<SessionRuntimeOutcome>> approve_run_change(const SessionRuntimeCall& call, std::string question,
                                                                std::string_view key_suffix, Json proposal,
                                                                const std::optional<ApprovalRememberOption>& grant,
                                                                std::vector<std::string> dependencies, bool installed,
                                                                std::stop_token stop, RuntimeManager& manager) {
  const RuntimeCallContext& c = call.context;
  // The approval key joins the tool call id and the suffix, so call "c1" with suffix
  // "workspace-runtime" gives "c1::run::workspace-runtime". The remembered key is set only when
  // the caller passes a grant.
  RuntimeApprovalRequest request{.title = std::move(question),
                                 .proposal = std::move(proposal),
                                 .app = c.app,
                                 .chat_manager = c.chat_manager,
                                 .session_id = c.session_id,
                                 .workspace_path = call.workspace,
                                 .request_id = c.request_id,
                                 .approval_key = concat(c.tool_call_id, "::run::", key_suffix),
                                 .tool_name = "python",
                                 .action = "run",
                                 .dependencies = std::move(dependencies),
                                 .managed_python_installed = installed,
                                 .remembered_approval_key =
                                     grant ? std::optional<std::string>(grant->key) : std::nullopt};
  // The gate answers in three forms: an error, a rejection value, or an empty optional that means
  // go on. A rejection is a normal result, so it is returned as a value and not through fail.
  auto gate = approve_runtime_change(request, stop, manager);
  if (!gate) return fail(std::move(gate.error()));
  if (*gate) return std::optional<SessionRuntimeOutcome>(SessionRuntimeRejected{std::move(**gate)});
  // Approval alone is not enough: a stop requested by now becomes the cancel error, so the
  // callers, which apply their change once this returns empty, do not start it.
  if (stop.stop_requested()) return fail(std::string(kRequestCancelled));
  return std::optional<SessionRuntimeOutcome>();
}

// Serves a skill that sets isolated_env. The order is status, ready check, plan, approval, sync,
// trust, and an error at one step ends the call before the next.
Result<SessionRuntimeOutcome> prepare_isolated(const SessionRuntimeCall& call, const SkillRun& run,
                                               std::stop_token stop, RuntimeManager& manager) {
  // Fetched before the ready check because both outcomes need it: the ready payload embeds it, and
  // the proposal takes its state_root from it.
  auto status = manager.skill_runtime_status(run.skill, run.version, run.dependencies);
  if (!status) return fail(std::move(status.error()));
  auto ready = ready_skill_runtime_python(run.skill, run.version, run.dependencies, manager);
  if (!ready) return fail(std::move(ready.error()));
  if (*ready) {
    return SessionRuntimeOutcome(SessionPythonRuntime{
        .interpreter = managed_skill_python_interpreter(**ready, run.version),
        .runtime_payload = Json{{"mode", "skill_system_python"}, {"skill_runtime", status->to_json()}, {"status", "ready"}},
        .env_kind = RuntimeEnvKind::skill_system_python});
  }
  // Kept as a Result and not unwrapped: a failed lookup does not end the run here, it is handed to
  // the plan and the sync as it is.
  const Result<fs::path> resources = runtime_resource_dir(call.context);
  // Planning comes before the question, so a plan that fails ends the call without bothering the
  // user. The plan itself is not passed to the sync; it is only reported in the payload.
  auto plan = manager.plan_skill_sync(run.dependencies, resources, run.skill, run.version, stop);
  if (!plan) return fail(std::move(plan.error()));
  Json proposal = skill_system_python_sync_proposal(run.skill, run.version, run.dependencies, status->state_root);
  // The nullopt is the grant: this path gives the gate no remembered key, and so does the
  // workspace path.
  auto gate = approve_run_change(call,
                                 concat("Allow Halvet to sync Python dependencies for skill '", run.skill,
                                        "' into the system Python runtime before running this script?"),
                                 "skill-system-python", std::move(proposal), std::nullopt, run.dependencies,
                                 run.installed, stop, manager);
  if (!gate) return fail(std::move(gate.error()));
  // The inner value is the rejection, already wrapped as an outcome, so the caller gets a
  // successful Result that holds no interpreter.
  if (*gate) return std::move(**gate);
  auto receipt = manager.skill_apply_sync(run.dependencies, resources, path_to_string_lossy(call.workspace), run.skill,
                                          run.version, stop);
  if (!receipt) return fail(std::move(receipt.error()));
  // Trust is recorded from the receipt, after the sync. If recording fails the call fails too,
  // although the packages have been synced by then.
  if (Status trusted = remember_managed_runtime_trust(receipt->dependencies); !trusted) {
    return fail(std::move(trusted.error()));
  }
  return SessionRuntimeOutcome(SessionPythonRuntime{
      .interpreter = managed_skill_python_interpreter(fs::path(receipt->python_path), run.version),
      .runtime_payload = Json{{"mode", "skill_system_python"},
                              {"plan", plan->to_json()},
                              {"receipt", receipt->to_json()},
                              {"status", "applied"}},
      .env_kind = RuntimeEnvKind::skill_system_python});
}

// Serves a skill without isolated_env, in the runtime tied to the session's workspace. It follows
// the same order as prepare_isolated but reports the manifest in its payload.
Result<SessionRuntimeOutcome> prepare_workspace(const SessionRuntimeCall& call, const SkillRun& run,
                                                std::stop_token stop, RuntimeManager& manager) {
  const std::string workspace = path_to_string_lossy(call.workspace);
  auto matches = manager.workspace_env_state(workspace, run.version, run.dependencies);
  if (!matches) return fail(std::move(matches.error()));
  // A matching state is not enough by itself: the active runtime must also be found, since the
  // interpreter path comes from it. When the state matches but no active runtime turns up, control
  // falls through to the sync below.
  if (*matches) {
    auto active = active_workspace_python(call.workspace, manager);
    if (!active) return fail(std::move(active.error()));
    if (*active) {
      return SessionRuntimeOutcome(SessionPythonRuntime{
          .interpreter = managed_python_interpreter((*active)->python, run.version),
          .runtime_payload = Json{{"dependencies", run.dependencies},
                                  {"manifest", run.manifest},
                                  {"mode", "workspace"},
                                  {"status", "ready"}},
          .env_kind = runtime_env_kind_from_mode((*active)->kind)});
    }
  }
  const Result<fs::path> resources = runtime_resource_dir(call.context);
  // The plan and workspace_apply_sync get the same arguments, including the empty first one.
  // Change them together, or the payload will report a plan for something other than what was
  // applied.
  auto plan = manager.plan_workspace_sync({}, run.dependencies, resources, workspace, run.version, stop);
  if (!plan) return fail(std::move(plan.error()));
  Json proposal = skill_runtime_sync_proposal(run.skill, run.version, run.dependencies);
  // Runs on the plan before the question is put, so an error here ends the call with nothing asked
  // and nothing synced.
  if (auto selected = select_workspace_runtime_env(*plan, manager); !selected) return fail(std::move(selected.error()));
  // With no dependencies the question is about the Python version itself; with one or more it
  // speaks of syncing packages and leaves the version out.
  std::string question =
      run.dependencies.empty()
          ? concat("Allow Halvet to prepare the current chat session runtime for skill '", run.skill,
                   "' with managed Python ", run.version, " before running this script?")
          : concat("Allow Halvet to sync Python dependencies for skill '", run.skill,
                   "' in the current chat session runtime before running this script?");
  auto gate = approve_run_change(call, std::move(question), "workspace-runtime", std::move(proposal), std::nullopt,
                                 run.dependencies, run.installed, stop, manager);
  if (!gate) return fail(std::move(gate.error()));
  if (*gate) return std::move(**gate);
  auto receipt = manager.workspace_apply_sync({}, run.dependencies, resources, workspace, run.version, stop);
  if (!receipt) return fail(std::move(receipt.error()));
  // Takes the receipt's combined list and not the skill's own, which is what run.dependencies
  // holds.
  if (Status trusted = remember_managed_runtime_trust(receipt->combined_dependencies); !trusted) {
    return fail(std::move(trusted.error()));
  }
  return SessionRuntimeOutcome(SessionPythonRuntime{
      .interpreter = managed_python_interpreter(fs::path(receipt->python_path), run.version),
      .runtime_payload = Json{{"manifest", run.manifest},
                              {"mode", "workspace"},
                              {"plan", runtime_sync_plan_json(*plan)},
                              {"receipt", workspace_sync_receipt_json(*receipt)},
                              {"status", "applied"}},
      .env_kind = runtime_env_kind_from_optional_mode(receipt->runtime_mode)});
}

}  // namespace

Result<SessionRuntimeOutcome> prepare_default_session_runtime(const SessionRuntimeCall& call, std::stop_token stop,
                                                              RuntimeManager& manager) {
  // Fixed for this path; no caller can choose another version here, unlike the skill paths, which
  // resolve theirs from the manifest.
  const std::string version(kManagedPythonVersion);
  auto active = active_workspace_python(call.workspace, manager);
  if (!active) return fail(std::move(active.error()));
  if (*active) {
    // The label names the managed version whatever version the active runtime has.
    return SessionRuntimeOutcome(SessionPythonRuntime{.interpreter = managed_python_interpreter((*active)->python, version),
                                                      .runtime_payload = std::nullopt,
                                                      .env_kind = runtime_env_kind_from_mode((*active)->kind)});
  }
  // The answer only shapes the question and the proposal. install_managed_python below is called
  // in both cases.
  auto installed = find_managed_python(version, manager);
  if (!installed) return fail(std::move(installed.error()));
  Json proposal = runtime_change_proposal(RuntimeChange{.action = "ensure_workspace_env",
                                                        .workspace = call.workspace,
                                                        .python_version = version,
                                                        .dependencies = {},
                                                        .installed = *installed},
                                          manager);
  std::string question =
      *installed ? concat("Allow Halvet to prepare the current session runtime using existing managed Python ", version,
                          " before running this script?")
                 : concat("Allow Halvet to install managed Python ", version,
                          " and prepare the current session runtime before running this script?");
  // The one path that passes a grant. It is made from the workspace, the version and an empty
  // dependency list, so it does not depend on the tool call id.
  auto gate = approve_run_change(call, std::move(question), "default-runtime", std::move(proposal),
                                 runtime_session_grant(call.workspace, version, {}), {}, *installed, stop, manager);
  if (!gate) return fail(std::move(gate.error()));
  if (*gate) return std::move(**gate);

  const Result<fs::path> resources = runtime_resource_dir(call.context);
  // Bootstrap, Python, then environment: each step starts only if the one before succeeded.
  // Nothing here undoes the earlier steps when a later one fails, so a failed call can leave part
  // of the work done.
  auto bootstrap = manager.ensure_runtime_bootstrap(resources);
  if (!bootstrap) return fail(std::move(bootstrap.error()));
  auto python = manager.install_managed_python(resources, version, stop);
  if (!python) return fail(std::move(python.error()));
  auto env = manager.workspace_ensure_env(resources, path_to_string_lossy(call.workspace), version, stop);
  if (!env) return fail(std::move(env.error()));
  if (Status trusted = remember_managed_runtime_trust({}); !trusted) return fail(std::move(trusted.error()));
  // The status is the one the environment step reports, not a fixed "ready" or "applied" as on the
  // skill paths.
  return SessionRuntimeOutcome(SessionPythonRuntime{
      .interpreter = managed_python_interpreter(fs::path(env->python_path), version),
      .runtime_payload = Json{{"bootstrap", uv_bootstrap_status_json(*bootstrap)},
                              {"managed_python", managed_python_install_json(*python)},
                              {"mode", "default"},
                              {"status", env->status},
                              {"workspace_env", workspace_env_json(*env)}},
      .env_kind = runtime_env_kind_from_optional_mode(env->runtime_mode)});
}

Result<SessionRuntimeOutcome> prepare_session_python_runtime(const SessionRuntimeCall& call,
                                                             const std::optional<std::string>& skill_name,
                                                             const SkillManifestDocument* manifest,
                                                             std::stop_token stop, RuntimeManager& manager) {
  // Both are needed: a skill name without a manifest, or a manifest without a name, gets the
  // default runtime. The manifest pointer is not dereferenced before this check.
  if (!skill_name || !manifest) return prepare_default_session_runtime(call, std::move(stop), manager);
  SkillRun run{.skill = *skill_name,
               .version = resolve_python_version(manifest->runtime.python_version),
               .dependencies = {},
               .manifest = skill_manifest_to_json(*manifest),
               .installed = false};
  for (const std::string& entry : manifest->runtime.dependencies) {
    if (const std::string_view t = trim(entry); !t.empty()) run.dependencies.emplace_back(t);
  }
  // Looked up before the mode is chosen, so its failure fails even a ready skill runtime.
  auto installed = find_managed_python(run.version, manager);
  if (!installed) return fail(std::move(installed.error()));
  run.installed = *installed;
  // Reached with the run complete; from here the two paths differ in where packages go and in the
  // approval key they use.
  if (manifest->runtime.isolated_env) return prepare_isolated(call, run, std::move(stop), manager);
  return prepare_workspace(call, run, std::move(stop), manager);
}

}  // namespace halvet
