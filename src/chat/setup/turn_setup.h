#pragma once
// Turn setup before step 1: routing, the session mission, focus and task kind, continuity
// and runtime signals, long-term memory, the system prompts and the prompt profile, all
// kept in one PreparedTurn for the whole turn.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "chat/requests/chat_request_inputs.h"
#include "chat/mission/session_mission.h"
#include "chat/setup/memory_recall.h"
#include "chat/setup/turn_records.h"
#include "chat/setup/turn_task_strategy.h"
#include "documents/document_scope.h"
#include "skills/skill_store_view.h"
#include "infra/http_client.h"
#include "infra/llm/llm_config.h"
#include "infra/llm/side_calls/side_call.h"
#include "infra/llm/tool_definition.h"
#include "infra/result.h"
#include "mcp/mcp_servers/mcp_registry.h"
#include "runtime/session/live_session.h"

namespace halvet {

struct MissionRouterDecision;

// The neighbours turn setup asks, passed in so that tests can put fakes in their place.
// Document scope, follow-up detection, task strategy and the mission's two steps default to
// their owners; long-term memory, the rules texts, the runtime probe and the skill service
// default to nothing there. owner_setup_neighbours() is every owner, as a turn uses them.
struct TurnSetupNeighbours {
  // The document scope of the messages (documents/document_scope.h).
  std::function<DocumentScope(std::span<const ChatMessageInput> messages)> decide_document_scope =
      [](std::span<const ChatMessageInput> messages) { return halvet::decide_document_scope(messages); };
  // Whether a user text only follows up on an earlier request (documents/document_scope.h).
  std::function<bool(std::string_view text)> is_follow_up_message = [](std::string_view text) {
    return halvet::is_follow_up_message(text);
  };
  // The task strategy of the messages (chat/setup/turn_task_strategy.h).
  std::function<std::optional<TurnTaskStrategy>(std::span<const ChatMessageInput> messages)>
      detect_turn_task_strategy = [](std::span<const ChatMessageInput> messages) {
        return halvet::detect_turn_task_strategy(messages);
      };
  // A new mission from the first usable user text (chat/mission); a turn that seeds one
  // sends no router request.
  std::function<std::optional<SessionMission>(std::span<const LlmMessage> messages)> seed_session_mission =
      [](std::span<const LlmMessage> messages) { return mission_from_first_user_message(messages); };
  // Updates the mission in place from a router decision (chat/mission).
  std::function<MissionOutcome(SessionMission& mission, std::string_view latest_user_text,
                               const MissionRouterDecision& decision, std::int64_t now_ms)>
      detect_task_switch = [](SessionMission& mission, std::string_view latest_user_text,
                              const MissionRouterDecision& decision, std::int64_t now_ms) {
        return apply_mission_route(mission, latest_user_text, decision, now_ms);
      };
  // The long-term memory store; none reads as memory not ready (no recall, no event).
  std::function<std::optional<MemoryRecallStore>()> open_memory_store = [] {
    return std::optional<MemoryRecallStore>{};
  };
  // The working rules of a mounted folder and the user's global rules.
  std::function<std::optional<std::string>(const std::filesystem::path& root)> folder_rules_text =
      [](const std::filesystem::path&) { return std::optional<std::string>{}; };
  std::function<std::optional<std::string>()> global_rules_text = [] { return std::optional<std::string>{}; };
  // The managed runtime status of the session folder.
  std::function<std::optional<TurnRuntimeStatus>(const LiveSessionRuntime& runtime)> probe_runtime_status =
      [](const LiveSessionRuntime&) { return std::optional<TurnRuntimeStatus>{}; };
  // The skill service; none: the prompt lists no skills and no MCP servers.
  std::function<std::optional<PromptSkillService>()> open_skill_service = [] {
    return std::optional<PromptSkillService>{};
  };
};

// The owners themselves: the session-memory store, the rules files (an unreadable one
// counts as no rules), the managed runtime's probe (a failed probe gives no status) and the
// skill roots' service, each read afresh on every call.
const TurnSetupNeighbours& owner_setup_neighbours();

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
Result<PreparedTurn> prepare_turn(const TurnSetupNeighbours& neighbours, const TurnSetupRequest& request,
                                  std::stop_token stop);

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
Result<MissionRouting> route_session_mission(const TurnSetupNeighbours& neighbours, const TurnSetupRequest& request,
                                             std::span<const LlmMessage> messages,
                                             const std::optional<std::string>& latest_user_text, std::stop_token stop);

// The threshold 4L/3 of the working-context test, L = min(max(w*3/100, 1000), 48000).
std::uint64_t working_context_rich_threshold(std::uint64_t window_tokens);

}  // namespace halvet
