/*
 * Test doubles for the runtime manager, the approval hooks and the session table, all driven
 * through public fields. A test sets the scripted answers, runs the code under test, then reads
 * the recorded logs. The manager's overrides log their name before they look at the script, so a
 * failing operation still shows up in `calls`. RecordingApprovals installs its hooks when built
 * and puts the earlier ones back when destroyed, so it must outlive the calls it is meant to
 * observe. FakeSessionFolders supplies live session records whose folders follow its current root.
 */
#pragma once
// A scripted runtime manager (every operation records its name and gives the answer set on
// it; folders live under one temporary app data root) and recording approval hooks (a
// scripted permission mode, remembered keys and answer), for the runtime tools' tests.
#include <functional>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/isolated_home.h"
#include "tools/approval/tool_mutation.h"
#include "tools/runtime/tool_runtime_support.h"
#include "tools/dispatch/tool_dispatch.h"

namespace halvet::testing {

namespace fs = std::filesystem;

// The error text, or a text that names the unexpected success.
template <class T>
std::string error_text(const Result<T>& result) {
  // The error is read on the failing branch alone. A test that expects an error therefore gets a
  // readable mismatch when the call succeeds, instead of reaching for an error that is not there.
  return result ? std::string("<succeeded>") : result.error();
}

// Scripted answers are read at call time and are not used up: a test may change one between two
// calls, and it then holds until changed again. The logs have no lock, so operations must not run
// on several threads at once.
class FakeRuntimeManager : public RuntimeManager {
 public:
  // The root exists on disk before any operation runs. This overload of create_directories throws
  // on failure, so a bad root stops the test here.
  explicit FakeRuntimeManager(fs::path app_root) : app_root_(std::move(app_root)) {
    fs::create_directories(app_root_);
  }

  // Every override logs here, reads included. Tests clear it between steps so that a later check
  // speaks about the latest step alone.
  std::vector<std::string> calls;
  // The names of the changing operations called, in order.
  std::vector<std::string> changes() const {
    // Order and repeats are kept: the calls runtime_root, workspace_apply_sync,
    // workspace_apply_sync give two entries, both workspace_apply_sync.
    std::vector<std::string> out;
    for (const std::string& c : calls)
      if (kChanging.contains(c)) out.push_back(c);
    return out;
  }
  // Compares whole names and looks at everything logged since the last clear, so an early call
  // still counts later.
  bool called(std::string_view name) const {
    for (const std::string& c : calls)
      if (c == name) return true;
    return false;
  }

  // These two accessors are for the tests themselves. Unlike app_data_root() and runtime_root(),
  // they log nothing, create nothing and cannot be made to fail.
  fs::path app_root() const { return app_root_; }
  fs::path runtime() const { return app_root_ / "runtime"; }

  // Scripted answers.
  std::optional<fs::path> managed_python;
  // Looked up by folder() and by workspace_runtime_layout(). An entry under the name of any other
  // operation has no effect; those fail through their own Result field.
  std::map<std::string, std::string> folder_errors;  // operation name -> error text
  // Shared by validate_active_runtime() and validate_workspace_active_runtime(), so one setting
  // scripts both.
  Result<ActiveRuntimeCheck> active_check = ActiveRuntimeCheck{};
  Result<SkillRuntimeStatus> skill_status = SkillRuntimeStatus{.status = "missing", .state_root = "/state/skill"};
  Result<SkillRuntimeEnvCheck> skill_check = SkillRuntimeEnvCheck{};
  // A false here is a successful answer; assign fail(...) to script an error instead.
  Result<bool> env_state = false;
  Result<RuntimeStatus> status = RuntimeStatus{.target_triple = "t", .runtime_root = "/r"};
  Result<Json> runtime_status_json = Json{{"manifest", nullptr}};
  // Tests add to its packages to decide which names count as part of the system runtime.
  Result<SystemPythonBaseline> baseline = SystemPythonBaseline{.revision = "b1", .python_version = "3.11"};
  Result<SystemPythonRuntimeState> system_state = SystemPythonRuntimeState{};
  Status system_valid = ok();
  // One entry, from the import name yaml to the package PyYAML. The gate tests rely on it to have
  // a package that is known through the registry alone.
  Result<ImportAliasRegistry> aliases = ImportAliasRegistry{.revision = "a1", .aliases = {{"yaml", "PyYAML"}}};
  // From here on the changing operations succeed by default, so a test has to script only the
  // answer it wants to differ.
  Result<RuntimeBootstrapStatus> bootstrap = RuntimeBootstrapStatus{.status = "installed", .uv_path = "/bin/uv"};
  Result<ManagedPythonStatus> python = ManagedPythonStatus{.status = "installed", .python_version = "3.11",
                                                           .python_path = "/py/bin/python3"};
  Result<WorkspaceEnvReceipt> env = WorkspaceEnvReceipt{.status = "created", .python_path = "/env/bin/python",
                                                        .runtime_mode = "workspace_system_python",
                                                        .runtime_env_kind = "workspace_system_python"};
  Result<WorkspaceSyncPlan> plan = WorkspaceSyncPlan{.python_version = "3.11"};
  Result<WorkspaceSyncReceipt> receipt = WorkspaceSyncReceipt{.status = "applied", .python_path = "/sys/bin/python",
                                                              .runtime_mode = "workspace_system_python"};
  Result<SkillSyncPlan> skill_plan = SkillSyncPlan{.python_version = "3.11"};
  Result<SkillSyncReceipt> skill_receipt = SkillSyncReceipt{.status = "applied", .python_path = "/skill/bin/python",
                                                            .dependencies = {"numpy"}};

  // What the sync operations were given: direct, skill, version.
  struct SyncArgs {
    // Owned copies, so the log stays valid after the caller's vectors are gone.
    std::vector<std::string> direct, skill;
    std::string version;
  };
  // Planning and applying both append here: a plan followed by its apply leaves two entries, and
  // `calls` tells which was which. Skill syncs are not recorded.
  std::vector<SyncArgs> syncs;
  // The system runtime ensure_base_runtime hands back, and what it was asked for.
  Result<SystemPythonRuntimeInfo> base_runtime = SystemPythonRuntimeInfo{
      .status = "ready", .python_path = "/sys/bin/python", .env_path = "/sys", .identity = {}};
  struct BaseRequest {
    std::vector<std::string> packages;
    std::string trigger;
  };
  // Gains one entry per ensure_base_runtime() call, whether the scripted answer is a success or a
  // failure.
  std::vector<BaseRequest> base_requests;

  // This and the next seven overrides go through folder(), so each one logs its name, can be
  // failed through folder_errors and otherwise leaves a real directory behind.
  Result<fs::path> app_data_root() override { return folder("app_data_root", app_root_); }
  Result<fs::path> runtime_root() override { return folder("runtime_root", runtime()); }
  Result<fs::path> runtime_bin_dir() override { return folder("runtime_bin_dir", runtime() / "bin"); }
  Result<fs::path> runtime_cache_dir() override { return folder("runtime_cache_dir", runtime() / "cache"); }
  Result<fs::path> managed_python_dir() override { return folder("managed_python_dir", runtime() / "python"); }
  Result<fs::path> shared_env_workspace_dir() override {
    return folder("shared_env_workspace_dir", runtime() / "shared-envs/workspace");
  }
  Result<fs::path> shared_env_quarantine_dir() override {
    return folder("shared_env_quarantine_dir", runtime() / "shared-envs/quarantine");
  }
  Result<fs::path> shared_env_locks_dir() override {
    return folder("shared_env_locks_dir", runtime() / "shared-envs/locks");
  }
  Result<std::optional<fs::path>> find_python_in_dir(const fs::path&, std::string_view version) override {
    // The folder passed in is ignored. An empty managed_python is a success without a match, which
    // differs from an error.
    calls.push_back("find_python_in_dir");
    asked_versions.emplace_back(version);
    return managed_python;
  }
  // Shared by find_python_in_dir() and install_managed_python(), in call order, so a search
  // followed by an install of 3.11 leaves 3.11 twice.
  std::vector<std::string> asked_versions;
  Result<WorkspaceRuntimeLayout> workspace_runtime_layout(const fs::path& workspace) override {
    calls.push_back("workspace_runtime_layout");
    // The error is checked here by hand because the answer is a layout and not a path. Unlike
    // folder(), this operation makes no directory.
    if (auto e = folder_errors.find("workspace_runtime_layout"); e != folder_errors.end()) return fail(e->second);
    // Every workspace gets the id ws-1 and the same state root, so two workspaces cannot be told
    // apart by them. The path is handed back as given, without resolving links.
    return WorkspaceRuntimeLayout{.workspace_id = "ws-1",
                                  .workspace_path = workspace,
                                  .state_root = runtime() / "workspaces/ws-1"};
  }
  Result<SkillRuntimeLayout> skill_runtime_layout(std::string_view name) override {
    calls.push_back("skill_runtime_layout");
    // The name kit gives the id skill-kit. An empty name is accepted here, so a test of the name
    // error has to script it on skill_status.
    return SkillRuntimeLayout{.workspace_id = "skill-" + std::string(name), .skill_name = std::string(name)};
  }
  Result<ActiveRuntimeCheck> validate_active_runtime(const WorkspaceRuntimeLayout&, const fs::path&,
                                                     const fs::path&) override {
    calls.push_back("validate_active_runtime");
    return active_check;
  }
  Result<ActiveRuntimeCheck> validate_workspace_active_runtime(const WorkspaceRuntimeLayout&) override {
    calls.push_back("validate_workspace_active_runtime");
    return active_check;
  }
  Result<SkillRuntimeEnvCheck> validate_skill_runtime_env(const SkillRuntimeLayout&) override {
    calls.push_back("validate_skill_runtime_env");
    return skill_check;
  }
  Result<SkillRuntimeStatus> skill_runtime_status(std::string_view, std::string_view,
                                                  const std::vector<std::string>&) override {
    calls.push_back("skill_runtime_status");
    return skill_status;
  }
  Result<bool> workspace_env_state(std::string_view, std::string_view, const std::vector<std::string>&) override {
    calls.push_back("workspace_env_state");
    return env_state;
  }
  Result<RuntimeStatus> probe_runtime_status(std::string_view) override {
    calls.push_back("probe_runtime_status");
    return status;
  }
  Result<Json> workspace_runtime_status(std::string_view) override {
    calls.push_back("workspace_runtime_status");
    return runtime_status_json;
  }
  Result<SystemPythonBaseline> load_system_python_baseline(std::string_view) override {
    calls.push_back("load_system_python_baseline");
    return baseline;
  }
  Result<SystemPythonLayout> system_python_layout() override {
    calls.push_back("system_python_layout");
    // Paths only: none of them is created, so code that needs them on disk must make them itself.
    return SystemPythonLayout{.root = runtime() / "system-python",
                              .active = runtime() / "system-python/active",
                              .state_file = runtime() / "system-python/state.json"};
  }
  Result<SystemPythonRuntimeState> read_system_python_state(const fs::path&) override {
    calls.push_back("read_system_python_state");
    return system_state;
  }
  Status validate_system_python_env(const fs::path&, const SystemPythonRuntimeIdentity&, const SystemPythonBaseline&,
                                    const SystemPythonLayout&, const fs::path&, const fs::path&,
                                    const fs::path&) override {
    calls.push_back("validate_system_python_env");
    // The identity, baseline and paths are not compared with anything; the scripted status alone
    // decides.
    return system_valid;
  }
  Result<ImportAliasRegistry> load_import_alias_registry() override {
    calls.push_back("load_import_alias_registry");
    return aliases;
  }
  Result<RuntimeBootstrapStatus> ensure_runtime_bootstrap(const Result<fs::path>&) override {
    // The folder arrives as a Result and is not inspected. A failed folder passed in does not turn
    // into an error here.
    calls.push_back("ensure_runtime_bootstrap");
    return bootstrap;
  }
  Result<ManagedPythonStatus> install_managed_python(const Result<fs::path>&, std::string_view version,
                                                     std::stop_token) override {
    calls.push_back("install_managed_python");
    // Copied into a string, since a string_view need not outlive the call.
    asked_versions.emplace_back(version);
    return python;
  }
  Result<WorkspaceEnvReceipt> workspace_ensure_env(const Result<fs::path>&, std::string_view, std::string_view,
                                                   std::stop_token) override {
    calls.push_back("workspace_ensure_env");
    return env;
  }
  Result<WorkspaceSyncPlan> plan_workspace_sync(const std::vector<std::string>& direct,
                                                const std::vector<std::string>& skill, const Result<fs::path>&,
                                                std::string_view, std::string_view version, std::stop_token) override {
    calls.push_back("plan_workspace_sync");
    // Logged before the answer is returned, so the arguments can be checked even when the plan is
    // scripted to fail.
    syncs.push_back({direct, skill, std::string(version)});
    return plan;
  }
  Result<WorkspaceSyncReceipt> workspace_apply_sync(const std::vector<std::string>& direct,
                                                    const std::vector<std::string>& skill, const Result<fs::path>&,
                                                    std::string_view, std::string_view version,
                                                    std::stop_token) override {
    calls.push_back("workspace_apply_sync");
    syncs.push_back({direct, skill, std::string(version)});
    return receipt;
  }
  Result<SkillSyncPlan> plan_skill_sync(const std::vector<std::string>&, const Result<fs::path>&, std::string_view,
                                        std::string_view, std::stop_token) override {
    // The arguments of the two skill sync operations are dropped; a test can see that they were
    // called and in what order, but not with what.
    calls.push_back("plan_skill_sync");
    return skill_plan;
  }
  Result<SkillSyncReceipt> skill_apply_sync(const std::vector<std::string>&, const Result<fs::path>&, std::string_view,
                                            std::string_view, std::string_view, std::stop_token) override {
    calls.push_back("skill_apply_sync");
    return skill_receipt;
  }
  Result<SystemPythonRuntimeInfo> ensure_base_runtime(const std::vector<std::string>& packages, const Result<fs::path>&,
                                                      const fs::path&, std::string_view trigger,
                                                      std::stop_token) override {
    calls.push_back("ensure_base_runtime");
    // The folder and path arguments are left out of the record; only the packages and the trigger
    // can be checked.
    base_requests.push_back({packages, std::string(trigger)});
    return base_runtime;
  }

 private:
  // These strings must equal the names the overrides push, letter for letter. A new changing
  // operation has to be added here too, or changes() will leave it out without notice.
  inline static const std::set<std::string> kChanging = {
      "ensure_runtime_bootstrap", "install_managed_python", "workspace_ensure_env", "workspace_apply_sync",
      "skill_apply_sync", "ensure_base_runtime"};

  // The order matters: the name is logged first, then a scripted error returns before anything is
  // created, so a failed folder does not appear on disk through this call.
  Result<fs::path> folder(const std::string& name, const fs::path& path) {
    calls.push_back(name);
    if (auto e = folder_errors.find(name); e != folder_errors.end()) return fail(e->second);
    fs::create_directories(path);
    return path;
  }

  fs::path app_root_;
};

// Approval hooks that record what reaches them. The wait answers `answer` (or fails with
// `wait_error`) and records each request; full access settles the wait without recording
// a question, as the chat layer's wait does.
class RecordingApprovals {
 public:
  // The earlier hooks are saved in the initialiser, before the new ones replace them. The lambdas
  // hold `this`, so the object must stay where it was built; its mutex member already rules out
  // copying and moving.
  RecordingApprovals() : previous_(approval_hooks()) {
    ApprovalHooks hooks;
    hooks.await_user_approval = [this](const ToolApprovalRequest& r, bool,
                                       std::stop_token) -> Result<ApprovalVerdict> {
      std::lock_guard lock(mutex_);
      // Full access is checked first, so neither wait_error nor a rejecting answer has any effect
      // in that mode.
      if (mode == PermissionMode::full_access) {
        settled_unasked.push_back(r.approval_key);
        return ApprovalVerdict::approved;
      }
      // Stored before the error is looked at, so a wait that fails still counts as one question.
      questions.push_back(r);
      if (wait_error) return fail(*wait_error);
      // Runs with the mutex held. An answer_for that came back into one of the locking hooks on
      // the same thread would block on it.
      if (answer_for) return approval_verdict(answer_for(r));
      return approval_verdict(answer);
    };
    hooks.request_permission_mode = [this](ChatManager*, std::string_view) -> Result<PermissionMode> {
      std::lock_guard lock(mutex_);
      // Counted so that a test can prove the permission mode was not consulted at all.
      mode_reads++;
      return mode;
    };
    hooks.running_request_session = [](ChatManager*, std::string_view) -> Result<std::optional<std::string>> {
      return std::optional<std::string>("s1");
    };
    hooks.is_approval_remembered = [this](ChatManager*, std::string_view, std::string_view key) -> Result<bool> {
      std::lock_guard lock(mutex_);
      // Logged whether or not a stored key matches, so an empty list means that no lookup took
      // place.
      looked_up.emplace_back(key);
      // Each stored key is put to remembered_key_covers() instead of a plain set lookup, so the
      // matching rule is the program's own.
      return std::ranges::any_of(remembered, [&](const std::string& stored) { return remembered_key_covers(stored, key); });
    };
    hooks.record_approval_resolution = [this](const shell::App*, ChatManager*, const ApprovalResolution& r) {
      std::lock_guard lock(mutex_);
      resolutions.push_back(r);
    };
    set_approval_hooks(std::move(hooks));
  }
  // Objects of this class that overlap must be destroyed in reverse order of creation, or hooks
  // bound to a dead object would be put back.
  ~RecordingApprovals() { set_approval_hooks(std::move(previous_)); }

  // The script fields below are read by the hooks under the mutex but set by tests without it, so
  // set them while no hook is running.
  PermissionMode mode = PermissionMode::default_permissions;
  bool answer = true;
  // When set, answers each question in place of `answer`.
  std::function<bool(const ToolApprovalRequest&)> answer_for;
  // Takes precedence over both answer_for and answer.
  std::optional<std::string> wait_error;
  std::set<std::string> remembered;

  std::vector<ToolApprovalRequest> questions;
  // Holds approval keys, not whole requests, for the waits that full access settled.
  std::vector<std::string> settled_unasked;
  std::vector<std::string> looked_up;
  std::vector<ApprovalResolution> resolutions;
  int mode_reads = 0;

 private:
  std::mutex mutex_;
  ApprovalHooks previous_;
};

// The session table a call carries, over fixed folders: the live record of each session
// asked for lies in <root>/sessions/<id>; without an id the app data root is the workspace.
class FakeSessionFolders {
 public:
  explicit FakeSessionFolders(fs::path app_root) : root(std::move(app_root)) {}
  // The table, with the record of `id` placed under the current root.
  SessionTable* table_for(const std::optional<std::string>& id) {
    // Without an id the table is returned untouched, with whatever records earlier calls put
    // there.
    if (id) {
      std::lock_guard lock(table.mutex);
      const fs::path folder = root / "sessions" / *id;
      // An existing record is kept while its folder still matches, so live state survives repeated
      // calls. When a test has moved `root`, the old record points elsewhere and is replaced.
      if (auto it = table.sessions.find(*id); it == table.sessions.end() || it->second.folder != folder)
        table.sessions.insert_or_assign(*id, build_live_session_runtime(*id, *id, folder, std::nullopt));
    }
    // The lock is already released here, so the caller can take table.mutex itself. The pointer is
    // valid as long as this object lives.
    return &table;
  }
  fs::path root;  // the folder sessions/<id> lie in
  SessionTable table;
};

}  // namespace halvet::testing
