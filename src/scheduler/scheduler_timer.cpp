/*
 * Runs the scheduler's clock loop inside the process. Each tick copies the task list under the
 * store lock, picks the due tasks by one shared reading of the clock and hands each to the trigger
 * with the current minute as its slot. The trigger does the de-duplication, so the loop keeps no
 * memory of what it fired. One task's failure is logged and the rest still run.
 */
#include "scheduler/scheduler_timer.h"

#include "infra/logger.h"
#include "infra/tasks.h"
#include "scheduler/scheduler_rules.h"

namespace halvet {

namespace {

bool due_for_timer(const SchedulerTask& task, SystemTime current, const LocalClock& local) {
  if (!task.enabled) return false;
  if (task.one_time_at) {
    const auto at = parse_rfc3339(*task.one_time_at);
    return at && std::chrono::duration_cast<std::chrono::seconds>(current - *at).count() >= 0;
  }
  return local.second < kRecurringDueSeconds && recurring_schedule_matches(task.schedule, local);
}

bool sleep_until_mono(MonoTime deadline, std::stop_token stop) {
  // Rounded up so that the wait does not end before the deadline: 0.3 ms left sleeps 1 ms.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - mono_now());
  if (left.count() <= 0) return !stop.stop_requested();
  return sleep_for(left, stop);
}

}  // namespace

Status scheduler_timer_tick(const SchedulerContext& ctx) {
  // The lock ends with the inner block because trigger_scheduled_task takes the same non-recursive
  // mutex.
  std::vector<SchedulerTask> tasks;
  {
    std::lock_guard lock(scheduler_store_lock());
    auto loaded = load_scheduler_tasks(ctx);
    if (!loaded) return fail(std::move(loaded.error()));
    tasks = std::move(*loaded);
  }
  const SystemTime current = now();
  const LocalClock local = local_clock_at(current);
  const std::string slot = local_minute_slot(current);
  for (const SchedulerTask& task : tasks) {
    if (!due_for_timer(task, current, local)) continue;
    auto fired = trigger_scheduled_task(ctx, task.id, "timer", slot);
    if (!fired) {
      write_log_line(kLogInfo, "[scheduler-timer] failed to trigger task '" + task.id + "': " + fired.error());
    } else if (*fired) {
      write_log_line(kLogInfo, "[scheduler-timer] triggered task '" + task.id + "' (run=" + (*fired)->run_id + ")");
    }
  }
  return {};
}

void run_scheduler_timer(const SchedulerContext& ctx, std::stop_token stop, SchedulerTimerWait wait) {
  if (!wait) wait = sleep_until_mono;
  MonoTime deadline = mono_now();
  while (!stop.stop_requested()) {
    if (Status ticked = scheduler_timer_tick(ctx); !ticked) {
      write_log_line(kLogInfo, "[scheduler-timer] tick error: " + ticked.error());
    }
    deadline += kSchedulerTickPeriod;
    if (!wait(deadline, stop)) return;
  }
}

}  // namespace halvet
