#pragma once
// The managed Python toolchain: the bundled package tool checked against its manifest and
// installed into runtime/bin/<target> with its uvx launcher, the managed CPython installed
// under runtime/python, the environment of every package-tool child, and the activity
// counter that keeps the runtime janitor out while any of this runs.
//
// Nothing is cached: every bootstrap re-reads and re-hashes the bundled tool and the
// installed copy, so a file removed or damaged by hand is put back by the next call.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infra/hook_slot.h"
#include "infra/json.h"
#include "infra/result.h"
#include "platform/process.h"
#include "runtime/app_paths.h"
#include "runtime/runtime_state.h"
#include "runtime/runtime_status.h"

namespace halvet::shell {
class App;
}

namespace halvet {

// ---- Activity guard ---------------------------------------------------------------------

// Runtime-manager operations in progress; the janitor skips its work while it is above 0.
std::uint64_t runtime_activity_count();

// Holds one count of runtime_activity_count from construction to destruction.
class RuntimeActivityGuard {
 public:
  RuntimeActivityGuard();
  ~RuntimeActivityGuard();
  RuntimeActivityGuard(const RuntimeActivityGuard&) = delete;
  RuntimeActivityGuard& operator=(const RuntimeActivityGuard&) = delete;
};

// ---- Bundled package tool ---------------------------------------------------------------

// manifest.json beside the bundled tool: five required strings, other keys ignored.
struct BundledUvManifest {
  std::string uv_version;
  std::string target_triple;
  std::string sha256;  // 64 lower-case hex digits, compared byte for byte
  std::string source;
  std::string built_at;
};

struct RuntimeBootstrapStatus {
  std::string status;  // "ready" (nothing written) or "installed"
  std::string target_triple;
  std::string uv_path;
  std::string uvx_path;
  std::string uv_version;
  std::string manifest_path;
  std::string source_uv_path;
  std::string source_manifest_path;

  OrderedJson to_json() const;
};

struct ManagedPythonStatus {
  std::string status;  // "ready" or "installed"
  std::string python_version;
  std::string python_path;
  std::string uv_path;
  std::string install_dir;

  OrderedJson to_json() const;
};

// The variable naming the program's source folder when it runs from its build tree; the
// bootstrap folder is then also looked for in <value>/../runtime-bootstrap/<target>.
inline constexpr std::string_view kDevSourceDirEnv = "HALVET_DEV_SOURCE_DIR";

// <resource folder>/runtime-bootstrap/<target>, else the build tree's, whichever exists
// first (existence only). The resource folder is left out when the shell cannot tell it.
// "RUNTIME_BOOTSTRAP_MISSING: no bundled runtime-bootstrap directory found for <target>".
Result<std::filesystem::path> resource_bootstrap_dir(const Result<std::filesystem::path>& resource_dir);
// The bundled uv and manifest.json, each required to exist:
// "RUNTIME_BOOTSTRAP_MISSING: bundled uv binary not found at <path>" / "... manifest ...".
Result<std::filesystem::path> source_uv_path_of(const Result<std::filesystem::path>& resource_dir);
Result<std::filesystem::path> source_uv_manifest_path_of(const Result<std::filesystem::path>& resource_dir);
// Reads and parses a manifest: the I/O error text, or the JSON reader's message.
Result<BundledUvManifest> read_uv_manifest(const std::filesystem::path& path);
// The bundled manifest after the target check:
// "RUNTIME_BOOTSTRAP_TARGET_MISMATCH: manifest target '<t>' != current '<target>'".
Result<BundledUvManifest> load_source_uv_manifest(const Result<std::filesystem::path>& resource_dir);
// runtime/bin/<target>/manifest.json (the folder is created).
Result<std::filesystem::path> runtime_uv_manifest_path();

// The uvx launcher: runs the uv beside it with "tool run" and all arguments.
std::string uvx_script_text();
// Writes the launcher (0755) unless it already holds exactly uvx_script_text(); answers
// whether it wrote.
Result<bool> write_uvx_cmd(const std::filesystem::path& path);

// Checks the bundled tool (manifest, target, digest) on every call, then copies it and its
// manifest into runtime/bin/<target> unless the installed pair already matches, and writes
// uvx. The installed uv is replaced by rename, since a running executable cannot be
// overwritten.
Result<RuntimeBootstrapStatus> ensure_runtime_bootstrap(const Result<std::filesystem::path>& resource_dir);
Result<RuntimeBootstrapStatus> ensure_runtime_bootstrap(const shell::App& app);

// ---- Managed CPython --------------------------------------------------------------------

// An interpreter in D for version V: the folder "cpython-V-..." (exact) before the greatest
// "cpython-V.*" (patch releases, compared by path text, so 3.11.9 sorts above 3.11.10);
// bin/python3, else bin/python. Entries whose interpreter resolves outside D are ignored.
// A missing D answers nothing; an unreadable one is an error.
Result<std::optional<std::filesystem::path>> find_python_in_dir(const std::filesystem::path& dir,
                                                                std::string_view version);

// Makes sure a CPython `version` exists under runtime/python, running
// "uv python install <version>" when none does. Errors: the bootstrap's,
// "Failed to install managed python: <error>", "RUNTIME_PYTHON_INSTALL_FAILED: <stderr, at
// most 2000 characters then ...>" or "RUNTIME_PYTHON_INSTALL_FAILED: managed Python <v> not
// found under <dir> after install". `stop` abandons the wait (the child runs on).
Result<ManagedPythonStatus> install_managed_python(const Result<std::filesystem::path>& resource_dir,
                                                   std::string_view version, std::stop_token stop = {});
Result<ManagedPythonStatus> install_managed_python(const shell::App& app, std::string_view version,
                                                   std::stop_token stop = {});

// Environments are built only with kManagedPythonVersion: a requested version passes when
// its major.minor is that version's ("3.11.2" for 3.11), else "RUNTIME_PYTHON_VERSION_UNAVAILABLE:
// the session runtime uses managed Python <v>; <asked> is not available here. Omit
// python_version or pass <v>."
Status check_managed_python_version(std::string_view asked);

// ---- Package-tool child environment -----------------------------------------------------

struct UvEnvDirs {
  std::filesystem::path uv_cache;        // <cache>/uv       -> UV_CACHE_DIR
  std::filesystem::path python_cache;    // <cache>/python   -> UV_PYTHON_CACHE_DIR
  std::filesystem::path python_install;  // runtime/python   -> UV_PYTHON_INSTALL_DIR
};

// Creates the three folders in this order, stopping at the first failure.
Result<UvEnvDirs> uv_env_dirs(const std::filesystem::path& cache_dir);

using EnvList = std::vector<std::pair<std::string, std::string>>;

// The package-index variables of uv and pip, and the program's aliases with their targets.
inline constexpr std::string_view kPackageIndexVariables[] = {
    "UV_DEFAULT_INDEX", "UV_INDEX_URL", "PIP_INDEX_URL", "UV_INDEX", "UV_EXTRA_INDEX_URL",
    "PIP_EXTRA_INDEX_URL", "UV_INDEX_STRATEGY", "UV_PYTHON_INSTALL_MIRROR"};
struct PackageIndexAlias {
  std::string_view source;
  std::vector<std::string_view> targets;
};
const std::vector<PackageIndexAlias>& package_index_aliases();

// Alias copies for every target that is unset (absent or blank); values trimmed.
EnvList read_pip_index_overrides();
// The index variables that are set (trimmed), then read_pip_index_overrides().
EnvList collect_package_index_env();
// Sets collect_package_index_env() on the command's environment, in list order.
void apply_package_index_env(platform::SpawnOptions& command);

// The environment of a package-tool child: child_process_env() (the host's variables
// without the program's keys), UV_CACHE_DIR, UV_PYTHON_CACHE_DIR, UV_PYTHON_INSTALL_DIR,
// UV_PYTHON_INSTALL_BIN=false, then the package-index variables. A folder that cannot be
// made fails the call and leaves the command unchanged.
Status apply_uv_env(platform::SpawnOptions& command, const std::filesystem::path& cache_dir);
Status apply_uv_env_with_install_dir(platform::SpawnOptions& command, const std::filesystem::path& cache_dir,
                                     const std::filesystem::path& install_dir);

// "<prefix><stderr decoded with replacement, cut to 2000 characters + ...>".
std::string uv_failure_text(std::string_view prefix, std::string_view stderr_bytes);

// ---- Dependency lists --------------------------------------------------------------------

// The one form in which dependency sets are compared and recorded: the entries of `first`
// then `second`, trimmed, blanks skipped, each replaced by normalize_requirement_name when
// that gives a name (else kept as trimmed text), an entry equal to one already kept under
// ASCII case folding skipped, then sorted by bytes. Callers with one list pass it second.
std::vector<std::string> normalize_dependency_list(const std::vector<std::string>& first,
                                                   const std::vector<std::string>& second);
// Each list normalized alone, then compared byte for byte.
bool same_dependency_set(const std::vector<std::string>& a, const std::vector<std::string>& b);
// Text that is more than one plain requirement: ill-formed UTF-8, any control character or
// line separator (is_control_or_line_separator: the package tool splits lines at CR, VT, FF,
// U+001C-1E, NEL and U+2028/9 as well as LF), or a word starting with "-" anywhere (an
// option such as "-r <file>" or "--index-url=...").
bool is_multi_part_requirement(std::string_view text);
// A multi-part requirement (the text as given), or after trimming and ASCII lower-casing an
// option, a package-manager command, a VCS, file or path source, an address ("://") or a
// direct reference (" @ "). Empty text is standard.
bool is_nonstandard_requirement(std::string_view text);
// The line form that feeds dependency fingerprints: none for a blank, "#" or "-" line; a
// leading name canonicalized with the rest's ASCII white space removed ("Pandas >= 2.0"
// gives "pandas>=2.0"); else the words joined by single blanks.
std::optional<std::string> normalize_requirement_entry(std::string_view text);

// The dependency gate, in list order: the first trimmed entry that is nonstandard fails "RUNTIME_DEPENDENCY_REQUIRES_APPROVAL: dependency '<entry>' uses a
// nonstandard source or package-manager option and cannot be resolved automatically".
Status check_dependency_gate(const std::vector<std::string>& entries);
// Each entry followed by one line feed; an empty list gives the empty text.
std::string requirements_in_text(const std::vector<std::string>& entries);

// What a workspace recorded: the manifest's two lists normalized and merged; with none,
// the lines of requirements.in (comment lines kept), else active.json's synced list, fill
// the combined list alone. The lock texts are absent when their files are.
struct WorkspaceSyncState {
  std::vector<std::string> direct_dependencies;
  std::vector<std::string> skill_dependencies;
  std::vector<std::string> combined_dependencies;
  std::optional<std::string> requirements_in;
  std::optional<std::string> requirements_txt;
};
// Errors: the read or parse error of a file that exists.
Result<WorkspaceSyncState> load_workspace_sync_state(const WorkspaceRuntimeLayout& layout);

// ---- Dependency plans -------------------------------------------------------------------

// Compiles `requirements_in` with the bundled package tool ("pip compile -o OUT IN") in
// `working_dir`, inside a fresh folder "halvet_runtime_plan_<uuid>" of the user's
// temporary folder that also holds the child's own package cache; the folder is removed
// after the child ran, whatever it gave. A blank text gives "" without a child. Errors:
// the bundled tool's lookup, an operating-system text (folder, input, output), "Failed to
// compile runtime lockfile: <error>", "RUNTIME_PLAN_COMPILE_FAILED: <stderr, cut to 2000
// characters + ...>". A stop request kills the child: "Failed to compile runtime lockfile:
// cancelled".
Result<std::string> compile_runtime_lockfile(const Result<std::filesystem::path>& resource_dir,
                                             const std::filesystem::path& working_dir,
                                             std::string_view requirements_in, std::stop_token stop = {});

// A workspace plan: the request merged with what the workspace's manifest.json recorded
// (an unreadable manifest counts as none), gated, rendered and compiled in the canonical
// workspace folder. Nothing is written but the layout's folders.
Result<WorkspaceSyncPlan> build_workspace_plan(const std::vector<std::string>& direct_dependencies,
                                               const std::vector<std::string>& skill_dependencies,
                                               const Result<std::filesystem::path>& resource_dir,
                                               std::string_view workspace_path, std::string_view python_version,
                                               std::stop_token stop = {});
// build_workspace_plan under a RuntimeActivityGuard.
Result<WorkspaceSyncPlan> plan_workspace_sync(const std::vector<std::string>& direct_dependencies,
                                              const std::vector<std::string>& skill_dependencies,
                                              const Result<std::filesystem::path>& resource_dir,
                                              std::string_view workspace_path, std::string_view python_version,
                                              std::stop_token stop = {});

// A skill plan: only the dependencies asked for now, compiled in the skill runtime folder.
struct SkillSyncPlan {
  SkillRuntimeLayout layout;
  std::string python_version;
  std::vector<std::string> dependencies;
  std::string requirements_in;
  std::string requirements_txt;

  // workspace_id, workspace_path, skill_name, python_version, dependencies and the two
  // texts as requirements_in_preview and requirements_txt_preview, whole.
  Json to_json() const;
};
Result<SkillSyncPlan> build_skill_plan(const std::vector<std::string>& dependencies,
                                       const Result<std::filesystem::path>& resource_dir,
                                       std::string_view skill_name, std::string_view python_version,
                                       std::stop_token stop = {});
// build_skill_plan under a RuntimeActivityGuard.
Result<SkillSyncPlan> plan_skill_sync(const std::vector<std::string>& dependencies,
                                      const Result<std::filesystem::path>& resource_dir, std::string_view skill_name,
                                      std::string_view python_version, std::stop_token stop = {});

// ---- Base runtime and workspace environments ---------------------------------------------

// Holds the one-at-a-time right over a workspace or skill runtime folder (by its id) from
// construction to destruction, so two syncs of one folder never interleave their writes.
class RuntimeFolderLock {
 public:
  explicit RuntimeFolderLock(std::string key);
  ~RuntimeFolderLock();
  RuntimeFolderLock(const RuntimeFolderLock&) = delete;
  RuntimeFolderLock& operator=(const RuntimeFolderLock&) = delete;

 private:
  std::string key_;
};

// The bootstrap, the managed CPython (kManagedPythonVersion) and then the system Python
// runtime built on it for `packages`; the first failure's text.
Result<SystemPythonRuntimeInfo> ensure_base_runtime(const std::vector<std::string>& packages,
                                                    const Result<std::filesystem::path>& resource_dir,
                                                    const std::filesystem::path& workspace_path, std::string_view trigger,
                                                    std::stop_token stop = {});

// The distribution names a combined list gives the system runtime: sorted, unique, entries
// without a name left out.
std::vector<std::string> system_runtime_package_names(const std::vector<std::string>& combined);

// How the workspace and skill operations start the janitor once they succeeded (after their
// activity guard is released): schedule_runtime_janitor with the reason, unless replaced.
HookSlot<std::function<void(std::string_view reason)>>& runtime_janitor_starter();

// A usable environment for what the workspace recorded, adding nothing: "ready" when its
// active.json is valid, in the system runtime mode, of this Python version and of the same
// dependency set (nothing written); else "created": the system runtime ensured, then
// manifest.json, the two lock texts and active.json written. The gate and, without a
// recorded requirements.txt, the lock compile run first. Starts the janitor with
// "workspace_env_ready" or "workspace_env_created".
Result<WorkspaceEnvReceipt> workspace_ensure_env(const Result<std::filesystem::path>& resource_dir,
                                                 std::string_view workspace_path, std::string_view python_version,
                                                 std::stop_token stop = {});

// A dependency sync: the plan (the request merged with the recorded lists), the system
// runtime for its names, then manifest.json, the lock texts and active.json; the janitor is
// started with "workspace_apply_sync". Nothing is written when the plan or the runtime fails.
Result<WorkspaceSyncReceipt> workspace_apply_sync(const std::vector<std::string>& direct_dependencies,
                                                  const std::vector<std::string>& skill_dependencies,
                                                  const Result<std::filesystem::path>& resource_dir,
                                                  std::string_view workspace_path, std::string_view python_version,
                                                  std::stop_token stop = {});

}  // namespace halvet
