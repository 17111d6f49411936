#pragma once
// The shared system Python runtime: where its assets (baseline, lockfile and package
// registries kept with the program) are read from, its folder, state.json and coverage.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"
#include "infra/result.h"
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

}  // namespace halvet
