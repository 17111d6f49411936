#pragma once
// The Python dependencies a skill's manifest declares, brought to where its scripts run:
// the skills tool's runtime sync over the skill's isolated runtime or the session's
// workspace runtime. The approval, the runtime selection and the sync proposals belong to
// the runtime tool (tools/runtime/tool_runtime_support.h).
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"
#include "infra/result.h"
#include "runtime/runtime_state.h"
#include "runtime/runtime_status.h"
#include "skills/skill_manifest.h"
#include "tools/runtime/tool_runtime_support.h"

namespace halvet {
class ChatManager;
struct SessionTable;
namespace shell {
class App;
}

struct SkillRuntimeSyncRequest {
  const shell::App* app = nullptr;
  ChatManager* chat_manager = nullptr;
  SessionTable* sessions = nullptr;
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
