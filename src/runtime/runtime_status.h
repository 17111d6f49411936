#pragma once
// Checks of the environments the state files record, and the status probe every chat
// turn, the runtime tool and the control plane read. Nothing here installs, repairs or
// rewrites: a failed check is a finding (env_error), only an unreadable active.json is an
// error of the operation.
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

}  // namespace halvet
