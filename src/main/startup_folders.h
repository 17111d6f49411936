#pragma once
// Two start-up steps of the set-up hook: recording where the resource folder's Python
// runtime assets lie, and creating the user's folders (with the MCP seed, the global
// rules file, the runtime folders and the package tool). Neither stops start-up: each
// logs its outcome as "resource.init" events.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "infra/result.h"
#include "main/mcp_seed.h"
#include "runtime/system_python_runtime.h"

namespace halvet::shell {
class App;
}

namespace halvet::startup {

// Stores <resource folder>/runtime-bootstrap/python in `cell` when it exists. Logs
// "runtime_bootstrap_python_dir_resource_dir_failed", "..._missing", "..._set" or
// "..._already_set" (service "runtime").
void record_python_asset_dir(const Result<std::filesystem::path>& resource_dir, WriteOncePath& cell,
                                     const StartupLog& log = {});
void record_python_asset_dir(const shell::App& app);

using FolderResolver = std::function<Result<std::filesystem::path>()>;

// The calls prepare_app_folders makes. default_startup_folder_seams wires the shell, the
// app data folder helpers, the MCP seed, the global rules file (written once the user has
// chosen a language), runtime_paths and the package tool's bootstrap; a seam left empty
// fails with "... unavailable".
struct StartupFolderSeams {
  FolderResolver app_data_dir;  // the shell's per-user application data folder
  FolderResolver app_workspaces_dir;
  FolderResolver skills_dir;
  FolderResolver hub_skills_dir;
  FolderResolver hub_skills_state_dir;
  FolderResolver mcp_dir;
  FolderResolver runtime_root;
  FolderResolver runtime_bin_root;
  FolderResolver runtime_cache_dir;
  FolderResolver managed_python_dir;
  FolderResolver runtime_workspaces_dir;
  // Seeds the MCP state file, logging through the log it is given.
  std::function<Status(const std::filesystem::path& mcp_dir, const StartupLog& log)> seed_mcp_state;
  // Makes sure the global rules file exists; the overview it returns is not used here.
  std::function<Status()> load_global_rules_overview;
  std::function<Status()> runtime_paths;
  // Installs the package tool; "ready" or "installed", or an error text.
  std::function<Result<std::string>()> ensure_runtime_bootstrap;
  StartupLog log;
};

StartupFolderSeams default_startup_folder_seams(const shell::App& app);

// Resolves and creates the folders, seeds the MCP state, ensures the global rules file,
// creates the runtime folders and installs the package tool, then logs "resource.init"
// "ok" with dur_ms, or "failed" with dur_ms and the first error (later steps skipped).
// The result is the same outcome, for callers that want it; the hook ignores it.
Status prepare_app_folders(const StartupFolderSeams& seams);
void prepare_app_folders(const shell::App& app);

// Removes the temporary files that atomic writes of a killed earlier run left in the folders
// the program writes (its settings, state and runtime folders, the MCP state, the sessions
// root and each session folder with its pasted uploads and image copies) and the drops
// below `drops` (none when empty). Runs once the single-instance check has passed, so no
// other instance is writing. Returns how many were removed.
std::size_t remove_atomic_write_leftovers(const std::filesystem::path& drops = {});

}  // namespace halvet::startup
