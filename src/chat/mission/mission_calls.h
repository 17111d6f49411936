#pragma once
// The two memory-role side calls that keep a session's mission up to date: the mission
// router (how the latest user message relates to the mission) and the progress curator
// (the durable progress after a turn's answer). Their request texts, their lenient reply
// readers and the calls, each bounded by the caller's token and its deadline.
#include <chrono>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "infra/http_client.h"
#include "infra/llm/llm_config.h"
#include "infra/llm/side_calls/memory_role.h"
#include "infra/llm/side_calls/side_call.h"
#include "infra/result.h"
#include "runtime/session/runtime_records.h"

namespace halvet {

inline constexpr MemoryRoleCall kMissionRouterCall{"Mission router", "Mission decision router", 500};
inline constexpr MemoryRoleCall kMissionProgressCall{"Mission progress curator", "Mission progress curator", 700};

enum class MissionRelation { continue_mission, refine, side_task, explicit_switch, ambiguous_switch };

struct MissionRouterDecision {
  MissionRelation relation = MissionRelation::continue_mission;
  double confidence = 0;                         // 0..1
  std::optional<std::string> objective_candidate;  // cleaned, never blank
  std::vector<std::string> constraints_delta;      // normalize_text_list
  std::string evidence_quote;
  std::string reason;
  bool operator==(const MissionRouterDecision&) const = default;
};

struct MissionCallTexts {
  std::string system_text;
  std::string user_text;
};

// The router request: fixed system text, and the compact JSON user text of the mission,
// the decision schema, the latest and the recent user messages (nothing shortened).
MissionCallTexts build_mission_router_call(const SessionMission& mission, std::string_view latest_user_message,
                                           std::span<const std::string> recent_user_messages);

// The curator request: fixed system text, and the compact JSON user text of the mission,
// the latest assistant response (trimmed, cut to 12000 characters), the latest user
// message and the output schema carrying the mission's revision.
MissionCallTexts build_mission_progress_call(const SessionMission& mission, std::string_view latest_user_message,
                                             std::string_view latest_assistant_response);

// Lenient readers; the only error is a reply that is no JSON at all: "Mission decision
// response " / "Mission progress response " followed by the robust reader's failure.
Result<MissionRouterDecision> parse_mission_router_decision(std::string_view reply);
Result<MissionProgress> parse_mission_progress(std::string_view reply);

// The calls through call_memory_role_with_fallback, run under `stop` and `deadline`: a
// decision or progress, an error text, cancelled or timed out.
SideCallOutcome<MissionRouterDecision> call_mission_router(
    const LlmConfig& config, const http::Options& client, std::optional<std::string_view> result_id,
    const SessionMission& mission, std::string_view latest_user_message,
    std::span<const std::string> recent_user_messages, std::stop_token stop,
    std::chrono::milliseconds deadline = kMissionRouterDeadline);

SideCallOutcome<MissionProgress> call_mission_progress_curator(
    const LlmConfig& config, const http::Options& client, std::optional<std::string_view> result_id,
    const SessionMission& mission, std::string_view latest_user_message, std::string_view latest_assistant_response,
    std::stop_token stop, std::chrono::milliseconds deadline = kMissionProgressDeadline);

}  // namespace halvet
