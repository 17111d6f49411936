#pragma once
// Before turn setup: decides whether the latest user message asks for a task at a future
// time and, if so, creates a one-time scheduled task (asking first unless the wording and
// the confidence are clear) and ends the turn with a short reply.
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "chat/requests/chat_request_inputs.h"
#include "chat/requests/pending_interactions.h"
#include "infra/http_client.h"
#include "infra/llm/llm_config.h"
#include "infra/result.h"

namespace halvet {

struct TurnServices;

// What the router reads of the turn.
struct SchedulerRouteRequest {
  std::string request_id;
  std::string session_id;
  std::span<const ChatMessageInput> messages;  // oldest first
  std::string reply_language;                  // "en", "cn" or "ja"
  std::optional<std::string> fallback_ui_language;
  const LlmConfig* config = nullptr;
  http::Options client;
};

enum class SchedulerIntentOutcomeKind { proceed, reply, error };

struct SchedulerIntentOutcome {
  SchedulerIntentOutcomeKind kind = SchedulerIntentOutcomeKind::proceed;
  std::string text;  // the reply or the error text
};

inline constexpr std::string_view kSchedulerConfirmKind = "scheduler_intent_router_confirm";

inline constexpr std::string_view kRouterAskMissing = "TOOL_NOT_AVAILABLE: ask is not available yet";

// What the router asks of the running request. The turn binds both to its application and
// chat manager (the registry's unattended-run check and the ask wait, 300 s bound, the stop
// token). The defaults count no run as unattended and fail the confirmation closed with
// kRouterAskMissing, so nothing is created without consent.
struct SchedulerRouterWaits {
  std::function<Result<bool>(std::string_view request_id)> is_scheduled_run_request =
      [](std::string_view) -> Result<bool> { return false; };
  std::function<Result<AskResult>(const AskWaitRequest& ask, std::stop_token stop)> await_router_confirmation =
      [](const AskWaitRequest&, std::stop_token) -> Result<AskResult> { return fail(std::string(kRouterAskMissing)); };
};

// The scheduler comes from services.open_scheduler; without one every turn proceeds.
SchedulerIntentOutcome route_scheduler_intent(const TurnServices& services, const SchedulerRouterWaits& waits,
                                              const SchedulerRouteRequest& request, std::stop_token stop);

}  // namespace halvet
