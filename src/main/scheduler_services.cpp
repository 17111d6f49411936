// The scheduler as the chat side uses it: the live scheduled-run check of the running
// requests, the scheduler intent router's services and the model's scheduler tool's. The
// router's one-time request, and the tool's create request and task in their JSON forms,
// are converted to and from the scheduler's records here.
#include <limits>

#include <nlohmann/json.hpp>

#include "chat/turn_services.h"
#include "chat/setup/scheduler_heuristics.h"
#include "chat/requests/chat_manager.h"
#include "main/startup.h"
#include "scheduler/scheduler.h"
#include "scheduler/scheduler_chat.h"
#include "tools/scheduler/scheduler_tool.h"

namespace halvet {

namespace {

// Flattens the scheduler's request for the router, filling in what is unset: hour 0, enabled true,
// created_via empty. The id, the schedule's kind and the unattended allow list are not carried
// over.
OneTimeTaskRequest router_request_from(const SchedulerCreateTaskRequest& request) {
  OneTimeTaskRequest out;
  out.name = request.name;
  out.prompt = request.prompt;
  out.hour = request.schedule.hour.value_or(0);
  out.minute = request.schedule.minute;
  out.one_time_at = request.one_time_at;
  out.enabled = request.enabled.value_or(true);
  out.created_via = request.created_via.value_or("");
  return out;
}

// The way back, used when the router creates the task. The router's form has no schedule kind, so
// daily is set here: hour 9 and minute 30 become a daily schedule at 9:30, with one_time_at copied
// beside it.
SchedulerCreateTaskRequest create_request_from(const OneTimeTaskRequest& request) {
  SchedulerCreateTaskRequest out;
  out.name = request.name;
  out.prompt = request.prompt;
  out.schedule.kind = ScheduleKind::daily;
  // The casts narrow to 8 bits without a check, so the caller must pass clock values; 0 to 23 and
  // 0 to 59 fit.
  out.schedule.hour = static_cast<std::uint8_t>(request.hour);
  out.schedule.minute = static_cast<std::uint8_t>(request.minute);
  out.one_time_at = request.one_time_at;
  out.enabled = request.enabled;
  out.created_via = request.created_via;
  return out;
}

// Only create_task needs the app, and it captures it by value, so the returned services do not
// depend on the reference passed in.
SchedulerRouterServices scheduler_router_services(const shell::App& app) {
  SchedulerRouterServices services;
  services.builder.resolve_trigger = [](std::optional<std::string_view> mode, std::optional<std::uint64_t> minutes,
                                        std::optional<std::string_view> local_datetime) -> Result<SystemTime> {
    std::optional<std::int64_t> count;
    if (minutes) {
      // The router counts in unsigned minutes and the scheduler in signed ones. Clamping first
      // keeps a huge count from turning negative in the cast: 45 stays 45, and anything above
      // 9223372036854775807 becomes that value. No minutes at all stays unset, which differs from
      // zero.
      count = static_cast<std::int64_t>(std::min<std::uint64_t>(*minutes, std::numeric_limits<std::int64_t>::max()));
    }
    // A missing mode is passed on as an empty string; resolve_one_time_trigger decides what to
    // make of it.
    return resolve_one_time_trigger(mode.value_or(""), count, local_datetime);
  };
  services.builder.build_request = [](std::string_view prompt, std::optional<std::string_view> name, SystemTime at,
                                      std::string_view language,
                                      std::string_view via) -> Result<OneTimeTaskRequest> {
    return router_request_from(build_one_time_task_request(prompt, name, at, language, via));
  };
  services.copy_text = [](std::string_view language, std::string_view key) {
    return scheduler_copy_text(language, key);
  };
  services.create_task = [app](const OneTimeTaskRequest& request) -> Result<std::string> {
    auto task = create_scheduled_task(scheduler_context(app), create_request_from(request));
    if (!task) return fail(std::move(task.error()));
    // The router is given the new task's id alone, not the whole record.
    return task->id;
  };
  return services;
}

// The create request in the form its reader reads.
Json create_request_json(const SchedulerCreateTaskRequest& request) {
  // The schedule is written as text and parsed again so that it becomes a value of this Json type.
  Json out{{"name", request.name},
           {"prompt", request.prompt},
           {"schedule", Json::parse(to_json_text(request.schedule.to_json()))}};
  // Unset optional fields are left out instead of being written as null, so the reader can tell
  // them from given values.
  if (request.id) out["id"] = *request.id;
  if (request.enabled) out["enabled"] = *request.enabled;
  if (request.one_time_at) out["one_time_at"] = *request.one_time_at;
  if (request.created_via) out["created_via"] = *request.created_via;
  return out;
}

}  // namespace

// Fills the whole set of functions first and installs it with one call at the end. None of them
// captures an app: the one that needs it receives it as a pointer on each call.
void install_scheduler_tool_services() {
  SchedulerToolServices services;
  services.resolve_one_time_trigger = [](std::string_view mode, std::optional<std::int64_t> minutes,
                                         std::optional<std::string_view> local_datetime) {
    return resolve_one_time_trigger(mode, minutes, local_datetime);
  };
  services.build_one_time_task_request = [](std::string_view prompt, std::optional<std::string_view> name,
                                            SystemTime trigger, std::optional<std::string_view> language,
                                            std::string_view created_via) {
    return create_request_json(build_one_time_task_request(prompt, name, trigger, language, created_via));
  };
  services.create_scheduled_task = [](const shell::App* app, const Json& request) -> Result<Json> {
    // The pointer may be null, and it is dereferenced below, so this check has to come first.
    if (!app) return fail("TOOL_NOT_AVAILABLE: scheduler is not available yet");
    // The model's JSON is read into a typed request before anything is created, so a malformed
    // request ends here with the reader's error.
    Result<SchedulerCreateTaskRequest> parsed = SchedulerCreateTaskRequest::from_json(request);
    if (!parsed) return fail(std::move(parsed.error()));
    // What an unattended run may do without the user is the user's choice on the page,
    // never the model's: a task the tool creates allows nothing.
    parsed->unattended_allow.reset();
    Result<SchedulerTask> task = create_scheduled_task(scheduler_context(*app), *parsed);
    if (!task) return fail(std::move(task.error()));
    return Json::parse(to_json_text(task->to_json()));
  };
  services.scheduler_task_to_json = [](const Json& stored) {
    Result<SchedulerTask> task = SchedulerTask::from_json(stored);
    // A stored record that cannot be read as a task is returned as it came, so the caller still
    // has something to show.
    return task ? scheduler_task_to_json(*task) : stored;
  };
  services.confirm_create_question_text = [](std::optional<std::string_view> language, std::string_view display_local,
                                             std::string_view prompt) {
    return confirm_create_question_text(language, display_local, prompt);
  };
  set_scheduler_tool_services(std::move(services));
}

// Sets the two questions the chat manager asks about scheduled runs. Both lambdas capture nothing
// and get the app on each call, so they add no ownership between the manager and the app.
void install_scheduled_run_check(ChatManager& manager) {
  manager.is_live_scheduled_run = [](const shell::App* app, const ScheduledRunExecutionContext& run,
                                     std::string_view session_id) -> Result<bool> {
    // Without an app no run counts as live. This is a plain false, not an error; a failure of the
    // scheduler's own check is passed on separately through the Result.
    if (!app) return false;
    return scheduled_run_context(scheduler_context(*app), run.task_id, run.run_id, session_id);
  };
  manager.scheduled_run_allow_list = [](const shell::App* app,
                                        const ScheduledRunExecutionContext& run) -> Result<std::vector<std::string>> {
    // Without an app the list is empty, so the run is given no permissions.
    if (!app) return std::vector<std::string>{};
    return scheduled_task_unattended_allow(scheduler_context(*app), run.task_id);
  };
}

void install_turn_services(ChatManager& manager, const shell::App& app,
                           std::function<void(std::string_view event, std::optional<std::string> session,
                                              nlohmann::json properties)>
                               track_event) {
  auto services = std::make_shared<TurnServices>();
  // An empty function is not copied over, so the member keeps whatever TurnServices gives it by
  // default.
  if (track_event) services->track_event = std::move(track_event);
  // The app holds the manager among its states: a weak handle, so neither keeps the other.
  services->open_scheduler = [core = std::weak_ptr<shell::AppCore>(app.core())] {
    // The handle is locked on each call. Once the app is gone the answer is an empty optional,
    // which callers must check before use. Otherwise the locked pointer moves into a new App, and
    // create_task in the returned services holds a copy of that App. Keeping those services inside
    // the manager could tie the two together again, so they are built anew for each call.
    auto alive = core.lock();
    if (!alive) return std::optional<SchedulerRouterServices>{};
    return std::optional<SchedulerRouterServices>(scheduler_router_services(shell::App(std::move(alive))));
  };
  // Handed over last, when every member is set, so the manager does not see a half-filled set.
  manager.turn_services = std::move(services);
}

}  // namespace halvet
