/*
 * Keeps the record of each skill's isolated Python environment and brings that environment up to
 * date on request. skill_apply_sync takes the folder lock and asks skill_runtime_status whether
 * the recorded state meets the request; if not, it builds a plan, prepares the base runtime,
 * writes the manifest and requirements files and writes the active state file last. The status
 * rests on validate_skill_runtime_env, which reads that state file and checks the environment it
 * points to. workspace_env_state answers a similar question for a workspace's runtime, from that
 * workspace's own layout and manifest.
 */
#include "runtime/skill_runtime.h"

#include <chrono>

#include "infra/files.h"
#include "infra/json_records.h"
#include "infra/time.h"
#include "runtime/runtime_manager.h"
#include "runtime/runtime_status.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

// Adapter that gives parse_json_as a from_json for SkillRuntimeState with positional reading. It
// only lives between the parse and the unwrapping in deserialize.
struct SkillStateRead {
  SkillRuntimeState value;
  static Result<SkillStateRead> from_json(const Json& v) {
    SkillRuntimeState s;
    JsonObjectReader in(v, "struct SkillRuntimeState", kPositional);
    // The keys are those that serialize writes. Only synced_dependencies may be missing, and it
    // then keeps the value `s` was constructed with; a state file without any of the other eight
    // is an error.
    in.required("workspace_id", s.workspace_id)
        .required("workspace_path", s.workspace_path)
        .required("skill_name", s.skill_name)
        .required("python_version", s.python_version)
        .required("revision", s.revision)
        .required("env_path", s.env_path)
        .required("python_path", s.python_path)
        .required("synced_at", s.synced_at)
        .optional_not_null("synced_dependencies", s.synced_dependencies);
    if (Status st = in.finish(); !st) return fail(std::move(st.error()));
    return SkillStateRead{std::move(s)};
  }
};

Status replace_runtime_file(const fs::path& path, std::string_view bytes) {
  // The folder has to exist before the write. A bare file name has no parent, and nothing is
  // created for it.
  if (path.has_parent_path()) {
    if (Status made = create_dir_all(path.parent_path()); !made) return made;
  }
  return write_file_atomic(path, bytes);
}

// Tests the disk at the time of the call, so a status names only files that are there, where a
// receipt from skill_runtime_sync_receipt gives the layout's paths unchecked.
std::optional<std::string> existing_path_text(const fs::path& path) {
  return path_exists(path) ? std::optional<std::string>(path_to_string_lossy(path)) : std::nullopt;
}

// The steady clock never runs backwards, so the difference cannot be negative and the cast to
// unsigned holds. Fractions are cut off: 1.9 ms gives 1.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point started) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
}

}  // namespace

Result<SkillRuntimeState> SkillRuntimeState::deserialize(std::string_view text) {
  // Asks for positions in the error text, which validate_skill_runtime_env passes up unchanged
  // when a state file does not parse.
  auto parsed = parse_json_as<SkillStateRead>(text, JsonParseOptions{.position_in_errors = true});
  if (!parsed) return fail(std::move(parsed.error()));
  return std::move(parsed->value);
}

// Writes every field, including an empty dependency list. A key renamed here must be renamed in
// SkillStateRead too, or the next status call fails on the state file.
std::string SkillRuntimeState::serialize() const {
  return to_json_pretty(OrderedJson{{"workspace_id", workspace_id},
                                    {"workspace_path", workspace_path},
                                    {"skill_name", skill_name},
                                    {"python_version", python_version},
                                    {"revision", revision},
                                    {"env_path", env_path},
                                    {"python_path", python_path},
                                    {"synced_at", synced_at},
                                    {"synced_dependencies", synced_dependencies}});
}

// Tells two kinds of trouble apart. A failed Result means the check could not be made: no uv path,
// no cache folder, or a state file that cannot be read or parsed. A broken environment is a
// successful Result with env_error set.
Result<SkillRuntimeEnvCheck> validate_skill_runtime_env(const SkillRuntimeLayout& layout) {
  // Both paths are resolved before the state file is looked for, so their failure is reported even
  // for a skill that was never synced.
  auto uv = runtime_uv_path();
  if (!uv) return fail(std::move(uv.error()));
  auto cache = runtime_cache_dir();
  if (!cache) return fail(std::move(cache.error()));
  SkillRuntimeEnvCheck check;
  // No state file yet: the check goes back with all its parts empty, which skill_runtime_status
  // reports as "missing".
  if (!path_exists(layout.active_path)) return check;
  auto text = read_file_text(layout.active_path);
  if (!text) return fail(std::move(text.error()));
  auto state = SkillRuntimeState::deserialize(*text);
  if (!state) return fail(std::move(state.error()));
  // Stored before the environment is tested, so a broken one can still be reported with its
  // revision and paths.
  check.state = std::move(*state);
  // Refers into check.state, which therefore must not be reassigned while `s` is in use.
  const SkillRuntimeState& s = *check.state;
  // Tested before uv is run, so missing paths get a message that names both of them instead of
  // whatever uv would say.
  if (!path_exists(s.python_path) || !path_exists(s.env_path)) {
    check.env_error = "SKILL_RUNTIME_ENV_INVALID: active isolated runtime points to missing paths (env='" + s.env_path +
                      "', python='" + s.python_path + "')";
    return check;
  }
  if (Status checked =
          run_uv_pip_check(*uv, *cache, layout.workspace_path, s.python_path, "SKILL_RUNTIME_UV_PIP_CHECK_FAILED");
      !checked) {
    // The text of the failed uv check becomes data of the result, so the caller can answer
    // "broken" and go on to a new sync.
    check.env_error = checked.error();
    return check;
  }
  // A copy of the state, set only after both the paths and the uv check have passed. Its presence
  // is what the callers take as healthy.
  check.healthy = check.state;
  return check;
}

Json SkillRuntimeStatus::to_json() const {
  Json out{{"status", status},
           {"workspace_id", workspace_id},
           {"workspace_path", workspace_path},
           {"skill_name", skill_name},
           {"python_version", python_version},
           {"dependencies", dependencies},
           {"state_root", state_root},
           {"env_ready", env_ready},
           {"env_healthy", env_healthy},
           {"up_to_date", up_to_date}};
  // An absent value leaves its key out of the object rather than writing null.
  auto put = [&](const char* key, const std::optional<std::string>& value) {
    if (value) out[key] = *value;
  };
  put("env_error", env_error);
  put("active_revision", active_revision);
  put("active_env_path", active_env_path);
  put("active_python_path", active_python_path);
  put("manifest_path", manifest_path);
  put("requirements_in_path", requirements_in_path);
  put("requirements_txt_path", requirements_txt_path);
  return out;
}

Result<SkillRuntimeStatus> skill_runtime_status(std::string_view skill_name, std::string_view python_version,
                                                const std::vector<std::string>& dependencies) {
  auto layout = skill_runtime_layout(skill_name);
  if (!layout) return fail(std::move(layout.error()));
  // One normalised list serves both the comparison with the synced set and the report, so both
  // speak of the same names.
  std::vector<std::string> requested = normalize_dependency_list({}, dependencies);
  auto check = validate_skill_runtime_env(*layout);
  if (!check) return fail(std::move(check.error()));
  SkillRuntimeStatus out{.workspace_id = layout->workspace_id,
                         .workspace_path = path_to_string_lossy(layout->workspace_path),
                         .skill_name = layout->skill_name,
                         .python_version = std::string(python_version),
                         .state_root = path_to_string_lossy(layout->state_root),
                         .env_error = check->env_error};
  // The order of the cases matters. With a healthy environment on Python 3.11 and a request for
  // 3.12 the first test fails, env_error is empty and a state exists, so the result is "stale".
  if (check->healthy && check->healthy->python_version == python_version &&
      same_dependency_set(check->healthy->synced_dependencies, requested)) {
    out.status = "ready";
  } else if (check->env_error) {
    // Has to come before the test for a missing state, because a broken environment has a state as
    // well.
    out.status = "broken";
  } else if (!check->state) {
    out.status = "missing";
  } else {
    // What remains is a healthy environment that was synced for another Python version or another
    // set of dependencies.
    out.status = "stale";
  }
  // Moves the list away, so it has to stay behind the comparison above.
  out.dependencies = std::move(requested);
  // Taken from the state and not from `healthy`, so a broken environment shows its revision and
  // paths too.
  if (check->state) {
    out.active_revision = check->state->revision;
    out.active_env_path = check->state->env_path;
    out.active_python_path = check->state->python_path;
  }
  out.manifest_path = existing_path_text(layout->manifest_path);
  out.requirements_in_path = existing_path_text(layout->requirements_in_path);
  out.requirements_txt_path = existing_path_text(layout->requirements_txt_path);
  // Both flags speak of the environment alone and not of the request: a "stale" status has them
  // true while up_to_date is false.
  out.env_ready = out.env_healthy = check->healthy.has_value();
  out.up_to_date = out.status == "ready";
  return out;
}

// Writes the three files one after another and stops at the first failure, leaving those already
// written in place. The active state file is not touched here.
Status write_isolated_runtime_manifest(const SkillRuntimeLayout& layout, std::string_view python_version,
                                       const std::vector<std::string>& dependencies, std::string_view requirements_in,
                                       std::string_view requirements_txt) {
  if (Status made = create_dir_all(layout.locks_dir); !made) return made;
  const OrderedJson manifest{{"workspace_id", layout.workspace_id},
                             {"workspace_path", path_to_string_lossy(layout.workspace_path)},
                             {"skill_name", layout.skill_name},
                             {"python_version", std::string(python_version)},
                             {"dependencies", dependencies},
                             {"updated_at", rfc3339_utc_offset(now())}};
  if (Status s = replace_runtime_file(layout.manifest_path, to_json_pretty(manifest)); !s) return s;
  if (Status s = replace_runtime_file(layout.requirements_in_path, requirements_in); !s) return s;
  return replace_runtime_file(layout.requirements_txt_path, requirements_txt);
}

// Records the environment as the active one for the skill. The Python version and dependencies
// stored here are what skill_runtime_status compares with the next request, so they must describe
// what was really installed.
Result<SkillRuntimeState> write_skill_runtime_state(const SkillRuntimeLayout& layout, std::string_view python_version,
                                                    const std::vector<std::string>& dependencies,
                                                    const SystemPythonRuntimeInfo& runtime) {
  SkillRuntimeState state{.workspace_id = layout.workspace_id,
                          .workspace_path = path_to_string_lossy(layout.workspace_path),
                          .skill_name = layout.skill_name,
                          .python_version = std::string(python_version),
                          .revision = system_runtime_revision(runtime),
                          .env_path = path_to_string_lossy(runtime.env_path),
                          .python_path = path_to_string_lossy(runtime.python_path),
                          .synced_at = rfc3339_utc_offset(now()),
                          .synced_dependencies = dependencies};
  // The state is handed back only once it is on disk; after a failed write the caller gets the
  // error instead.
  if (Status s = replace_runtime_file(layout.active_path, state.serialize()); !s) return fail(std::move(s.error()));
  return state;
}

// Writes every field, so a path that is not known appears as an empty string, unlike the optional
// keys of SkillRuntimeStatus.
Json SkillSyncReceipt::to_json() const {
  return Json{{"status", status},
              {"workspace_id", workspace_id},
              {"workspace_path", workspace_path},
              {"skill_name", skill_name},
              {"python_version", python_version},
              {"revision", revision},
              {"env_path", env_path},
              {"python_path", python_path},
              {"manifest_path", manifest_path},
              {"requirements_in_path", requirements_in_path},
              {"requirements_txt_path", requirements_txt_path},
              {"dependencies", dependencies},
              {"duration_ms", duration_ms}};
}

// Describes a sync that has just been done. The revision comes from the same call as in
// write_skill_runtime_state, and the file paths are named without a look at the disk, so the files
// should be written first.
SkillSyncReceipt skill_runtime_sync_receipt(const SkillRuntimeLayout& layout, std::string_view python_version,
                                            const std::vector<std::string>& dependencies,
                                            const SystemPythonRuntimeInfo& runtime, std::uint64_t duration_ms) {
  return SkillSyncReceipt{.status = runtime.status,
                          .workspace_id = layout.workspace_id,
                          .workspace_path = path_to_string_lossy(layout.workspace_path),
                          .skill_name = layout.skill_name,
                          .python_version = std::string(python_version),
                          .revision = system_runtime_revision(runtime),
                          .env_path = path_to_string_lossy(runtime.env_path),
                          .python_path = path_to_string_lossy(runtime.python_path),
                          .manifest_path = path_to_string_lossy(layout.manifest_path),
                          .requirements_in_path = path_to_string_lossy(layout.requirements_in_path),
                          .requirements_txt_path = path_to_string_lossy(layout.requirements_txt_path),
                          .dependencies = dependencies,
                          .duration_ms = duration_ms};
}

// True means the workspace environment already meets the request, false that it needs a sync. An
// error is kept for cases where the question could not be answered at all.
Result<bool> workspace_env_state(std::string_view workspace_folder, std::string_view python_version,
                                 const std::vector<std::string>& dependencies) {
  auto uv = runtime_uv_path();
  if (!uv) return fail(std::move(uv.error()));
  auto cache = runtime_cache_dir();
  if (!cache) return fail(std::move(cache.error()));
  auto layout = workspace_runtime_layout(fs::path(std::string(workspace_folder)));
  if (!layout) return fail(std::move(layout.error()));
  const std::vector<std::string> requested = normalize_dependency_list({}, dependencies);
  auto check = validate_active_runtime(*layout, *uv, *cache);
  if (!check) return fail(std::move(check.error()));
  const std::optional<ActiveRuntimeState>& healthy = check->healthy;
  // The mode is compared too, so a healthy environment of another kind does not count, even with
  // the right Python version.
  if (!healthy || healthy->python_version != python_version ||
      runtime_env_kind_name(healthy->runtime_mode) != kWorkspaceSystemPython) {
    return false;
  }
  // Without requested dependencies a healthy environment of the right version and kind is enough,
  // and the manifest is not consulted.
  if (requested.empty()) return true;
  if (!path_exists(layout->manifest_path)) return false;
  auto manifest = read_workspace_runtime_manifest(layout->manifest_path);
  // A manifest that cannot be read counts as "needs a sync" and not as an error. Its skill
  // dependencies must be the requested set, neither more nor fewer.
  if (!manifest || manifest->python_version != python_version ||
      !same_dependency_set(manifest->skill_dependencies, requested)) {
    return false;
  }
  // The manifest only tells what was asked for, so the synced set is compared as well. With A as a
  // direct and B as a skill dependency, an environment synced with B alone gives false.
  return same_dependency_set(healthy->synced_dependencies,
                             normalize_dependency_list(manifest->direct_dependencies, manifest->skill_dependencies));
}

Result<SkillSyncReceipt> skill_apply_sync(const std::vector<std::string>& dependencies,
                                          const Result<fs::path>& resource_dir, std::string_view workspace_path,
                                          std::string_view skill_name, std::string_view python_version,
                                          std::stop_token stop) {
  (void)workspace_path;  // a skill's isolated runtime depends on the skill name alone
  // Lives outside the block below, so the receipt outlasts the activity guard and the folder lock,
  // which both end with that block before the janitor is started. An early return with an error
  // skips the janitor.
  std::optional<SkillSyncReceipt> receipt;
  std::string_view janitor_reason = "skill_apply_sync";
  {
    RuntimeActivityGuard guard;
    // Taken before the lock, so duration_ms includes the time spent getting it.
    const auto started = std::chrono::steady_clock::now();
    auto layout = skill_runtime_layout(skill_name);
    if (!layout) return fail(std::move(layout.error()));
    // Held from the status check to the last write. Requests for the same workspace_id take turns,
    // and one that had to wait reads the state its predecessor wrote.
    RuntimeFolderLock serial(layout->workspace_id);
    auto status = skill_runtime_status(skill_name, python_version, dependencies);
    if (!status) return fail(std::move(status.error()));
    // Nothing is planned, installed or written on this path; the receipt is filled from the status
    // alone.
    if (status->up_to_date) {
      janitor_reason = "skill_sync_ready";
      // A ready status always carries the active revision and paths. The manifest and requirements
      // files are not part of that test, so they can be missing and are then given as empty
      // strings.
      receipt = SkillSyncReceipt{.status = "ready",
                                 .workspace_id = status->workspace_id,
                                 .workspace_path = status->workspace_path,
                                 .skill_name = status->skill_name,
                                 .python_version = status->python_version,
                                 .revision = status->active_revision.value_or(""),
                                 .env_path = status->active_env_path.value_or(""),
                                 .python_path = status->active_python_path.value_or(""),
                                 .manifest_path = status->manifest_path.value_or(""),
                                 .requirements_in_path = status->requirements_in_path.value_or(""),
                                 .requirements_txt_path = status->requirements_txt_path.value_or(""),
                                 .dependencies = status->dependencies,
                                 .duration_ms = elapsed_ms(started)};
    } else {
      // From here on the plan's layout and dependencies are used for the files, the state and the
      // receipt alike, so the three agree with each other.
      auto plan = build_skill_plan(dependencies, resource_dir, skill_name, python_version, stop);
      if (!plan) return fail(std::move(plan.error()));
      auto runtime = ensure_base_runtime(system_runtime_package_names(plan->dependencies), resource_dir,
                                         plan->layout.state_root, "skill_apply_sync", stop);
      if (!runtime) return fail(std::move(runtime.error()));
      // Written before the active state, so a failure here leaves the previous state file as it
      // was.
      if (Status written = write_isolated_runtime_manifest(plan->layout, python_version, plan->dependencies,
                                                           plan->requirements_in, plan->requirements_txt);
          !written) {
        return fail(std::move(written.error()));
      }
      auto state = write_skill_runtime_state(plan->layout, python_version, plan->dependencies, *runtime);
      if (!state) return fail(std::move(state.error()));
      receipt = skill_runtime_sync_receipt(plan->layout, python_version, plan->dependencies, *runtime,
                                           elapsed_ms(started));
    }
  }
  // The starter can be empty, and then no janitor runs. The reason passed on tells a request that
  // was already met from one that did the work.
  if (auto start = runtime_janitor_starter().get()) start(janitor_reason);
  // Both branches have filled the receipt, and each failure has returned before this point, so it
  // holds a value.
  return std::move(*receipt);
}

}  // namespace halvet
