// A launch by a wake-up entry (or a second start handed over by the running instance) fires
// the task it names, or every task due at its slot; start-up then fires the enabled one-time
// tasks whose time passed while the program was closed, and writes every enabled task's
// wake-up entry again.
#include "infra/logger.h"
#include "infra/text.h"
#include "scheduler/scheduled_launch.h"
#include "scheduler/scheduler.h"

namespace halvet {

namespace {

Result<std::optional<SchedulerPendingTrigger>> fire_due_at_slot(const SchedulerContext& ctx, const std::string& source,
                                                                const std::optional<std::string>& slot_text) {
  const std::string slot = normalize_scheduled_at(slot_text);
  const auto at = parse_rfc3339(slot);
  if (!at) return fail("Failed to parse scheduled scan time: " + slot);
  if (*at - now() > std::chrono::seconds(60)) {
    emit_log_event(kLogWarn, "scheduler.trigger", Json{{"status", "ignored_early_scan"}, {"scheduled_at", slot}});
    return std::optional<SchedulerPendingTrigger>{};
  }
  std::vector<std::string> due;
  {
    std::lock_guard lock(scheduler_store_lock());
    auto tasks = load_scheduler_tasks(ctx);
    if (!tasks) return fail(std::move(tasks.error()));
    for (const SchedulerTask& task : *tasks) {
      if (is_task_due(task, *at)) due.push_back(task.id);
    }
  }
  std::optional<SchedulerPendingTrigger> first;
  for (const std::string& id : due) {
    auto fired = trigger_scheduled_task(ctx, id, source, slot);
    if (!fired) return fail(std::move(fired.error()));
    if (!first && *fired) first = std::move(*fired);
  }
  return first;
}

}  // namespace

Result<std::optional<SchedulerPendingTrigger>> handle_scheduled_launch(const SchedulerContext& ctx,
                                                                       const std::vector<std::string>& args) {
  const std::string source = scheduled_arg_value(args, kScheduledTriggerSourceArg).value_or("launchd");
  const std::optional<std::string> slot = scheduled_arg_value(args, kScheduledTriggerTsArg);
  Result<std::optional<SchedulerPendingTrigger>> result = std::optional<SchedulerPendingTrigger>{};
  if (std::find(args.begin(), args.end(), kScheduledScanArg) != args.end()) {
    result = fire_due_at_slot(ctx, source, slot);
  } else {
    const auto task_id = scheduled_arg_value(args, kScheduledTaskIdArg);
    if (!task_id) return std::optional<SchedulerPendingTrigger>{};
    result = trigger_scheduled_task(ctx, *task_id, source, slot);
  }
  if (!result) return result;
  if (Status synced = sync_os_schedules(ctx); !synced) {
    emit_log_event(kLogWarn, "scheduler.os_sync",
                   Json{{"status", "post_trigger_sync_failed"}, {"error_code", event_error_code(synced.error())}});
  }
  return result;
}

Status sync_os_schedules(const SchedulerContext& ctx) {
  const SystemTime current = now();
  std::vector<std::pair<std::string, std::string>> late;
  {
    std::lock_guard lock(scheduler_store_lock());
    auto tasks = load_scheduler_tasks(ctx);
    if (!tasks) return fail(std::move(tasks.error()));
    // Every enabled entry is written again: its fields follow the offset between the user's
    // zone and the system's at the next firing, which daylight saving moves.
    for (const SchedulerTask& task : *tasks) {
      if (!task.enabled) continue;
      if (Status written = register_os_schedule(ctx, task); !written) {
        emit_log_event(kLogWarn, "scheduler.os_sync",
                       Json{{"status", "entry_rewrite_failed"},
                            {"task_id", task.id},
                            {"error_code", event_error_code(written.error())}});
      }
    }
    for (const SchedulerTask& task : *tasks) {
      if (!task.enabled || !task.one_time_at || trim(*task.one_time_at).empty()) continue;
      auto at = parse_one_time_at(task.one_time_at);
      if (!at) {
        emit_log_event(kLogWarn, "scheduler.trigger",
                       Json{{"status", "invalid_one_time_at_during_sync"},
                            {"task_id", task.id},
                            {"error_code", event_error_code(at.error())}});
        continue;
      }
      if (**at <= current) late.emplace_back(task.id, scheduler_timestamp(**at));
    }
  }
  for (const auto& [id, at] : late) {
    auto fired = trigger_scheduled_task(ctx, id, "os_sync_late", at);
    if (!fired) return fail(std::move(fired.error()));
  }
  return {};
}

}  // namespace halvet
