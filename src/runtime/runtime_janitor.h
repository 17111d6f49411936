#pragma once
// The runtime janitor's start protocol: one process-wide flag, claimed by compare-and-
// exchange by whoever starts a janitor task and cleared by the task at its end, so at most
// one janitor task exists at a time. The task itself is an interim one until the janitor's
// sweep lands: it waits its delay, then logs "runtime janitor unavailable".
#include <atomic>
#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

namespace halvet {

// Set while a janitor task is running or about to run.
std::atomic<bool>& runtime_janitor_running();

inline constexpr std::string_view kJanitorStartupLight = "startup_light";
inline constexpr std::string_view kJanitorRuntimeExtended = "runtime_extended";

using RuntimeJanitorTask =
    std::function<void(std::chrono::seconds delay, std::string reason, std::string mode, std::stop_token stop)>;

// Waits `delay` (a stop ends it early), logs one "runtime.janitor" event and clears the flag.
void runtime_janitor_task(std::chrono::seconds delay, std::string reason, std::string mode, std::stop_token stop);

// Claims the flag and starts `task` detached with delay 0, `reason` and the extended sweep;
// false (nothing started) when a janitor already runs. The task must clear the flag.
bool schedule_runtime_janitor(std::string_view reason, RuntimeJanitorTask task = runtime_janitor_task);

}  // namespace halvet
