#pragma once
// The scheduler intent router call of a chat turn: asks the memory-role model whether the
// latest user message asks for a task at a future time, raced against the request's
// cancellation (no deadline of its own). Acting on the decision is the turn setup's.
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "infra/http_client.h"
#include "infra/llm/llm_config.h"
#include "infra/llm/side_calls/scheduler_intent.h"
#include "infra/llm/side_calls/side_call.h"

namespace halvet {

struct SchedulerIntentRequest {
  std::optional<std::string_view> result_id;
  std::optional<std::string_view> ui_language;
  std::string_view local_datetime;
  std::string_view time_zone;
  std::span<const std::string> user_turns;  // oldest first; the last is the latest turn
};

// A decision, an error text ("Scheduler intent router ..." or gemini_complete's texts) or
// cancelled; never timed out.
SideCallOutcome<SchedulerIntentDecision> call_scheduler_intent_router(const LlmConfig& config,
                                                                      const http::Options& client,
                                                                      const SchedulerIntentRequest& request,
                                                                      std::stop_token stop);

}  // namespace halvet
