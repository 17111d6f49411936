#include "capability/prompt.h"


#include "infra/text.h"

namespace halvet {
namespace {

constexpr std::size_t kTurnMaxChars = 1000;

constexpr std::string_view kSchedulerIntentSystemText =
    "You are a scheduling intent router for a desktop chat app.\n"
    "Return ONLY one valid JSON object, with no markdown fences and no extra commentary.\n"
    "Required schema:\n"
    "{\n"
    "\"kind\": \"create_one_time|not_scheduler|needs_clarification\",\n"
    "\"confidence\": 0.0,\n"
    "\"prompt\": \"string|null\",\n"
    "\"name\": \"string|null\",\n"
    "\"trigger_mode\": \"after_minutes|at_local_datetime|null\",\n"
    "\"after_minutes\": 0,\n"
    "\"local_datetime\": \"YYYY-MM-DD HH:MM|null\",\n"
    "\"run_immediately_also\": false,\n"
    "\"clarification\": \"string|null\"\n"
    "}.\n"
    "Decide semantically across languages. A scheduling intent asks the app to execute, remind, or run a task at a "
    "future time. If the user asks only for an immediate answer or analysis, return kind=not_scheduler. If the user "
    "explicitly asks for both immediate execution and future execution, set run_immediately_also=true. If a "
    "future-task intent is clear but the time or task body is missing, return kind=needs_clarification.\n"
    "Only return kind=create_one_time when the latest user turn asks for scheduling. Earlier user turns are context "
    "only; use them to resolve references in the latest turn, but never create a scheduled task from an earlier turn "
    "by itself.\n"
    "Use after_minutes for relative delays. Use at_local_datetime only when an absolute local date and time can be "
    "resolved from the supplied current datetime and timezone. Keep local_datetime in 24-hour YYYY-MM-DD HH:MM "
    "format. Put only the future task body in prompt. Do not answer, analyze, retrieve, or execute the task content.\n"
    "confidence must be in [0,1].\n";

}  // namespace

SchedulerIntentPrompt scheduler_intent_router_prompt(std::optional<std::string_view> ui_language,
                                                     std::string_view local_datetime, std::string_view time_zone,
                                                     std::span<const std::string> user_turns) {
  const std::string_view language = ui_language ? trim(*ui_language) : std::string_view{};
  const std::string latest = user_turns.empty() ? std::string("(none)") : truncate_chars(user_turns.back(), kTurnMaxChars);
  std::string earlier;
  if (user_turns.size() < 2) {
    earlier = "0. (none)";
  } else {
    for (std::size_t i = 0; i + 1 < user_turns.size(); ++i) {
      if (i > 0) earlier += '\n';
      earlier += concat(i + 1, ". ", truncate_chars(user_turns[i], kTurnMaxChars));
    }
  }
  SchedulerIntentPrompt prompt;
  prompt.system_text = std::string(kSchedulerIntentSystemText);
  prompt.user_text = concat("Fallback UI language:\n", language.empty() ? std::string_view("unknown") : language,
                            "\n\nCurrent local datetime:\n", trim(local_datetime), "\n\nTimezone:\n", trim(time_zone),
                            "\n\nLatest user turn:\n", latest,
                            "\n\nEarlier user turns for context only (oldest to newest):\n", earlier, "\n");
  return prompt;
}

}  // namespace halvet
