#include "runtime/system_python_runtime.h"

#include "infra/environment.h"
#include "infra/text.h"
#include "runtime/runtime_manager.h"

namespace halvet {

namespace fs = std::filesystem;

bool WriteOncePath::store(fs::path value) {
  std::lock_guard lock(mutex_);
  if (value_) return false;
  value_ = std::move(value);
  return true;
}

std::optional<fs::path> WriteOncePath::get() const {
  std::lock_guard lock(mutex_);
  return value_;
}

WriteOncePath& resource_python_asset_cell() {
  static auto* cell = new WriteOncePath;
  return *cell;
}

fs::path system_python_asset_root() {
  if (std::optional<std::string> root = env_get_raw(kSystemPythonAssetRootEnv)) return fs::path(*root);
  if (std::optional<fs::path> recorded = resource_python_asset_cell().get()) return *recorded;
  if (auto dev = env_get(kDevSourceDirEnv); dev && !trim(*dev).empty()) {
    return fs::path(std::string(trim(*dev))) / ".." / "runtime-bootstrap" / "python";
  }
  return {};
}

}  // namespace halvet
