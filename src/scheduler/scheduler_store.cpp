// The task records, tasks.json and the rules over one task: schedule validation, the
// one-time instant, id clean-up and the due rule.
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>

#include "infra/files.h"
#include "infra/json_records.h"
#include "infra/text.h"
#include "platform/shell/app.h"
#include "platform/wakeup/crontab_wakeup.h"
#include "scheduler/scheduler.h"
#include "scheduler/scheduler_rules.h"

namespace halvet {

namespace fs = std::filesystem;

// ---- Records ----------------------------------------------------------------------------

namespace {

// An unset value leaves the key out instead of writing null.
void put_optional_text(OrderedJson& out, std::string_view key, const std::optional<std::string>& value) {
  if (value) out[std::string(key)] = *value;
}

std::string store_error_with_path(std::string_view prefix, const fs::path& path, std::string_view error) {
  return std::string(prefix) + path.string() + ": " + std::string(error);
}

}  // namespace

// Checks only the shape. The hour is optional because an hourly schedule has none; whether the
// kind needs it, and the ranges, are for validate_schedule.
Result<ScheduleSpec> ScheduleSpec::from_json(const Json& value) {
  ScheduleSpec s;
  JsonObjectReader in(value, "struct ScheduleSpec");
  in.required("kind", s.kind).optional("hour", s.hour).required("minute", s.minute).optional("weekdays", s.weekdays);
  return in.finish(std::move(s));
}

// Keeps the keys in the order they are added. Hour and weekdays appear only when set, so a daily
// schedule at 09:30 has hour 9 and minute 30 but no weekdays key.
OrderedJson ScheduleSpec::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["kind"] = std::string(json_enum_name(kind));
  if (hour) out["hour"] = *hour;
  out["minute"] = minute;
  if (weekdays) {
    OrderedJson days = OrderedJson::array();
    for (std::uint8_t d : *weekdays) days.push_back(d);
    out["weekdays"] = std::move(days);
  }
  return out;
}

// The keys up to updated_at are required, and one task lacking any of them makes the load of the
// whole list fail. A new field should be optional, or existing files stop loading.
Result<SchedulerTask> SchedulerTask::from_json(const Json& value) {
  SchedulerTask t;
  JsonObjectReader in(value, "struct SchedulerTask");
  in.required("id", t.id)
      .required("name", t.name)
      .required("prompt", t.prompt)
      .required("schedule", t.schedule)
      .required("enabled", t.enabled)
      .required("created_at", t.created_at)
      .required("updated_at", t.updated_at)
      .optional("armed_at", t.armed_at)
      .optional("one_time_at", t.one_time_at)
      .optional("created_via", t.created_via)
      .optional("last_run_at", t.last_run_at)
      .optional("last_run_status", t.last_run_status)
      .optional("unattended_allow", t.unattended_allow);
  return in.finish(std::move(t));
}

// Counterpart of from_json: a field added to one must be added to the other, or it is lost at the
// next save, which rewrites every task from these records.
OrderedJson SchedulerTask::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["id"] = id;
  out["name"] = name;
  out["prompt"] = prompt;
  out["schedule"] = schedule.to_json();
  out["enabled"] = enabled;
  out["created_at"] = created_at;
  out["updated_at"] = updated_at;
  put_optional_text(out, "armed_at", armed_at);
  put_optional_text(out, "one_time_at", one_time_at);
  put_optional_text(out, "created_via", created_via);
  put_optional_text(out, "last_run_at", last_run_at);
  put_optional_text(out, "last_run_status", last_run_status);
  if (!unattended_allow.empty()) out["unattended_allow"] = unattended_allow;
  return out;
}

// The version must be present, but its value is not compared with anything here;
// save_scheduler_tasks writes 1.
Result<SchedulerTasksStore> SchedulerTasksStore::from_json(const Json& value) {
  SchedulerTasksStore s;
  JsonObjectReader in(value, "struct SchedulerTasksStore");
  in.required("version", s.version).required("tasks", s.tasks);
  return in.finish(std::move(s));
}

Result<SchedulerCreateTaskRequest> SchedulerCreateTaskRequest::from_json(const Json& value) {
  SchedulerCreateTaskRequest r;
  JsonObjectReader in(value, "struct SchedulerCreateTaskRequest");
  in.optional("id", r.id)
      .required("name", r.name)
      .required("prompt", r.prompt)
      .required("schedule", r.schedule)
      .optional("enabled", r.enabled)
      .optional("one_time_at", r.one_time_at)
      .optional("created_via", r.created_via)
      .optional("unattended_allow", r.unattended_allow);
  return in.finish(std::move(r));
}

// Only the id is required, so a request may carry a single changed field. The one-time instant is
// not among the fields read.
Result<SchedulerUpdateTaskRequest> SchedulerUpdateTaskRequest::from_json(const Json& value) {
  SchedulerUpdateTaskRequest r;
  JsonObjectReader in(value, "struct SchedulerUpdateTaskRequest");
  in.required("id", r.id)
      .optional("name", r.name)
      .optional("prompt", r.prompt)
      .optional("schedule", r.schedule)
      .optional("enabled", r.enabled)
      .optional("unattended_allow", r.unattended_allow);
  return in.finish(std::move(r));
}

// Brings a requested list into its stored form. The first pass rejects the whole list at one
// unknown name; the second walks the known tools rather than the input, which drops duplicates and
// fixes the order. So " python", "exec", "python" gives exec and python once each, in the order of
// kUnattendedAllowTools.
Result<std::vector<std::string>> normalize_unattended_allow(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& raw : names) {
    const std::string_view name = trim(raw);
    if (std::ranges::find(kUnattendedAllowTools, name) == std::end(kUnattendedAllowTools))
      return fail(concat("unattended_allow may name only exec, python, skills and mcp, not '", name, "'"));
  }
  for (std::string_view tool : kUnattendedAllowTools) {
    if (std::ranges::any_of(names, [&](const std::string& raw) { return trim(raw) == tool; }))
      out.emplace_back(tool);
  }
  return out;
}

// Goes through text to turn the ordered JSON into the plain Json type.
Json scheduler_task_to_json(const SchedulerTask& task) { return Json::parse(to_json_text(task.to_json())); }

// Cuts to whole seconds by rounding down, so 12:00:07.9 is written as 12:00:07Z and a stamp is
// never later than the instant it stands for.
std::string scheduler_timestamp(SystemTime t) {
  return format_utc(std::chrono::floor<std::chrono::seconds>(t), "%Y-%m-%dT%H:%M:%SZ");
}

std::string now_rfc3339() { return scheduler_timestamp(now()); }

// ---- Context ----------------------------------------------------------------------------

namespace {

// One adapter for the whole process, made at the first call; the initialization of a local static
// is thread-safe.
std::shared_ptr<platform::WakeupAdapter> default_wakeup_adapter() {
  static const std::shared_ptr<platform::WakeupAdapter> adapter = std::make_shared<platform::CrontabWakeupAdapter>();
  return adapter;
}

// Linux allows bytes in a path that are not UTF-8, so the text is cleaned before it is handed on.
Result<std::string> proc_self_exe() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("Failed to resolve current exe: " + os_error_text(ec));
  return sanitize_utf8(exe.string());
}

}  // namespace

// The closures capture the app by value, so they do not depend on the reference passed in. The
// runtime pointer does not own its state: whoever registered the state must keep it alive as long
// as the context is used. It is null when nothing is registered, which trigger_scheduled_task
// reports as an error.
SchedulerContext scheduler_context(const shell::App& app) {
  SchedulerContext ctx;
  ctx.app_data_dir = [app] { return app.app_data_dir(); };
  ctx.wakeup = app.try_state<platform::WakeupAdapter>();
  if (!ctx.wakeup) ctx.wakeup = default_wakeup_adapter();
  ctx.current_exe = proc_self_exe;
  ctx.emit = [app](std::string_view event, const OrderedJson& payload) -> Status {
    app.emit_text(event, to_json_text(payload));
    return {};
  };
  ctx.runtime = app.try_state<SchedulerRuntimeState>().get();
  return ctx;
}

// Guards tasks.json and the run files among the threads of this process. The load, save, read and
// write helpers do not take it; the operation that calls them holds it from its load to its save.
// It is not recursive, so such an operation must not call another one that locks.
std::mutex& scheduler_store_lock() {
  static std::mutex lock;
  return lock;
}

// ---- tasks.json -------------------------------------------------------------------------

Result<fs::path> scheduler_dir(const SchedulerContext& ctx) {
  auto base = ctx.app_data_dir();
  if (!base) return fail(std::move(base.error()));
  return *base / "scheduler";
}

// A missing or blank file means no tasks. Otherwise the text is tried as the object with version
// and tasks, then as a bare array of tasks; if both fail, the error of the array attempt is
// returned.
Result<std::vector<SchedulerTask>> load_scheduler_tasks(const SchedulerContext& ctx) {
  auto dir = scheduler_dir(ctx);
  if (!dir) return fail(std::move(dir.error()));
  const fs::path path = *dir / "tasks.json";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::vector<SchedulerTask>{};
  auto text = read_file_text(path);
  if (!text) return fail(store_error_with_path("Failed to read scheduler tasks ", path, text.error()));
  if (trim(*text).empty()) return std::vector<SchedulerTask>{};
  const JsonParseOptions options{.position_in_errors = true};
  if (auto store = parse_json_as<SchedulerTasksStore>(*text, options)) return std::move(store->tasks);
  auto list = parse_json_as<std::vector<SchedulerTask>>(*text, options);
  if (!list) return fail(store_error_with_path("Failed to parse scheduler tasks ", path, list.error()));
  return std::move(*list);
}

// Writes the full list, so a task missing from the argument is gone from the file. Callers load,
// change and save under one hold of the store lock.
Status save_scheduler_tasks(const SchedulerContext& ctx, const std::vector<SchedulerTask>& tasks) {
  auto dir = scheduler_dir(ctx);
  if (!dir) return fail(std::move(dir.error()));
  if (Status made = create_dir_all(*dir); !made) {
    return fail(store_error_with_path("Failed to create scheduler dir ", *dir, made.error()));
  }
  OrderedJson store = OrderedJson::object();
  store["version"] = 1;
  OrderedJson list = OrderedJson::array();
  for (const SchedulerTask& task : tasks) list.push_back(task.to_json());
  store["tasks"] = std::move(list);
  auto bytes = checked_json_text(store, 2);
  if (!bytes) return fail("Failed to serialize scheduler tasks: " + bytes.error());
  return write_via_tmp_file(*dir / "tasks.json", *bytes);
}

// Puts the bytes into a sibling file, tasks.tmp for tasks.json, and renames it over the target, so
// a reader finds the old or the new content but no half-written one. The temporary name is the
// same each time, so two writers of one target must not overlap.
Status write_via_tmp_file(const fs::path& target, std::string_view bytes) {
  fs::path tmp = target;
  tmp.replace_extension("tmp");
  auto written = write_file_atomic_named(target, bytes, tmp.filename().string());
  if (written) return {};
  if (written.error().at_rename) {
    return fail("Failed to rename " + tmp.string() + " -> " + target.string() + ": " + written.error().text);
  }
  return fail("Failed to write tmp file " + tmp.string() + ": " + written.error().text);
}

// ---- Rules over one task ----------------------------------------------------------------

Result<ScheduleSpec> validate_schedule(const ScheduleSpec& spec) {
  // The result is built afresh from the fields the kind uses, not copied: an hourly schedule given
  // with hour 5 comes back without an hour, and a daily one loses its weekdays.
  if (spec.minute > 59) return fail("minute must be between 0 and 59");
  ScheduleSpec out;
  out.kind = spec.kind;
  out.minute = spec.minute;
  switch (spec.kind) {
    case ScheduleKind::daily:
      if (!spec.hour) return fail("hour is required for daily schedule");
      if (*spec.hour > 23) return fail("hour must be between 0 and 23");
      out.hour = spec.hour;
      return out;
    case ScheduleKind::weekly: {
      if (!spec.hour) return fail("hour is required for weekly schedule");
      if (*spec.hour > 23) return fail("hour must be between 0 and 23");
      std::vector<std::uint8_t> days;
      for (std::uint8_t d : spec.weekdays.value_or(std::vector<std::uint8_t>{})) {
        // Sunday may come as 0 or 7 and is stored as 0, the value LocalClock uses. This must
        // precede the range check, which would accept 7 unchanged.
        if (d == 7) d = 0;
        if (d > 7) return fail("weekday must be between 0 and 6 (or 7 for Sunday)");
        days.push_back(d);
      }
      // std::unique removes only neighbouring duplicates, hence the sort. Input 7, 1, 0, 1 becomes
      // 0, 1, 0, 1, then 0, 0, 1, 1, and ends as 0, 1.
      std::sort(days.begin(), days.end());
      days.erase(std::unique(days.begin(), days.end()), days.end());
      // A missing weekday list arrives here as an empty one and gets the same error.
      if (days.empty()) return fail("weekdays must not be empty for weekly schedule");
      out.hour = spec.hour;
      out.weekdays = std::move(days);
      return out;
    }
    case ScheduleKind::hourly: return out;
  }
  return out;
}

// The outer result reports unreadable text; the inner optional is empty when no instant was given,
// and blank text counts as not given. Callers have to look at both.
Result<std::optional<SystemTime>> parse_one_time_at(const std::optional<std::string>& text) {
  if (!text) return std::optional<SystemTime>{};
  const std::string_view trimmed = trim(*text);
  if (trimmed.empty()) return std::optional<SystemTime>{};
  auto at = parse_rfc3339(trimmed);
  if (!at) return fail("invalid one_time_at: " + std::string(kRfc3339ParseError));
  return std::optional<SystemTime>(*at);
}

// Trims, replaces, then cuts underscores at both ends: "/daily report!/" becomes "_daily_report__"
// and then "daily_report". Inner runs stay, so "a//b" gives "a__b". Text without a letter, digit
// or "-" gives an empty string, which callers must handle.
std::string sanitize_scheduler_id(std::string_view text) {
  const std::string out = underscore_non_id_chars(trim(text));
  const std::size_t first = out.find_first_not_of('_');
  if (first == std::string::npos) return {};
  const std::size_t last = out.find_last_not_of('_');
  return out.substr(first, last - first + 1);
}

// A one-time instant overrides the schedule and stays due from that moment on, until the task is
// disabled; an unreadable one is never due. A recurring task is due throughout its minute, while
// the timer accepts only the first seconds of it.
bool is_task_due(const SchedulerTask& task, SystemTime moment) {
  if (!task.enabled) return false;
  if (task.one_time_at) {
    auto at = parse_rfc3339(*task.one_time_at);
    return at && moment >= *at;
  }
  const LocalClock local = local_clock_at(moment);
  return recurring_schedule_matches(task.schedule, local);
}

void remove_tasks_with_id(std::vector<SchedulerTask>& tasks, std::string_view id) {
  std::erase_if(tasks, [id](const SchedulerTask& t) { return t.id == id; });
}

}  // namespace halvet
