#pragma once
// One-time tasks from a short chat message (five fixed Chinese phrasings: a delay in minutes,
// or a clock time today or tomorrow, a verb and the task text), and what the model's
// scheduler tool and the chat intent router share with it: the resolution of a one-time
// trigger, the create request with its default name, and the copy texts in en, zh and ja.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "infra/json.h"
#include "infra/result.h"
#include "infra/time.h"
#include "scheduler/scheduler.h"

namespace halvet {

struct SchedulerTryCreateFromChatRequest {
  std::string raw_text;
  std::optional<std::string> ui_language;
  static Result<SchedulerTryCreateFromChatRequest> from_json(const Json& value);
};

struct SchedulerTryCreateFromChatResponse {
  std::string status;  // "created", "needs_clarification", "not_intent"
  std::string assistant_message;
  std::optional<SchedulerTask> task;
  std::optional<std::string> trigger_at;
  OrderedJson to_json() const;
};

Result<SchedulerTryCreateFromChatResponse> try_create_schedule_from_chat(const SchedulerContext& ctx,
                                                                         const SchedulerTryCreateFromChatRequest& request);

// "after_minutes" (now plus the minutes, up to the next whole local minute) or
// "at_local_datetime" ("YYYY-MM-DD HH:MM" in the local zone, the earlier of a repeated time).
Result<SystemTime> resolve_one_time_trigger(std::string_view trigger_mode, std::optional<std::int64_t> after_minutes,
                                            std::optional<std::string_view> local_datetime);
// The local wall-clock time; a skipped one fails "failed to resolve local datetime".
Result<SystemTime> resolve_local_datetime(CivilDate date, int hour, int minute);
SystemTime ceil_to_minute(SystemTime t);

SchedulerCreateTaskRequest build_one_time_task_request(std::string_view prompt, std::optional<std::string_view> name,
                                                       SystemTime trigger, std::optional<std::string_view> language,
                                                       std::string_view created_via);
// The catalogue's text of `key` in the normalised language, English as fallback; empty when
// the key is unknown.
std::string scheduler_copy_text(std::optional<std::string_view> language, std::string_view key);
std::string confirm_create_question_text(std::optional<std::string_view> language, std::string_view display_local,
                                         std::string_view prompt);

}  // namespace halvet
