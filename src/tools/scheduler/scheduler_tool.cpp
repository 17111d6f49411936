#include "tools/scheduler/scheduler_tool.h"

#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "infra/hook_slot.h"
#include "infra/json_records.h"
#include "infra/logger.h"
#include "infra/text.h"
#include "runtime/prefs.h"
#include "telemetry/telemetry.h"
#include "tools/approval/tool_mutation.h"

namespace halvet {

namespace {

constexpr std::string_view kCreatedVia = "chat_tool";
constexpr std::string_view kLogEvent = "scheduler.tool.create";
constexpr std::size_t kLoggedErrorChars = 120;

HookSlot<std::shared_ptr<const SchedulerToolServices>>& services_slot() {
  static auto* slot = new HookSlot<std::shared_ptr<const SchedulerToolServices>>();  // read during exit too
  return *slot;
}

struct SchedulerToolArgs {
  std::string action;
  std::string prompt;
  std::optional<std::string> name;
  std::string trigger_mode;
  std::optional<std::int64_t> after_minutes;
  std::optional<std::string> local_datetime;

  static Result<SchedulerToolArgs> from_json(const Json& value) {
    SchedulerToolArgs a;
    JsonObjectReader in(value, "struct SchedulerToolArgs");
    in.required("action", a.action)
        .required("prompt", a.prompt)
        .optional("name", a.name)
        .required("trigger_mode", a.trigger_mode)
        .optional("after_minutes", a.after_minutes)
        .optional("local_datetime", a.local_datetime);
    return in.finish(std::move(a));
  }
};

// The copy of the three localised sentences: English, Chinese, Japanese.
enum class Copy { en, zh, ja };

Copy copy_of(std::optional<std::string_view> language) {
  const std::optional<std::string> normalized = normalize_ui_language(language);
  if (normalized == "zh") return Copy::zh;
  if (normalized == "ja") return Copy::ja;
  return Copy::en;
}

std::string trigger_rejected_message(Copy copy, std::string_view error) {
  switch (copy) {
    case Copy::zh: return concat("SCHEDULER_CREATE_FAILED: ", error, ". 请确认时间后重试。");
    case Copy::ja: return concat("SCHEDULER_CREATE_FAILED: ", error, ". 時刻を確認してから再試行してください。");
    case Copy::en: break;
  }
  return concat("SCHEDULER_CREATE_FAILED: ", error, ". Please verify the time and retry.");
}

void log_failure(std::string_view mode, std::string_view error) {
  emit_log_event(kLogWarn, kLogEvent,
                 Json{{"status", "failed"},
                      {"trigger_mode", std::string(mode)},
                      {"error_code", truncate_with_marker(error, kLoggedErrorChars)}});
}

// The id when given and not blank, trimmed.
std::optional<std::string> present_id(const std::optional<std::string>& id) {
  if (!id || trim(*id).empty()) return std::nullopt;
  return std::string(trim(*id));
}

std::string_view text_member(const Json& value, std::string_view key) {
  const Json* member = json_member(value, key);
  return member && member->is_string() ? std::string_view(member->get_ref<const std::string&>()) : std::string_view();
}

// What the user is asked to approve: the task as it will be stored.
Json create_proposal(const Json& request, std::string_view trigger_at, std::string_view local_time) {
  const std::string name(text_member(request, "name"));
  return Json{{"action", "scheduler.create_one_time"},
              {"title", "Create scheduled task: " + name},
              {"summary", concat("Runs once at ", local_time, " (", trigger_at,
                                 ") as an unattended chat turn, in which actions that need approval are refused unless the "
                                 "task allows them.")},
              {"name", name},
              {"prompt", std::string(text_member(request, "prompt"))},
              {"trigger_at", std::string(trigger_at)}};
}

}  // namespace

void set_scheduler_tool_services(SchedulerToolServices services) {
  const bool filled = services.resolve_one_time_trigger && services.build_one_time_task_request &&
                      services.create_scheduled_task && services.scheduler_task_to_json &&
                      services.confirm_create_question_text;
  services_slot().set(filled ? std::make_shared<const SchedulerToolServices>(std::move(services)) : nullptr);
}

std::string scheduler_created_message(std::optional<std::string_view> language, std::string_view local_time) {
  switch (copy_of(language)) {
    case Copy::zh: return concat("已创建定时任务，将于 ", local_time, " 执行。");
    case Copy::ja: return concat("定時タスクを作成しました。", local_time, " に実行します。");
    case Copy::en: break;
  }
  return concat("Scheduled task created. It will run at ", local_time, ".");
}

std::string scheduler_create_failed_message(std::optional<std::string_view> language, std::string_view error) {
  switch (copy_of(language)) {
    case Copy::zh: return concat("SCHEDULER_CREATE_FAILED: ", error, ". 请稍后重试。");
    case Copy::ja: return concat("SCHEDULER_CREATE_FAILED: ", error, ". 後でもう一度お試しください。");
    case Copy::en: break;
  }
  return concat("SCHEDULER_CREATE_FAILED: ", error, ". Please try again later.");
}

Result<Json> run_scheduler_tool(const ToolHandlerCall& call, std::stop_token stop) {
  // 1-3. The arguments, the one action and a prompt that is not blank.
  Result<SchedulerToolArgs> args = read_json<SchedulerToolArgs>(call.arguments.value_or(Json(nullptr)));
  if (!args) return fail(std::move(args.error()));
  if (trim(args->action) != "create_one_time") return fail("Unsupported scheduler action. Use action=create_one_time");
  const std::string prompt(trim(args->prompt));
  if (prompt.empty()) return fail("prompt is required");

  const std::shared_ptr<const SchedulerToolServices> services = services_slot().get();
  if (!services) return fail("TOOL_NOT_AVAILABLE: scheduler is not available yet");
  const std::optional<std::string_view> language =
      call.language ? std::optional<std::string_view>(*call.language) : std::nullopt;

  // 4-7. The trigger instant from the normalised mode and the create request made from it;
  // the scheduler trims the name and derives one when it is blank.
  const std::string mode = ascii_lower(trim(args->trigger_mode));
  std::optional<std::string_view> local_datetime;
  if (args->local_datetime) local_datetime = *args->local_datetime;
  std::optional<std::string_view> name;
  if (args->name) name = *args->name;
  struct Planned {
    SystemTime at;
    std::string trigger_at;
    std::string local_time;
    Json request;
  };
  const auto plan = [&]() -> Result<Planned> {
    Result<SystemTime> trigger = services->resolve_one_time_trigger(mode, args->after_minutes, local_datetime);
    if (!trigger) {
      log_failure(mode, trigger.error());
      return fail(trigger_rejected_message(copy_of(language), trigger.error()));
    }
    const SystemTime at = std::chrono::floor<std::chrono::seconds>(*trigger);
    return Planned{at, format_utc(at, "%Y-%m-%dT%H:%M:%SZ"), format_local(at, "%Y-%m-%d %H:%M"),
                   services->build_one_time_task_request(prompt, name, at, language, kCreatedVia)};
  };
  Result<Planned> planned = plan();
  if (!planned) return fail(std::move(planned.error()));

  // The user approves the task before it exists (full access approves at once).
  ToolApprovalRequest approval;
  approval.approval_key = concat(call.tool_call_id.value_or(""), "::scheduler::create_one_time");
  approval.question = services->confirm_create_question_text(language, planned->local_time, prompt);
  approval.proposal = create_proposal(planned->request, planned->trigger_at, planned->local_time);
  approval.app = call.app;
  approval.chat_manager = call.chat_manager;
  approval.request_id = call.request_id.value_or("");
  approval.tool_name = "scheduler";
  Result<ApprovalVerdict> approved = request_tool_approval_always_ask(approval, stop);
  if (!approved) return fail(std::move(approved.error()));
  if (*approved != ApprovalVerdict::approved) {
    emit_log_event(kLogWarn, kLogEvent,
                   Json{{"status", "declined"}, {"trigger_mode", mode}, {"trigger_at", planned->trigger_at}});
    return approval_denied_result(*approved, "create_one_time", std::move(approval.proposal));
  }
  // The question may have waited past the instant: a delay counts again from the approval,
  // a local time that has passed is refused.
  if (!(planned->at > now())) {
    planned = plan();
    if (!planned) return fail(std::move(planned.error()));
  }
  const std::string& trigger_at = planned->trigger_at;
  const std::string& local_time = planned->local_time;

  // 8. The task in the scheduler's store, with its wake-up.
  Result<Json> task = services->create_scheduled_task(call.app, planned->request);
  if (!task) {
    log_failure(mode, task.error());
    return fail(scheduler_create_failed_message(language, task.error()));
  }

  // 9-11. The log event and the telemetry event.
  emit_log_event(kLogInfo, kLogEvent,
                 Json{{"status", "created"},
                      {"task_id", std::string(text_member(*task, "id"))},
                      {"trigger_mode", mode},
                      {"trigger_at", trigger_at}});
  Json properties{{"trigger_mode", mode}};
  if (auto model = present_id(call.model_id)) properties["model_id"] = *model;
  if (auto requested = present_id(call.requested_model_id)) properties["requested_model_id"] = *requested;
  std::optional<std::string_view> session;
  if (call.session_id) session = *call.session_id;
  track_event("scheduler.triggered", session, std::move(properties));

  // 12. The result.
  return Json{{"status", "created"},
              {"task", services->scheduler_task_to_json(*task)},
              {"trigger_at", trigger_at},
              {"assistant_message", scheduler_created_message(language, local_time)}};
}

}  // namespace halvet
