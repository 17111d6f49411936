/*
 * Backs managed Python changes with a forwarding runtime manager, JSON forms of its records,
 * checks of which interpreter can serve, proposal texts and the approval gate. Most functions that
 * look at the runtime take the manager as a parameter, so another implementation can replace the
 * process-wide one. A change arrives at the gate with its proposal and an optional grant key, and
 * the gate tries the remembered grant, the trust rules and finally the user. The trust preference
 * stored after a successful change is read by later gates. Preferences and approval hooks are
 * reached directly, not through the manager.
 */
#include "tools/runtime/tool_runtime_support.h"

#include <algorithm>
#include <set>
#include <system_error>

#include "infra/cancel.h"
#include "infra/home.h"
#include "infra/text.h"
#include "infra/version.h"
#include "platform/shell/app.h"
#include "runtime/prefs.h"

namespace halvet {

namespace fs = std::filesystem;

// ---- The program's runtime manager -----------------------------------------------------------

namespace {

// Forwards each call to the free function of the same name. The halvet:: prefix matters: inside
// the class an unqualified name finds the member first, so the method would call itself or fail to
// compile. The class holds no state of its own, which lets one instance serve the whole process.
class SystemRuntimeManager final : public RuntimeManager {
 public:
  Result<fs::path> app_data_root() override { return halvet::app_data_root(); }
  Result<fs::path> runtime_root() override { return halvet::runtime_root(); }
  Result<fs::path> runtime_bin_dir() override { return halvet::runtime_bin_dir(); }
  Result<fs::path> runtime_cache_dir() override { return halvet::runtime_cache_dir(); }
  Result<fs::path> managed_python_dir() override { return halvet::managed_python_dir(); }
  Result<fs::path> shared_env_workspace_dir() override { return halvet::shared_env_workspace_dir(); }
  Result<fs::path> shared_env_quarantine_dir() override { return halvet::shared_env_quarantine_dir(); }
  Result<fs::path> shared_env_locks_dir() override { return halvet::shared_env_locks_dir(); }
  Result<std::optional<fs::path>> find_python_in_dir(const fs::path& dir, std::string_view version) override {
    return halvet::find_python_in_dir(dir, version);
  }
  Result<WorkspaceRuntimeLayout> workspace_runtime_layout(const fs::path& workspace) override {
    return halvet::workspace_runtime_layout(workspace);
  }
  Result<SkillRuntimeLayout> skill_runtime_layout(std::string_view skill_name) override {
    return halvet::skill_runtime_layout(skill_name);
  }
  Result<ActiveRuntimeCheck> validate_active_runtime(const WorkspaceRuntimeLayout& layout, const fs::path& uv,
                                                     const fs::path& cache_dir) override {
    return halvet::validate_active_runtime(layout, uv, cache_dir);
  }
  Result<ActiveRuntimeCheck> validate_workspace_active_runtime(const WorkspaceRuntimeLayout& layout) override {
    return halvet::validate_workspace_active_runtime(layout);
  }
  Result<SkillRuntimeEnvCheck> validate_skill_runtime_env(const SkillRuntimeLayout& layout) override {
    return halvet::validate_skill_runtime_env(layout);
  }
  Result<SkillRuntimeStatus> skill_runtime_status(std::string_view skill_name, std::string_view python_version,
                                                  const std::vector<std::string>& dependencies) override {
    return halvet::skill_runtime_status(skill_name, python_version, dependencies);
  }
  Result<bool> workspace_env_state(std::string_view workspace, std::string_view python_version,
                                   const std::vector<std::string>& dependencies) override {
    return halvet::workspace_env_state(workspace, python_version, dependencies);
  }
  Result<RuntimeStatus> probe_runtime_status(std::string_view workspace) override {
    return halvet::probe_runtime_status(workspace);
  }
  Result<Json> workspace_runtime_status(std::string_view workspace) override {
    return halvet::workspace_runtime_status(workspace);
  }
  Result<SystemPythonBaseline> load_system_python_baseline(std::string_view target) override {
    return halvet::load_system_python_baseline(target);
  }
  Result<SystemPythonLayout> system_python_layout() override { return halvet::system_python_layout(); }
  Result<SystemPythonRuntimeState> read_system_python_state(const fs::path& state_file) override {
    return halvet::read_system_python_state(state_file);
  }
  // Adapts the wider check to a yes-or-error answer. The request is filled for a check alone: no
  // packages, the runtime root in place of a workspace, no exact identity demanded and an empty
  // interpreter path. The report is dropped, so callers learn just success or the error text.
  Status validate_system_python_env(const fs::path& env_dir, const SystemPythonRuntimeIdentity& identity,
                                    const SystemPythonBaseline& baseline, const SystemPythonLayout& layout,
                                    const fs::path& uv, const fs::path& cache_dir, const fs::path& runtime_root) override {
    SystemPythonBuildRequest request{.workspace_path = runtime_root,
                                     .packages = {},
                                     .trigger = "runtime_selection",
                                     .require_exact_identity = false,
                                     .layout = layout,
                                     .uv_path = uv,
                                     .cache_dir = cache_dir,
                                     .managed_python_path = {}};
    auto report = halvet::validate_system_python_env(env_dir, identity, "ready", false, baseline, request);
    if (!report) return fail(std::move(report.error()));
    return ok();
  }
  Result<ImportAliasRegistry> load_import_alias_registry() override { return halvet::load_import_alias_registry(); }
  Result<SystemPythonRuntimeInfo> ensure_base_runtime(const std::vector<std::string>& packages,
                                                      const Result<fs::path>& resources, const fs::path& workspace,
                                                      std::string_view trigger, std::stop_token stop) override {
    return halvet::ensure_base_runtime(packages, resources, workspace, trigger, std::move(stop));
  }
  Result<RuntimeBootstrapStatus> ensure_runtime_bootstrap(const Result<fs::path>& resources) override {
    return halvet::ensure_runtime_bootstrap(resources);
  }
  Result<ManagedPythonStatus> install_managed_python(const Result<fs::path>& resources, std::string_view version,
                                                     std::stop_token stop) override {
    return halvet::install_managed_python(resources, version, std::move(stop));
  }
  Result<WorkspaceEnvReceipt> workspace_ensure_env(const Result<fs::path>& resources, std::string_view workspace,
                                                   std::string_view version, std::stop_token stop) override {
    return halvet::workspace_ensure_env(resources, workspace, version, std::move(stop));
  }
  Result<WorkspaceSyncPlan> plan_workspace_sync(const std::vector<std::string>& direct,
                                                const std::vector<std::string>& skill, const Result<fs::path>& resources,
                                                std::string_view workspace, std::string_view version,
                                                std::stop_token stop) override {
    return halvet::plan_workspace_sync(direct, skill, resources, workspace, version, std::move(stop));
  }
  Result<WorkspaceSyncReceipt> workspace_apply_sync(const std::vector<std::string>& direct,
                                                    const std::vector<std::string>& skill,
                                                    const Result<fs::path>& resources, std::string_view workspace,
                                                    std::string_view version, std::stop_token stop) override {
    return halvet::workspace_apply_sync(direct, skill, resources, workspace, version, std::move(stop));
  }
  Result<SkillSyncPlan> plan_skill_sync(const std::vector<std::string>& dependencies, const Result<fs::path>& resources,
                                        std::string_view skill_name, std::string_view version,
                                        std::stop_token stop) override {
    return halvet::plan_skill_sync(dependencies, resources, skill_name, version, std::move(stop));
  }
  Result<SkillSyncReceipt> skill_apply_sync(const std::vector<std::string>& dependencies,
                                            const Result<fs::path>& resources, std::string_view workspace,
                                            std::string_view skill_name, std::string_view version,
                                            std::stop_token stop) override {
    return halvet::skill_apply_sync(dependencies, resources, workspace, skill_name, version, std::move(stop));
  }
};

// Normalised distribution names: entries without a name dropped, sorted, unique.
std::vector<std::string> requested_package_names(const std::vector<std::string>& entries) {
  // The set does the sorting and removes duplicates, so two entries that normalise to the same
  // name count once.
  std::set<std::string> names;
  for (const std::string& entry : entries) {
    if (auto name = normalize_requirement_name(entry)) names.insert(std::move(*name));
  }
  return {names.begin(), names.end()};
}

// False for an empty list, so a change without dependencies stays eligible for a session grant and
// for the trust rules.
bool any_nonstandard(const std::vector<std::string>& dependencies) {
  return std::any_of(dependencies.begin(), dependencies.end(),
                     [](const std::string& d) { return is_nonstandard_requirement(d); });
}

// Leaves an approval record for a change that passed without a question; automatic is set, and
// source names the rule that let it through. Without a registered hook nothing is recorded, and
// the change still goes ahead.
void record_runtime_auto_approval(const RuntimeApprovalRequest& request, std::string source) {
  const ApprovalHooks hooks = approval_hooks();
  if (!hooks.record_approval_resolution) return;
  hooks.record_approval_resolution(request.app, request.chat_manager,
                                   ApprovalResolution{.request_id = request.request_id,
                                                      .approval_id = request.approval_key,
                                                      .tool_name = request.tool_name,
                                                      .audit = request.proposal,
                                                      .approved = true,
                                                      .automatic = true,
                                                      .source = std::move(source),
                                                      .status = "completed"});
}

}  // namespace

RuntimeManager& managed_runtime_manager() {
  static SystemRuntimeManager* manager = new SystemRuntimeManager();  // never destroyed: calls may run during exit
  return *manager;
}

// An explicit folder wins over the app's; a context with neither gives the error text rather than
// an empty path.
Result<fs::path> runtime_resource_dir(const RuntimeCallContext& call) {
  if (call.resource_dir) return *call.resource_dir;
  if (call.app) return call.app->resource_dir();
  return fail("resource folder unavailable");
}

// ---- Version and presence ----------------------------------------------------------------------

std::string resolve_python_version(const std::optional<std::string>& requested) {
  // Absent and blank mean the same: both "" and "  " give the managed version, while " 3.12 "
  // gives "3.12". Whether the version can be used is not checked here.
  if (!requested) return std::string(kManagedPythonVersion);
  const std::string_view trimmed = trim(*requested);
  return trimmed.empty() ? std::string(kManagedPythonVersion) : std::string(trimmed);
}

// Not finding the interpreter is the answer false; an error means that the folder could not be
// determined or searched.
Result<bool> find_managed_python(std::string_view version, RuntimeManager& manager) {
  auto dir = manager.managed_python_dir();
  if (!dir) return fail(std::move(dir.error()));
  auto found = manager.find_python_in_dir(*dir, version);
  if (!found) return fail(std::move(found.error()));
  return found->has_value();
}

// ---- JSON forms --------------------------------------------------------------------------------

Json uv_bootstrap_status_json(const RuntimeBootstrapStatus& s) {
  return Json{{"manifest_path", s.manifest_path}, {"source_manifest_path", s.source_manifest_path},
              {"source_uv_path", s.source_uv_path}, {"status", s.status},
              {"target_triple", s.target_triple},   {"uv_path", s.uv_path},
              {"uv_version", s.uv_version},         {"uvx_path", s.uvx_path}};
}

Json managed_python_install_json(const ManagedPythonStatus& s) {
  return Json{{"install_dir", s.install_dir},
              {"python_path", s.python_path},
              {"python_version", s.python_version},
              {"status", s.status},
              {"uv_path", s.uv_path}};
}

Json workspace_env_json(const WorkspaceEnvReceipt& e) {
  return Json{{"env_path", e.env_path},
              {"python_path", e.python_path},
              {"python_version", e.python_version},
              {"revision", e.revision},
              {"runtime_env_kind", e.runtime_env_kind},
              {"runtime_mode", e.runtime_mode},
              {"shared_env_key", Json(optional_text(e.shared_env_key))},
              {"shared_env_path", Json(optional_text(e.shared_env_path))},
              {"status", e.status},
              {"workspace_id", e.workspace_id},
              {"workspace_path", e.workspace_path}};
}

// A plan reports its requirements_in and requirements_txt values under names ending in preview,
// whereas the receipt form below reports paths, so a reader of the JSON can tell the two apart.
Json runtime_sync_plan_json(const WorkspaceSyncPlan& p) {
  return Json{{"combined_dependencies", p.combined_dependencies},
              {"direct_dependencies", p.direct_dependencies},
              {"python_version", p.python_version},
              {"requirements_in_preview", p.requirements_in},
              {"requirements_txt_preview", p.requirements_txt},
              {"skill_dependencies", p.skill_dependencies},
              {"workspace_id", p.layout.workspace_id},
              {"workspace_path", path_to_string_lossy(p.layout.workspace_path)}};
}

Json workspace_sync_receipt_json(const WorkspaceSyncReceipt& r) {
  return Json{{"combined_dependencies", r.combined_dependencies},
              {"duration_ms", r.duration_ms},
              {"env_path", r.env_path},
              {"manifest_path", r.manifest_path},
              {"python_path", r.python_path},
              {"python_version", r.python_version},
              {"requirements_in_path", r.requirements_in_path},
              {"requirements_txt_path", r.requirements_txt_path},
              {"revision", r.revision},
              {"runtime_env_kind", Json(optional_text(r.runtime_env_kind))},
              {"runtime_mode", Json(optional_text(r.runtime_mode))},
              {"shared_env_key", Json(optional_text(r.shared_env_key))},
              {"shared_env_path", Json(optional_text(r.shared_env_path))},
              {"status", r.status},
              {"workspace_id", r.workspace_id},
              {"workspace_path", r.workspace_path}};
}

// ---- Which interpreter serves --------------------------------------------------------------------

std::string_view runtime_env_kind_text(RuntimeEnvKind kind) {
  // There is no default case, so a compiler that checks switches can point out a new enumerator
  // without a text; the return after the switch covers a value outside the enumeration.
  switch (kind) {
    case RuntimeEnvKind::workspace_local: return kWorkspaceLocal;
    case RuntimeEnvKind::workspace_shared: return kWorkspaceShared;
    case RuntimeEnvKind::workspace_system_python: return kWorkspaceSystemPython;
    case RuntimeEnvKind::skill_system_python: return "skill_system_python";
  }
  return kWorkspaceLocal;
}

// Unknown modes fall back to the local kind. No branch returns the skill kind, so this is not a
// full inverse of runtime_env_kind_text.
RuntimeEnvKind runtime_env_kind_from_mode(std::string_view mode) {
  if (mode == kWorkspaceShared) return RuntimeEnvKind::workspace_shared;
  if (mode == kWorkspaceSystemPython) return RuntimeEnvKind::workspace_system_python;
  return RuntimeEnvKind::workspace_local;
}

RuntimeEnvKind runtime_env_kind_from_optional_mode(const std::optional<std::string>& mode) {
  return mode ? runtime_env_kind_from_mode(*mode) : RuntimeEnvKind::workspace_local;
}

// The path fills the first and third fields and the label sits between them: version 3.12 gives
// the label "Managed Python 3.12". The skill variant below differs in its label alone.
ManagedPythonInterpreter managed_python_interpreter(const fs::path& python, std::string_view version) {
  const std::string text = path_to_string_lossy(python);
  return {text, concat("Managed Python ", version), text};
}

ManagedPythonInterpreter managed_skill_python_interpreter(const fs::path& python, std::string_view version) {
  const std::string text = path_to_string_lossy(python);
  return {text, concat("Managed Skill Python ", version), text};
}

// Separates a failed lookup, which is an error, from having no environment to offer, which is an
// empty optional. Both an unhealthy runtime and a healthy shared one give the empty answer, so a
// caller cannot tell those two apart.
Result<std::optional<WorkspacePython>> active_workspace_python(const fs::path& workspace, RuntimeManager& manager) {
  auto layout = manager.workspace_runtime_layout(workspace);
  if (!layout) return fail(std::move(layout.error()));
  auto check = manager.validate_workspace_active_runtime(*layout);
  if (!check) return fail(std::move(check.error()));
  if (!check->healthy) return std::optional<WorkspacePython>();
  const std::string_view kind = runtime_env_kind_name(check->healthy->runtime_mode);
  if (kind == kWorkspaceShared) return std::optional<WorkspacePython>();
  return std::optional<WorkspacePython>(WorkspacePython{fs::path(check->healthy->python_path), std::string(kind)});
}

// An environment counts as ready when two tests agree: the skill's status is up to date for this
// version and these dependencies, and the environment itself validates. Failing either gives an
// empty optional; a stale status returns before the layout is even looked up.
Result<std::optional<fs::path>> ready_skill_runtime_python(std::string_view skill_name, std::string_view python_version,
                                                           const std::vector<std::string>& dependencies,
                                                           RuntimeManager& manager) {
  auto status = manager.skill_runtime_status(skill_name, python_version, dependencies);
  if (!status) return fail(std::move(status.error()));
  if (!status->up_to_date) return std::optional<fs::path>();
  auto layout = manager.skill_runtime_layout(skill_name);
  if (!layout) return fail(std::move(layout.error()));
  auto check = manager.validate_skill_runtime_env(*layout);
  if (!check) return fail(std::move(check.error()));
  if (!check->healthy) return std::optional<fs::path>();
  return std::optional<fs::path>(fs::path(check->healthy->python_path));
}

// Answers whether the active system Python already covers the requested names. The baseline, the
// layout and the three folders come first, so a failure there is an error even when no runtime is
// active; once the state is read, a missing active runtime or an uncovered package is a plain
// false.
Result<bool> system_python_serves(const std::vector<std::string>& requested_names, RuntimeManager& manager) {
  auto baseline = manager.load_system_python_baseline(kRuntimeTarget);
  if (!baseline) return fail(std::move(baseline.error()));
  auto layout = manager.system_python_layout();
  if (!layout) return fail(std::move(layout.error()));
  auto bin = manager.runtime_bin_dir();
  if (!bin) return fail(std::move(bin.error()));
  const fs::path uv = *bin / std::string(kUvFileName);
  auto cache = manager.runtime_cache_dir();
  if (!cache) return fail(std::move(cache.error()));
  auto root = manager.runtime_root();
  if (!root) return fail(std::move(root.error()));
  auto state = manager.read_system_python_state(layout->state_file);
  if (!state) return fail(std::move(state.error()));
  if (!state->active) return false;
  if (!system_python_covers_packages(*state->active, baseline->python_version, baseline->packages, requested_names)) {
    return false;
  }
  // A runtime that fails its checks does not serve; why it failed is not this answer's.
  return static_cast<bool>(
      manager.validate_system_python_env(layout->active, *state->active, *baseline, *layout, uv, *cache, *root));
}

// True means that the system Python does not already provide what the plan needs; false means that
// it does, or that there is nothing to sync. The approval step of the runtime tool and the
// services table below drop the value and use success or failure alone, so the errors matter as
// much as the answer.
Result<bool> select_workspace_runtime_env(const WorkspaceSyncPlan& plan, RuntimeManager& manager) {
  const std::vector<std::string> names = requested_package_names(plan.combined_dependencies);
  // Names can be empty while dependencies are not, when no entry yields a name; the first system
  // Python test is then skipped and the later comparison with the active runtime decides.
  if (!names.empty()) {
    auto serves = system_python_serves(names, manager);
    if (!serves) return fail(std::move(serves.error()));
    if (*serves) return false;
  }
  auto bin = manager.runtime_bin_dir();
  if (!bin) return fail(std::move(bin.error()));
  const fs::path uv = *bin / std::string(kUvFileName);
  auto cache = manager.runtime_cache_dir();
  if (!cache) return fail(std::move(cache.error()));
  // Each folder is asked for in turn through a member pointer, which still dispatches to the
  // manager's override. The paths are unused; what counts is that a folder that cannot be obtained
  // fails the selection.
  for (auto folder : {&RuntimeManager::shared_env_workspace_dir, &RuntimeManager::shared_env_quarantine_dir,
                      &RuntimeManager::shared_env_locks_dir}) {
    auto made = (manager.*folder)();
    if (!made) return fail(std::move(made.error()));
  }
  if (plan.combined_dependencies.empty()) return false;
  auto layout = manager.workspace_runtime_layout(plan.layout.workspace_path);
  if (!layout) return fail(std::move(layout.error()));
  auto check = manager.validate_active_runtime(*layout, uv, *cache);
  if (!check) return fail(std::move(check.error()));
  // All four conditions must hold. With a plan for 3.12, a healthy system Python runtime on 3.12
  // with the same dependency set makes the function return false; the same runtime on 3.11 makes
  // it return true.
  const bool served_by_system = check->healthy &&
                                runtime_env_kind_name(check->healthy->runtime_mode) == kWorkspaceSystemPython &&
                                check->healthy->python_version == plan.python_version &&
                                same_dependency_set(check->healthy->synced_dependencies, plan.combined_dependencies);
  return !served_by_system;
}

// ---- The gate ------------------------------------------------------------------------------------

Result<bool> path_within_app_root(const fs::path& path, RuntimeManager& manager) {
  auto root = manager.app_data_root();
  if (!root) return fail(std::move(root.error()));
  std::error_code ec;
  // canonical resolves symbolic links and dot segments on both sides, so a link inside the root
  // that leads elsewhere is judged by its target. It needs existing paths, and a missing one is an
  // error rather than false.
  const fs::path canonical_root = fs::canonical(*root, ec);
  if (ec) return fail(ec.message());
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return fail(ec.message());
  auto r = canonical_root.begin();
  auto p = canonical.begin();
  // Compares whole components, not characters: with the root /data/halvet, /data/halvet/ws
  // matches, /data/halvet2 fails at its last name, and /data runs out first and fails as well. The
  // root itself counts as inside.
  for (; r != canonical_root.end(); ++r, ++p) {
    if (p == canonical.end() || *p != *r) return false;
  }
  return true;
}

Result<fs::path> workspace_runtime_folder(const fs::path& workspace, RuntimeManager& manager) {
  auto layout = manager.workspace_runtime_layout(workspace);
  if (!layout) return fail(std::move(layout.error()));
  return layout->state_root;
}

// The key ties a remembered answer to one folder, one version and one dependency set, so after a
// change in any of them the old answer no longer matches. A nonstandard requirement gives no grant
// at all, which means that such a change cannot be remembered for the session.
std::optional<ApprovalRememberOption> runtime_session_grant(const fs::path& workspace, std::string_view python_version,
                                                            const std::vector<std::string>& dependencies) {
  if (any_nonstandard(dependencies)) return std::nullopt;
  // The set makes the key independent of order and repetition: " b ", "a" and "b" give "a|b", and
  // a list with nothing but blanks gives "base". Entries are only trimmed, so two spellings of one
  // package make different keys.
  std::set<std::string> entries;
  for (const std::string& d : dependencies) {
    if (const std::string_view t = trim(d); !t.empty()) entries.emplace(t);
  }
  std::string deps;
  for (const std::string& e : entries) deps += (deps.empty() ? "" : "|") + e;
  if (deps.empty()) deps = "base";
  return ApprovalRememberOption{
      .key = concat("runtime.workspace.session::", path_to_string_lossy(workspace), "::python::", trim(python_version),
                    "::deps::", deps),
      .scope = "session",
      .family = std::nullopt};
}

// An empty optional means that the arguments are acceptable. Both lists have to be empty because
// the environment step takes no dependencies and would otherwise drop them without a word.
std::optional<std::string> ensure_workspace_env_args_error(const std::vector<std::string>& dependencies,
                                                           const std::vector<std::string>& skill_dependencies) {
  if (dependencies.empty() && skill_dependencies.empty()) return std::nullopt;
  return std::string(
      "RUNTIME_ARGS_INVALID: action='ensure_workspace_env' does not accept dependencies or skill_dependencies; use "
      "action='plan_sync' or 'apply_sync' instead");
}

// True when each named package is one the program already lists. A blank entry is skipped, and an
// entry whose name cannot be read makes the answer false, since nothing could be looked up for it.
bool runtime_dependencies_known(const std::vector<std::string>& dependencies, RuntimeManager& manager) {
  std::vector<std::string> wanted;
  for (const std::string& d : dependencies) {
    if (trim(d).empty()) continue;
    auto name = normalize_requirement_name(d);
    if (!name) return false;
    wanted.push_back(std::move(*name));
  }
  // No named package means nothing unknown, so the ensure actions, which pass an empty list,
  // qualify here.
  if (wanted.empty()) return true;
  std::set<std::string> known;
  auto add = [&known](std::string_view text) {
    if (auto name = normalize_requirement_name(text)) known.insert(std::move(*name));
  };
  // The three sources are joined, and one that fails to load is left out without an error. That
  // can only shrink the known set, so a load failure leads towards a question to the user, not
  // past it.
  if (auto baseline = manager.load_system_python_baseline(kRuntimeTarget)) {
    for (const std::string& p : baseline->packages) add(p);
  }
  if (auto layout = manager.system_python_layout()) {
    if (auto state = manager.read_system_python_state(layout->state_file); state && state->active) {
      for (const std::string& p : state->active->extension_packages) add(p);
    }
  }
  // The package side of an alias is added, not the module side, because requirements name packages
  // rather than imports.
  if (auto aliases = manager.load_import_alias_registry()) {
    for (const auto& [module, package] : aliases->aliases) add(package);
  }
  return std::all_of(wanted.begin(), wanted.end(), [&known](const std::string& n) { return known.contains(n); });
}

Json skill_system_python_sync_proposal(std::string_view skill, std::string_view python_version,
                                       const std::vector<std::string>& dependencies,
                                       const std::optional<std::string>& extra_path) {
  // The path is only listed in the proposal, so a failed lookup is replaced by a fixed text
  // instead of ending the function.
  auto root = runtime_root();
  Json files = Json::array({root ? path_to_string_lossy(*root) : std::string("~/Documents/Halvet/runtime")});
  if (extra_path && !trim(*extra_path).empty()) files.push_back(*extra_path);
  return Json{{"action", "skill_runtime_sync"},
              {"dependencies", Json(dependencies)},
              {"files", std::move(files)},
              {"python_version", std::string(python_version)},
              {"rollback",
               "Keep the active system Python runtime untouched if candidate validation fails; previous remains "
               "available for rollback"},
              {"runtime_mode", kSkillSystemPythonMode},
              {"runtime_scope", "skill"},
              {"skill", std::string(skill)},
              {"summary", "Sync skill '" + std::string(skill) + "' dependencies into Halvet system Python " +
                              std::string(python_version)},
              {"validation", Json::array({"Resolve this skill's declared Python dependencies",
                                          "Sync packages into a candidate system Python runtime",
                                          "Run uv pip check --python before promoting the active system Python runtime"})}};
}

Json skill_runtime_sync_proposal(std::string_view skill, std::string_view python_version,
                                 const std::vector<std::string>& dependencies) {
  // An empty list changes two texts, the summary and the first validation step. Three dependencies
  // give a summary starting "Sync 3 Python dependency(s)"; none gives a sentence that names the
  // Python version instead. The scope is workspace, unlike the proposal above, which says skill.
  const bool any = !dependencies.empty();
  const std::string summary =
      any ? "Sync " + std::to_string(dependencies.size()) + " Python dependency(s) for skill '" + std::string(skill) +
                "' in the current session runtime"
          : "Prepare the current session runtime for skill '" + std::string(skill) + "' using managed Python " +
                std::string(python_version);
  return Json{{"action", "skill_runtime_sync"},
              {"dependencies", Json(dependencies)},
              {"python_version", std::string(python_version)},
              {"rollback", "Keep the previous session runtime untouched if candidate sync fails"},
              {"runtime_scope", "workspace"},
              {"skill", std::string(skill)},
              {"summary", summary},
              {"validation", Json::array({any ? "Compile requirements lockfile"
                                              : "Prepare a managed session runtime for this skill",
                                          "Create a validated candidate env",
                                          "Run uv pip check --python before switching the active env"})}};
}

// Tries three ways through, in order, and stops at the first that settles the matter: a remembered
// grant, the trust rules, then the question. An empty outcome means go ahead, a filled one holds
// the refusal for the caller to return, and an error means that no decision was reached.
Result<RuntimeGateOutcome> approve_runtime_change(const RuntimeApprovalRequest& request, std::stop_token stop,
                                                  RuntimeManager& manager) {
  const ApprovalHooks hooks = approval_hooks();
  std::optional<ApprovalRememberOption> grant;
  if (request.remembered_approval_key) {
    grant = ApprovalRememberOption{.key = *request.remembered_approval_key, .scope = "session", .family = std::nullopt};
  }
  // 1. A grant the user remembered for this session (asked again under review or full access).
  if (grant) {
    // Needed only when there is a grant: without the hook the permission mode cannot be read, and
    // the mode decides whether a remembered answer may be used.
    if (!hooks.request_permission_mode) return fail(std::string(kApprovalNotAvailable));
    auto mode = hooks.request_permission_mode(request.chat_manager, request.request_id);
    if (!mode) return fail(std::move(mode.error()));
    // Any other mode passes over the remembered answer without failing and goes on to the next
    // rule.
    if (*mode == PermissionMode::default_permissions) {
      auto remembered = is_grant_remembered_for_request(request.chat_manager, request.request_id, *grant);
      if (!remembered) return fail(std::move(remembered.error()));
      if (*remembered) {
        record_runtime_auto_approval(request, "session_memory");
        return RuntimeGateOutcome();
      }
    }
  }
  // 2. Trust settles only changes whose every package the program knows: any other name from
  // an index runs downloaded code on import, so the user is asked for it.
  if (!any_nonstandard(request.dependencies) && runtime_dependencies_known(request.dependencies, manager)) {
    // A workspace path that cannot be resolved ends the gate with an error here instead of falling
    // through to the question.
    auto inside = path_within_app_root(request.workspace_path, manager);
    if (!inside) return fail(std::move(inside.error()));
    if (*inside) {
      record_runtime_auto_approval(request, "trusted_halvet_root");
      return RuntimeGateOutcome();
    }
    // For a folder outside the root, an installed interpreter is enough; the stored preference is
    // read just when none was found. A known dependency list with an interpreter in place
    // therefore raises no question.
    if (request.managed_python_installed) return RuntimeGateOutcome();
    auto prefs = load_user_preferences();
    if (!prefs) return fail(std::move(prefs.error()));
    if (prefs->managed_runtime_trusted) return RuntimeGateOutcome();
  }
  // 3. The user's answer.
  ToolApprovalRequest ask{.approval_key = request.approval_key,
                          .question = request.title,
                          .grant = grant,
                          .proposal = request.proposal,
                          .app = request.app,
                          .chat_manager = request.chat_manager,
                          .request_id = request.request_id,
                          .tool_name = request.tool_name};
  auto approved = request_tool_approval(ask, stop);
  if (!approved) return fail(std::move(approved.error()));
  // A stop that came while the question was open outranks the answer, so an approval given late
  // starts nothing.
  if (stop.stop_requested()) return fail(std::string(kRequestCancelled));
  if (*approved == ApprovalVerdict::approved) return RuntimeGateOutcome();
  return RuntimeGateOutcome(approval_denied_result(*approved, request.action, request.proposal));
}

// The runtime tool calls this after the work has succeeded, so a failed or refused change there
// does not set the preference. Nonstandard dependencies leave it untouched and still report
// success: approving one such package does not count as general consent.
Status remember_managed_runtime_trust(const std::vector<std::string>& dependencies) {
  if (any_nonstandard(dependencies)) return ok();
  auto prefs = load_user_preferences();
  if (!prefs) return fail(std::move(prefs.error()));
  // Skips the locked update when the flag is already set, so repeated changes do not rewrite the
  // preferences.
  if (prefs->managed_runtime_trusted) return ok();
  // One load-change-save under the preferences lock, so a concurrent change is kept.
  return update_user_preferences([](UserPreferences& p) -> Status {
    p.managed_runtime_trusted = true;
    return ok();
  });
}

// Binds the gate and the lookups to one manager as a table of callables. The lambdas hold a plain
// pointer, so the manager must outlive the table and its copies. The trust and JSON entries
// capture nothing, as they do not use a manager.
RuntimeChangeServices runtime_change_services_of(RuntimeManager& manager) {
  RuntimeChangeServices s;
  RuntimeManager* m = &manager;
  s.approve_runtime_change = [m](const RuntimeApprovalRequest& request, std::stop_token stop) -> Result<bool> {
    auto outcome = approve_runtime_change(request, std::move(stop), *m);
    if (!outcome) return fail(std::move(outcome.error()));
    // Inverts the gate's outcome: an empty optional, meaning go ahead, becomes true, and a refusal
    // becomes false with its result object dropped, so the caller has to word the refusal itself.
    return !outcome->has_value();
  };
  s.remember_managed_runtime_trust = [](const std::vector<std::string>& d) { return remember_managed_runtime_trust(d); };
  s.find_managed_python = [m](std::string_view version) { return find_managed_python(version, *m); };
  s.select_workspace_runtime_env = [m](const WorkspaceSyncPlan& plan) -> Status {
    auto selected = select_workspace_runtime_env(plan, *m);
    if (!selected) return fail(std::move(selected.error()));
    return ok();
  };
  s.runtime_sync_plan_json = [](const WorkspaceSyncPlan& plan) { return runtime_sync_plan_json(plan); };
  s.workspace_sync_receipt_json = [](const WorkspaceSyncReceipt& r) { return workspace_sync_receipt_json(r); };
  return s;
}

}  // namespace halvet
