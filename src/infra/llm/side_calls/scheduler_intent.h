#pragma once
// The reply of the scheduler intent router as the program reads it: whether the latest
// user message asks for a one-time task at a future time, needs a clarifying question, or
// is no scheduling request. The call itself lives with the chat turn (it needs the prompt
// of the capability layer).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "infra/llm/side_calls/memory_role.h"
#include "infra/result.h"

namespace halvet {

inline constexpr MemoryRoleCall kSchedulerIntentRouterCall{"Scheduler intent router", "Scheduler intent router", 500};

struct SchedulerIntentDecision {
  std::string kind = "not_scheduler";  // "create_one_time", "not_scheduler", "needs_clarification"
  double confidence = 0;               // 0..1
  std::optional<std::string> prompt;   // never for not_scheduler
  std::optional<std::string> name;
  std::optional<std::string> trigger_mode;  // "after_minutes" / "at_local_datetime"; create_one_time only
  std::optional<std::uint64_t> after_minutes;  // above 0; create_one_time only
  std::optional<std::string> local_datetime;   // create_one_time only
  bool run_immediately_also = false;
  std::optional<std::string> clarification;
  bool operator==(const SchedulerIntentDecision&) const = default;
};

// Reads the reply leniently (a valid JSON value that is no object gives every default).
// Error: "Scheduler intent router " followed by the robust JSON reader's failure.
Result<SchedulerIntentDecision> parse_scheduler_intent_decision(std::string_view reply);

}  // namespace halvet
