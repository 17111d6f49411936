#pragma once
// The skill side of the runtime manager: a skill's isolated runtime folder
// (runtime/isolated/skill-<name>) records which runtime serves the skill, for which Python
// version and dependency set, with which lock texts; its status against a request; the
// sync that makes it current over the system Python runtime; and whether a workspace's
// runtime already serves a skill's dependencies.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"
#include "infra/result.h"
#include "runtime/app_paths.h"
#include "runtime/runtime_state.h"

namespace halvet {

// active.json of a skill runtime (object form, or an array of the values in field order;
// synced_dependencies may be absent).
struct SkillRuntimeState {
  std::string workspace_id;
  std::string workspace_path;
  std::string skill_name;
  std::string python_version;
  std::string revision;
  std::string env_path;
  std::string python_path;
  std::string synced_at;
  std::vector<std::string> synced_dependencies;

  static Result<SkillRuntimeState> deserialize(std::string_view text);
  std::string serialize() const;  // two-space indent, field order, no line break at the end
  bool operator==(const SkillRuntimeState&) const = default;
};

struct SkillRuntimeEnvCheck {
  std::optional<SkillRuntimeState> state;    // absent: no active.json
  std::optional<SkillRuntimeState> healthy;  // a copy of state when every check passed
  std::optional<std::string> env_error;      // the first failed check
};
// Paths exist ("SKILL_RUNTIME_ENV_INVALID: active isolated runtime points to missing paths
// (env='<env>', python='<python>')"), then the package tool's check
// ("SKILL_RUNTIME_UV_PIP_CHECK_FAILED: ..."). An unreadable active.json is an error.
Result<SkillRuntimeEnvCheck> validate_skill_runtime_env(const SkillRuntimeLayout& layout);

struct SkillRuntimeStatus {
  std::string status;  // "ready", "broken", "missing" or "stale"
  std::string workspace_id;
  std::string workspace_path;
  std::string skill_name;
  std::string python_version;
  std::vector<std::string> dependencies;  // the request, normalized
  std::string state_root;
  std::optional<std::string> env_error;
  std::optional<std::string> active_revision;
  std::optional<std::string> active_env_path;
  std::optional<std::string> active_python_path;
  std::optional<std::string> manifest_path;
  std::optional<std::string> requirements_in_path;
  std::optional<std::string> requirements_txt_path;
  bool env_ready = false;
  bool env_healthy = false;
  bool up_to_date = false;  // exactly when status is "ready"

  Json to_json() const;  // absent members left out
};
// "ready" for a healthy runtime of the same version and dependency set, else "broken" (a
// failed check), "missing" (no active.json) or "stale".
Result<SkillRuntimeStatus> skill_runtime_status(std::string_view skill_name, std::string_view python_version,
                                                const std::vector<std::string>& dependencies);

// manifest.json (updated_at now), then requirements.in and requirements.txt byte for byte,
// each replaced through a temporary file and a rename.
Status write_isolated_runtime_manifest(const SkillRuntimeLayout& layout, std::string_view python_version,
                                       const std::vector<std::string>& dependencies, std::string_view requirements_in,
                                       std::string_view requirements_txt);
// active.json naming the serving runtime; answers what it wrote.
Result<SkillRuntimeState> write_skill_runtime_state(const SkillRuntimeLayout& layout, std::string_view python_version,
                                                    const std::vector<std::string>& dependencies,
                                                    const SystemPythonRuntimeInfo& runtime);

struct SkillSyncReceipt {
  std::string status;
  std::string workspace_id;
  std::string workspace_path;
  std::string skill_name;
  std::string python_version;
  std::string revision;
  std::string env_path;
  std::string python_path;
  std::string manifest_path;
  std::string requirements_in_path;
  std::string requirements_txt_path;
  std::vector<std::string> dependencies;
  std::uint64_t duration_ms = 0;

  Json to_json() const;
  bool operator==(const SkillSyncReceipt&) const = default;
};
SkillSyncReceipt skill_runtime_sync_receipt(const SkillRuntimeLayout& layout, std::string_view python_version,
                                            const std::vector<std::string>& dependencies,
                                            const SystemPythonRuntimeInfo& runtime, std::uint64_t duration_ms);

// Whether the workspace's healthy active runtime is the system runtime of this version and
// already synced for the skill's dependencies (an empty list needs no manifest). A missing
// or unreadable workspace manifest answers no; the validation's errors are errors.
Result<bool> workspace_env_state(std::string_view workspace_folder, std::string_view python_version,
                                 const std::vector<std::string>& dependencies);

// Makes the skill's isolated runtime current: "ready" at once when its status is up to
// date (nothing written; janitor reason "skill_sync_ready"); else the skill plan, the
// system runtime for its names, then manifest.json, the lock texts and active.json, with
// the system runtime's status (janitor reason "skill_apply_sync").
Result<SkillSyncReceipt> skill_apply_sync(const std::vector<std::string>& dependencies,
                                          const Result<std::filesystem::path>& resource_dir,
                                          std::string_view workspace_path, std::string_view skill_name,
                                          std::string_view python_version, std::stop_token stop = {});

}  // namespace halvet
