#pragma once
// What the runtime and python tools share about the managed Python runtime: the one
// interface over the runtime manager's operations they call, the effective Python version
// and the managed interpreter's presence, the JSON forms of the runtime records, which
// interpreter serves a workspace or a skill, and the one gate every runtime change passes
// before anything is installed.
//
// Nothing here starts the package tool or Python itself: every check, plan and change is an
// operation of the runtime manager, reached through RuntimeManager so that tests can script
// it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infra/json.h"
#include "infra/result.h"
#include "runtime/app_paths.h"
#include "runtime/python_package_registry.h"
#include "runtime/runtime_manager.h"
#include "runtime/runtime_state.h"
#include "runtime/runtime_status.h"
#include "runtime/skill_runtime.h"
#include "runtime/system_python_runtime.h"
#include "tools/approval/tool_mutation.h"

namespace halvet {

namespace shell {
class App;
}
struct ChatManager;

// ---- The runtime manager's operations -------------------------------------------------------

// Every runtime-manager and system-runtime operation the tools call, so that the order of
// the calls and their answers can be scripted in tests. managed_runtime_manager() is the
// program's own, a plain forward to src/runtime.
class RuntimeManager {
 public:
  virtual ~RuntimeManager() = default;

  // Folders (created when missing).
  virtual Result<std::filesystem::path> app_data_root() = 0;
  virtual Result<std::filesystem::path> runtime_root() = 0;
  virtual Result<std::filesystem::path> runtime_bin_dir() = 0;
  virtual Result<std::filesystem::path> runtime_cache_dir() = 0;
  virtual Result<std::filesystem::path> managed_python_dir() = 0;
  virtual Result<std::filesystem::path> shared_env_workspace_dir() = 0;
  virtual Result<std::filesystem::path> shared_env_quarantine_dir() = 0;
  virtual Result<std::filesystem::path> shared_env_locks_dir() = 0;
  virtual Result<std::optional<std::filesystem::path>> find_python_in_dir(const std::filesystem::path& dir,
                                                                          std::string_view version) = 0;
  virtual Result<WorkspaceRuntimeLayout> workspace_runtime_layout(const std::filesystem::path& workspace) = 0;
  virtual Result<SkillRuntimeLayout> skill_runtime_layout(std::string_view skill_name) = 0;

  // Checks and states.
  virtual Result<ActiveRuntimeCheck> validate_active_runtime(const WorkspaceRuntimeLayout& layout,
                                                             const std::filesystem::path& uv,
                                                             const std::filesystem::path& cache_dir) = 0;
  virtual Result<ActiveRuntimeCheck> validate_workspace_active_runtime(const WorkspaceRuntimeLayout& layout) = 0;
  virtual Result<SkillRuntimeEnvCheck> validate_skill_runtime_env(const SkillRuntimeLayout& layout) = 0;
  virtual Result<SkillRuntimeStatus> skill_runtime_status(std::string_view skill_name, std::string_view python_version,
                                                          const std::vector<std::string>& dependencies) = 0;
  virtual Result<bool> workspace_env_state(std::string_view workspace, std::string_view python_version,
                                           const std::vector<std::string>& dependencies) = 0;
  virtual Result<RuntimeStatus> probe_runtime_status(std::string_view workspace) = 0;
  virtual Result<Json> workspace_runtime_status(std::string_view workspace) = 0;

  // The system Python runtime.
  virtual Result<SystemPythonBaseline> load_system_python_baseline(std::string_view target) = 0;
  virtual Result<SystemPythonLayout> system_python_layout() = 0;
  virtual Result<SystemPythonRuntimeState> read_system_python_state(const std::filesystem::path& state_file) = 0;
  // The runtime in `env_dir` holds what `identity` says, checked with the package tool.
  virtual Status validate_system_python_env(const std::filesystem::path& env_dir,
                                            const SystemPythonRuntimeIdentity& identity,
                                            const SystemPythonBaseline& baseline, const SystemPythonLayout& layout,
                                            const std::filesystem::path& uv, const std::filesystem::path& cache_dir,
                                            const std::filesystem::path& runtime_root) = 0;
  virtual Result<ImportAliasRegistry> load_import_alias_registry() = 0;

  // Changes.
  virtual Result<RuntimeBootstrapStatus> ensure_runtime_bootstrap(const Result<std::filesystem::path>& resources) = 0;
  virtual Result<ManagedPythonStatus> install_managed_python(const Result<std::filesystem::path>& resources,
                                                             std::string_view version, std::stop_token stop) = 0;
  virtual Result<WorkspaceEnvReceipt> workspace_ensure_env(const Result<std::filesystem::path>& resources,
                                                           std::string_view workspace, std::string_view version,
                                                           std::stop_token stop) = 0;
  virtual Result<WorkspaceSyncPlan> plan_workspace_sync(const std::vector<std::string>& direct,
                                                        const std::vector<std::string>& skill,
                                                        const Result<std::filesystem::path>& resources,
                                                        std::string_view workspace, std::string_view version,
                                                        std::stop_token stop) = 0;
  virtual Result<WorkspaceSyncReceipt> workspace_apply_sync(const std::vector<std::string>& direct,
                                                            const std::vector<std::string>& skill,
                                                            const Result<std::filesystem::path>& resources,
                                                            std::string_view workspace, std::string_view version,
                                                            std::stop_token stop) = 0;
  virtual Result<SkillSyncPlan> plan_skill_sync(const std::vector<std::string>& dependencies,
                                                const Result<std::filesystem::path>& resources,
                                                std::string_view skill_name, std::string_view version,
                                                std::stop_token stop) = 0;
  virtual Result<SkillSyncReceipt> skill_apply_sync(const std::vector<std::string>& dependencies,
                                                    const Result<std::filesystem::path>& resources,
                                                    std::string_view workspace, std::string_view skill_name,
                                                    std::string_view version, std::stop_token stop) = 0;
  // The system Python runtime holding `packages` (bootstrap and managed CPython first).
  virtual Result<SystemPythonRuntimeInfo> ensure_base_runtime(const std::vector<std::string>& packages,
                                                              const Result<std::filesystem::path>& resources,
                                                              const std::filesystem::path& workspace,
                                                              std::string_view trigger, std::stop_token stop) = 0;
};

// The program's runtime manager (src/runtime), shared by every caller.
RuntimeManager& managed_runtime_manager();

// ---- The call a runtime operation belongs to -------------------------------------------------

// What a runtime or python tool call hands on: pointers borrowed for the call.
struct RuntimeCallContext {
  const shell::App* app = nullptr;
  ChatManager* chat_manager = nullptr;
  SessionTable* sessions = nullptr;
  std::optional<std::string> session_id;
  std::string request_id;
  std::string tool_call_id;
  // Where the bundled package tool lies; the application's resource folder when absent.
  std::optional<std::filesystem::path> resource_dir;
};

// The context's resource folder: its own, else the application's, else
// "resource folder unavailable".
Result<std::filesystem::path> runtime_resource_dir(const RuntimeCallContext& call);

// ---- Version and presence ----------------------------------------------------------------------

// Trimmed of Unicode white space; absent or blank gives kManagedPythonVersion.
std::string resolve_python_version(const std::optional<std::string>& requested);

// Whether a managed interpreter of `version` is installed under runtime/python; the folder
// lookup's error is passed on.
Result<bool> find_managed_python(std::string_view version, RuntimeManager& manager = managed_runtime_manager());

// ---- The JSON forms of the runtime records ------------------------------------------------------
// Exactly the record's keys, sorted; an absent optional text is null.

Json uv_bootstrap_status_json(const RuntimeBootstrapStatus& status);
Json managed_python_install_json(const ManagedPythonStatus& install);
Json workspace_env_json(const WorkspaceEnvReceipt& env);
Json runtime_sync_plan_json(const WorkspaceSyncPlan& plan);
Json workspace_sync_receipt_json(const WorkspaceSyncReceipt& receipt);

// ---- Which interpreter serves --------------------------------------------------------------------

// The environment that serves a run, in this order.
enum class RuntimeEnvKind : std::uint8_t { workspace_local, workspace_shared, workspace_system_python, skill_system_python };

std::string_view runtime_env_kind_text(RuntimeEnvKind kind);
// Exactly "workspace_shared" or "workspace_system_python"; anything else, none and any
// variant in case or blanks included, is workspace_local.
RuntimeEnvKind runtime_env_kind_from_optional_mode(const std::optional<std::string>& mode);
// The same reading of a text that is always there.
RuntimeEnvKind runtime_env_kind_from_mode(std::string_view mode);

// The interpreter a run is handed: command and python_path the same path text.
struct ManagedPythonInterpreter {
  std::string command;
  std::string label;  // "Managed Python <v>" or "Managed Skill Python <v>"
  std::string python_path;
  bool operator==(const ManagedPythonInterpreter&) const = default;
};
ManagedPythonInterpreter managed_python_interpreter(const std::filesystem::path& python, std::string_view version);
ManagedPythonInterpreter managed_skill_python_interpreter(const std::filesystem::path& python,
                                                          std::string_view version);

struct WorkspacePython {
  std::filesystem::path python;
  std::string kind;  // runtime_env_kind_name of the active runtime's mode
  bool operator==(const WorkspacePython&) const = default;
};
// The healthy active runtime's interpreter and kind; none without one, for one that failed
// a check, and for a shared environment. Errors only from the layout or an unreadable
// active.json.
Result<std::optional<WorkspacePython>> active_workspace_python(const std::filesystem::path& workspace,
                                                               RuntimeManager& manager = managed_runtime_manager());

// The skill's isolated runtime interpreter when its status is up to date and its
// active.json passes its checks; else none.
Result<std::optional<std::filesystem::path>> ready_skill_runtime_python(
    std::string_view skill_name, std::string_view python_version, const std::vector<std::string>& dependencies,
    RuntimeManager& manager = managed_runtime_manager());

// The system runtime holds every requested distribution name (its state's active identity
// covers them and its folder validates); a runtime that fails its checks answers no.
Result<bool> system_python_serves(const std::vector<std::string>& requested_names,
                                  RuntimeManager& manager = managed_runtime_manager());

// True when the plan needs a workspace environment of its own, false when the system
// Python runtime serves it. Creates the runtime's bin, cache and shared folders on the way.
Result<bool> select_workspace_runtime_env(const WorkspaceSyncPlan& plan,
                                          RuntimeManager& manager = managed_runtime_manager());

// ---- The runtime change gate --------------------------------------------------------------------

// Whether `path` lies inside the app data root (the root itself included), both resolved
// to their canonical forms; the operating system's error for either that cannot be.
Result<bool> path_within_app_root(const std::filesystem::path& path, RuntimeManager& manager = managed_runtime_manager());

// The workspace's own folder under runtime/workspaces.
Result<std::filesystem::path> workspace_runtime_folder(const std::filesystem::path& workspace,
                                                       RuntimeManager& manager = managed_runtime_manager());

// The grant that lets one approval of this change stand for the session:
// "runtime.workspace.session::<workspace>::python::<trimmed version>::deps::<entries trimmed,
// blanks dropped, sorted, unique, joined by |, or base>"; none when any entry is
// nonstandard.
std::optional<ApprovalRememberOption> runtime_session_grant(const std::filesystem::path& workspace,
                                                            std::string_view python_version,
                                                            const std::vector<std::string>& dependencies);

// "RUNTIME_ARGS_INVALID: ..." when either list has an entry; else none.
std::optional<std::string> ensure_workspace_env_args_error(const std::vector<std::string>& dependencies,
                                                           const std::vector<std::string>& skill_dependencies);

// Whether every entry is a package the program knows: the baseline's packages, the active
// system runtime's extension packages, or a package of the import alias registry, each
// compared by normalize_requirement_name. Blank entries count as known; an entry without a
// name, or assets that cannot be read, count as unknown.
bool runtime_dependencies_known(const std::vector<std::string>& dependencies,
                                RuntimeManager& manager = managed_runtime_manager());

// ---- Runtime changes for a skill's dependencies ------------------------------------------

// The runtime_mode of a skill's isolated runtime, on the shared system Python.
inline constexpr std::string_view kSkillSystemPythonMode = "skill_system_python";

// The approval proposal of a skill's dependencies synced into the shared system Python
// runtime: files are the runtime root (else "~/Documents/Halvet/runtime") and `extra_path`
// when it is not blank.
Json skill_system_python_sync_proposal(std::string_view skill, std::string_view python_version,
                                       const std::vector<std::string>& dependencies,
                                       const std::optional<std::string>& extra_path);
// The same into the current session's runtime (no files, no runtime_mode).
Json skill_runtime_sync_proposal(std::string_view skill, std::string_view python_version,
                                 const std::vector<std::string>& dependencies);

// What the approval of a runtime change is given.
struct RuntimeApprovalRequest {
  std::string title;
  Json proposal;
  const shell::App* app = nullptr;
  ChatManager* chat_manager = nullptr;
  std::optional<std::string> session_id;
  std::filesystem::path workspace_path;
  std::string request_id;
  std::string approval_key;
  std::string tool_name;
  std::string action;
  std::vector<std::string> dependencies;
  bool managed_python_installed = false;
  std::optional<std::string> remembered_approval_key;
};

// The operations a skill's runtime sync uses (runtime_change_services_of below builds the
// runtime tool's own; tests hand in stand-ins).
struct RuntimeChangeServices {
  // True approved, false declined.
  std::function<Result<bool>(const RuntimeApprovalRequest&, std::stop_token)> approve_runtime_change;
  std::function<Status(const std::vector<std::string>& dependencies)> remember_managed_runtime_trust;
  std::function<Result<bool>(std::string_view python_version)> find_managed_python;
  std::function<Status(const WorkspaceSyncPlan&)> select_workspace_runtime_env;
  std::function<Json(const WorkspaceSyncPlan&)> runtime_sync_plan_json;
  std::function<Json(const WorkspaceSyncReceipt&)> workspace_sync_receipt_json;
};

// The gate's answer: none when approved, else the rejection result to return as the tool's
// result.
using RuntimeGateOutcome = std::optional<Json>;

// The gate, in this order: a remembered session grant (default permissions only); then,
// when every entry is standard and known, approval without asking for a workspace inside
// the app data root (recorded as "trusted_halvet_root"), an installed interpreter, or the
// recorded trust; else the user's approval wait (which full access settles unasked). The
// request's approval_key takes the tool call id's place; its remembered_approval_key is the
// grant offered and looked up.
Result<RuntimeGateOutcome> approve_runtime_change(const RuntimeApprovalRequest& request, std::stop_token stop = {},
                                                  RuntimeManager& manager = managed_runtime_manager());

// After a change succeeded: sets managed_runtime_trusted, unless any entry is nonstandard
// or it is already set (then nothing is written). A preferences file that cannot be read
// or parsed is the error, and it is left as it is.
Status remember_managed_runtime_trust(const std::vector<std::string>& dependencies);

// The six operations a skill's runtime sync uses, on `manager`.
RuntimeChangeServices runtime_change_services_of(RuntimeManager& manager = managed_runtime_manager());

}  // namespace halvet
