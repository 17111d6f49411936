/*
 * Runs one clean-up pass over the runtime folders and decides beforehand whether it may run at
 * all. run_runtime_janitor resolves the paths, reads the last completion, checks for activity and
 * cooldown, then calls the sweeps one after another and adds up their counts. The completion
 * record is written only after the sweeps succeed, so a failed run does not start a new cooldown.
 * schedule_runtime_janitor claims the process-wide flag and spawns a task, and
 * runtime_janitor_task releases that flag when it ends.
 */
#include "runtime/runtime_janitor.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <vector>

#include "infra/files.h"
#include "infra/json_records.h"
#include "infra/logger.h"
#include "infra/saturating.h"
#include "infra/tasks.h"
#include "infra/text.h"
#include "infra/time.h"
#include "runtime/app_paths.h"
#include "runtime/runtime_files.h"
#include "runtime/runtime_janitor_sweep.h"
#include "runtime/runtime_manager.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEvent = "runtime.janitor";
constexpr std::string_view kStateFileName = "janitor-state.json";
constexpr std::chrono::seconds kQuarantineAge{604800};
constexpr std::chrono::seconds kStaleCandidateAge{86400};
constexpr std::uint64_t kCacheTrimAbove = 2147483648;
// Lower than the trigger on purpose of the loop below: after a trim to this size the cache can
// grow by 512 MiB before the next one is due.
constexpr std::uint64_t kCacheTrimDownTo = 1610612736;
constexpr std::uint64_t kPreviousRemovedAbove = 1073741824;
constexpr std::size_t kErrorCodeChars = 200;

struct StepCounts {
  std::uint64_t removed_entries = 0;
  std::uint64_t reclaimed_bytes = 0;

  void add(std::uint64_t size) {
    ++removed_entries;
    reclaimed_bytes = saturating_add(reclaimed_bytes, size);
  }
};

// Whole seconds from `modified` to `start`; none when `modified` lies after `start`.
std::optional<std::chrono::seconds> age_at(SystemTime start, SystemTime modified) {
  // Tested before the subtraction, so a time in the future yields no age rather than a negative
  // one.
  if (modified > start) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(start - modified);
}

bool aged(SystemTime start, SystemTime modified, std::chrono::seconds minimum) {
  auto age = age_at(start, modified);
  return age && *age >= minimum;
}

// Measures and removes one entry, counting it.
Status reclaim(const fs::path& path, StepCounts& counts) {
  // The size has to be taken first, since nothing is left to measure afterwards. The entry is
  // counted only once its removal has succeeded.
  auto size = runtime_path_size(path);
  if (!size) return fail(std::move(size.error()));
  if (Status s = remove_runtime_path(path); !s) return s;
  counts.add(*size);
  return ok();
}

Result<StepCounts> sweep_quarantine(const fs::path& quarantine, SystemTime start) {
  StepCounts counts;
  if (!path_exists(quarantine)) return counts;
  auto entries = list_runtime_dir(quarantine);
  if (!entries) return fail(std::move(entries.error()));
  for (const auto& entry : *entries) {
    if (!aged(start, entry.modified, kQuarantineAge)) continue;
    // The first failure ends the sweep. Entries already removed stay removed, but their counts are
    // dropped with the result.
    if (Status s = reclaim(entry.path, counts); !s) return fail(std::move(s.error()));
  }
  return counts;
}

struct CacheCandidate {
  fs::path path;
  SystemTime modified;
  std::uint64_t size = 0;
  bool is_archive = false;
};

Result<StepCounts> trim_uv_cache(const fs::path& cache) {
  StepCounts counts;
  if (!path_exists(cache)) return counts;
  auto total = runtime_path_size(cache);
  if (!total) return fail(std::move(total.error()));
  // The total covers the whole folder, including the markers that are skipped below. A cache of
  // exactly the limit is left alone.
  if (*total <= kCacheTrimAbove) return counts;
  auto entries = list_runtime_dir(cache);
  if (!entries) return fail(std::move(entries.error()));
  std::vector<CacheCandidate> candidates;
  for (const auto& entry : *entries) {
    // The tool's own markers stay, so the folder remains a cache it recognises.
    if (!is_valid_utf8(entry.name) || entry.name == ".lock" || entry.name == "CACHEDIR.TAG" ||
        entry.name == ".gitignore") {
      continue;
    }
    // Measured for each candidate before the first removal, so a failure to measure ends the step
    // with the cache still whole.
    auto size = runtime_path_size(entry.path);
    if (!size) return fail(std::move(size.error()));
    candidates.push_back(
        CacheCandidate{.path = entry.path, .modified = entry.modified, .size = *size, .is_archive = entry.name == "archive-v0"});
  }
  // Archive first, then oldest first. The path breaks ties between equal times, so the order does
  // not depend on how the file system lists the folder.
  std::stable_sort(candidates.begin(), candidates.end(), [](const CacheCandidate& a, const CacheCandidate& b) {
    if (a.is_archive != b.is_archive) return a.is_archive;
    if (a.modified != b.modified) return a.modified < b.modified;
    return a.path < b.path;
  });
  // Counts down from the measured total instead of measuring again. With 2.5 GiB in all, removing
  // 0.7 GiB leaves 1.8, removing another 0.4 leaves 1.4, and the loop stops before the third
  // candidate.
  std::uint64_t remaining = *total;
  for (const auto& candidate : candidates) {
    if (remaining <= kCacheTrimDownTo) break;
    if (Status s = remove_runtime_path(candidate.path); !s) return fail(std::move(s.error()));
    // Sizes were read at different moments and may add up to more than the total. A plain
    // subtraction could wrap to a huge number and keep the loop deleting.
    remaining = saturating_sub(remaining, candidate.size);
    counts.add(candidate.size);
  }
  return counts;
}

// Accepts "candidate" itself and names such as "candidate-requirements-a.txt", while
// "candidate.txt" does not match. Names that are not valid UTF-8 are left in place.
bool is_candidate_name(std::string_view name) {
  if (!is_valid_utf8(name)) return false;
  if (name == "candidate") return true;
  return name.starts_with("candidate-requirements-") && (name.ends_with(".txt") || name.ends_with(".in"));
}

Result<StepCounts> sweep_system_runtime(const fs::path& system_dir, SystemTime start) {
  StepCounts counts;
  if (!path_exists(system_dir)) return counts;
  auto entries = list_runtime_dir(system_dir);
  if (!entries) return fail(std::move(entries.error()));
  for (const auto& entry : *entries) {
    if (!is_candidate_name(entry.name) || !aged(start, entry.modified, kStaleCandidateAge)) continue;
    if (Status s = reclaim(entry.path, counts); !s) return fail(std::move(s.error()));
  }
  // Measured after the stale candidates are gone, so their space counts first: 1.2 GiB with 0.3
  // GiB of stale candidates drops to 0.9 GiB, and the previous runtime stays.
  auto total = runtime_path_size(system_dir);
  if (!total) return fail(std::move(total.error()));
  const fs::path previous = system_dir / "previous";
  if (*total > kPreviousRemovedAbove && path_exists(previous)) {
    if (Status s = reclaim(previous, counts); !s) return fail(std::move(s.error()));
  }
  return counts;
}

struct JanitorStateRead {
  RuntimeJanitorState value;
  static Result<JanitorStateRead> from_json(const Json& v) {
    RuntimeJanitorState state;
    JsonObjectReader in(v, "struct RuntimeJanitorState", kPositional);
    in.required("last_completed_unix_secs", state.last_completed_unix_secs);
    if (Status s = in.finish(); !s) return fail(std::move(s.error()));
    return JanitorStateRead{state};
  }
};

// The last completion as a point of the clock; a count of seconds the clock cannot hold
// fails like an invalid file.
Result<std::optional<SystemTime>> read_last_completion(const fs::path& state_path) {
  // A missing file means no run has completed yet, which is a success without a value and so
  // imposes no cooldown.
  if (!path_exists(state_path)) return std::optional<SystemTime>();
  auto text = read_file_text(state_path);
  if (!text) return fail(std::move(text.error()));
  auto state = RuntimeJanitorState::deserialize(*text);
  if (!state) return fail(std::move(state.error()));
  // The largest whole second SystemTime can represent. A larger count would overflow when
  // converted to the clock's tick, so it is refused before the conversion.
  constexpr auto kMaxSecs = std::chrono::duration_cast<std::chrono::seconds>(SystemTime::duration::max()).count();
  if (state->last_completed_unix_secs > static_cast<std::uint64_t>(kMaxSecs)) {
    return fail("invalid value: integer `" + std::to_string(state->last_completed_unix_secs) +
                "`, expected seconds since 1970 within the clock's range");
  }
  return std::optional<SystemTime>(
      SystemTime(std::chrono::seconds(static_cast<std::int64_t>(state->last_completed_unix_secs))));
}

void log_skipped(std::string_view reason, std::string_view skip_reason, std::optional<std::uint64_t> remaining) {
  Json fields{{"status", "skipped"}, {"reason", reason}, {"skip_reason", skip_reason}};
  // The field is present only when a remaining time was given, as the cooldown skip does.
  if (remaining) fields["cooldown_remaining_secs"] = *remaining;
  emit_log_event(kLogInfo, kEvent, std::move(fields));
}

}  // namespace

std::atomic<bool>& runtime_janitor_running() {
  // A function-local static is initialized once, even with several threads calling, so every
  // caller shares the same flag.
  static std::atomic<bool> flag{false};
  return flag;
}

std::string_view runtime_janitor_scope_name(RuntimeJanitorScope scope) {
  return scope == RuntimeJanitorScope::StartupLight ? "startup_light" : "runtime_extended";
}

Result<RuntimeJanitorState> RuntimeJanitorState::deserialize(std::string_view text) {
  auto read = parse_json_as<JanitorStateRead>(text, JsonParseOptions{.position_in_errors = true});
  if (!read) return fail(std::move(read.error()));
  return read->value;
}

std::string RuntimeJanitorState::serialize() const {
  return "{\n  \"last_completed_unix_secs\": " + std::to_string(last_completed_unix_secs) + "\n}";
}

Status run_runtime_janitor(std::string_view reason, RuntimeJanitorScope scope) {
  // Taken once and used for the ages, the cooldown and the record. The recorded time is therefore
  // the start of the run, however long the sweeps take.
  const SystemTime start = now();

  // All paths are resolved before anything is removed, so a folder that cannot be determined fails
  // the run with nothing touched.
  auto quarantine = shared_env_quarantine_dir();
  if (!quarantine) return fail(std::move(quarantine.error()));
  auto uv_cache = uv_cache_dir();
  if (!uv_cache) return fail(std::move(uv_cache.error()));
  auto shared_envs = shared_env_workspace_dir();
  if (!shared_envs) return fail(std::move(shared_envs.error()));
  auto locks = shared_env_locks_dir();
  if (!locks) return fail(std::move(locks.error()));
  auto system_python = system_python_dir();
  if (!system_python) return fail(std::move(system_python.error()));
  auto workspaces = runtime_workspaces_dir();
  if (!workspaces) return fail(std::move(workspaces.error()));
  auto state_dir = runtime_cache_dir();
  if (!state_dir) return fail(std::move(state_dir.error()));
  const fs::path state_path = *state_dir / kStateFileName;

  // Read before the activity check, so an invalid state file fails the run even when it would have
  // been skipped.
  auto last_completion = read_last_completion(state_path);
  if (!last_completion) return fail(std::move(last_completion.error()));

  // Comes before the cooldown test: when both apply, the event names the activity.
  if (runtime_activity_count() != 0) {
    log_skipped(reason, "runtime_activity_in_progress", std::nullopt);
    return ok();
  }
  if (*last_completion) {
    // A completion later than the current clock, as after the clock was set back, counts as zero
    // elapsed time. The run is then skipped with the full 43200 seconds remaining. An elapsed hour
    // leaves 39600.
    const auto elapsed = **last_completion > start ? SystemTime::duration::zero() : start - **last_completion;
    if (std::chrono::duration_cast<std::chrono::seconds>(elapsed) < kJanitorCooldown) {
      const auto remaining = std::chrono::duration_cast<std::chrono::seconds>(kJanitorCooldown - elapsed);
      log_skipped(reason, "cooldown", static_cast<std::uint64_t>(remaining.count()));
      return ok();
    }
  }

  auto quarantined = sweep_quarantine(*quarantine, start);
  if (!quarantined) return fail(std::move(quarantined.error()));
  auto cache = trim_uv_cache(*uv_cache);
  if (!cache) return fail(std::move(cache.error()));
  auto system_runtime = sweep_system_runtime(*system_python, start);
  if (!system_runtime) return fail(std::move(system_runtime.error()));
  // Stays at zero in the light scope, so the completed event has the same fields in both scopes.
  SharedEnvSweepCounts shared;
  if (scope == RuntimeJanitorScope::RuntimeExtended) {
    auto swept = sweep_shared_environments(*shared_envs, *locks, *workspaces, start);
    if (!swept) return fail(std::move(swept.error()));
    shared = *swept;
  }

  // Reached only when the sweeps have succeeded. An earlier failure leaves the old record in
  // place, and the next attempt is judged by that one.
  if (Status made = create_dir_all(state_path.parent_path()); !made) return made;
  const auto since_epoch = start.time_since_epoch();
  // A clock before 1970 is recorded as 0, because casting a negative count to unsigned would give
  // an enormous value that the reader refuses.
  const RuntimeJanitorState record{
      .last_completed_unix_secs =
          since_epoch.count() < 0
              ? 0
              : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count())};
  // If this write fails the run counts as failed although the sweeps are done, and no completed
  // event is logged.
  if (Status s = write_runtime_file_atomically(state_path, record.serialize()); !s) return s;

  std::uint64_t reclaimed = 0;
  for (std::uint64_t bytes : {quarantined->reclaimed_bytes, cache->reclaimed_bytes, shared.reclaimed_bytes,
                              system_runtime->reclaimed_bytes}) {
    reclaimed = saturating_add(reclaimed, bytes);
  }
  emit_log_event(kLogInfo, kEvent,
                 Json{{"status", "completed"},
                      {"reason", reason},
                      {"scope", runtime_janitor_scope_name(scope)},
                      {"quarantine_removed_entries", quarantined->removed_entries},
                      {"quarantine_reclaimed_bytes", quarantined->reclaimed_bytes},
                      {"uv_cache_removed_entries", cache->removed_entries},
                      {"uv_cache_reclaimed_bytes", cache->reclaimed_bytes},
                      {"shared_env_removed_entries", shared.removed_entries},
                      {"shared_env_reclaimed_bytes", shared.reclaimed_bytes},
                      {"system_runtime_removed_entries", system_runtime->removed_entries},
                      {"system_runtime_reclaimed_bytes", system_runtime->reclaimed_bytes},
                      {"reclaimed_bytes", reclaimed}});
  return ok();
}

void runtime_janitor_task(std::chrono::seconds delay, std::string reason, RuntimeJanitorScope scope,
                          std::stop_token stop) {
  // Cleared on every way out, a stop during the delay included, so later starts stay possible.
  struct ClearFlag {
    // Declared before the delay, so the destructor runs on the early return as well as after the
    // run.
    ~ClearFlag() { runtime_janitor_running().exchange(false); }
  } clear;
  // A zero delay skips the wait altogether. An interrupted wait ends the task without an event.
  if (delay > std::chrono::seconds::zero() && !sleep_for(delay, stop)) return;
  if (Status run = run_runtime_janitor(reason, scope); !run) {
    // Skipped and completed runs have logged their own event by now, so only a failure is reported
    // here, with its text cut to kErrorCodeChars.
    emit_log_event(kLogWarn, kEvent,
                   Json{{"status", "failed"}, {"reason", reason}, {"error_code", truncate_chars(run.error(), kErrorCodeChars)}});
  }
}

bool schedule_runtime_janitor(std::string_view reason, RuntimeJanitorTask task) {
  bool expected = false;
  // Testing and setting the flag is one atomic step, so of two callers arriving together only one
  // spawns a task.
  if (!runtime_janitor_running().compare_exchange_strong(expected, true)) return false;
  // The reason is copied into a string because the caller's view may be gone by the time the task
  // runs.
  spawn([task = std::move(task), reason = std::string(reason)](std::stop_token stop) {
    task(std::chrono::seconds(0), reason, RuntimeJanitorScope::RuntimeExtended, stop);
  });
  return true;
}

}  // namespace halvet
