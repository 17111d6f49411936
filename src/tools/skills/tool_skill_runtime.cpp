#include "tools/skills/tool_skill_runtime.h"

#include "infra/text.h"
#include "infra/version.h"
#include "platform/shell/app.h"
#include "runtime/app_paths.h"
#include "runtime/runtime_manager.h"
#include "runtime/skill_runtime.h"
#include "tools/approval/tool_mutation.h"
#include "tools/runtime/tool_runtime_support.h"
#include "tools/tool_session.h"

namespace halvet {

Result<std::optional<Json>> sync_skill_runtime(const SkillRuntimeSyncRequest& request, std::stop_token stop) {
  if (!request.runtime) return std::optional<Json>();
  const SkillRuntimeManifest& runtime = *request.runtime;
  auto workspace = resolve_tool_session_workspace(request.sessions, request.session_id);
  if (!workspace) return fail(std::move(workspace.error()));
  const std::string workspace_text = path_to_string_lossy(*workspace);
  const std::string version = runtime.python_version && !trim(*runtime.python_version).empty()
                                  ? std::string(trim(*runtime.python_version))
                                  : std::string(kManagedPythonVersion);
  std::vector<std::string> dependencies;
  for (const std::string& entry : runtime.dependencies) {
    if (const std::string_view trimmed = trim(entry); !trimmed.empty()) dependencies.emplace_back(trimmed);
  }
  const RuntimeChangeServices services = request.services ? *request.services : runtime_change_services_of();
  auto installed = services.find_managed_python(version);
  if (!installed) return fail(std::move(installed.error()));
  const Result<std::filesystem::path> resource_dir =
      request.resource_dir ? Result<std::filesystem::path>(*request.resource_dir)
      : request.app       ? request.app->resource_dir()
                          : Result<std::filesystem::path>(fail("resource folder unavailable"));
  RuntimeApprovalRequest approval{.app = request.app,
                                  .chat_manager = request.chat_manager,
                                  .session_id = request.session_id,
                                  .workspace_path = *workspace,
                                  .request_id = request.request_id,
                                  .tool_name = "skills",
                                  .action = request.action,
                                  .dependencies = dependencies,
                                  .managed_python_installed = *installed};

  if (runtime.isolated_env) {
    auto status = skill_runtime_status(request.skill_name, version, dependencies);
    if (!status) return fail(std::move(status.error()));
    if (status->up_to_date) {
      return std::optional<Json>(Json{{"status", "ready"},
                                      {"mode", kSkillSystemPythonMode},
                                      {"manifest", request.manifest_json},
                                      {"skill_runtime", status->to_json()}});
    }
    auto plan = plan_skill_sync(dependencies, resource_dir, request.skill_name, version, stop);
    if (!plan) return fail(std::move(plan.error()));
    approval.title = "Allow Halvet to sync Python dependencies for skill '" + request.skill_name +
                     "' into the system Python runtime?";
    approval.proposal = skill_system_python_sync_proposal(request.skill_name, version, dependencies, status->state_root);
    approval.approval_key = request.tool_call_id + "::" + request.action + "::skill-system-python";
    auto approved = services.approve_runtime_change(approval, stop);
    if (!approved) return fail(std::move(approved.error()));
    if (!*approved) {
      Json rejected = approval_rejected_result(request.action, approval.proposal);
      rejected["mode"] = kSkillSystemPythonMode;
      rejected["plan"] = plan->to_json();
      rejected["skill_runtime"] = status->to_json();
      return std::optional<Json>(std::move(rejected));
    }
    auto receipt = skill_apply_sync(dependencies, resource_dir, workspace_text, request.skill_name, version, stop);
    if (!receipt) return fail(std::move(receipt.error()));
    if (Status trusted = services.remember_managed_runtime_trust(receipt->dependencies); !trusted) {
      return fail(std::move(trusted.error()));
    }
    return std::optional<Json>(Json{{"status", "applied"},
                                    {"mode", kSkillSystemPythonMode},
                                    {"manifest", request.manifest_json},
                                    {"plan", plan->to_json()},
                                    {"receipt", receipt->to_json()}});
  }

  if (dependencies.empty()) {
    return std::optional<Json>(Json{{"status", "not_required"}, {"manifest", request.manifest_json}});
  }
  auto served = workspace_env_state(workspace_text, version, dependencies);
  if (!served) return fail(std::move(served.error()));
  if (*served) {
    return std::optional<Json>(Json{{"status", "ready"},
                                    {"mode", "workspace"},
                                    {"manifest", request.manifest_json},
                                    {"dependencies", dependencies}});
  }
  auto plan = plan_workspace_sync({}, dependencies, resource_dir, workspace_text, version, stop);
  if (!plan) return fail(std::move(plan.error()));
  approval.title = "Allow Halvet to sync Python dependencies for skill '" + request.skill_name +
                   "' in the current session runtime?";
  approval.proposal = skill_runtime_sync_proposal(request.skill_name, version, dependencies);
  approval.approval_key = request.tool_call_id + "::" + request.action + "::runtime";
  if (Status selected = services.select_workspace_runtime_env(*plan); !selected) {
    return fail(std::move(selected.error()));
  }
  auto approved = services.approve_runtime_change(approval, stop);
  if (!approved) return fail(std::move(approved.error()));
  if (!*approved) {
    Json rejected = approval_rejected_result(request.action, approval.proposal);
    rejected["plan"] = services.runtime_sync_plan_json(*plan);
    return std::optional<Json>(std::move(rejected));
  }
  auto receipt = workspace_apply_sync({}, dependencies, resource_dir, workspace_text, version, stop);
  if (!receipt) return fail(std::move(receipt.error()));
  if (Status trusted = services.remember_managed_runtime_trust(receipt->combined_dependencies); !trusted) {
    return fail(std::move(trusted.error()));
  }
  return std::optional<Json>(Json{{"status", "applied"},
                                  {"plan", services.runtime_sync_plan_json(*plan)},
                                  {"receipt", services.workspace_sync_receipt_json(*receipt)}});
}

}  // namespace halvet
