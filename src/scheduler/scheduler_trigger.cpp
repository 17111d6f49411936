// The trigger: every firing (timer, run-now, a wake-up launch, the start-up catch-up) is
// de-duplicated by its activation key, recorded in a run record and on the task, and, when
// accepted, queued for the front end and announced as scheduler:trigger.
#include "infra/crypto.h"
#include "infra/logger.h"
#include "infra/text.h"
#include "scheduler/scheduler.h"
#include "scheduler/scheduler_rules.h"

namespace halvet {

namespace {

void log_trigger(std::string_view level, Json fields) { emit_log_event(level, "scheduler.trigger", std::move(fields)); }

// Cuts to the minute, so 16:30:47 gives 16:30:00Z and firings within one minute share a slot.
std::string current_utc_minute() {
  return scheduler_timestamp(std::chrono::floor<std::chrono::minutes>(now()));
}

// Whether the activation key was accepted in the last 90 s; otherwise it is recorded now.
bool seen_recently(SchedulerRuntimeState& runtime, const std::string& key) {
  const std::int64_t now_ms = now_epoch_ms();
  std::lock_guard lock(runtime.mutex);
  // Expiry happens here, before the lookup, so a key that is still found lies within the window;
  // an age of exactly 90000 ms still counts. If the clock was set back, an entry from the future
  // has age 0 and stays. A duplicate does not renew the time.
  std::erase_if(runtime.recent_activations, [now_ms](const auto& entry) {
    const std::int64_t age = now_ms > entry.second ? now_ms - entry.second : 0;
    return age > kActivationWindowMs;
  });
  if (runtime.recent_activations.contains(key)) return true;
  runtime.recent_activations.emplace(key, now_ms);
  return false;
}

// The 129th waiting entry pushes out the oldest. The function takes runtime.mutex itself, so the
// caller must not hold it.
void queue_pending_trigger(SchedulerRuntimeState& runtime, const SchedulerPendingTrigger& trigger) {
  std::lock_guard lock(runtime.mutex);
  runtime.pending_triggers.push_back(trigger);
  while (runtime.pending_triggers.size() > kMaxPendingTriggers) runtime.pending_triggers.pop_front();
}

}  // namespace

// Brings a slot to UTC, so that one instant written with different offsets yields the same
// activation key: "2026-03-01T16:30:00+08:00" becomes "2026-03-01T08:30:00Z". Absent, blank,
// "auto" or unreadable text means the current minute. A readable instant keeps its seconds.
std::string normalize_scheduled_at(const std::optional<std::string>& text) {
  if (!text) return current_utc_minute();
  const std::string_view trimmed = trim(*text);
  if (trimmed.empty() || ascii_iequals(trimmed, "auto")) return current_utc_minute();
  if (auto at = parse_rfc3339(trimmed)) return scheduler_timestamp(*at);
  return current_utc_minute();
}

// Recognizes a "launchd" firing whose slot is the very local minute in which a recurring task was
// armed. Armed at 09:30:12 with a daily 09:30 schedule, the 09:30 slot of that day matches and the
// next day's does not. Seconds are ignored, and a time that cannot be parsed means no match.
bool is_activation_slot(const SchedulerTask& task, std::string_view source, std::string_view scheduled_at) {
  if (!ascii_iequals(source, "launchd") || task.one_time_at || !task.armed_at) return false;
  const auto armed = parse_rfc3339(*task.armed_at);
  const auto slot = parse_rfc3339(scheduled_at);
  if (!armed || !slot) return false;
  const LocalClock a = local_clock_at(*armed);
  const LocalClock s = local_clock_at(*slot);
  if (a.date != s.date || a.hour != s.hour || a.minute != s.minute) return false;
  return recurring_schedule_matches(task.schedule, s);
}

OrderedJson pending_trigger_to_ordered_json(const SchedulerPendingTrigger& t) {
  OrderedJson out = OrderedJson::object();
  out["run_id"] = t.run_id;
  out["task_id"] = t.task_id;
  out["task_name"] = t.task_name;
  out["prompt"] = t.prompt;
  out["trigger_source"] = t.trigger_source;
  out["scheduled_at"] = t.scheduled_at;
  out["triggered_at"] = t.triggered_at;
  return out;
}

Json pending_trigger_to_json(const SchedulerPendingTrigger& t) {
  return Json::parse(to_json_text(pending_trigger_to_ordered_json(t)));
}

// Has three outcomes: an error, an empty optional for a duplicate or ignored firing, and the
// trigger that was queued. Callers must not take the empty optional for a failure.
Result<std::optional<SchedulerPendingTrigger>> trigger_scheduled_task(const SchedulerContext& ctx,
                                                                      std::string_view task_id_in,
                                                                      std::string_view source,
                                                                      const std::optional<std::string>& scheduled_at_in) {
  const std::string task_id(trim(task_id_in));
  if (task_id.empty()) return fail("task_id must not be empty");
  const std::string scheduled_at = normalize_scheduled_at(scheduled_at_in);
  const bool manual = ascii_iequals(source, "manual");
  if (!ctx.runtime) return fail("scheduler runtime state is not registered");
  SchedulerRuntimeState& runtime = *ctx.runtime;

  // A manual run skips this check, so it can be repeated within the same minute, and leaves no key
  // that would block a timed firing.
  if (!manual && seen_recently(runtime, task_id + "|" + scheduled_at)) {
    log_trigger(kLogInfo, Json{{"status", "duplicate"}, {"task_id", task_id}, {"scheduled_at", scheduled_at}});
    return std::optional<SchedulerPendingTrigger>{};
  }

  const std::string triggered_at = now_rfc3339();
  const std::string run_id = "run-" + uuid_v4();
  SchedulerPendingTrigger pending;
  {
    // Held from the load to the last save so that no other change to the tasks is overwritten;
    // released before the queue and the event.
    std::lock_guard lock(scheduler_store_lock());
    auto tasks = load_scheduler_tasks(ctx);
    if (!tasks) return fail(std::move(tasks.error()));
    auto it = std::find_if(tasks->begin(), tasks->end(), [&](const SchedulerTask& t) { return t.id == task_id; });
    if (it == tasks->end()) return fail("Task '" + task_id + "' not found");
    SchedulerTask& task = *it;

    std::optional<SystemTime> due;
    // An unreadable instant is only logged and leaves due empty, which also switches off the
    // not-due check below.
    if (auto parsed = parse_one_time_at(task.one_time_at)) {
      due = *parsed;
    } else {
      log_trigger(kLogWarn, Json{{"status", "invalid_one_time_at"},
                                 {"task_id", task_id},
                                 {"error_code", event_error_code(parsed.error())}});
    }

    SchedulerRunRecord record{run_id, task.id, task.name, std::string(source), scheduled_at, triggered_at, "queued"};
    const auto fired_at = parse_rfc3339(triggered_at);
    // The first match decides the status. A disabled task is ignored even when run manually,
    // whereas the not-due check leaves manual runs alone.
    if (!task.enabled) {
      record.status = "ignored_disabled";
    } else if (is_activation_slot(task, source, scheduled_at)) {
      record.status = "ignored_activation_slot";
    } else if (due && !manual && fired_at && *fired_at < *due) {
      record.status = "ignored_not_due";
    }

    // Kept because the stamp is overwritten just below, and the activation-slot log entry reports
    // the earlier one.
    const std::string updated_before = task.updated_at;
    // Ignored firings get a record too, so the run folder shows why nothing was started.
    if (Status written = write_run_record(ctx, record); !written) return fail(std::move(written.error()));
    task.updated_at = now_rfc3339();
    task.last_run_at = triggered_at;
    task.last_run_status = record.status;
    if (record.status != "queued") {
      if (Status saved = save_scheduler_tasks(ctx, *tasks); !saved) return fail(std::move(saved.error()));
      Json fields{{"status", record.status}, {"task_id", task_id}, {"run_id", run_id}};
      if (record.status == "ignored_activation_slot") fields["updated_at"] = updated_before;
      if (record.status == "ignored_not_due") fields["due_at"] = scheduler_timestamp(*due);
      log_trigger(kLogWarn, std::move(fields));
      return std::optional<SchedulerPendingTrigger>{};
    }
    // A one-time task stays due after its instant, and the activation key holds for only 90
    // seconds, so without this a later tick would fire it again. It is saved before the
    // announcement.
    if (task.one_time_at) task.enabled = false;
    if (Status saved = save_scheduler_tasks(ctx, *tasks); !saved) return fail(std::move(saved.error()));
    if (task.one_time_at) {
      // A failure here is only logged: the run is already stored as queued and must still reach
      // the front end.
      if (Status removed = register_os_schedule(ctx, task); !removed) {
        log_trigger(kLogWarn, Json{{"status", "one_time_disable_failed"},
                                   {"task_id", task_id},
                                   {"run_id", run_id},
                                   {"error_code", event_error_code(removed.error())}});
      }
    } else if (Status rewritten = register_os_schedule(ctx, task); !rewritten) {
      // The next firing's offset between the user's zone and cron's may differ from this one's.
      log_trigger(kLogWarn, Json{{"status", "entry_rewrite_failed"},
                                 {"task_id", task_id},
                                 {"run_id", run_id},
                                 {"error_code", event_error_code(rewritten.error())}});
    }
    // Copies the texts out, since the task belongs to the list that ends with this block.
    pending = SchedulerPendingTrigger{run_id, task.id, task.name, task.prompt, std::string(source), scheduled_at,
                                      triggered_at};
  }

  // Queued before the event is sent, so the trigger is already waiting when the front end reacts,
  // and remains there if sending fails. A failed send is logged and the firing still counts as
  // accepted.
  queue_pending_trigger(runtime, pending);
  if (Status sent = ctx.emit(kSchedulerTriggerEvent, pending_trigger_to_ordered_json(pending)); sent) {
    log_trigger(kLogInfo, Json{{"status", "emitted"}, {"task_id", task_id}, {"run_id", run_id}, {"source", std::string(source)}});
  } else {
    log_trigger(kLogWarn, Json{{"status", "emit_failed"},
                               {"task_id", task_id},
                               {"run_id", run_id},
                               {"error_code", event_error_code(sent.error())}});
  }
  return std::optional<SchedulerPendingTrigger>(std::move(pending));
}

}  // namespace halvet
