// Run records: one file per firing under runs/<task>/, its start and finish as the front
// end reports them, mirrored onto the task, and the active-run check of the chat side.
#include <algorithm>

#include "infra/files.h"
#include "infra/json_records.h"
#include "infra/text.h"
#include "scheduler/scheduler.h"
#include "scheduler/scheduler_rules.h"

namespace halvet {

namespace fs = std::filesystem;

// Reads a stored run back. The first seven keys must be present; the other five are absent until
// the run has started or finished, so their lack is no error and leaves them unset.
Result<SchedulerRunRecord> SchedulerRunRecord::from_json(const Json& value) {
  SchedulerRunRecord r;
  JsonObjectReader in(value, "struct SchedulerRunRecord");
  in.required("run_id", r.run_id)
      .required("task_id", r.task_id)
      .required("task_name", r.task_name)
      .required("trigger_source", r.trigger_source)
      .required("scheduled_at", r.scheduled_at)
      .required("triggered_at", r.triggered_at)
      .required("status", r.status)
      .optional("request_id", r.request_id)
      .optional("started_at", r.started_at)
      .optional("finished_at", r.finished_at)
      .optional("duration_ms", r.duration_ms)
      .optional("error", r.error);
  return in.finish(std::move(r));
}

// Writes optional values only when they are set, never as null. A run still queued therefore has
// just the seven required keys, and from_json accepts that shape again.
OrderedJson SchedulerRunRecord::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["run_id"] = run_id;
  out["task_id"] = task_id;
  out["task_name"] = task_name;
  out["trigger_source"] = trigger_source;
  out["scheduled_at"] = scheduled_at;
  out["triggered_at"] = triggered_at;
  out["status"] = status;
  if (request_id) out["request_id"] = *request_id;
  if (started_at) out["started_at"] = *started_at;
  if (finished_at) out["finished_at"] = *finished_at;
  if (duration_ms) out["duration_ms"] = *duration_ms;
  if (error) out["error"] = *error;
  return out;
}

Result<SchedulerMarkRunStartedRequest> SchedulerMarkRunStartedRequest::from_json(const Json& value) {
  SchedulerMarkRunStartedRequest r;
  JsonObjectReader in(value, "struct SchedulerMarkRunStartedRequest");
  in.required("task_id", r.task_id).required("run_id", r.run_id).required("request_id", r.request_id);
  return in.finish(std::move(r));
}

Result<SchedulerFinishRunRequest> SchedulerFinishRunRequest::from_json(const Json& value) {
  SchedulerFinishRunRequest r;
  JsonObjectReader in(value, "struct SchedulerFinishRunRequest");
  in.required("task_id", r.task_id).required("run_id", r.run_id).required("status", r.status).optional("error", r.error);
  return in.finish(std::move(r));
}

namespace {

// The run file's base name: ASCII letters, digits and "-" kept, anything else "_", "run"
// when nothing remains.
std::string run_file_stem(std::string_view run_id) {
  // Separators and dots become "_", so "../x" gives "___x" and the name cannot leave its folder.
  // Unlike sanitize_scheduler_id, underscores at the ends are kept.
  const std::string out = underscore_non_id_chars(trim(run_id));
  return out.empty() ? std::string("run") : out;
}

// Sets the task's last run and saves the store; a task no longer stored is no error.
Status mirror_run_onto_task(const SchedulerContext& ctx, std::string_view task_id, const std::string& at,
                            const std::string& status) {
  // Loads, changes and saves the whole task list, so the caller must already hold
  // scheduler_store_lock(). It is not taken here because std::mutex is not recursive and both
  // callers hold it.
  auto tasks = load_scheduler_tasks(ctx);
  if (!tasks) return fail(std::move(tasks.error()));
  auto it = std::find_if(tasks->begin(), tasks->end(), [task_id](const SchedulerTask& t) { return t.id == task_id; });
  if (it == tasks->end()) return {};
  it->updated_at = now_rfc3339();
  it->last_run_at = at;
  it->last_run_status = status;
  return save_scheduler_tasks(ctx, *tasks);
}

// Maps the front end's words onto the stored ones: "error" to "failed", "done" to "completed",
// blank to "unknown". Other text passes through trimmed; the comparison is case-sensitive, so
// "Done" stays "Done".
std::string normalized_finish_status(std::string_view status) {
  const std::string_view trimmed = trim(status);
  if (trimmed == "error") return "failed";
  if (trimmed == "done") return "completed";
  if (trimmed.empty()) return "unknown";
  return std::string(trimmed);
}

}  // namespace

// Builds the path without touching the disk: task "daily report" and run "run-1a" give
// runs/daily_report/run-1a.json. A task id with nothing left after clean-up, such as "!!", adds no
// folder, and the file lies directly in runs/.
Result<fs::path> run_record_path(const SchedulerContext& ctx, std::string_view task_id, std::string_view run_id) {
  auto dir = scheduler_dir(ctx);
  if (!dir) return fail(std::move(dir.error()));
  fs::path path = *dir / "runs";
  if (const std::string folder = sanitize_scheduler_id(task_id); !folder.empty()) path /= folder;
  return path / (run_file_stem(run_id) + ".json");
}

// Replaces the whole file, so an update must start from the record read before, or its other
// fields are lost. Call it with the store lock held.
Status write_run_record(const SchedulerContext& ctx, const SchedulerRunRecord& record) {
  auto path = run_record_path(ctx, record.task_id, record.run_id);
  if (!path) return fail(std::move(path.error()));
  // The first run of a task has no folder yet, and the temporary file is written into that same
  // folder.
  if (Status made = create_dir_all(path->parent_path()); !made) {
    return fail("Failed to create run dir " + path->parent_path().string() + ": " + made.error());
  }
  auto bytes = checked_json_text(record.to_json(), 2);
  if (!bytes) return fail("Failed to serialize scheduler run: " + bytes.error());
  return write_via_tmp_file(*path, *bytes);
}

Result<SchedulerRunRecord> read_run_record(const SchedulerContext& ctx, std::string_view task_id,
                                           std::string_view run_id) {
  auto path = run_record_path(ctx, task_id, run_id);
  if (!path) return fail(std::move(path.error()));
  auto text = read_file_text(*path);
  if (!text) return fail("Failed to read scheduler run " + path->string() + ": " + text.error());
  auto record = parse_json_as<SchedulerRunRecord>(*text, JsonParseOptions{.position_in_errors = true});
  if (!record) return fail("Failed to parse scheduler run " + path->string() + ": " + record.error());
  return std::move(*record);
}

bool is_active_run_status(std::string_view status) { return status == "queued" || status == "running"; }

// Moves a run from queued to running, and only that way. The lock covers both the read and the two
// writes, so a finish cannot slip in between them.
Status mark_scheduled_run_started(const SchedulerContext& ctx, const SchedulerMarkRunStartedRequest& request) {
  std::lock_guard lock(scheduler_store_lock());
  auto record = read_run_record(ctx, request.task_id, request.run_id);
  if (!record) return fail(std::move(record.error()));
  // A repeated start, or one that arrives after the finish, succeeds without changing anything;
  // otherwise a late start would turn a finished run back to running.
  if (record->status != "queued" || record->finished_at) return {};
  const std::string started = now_rfc3339();
  record->status = "running";
  record->request_id = request.request_id;
  record->started_at = started;
  record->error.reset();
  // The run record goes first: if it cannot be written, the task keeps its previous last run.
  if (Status written = write_run_record(ctx, *record); !written) return written;
  return mirror_run_onto_task(ctx, request.task_id, started, "running");
}

// Accepts a run in whatever state it is, also one never marked started; a second finish overwrites
// the status and the finish time of the first.
Status finish_scheduled_run(const SchedulerContext& ctx, const SchedulerFinishRunRequest& request) {
  std::lock_guard lock(scheduler_store_lock());
  auto record = read_run_record(ctx, request.task_id, request.run_id);
  if (!record) return fail(std::move(record.error()));
  const std::string finished = now_rfc3339();
  const std::string status = normalized_finish_status(request.status);
  record->status = status;
  record->finished_at = finished;
  // A blank error counts as none, and an error left from before is cleared.
  if (request.error && !trim(*request.error).empty()) {
    record->error = std::string(trim(*request.error));
  } else {
    record->error.reset();
  }
  // Both times come from now_rfc3339 and hold whole seconds, so the duration is a multiple of
  // 1000: 10:00:05 to 10:00:07 gives 2000. Without a start time there is no duration.
  if (record->started_at) {
    const auto started_at = parse_rfc3339(*record->started_at);
    const auto finished_at = parse_rfc3339(finished);
    if (started_at && finished_at) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*finished_at - *started_at).count();
      // If the clock was set back in between, the difference is negative and would wrap to a huge
      // unsigned number, so the duration is left as it was.
      if (ms >= 0) record->duration_ms = static_cast<std::uint64_t>(ms);
    }
  }
  if (Status written = write_run_record(ctx, *record); !written) return written;
  return mirror_run_onto_task(ctx, request.task_id, finished, status);
}

// Tells whether the session belongs to a run that is still going. A store or record that cannot be
// read answers false rather than an error.
Result<bool> scheduled_run_context(const SchedulerContext& ctx, std::string_view task_id, std::string_view run_id,
                                   std::string_view session_id) {
  std::lock_guard lock(scheduler_store_lock());
  auto tasks = load_scheduler_tasks(ctx);
  if (!tasks) return false;
  auto it = std::find_if(tasks->begin(), tasks->end(), [task_id](const SchedulerTask& t) { return t.id == task_id; });
  if (it == tasks->end()) return false;
  // Each task has one fixed session id: task "daily" matches only "scheduled::daily".
  if ("scheduled::" + it->id != session_id) return false;
  auto record = read_run_record(ctx, task_id, run_id);
  if (!record) return false;
  // The ids are compared again because the path is built from cleaned ids: runs "a b" and "a_b"
  // lead to the same file.
  return record->task_id == task_id && record->run_id == run_id && !record->finished_at &&
         is_active_run_status(record->status);
}

// Filters again on reading, since SchedulerTask::from_json takes the names in tasks.json as they
// stand. Names must match exactly here, without trimming. An unknown task gives an empty list, but
// an unreadable store is an error.
Result<std::vector<std::string>> scheduled_task_unattended_allow(const SchedulerContext& ctx, std::string_view task_id) {
  std::lock_guard lock(scheduler_store_lock());
  auto tasks = load_scheduler_tasks(ctx);
  if (!tasks) return fail(std::move(tasks.error()));
  auto it = std::find_if(tasks->begin(), tasks->end(), [task_id](const SchedulerTask& t) { return t.id == task_id; });
  if (it == tasks->end()) return std::vector<std::string>{};
  std::vector<std::string> out;
  for (const std::string& name : it->unattended_allow) {
    if (std::ranges::find(kUnattendedAllowTools, std::string_view(name)) != std::end(kUnattendedAllowTools))
      out.push_back(name);
  }
  return out;
}

}  // namespace halvet
