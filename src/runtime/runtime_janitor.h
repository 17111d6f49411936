#pragma once
// The runtime janitor: a background run that reclaims disk space under the runtime folder.
// One run, in this order: shared environments that waited 7 days in quarantine go; the
// package tool's cache above 2 GiB is trimmed to 1.5 GiB ("archive-v0" first, then the
// oldest entries); stale system-runtime candidates go and, above 1 GiB, the previous
// system runtime; in extended scope the shared environment sweep follows. A completed run
// records its start in cache/janitor-state.json, and every run ends with exactly one
// "runtime.janitor" event: completed, skipped or failed.
//
// At most one janitor task exists: a starter claims the process-wide flag by compare-and-
// exchange and only then spawns the task, which clears the flag at its end however it ends.
// A run does nothing while a runtime operation holds a RuntimeActivityGuard, nor within
// 12 hours of the last completed run. The active system runtime, system-python/state.json,
// a shared environment a "<key>.lock" folder or a workspace names, and anything outside the
// runtime folder are never touched; links are removed, never followed.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "infra/result.h"

namespace halvet {

// Set while a janitor task is waiting for its delay or running.
std::atomic<bool>& runtime_janitor_running();

// The light run of start-up, or the extended one (with the shared environment sweep) that
// runtime operations start when they finish.
enum class RuntimeJanitorScope { StartupLight, RuntimeExtended };
// "startup_light" / "runtime_extended".
std::string_view runtime_janitor_scope_name(RuntimeJanitorScope scope);

inline constexpr std::chrono::seconds kJanitorStartupDelay{60};
inline constexpr std::chrono::seconds kJanitorCooldown{43200};

// The content of cache/janitor-state.json: the start of the last completed run, whole
// seconds since 1970. The reader takes the object form (other keys ignored, the field
// required once) or the one-element array form.
struct RuntimeJanitorState {
  std::uint64_t last_completed_unix_secs = 0;

  static Result<RuntimeJanitorState> deserialize(std::string_view text);
  // "{", LF, two spaces, "\"last_completed_unix_secs\": <n>", LF, "}".
  std::string serialize() const;
};

using RuntimeJanitorTask =
    std::function<void(std::chrono::seconds delay, std::string reason, RuntimeJanitorScope scope, std::stop_token stop)>;

// The body of a janitor task: waits `delay` (a stop ends the task there, running nothing),
// runs once, logs the failed event when the run failed, and clears the flag. Started only
// by code that has just claimed the flag.
void runtime_janitor_task(std::chrono::seconds delay, std::string reason, RuntimeJanitorScope scope,
                          std::stop_token stop);

// One run on the calling thread. Success covers completed and skipped runs, whose events
// are already logged; an error text is a failed run, which the task logs.
Status run_runtime_janitor(std::string_view reason, RuntimeJanitorScope scope);

// Claims the flag and starts `task` detached with no delay, `reason` and the extended scope;
// false (nothing started) when a janitor task exists already. The task must clear the flag.
bool schedule_runtime_janitor(std::string_view reason, RuntimeJanitorTask task = runtime_janitor_task);

}  // namespace halvet
