/*
 * Runs a chain of checks from cheap to costly: session and scheduler, unattended run, latest
 * message, local wording, and only then the model call and the plan. Most early exits return
 * proceed, which leaves the message to the ordinary turn; a reply or an error ends it here. A task
 * is created in one place at the end, reached either by a create plan or by an explicit "create"
 * answer to the confirmation.
 */
#include "chat/setup/scheduler_router.h"

#include <cstdio>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/turn_services.h"
#include "chat/setup/scheduler_heuristics.h"
#include "chat/setup/scheduler_intent_router.h"
#include "infra/logger.h"
#include "infra/text.h"
#include "infra/time.h"

namespace halvet {

namespace {

// The empty initialiser relies on the struct's defaults, kind proceed and no text.
SchedulerIntentOutcome router_proceed() { return {}; }
SchedulerIntentOutcome router_reply(std::string text) { return {SchedulerIntentOutcomeKind::reply, std::move(text)}; }
SchedulerIntentOutcome router_error(std::string text) { return {SchedulerIntentOutcomeKind::error, std::move(text)}; }

// "%Z %:z": the zone name and the offset with a colon ("CET +01:00").
std::string router_time_zone_text(SystemTime t) {
  std::string offset = format_local(t, "%z");
  // The colon goes in only for the five-character form: "+0100" becomes "+01:00". Any other length
  // stays as it is.
  if (offset.size() == 5) offset.insert(3, ":");
  return format_local(t, "%Z") + " " + offset;
}

}  // namespace

SchedulerIntentOutcome route_scheduler_intent(const TurnServices& services, const SchedulerRouterWaits& waits,
                                              const SchedulerRouteRequest& request, std::stop_token stop) {
  // Scheduled work and a missing scheduler never ask.
  if (starts_with(request.session_id, "scheduled::")) return router_proceed();
  const std::optional<SchedulerRouterServices> scheduler = services.open_scheduler();
  if (!scheduler) return router_proceed();
  // A failed lookup ends the turn with its error instead of counting as "not scheduled", so an
  // unattended run can't slip through to scheduling.
  if (auto scheduled = waits.is_scheduled_run_request(request.request_id); !scheduled) {
    return router_error(std::move(scheduled.error()));
  } else if (*scheduled) {
    return router_proceed();
  }

  const ChatMessageInput* latest = nullptr;
  // Scans from the newest message back, so later messages of other roles don't hide the last user
  // message. The pointer refers into the caller's messages, which must outlive this call.
  for (auto it = request.messages.rbegin(); it != request.messages.rend(); ++it) {
    if (it->role == "user") {
      latest = &*it;
      break;
    }
  }
  // A message with attachments goes to the ordinary turn even when its text asks for a schedule.
  if (!latest || trim(latest->content).empty() || !latest->attachments.empty()) return router_proceed();
  if (!is_explicit_schedule_request(latest->content)) {
    write_log_line(kLogInfo, concat("[scheduler-router] request=", request.request_id,
                                    " skipped local scheduler intent gate"));
    return router_proceed();
  }

  // One clock reading feeds both texts, so the local time and the zone offset agree even next to a
  // daylight saving change. Both strings and turns stay local variables here because the call
  // request only holds views of them.
  const SystemTime at = now();
  const std::string now_text = format_local(at, "%Y-%m-%d %H:%M");
  const std::string zone_text = router_time_zone_text(at);
  std::vector<std::string> turns;
  for (const ChatMessageInput& message : request.messages) {
    if (message.role != "user") continue;
    const std::string_view trimmed = trim(message.content);
    if (!trimmed.empty()) turns.emplace_back(trimmed);
  }
  // Keeps the six newest user turns: of eight, the first two are erased. The latest message was
  // checked as not blank, so it is in the list.
  if (turns.size() > 6) turns.erase(turns.begin(), turns.end() - 6);

  SchedulerIntentRequest call;
  call.result_id = request.session_id;
  if (request.fallback_ui_language) call.ui_language = *request.fallback_ui_language;
  call.local_datetime = now_text;
  call.time_zone = zone_text;
  call.user_turns = turns;
  auto classified = call_scheduler_intent_router(*request.config, request.client, call, stop);
  // Comes before the error branch, which proceeds: a cancelled request must end here and not carry
  // on as an ordinary turn. The token was passed by copy above, so it can still be asked.
  if (classified.end == SideCallEnd::cancelled || classified.end == SideCallEnd::timed_out || stop.stop_requested())
    return router_error(std::string(kRequestCancelled));
  // A classifier failure costs only the shortcut; it is logged and the turn goes on.
  if (!classified.has_value()) {
    write_log_line(kLogInfo, concat("[scheduler-router] request=", request.request_id,
                                    " intent router skipped after classifier error: ", classified.error));
    emit_log_event(kLogWarn, "scheduler.intent_router",
                   {{"request_id", request.request_id},
                    {"status", "classifier_failed"},
                    {"error_code", truncate_with_marker(classified.error, 120)}});
    return router_proceed();
  }
  const SchedulerIntentDecision& decision = *classified.value;
  const std::string language =
      scheduler_reply_language(request.reply_language, request.fallback_ui_language.value_or(""));
  const ScheduleRouterPlan plan =
      plan_one_time_task_from_router(decision, language, latest->content, scheduler->builder);
  // Without a copy_text callback every text is empty, yet the flow of control stays the same.
  const auto copy = [&](std::string_view key) {
    return scheduler->copy_text ? scheduler->copy_text(language, key) : std::string();
  };

  if (std::holds_alternative<SchedulePlanNone>(plan)) {
    write_log_line(kLogInfo, concat("[scheduler-router] request=", request.request_id, " no preflight create (kind=",
                                    decision.kind, " confidence=", two_decimals(decision.confidence),
                                    " dual_intent=", bool_text(decision.run_immediately_also), ")"));
    return router_proceed();
  }
  // An unusable time or request is logged, not shown to the user, and the ordinary turn takes
  // over.
  if (const auto* invalid = std::get_if<SchedulePlanInvalid>(&plan)) {
    emit_log_event(kLogWarn, "scheduler.intent_router",
                   {{"request_id", request.request_id},
                    {"status", "invalid_decision"},
                    {"kind", decision.kind},
                    {"confidence", decision.confidence},
                    {"error_code", truncate_with_marker(invalid->message, 120)}});
    return router_proceed();
  }

  const bool ask_first = std::holds_alternative<SchedulePlanConfirm>(plan);
  // Refers into plan, so plan must stay alive and unchanged until the task is created.
  const OneTimeTaskRequest& task = ask_first ? std::get<SchedulePlanConfirm>(plan).request
                                             : std::get<SchedulePlanCreate>(plan).request;
  const std::string display = format_one_time_at_local(task, now_text);

  if (ask_first) {
    // Cancellation and the unattended state are checked again because the model call took time,
    // and a question should not be put to a run that has nobody to answer it.
    if (stop.stop_requested()) return router_error(std::string(kRequestCancelled));
    if (auto scheduled = waits.is_scheduled_run_request(request.request_id); !scheduled)
      return router_error(std::move(scheduled.error()));
    AskWaitRequest ask;
    ask.request_id = request.request_id;
    ask.tool_call_id = "scheduler-router-confirm-" + request.request_id;
    // The time is filled in first and the user's prompt last, so a prompt that itself contains
    // "{display_local}" is shown as written.
    ask.question = replace_all_text(replace_all_text(copy("confirm_create_question"), "{display_local}", display),
                                 "{prompt}", trim(task.prompt));
    ask.options = std::vector<AskOption>{{"create", copy("confirm_create_label")}, {"skip", copy("confirm_skip_label")}};
    ask.kind = std::string(kSchedulerConfirmKind);
    auto answer = waits.await_router_confirmation(ask, stop);
    if (!answer) return router_error(std::move(answer.error()));
    // Dismissing the question counts as cancelling the request, whereas choosing "skip" ends the
    // turn with a normal reply.
    if (std::holds_alternative<AskDismissed>(answer->answer)) return router_error(std::string(kRequestCancelled));
    const auto* selected = std::get_if<AskSelected>(&answer->answer);
    // Only the value "create" is consent; any other kind of answer or value creates nothing.
    const bool consent = selected && selected->value == "create";
    if (!consent) {
      emit_log_event(kLogInfo, "scheduler.intent_router",
                     {{"request_id", request.request_id},
                      {"status", "confirmation_declined"},
                      {"confidence", decision.confidence}});
      return router_reply(copy("schedule_not_created"));
    }
  }

  // Checked just before use, so plans that end earlier don't depend on this callback.
  if (!scheduler->create_task) return router_error("scheduler is not available");
  auto created = scheduler->create_task(task);
  if (!created) return router_error(std::move(created.error()));
  emit_log_event(kLogInfo, "scheduler.intent_router",
                 {{"request_id", request.request_id},
                  {"status", "created"},
                  {"task_id", *created},
                  {"confidence", decision.confidence}});
  return router_reply(replace_all_text(copy("schedule_created"), "{display_local}", display));
}

}  // namespace halvet
