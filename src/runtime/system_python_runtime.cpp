/*
 * Keeps the shared system Python runtime under one root: an active folder, the former one kept as
 * previous, a candidate being built, and a state file that records the identity of the first two.
 * ensure_system_python_runtime is the entry point and holds a process-wide queueing lock from
 * start to end. It derives the desired identity from the baseline, the recorded extensions and the
 * request, then reuses a runtime that still validates or builds a candidate, validates it and
 * promotes it by renames. Promotion changes the state in memory, and the state file is written
 * after it. When a build fails, a runtime that still covers the request is answered instead and
 * counted.
 */
#include "runtime/system_python_runtime.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <set>

#include "infra/environment.h"
#include "infra/crypto.h"
#include "infra/files.h"
#include "infra/json_records.h"
#include "infra/text.h"
#include "runtime/app_paths.h"
#include "runtime/python_package_registry.h"
#include "platform/process.h"
#include "platform/temp_dir.h"
#include "runtime/runtime_manager.h"
#include "runtime/runtime_status.h"

namespace halvet {

namespace fs = std::filesystem;

// The first value wins: a later call answers false and leaves the stored path as it was.
bool WriteOncePath::store(fs::path value) {
  std::lock_guard lock(mutex_);
  if (value_) return false;
  value_ = std::move(value);
  return true;
}

// Answers a copy made under the lock, so the caller holds no reference to the guarded value.
std::optional<fs::path> WriteOncePath::get() const {
  std::lock_guard lock(mutex_);
  return value_;
}

// The cell is allocated once and never deleted, so it stays usable while other statics are
// destroyed at process exit.
WriteOncePath& resource_python_asset_cell() {
  static auto* cell = new WriteOncePath;
  return *cell;
}

// The first source with a value wins: the environment override, then the recorded path, then the
// development source folder. With none of them the answer is an empty path, which callers have to
// expect.
fs::path system_python_asset_root() {
  if (std::optional<std::string> root = env_get_raw(kSystemPythonAssetRootEnv)) return fs::path(*root);
  if (std::optional<fs::path> recorded = resource_python_asset_cell().get()) return *recorded;
  // A blank value counts as unset. For "/src/app" the result is
  // "/src/app/../runtime-bootstrap/python"; the ".." is left in the path, not resolved here.
  if (auto dev = env_get(kDevSourceDirEnv); dev && !trim(*dev).empty()) {
    return fs::path(std::string(trim(*dev))) / ".." / "runtime-bootstrap" / "python";
  }
  return {};
}

// ---- Layout and state --------------------------------------------------------------------

namespace {

// Gives the identity the from_json that the JSON helpers call, without adding it to the public
// type. Every field is required, so an identity that lacks one fails the whole read.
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

// The state counterpart of IdentityRead, which it nests for the two slots. Either slot may be
// absent, as before the first promotion; the package list and the counter may not.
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
    // The wrapper is taken off here, so the rest of the code sees plain identities.
    if (active) state.active = std::move(active->value);
    if (previous) state.previous = std::move(previous->value);
    return StateRead{std::move(state)};
  }
};

// An empty slot becomes an explicit null, so the "active" and "previous" keys are in the file
// either way.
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

// The folders are siblings under one root, which lets promotion swap them by rename; a rename
// cannot cross file systems.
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

// The set sorts the names and drops duplicates, so the same packages give the same list whatever
// their order in the input. A text that yields no name is dropped without an error.
std::vector<std::string> normalize_package_names(const std::vector<std::string>& texts) {
  std::set<std::string> names;
  for (const std::string& text : texts) {
    if (auto name = normalize_requirement_name(text)) names.insert(std::move(*name));
  }
  return {names.begin(), names.end()};
}

// Brings the three package lists to the sorted, unique form. The loop goes over pointers so that
// the changes land in the state itself and not in copies of its slots.
SystemPythonRuntimeState normalize_system_python_state(SystemPythonRuntimeState state) {
  state.extension_packages = normalize_package_names(state.extension_packages);
  for (auto* id : {&state.active, &state.previous}) {
    if (*id) (*id)->extension_packages = normalize_package_names((*id)->extension_packages);
  }
  return state;
}

// A missing file is the normal first-run case and gives an empty state. A file that exists but
// cannot be read or parsed is an error, which stops a build before it touches any folder.
Result<SystemPythonRuntimeState> read_system_python_state(const fs::path& path) {
  if (!path_exists(path)) return SystemPythonRuntimeState{};
  auto text = read_file_text(path);
  if (!text) return fail(std::move(text.error()));
  auto parsed = parse_json_as<StateRead>(*text, JsonParseOptions{.position_in_errors = true});
  if (!parsed) return fail(std::move(parsed.error()));
  return normalize_system_python_state(std::move(parsed->value));
}

// Normalizes a copy, so the caller's state stays as it is while the file gets the sorted form.
Status write_system_python_state(const fs::path& path, const SystemPythonRuntimeState& state) {
  const SystemPythonRuntimeState copy = normalize_system_python_state(state);
  // A bare file name has no parent, and there is then no folder to create.
  if (path.has_parent_path()) {
    if (Status made = create_dir_all(path.parent_path()); !made) return made;
  }
  // These keys have to match the ones StateRead reads.
  const OrderedJson value{{"active", identity_json(copy.active)},
                          {"previous", identity_json(copy.previous)},
                          {"extension_packages", copy.extension_packages},
                          {"degraded_reuse_count", copy.degraded_reuse_count}};
  return write_file_atomic(path, to_json_pretty(value));
}

// Tells whether a runtime can serve a request without being the exact one wanted. Triple and
// Python version must match; the revisions take no part, so a runtime built for another baseline
// revision may qualify. With baseline numpy and extension pandas, a request for both is covered,
// while one for scipy is not. An empty request is covered. The identity's extension names must
// already be normalized, since they are compared as they stand.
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
    // A text without a package name asks for nothing that could be missing, so it counts as
    // covered.
    return !name || installed.contains(*name);
  });
}

// ---- Build and promotion -----------------------------------------------------------------

namespace {

// One lock for every build of the process, served in arrival order; a waiter whose stop is
// requested leaves the queue.
class BuildLock {
 public:
  // Answers true when the caller now holds the lock and must call release once. On false the
  // caller holds nothing and must not release.
  bool acquire(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    // Drawn under the mutex, so ticket order is arrival order.
    const std::uint64_t ticket = next_ticket_++;
    const bool served = cv_.wait(lock, stop, [&] { return serving_ == ticket && !held_; });
    // The wait also answers true when the turn and the stop request come together, so the stop is
    // tested again to keep a cancelled caller from starting a build.
    if (!served || stop.stop_requested()) {
      abandoned_.insert(ticket);
      skip_abandoned();
      // Skipping this ticket may have made another waiter's ticket current, and that waiter sleeps
      // until it is notified.
      cv_.notify_all();
      return false;
    }
    held_ = true;
    return true;
  }
  // Moves on to the next ticket still wanted and wakes all waiters, because only the one with that
  // ticket can go on.
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    ++serving_;
    skip_abandoned();
    cv_.notify_all();
  }

 private:
  // Passes over tickets nobody waits for any more; without it the queue would stop at the first of
  // them. With ticket 0 holding and 1 given up, release moves serving_ to 1, this loop moves it to
  // 2, and the waiter with 2 goes on. The mutex must be held.
  void skip_abandoned() {
    while (!held_ && abandoned_.erase(serving_) > 0) ++serving_;
  }
  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::uint64_t next_ticket_ = 0;
  // The holder's ticket while the lock is held, otherwise the ticket whose turn is next.
  std::uint64_t serving_ = 0;
  bool held_ = false;
  // Tickets given up before their turn; each is erased when serving_ passes it.
  std::set<std::uint64_t> abandoned_;
};

BuildLock& build_lock() {
  static auto* lock = new BuildLock;
  return *lock;
}

// Releases on every return path of a build. Create it only after acquire answered true, since
// release advances the queue whoever calls it.
struct BuildLockHold {
  ~BuildLockHold() { build_lock().release(); }
};

// A UUID without its hyphens, 32 hex digits, used to keep temporary names apart.
std::string hex_id() {
  std::string id = uuid_v4();
  std::erase(id, '-');
  return id;
}

fs::path env_python(const fs::path& env_dir) { return env_dir / "bin" / "python"; }

std::set<std::string> baseline_names(const SystemPythonBaseline& baseline) {
  std::set<std::string> names;
  for (const std::string& line : baseline.packages) {
    if (auto name = normalize_requirement_name(line)) names.insert(std::move(*name));
  }
  return names;
}

// A missing folder is success. Failures are reported, for callers that need the place free before
// they go on.
Status remove_dir_if_exists(const fs::path& path) {
  if (!path_exists(path)) return ok();
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return fail(os_error_text(ec));
  return ok();
}

// For cleanup after the outcome is settled, where a leftover folder must not turn into an error.
void remove_dir_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// Clears what an interrupted build may have left, so the next one starts from an empty folder.
Status reset_dir(const fs::path& path) {
  if (Status removed = remove_dir_if_exists(path); !removed) return removed;
  return create_dir_all(path);
}

// A folder rename; the file fault seam can make it fail.
Status rename_dir(const fs::path& from, const fs::path& to) {
  if (int injected = injected_file_fault(FileFault::rename, to); injected != 0) return fail(os_error_text(injected));
  if (std::rename(from.c_str(), to.c_str()) != 0) return fail(os_error_text(errno));
  return ok();
}

// Deletes the destination, then renames the source onto it. The source is tested first: without
// that test, a missing source would cost the destination and put nothing in its place.
Status move_dir_replacing(const fs::path& destination, const fs::path& source) {
  if (!path_exists(source)) return ok();
  if (Status removed = remove_dir_if_exists(destination); !removed) return removed;
  return rename_dir(source, destination);
}

Status write_extensions_freeze(const fs::path& path, const std::vector<std::string>& names) {
  if (Status made = create_dir_all(path.parent_path()); !made) return made;
  return write_file_atomic(path, requirements_in_text(names));
}

// The staging folder of one build: <user temp>/halvet-uv-<id>, made when first used.
struct Staging {
  // Not created until file() is called, so a build that stages nothing leaves no folder behind.
  fs::path dir;
  // Answers a fresh path on each call and creates the folder but not the file, so the input and
  // output of one compile do not collide.
  Result<fs::path> file(std::string_view extension) {
    if (Status made = create_dir_all(dir); !made) return fail(std::move(made.error()));
    return dir / (hex_id() + std::string(extension));
  }
  // A lockfile path with a blank is copied in (the package tool splits requirement-file
  // paths at blanks); any other path is used as it is.
  Result<fs::path> stage(const fs::path& path) {
    const std::string text = path_to_string_lossy(path);
    if (text.find(' ') == std::string::npos) return path;
    std::string extension = path.extension().string();
    // The extension includes its dot, so a size of 1 means a name that ends in a bare dot. The
    // copy then gets ".tmp"; "lock.txt" keeps ".txt".
    if (extension.size() <= 1 || !is_valid_utf8(extension)) extension = ".tmp";
    auto copy = file(extension);
    if (!copy) return fail(std::move(copy.error()));
    std::error_code ec;
    fs::copy_file(path, *copy, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail("Failed to stage " + text + " for uv: " + os_error_text(ec));
    return *copy;
  }
};

// One package-tool child of the build, to its end.
Status run_build_step(const SystemPythonBuildRequest& request, std::vector<std::string> args,
                      std::string_view start_failure, std::string_view code, std::stop_token stop) {
  // A child that could not start or was cancelled is reported with start_failure in front; one
  // that ran and failed is reported with code, the trigger and its error output in parentheses.
  platform::SpawnOptions command;
  command.argv = {path_to_string_lossy(request.uv_path)};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.cwd = request.workspace_path;
  if (Status env = apply_uv_env(command, request.cache_dir); !env) return env;
  auto ran = platform::run(command, {}, stop);
  if (!ran) return fail(std::string(start_failure) + ran.error());
  if (ran->cancelled) return fail(std::string(start_failure) + "cancelled");
  if (!ran->status.success()) {
    return fail(uv_failure_text(std::string(code) + ": " + request.trigger + " (", ran->stderr_text) + ")");
  }
  return ok();
}

// Creates the environment, settles the requirement file, syncs the environment to it and validates
// the result. The first failing step ends the build; the caller removes the candidate folder.
Status build_candidate(const SystemPythonBuildRequest& request, const SystemPythonBaseline& baseline,
                       const SystemPythonRuntimeIdentity& desired, Staging& staging, std::stop_token stop) {
  const SystemPythonLayout& layout = request.layout;
  const fs::path python = env_python(layout.candidate);
  if (Status venv = run_build_step(request,
                                   {"venv", "--python", path_to_string_lossy(request.managed_python_path),
                                    path_to_string_lossy(layout.candidate)},
                                   "Failed to create system python runtime candidate: ",
                                   "RUNTIME_SYSTEM_PYTHON_CREATE_FAILED", stop);
      !venv) {
    return venv;
  }
  auto lockfile = staging.stage(baseline.lockfile_path);
  if (!lockfile) return fail(std::move(lockfile.error()));
  // Without extensions the baseline lockfile is synced directly and nothing is compiled.
  fs::path requirements = *lockfile;
  if (!desired.extension_packages.empty()) {
    auto in = staging.file(".in");
    if (!in) return fail(std::move(in.error()));
    auto out = staging.file(".txt");
    if (!out) return fail(std::move(out.error()));
    // The baseline packages go in beside the extensions because the later sync uninstalls whatever
    // its file does not list. The lockfile is passed as a constraint, so resolving the extensions
    // cannot move the versions it pins.
    std::vector<std::string> lines = baseline.packages;
    lines.insert(lines.end(), desired.extension_packages.begin(), desired.extension_packages.end());
    if (Status written = write_file_atomic(*in, requirements_in_text(lines)); !written) return written;
    if (Status compiled = run_build_step(request,
                                         {"pip", "compile", "-c", path_to_string_lossy(*lockfile), "--python",
                                          path_to_string_lossy(python), "-o", path_to_string_lossy(*out),
                                          path_to_string_lossy(*in)},
                                         "Failed to compile system python runtime candidate lock: ",
                                         "RUNTIME_SYSTEM_PYTHON_COMPILE_FAILED", stop);
        !compiled) {
      return compiled;
    }
    requirements = *out;
  }
  if (Status synced = run_build_step(request,
                                     {"pip", "sync", "--python", path_to_string_lossy(python),
                                      path_to_string_lossy(requirements)},
                                     "Failed to sync system python runtime candidate: ",
                                     "RUNTIME_SYSTEM_PYTHON_SYNC_FAILED", stop);
      !synced) {
    return synced;
  }
  // Checked before promotion, so a candidate that fails never displaces the active runtime. The
  // info is dropped because its paths name the candidate folder, which is about to be renamed.
  auto valid = validate_system_python_env(layout.candidate, desired, "applied", false, baseline, request);
  if (!valid) return fail(std::move(valid.error()));
  return ok();
}

// Looks for a runtime that serves the request as it is, the active one before the previous. The
// cheap identity test comes first, since validation starts the package tool. A runtime that fails
// validation is passed over and its error dropped.
std::optional<SystemPythonRuntimeInfo> find_covering_system_runtime(const SystemPythonRuntimeState& state,
                                                                    const SystemPythonBaseline& baseline,
                                                                    const SystemPythonBuildRequest& request) {
  const std::pair<const std::optional<SystemPythonRuntimeIdentity>*, const fs::path*> slots[] = {
      {&state.active, &request.layout.active}, {&state.previous, &request.layout.previous}};
  for (const auto& [identity, folder] : slots) {
    if (!*identity ||
        !system_python_covers_packages(**identity, baseline.python_version, baseline.packages, request.packages)) {
      continue;
    }
    // Compares addresses, not paths: the slots point at the members of request.layout.
    const bool previous = folder == &request.layout.previous;
    if (auto valid = validate_system_python_env(*folder, **identity, "ready", previous, baseline, request)) {
      return std::move(*valid);
    }
  }
  return std::nullopt;
}

}  // namespace

// Extensions are the recorded ones plus the requested ones, less what the baseline already holds.
// With baseline numpy, recorded pandas and a request for numpy and scipy, the result is pandas and
// scipy. Keeping the recorded ones means that a build for one request does not drop packages added
// for an earlier one.
SystemPythonRuntimeIdentity desired_system_python_identity(const SystemPythonRuntimeState& state,
                                                           const std::vector<std::string>& packages,
                                                           const SystemPythonBaseline& baseline) {
  const std::set<std::string> in_baseline = baseline_names(baseline);
  std::set<std::string> extensions;
  for (const auto* list : {&state.extension_packages, &packages}) {
    for (const std::string& text : *list) {
      if (auto name = normalize_requirement_name(text); name && !in_baseline.contains(*name)) {
        extensions.insert(std::move(*name));
      }
    }
  }
  return SystemPythonRuntimeIdentity{.triple = std::string(kRuntimeTarget),
                                     .python_version = baseline.python_version,
                                     .baseline_revision = baseline.revision,
                                     .extension_packages = {extensions.begin(), extensions.end()},
                                     .import_alias_revision = baseline.import_aliases.revision,
                                     .extras_registry_revision = baseline.extras_registry.revision};
}

// Checks from cheap to costly: the interpreter exists, the package tool finds the set consistent,
// and the expected packages are found in site-packages. status and used_previous_runtime are not
// worked out here; they pass through to the answer.
Result<SystemPythonRuntimeInfo> validate_system_python_env(const fs::path& env_dir,
                                                           const SystemPythonRuntimeIdentity& identity,
                                                           std::string_view status, bool used_previous_runtime,
                                                           const SystemPythonBaseline& baseline,
                                                           const SystemPythonBuildRequest& request) {
  const fs::path python = env_python(env_dir);
  if (!path_exists(python)) {
    return fail("RUNTIME_SYSTEM_PYTHON_INVALID: missing python at " + path_to_string_lossy(python));
  }
  if (Status checked = run_uv_pip_check(request.uv_path, request.cache_dir, request.workspace_path, python,
                                        "RUNTIME_SYSTEM_PYTHON_UV_PIP_CHECK_FAILED");
      !checked) {
    return fail(std::move(checked.error()));
  }
  // Expected names come from the baseline passed in, not from the one the identity was built for,
  // so an older runtime must also hold the current baseline's packages.
  std::set<std::string> expected = baseline_names(baseline);
  expected.insert(identity.extension_packages.begin(), identity.extension_packages.end());
  if (Status found = find_site_packages(env_dir, {expected.begin(), expected.end()}); !found) {
    return fail(std::move(found.error()));
  }
  return SystemPythonRuntimeInfo{.status = std::string(status),
                                 .python_path = python,
                                 .env_path = env_dir,
                                 .identity = identity,
                                 .used_previous_runtime = used_previous_runtime};
}

// Sets previous aside, moves active to previous and candidate to active, and then deletes the
// folder set aside. A failed rename is undone as far as possible. The state changes only after the
// renames have succeeded and only in memory; the caller writes it to disk.
Status promote_system_python_candidate(const SystemPythonLayout& layout, SystemPythonRuntimeState& state,
                                       const SystemPythonRuntimeIdentity& identity) {
  const std::string candidate_text = path_to_string_lossy(layout.candidate);
  if (!path_exists(layout.candidate)) {
    return fail("RUNTIME_SYSTEM_PYTHON_PROMOTE_FAILED: missing candidate '" + candidate_text + "'");
  }
  // Copied now because state.active is overwritten below, before this value becomes
  // state.previous.
  const std::optional<SystemPythonRuntimeIdentity> former_active = state.active;
  // Within the root, so setting aside is a plain rename, and with a fresh id, so it does not meet
  // a leftover of an earlier promotion.
  const fs::path set_aside = layout.root / ("previous-replaced-" + hex_id());
  // Does nothing when no previous folder was set aside, because a missing source counts as
  // success.
  auto put_back = [&] { (void)move_dir_replacing(layout.previous, set_aside); };
  if (path_exists(layout.previous)) {
    if (Status staged = rename_dir(layout.previous, set_aside); !staged) {
      return fail("RUNTIME_SYSTEM_PYTHON_PROMOTE_FAILED: failed to stage previous runtime '" +
                  path_to_string_lossy(layout.previous) + "' at '" + path_to_string_lossy(set_aside) +
                  "': " + staged.error());
    }
  }
  bool moved_active = false;
  if (path_exists(layout.active)) {
    if (former_active) {
      if (Status moved = rename_dir(layout.active, layout.previous); !moved) {
        put_back();
        return fail("RUNTIME_SYSTEM_PYTHON_PROMOTE_FAILED: failed to move active runtime '" +
                    path_to_string_lossy(layout.active) + "' to '" + path_to_string_lossy(layout.previous) +
                    "': " + moved.error());
      }
      // Remembered for the rollback: from here on the previous folder holds the former active
      // runtime. An active folder that the state does not know is deleted below instead, as there
      // is no identity to record for it.
      moved_active = true;
    } else if (Status removed = remove_dir_if_exists(layout.active); !removed) {
      put_back();
      return removed;
    }
  }
  if (Status promoted = rename_dir(layout.candidate, layout.active); !promoted) {
    bool previous_free = !moved_active;
    if (moved_active && path_exists(layout.previous) && !path_exists(layout.active)) {
      // Once the former active runtime is back in place, previous is free again and the set-aside
      // folder can return to it, which restores the layout from before the call.
      previous_free = static_cast<bool>(rename_dir(layout.previous, layout.active));
    }
    // While the former active runtime still sits in previous, putting the set-aside folder
    // back would delete it: the set-aside folder then stays where it is.
    if (previous_free) put_back();
    return fail("RUNTIME_SYSTEM_PYTHON_PROMOTE_FAILED: failed to promote candidate '" + candidate_text + "' to '" +
                path_to_string_lossy(layout.active) + "': " + promoted.error());
  }
  // Only now is the older previous runtime given up, since until the candidate is in place a
  // rollback may still need it. A failed deletion does not undo the promotion.
  remove_dir_quietly(set_aside);
  state.active = identity;
  state.previous = former_active;
  // Recorded so that the next desired identity starts from these extensions.
  state.extension_packages = identity.extension_packages;
  return ok();
}

// Tries the exact active runtime, then, unless the request asks for an exact identity, any
// covering one, and only then builds. The lock spans all of it, so a caller that waited reads the
// state its predecessor wrote and can often reuse that build.
Result<SystemPythonRuntimeInfo> ensure_system_python_runtime(const SystemPythonBuildRequest& request,
                                                             std::stop_token stop) {
  if (!build_lock().acquire(stop)) return fail("RUNTIME_SYSTEM_PYTHON_CANCELLED: the build was abandoned");
  BuildLockHold hold;
  auto baseline = load_system_python_baseline(kRuntimeTarget);
  if (!baseline) return fail(std::move(baseline.error()));
  auto state = read_system_python_state(request.layout.state_file);
  if (!state) return fail(std::move(state.error()));
  const SystemPythonRuntimeIdentity desired = desired_system_python_identity(*state, request.packages, *baseline);
  if (state->active && *state->active == desired) {
    // A match in the state file alone is not enough, since the folder may have changed since. A
    // failed check is no error here; the code goes on to the next option.
    if (auto reused = validate_system_python_env(request.layout.active, *state->active, "ready", false, *baseline,
                                                 request)) {
      return reused;
    }
  }
  if (!request.require_exact_identity) {
    if (auto covering = find_covering_system_runtime(*state, *baseline, request)) return std::move(*covering);
  }

  // From here built carries the outcome instead of returning early, so that the cleanup and the
  // fallback below see every failure.
  Status built = reset_dir(request.layout.candidate);
  if (built) {
    auto temp = platform::user_temp_dir();
    if (!temp) {
      built = fail(std::move(temp.error()));
    } else {
      Staging staging{*temp / ("halvet-uv-" + hex_id())};
      built = build_candidate(request, *baseline, desired, staging, stop);
      // Removed after success and failure alike; the candidate no longer needs the staged files.
      remove_dir_quietly(staging.dir);
    }
    if (!built) remove_dir_quietly(request.layout.candidate);
  }
  if (!built) {
    auto covering = find_covering_system_runtime(*state, *baseline, request);
    // With nothing to fall back on, the caller gets the build's own error.
    if (!covering) return fail(std::move(built.error()));
    // Stops at the largest value instead of wrapping round to zero.
    if (state->degraded_reuse_count < UINT64_MAX) ++state->degraded_reuse_count;
    if (Status written = write_system_python_state(request.layout.state_file, *state); !written) {
      return fail(std::move(written.error()));
    }
    return std::move(*covering);
  }

  if (Status promoted = promote_system_python_candidate(request.layout, *state, desired); !promoted) {
    return fail(std::move(promoted.error()));
  }
  if (Status frozen = write_extensions_freeze(request.layout.freeze_file, desired.extension_packages); !frozen) {
    return fail(std::move(frozen.error()));
  }
  if (Status written = write_system_python_state(request.layout.state_file, *state); !written) {
    return fail(std::move(written.error()));
  }
  // Validates again because the runtime was last checked under the candidate path and has been
  // renamed since. The answer now carries the active folder's paths.
  return validate_system_python_env(request.layout.active, *state->active, "applied", false, *baseline, request);
}

}  // namespace halvet
