#pragma once
// Turn setup before step 1: routing, the session mission, focus and task kind, continuity
// and runtime signals, long-term memory, the system prompts and the prompt profile, all
// kept in one PreparedTurn for the whole turn.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "chat/requests/chat_request_inputs.h"
#include "chat/setup/turn_records.h"
#include "infra/http_client.h"
#include "infra/llm/llm_config.h"
#include "infra/llm/side_calls/side_call.h"
#include "infra/llm/tool_definition.h"
#include "infra/result.h"
#include "mcp/mcp_servers/mcp_registry.h"
#include "runtime/session/live_session.h"

namespace halvet {

struct TurnServices;

// What setup reads of the turn.
struct TurnSetupRequest {
  std::string request_id;
  std::string session_id;
  std::span<const ChatMessageInput> messages;  // after the attachment intake
  LiveSessionRuntime* runtime = nullptr;       // the turn's own for the whole setup
  const LlmConfig* config = nullptr;
  http::Options client;
  std::span<const ToolDefinition> tools;
  std::vector<McpServerSummary> mcp_summaries;  // the turn's visible servers
  std::optional<std::string> chat_language;     // the prompt's language directive
  std::chrono::milliseconds mission_router_deadline = kMissionRouterDeadline;
};

// Never fails but through a stop during the mission router or the embedding call, which
// ends it with "E_REQUEST_CANCELLED" and no failure event.
Result<PreparedTurn> prepare_turn(const TurnServices& services, const TurnSetupRequest& request, std::stop_token stop);

// The request's messages as model messages: one text part each, blank contents dropped.
std::vector<LlmMessage> turn_model_messages(std::span<const ChatMessageInput> messages);

// The first text part of the last user message that has one.
std::optional<std::string> latest_user_message_text(std::span<const LlmMessage> messages);

// The first non-blank text part of each user message, trimmed; the last six, oldest first.
std::vector<std::string> recent_user_texts(std::span<const LlmMessage> messages);

struct MissionRouting {
  bool seeded = false;
  bool changed = false;
};

// Seeds the mission when the session has none, else routes the latest user text under the
// deadline and applies the decision. Error only "E_REQUEST_CANCELLED".
Result<MissionRouting> route_session_mission(const TurnServices& services, const TurnSetupRequest& request,
                                             std::span<const LlmMessage> messages,
                                             const std::optional<std::string>& latest_user_text, std::stop_token stop);

// The threshold 4L/3 of the working-context test, L = min(max(w*3/100, 1000), 48000).
std::uint64_t working_context_rich_threshold(std::uint64_t window_tokens);

}  // namespace halvet
