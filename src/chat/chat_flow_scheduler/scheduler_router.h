#pragma once
// Before turn setup: decides whether the latest user message asks for a task at a future
// time and, if so, creates a one-time scheduled task (asking first unless the wording and
// the confidence are clear) and ends the turn with a short reply.
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "chat/chat_flow_requests/chat_request_inputs.h"
#include "infra/http_client.h"
#include "infra/llm/llm_config.h"

namespace halvet {

struct TurnHooks;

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

SchedulerIntentOutcome route_scheduler_intent(const TurnHooks& hooks, const SchedulerRouteRequest& request,
                                              std::stop_token stop);

}  // namespace halvet
