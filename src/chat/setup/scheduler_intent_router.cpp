/*
 * Builds the prompt once from the request, then runs the memory-role call inside run_side_call,
 * which receives the caller's stop token and no deadline. The reply text becomes a decision
 * through parse_scheduler_intent_decision.
 */
#include "chat/setup/scheduler_intent_router.h"

#include "capability/prompt.h"

namespace halvet {

SideCallOutcome<SchedulerIntentDecision> call_scheduler_intent_router(const LlmConfig& config,
                                                                      const http::Options& client,
                                                                      const SchedulerIntentRequest& request,
                                                                      std::stop_token stop) {
  const SchedulerIntentPrompt prompt = scheduler_intent_router_prompt(request.ui_language, request.local_datetime,
                                                                      request.time_zone, request.user_turns);
  // The caller's token is moved away here, so the lambda must hand on the inner token it is given
  // and not touch stop.
  return run_side_call<SchedulerIntentDecision>(std::move(stop), std::nullopt, [&](std::stop_token inner) {
    return call_memory_role_with_fallback<SchedulerIntentDecision>(config, client, request.result_id,
                                                                   prompt.system_text, prompt.user_text,
                                                                   kSchedulerIntentRouterCall,
                                                                   parse_scheduler_intent_decision, std::move(inner));
  });
}

}  // namespace halvet
