#pragma once
// Checks of the environments the state files record, and the status probe every chat
// turn, the runtime tool and the control plane read. Nothing here installs, repairs or
// rewrites: a failed check is a finding (env_error), only an unreadable active.json is an
// error of the operation.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"
#include "infra/result.h"
#include "runtime/app_paths.h"
#include "runtime/runtime_state.h"

namespace halvet {

// "uv pip check --python <interpreter>" in `cwd` with the package-tool environment over
// `cache_dir`. Errors: "RUNTIME_BOOTSTRAP_MISSING: managed runtime bootstrap uv not found at
// <uv>", "Failed to validate candidate env: <error>", or "<code>: <stderr, cut to 2000
// characters + ...>".
Status run_uv_pip_check(const std::filesystem::path& uv, const std::filesystem::path& cache_dir,
                        const std::filesystem::path& cwd, const std::filesystem::path& interpreter,
                        std::string_view code);

// The site-packages folders of an environment hold installed metadata for every expected
// canonical name.
Status find_site_packages(const std::filesystem::path& env, const std::vector<std::string>& expected);
// A shared environment against the package names (else simple requirements) of its manifest.
Status shared_env_package_names(const std::filesystem::path& env);

struct ActiveRuntimeCheck {
  std::optional<ActiveRuntimeState> state;    // absent: no active.json
  std::optional<ActiveRuntimeState> healthy;  // a copy of state when every check passed
  std::optional<std::string> env_error;       // the first failed check
};

// Reads the layout's active.json and checks it: paths exist, uv pip check passes, and a
// shared environment still has its packages.
Result<ActiveRuntimeCheck> validate_active_runtime(const WorkspaceRuntimeLayout& layout, const std::filesystem::path& uv,
                                                   const std::filesystem::path& cache_dir);
// validate_active_runtime with the installed uv and the runtime cache folder.
Result<ActiveRuntimeCheck> validate_workspace_active_runtime(const WorkspaceRuntimeLayout& layout);
// The healthy state alone.
Result<std::optional<ActiveRuntimeState>> healthy_workspace_runtime(const WorkspaceRuntimeLayout& layout);

struct ActiveRuntimeSummary {
  std::optional<std::string> workspace_env_error;
  std::optional<std::string> active_revision;
  std::optional<std::string> active_python_path;
  std::optional<std::string> active_env_path;
  std::optional<std::string> runtime_mode;      // as stored, else "workspace_local"
  std::optional<std::string> runtime_env_kind;
  std::optional<std::string> shared_env_key;    // only for workspace_shared
  std::optional<std::string> shared_env_path;   // only for workspace_shared; else env_path
  bool workspace_env_ready = false;
  bool workspace_env_healthy = false;
};
ActiveRuntimeSummary summarize_active_runtime(const ActiveRuntimeCheck& check);

struct RuntimeStatus {
  std::string target_triple;
  std::string runtime_root;
  std::string workspace_id;
  std::string workspace_path;
  bool bootstrap_ready = false;           // uv and uvx exist in the runtime bin folder
  bool managed_python_installed = false;  // find_python_in_dir finds kManagedPythonVersion
  bool workspace_env_ready = false;
  bool workspace_env_healthy = false;
  std::optional<std::string> workspace_env_error;
  std::optional<std::string> active_revision;
  std::optional<std::string> active_python_path;
  std::optional<std::string> active_env_path;
  std::optional<std::string> manifest_path;
  std::optional<std::string> requirements_in_path;
  std::optional<std::string> requirements_txt_path;
  std::optional<std::string> runtime_mode;
  std::optional<std::string> runtime_env_kind;
  std::optional<std::string> shared_env_key;
  std::optional<std::string> shared_env_path;

  // Keys in field order, absent optionals left out.
  OrderedJson to_json() const;
};

// The toolchain as seen from one workspace folder. Fails with the layout's error or an
// unreadable active.json; a failed check is workspace_env_error.
Result<RuntimeStatus> probe_runtime_status(std::string_view workspace_folder);

// The runtime part of the control-plane snapshot: the toolchain without a workspace, the
// environments on disk, and the current workspace's status or why probing it failed.
struct ControlPlaneRuntimeSummary {
  std::string target_triple;
  std::string runtime_root;
  bool bootstrap_ready = false;
  std::string managed_python_version;
  bool managed_python_installed = false;
  std::string uv_path;   // whether or not it exists
  std::string uvx_path;  // whether or not it exists
  std::uint64_t workspace_runtime_count = 0;
  std::uint64_t shared_workspace_env_count = 0;
  std::uint64_t isolated_skill_runtime_count = 0;
  std::optional<RuntimeStatus> current_workspace;
  std::optional<std::string> current_workspace_error;

  // Keys in field order, absent optionals left out.
  OrderedJson to_json() const;
};

// Without a workspace folder neither current member is set. Counts are of real folders
// (links not counted) directly inside runtime/workspaces, runtime/shared-envs/workspace
// and runtime/isolated; a folder that cannot be listed counts 0. Fails only with a folder
// lookup's error or that of the managed Python search.
Result<ControlPlaneRuntimeSummary> build_runtime_section(const std::optional<std::string>& workspace_folder);

// The runtime tool's snapshot of one workspace runtime: workspace_id, workspace_path,
// active (the recorded state whether or not it passed its checks, else null), the four
// mode members of the summary (else null), manifest, requirements_in and
// requirements_txt (each null when its file is missing). Fails with the layout's, the
// validation's or a file read's error.
Result<Json> workspace_runtime_status(std::string_view workspace_folder);

// The record of a workspace environment operation, for the python and runtime tools.
struct WorkspaceEnvReceipt {
  std::string status;
  std::string workspace_id;
  std::string workspace_path;
  std::string revision;
  std::string env_path;
  std::string python_path;
  std::string python_version;
  std::string runtime_mode;      // as stored, else "workspace_local"
  std::string runtime_env_kind;
  std::optional<std::string> shared_env_key;   // only for workspace_shared
  std::optional<std::string> shared_env_path;  // only for workspace_shared; else env_path

  Json to_json() const;  // absent optionals left out
  bool operator==(const WorkspaceEnvReceipt&) const = default;
};
WorkspaceEnvReceipt workspace_env_receipt(std::string_view status, const WorkspaceRuntimeLayout& layout,
                                          const ActiveRuntimeState& state);

// The record of a workspace dependency sync served by the system Python runtime.
struct WorkspaceSyncReceipt {
  std::string status;  // the system runtime's
  std::string workspace_id;
  std::string workspace_path;
  std::string python_version;
  std::string revision;  // system_runtime_revision
  std::string env_path;
  std::string python_path;
  std::string manifest_path;
  std::string requirements_in_path;
  std::string requirements_txt_path;
  std::vector<std::string> combined_dependencies;
  std::uint64_t duration_ms = 0;
  std::optional<std::string> runtime_mode;
  std::optional<std::string> runtime_env_kind;
  std::optional<std::string> shared_env_key;
  std::optional<std::string> shared_env_path;

  Json to_json() const;  // absent optionals left out
  bool operator==(const WorkspaceSyncReceipt&) const = default;
};
// Both mode members "workspace_system_python", no shared members.
WorkspaceSyncReceipt system_python_sync_receipt(const WorkspaceRuntimeLayout& layout, std::string_view python_version,
                                                const WorkspaceSyncPlan& plan, const SystemPythonRuntimeInfo& runtime,
                                                std::uint64_t duration_ms);

}  // namespace halvet
