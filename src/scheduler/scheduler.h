#pragma once
// Scheduled prompts: the task store `tasks.json`, run records, the one trigger every firing
// passes, the task commands and one-time tasks from chat text.
//
// Files live in <app data>/scheduler, resolved anew by every operation: `tasks.json` and
// runs/<task>/<run>.json, each replaced through a temporary sibling of the same base name
// with ".tmp". Every read-modify-write of those files holds the one process-wide store lock;
// the pending triggers and activation keys sit behind the lock of SchedulerRuntimeState. No
// operation holds both.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"
#include "infra/result.h"
#include "infra/time.h"
#include "platform/wakeup/wakeup.h"
#include "scheduler/scheduler_runtime_state.h"

namespace halvet {

namespace shell {
class App;
}

// ---- Records ----------------------------------------------------------------------------

// The tools a task may let its unattended runs use without the user, in this order.
inline constexpr std::string_view kUnattendedAllowTools[] = {"exec", "python", "skills", "mcp"};
// Each name must be one of kUnattendedAllowTools (trimmed); the list comes back in that
// order without repeats.
Result<std::vector<std::string>> normalize_unattended_allow(const std::vector<std::string>& names);

enum class ScheduleKind { daily, weekly, hourly };

template <>
struct JsonEnumNames<ScheduleKind> {
  static constexpr std::string_view names[] = {"daily", "weekly", "hourly"};
};

struct ScheduleSpec {
  ScheduleKind kind = ScheduleKind::daily;
  std::optional<std::uint8_t> hour;
  std::uint8_t minute = 0;
  std::optional<std::vector<std::uint8_t>> weekdays;  // 0 = Sunday ... 6 = Saturday

  static Result<ScheduleSpec> from_json(const Json& value);
  OrderedJson to_json() const;
  bool operator==(const ScheduleSpec&) const = default;
};

struct SchedulerTask {
  std::string id;
  std::string name;
  std::string prompt;
  ScheduleSpec schedule;
  bool enabled = true;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> armed_at;
  std::optional<std::string> one_time_at;
  std::optional<std::string> created_via;
  std::optional<std::string> last_run_at;
  std::optional<std::string> last_run_status;
  // The tools an unattended run of the task may use without the user (names out of
  // kUnattendedAllowTools); absent in the file means none. Only the page's task commands
  // set it.
  std::vector<std::string> unattended_allow;

  static Result<SchedulerTask> from_json(const Json& value);
  // Keys in declared order, absent optional fields left out.
  OrderedJson to_json() const;
  bool operator==(const SchedulerTask&) const = default;
};

struct SchedulerTasksStore {
  std::uint32_t version = 1;
  std::vector<SchedulerTask> tasks;
  static Result<SchedulerTasksStore> from_json(const Json& value);
};

struct SchedulerRunRecord {
  std::string run_id;
  std::string task_id;
  std::string task_name;
  std::string trigger_source;
  std::string scheduled_at;
  std::string triggered_at;
  std::string status;
  std::optional<std::string> request_id;
  std::optional<std::string> started_at;
  std::optional<std::string> finished_at;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::string> error;

  static Result<SchedulerRunRecord> from_json(const Json& value);
  OrderedJson to_json() const;
  bool operator==(const SchedulerRunRecord&) const = default;
};

struct SchedulerCreateTaskRequest {
  std::optional<std::string> id;
  std::string name;
  std::string prompt;
  ScheduleSpec schedule;
  std::optional<bool> enabled;
  std::optional<std::string> one_time_at;
  std::optional<std::string> created_via;
  std::optional<std::vector<std::string>> unattended_allow;
  static Result<SchedulerCreateTaskRequest> from_json(const Json& value);
};

struct SchedulerUpdateTaskRequest {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> prompt;
  std::optional<ScheduleSpec> schedule;
  std::optional<bool> enabled;
  std::optional<std::vector<std::string>> unattended_allow;
  static Result<SchedulerUpdateTaskRequest> from_json(const Json& value);
};

struct SchedulerMarkRunStartedRequest {
  std::string task_id;
  std::string run_id;
  std::string request_id;
  static Result<SchedulerMarkRunStartedRequest> from_json(const Json& value);
};

struct SchedulerFinishRunRequest {
  std::string task_id;
  std::string run_id;
  std::string status;
  std::optional<std::string> error;
  static Result<SchedulerFinishRunRequest> from_json(const Json& value);
};

// ---- What the scheduler works against ---------------------------------------------------

// The application as the scheduler sees it. scheduler_context(app) builds the program's;
// tests build one over a temporary folder, a fake wake-up adapter and a recording sink.
struct SchedulerContext {
  // The per-user data folder; the scheduler folder is "scheduler" in it.
  std::function<Result<std::filesystem::path>()> app_data_dir;
  // The operating system's wake-up entries.
  std::shared_ptr<platform::WakeupAdapter> wakeup;
  // The program's own executable, which the wake-up entries start.
  std::function<Result<std::string>()> current_exe;
  // Sends one front-end event.
  std::function<Status(std::string_view event, const OrderedJson& payload)> emit;
  SchedulerRuntimeState* runtime = nullptr;
};

// The program's context: the app's data folder and events, its SchedulerRuntimeState and
// its managed wake-up adapter (the crontab adapter when none is managed).
SchedulerContext scheduler_context(const shell::App& app);

inline constexpr std::string_view kSchedulerTriggerEvent = "scheduler:trigger";

// ---- Task store -------------------------------------------------------------------------

Result<std::filesystem::path> scheduler_dir(const SchedulerContext& ctx);
// The caller holds scheduler_store_lock().
Result<std::vector<SchedulerTask>> load_scheduler_tasks(const SchedulerContext& ctx);
Status save_scheduler_tasks(const SchedulerContext& ctx, const std::vector<SchedulerTask>& tasks);
// Replaces `target` through "<stem>.tmp" beside it ("Failed to write tmp file {tmp}: ...",
// "Failed to rename {tmp} -> {target}: ...", which leaves the temporary file).
Status write_via_tmp_file(const std::filesystem::path& target, std::string_view bytes);
// The one process-wide lock of tasks.json and the run records; not re-entrant.
std::mutex& scheduler_store_lock();

Result<ScheduleSpec> validate_schedule(const ScheduleSpec& spec);
// No instant for an absent or blank text; "invalid one_time_at: ..." for one that does not parse.
Result<std::optional<SystemTime>> parse_one_time_at(const std::optional<std::string>& text);
std::string sanitize_scheduler_id(std::string_view text);
bool is_task_due(const SchedulerTask& task, SystemTime moment);
void remove_tasks_with_id(std::vector<SchedulerTask>& tasks, std::string_view id);
// The task as a JSON value (keys in name order).
Json scheduler_task_to_json(const SchedulerTask& task);
// A scheduler time stamp: UTC, whole seconds, "Z".
std::string scheduler_timestamp(SystemTime t);
std::string now_rfc3339();

// ---- Run records ------------------------------------------------------------------------

Result<std::filesystem::path> run_record_path(const SchedulerContext& ctx, std::string_view task_id,
                                              std::string_view run_id);
Status write_run_record(const SchedulerContext& ctx, const SchedulerRunRecord& record);
Result<SchedulerRunRecord> read_run_record(const SchedulerContext& ctx, std::string_view task_id,
                                           std::string_view run_id);
Status mark_scheduled_run_started(const SchedulerContext& ctx, const SchedulerMarkRunStartedRequest& request);
Status finish_scheduled_run(const SchedulerContext& ctx, const SchedulerFinishRunRequest& request);
bool is_active_run_status(std::string_view status);
// Whether a request with this scheduled-run context, in this session, is a live run.
Result<bool> scheduled_run_context(const SchedulerContext& ctx, std::string_view task_id, std::string_view run_id,
                                   std::string_view session_id);
// The tools the task lets an unattended run use without the user: none for an unknown
// task, names outside kUnattendedAllowTools left out.
Result<std::vector<std::string>> scheduled_task_unattended_allow(const SchedulerContext& ctx, std::string_view task_id);

// ---- Trigger ----------------------------------------------------------------------------

std::string normalize_scheduled_at(const std::optional<std::string>& text);
bool is_activation_slot(const SchedulerTask& task, std::string_view source, std::string_view scheduled_at);
Json pending_trigger_to_json(const SchedulerPendingTrigger& trigger);
OrderedJson pending_trigger_to_ordered_json(const SchedulerPendingTrigger& trigger);
// The one path of every firing: de-duplication, the run record, the task, the queue and the
// event. A pending trigger only for "queued".
Result<std::optional<SchedulerPendingTrigger>> trigger_scheduled_task(const SchedulerContext& ctx,
                                                                      std::string_view task_id,
                                                                      std::string_view source,
                                                                      const std::optional<std::string>& scheduled_at);

// ---- Commands ---------------------------------------------------------------------------

// The most tasks the store holds: each change rewrites tasks.json and the wake-up table.
inline constexpr std::size_t kMaxScheduledTasks = 1000;
// How far ahead a one-time task may be set: its wake-up line names a day of the year.
inline constexpr std::chrono::hours kOneTimeHorizon{365 * 24};

Result<SchedulerTask> create_scheduled_task(const SchedulerContext& ctx, const SchedulerCreateTaskRequest& request);
Result<SchedulerTask> update_scheduled_task(const SchedulerContext& ctx, const SchedulerUpdateTaskRequest& request);
Result<SchedulerTask> set_scheduled_task_enabled(const SchedulerContext& ctx, std::string_view task_id, bool enabled);
Status delete_scheduled_task(const SchedulerContext& ctx, std::string_view task_id);
Result<std::vector<SchedulerTask>> list_scheduled_tasks(const SchedulerContext& ctx);
Result<std::optional<SchedulerPendingTrigger>> run_scheduled_task_now(const SchedulerContext& ctx,
                                                                      std::string_view task_id);
Result<std::vector<SchedulerPendingTrigger>> list_pending_triggers(SchedulerRuntimeState& runtime);
Status ack_scheduler_trigger(SchedulerRuntimeState& runtime, std::string_view run_id);

// ---- Operating-system wake-up -----------------------------------------------------------

// The id with every character but an ASCII letter, digit or "-" as "_"; "task" when empty.
std::string os_task_id_part(std::string_view task_id);
// The entry of an enabled task: its name, when it fires in local time, and the command.
Result<platform::WakeupEntry> wakeup_entry_for_task(const SchedulerContext& ctx, const SchedulerTask& task);
Status register_os_schedule(const SchedulerContext& ctx, const SchedulerTask& task);
void unregister_os_schedule(const SchedulerContext& ctx, std::string_view task_id);

// ---- Launches and start-up --------------------------------------------------------------

Result<std::optional<SchedulerPendingTrigger>> handle_scheduled_launch(const SchedulerContext& ctx,
                                                                       const std::vector<std::string>& args);
// Writes every enabled task's wake-up entry again, then fires the enabled one-time tasks
// whose time has passed. A failed entry is logged and the others go on.
Status sync_os_schedules(const SchedulerContext& ctx);

}  // namespace halvet
