/*
 * Applies fixed thresholds and keyword lists to scheduling text and to the model's decision, with
 * no I/O of its own: resolving the time and building the request go through the builder's
 * callbacks. The wording test serves twice, as the gate route_scheduler_intent applies before it
 * pays for a model call, and inside the plan as a condition for creating without asking.
 */
#include "chat/setup/scheduler_heuristics.h"

#include "infra/text.h"

namespace halvet {

namespace {

// The search is case-sensitive, so callers pass the lower-cased copy for English parts and the
// original text for the Chinese and Japanese ones.
bool any_part(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (std::string_view part : parts) {
    if (contains_text(text, part)) return true;
  }
  return false;
}

}  // namespace

std::string scheduler_reply_language(std::string_view ui_language, std::string_view fallback) {
  const std::string code = ascii_lower(trim(ui_language));
  if (code == "cn" || code == "zh") return "zh";
  if (code == "ja" || code == "en") return code;
  const std::string_view trimmed = trim(fallback);
  return trimmed.empty() ? std::string("en") : std::string(trimmed);
}

bool is_explicit_schedule_request(std::string_view text) {
  const std::string lower = ascii_lower(text);
  const bool mentions_run = any_part(lower, {"schedule", "reminder", "run", "execute"}) ||
                            any_part(text, {"提醒", "定时", "排程", "执行", "リマインド", "スケジュール", "実行"});
  if (mentions_run) {
    // The leading forms need starts_with because " why " and " how " only match after a space.
    // "Why did my reminder not run" mentions a run through "reminder", starts with "why " and so
    // returns false.
    const bool question = starts_with(lower, "why ") || starts_with(lower, "how ") ||
                          any_part(lower, {" why ", " how ", "why did", "did this", "did it", "failed", "not run",
                                           "not execute"}) ||
                          any_part(text, {"为什么", "为何", "怎么", "没执行", "未执行", "没有执行", "失敗"});
    if (question) return false;
  }
  const bool request_words =
      any_part(lower, {"remind me", "set a reminder", "schedule", "execute", "run "}) ||
      any_part(text, {"提醒", "定时", "安排", "执行", "リマインド", "スケジュール", "実行", "予定"});
  // Both groups must match: "remind me to call" has request words but no time word and gives
  // false, while "remind me to call at 9" matches " at " and gives true.
  const bool time_words = any_part(lower, {" in ", " at ", "tomorrow", "minute", "hour"}) ||
                          any_part(text, {"分钟", "小時", "小时", "明天", "点", "時", "分後", "明日", ":", "："});
  return request_words && time_words;
}

ScheduleRouterPlan plan_one_time_task_from_router(const SchedulerIntentDecision& decision, std::string_view language,
                                                  std::string_view latest_user_text, const OneTimeTaskBuilder& builder) {
  // The lower bound is inclusive: 0.75 goes on, 0.74 ends here.
  if (decision.kind != "create_one_time" || decision.confidence < 0.75 || decision.run_immediately_also)
    return SchedulePlanNone{};
  if (!decision.prompt || trim(*decision.prompt).empty()) return SchedulePlanNone{};
  if (!decision.trigger_mode || trim(*decision.trigger_mode).empty()) return SchedulePlanNone{};
  // Both callbacks are tested before either is used, since calling an empty std::function throws.
  if (!builder.resolve_trigger || !builder.build_request) return SchedulePlanInvalid{"scheduler is not available"};
  const auto opt_view = [](const std::optional<std::string>& text) -> std::optional<std::string_view> {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
  };
  auto at = builder.resolve_trigger(opt_view(decision.trigger_mode), decision.after_minutes,
                                    opt_view(decision.local_datetime));
  if (!at) return SchedulePlanInvalid{at.error()};
  auto request =
      builder.build_request(trim(*decision.prompt), opt_view(decision.name), *at, language, "chat_router");
  if (!request) return SchedulePlanInvalid{request.error()};
  // Confidence 0.92 with explicit wording creates at once; 0.80 with the same wording asks first.
  // route_scheduler_intent has already passed the same text through the wording test, so for that
  // caller the 0.9 bound alone decides.
  if (decision.confidence >= 0.9 && is_explicit_schedule_request(latest_user_text))
    return SchedulePlanCreate{std::move(*request)};
  return SchedulePlanConfirm{std::move(*request)};
}

std::string format_one_time_at_local(const OneTimeTaskRequest& request, std::string_view fallback) {
  if (!request.one_time_at) return std::string(fallback);
  const auto at = parse_rfc3339(*request.one_time_at);
  if (!at) return std::string(fallback);
  return format_local(*at, "%Y-%m-%d %H:%M");
}

}  // namespace halvet
