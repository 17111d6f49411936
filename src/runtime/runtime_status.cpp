/*
 * Checks whether a workspace's active Python environment is usable and shapes the answer into
 * status reports and receipts. The check loads the active state, then tests its paths, runs uv's
 * pip check and, for a shared environment, compares the manifest's packages with the metadata
 * installed. Its result keeps the state apart from its health: a broken environment is reported as
 * data, while a state file that cannot be read fails the call. Summaries flatten that result, and
 * the status functions add paths, counts and file contents. The receipts are built from records
 * already at hand and check nothing.
 */
#include "runtime/runtime_status.h"

#include <algorithm>
#include <set>

#include "infra/files.h"
#include "infra/text.h"
#include "infra/version.h"
#include "platform/process.h"
#include "runtime/python_package_registry.h"
#include "runtime/runtime_manager.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

// An empty list gives an empty string; {"numpy", "pandas"} gives "numpy, pandas".
std::string comma_joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

Status listing_error(const std::error_code& ec) { return fail(os_error_text(ec)); }

// The installed name of a metadata entry, or empty: "Foo_Bar-1.2.0.dist-info" gives foo-bar.
std::string metadata_entry_name(const std::string& entry) {
  std::string_view stem = entry;
  if (stem.ends_with(".dist-info") || stem.ends_with(".egg-info")) {
    // The lengths of the two suffixes: ".dist-info" has 10 characters, ".egg-info" has 9.
    stem.remove_suffix(stem.ends_with(".dist-info") ? 10 : 9);
  } else {
    // Package folders and loose modules end here; the caller skips the empty name.
    return {};
  }
  const std::size_t dash = stem.find('-');
  // Cuts the version only when a digit follows the dash: "Foo_Bar-1.2.0" is cut at index 7, while
  // "foo-bar" stays whole. The size test keeps a trailing dash from reading past the end.
  if (dash != std::string_view::npos && dash + 1 < stem.size() && stem[dash + 1] >= '0' && stem[dash + 1] <= '9') {
    stem = stem.substr(0, dash);
  }
  // Brings the name to the spelling used for the expected names, which find_site_packages compares
  // exactly.
  return canonicalize_package_name(stem);
}

Result<std::vector<fs::path>> site_packages_dirs(const fs::path& env) {
  std::vector<fs::path> out;
  if (path_exists(env / "Lib" / "site-packages")) out.push_back(env / "Lib" / "site-packages");
  for (const char* lib : {"lib", "lib64"}) {
    const fs::path dir = env / lib;
    if (!path_exists(dir)) continue;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return fail(os_error_text(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return fail(os_error_text(ec));
      // A separate error code, so that an entry whose type cannot be read is skipped as not being
      // a directory and leaves the listing's own code alone.
      std::error_code type_ec;
      const std::string name = it->path().filename().string();
      if (!it->is_directory(type_ec) || name.size() < 6 || !name.starts_with("python")) continue;
      if (path_exists(it->path() / "site-packages")) out.push_back(it->path() / "site-packages");
    }
  }
  // unique drops only neighbouring duplicates, so the sort has to come first. Paths are compared
  // as text: if lib64 links to lib, both stay in the list, which costs a second scan but changes
  // no result, as the names end up in a set.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Falls back to env_path when the state names no shared path, so the result holds a value for any
// state.
std::optional<std::string> shared_path_of(const ActiveRuntimeState& state) {
  return state.shared_env_path ? state.shared_env_path : std::optional<std::string>(state.env_path);
}

}  // namespace

// Judges by uv's exit status alone. The code argument becomes the prefix of the message only when
// uv ran and reported failure; a missing uv or a failed launch has its own fixed text.
Status run_uv_pip_check(const fs::path& uv, const fs::path& cache_dir, const fs::path& cwd, const fs::path& interpreter,
                        std::string_view code) {
  // Tested before the launch so that the error names the missing path instead of a general launch
  // failure.
  if (!path_exists(uv)) return fail("RUNTIME_BOOTSTRAP_MISSING: managed runtime bootstrap uv not found at " + path_to_string_lossy(uv));
  platform::SpawnOptions command;
  command.argv = {path_to_string_lossy(uv), "pip", "check", "--python", path_to_string_lossy(interpreter)};
  command.cwd = cwd;
  // Has to come before run, since it completes the command with the cache folder's settings.
  if (Status env = apply_uv_env(command, cache_dir); !env) return env;
  auto ran = platform::run(command);
  if (!ran) return fail("Failed to validate candidate env: " + ran.error());
  if (!ran->status.success()) return fail(uv_failure_text(std::string(code) + ": ", ran->stderr_text));
  return ok();
}

// The expected names must already be canonical, since they are compared exactly. With "foo-bar"
// and "numpy" expected and only Foo_Bar-1.2.0.dist-info present, the error lists numpy. An empty
// list succeeds without touching the disk, even if env does not exist.
Status find_site_packages(const fs::path& env, const std::vector<std::string>& expected) {
  if (expected.empty()) return ok();
  auto dirs = site_packages_dirs(env);
  if (!dirs) return fail(std::move(dirs.error()));
  if (dirs->empty()) {
    return fail("env '" + path_to_string_lossy(env) + "' is missing site-packages directories for expected packages: " + comma_joined(expected));
  }
  // One set for all folders: a package counts as installed if any of them holds its metadata.
  std::set<std::string> installed;
  for (const auto& dir : *dirs) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return listing_error(ec);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return listing_error(ec);
      if (auto name = metadata_entry_name(it->path().filename().string()); !name.empty()) installed.insert(std::move(name));
    }
  }
  // Collects every missing name before failing, so that one message shows them all.
  std::vector<std::string> missing;
  for (const auto& name : expected) {
    if (!installed.contains(name)) missing.push_back(name);
  }
  if (!missing.empty()) {
    return fail("env '" + path_to_string_lossy(env) + "' is missing installed package metadata for expected packages: " + comma_joined(missing));
  }
  return ok();
}

// Despite its name it hands out no names: it works out which packages the shared environment
// should hold and passes on the verdict of find_site_packages. A missing or unreadable manifest is
// an error.
Status shared_env_package_names(const fs::path& env) {
  const fs::path manifest_path = env / "manifest.json";
  if (!path_exists(manifest_path)) {
    return fail("shared env '" + path_to_string_lossy(env) + "' is missing manifest '" + path_to_string_lossy(manifest_path) + "'");
  }
  auto text = read_file_text(manifest_path);
  if (!text) return fail(std::move(text.error()));
  auto manifest = SharedWorkspaceEnvManifest::deserialize(*text);
  if (!manifest) return fail(std::move(manifest.error()));
  // The set removes names that become equal once canonical, and its order makes the list of
  // missing packages come out sorted.
  std::set<std::string> names;
  for (const auto& name : manifest->package_names) {
    if (auto canonical = canonicalize_package_name(name); !canonical.empty()) names.insert(std::move(canonical));
  }
  // The requested dependencies are used only when package_names yields nothing usable. Entries
  // without a recognizable name are skipped; if no name is left at all, the check that follows
  // succeeds.
  if (names.empty()) {
    for (const auto& requirement : manifest->requested_dependencies) {
      if (auto name = normalize_requirement_name(requirement)) names.insert(std::move(*name));
    }
  }
  return find_site_packages(env, std::vector<std::string>(names.begin(), names.end()));
}

// There are four outcomes. Without an active file the check comes back empty, with neither state
// nor error. A state that cannot be read fails the Result. A broken environment gives state and
// env_error but no healthy. A working one gives state and healthy without env_error.
Result<ActiveRuntimeCheck> validate_active_runtime(const WorkspaceRuntimeLayout& layout, const fs::path& uv,
                                                   const fs::path& cache_dir) {
  ActiveRuntimeCheck check;
  if (!path_exists(layout.active_path)) return check;
  auto state = read_active_runtime_state(layout.active_path);
  if (!state) return fail(std::move(state.error()));
  check.state = std::move(*state);
  // Refers into check.state, so that member must not be reset or replaced while s is in use.
  const ActiveRuntimeState& s = *check.state;
  // The cheap test comes first: with the interpreter or the folder gone, starting uv could tell
  // nothing more.
  if (!path_exists(s.python_path) || !path_exists(s.env_path)) {
    check.env_error = "RUNTIME_ENV_INVALID: active runtime points to missing paths (env='" + s.env_path + "', python='" +
                      s.python_path + "')";
    return check;
  }
  // Any failure of the uv step, a missing uv included, marks the environment as unhealthy instead
  // of failing the whole call.
  if (Status checked = run_uv_pip_check(uv, cache_dir, layout.workspace_path, s.python_path, "RUNTIME_UV_PIP_CHECK_FAILED");
      !checked) {
    check.env_error = checked.error();
    return check;
  }
  // Compares the normalized kind, so a state whose mode is "shared" gets this check just like
  // "workspace_shared". Other kinds have no shared manifest to compare with.
  if (runtime_env_kind_name(s.runtime_mode) == kWorkspaceShared) {
    if (Status shared = shared_env_package_names(s.env_path); !shared) {
      check.env_error = "RUNTIME_ENV_INVALID: " + shared.error();
      return check;
    }
  }
  // The only place that sets healthy, reached after all checks have succeeded. It is a copy, so
  // state stays filled as well.
  check.healthy = check.state;
  return check;
}

Result<ActiveRuntimeCheck> validate_workspace_active_runtime(const WorkspaceRuntimeLayout& layout) {
  auto uv = runtime_uv_path();
  if (!uv) return fail(std::move(uv.error()));
  auto cache = runtime_cache_dir();
  if (!cache) return fail(std::move(cache.error()));
  return validate_active_runtime(layout, *uv, *cache);
}

// An empty optional means either that there is no active runtime or that it failed a check;
// callers who need to tell these apart use validate_workspace_active_runtime.
Result<std::optional<ActiveRuntimeState>> healthy_workspace_runtime(const WorkspaceRuntimeLayout& layout) {
  auto check = validate_workspace_active_runtime(layout);
  if (!check) return fail(std::move(check.error()));
  return std::move(check->healthy);
}

ActiveRuntimeSummary summarize_active_runtime(const ActiveRuntimeCheck& check) {
  ActiveRuntimeSummary out;
  out.workspace_env_error = check.env_error;
  // Both flags carry the same value: ready here means that all checks succeeded, not merely that a
  // state file exists.
  out.workspace_env_ready = out.workspace_env_healthy = check.healthy.has_value();
  if (!check.state) return out;
  const ActiveRuntimeState& s = *check.state;
  out.active_revision = s.revision;
  out.active_python_path = s.python_path;
  out.active_env_path = s.env_path;
  // runtime_mode keeps the text as stored, while runtime_env_kind is normalized: a stored "shared"
  // gives mode "shared" and kind "workspace_shared". Without a stored mode both are
  // workspace_local.
  out.runtime_mode = s.runtime_mode.value_or(std::string(kWorkspaceLocal));
  const std::string_view kind = runtime_env_kind_name(s.runtime_mode);
  out.runtime_env_kind = std::string(kind);
  // Shared fields that a state of another kind may carry are not passed on.
  if (kind == kWorkspaceShared) {
    out.shared_env_key = s.shared_env_key;
    out.shared_env_path = shared_path_of(s);
  }
  return out;
}

OrderedJson RuntimeStatus::to_json() const {
  OrderedJson out{{"target_triple", target_triple},
                  {"runtime_root", runtime_root},
                  {"workspace_id", workspace_id},
                  {"workspace_path", workspace_path},
                  {"bootstrap_ready", bootstrap_ready},
                  {"managed_python_installed", managed_python_installed},
                  {"workspace_env_ready", workspace_env_ready},
                  {"workspace_env_healthy", workspace_env_healthy}};
  // Absent values leave their key out instead of writing null, so a consumer must test for the
  // key.
  auto put = [&](const char* key, const std::optional<std::string>& value) {
    if (value) out[key] = *value;
  };
  put("workspace_env_error", workspace_env_error);
  put("active_revision", active_revision);
  put("active_python_path", active_python_path);
  put("active_env_path", active_env_path);
  put("manifest_path", manifest_path);
  put("requirements_in_path", requirements_in_path);
  put("requirements_txt_path", requirements_txt_path);
  put("runtime_mode", runtime_mode);
  put("runtime_env_kind", runtime_env_kind);
  put("shared_env_key", shared_env_key);
  put("shared_env_path", shared_env_path);
  return out;
}

// A broken environment still gives a status, with the reason in workspace_env_error. Only a failed
// path lookup, an unreadable state file or a failed search for the managed Python makes the call
// itself fail.
Result<RuntimeStatus> probe_runtime_status(std::string_view workspace_folder) {
  auto layout = workspace_runtime_layout(fs::path(std::string(workspace_folder)));
  if (!layout) return fail(std::move(layout.error()));
  auto check = validate_workspace_active_runtime(*layout);
  if (!check) return fail(std::move(check.error()));
  ActiveRuntimeSummary summary = summarize_active_runtime(*check);

  // The optional texts are moved out of summary, so it must not be read after this. The root,
  // bootstrap, managed Python and file path fields are filled in below.
  RuntimeStatus status{.target_triple = std::string(kRuntimeTarget),
                       .workspace_id = layout->workspace_id,
                       .workspace_path = path_to_string_lossy(layout->workspace_path),
                       .workspace_env_ready = summary.workspace_env_ready,
                       .workspace_env_healthy = summary.workspace_env_healthy,
                       .workspace_env_error = std::move(summary.workspace_env_error),
                       .active_revision = std::move(summary.active_revision),
                       .active_python_path = std::move(summary.active_python_path),
                       .active_env_path = std::move(summary.active_env_path),
                       .runtime_mode = std::move(summary.runtime_mode),
                       .runtime_env_kind = std::move(summary.runtime_env_kind),
                       .shared_env_key = std::move(summary.shared_env_key),
                       .shared_env_path = std::move(summary.shared_env_path)};

  auto bin = runtime_bin_dir();
  if (!bin) return fail(std::move(bin.error()));
  // Both programs have to be there; uv without uvx does not count as ready.
  status.bootstrap_ready = path_exists(*bin / std::string(kUvFileName)) && path_exists(*bin / std::string(kUvxFileName));
  auto python_dir = managed_python_dir();
  if (!python_dir) return fail(std::move(python_dir.error()));
  auto python = find_python_in_dir(*python_dir, kManagedPythonVersion);
  if (!python) return fail(std::move(python.error()));
  // Two layers: a failed search has already returned above, while an empty optional simply means
  // that no such Python is installed.
  status.managed_python_installed = python->has_value();
  auto root = runtime_root();
  if (!root) return fail(std::move(root.error()));
  status.runtime_root = path_to_string_lossy(*root);
  // Gives the path only if the file exists, so an absent path in the status tells that the file
  // has not been written.
  auto present = [](const fs::path& path) {
    return path_exists(path) ? std::optional<std::string>(path_to_string_lossy(path)) : std::nullopt;
  };
  status.manifest_path = present(layout->manifest_path);
  status.requirements_in_path = present(layout->requirements_in_path);
  status.requirements_txt_path = present(layout->requirements_txt_path);
  return status;
}

namespace {

// Real folders directly inside `dir`; links and unreadable entries are passed over, and a
// folder that cannot be listed counts 0.
std::uint64_t count_subdirectories(const fs::path& dir) {
  std::uint64_t count = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    // symlink_status looks at the entry itself; a plain status call would follow a link and count
    // its target.
    const fs::file_status status = it->symlink_status(type_ec);
    if (!type_ec && fs::is_directory(status)) ++count;
  }
  return count;
}

// A folder whose path cannot be worked out counts 0 as well, so these counts never fail the
// report.
std::uint64_t count_subdirectories(const Result<fs::path>& dir) { return dir ? count_subdirectories(*dir) : 0; }

Json optional_text_json(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// Keeps three cases apart: a missing file is null, an empty file is an empty string, and a file
// that exists but cannot be read is an error.
Result<Json> optional_file_text_json(const fs::path& path) {
  if (!path_exists(path)) return Json(nullptr);
  auto text = read_file_text(path);
  if (!text) return fail(std::move(text.error()));
  return Json(std::move(*text));
}

}  // namespace

OrderedJson ControlPlaneRuntimeSummary::to_json() const {
  OrderedJson out{{"target_triple", target_triple},
                  {"runtime_root", runtime_root},
                  {"bootstrap_ready", bootstrap_ready},
                  {"managed_python_version", managed_python_version},
                  {"managed_python_installed", managed_python_installed},
                  {"uv_path", uv_path},
                  {"uvx_path", uvx_path},
                  {"workspace_runtime_count", workspace_runtime_count},
                  {"shared_workspace_env_count", shared_workspace_env_count},
                  {"isolated_skill_runtime_count", isolated_skill_runtime_count}};
  if (current_workspace) out["current_workspace"] = current_workspace->to_json();
  if (current_workspace_error) out["current_workspace_error"] = *current_workspace_error;
  return out;
}

// Failures in the runtime-wide paths or in the search for the managed Python end the call; trouble
// with the one workspace does not.
Result<ControlPlaneRuntimeSummary> build_runtime_section(const std::optional<std::string>& workspace_folder) {
  auto root = runtime_root();
  if (!root) return fail(std::move(root.error()));
  auto uv = runtime_uv_path();
  if (!uv) return fail(std::move(uv.error()));
  auto uvx = runtime_uvx_path();
  if (!uvx) return fail(std::move(uvx.error()));
  ControlPlaneRuntimeSummary out{.target_triple = std::string(kRuntimeTarget),
                                 .runtime_root = path_to_string_lossy(*root),
                                 .managed_python_version = std::string(kManagedPythonVersion),
                                 .uv_path = path_to_string_lossy(*uv),
                                 .uvx_path = path_to_string_lossy(*uvx)};
  out.workspace_runtime_count = count_subdirectories(runtime_workspaces_dir());
  out.shared_workspace_env_count = count_subdirectories(shared_env_workspace_dir());
  out.isolated_skill_runtime_count = count_subdirectories(*root / "isolated");
  // Fills exactly one of the two fields when a folder is given and neither otherwise, so the
  // general part of the report survives a workspace that cannot be probed.
  if (workspace_folder) {
    auto status = probe_runtime_status(*workspace_folder);
    if (status) out.current_workspace = std::move(*status);
    else out.current_workspace_error = std::move(status.error());
  }
  out.bootstrap_ready = path_exists(*uv) && path_exists(*uvx);
  auto python_dir = managed_python_dir();
  if (!python_dir) return fail(std::move(python_dir.error()));
  auto python = find_python_in_dir(*python_dir, kManagedPythonVersion);
  if (!python) return fail(std::move(python.error()));
  out.managed_python_installed = python->has_value();
  return out;
}

// Unlike RuntimeStatus::to_json, every key is present here and a missing value is null. The active
// state is shown even if its checks failed, so its presence says nothing about health.
Result<Json> workspace_runtime_status(std::string_view workspace_folder) {
  auto layout = workspace_runtime_layout(fs::path(std::string(workspace_folder)));
  if (!layout) return fail(std::move(layout.error()));
  auto check = validate_workspace_active_runtime(*layout);
  if (!check) return fail(std::move(check.error()));
  const ActiveRuntimeSummary summary = summarize_active_runtime(*check);
  Json manifest = nullptr;
  // A missing manifest stays null, but one that exists and does not parse fails the whole call.
  if (path_exists(layout->manifest_path)) {
    auto read = read_workspace_runtime_manifest(layout->manifest_path);
    if (!read) return fail(std::move(read.error()));
    manifest = workspace_runtime_manifest_json(*read);
  }
  auto requirements_in = optional_file_text_json(layout->requirements_in_path);
  if (!requirements_in) return fail(std::move(requirements_in.error()));
  auto requirements_txt = optional_file_text_json(layout->requirements_txt_path);
  if (!requirements_txt) return fail(std::move(requirements_txt.error()));
  return Json{{"workspace_id", layout->workspace_id},
              {"workspace_path", path_to_string_lossy(layout->workspace_path)},
              {"active", check->state ? active_runtime_state_json(*check->state) : Json(nullptr)},
              {"runtime_mode", optional_text_json(summary.runtime_mode)},
              {"runtime_env_kind", optional_text_json(summary.runtime_env_kind)},
              {"shared_env_key", optional_text_json(summary.shared_env_key)},
              {"shared_env_path", optional_text_json(summary.shared_env_path)},
              {"manifest", std::move(manifest)},
              {"requirements_in", std::move(*requirements_in)},
              {"requirements_txt", std::move(*requirements_txt)}};
}

Json WorkspaceEnvReceipt::to_json() const {
  Json out{{"status", status},
           {"workspace_id", workspace_id},
           {"workspace_path", workspace_path},
           {"revision", revision},
           {"env_path", env_path},
           {"python_path", python_path},
           {"python_version", python_version},
           {"runtime_mode", runtime_mode},
           {"runtime_env_kind", runtime_env_kind}};
  if (shared_env_key) out["shared_env_key"] = *shared_env_key;
  if (shared_env_path) out["shared_env_path"] = *shared_env_path;
  return out;
}

// The workspace's id and path come from the layout, the rest from the state. Nothing is validated
// here, so the caller chooses a status that fits what it has checked.
WorkspaceEnvReceipt workspace_env_receipt(std::string_view status, const WorkspaceRuntimeLayout& layout,
                                          const ActiveRuntimeState& state) {
  const std::string_view kind = runtime_env_kind_name(state.runtime_mode);
  WorkspaceEnvReceipt out{.status = std::string(status),
                          .workspace_id = layout.workspace_id,
                          .workspace_path = path_to_string_lossy(layout.workspace_path),
                          .revision = state.revision,
                          .env_path = state.env_path,
                          .python_path = state.python_path,
                          .python_version = state.python_version,
                          .runtime_mode = state.runtime_mode.value_or(std::string(kWorkspaceLocal)),
                          .runtime_env_kind = std::string(kind)};
  // Same rule as in summarize_active_runtime: shared fields appear only for the shared kind, with
  // env_path standing in for a missing shared path.
  if (kind == kWorkspaceShared) {
    out.shared_env_key = state.shared_env_key;
    out.shared_env_path = shared_path_of(state);
  }
  return out;
}

Json WorkspaceSyncReceipt::to_json() const {
  Json out{{"status", status},
           {"workspace_id", workspace_id},
           {"workspace_path", workspace_path},
           {"python_version", python_version},
           {"revision", revision},
           {"env_path", env_path},
           {"python_path", python_path},
           {"manifest_path", manifest_path},
           {"requirements_in_path", requirements_in_path},
           {"requirements_txt_path", requirements_txt_path},
           {"combined_dependencies", combined_dependencies},
           {"duration_ms", duration_ms}};
  // The mode, kind and shared fields are optional in this receipt; those without a value get no
  // key.
  auto put = [&](const char* key, const std::optional<std::string>& value) {
    if (value) out[key] = *value;
  };
  put("runtime_mode", runtime_mode);
  put("runtime_env_kind", runtime_env_kind);
  put("shared_env_key", shared_env_key);
  put("shared_env_path", shared_env_path);
  return out;
}

// Here the status is the runtime's own, "ready" or "applied". The manifest and requirements paths
// are taken from the layout without testing that the files exist. The shared fields stay unset, so
// to_json leaves them out.
WorkspaceSyncReceipt system_python_sync_receipt(const WorkspaceRuntimeLayout& layout, std::string_view python_version,
                                                const WorkspaceSyncPlan& plan, const SystemPythonRuntimeInfo& runtime,
                                                std::uint64_t duration_ms) {
  return WorkspaceSyncReceipt{.status = runtime.status,
                              .workspace_id = layout.workspace_id,
                              .workspace_path = path_to_string_lossy(layout.workspace_path),
                              .python_version = std::string(python_version),
                              .revision = system_runtime_revision(runtime),
                              .env_path = path_to_string_lossy(runtime.env_path),
                              .python_path = path_to_string_lossy(runtime.python_path),
                              .manifest_path = path_to_string_lossy(layout.manifest_path),
                              .requirements_in_path = path_to_string_lossy(layout.requirements_in_path),
                              .requirements_txt_path = path_to_string_lossy(layout.requirements_txt_path),
                              .combined_dependencies = plan.combined_dependencies,
                              .duration_ms = duration_ms,
                              .runtime_mode = std::string(kWorkspaceSystemPython),
                              .runtime_env_kind = std::string(kWorkspaceSystemPython)};
}

}  // namespace halvet
