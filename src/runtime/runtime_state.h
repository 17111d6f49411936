#pragma once
// The state files of the managed runtime: a workspace's active.json (which environment
// serves it) and manifest.json (what it asked for), and a shared environment's
// manifest.json. Readers take the object form or the array form (fields by position),
// ignore keys they do not list, refuse a key given twice, and fill the documented
// defaults; they never repair or write. Writers replace a file through a temporary file and
// a rename, so a reader sees the old or the new content and never a torn one.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"
#include "infra/result.h"
#include "runtime/app_paths.h"

namespace halvet {

// The runtime mode names.
inline constexpr std::string_view kWorkspaceLocal = "workspace_local";
inline constexpr std::string_view kWorkspaceShared = "workspace_shared";
inline constexpr std::string_view kWorkspaceSystemPython = "workspace_system_python";

// Trimmed, then exact: "shared"/"workspace_shared", "system_python"/"workspace_system_python",
// anything else (none included) "workspace_local".
std::string_view runtime_env_kind_name(const std::optional<std::string>& mode);

struct ActiveRuntimeState {
  std::string workspace_id;
  std::string workspace_path;
  std::string python_version;
  std::string revision;
  std::string env_path;
  std::string python_path;
  std::string synced_at;
  std::vector<std::string> synced_dependencies;
  std::optional<std::string> runtime_mode;
  std::optional<std::string> shared_env_key;
  std::optional<std::string> shared_env_path;

  static Result<ActiveRuntimeState> deserialize(std::string_view text);
  // The file form: two-space indent, keys in field order, absent optionals left out, no
  // line break after the closing brace.
  std::string serialize() const;
  bool operator==(const ActiveRuntimeState&) const = default;
};

struct WorkspaceRuntimeManifest {
  std::string workspace_id;
  std::string workspace_path;
  std::string python_version;
  std::vector<std::string> direct_dependencies;
  std::vector<std::string> skill_dependencies;
  std::string updated_at;

  static Result<WorkspaceRuntimeManifest> deserialize(std::string_view text);
  // From an already parsed value (the key rules of the file reader); none when it does not fit.
  static std::optional<WorkspaceRuntimeManifest> from_value(const Json& value);
  std::string serialize() const;
  bool operator==(const WorkspaceRuntimeManifest&) const = default;
};

struct SharedWorkspaceEnvManifest {
  std::string key;
  std::string target_triple;
  std::string python_version;
  std::string revision;
  std::string dependency_fingerprint;
  std::vector<std::string> requested_dependencies;
  std::vector<std::string> package_names;
  std::string created_at;

  static Result<SharedWorkspaceEnvManifest> deserialize(std::string_view text);
};

// The one field of a shared environment's manifest the janitor's sweep reads; every other
// key is skipped, so a manifest failing the full reading still reads here.
struct SharedWorkspaceEnvManifestRef {
  std::string revision;

  static Result<SharedWorkspaceEnvManifestRef> deserialize(std::string_view text);
};

// JSON values with the file's keys (sorted, as every value the program builds); absent
// optionals left out.
Json active_runtime_state_json(const ActiveRuntimeState& state);
Json workspace_runtime_manifest_json(const WorkspaceRuntimeManifest& manifest);

// Whole-file readers: the operating system's text, the UTF-8 check's, or the parser's.
Result<ActiveRuntimeState> read_active_runtime_state(const std::filesystem::path& path);
Result<WorkspaceRuntimeManifest> read_workspace_runtime_manifest(const std::filesystem::path& path);

// A workspace plan: what a sync would give the workspace, before anything is installed.
// Every list is in normalize_dependency_list's form; the texts are whole. The manifest
// writer copies the lists and texts as given.
struct WorkspaceSyncPlan {
  WorkspaceRuntimeLayout layout;
  std::string python_version;
  std::vector<std::string> direct_dependencies;
  std::vector<std::string> skill_dependencies;
  std::vector<std::string> combined_dependencies;
  std::string requirements_in;
  std::string requirements_txt;

  // workspace_id, workspace_path, python_version, the three lists and the two texts as
  // requirements_in_preview and requirements_txt_preview (keys sorted).
  Json to_json() const;
};

// What one system Python runtime was built from and holds beyond the baseline.
struct SystemPythonRuntimeIdentity {
  std::string triple;
  std::string python_version;
  std::string baseline_revision;
  std::vector<std::string> extension_packages;  // normalized names, sorted, no duplicates
  std::string import_alias_revision;
  std::string extras_registry_revision;

  bool operator==(const SystemPythonRuntimeIdentity&) const = default;
};
// The system runtime that serves a request: "ready" for one handed back as it was,
// "applied" for one just built and promoted.
struct SystemPythonRuntimeInfo {
  std::string status;
  std::filesystem::path python_path;  // env_path/bin/python
  std::filesystem::path env_path;     // the layout's active or previous folder
  SystemPythonRuntimeIdentity identity;
  bool used_previous_runtime = false;  // the runtime handed back is the one in previous

  bool operator==(const SystemPythonRuntimeInfo&) const = default;
};

// "system-" + sha256_hex12 of the identity's fields joined by "::" (packages by "|").
std::string system_runtime_revision(const SystemPythonRuntimeInfo& runtime);

// manifest.json (updated_at now), then requirements.in and requirements.txt byte for byte.
Status write_workspace_runtime_manifest(const WorkspaceRuntimeLayout& layout, const WorkspaceSyncPlan& plan,
                                        std::string_view python_version);
// active.json in mode workspace_system_python for the given runtime; answers what it wrote.
Result<ActiveRuntimeState> write_system_python_active_state(const WorkspaceRuntimeLayout& layout,
                                                            std::string_view python_version,
                                                            const std::vector<std::string>& dependencies,
                                                            const SystemPythonRuntimeInfo& runtime);

}  // namespace halvet
