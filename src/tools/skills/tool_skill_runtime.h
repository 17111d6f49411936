#pragma once
// The Python dependencies a skill's manifest declares, brought to where its scripts run:
// the approval proposals of a skill's runtime sync, and the skills tool's runtime sync over
// the skill's isolated runtime or the session's workspace runtime. The approval and the
// runtime selection belong to the runtime tool's owner and are reached through one slot.
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "infra/hook_slot.h"
#include "infra/json.h"
#include "infra/result.h"
#include "runtime/runtime_state.h"
#include "runtime/runtime_status.h"
#include "skills/skill_manifest.h"

namespace halvet {
class ChatManager;
namespace shell {
class App;
}

// Into the shared system Python runtime: files are the runtime root (else
// "~/Documents/Halvet/runtime") and `extra_path` when it is not blank.
Json skill_system_python_sync_proposal(std::string_view skill, std::string_view python_version,
                                       const std::vector<std::string>& dependencies,
                                       const std::optional<std::string>& extra_path);
// Into the current session's runtime (no files, no runtime_mode).
Json skill_runtime_sync_proposal(std::string_view skill, std::string_view python_version,
                                 const std::vector<std::string>& dependencies);

// What the approval of a runtime change is given.
struct RuntimeApprovalRequest {
  std::string title;
  Json proposal;
  const shell::App* app = nullptr;
  ChatManager* chat_manager = nullptr;
  std::optional<std::string> session_id;
  std::filesystem::path workspace_path;
  std::string request_id;
  std::string approval_key;
  std::string tool_name;
  std::string action;
  std::vector<std::string> dependencies;
  bool managed_python_installed = false;
  std::optional<std::string> remembered_approval_key;
};

// The runtime tool owner's operations a skill sync needs.
struct RuntimeChangeServices {
  // True approved, false declined.
  std::function<Result<bool>(const RuntimeApprovalRequest&, std::stop_token)> approve_runtime_change;
  std::function<Status(const std::vector<std::string>& dependencies)> remember_managed_runtime_trust;
  std::function<Result<bool>(std::string_view python_version)> find_managed_python;
  std::function<Status(const WorkspaceSyncPlan&)> select_workspace_runtime_env;
  std::function<Json(const WorkspaceSyncPlan&)> runtime_sync_plan_json;
  std::function<Json(const WorkspaceSyncReceipt&)> workspace_sync_receipt_json;
};

struct SkillRuntimeSyncRequest {
  const shell::App* app = nullptr;
  ChatManager* chat_manager = nullptr;
  std::optional<std::string> session_id;
  std::string request_id;
  std::string tool_call_id;
  std::string action;  // the skills action: "install", "create", ...
  std::string skill_name;
  // The manifest's runtime block and the manifest's JSON form; no manifest, no runtime.
  std::optional<SkillRuntimeManifest> runtime;
  Json manifest_json;
  // Where the bundled package tool lies; the application's resource folder when absent.
  std::optional<std::filesystem::path> resource_dir;
  // The operations to use (borrowed); null: the runtime tool's own, on the managed runtime.
  const RuntimeChangeServices* services = nullptr;
};

// Nothing without a manifest; else the result object: isolated "ready" (mode, manifest,
// skill_runtime) or "applied" (mode, manifest, plan, receipt); workspace "not_required"
// (manifest), "ready" (mode, manifest, dependencies) or "applied" (plan, receipt); a
// declined approval is the rejection result with mode, plan and skill_runtime (isolated)
// or plan (workspace) added. Errors are the called operations' texts.
Result<std::optional<Json>> sync_skill_runtime(const SkillRuntimeSyncRequest& request, std::stop_token stop = {});

}  // namespace halvet
