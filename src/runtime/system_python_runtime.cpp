#include "runtime/system_python_runtime.h"

#include <algorithm>
#include <set>

#include "infra/environment.h"
#include "infra/files.h"
#include "infra/text.h"
#include "runtime/app_paths.h"
#include "runtime/python_package_registry.h"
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

// ---- Layout and state --------------------------------------------------------------------

namespace {

struct IdentityRead {
  SystemPythonRuntimeIdentity value;
  static Result<IdentityRead> from_json(const Json& v) {
    SystemPythonRuntimeIdentity id;
    JsonObjectReader in(v, "struct SystemPythonRuntimeIdentity");
    in.required("triple", id.triple)
        .required("python_version", id.python_version)
        .required("baseline_revision", id.baseline_revision)
        .required("extension_packages", id.extension_packages)
        .required("import_alias_revision", id.import_alias_revision)
        .required("extras_registry_revision", id.extras_registry_revision);
    if (Status s = in.finish(); !s) return fail(std::move(s.error()));
    return IdentityRead{std::move(id)};
  }
};

struct StateRead {
  SystemPythonRuntimeState value;
  static Result<StateRead> from_json(const Json& v) {
    SystemPythonRuntimeState state;
    std::optional<IdentityRead> active, previous;
    JsonObjectReader in(v, "struct SystemPythonRuntimeState");
    in.optional("active", active)
        .optional("previous", previous)
        .required("extension_packages", state.extension_packages)
        .required("degraded_reuse_count", state.degraded_reuse_count);
    if (Status s = in.finish(); !s) return fail(std::move(s.error()));
    if (active) state.active = std::move(active->value);
    if (previous) state.previous = std::move(previous->value);
    return StateRead{std::move(state)};
  }
};

OrderedJson identity_json(const std::optional<SystemPythonRuntimeIdentity>& id) {
  if (!id) return nullptr;
  return OrderedJson{{"triple", id->triple},
                     {"python_version", id->python_version},
                     {"baseline_revision", id->baseline_revision},
                     {"extension_packages", id->extension_packages},
                     {"import_alias_revision", id->import_alias_revision},
                     {"extras_registry_revision", id->extras_registry_revision}};
}

}  // namespace

Result<SystemPythonLayout> system_python_layout() {
  auto root = system_python_dir();
  if (!root) return fail(std::move(root.error()));
  return SystemPythonLayout{.root = *root,
                            .active = *root / "active",
                            .previous = *root / "previous",
                            .candidate = *root / "candidate",
                            .state_file = *root / "state.json",
                            .freeze_file = *root / "extensions.freeze.txt"};
}

std::vector<std::string> normalize_package_names(const std::vector<std::string>& texts) {
  std::set<std::string> names;
  for (const std::string& text : texts) {
    if (auto name = normalize_requirement_name(text)) names.insert(std::move(*name));
  }
  return {names.begin(), names.end()};
}

SystemPythonRuntimeState normalize_system_python_state(SystemPythonRuntimeState state) {
  state.extension_packages = normalize_package_names(state.extension_packages);
  for (auto* id : {&state.active, &state.previous}) {
    if (*id) (*id)->extension_packages = normalize_package_names((*id)->extension_packages);
  }
  return state;
}

Result<SystemPythonRuntimeState> read_system_python_state(const fs::path& path) {
  if (!path_exists(path)) return SystemPythonRuntimeState{};
  auto text = read_file_text(path);
  if (!text) return fail(std::move(text.error()));
  auto parsed = parse_json_as<StateRead>(*text, JsonParseOptions{.position_in_errors = true});
  if (!parsed) return fail(std::move(parsed.error()));
  return normalize_system_python_state(std::move(parsed->value));
}

Status write_system_python_state(const fs::path& path, const SystemPythonRuntimeState& state) {
  const SystemPythonRuntimeState copy = normalize_system_python_state(state);
  if (path.has_parent_path()) {
    if (Status made = create_dir_all(path.parent_path()); !made) return made;
  }
  const OrderedJson value{{"active", identity_json(copy.active)},
                          {"previous", identity_json(copy.previous)},
                          {"extension_packages", copy.extension_packages},
                          {"degraded_reuse_count", copy.degraded_reuse_count}};
  return write_file_atomic(path, to_json_pretty(value));
}

bool system_python_covers_packages(const SystemPythonRuntimeIdentity& identity, std::string_view baseline_python_version,
                                   const std::vector<std::string>& baseline_packages,
                                   const std::vector<std::string>& requested) {
  if (identity.triple != kRuntimeTarget || identity.python_version != baseline_python_version) return false;
  std::set<std::string> installed(identity.extension_packages.begin(), identity.extension_packages.end());
  for (const std::string& package : baseline_packages) {
    if (auto name = normalize_requirement_name(package)) installed.insert(std::move(*name));
  }
  return std::ranges::all_of(requested, [&](const std::string& text) {
    const std::optional<std::string> name = normalize_requirement_name(text);
    return !name || installed.contains(*name);
  });
}

}  // namespace halvet
