#pragma once
// The shared system Python runtime's assets: where the baseline, lockfile and package
// registries kept with the program are read from.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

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

}  // namespace halvet
