#pragma once
// The model's `scheduler` tool: one action, create_one_time, which turns a prompt and a
// trigger (in so many minutes, or at a local date and time) into a one-time scheduled task.
//
// The task runs later as an unattended turn, where risky actions are approved without
// asking, and its prompt comes from the model, which reads untrusted pages and files. So
// the task is created only after the user approves it (the question is the scheduler's own
// confirmation text); a decline creates nothing.
//
// The scheduler's store lives above the tools folder: its operations reach this tool
// through set_scheduler_tool_services, which start-up fills. Unfilled, a call that passes
// the argument checks answers "TOOL_NOT_AVAILABLE: scheduler is not available yet".
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "infra/json.h"
#include "infra/result.h"
#include "infra/time.h"
#include "tools/tool_call.h"

namespace halvet {

namespace shell {
class App;
}

// The scheduler's operations as this tool uses them. The create request and the stored
// task travel in the scheduler's own JSON forms (its create request as its reader reads
// it; the task record as the store writes it).
struct SchedulerToolServices {
  // The trigger instant of a one-time task, or the scheduler's message.
  std::function<Result<SystemTime>(std::string_view mode, std::optional<std::int64_t> after_minutes,
                                   std::optional<std::string_view> local_datetime)>
      resolve_one_time_trigger;
  // The create request: the name (derived from the prompt when blank), the prompt, a daily
  // schedule at the trigger's local time, `one_time_at`, `created_via`, enabled.
  std::function<Json(std::string_view prompt, std::optional<std::string_view> name, SystemTime trigger,
                     std::optional<std::string_view> language, std::string_view created_via)>
      build_one_time_task_request;
  // Stores the task and registers its wake-up; the stored task, or the scheduler's message.
  std::function<Result<Json>(const shell::App* app, const Json& request)> create_scheduled_task;
  // The task as the tool's result shows it.
  std::function<Json(const Json& task)> scheduler_task_to_json;
  // The localised question that asks the user to confirm the task.
  std::function<std::string(std::optional<std::string_view> language, std::string_view display_local,
                            std::string_view prompt)>
      confirm_create_question_text;
};

// Installs the services (start-up); an empty record restores the not-available default.
void set_scheduler_tool_services(SchedulerToolServices services);

// "Scheduled task created. It will run at <local time>." in the language's copy (zh, ja,
// else English).
std::string scheduler_created_message(std::optional<std::string_view> language, std::string_view local_time);
// "SCHEDULER_CREATE_FAILED: <error>. Please try again later." in the language's copy.
std::string scheduler_create_failed_message(std::optional<std::string_view> language, std::string_view error);

// Runs one call. The dispatcher's row gives the arguments, the application, the chat
// manager, the session, the request and tool call ids, the UI language and the model ids.
// Result: {status "created", task, trigger_at, assistant_message}; on a decline the
// rejection object of approval_rejected_result.
Result<Json> run_scheduler_tool(const ToolHandlerCall& call, std::stop_token stop = {});

}  // namespace halvet
