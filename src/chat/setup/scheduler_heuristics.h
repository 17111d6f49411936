#pragma once
// Local decisions of the scheduler intent router: the language of the scheduler texts,
// turning the router's decision into a one-time task plan, whether the wording is explicit
// enough to create without asking, and the start time as the confirmation shows it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "chat/turn_services.h"
#include "infra/llm/side_calls/scheduler_intent.h"
#include "infra/result.h"
#include "infra/time.h"

namespace halvet {

struct SchedulePlanNone {};
struct SchedulePlanConfirm {
  OneTimeTaskRequest request;
};
struct SchedulePlanCreate {
  OneTimeTaskRequest request;
};
struct SchedulePlanInvalid {
  std::string message;
};
using ScheduleRouterPlan = std::variant<SchedulePlanNone, SchedulePlanConfirm, SchedulePlanCreate, SchedulePlanInvalid>;

// "zh" for "cn" and "zh", "ja", "en" (trimmed, ASCII case ignored); else the trimmed
// fallback when not blank, else "en".
std::string scheduler_reply_language(std::string_view ui_language, std::string_view fallback);

// None unless a confident (0.75) create_one_time decision with a prompt, a trigger mode and
// no immediate run; invalid when the time or the request cannot be built; create at 0.9
// with explicit wording, else confirm.
ScheduleRouterPlan plan_one_time_task_from_router(const SchedulerIntentDecision& decision, std::string_view language,
                                                  std::string_view latest_user_text, const OneTimeTaskBuilder& builder);

// Request words and time words in the text, and no question about a past run.
bool is_explicit_schedule_request(std::string_view text);

// The request's one_time_at in local time as "%Y-%m-%d %H:%M"; the fallback when absent
// or unreadable.
std::string format_one_time_at_local(const OneTimeTaskRequest& request, std::string_view fallback);

}  // namespace halvet
