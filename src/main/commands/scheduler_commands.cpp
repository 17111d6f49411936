#include "main/commands/scheduler_commands.h"

#include "infra/json.h"
#include "scheduler/scheduler.h"
#include "scheduler/scheduler_chat.h"

namespace halvet::commands {

namespace {

std::string tasks_json_text(const std::vector<SchedulerTask>& tasks) {
  OrderedJson list = OrderedJson::array();
  for (const SchedulerTask& task : tasks) list.push_back(task.to_json());
  return to_json_text(list);
}

std::string optional_trigger_text(const std::optional<SchedulerPendingTrigger>& trigger) {
  return trigger ? to_json_text(pending_trigger_to_ordered_json(*trigger)) : std::string("null");
}

Result<std::shared_ptr<SchedulerRuntimeState>> runtime_of(const CommandArgs& args) {
  return args.state<SchedulerRuntimeState>("runtime");
}

// The program's scheduler context with the injected runtime state.
SchedulerContext context_of(const CommandArgs& args, SchedulerRuntimeState* runtime = nullptr) {
  SchedulerContext ctx = scheduler_context(args.app());
  if (runtime) ctx.runtime = runtime;
  return ctx;
}

}  // namespace

void register_scheduler_commands(CommandRegistry& registry) {
  registry.add("scheduler_list_tasks", CommandKind::sync, [](const CommandArgs& args) -> Result<std::string> {
    auto tasks = list_scheduled_tasks(context_of(args));
    if (!tasks) return fail(std::move(tasks.error()));
    return tasks_json_text(*tasks);
  });

  registry.add("scheduler_create_task", CommandKind::sync, [](const CommandArgs& args) -> Result<std::string> {
    auto request = args.required<SchedulerCreateTaskRequest>("request");
    if (!request) return fail(std::move(request.error()));
    auto task = create_scheduled_task(context_of(args), *request);
    if (!task) return fail(std::move(task.error()));
    return to_json_text(task->to_json());
  });

  registry.add("scheduler_update_task", CommandKind::sync, [](const CommandArgs& args) -> Result<std::string> {
    auto request = args.required<SchedulerUpdateTaskRequest>("request");
    if (!request) return fail(std::move(request.error()));
    auto task = update_scheduled_task(context_of(args), *request);
    if (!task) return fail(std::move(task.error()));
    return to_json_text(task->to_json());
  });

  registry.add("scheduler_delete_task", CommandKind::sync, [](const CommandArgs& args) -> Result<std::string> {
    auto id = args.required<std::string>("taskId");
    if (!id) return fail(std::move(id.error()));
    if (Status deleted = delete_scheduled_task(context_of(args), *id); !deleted) return fail(std::move(deleted.error()));
    return std::string("null");
  });

  registry.add("scheduler_set_enabled", CommandKind::sync, [](const CommandArgs& args) -> Result<std::string> {
    auto id = args.required<std::string>("taskId");
    if (!id) return fail(std::move(id.error()));
    auto enabled = args.required<bool>("enabled");
    if (!enabled) return fail(std::move(enabled.error()));
    auto task = set_scheduled_task_enabled(context_of(args), *id, *enabled);
    if (!task) return fail(std::move(task.error()));
    return to_json_text(task->to_json());
  });

  // Whether the system can start the program for a task; the panel warns when it cannot.
  registry.add("scheduler_wakeup_status", CommandKind::sync, [](const CommandArgs& args) -> Result<std::string> {
    const SchedulerContext ctx = context_of(args);
    const std::optional<std::string> reason = ctx.wakeup ? ctx.wakeup->unavailable_reason() : std::nullopt;
    OrderedJson status = OrderedJson::object();
    status["available"] = !reason.has_value();
    if (reason) status["reason"] = *reason;
    return to_json_text(status);
  });

  registry.add("scheduler_run_now", CommandKind::sync, [](const CommandArgs& args) -> Result<std::string> {
    auto id = args.required<std::string>("taskId");
    if (!id) return fail(std::move(id.error()));
    auto runtime = runtime_of(args);
    if (!runtime) return fail(std::move(runtime.error()));
    auto trigger = run_scheduled_task_now(context_of(args, runtime->get()), *id);
    if (!trigger) return fail(std::move(trigger.error()));
    return optional_trigger_text(*trigger);
  });

  registry.add("scheduler_list_pending_triggers", CommandKind::sync, [](const CommandArgs& args) -> Result<std::string> {
    auto runtime = runtime_of(args);
    if (!runtime) return fail(std::move(runtime.error()));
    auto pending = list_pending_triggers(**runtime);
    if (!pending) return fail(std::move(pending.error()));
    OrderedJson list = OrderedJson::array();
    for (const SchedulerPendingTrigger& trigger : *pending) list.push_back(pending_trigger_to_ordered_json(trigger));
    return to_json_text(list);
  });

  registry.add("scheduler_ack_trigger", CommandKind::sync, [](const CommandArgs& args) -> Result<std::string> {
    auto runtime = runtime_of(args);
    if (!runtime) return fail(std::move(runtime.error()));
    auto run_id = args.required<std::string>("runId");
    if (!run_id) return fail(std::move(run_id.error()));
    if (Status acked = ack_scheduler_trigger(**runtime, *run_id); !acked) return fail(std::move(acked.error()));
    return std::string("null");
  });

  registry.add("scheduler_mark_run_started", CommandKind::sync, [](const CommandArgs& args) -> Result<std::string> {
    auto request = args.required<SchedulerMarkRunStartedRequest>("request");
    if (!request) return fail(std::move(request.error()));
    if (Status marked = mark_scheduled_run_started(context_of(args), *request); !marked) {
      return fail(std::move(marked.error()));
    }
    return std::string("null");
  });

  registry.add("scheduler_finish_run", CommandKind::sync, [](const CommandArgs& args) -> Result<std::string> {
    auto request = args.required<SchedulerFinishRunRequest>("request");
    if (!request) return fail(std::move(request.error()));
    if (Status finished = finish_scheduled_run(context_of(args), *request); !finished) {
      return fail(std::move(finished.error()));
    }
    return std::string("null");
  });

  registry.add("scheduler_try_create_from_chat", CommandKind::sync, [](const CommandArgs& args) -> Result<std::string> {
    auto request = args.required<SchedulerTryCreateFromChatRequest>("request");
    if (!request) return fail(std::move(request.error()));
    auto response = try_create_schedule_from_chat(context_of(args), *request);
    if (!response) return fail(std::move(response.error()));
    return to_json_text(response->to_json());
  });
}

}  // namespace halvet::commands
