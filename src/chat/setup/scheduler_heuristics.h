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

#include "infra/llm/side_calls/scheduler_intent.h"
#include "infra/result.h"
#include "infra/time.h"

namespace halvet {

// The scheduler's create request of a one-time task.
struct OneTimeTaskRequest {
  std::string name;
  std::string prompt;
  std::uint32_t hour = 0;
  std::uint32_t minute = 0;
  std::optional<std::string> one_time_at;  // RFC 3339
  bool enabled = true;
  std::string created_via;
  bool operator==(const OneTimeTaskRequest&) const = default;
};

// The scheduler's own trigger resolution and request builder, which live above the chat
// folder; start-up hands in the scheduler's.
struct OneTimeTaskBuilder {
  std::function<Result<SystemTime>(std::optional<std::string_view> trigger_mode,
                                   std::optional<std::uint64_t> after_minutes,
                                   std::optional<std::string_view> local_datetime)>
      resolve_trigger;
  std::function<Result<OneTimeTaskRequest>(std::string_view prompt, std::optional<std::string_view> name,
                                           SystemTime at, std::string_view language, std::string_view created_via)>
      build_request;
};

// The scheduler as the router uses it: the builder above, the copy texts in a language
// ("en", "zh", "ja") and the create call, which gives the new task's id.
struct SchedulerRouterServices {
  OneTimeTaskBuilder builder;
  std::function<std::string(std::string_view language, std::string_view key)> copy_text;
  std::function<Result<std::string>(const OneTimeTaskRequest& request)> create_task;
};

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
