// The task commands' bodies and the wake-up entry of a task. Every change is one
// read-modify-write of tasks.json under the store lock; a change that affects when the task
// can fire brings its wake-up entry in line first, and puts it back when the save fails.
#include <algorithm>

#include "infra/crypto.h"
#include "infra/environment.h"
#include "infra/logger.h"
#include "infra/text.h"
#include "platform/wakeup/wakeup_zone.h"
#include "scheduler/scheduler.h"
#include "scheduler/scheduler_rules.h"

namespace halvet {

namespace {

// The iterator points into the given vector and is invalid once that vector grows or loses
// elements.
std::vector<SchedulerTask>::iterator find_task(std::vector<SchedulerTask>& tasks, std::string_view id) {
  return std::find_if(tasks.begin(), tasks.end(), [id](const SchedulerTask& t) { return t.id == id; });
}

std::string task_not_found(std::string_view id) { return "Task '" + std::string(id) + "' not found"; }

// Compares by value, so sending the same schedule again neither re-arms the task nor touches its
// wake-up entry.
bool schedule_changed(const ScheduleSpec& a, const ScheduleSpec& b) { return !(a == b); }

// The arming table: `armed_at` and whether the wake-up entry is brought in line.
bool apply_arming(SchedulerTask& task, bool was_enabled, bool schedule_was_changed, const std::string& now_text) {
  // A disabled task is never armed, and its entry needs removing only if it was enabled until now.
  // An enabled task gets a new stamp when it has just been switched on or its schedule differs;
  // otherwise, as after a rename, it keeps the old stamp and its entry is left alone.
  if (!task.enabled) {
    task.armed_at.reset();
    return was_enabled;
  }
  if (!was_enabled || schedule_was_changed) {
    task.armed_at = now_text;
    return true;
  }
  return false;
}

// Update steps 5 to 8, shared with set enabled.
Result<SchedulerTask> store_changed_task(const SchedulerContext& ctx, std::vector<SchedulerTask>& tasks,
                                         std::vector<SchedulerTask>::iterator slot, SchedulerTask changed,
                                         bool resync) {
  // Copied before the slot is overwritten, because the undo after a failed save needs the old
  // state.
  const SchedulerTask before = *slot;
  *slot = changed;
  // Limited to changes that re-arm the task, so renaming a one-time task whose time has passed
  // still works, while enabling it again is refused. A return here leaves the stored tasks as they
  // were, since just the loaded copy was altered.
  if (resync && changed.enabled) {
    auto at = parse_one_time_at(changed.one_time_at);
    if (!at) return fail(std::move(at.error()));
    if (*at && !(**at > now())) return fail("Cannot enable one-time task after its scheduled time; create a new task");
  }
  if (resync) {
    // Registration comes before the save, so a task whose entry cannot be written is not stored as
    // changed.
    if (Status registered = register_os_schedule(ctx, changed); !registered) return fail(std::move(registered.error()));
  }
  // The undo registers the old state, which reinstalls the entry or, for a task that was disabled,
  // removes it. An error of the undo itself is dropped and the save error is reported.
  if (Status saved = save_scheduler_tasks(ctx, tasks); !saved) {
    (void)register_os_schedule(ctx, before);
    return fail(std::move(saved.error()));
  }
  return changed;
}

}  // namespace

// ---- Wake-up entries --------------------------------------------------------------------

std::string os_task_id_part(std::string_view task_id) {
  // Installing and removing both build the entry name from this mapping. Changing it would leave
  // entries written under the old names out of reach.
  std::string part = underscore_non_id_chars(task_id);
  return part.empty() ? std::string("task") : part;
}

namespace {

// The first instant at or after `from` at which this process's local clock shows `minute`
// past `hour` (every hour when none) on one of `weekdays` (any day when empty), within two
// weeks; none where daylight saving skips every such time.
std::optional<std::chrono::sys_seconds> next_local_wall_time(SystemTime from, std::optional<int> hour, int minute,
                                                             const std::vector<int>& weekdays) {
  using namespace std::chrono;
  // Rounded up, so that a result compared in whole seconds cannot lie before `from`.
  const sys_seconds earliest = ceil<seconds>(from);
  const CivilDate start = local_date_at(from).date;
  // Counts today plus 14 days. On Monday at 10:00, a Monday 09:00 schedule is already past on day
  // 0 and is found on day 7; should daylight saving skip that one, day 14 remains.
  for (int d = 0; d <= 14; ++d) {
    const std::optional<CivilDate> date = add_days(start, d);
    if (!date) break;
    // The encoding counts from 0 for Sunday to 6 for Saturday, and `weekdays` has to use the same
    // numbers.
    const int weekday = static_cast<int>(std::chrono::weekday(sys_days(*date)).c_encoding());
    if (!weekdays.empty() && std::find(weekdays.begin(), weekdays.end(), weekday) == weekdays.end()) continue;
    // With a given hour the loop runs once; without one it walks through all 24 hours of the day.
    for (int h = hour.value_or(0); h <= hour.value_or(23); ++h) {
      // A repeated wall time yields two instants. If the first is already past, the second still
      // counts.
      for (sys_seconds t : resolve_local_wall_time(*date, hours(h) + minutes(minute))) {
        if (t >= earliest) return t;
      }
    }
  }
  return std::nullopt;
}

// The wake-up adapter's wall clock at `t`: its zone by name, else this process's.
Result<platform::ZoneClock> wakeup_clock_at(const std::optional<std::string>& zone, std::chrono::sys_seconds t) {
  // The result carries the date as well as the time, because a change of zone can move an instant
  // to another day.
  if (zone) return platform::clock_in_zone(t, *zone);
  const LocalClock local = local_clock_at(t);
  return platform::ZoneClock{.minute = local.minute,
                             .hour = local.hour,
                             .weekday = local.weekday,
                             .day = static_cast<int>(static_cast<unsigned>(local.date.day())),
                             .month = static_cast<int>(static_cast<unsigned>(local.date.month()))};
}

// What cron needs besides the command: the folders that locate the running instance and the
// program's data, and the user's zone and language, which a desktop session sets but cron's
// bare environment lacks.
std::vector<std::pair<std::string, std::string>> wakeup_entry_env() {
  std::vector<std::pair<std::string, std::string>> out;
  // Variables that are unset or empty are left out, so the entry does not set them to an empty
  // value.
  for (std::string_view name : {"XDG_RUNTIME_DIR", "XDG_DATA_HOME", "TZ", "LANG", "LANGUAGE"}) {
    if (auto value = env_get(name); value && !value->empty()) out.emplace_back(std::string(name), *value);
  }
  // The LC_ names are an open set, so they are picked by prefix from the whole environment.
  for (const auto& [name, value] : env_snapshot()) {
    if (name.starts_with("LC_") && !value.empty()) out.emplace_back(name, value);
  }
  return out;
}

}  // namespace

// Builds the entry without installing it. A one-time task returns early with a date; otherwise the
// schedule's fields are converted to the adapter's clock by way of a real upcoming instant, since
// an offset is only known for a given moment.
Result<platform::WakeupEntry> wakeup_entry_for_task(const SchedulerContext& ctx, const SchedulerTask& task) {
  auto exe = ctx.current_exe();
  if (!exe) return fail(std::move(exe.error()));
  platform::WakeupEntry entry;
  // Has to match the name that unregister_os_schedule removes.
  entry.name = "HalvetDesktop\\task." + os_task_id_part(task.id);
  // The command carries the task's real id, while the entry name has the mapped one. A recurring
  // task has no fixed time to pass, so its timestamp argument is "auto".
  entry.command = {*exe, "--scheduled-task-id=" + task.id, "--scheduled-trigger-source=schtasks",
                   "--scheduled-trigger-ts=" + task.one_time_at.value_or("auto")};
  entry.env = wakeup_entry_env();
  // The task's times are the user's wall clock; the entry's fields are the adapter's (cron
  // reads them in the machine's zone). A recurring time is converted at its next occurrence,
  // and the entry is written again at each start and run, so a change of either zone's
  // offset (daylight saving) is followed.
  const std::optional<std::string> zone = ctx.wakeup ? ctx.wakeup->zone() : std::nullopt;
  using Kind = platform::WakeupTime::Kind;
  platform::WakeupTime& when = entry.when;
  const auto one_time = task.one_time_at ? parse_rfc3339(*task.one_time_at) : std::nullopt;
  if (one_time) {
    // Day and month must come from the converted clock too: 00:30 on 2 May at UTC+2 is 22:30 on 1
    // May for an adapter running in UTC.
    auto clock = wakeup_clock_at(zone, std::chrono::floor<std::chrono::seconds>(*one_time));
    if (!clock) return fail(std::move(clock.error()));
    when.kind = Kind::once;
    when.minute = clock->minute;
    when.hour = clock->hour;
    when.day = clock->day;
    when.month = clock->month;
    return entry;
  }
  const SystemTime from = now();
  // These are the user's own fields, which remain in place when no occurrence is found to convert.
  when.minute = task.schedule.minute;
  when.hour = task.schedule.hour.value_or(0);
  // Moves the fields to the adapter's clock at the next local occurrence; a time that no
  // day of the next two weeks shows keeps the user's fields.
  const auto convert = [&](std::optional<int> hour, const std::vector<int>& days) -> Result<std::optional<platform::ZoneClock>> {
    // With the user at UTC+5:30 and the adapter in UTC, a daily 09:15 becomes 03:45. An hourly
    // minute 15 becomes 45, which is why hourly schedules are converted as well.
    const auto next = next_local_wall_time(from, hour, task.schedule.minute, days);
    if (!next) return std::optional<platform::ZoneClock>();
    auto clock = wakeup_clock_at(zone, *next);
    if (!clock) return fail(std::move(clock.error()));
    return std::optional<platform::ZoneClock>(*clock);
  };
  switch (task.schedule.kind) {
    case ScheduleKind::daily:
    case ScheduleKind::hourly: {
      const bool hourly = task.schedule.kind == ScheduleKind::hourly;
      when.kind = hourly ? Kind::hourly : Kind::daily;
      // Passing no hour makes the search accept the next hour that shows the minute.
      auto clock = convert(hourly ? std::nullopt : std::optional<int>(when.hour), {});
      if (!clock) return fail(std::move(clock.error()));
      if (*clock) {
        when.minute = (*clock)->minute;
        if (!hourly) when.hour = (*clock)->hour;
      }
      break;
    }
    case ScheduleKind::weekly: {
      when.kind = Kind::weekly;
      bool first = true;
      for (std::uint8_t d : task.schedule.weekdays.value_or(std::vector<std::uint8_t>{})) {
        // Days are converted one at a time because the weekday itself can shift: Monday 00:30 at
        // UTC+2 is Sunday 22:30 in UTC. A number above 6 is no weekday and is not converted.
        auto clock = d <= 6 ? convert(task.schedule.hour.value_or(0), {d}) : Result<std::optional<platform::ZoneClock>>();
        if (!clock) return fail(std::move(clock.error()));
        // Without an occurrence to convert, the user's weekday is kept as it is.
        if (!*clock) {
          when.weekdays.push_back(d);
          continue;
        }
        // An entry holds one hour and one minute for all its weekdays, so the first converted day
        // supplies them.
        if (first) {
          when.minute = (*clock)->minute;
          when.hour = (*clock)->hour;
          first = false;
        }
        when.weekdays.push_back((*clock)->weekday);
      }
      break;
    }
  }
  return entry;
}

Status register_os_schedule(const SchedulerContext& ctx, const SchedulerTask& task) {
  // Accepting a disabled task lets callers pass any state and get the matching entry, or none. The
  // undo paths depend on this.
  if (!task.enabled) {
    unregister_os_schedule(ctx, task.id);
    return {};
  }
  auto entry = wakeup_entry_for_task(ctx, task);
  if (!entry) return fail(std::move(entry.error()));
  // The adapter replaces an entry of the same name in one step.
  return ctx.wakeup->install(*entry);
}

void unregister_os_schedule(const SchedulerContext& ctx, std::string_view task_id) {
  // A failed removal is logged and not returned, so it cannot stop a task from being disabled or
  // deleted.
  if (Status removed = ctx.wakeup->remove("HalvetDesktop\\task." + os_task_id_part(task_id)); !removed) {
    write_log_line(kLogInfo, "[scheduler] crontab non-fatal error: " + removed.error());
  }
}

// ---- Commands ---------------------------------------------------------------------------

Result<SchedulerTask> create_scheduled_task(const SchedulerContext& ctx, const SchedulerCreateTaskRequest& request) {
  // A requested id that is empty after sanitising is treated like a missing one and replaced by a
  // generated id.
  std::string id = request.id ? sanitize_scheduler_id(*request.id) : std::string();
  if (id.empty()) id = "task-" + uuid_v4();
  const std::string name(trim(request.name));
  if (name.empty()) return fail("name must not be empty");
  const std::string prompt(trim(request.prompt));
  if (prompt.empty()) return fail("prompt must not be empty");
  auto schedule = validate_schedule(request.schedule);
  if (!schedule) return fail(std::move(schedule.error()));
  std::optional<std::string> one_time_at;
  // Blank text counts as no one-time date, which leaves an ordinary recurring task.
  if (request.one_time_at && !trim(*request.one_time_at).empty()) {
    auto at = parse_rfc3339(trim(*request.one_time_at));
    if (!at) return fail("one_time_at must be RFC3339: " + std::string(kRfc3339ParseError));
    // The fraction is dropped before the comparisons, so the value checked is the value stored.
    const auto whole = std::chrono::floor<std::chrono::seconds>(*at);
    if (!(whole > now())) return fail("one_time_at must be in the future");
    // The wake-up line names a day of the year, so it fires once only within a year.
    if (whole > now() + kOneTimeHorizon) return fail("one_time_at must be within 365 days");
    // Written anew from the parsed instant, so the stored form does not depend on how the caller
    // spelled the time.
    one_time_at = scheduler_timestamp(whole);
  }
  std::optional<std::string> created_via;
  if (request.created_via && !trim(*request.created_via).empty()) created_via = std::string(trim(*request.created_via));
  std::vector<std::string> unattended_allow;
  if (request.unattended_allow) {
    auto allowed = normalize_unattended_allow(*request.unattended_allow);
    if (!allowed) return fail(std::move(allowed.error()));
    unattended_allow = std::move(*allowed);
  }

  // One stamp serves creation, update and arming, so the three are equal on a new task.
  const std::string stamp = now_rfc3339();
  SchedulerTask task;
  task.id = id;
  task.name = name;
  task.prompt = prompt;
  task.schedule = std::move(*schedule);
  task.enabled = request.enabled.value_or(true);
  task.created_at = stamp;
  task.updated_at = stamp;
  // A task created as disabled stays unarmed until apply_arming stamps it on being enabled.
  if (task.enabled) task.armed_at = stamp;
  task.one_time_at = std::move(one_time_at);
  task.created_via = std::move(created_via);
  task.unattended_allow = std::move(unattended_allow);

  // Taken after the request has been validated and held from load to save, so no other command
  // holding this lock can change the list in between.
  std::lock_guard lock(scheduler_store_lock());
  auto tasks = load_scheduler_tasks(ctx);
  if (!tasks) return fail(std::move(tasks.error()));
  // Checked under the lock, so two requests with the same id cannot both pass.
  if (find_task(*tasks, task.id) != tasks->end()) return fail("Task '" + task.id + "' already exists");
  if (tasks->size() >= kMaxScheduledTasks)
    return fail("too many scheduled tasks: at most " + std::to_string(kMaxScheduledTasks));
  tasks->push_back(task);
  // The entry is written before the list is saved. If that fails, just the loaded copy has the new
  // task and nothing needs undoing.
  if (Status registered = register_os_schedule(ctx, task); !registered) return fail(std::move(registered.error()));
  if (Status saved = save_scheduler_tasks(ctx, *tasks); !saved) {
    // A new task has no former state to restore, so removing its entry is the whole undo.
    unregister_os_schedule(ctx, task.id);
    return fail(std::move(saved.error()));
  }
  return task;
}

// Fields missing from the request keep their stored values. The request's one-time date cannot be
// changed this way, as the code copies over just the name, prompt, schedule, enabled state and
// unattended list.
Result<SchedulerTask> update_scheduled_task(const SchedulerContext& ctx, const SchedulerUpdateTaskRequest& request) {
  const std::string id(trim(request.id));
  if (id.empty()) return fail("id must not be empty");
  std::lock_guard lock(scheduler_store_lock());
  auto tasks = load_scheduler_tasks(ctx);
  if (!tasks) return fail(std::move(tasks.error()));
  auto slot = find_task(*tasks, id);
  if (slot == tasks->end()) return fail(task_not_found(id));
  // Edits go to a copy, because the slot must still show the old schedule and enabled state for
  // the comparisons below and for the undo.
  SchedulerTask changed = *slot;
  if (request.name) {
    changed.name = std::string(trim(*request.name));
    if (changed.name.empty()) return fail("name must not be empty");
  }
  if (request.prompt) {
    changed.prompt = std::string(trim(*request.prompt));
    if (changed.prompt.empty()) return fail("prompt must not be empty");
  }
  bool new_schedule = false;
  if (request.schedule) {
    auto schedule = validate_schedule(*request.schedule);
    if (!schedule) return fail(std::move(schedule.error()));
    // Compares with the validated schedule, which is the form that gets stored.
    new_schedule = schedule_changed(slot->schedule, *schedule);
    changed.schedule = std::move(*schedule);
  }
  if (request.enabled) changed.enabled = *request.enabled;
  if (request.unattended_allow) {
    auto allowed = normalize_unattended_allow(*request.unattended_allow);
    if (!allowed) return fail(std::move(allowed.error()));
    changed.unattended_allow = std::move(*allowed);
  }
  const std::string stamp = now_rfc3339();
  changed.updated_at = stamp;
  // Runs after all fields are set, since it needs the final enabled state, and before
  // store_changed_task overwrites the slot it reads the old state from.
  const bool resync = apply_arming(changed, slot->enabled, new_schedule, stamp);
  return store_changed_task(ctx, *tasks, slot, std::move(changed), resync);
}

// An update that gives only the enabled state: the same arming, check and undo.
Result<SchedulerTask> set_scheduled_task_enabled(const SchedulerContext& ctx, std::string_view task_id, bool enabled) {
  // Checked here as well as in the update, so that the message names this command's own parameter.
  const std::string id(trim(task_id));
  if (id.empty()) return fail("task_id must not be empty");
  // Takes no lock here, because update_scheduled_task acquires the store lock itself.
  SchedulerUpdateTaskRequest request;
  request.id = id;
  request.enabled = enabled;
  return update_scheduled_task(ctx, request);
}

Status delete_scheduled_task(const SchedulerContext& ctx, std::string_view task_id) {
  const std::string id(trim(task_id));
  if (id.empty()) return fail("task_id must not be empty");
  std::lock_guard lock(scheduler_store_lock());
  auto tasks = load_scheduler_tasks(ctx);
  if (!tasks) return fail(std::move(tasks.error()));
  auto slot = find_task(*tasks, id);
  if (slot == tasks->end()) return fail(task_not_found(id));
  // The removal below invalidates `slot`, and a failed save needs the full task to write its entry
  // again.
  const SchedulerTask removed = *slot;
  remove_tasks_with_id(*tasks, id);
  // The entry goes before the save, so a successful delete does not leave the removal still to be
  // done.
  unregister_os_schedule(ctx, id);
  if (Status saved = save_scheduler_tasks(ctx, *tasks); !saved) {
    // Puts the entry back because the stored list still has the task. If this fails too, both
    // errors are reported, as the list and the entry may then disagree.
    if (Status restored = register_os_schedule(ctx, removed); !restored) {
      return fail(saved.error() + "; rollback failed to restore scheduler OS state: " + restored.error());
    }
    return saved;
  }
  return {};
}

Result<std::vector<SchedulerTask>> list_scheduled_tasks(const SchedulerContext& ctx) {
  std::lock_guard lock(scheduler_store_lock());
  auto tasks = load_scheduler_tasks(ctx);
  if (!tasks) return fail(std::move(tasks.error()));
  // Puts the latest change first and keeps the stored order for equal stamps. The comparison is on
  // the stamps' text, so it follows time only while they share one format and offset.
  std::stable_sort(tasks->begin(), tasks->end(),
                   [](const SchedulerTask& a, const SchedulerTask& b) { return a.updated_at > b.updated_at; });
  // The list lives inside the result object, so without the explicit move it would be copied.
  return std::move(*tasks);
}

Result<std::optional<SchedulerPendingTrigger>> run_scheduled_task_now(const SchedulerContext& ctx,
                                                                      std::string_view task_id) {
  // The trigger time is cut to the minute, so two manual runs at 10:15:05 and 10:15:40 both carry
  // 10:15:00.
  return trigger_scheduled_task(ctx, task_id, "manual",
                                scheduler_timestamp(std::chrono::floor<std::chrono::minutes>(now())));
}

Result<std::vector<SchedulerPendingTrigger>> list_pending_triggers(SchedulerRuntimeState& runtime) {
  // Pending triggers are guarded by the runtime's own mutex, not by the store lock. The caller
  // gets a copy that later acknowledgements do not affect.
  std::lock_guard lock(runtime.mutex);
  return std::vector<SchedulerPendingTrigger>(runtime.pending_triggers.begin(), runtime.pending_triggers.end());
}

Status ack_scheduler_trigger(SchedulerRuntimeState& runtime, std::string_view run_id) {
  if (trim(run_id).empty()) return fail("run_id must not be empty");
  std::lock_guard lock(runtime.mutex);
  // Removing nothing also counts as success, so acknowledging the same run twice does no harm.
  std::erase_if(runtime.pending_triggers, [run_id](const SchedulerPendingTrigger& t) { return t.run_id == run_id; });
  return {};
}

}  // namespace halvet
