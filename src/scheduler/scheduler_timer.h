#pragma once
// The in-process clock of the scheduler: a tick every 30 seconds, at a fixed rate (each
// deadline is the previous one plus 30 s; a late tick runs at once), fires every task due in
// the current minute. A recurring task is due during the first 35 seconds of its minute, so
// ticks no more than 30 s apart see it at least once; a second tick in the same minute ends
// as a duplicate in the trigger.
#include <chrono>
#include <functional>
#include <stop_token>

#include "infra/result.h"
#include "infra/time.h"
#include "scheduler/scheduler.h"

namespace halvet {

inline constexpr std::chrono::seconds kSchedulerTickPeriod{30};
inline constexpr int kRecurringDueSeconds = 35;

// One pass over the tasks at the clock's current time.
Status scheduler_timer_tick(const SchedulerContext& ctx);

// Waits until the monotonic clock reaches `deadline` or stop is requested; false when stopped.
using SchedulerTimerWait = std::function<bool(MonoTime deadline, std::stop_token stop)>;

// Ticks at once, then at every deadline until stop; a tick's error is logged and the timer
// goes on. `wait` defaults to a cancellable sleep on the clock seam's monotonic time.
void run_scheduler_timer(const SchedulerContext& ctx, std::stop_token stop, SchedulerTimerWait wait = {});

}  // namespace halvet
