#pragma once
// The shared system Python runtime: where its assets (baseline, lockfile and package
// registries kept with the program) are read from, its folder, state.json and coverage.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"
#include "infra/result.h"
#include "runtime/python_package_registry.h"
#include "runtime/runtime_state.h"

namespace halvet {

// The variable that names the asset folder outright (even when set to an empty value).
inline constexpr std::string_view kSystemPythonAssetRootEnv = "HALVET_SYSTEM_PYTHON_RUNTIME_ASSET_ROOT";

// A path that accepts its first value only.
class WriteOncePath {
 public:
  // False (and the old value kept) when a value was stored before.
  bool store(std::filesystem::path value);
  std::optional<std::filesystem::path> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> value_;
};

// The process-wide cell start-up fills with <resource folder>/runtime-bootstrap/python.
WriteOncePath& resource_python_asset_cell();

// The asset folder, with no test of the folder itself (a missing one shows as a read
// failure of its first file): HALVET_SYSTEM_PYTHON_RUNTIME_ASSET_ROOT when set, else the
// folder start-up recorded, else the build tree's <HALVET_DEV_SOURCE_DIR>/../runtime-bootstrap/python;
// the empty path when none applies.
std::filesystem::path system_python_asset_root();

// ---- Layout and state --------------------------------------------------------------------

// runtime/system-python (created) and the five names in it (not created).
struct SystemPythonLayout {
  std::filesystem::path root;
  std::filesystem::path active;
  std::filesystem::path previous;
  std::filesystem::path candidate;
  std::filesystem::path state_file;   // state.json
  std::filesystem::path freeze_file;  // extensions.freeze.txt
};
Result<SystemPythonLayout> system_python_layout();

// state.json: the identities in active and previous, the extension packages of the last
// promotion and the count of degraded reuses (saturating).
struct SystemPythonRuntimeState {
  std::optional<SystemPythonRuntimeIdentity> active;
  std::optional<SystemPythonRuntimeIdentity> previous;
  std::vector<std::string> extension_packages;
  std::uint64_t degraded_reuse_count = 0;

  bool operator==(const SystemPythonRuntimeState&) const = default;
};

// normalize_requirement_name of each text, those without a name dropped, sorted, unique.
std::vector<std::string> normalize_package_names(const std::vector<std::string>& texts);
// The state with its three package lists normalized.
SystemPythonRuntimeState normalize_system_python_state(SystemPythonRuntimeState state);

// A file whose metadata cannot be read gives the default state. Errors: the read's text,
// or the JSON reader's (unknown keys skipped, a key twice refused, extension_packages and
// degraded_reuse_count required). The lists come back normalized.
Result<SystemPythonRuntimeState> read_system_python_state(const std::filesystem::path& path);
// The normalized copy, two-space indented, keys in field order, no line break at the end,
// replaced through a temporary file and a rename so a reader never finds the file missing
// or torn.
Status write_system_python_state(const std::filesystem::path& path, const SystemPythonRuntimeState& state);

// Whether a runtime of `identity` holds every requested distribution name: the triple
// must be this platform's and the Python version the baseline's; installed are the
// baseline's package names and the identity's extensions. Versions, extras and markers
// of a request play no part; a text without a name is left out.
bool system_python_covers_packages(const SystemPythonRuntimeIdentity& identity, std::string_view baseline_python_version,
                                   const std::vector<std::string>& baseline_packages,
                                   const std::vector<std::string>& requested);

// ---- Build and promotion -----------------------------------------------------------------

// What one ensure asks for. `packages` may be any requirement texts; only their names reach
// the build. `trigger` names the calling operation in the package tool's failure texts.
struct SystemPythonBuildRequest {
  std::filesystem::path workspace_path;  // working folder of every package-tool child
  std::vector<std::string> packages;
  std::string trigger;
  bool require_exact_identity = true;  // false: a runtime that merely covers is reused too
  SystemPythonLayout layout;
  std::filesystem::path uv_path;
  std::filesystem::path cache_dir;
  std::filesystem::path managed_python_path;
};

// The identity a build from `baseline` would give: the state's extension packages and the
// requested ones by name, less the baseline's, sorted and unique.
SystemPythonRuntimeIdentity desired_system_python_identity(const SystemPythonRuntimeState& state,
                                                           const std::vector<std::string>& packages,
                                                           const SystemPythonBaseline& baseline);

// Checks an environment folder against the identity it should hold: its interpreter
// ("RUNTIME_SYSTEM_PYTHON_INVALID: missing python at <path>"), the package tool's check
// ("RUNTIME_SYSTEM_PYTHON_UV_PIP_CHECK_FAILED: ..."), and installed metadata for the
// baseline's names and the identity's extensions.
Result<SystemPythonRuntimeInfo> validate_system_python_env(const std::filesystem::path& env_dir,
                                                           const SystemPythonRuntimeIdentity& identity,
                                                           std::string_view status, bool used_previous_runtime,
                                                           const SystemPythonBaseline& baseline,
                                                           const SystemPythonBuildRequest& request);

// Moves candidate to active and the former active to previous (its former previous set
// aside, then deleted); every failure puts the folders back. On success the state in
// memory names the new identity. Errors: the four "RUNTIME_SYSTEM_PYTHON_PROMOTE_FAILED: "
// forms, or the operating system's text for an old active without a recorded identity.
Status promote_system_python_candidate(const SystemPythonLayout& layout, SystemPythonRuntimeState& state,
                                       const SystemPythonRuntimeIdentity& identity);

// The one builder of the system runtime, serialised by a process-wide first-come lock held
// across every package-tool child: the active runtime when it is exactly what a build would
// give and validates ("ready"); else a candidate built with venv, compile (only with
// extension packages) and sync, validated and promoted ("applied"); a failed build falls
// back to a validating runtime that covers the request ("ready", degraded_reuse_count + 1).
// A stop request ends the wait for the lock or kills the running child.
Result<SystemPythonRuntimeInfo> ensure_system_python_runtime(const SystemPythonBuildRequest& request,
                                                             std::stop_token stop = {});

}  // namespace halvet
