#pragma once
// Folders below the app data root (home/Documents/Halvet) and the managed Python
// runtime tree below its "runtime" folder.
//
// Every folder helper re-derives the root and creates its folder with all missing
// parents on each call; nothing is cached, so a folder removed while the program runs
// comes back at the next call. A helper asks its parent's helper first and passes the
// parent's error text through unchanged; a creation failure is the operating system's
// error text with no prefix.
#include <filesystem>
#include <string>
#include <string_view>

#include "infra/home.h"
#include "infra/result.h"

namespace halvet {

// The package tool's target folder and file names on this platform.
inline constexpr std::string_view kRuntimeTarget = "x86_64-unknown-linux-gnu";
inline constexpr std::string_view kUvFileName = "uv";
inline constexpr std::string_view kUvxFileName = "uvx";

// ---- Folders below the app data root ----------------------------------------------------

Result<std::filesystem::path> sessions_dir();          // sessions
Result<std::filesystem::path> skills_dir();            // skills
// .skills; a legacy "hub_skills" folder is renamed to ".skills" when ".skills" is absent.
// A failed move: "Failed to migrate hub skills dir from <legacy> to <new>: <error>".
Result<std::filesystem::path> hub_skills_dir();
Result<std::filesystem::path> hub_skills_state_dir();  // .skills/.state
Result<std::filesystem::path> app_workspaces_dir();    // workspaces
Result<std::filesystem::path> long_term_memory_dir();  // memory/long_term
Result<std::filesystem::path> skill_exports_dir();     // exports/skills
Result<std::filesystem::path> mcp_dir();               // mcp

// ---- The runtime tree -------------------------------------------------------------------

Result<std::filesystem::path> runtime_root();               // runtime
Result<std::filesystem::path> runtime_bin_root();           // runtime/bin
Result<std::filesystem::path> runtime_bin_dir();            // runtime/bin/<kRuntimeTarget>
// runtime/bin/<kRuntimeTarget>/uv and .../uvx: the folder is created, the file untouched.
Result<std::filesystem::path> runtime_uv_path();
Result<std::filesystem::path> runtime_uvx_path();
Result<std::filesystem::path> runtime_cache_dir();          // runtime/cache
Result<std::filesystem::path> uv_cache_dir();               // runtime/cache/uv
Result<std::filesystem::path> python_cache_dir();           // runtime/cache/python
Result<std::filesystem::path> managed_python_dir();         // runtime/python
Result<std::filesystem::path> runtime_workspaces_dir();     // runtime/workspaces
Result<std::filesystem::path> shared_envs_dir();            // runtime/shared-envs
Result<std::filesystem::path> shared_env_locks_dir();       // runtime/shared-envs/locks
Result<std::filesystem::path> shared_env_workspace_dir();   // runtime/shared-envs/workspace
Result<std::filesystem::path> shared_env_quarantine_dir();  // runtime/shared-envs/quarantine
Result<std::filesystem::path> system_python_dir();          // runtime/system-python

// Creates the runtime tree (not bin/<target>, not isolated), stopping at the first error.
Status runtime_paths();

// ---- Runtime folders of one workspace and one skill --------------------------------------

struct WorkspaceRuntimeLayout {
  std::string workspace_id;                // slug + "-" + sha256_hex12(canonical path)
  std::filesystem::path workspace_path;    // the canonical workspace root
  std::filesystem::path state_root;        // runtime/workspaces/<workspace_id>
  std::filesystem::path locks_dir;         // state_root/locks
  std::filesystem::path active_path;       // state_root/active.json
  std::filesystem::path manifest_path;     // state_root/manifest.json
  std::filesystem::path requirements_in_path;   // locks_dir/requirements.in
  std::filesystem::path requirements_txt_path;  // locks_dir/requirements.txt
};

struct SkillRuntimeLayout {
  std::string workspace_id;                // "skill-" + trimmed name
  std::filesystem::path workspace_path;    // runtime/isolated/skill-<name>
  std::string skill_name;                  // the trimmed name
  std::filesystem::path state_root;        // same folder as workspace_path
  std::filesystem::path locks_dir;
  std::filesystem::path active_path;
  std::filesystem::path manifest_path;
  std::filesystem::path requirements_in_path;
  std::filesystem::path requirements_txt_path;
};

// Creates the workspace root if missing, resolves it to its canonical path (links
// resolved) and creates state_root/envs and state_root/locks. Errors:
// "WORKSPACE_ROOT_REQUIRED" (empty root, checked after runtime/workspaces exists),
// "WORKSPACE_ROOT_CANONICALIZE_FAILED: <root> (<error>)", or an operating-system text.
Result<WorkspaceRuntimeLayout> workspace_runtime_layout(const std::filesystem::path& workspace_root);

// The name is trimmed of Unicode white space and must then be made of a-z, 0-9, "_" and
// "-". Errors: "SKILL_RUNTIME_NAME_REQUIRED",
// "SKILL_RUNTIME_NAME_INVALID: '<name as passed>' contains unsupported characters".
// Creates runtime/isolated/skill-<name>/locks.
Result<SkillRuntimeLayout> skill_runtime_layout(std::string_view skill_name);

// First 12 lower-case hex digits of SHA-256 of the text's bytes.
std::string sha256_hex12(std::string_view text);

// A path as UTF-8 text; bytes that are not UTF-8 become U+FFFD.
std::string path_to_string_lossy(const std::filesystem::path& path);

}  // namespace halvet
