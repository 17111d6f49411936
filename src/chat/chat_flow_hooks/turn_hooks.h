#pragma once
// The services of neighbours that the turn's operations call but that live above the chat
// folder or are not built yet. ChatManager holds one TurnHooks; start-up replaces a slot
// with its owner's implementation. Every default says plainly that the service is missing
// and never reports as done what was not done.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "chat/chat_flow_requests/chat_request_inputs.h"
#include "chat/chat_flow_scheduler/router_ask.h"
#include "chat/chat_flow_scheduler/scheduler_heuristics.h"
#include "chat/chat_flow_turn_setup/runtime_signals.h"
#include "chat/chat_flow_turn_setup/setup_neighbours.h"
#include "chat/mission/mission_calls.h"
#include "documents/turn_routing.h"
#include "infra/json.h"
#include "infra/result.h"
#include "runtime/session/live_session.h"

namespace halvet {

// Which skill root a skill was found in.
enum class SkillOrigin { user, official, hub };

// What the turn needs to know of one skill found in the skill roots.
struct SkillStoreRecord {
  std::string name;
  SkillOrigin origin = SkillOrigin::official;
  std::optional<std::string> visibility;  // the front matter metadata's, as written
  bool disabled = false;
  std::optional<std::string> author;  // from SKILL.md front matter, else the manifest
  bool operator==(const SkillStoreRecord&) const = default;
};

// An official skill whose visibility, trimmed, is "system" in any ASCII case. User and hub
// skills never are.
bool is_system_skill_record(const SkillStoreRecord& record);

// One scan of the skill roots; names are looked up exactly.
struct SkillStoreView {
  std::map<std::string, SkillStoreRecord> skills;
  const SkillStoreRecord* find(std::string_view name) const;
};

// How applying a mission router decision changed the mission.
enum class MissionOutcome { kept, refined, reset, needs_confirmation };

inline constexpr std::string_view kRouterAskMissing = "TOOL_NOT_AVAILABLE: ask is not available yet";

inline constexpr std::string_view kSkillsArgsNormalisationMissing =
    "INVALID_SKILLS_ARGS: skills argument normalisation is not available";

struct TurnHooks {
  // Scans the skill roots once; none when no store can be built. Default: no store, so no
  // skill is unloaded, "skill.used" reports "source" "unknown" and no create is forked.
  std::function<std::optional<SkillStoreView>()> open_skill_store = [] { return std::optional<SkillStoreView>{}; };
  // Normalises the arguments of a `skills` call. Default: fails with
  // kSkillsArgsNormalisationMissing, and the caller keeps the arguments as they were.
  std::function<Result<Json>(const Json& args)> normalize_skills_args = [](const Json&) -> Result<Json> {
    return fail(std::string(kSkillsArgsNormalisationMissing));
  };
  // Queues a telemetry event (name, session id, properties). Default: dropped, as when
  // telemetry is not initialised; start-up passes the telemetry seam.
  std::function<void(std::string_view event, std::optional<std::string> session, Json properties)> track_event =
      [](std::string_view, std::optional<std::string>, Json) {};

  // ---- Turn setup and the scheduler intent router -----------------------------------------
  // Each default takes its caller's own "nothing there" path.
  // The document scope of the messages. Default: an empty scope.
  std::function<TurnRouting(std::span<const ChatMessageInput> messages)> decide_document_scope =
      [](std::span<const ChatMessageInput>) { return TurnRouting{}; };
  // Whether a user text only follows up on an earlier request. Default: never.
  std::function<bool(std::string_view text)> is_follow_up_message = [](std::string_view) { return false; };
  // The session's turn context index; none when it has none.
  std::function<std::optional<TurnIndexView>(const LiveSessionRuntime& runtime)> load_turn_context_index =
      [](const LiveSessionRuntime& runtime) -> std::optional<TurnIndexView> {
    if (auto index = halvet::load_turn_context_index(runtime)) return turn_index_view(*index);
    return std::nullopt;
  };
  // The task strategy of the messages. Default: none.
  std::function<std::optional<TurnTaskStrategy>(std::span<const ChatMessageInput> messages)>
      detect_turn_task_strategy = [](std::span<const ChatMessageInput>) { return std::optional<TurnTaskStrategy>{}; };
  // A new mission from the first usable user text. Default: none, so no router call.
  std::function<std::optional<SessionMission>(std::span<const LlmMessage> messages)> seed_session_mission =
      [](std::span<const LlmMessage>) { return std::optional<SessionMission>{}; };
  // Updates the mission in place from a router decision. Default: keeps it.
  std::function<MissionOutcome(SessionMission& mission, std::string_view latest_user_text,
                               const MissionRouterDecision& decision, std::int64_t now_ms)>
      detect_task_switch = [](SessionMission&, std::string_view, const MissionRouterDecision&, std::int64_t) {
        return MissionOutcome::kept;
      };
  // The long-term memory store. Default: none, read as memory not ready (no recall, no event).
  std::function<std::optional<MemoryRecallStore>()> open_memory_store = [] {
    return std::optional<MemoryRecallStore>{};
  };
  // The working rules of a mounted folder and the user's global rules. Default: none.
  std::function<std::optional<std::string>(const std::filesystem::path& root)> folder_rules_text =
      [](const std::filesystem::path&) { return std::optional<std::string>{}; };
  std::function<std::optional<std::string>()> global_rules_text = [] { return std::optional<std::string>{}; };
  // The managed runtime status of the session folder. Default: none.
  std::function<std::optional<TurnRuntimeStatus>(const LiveSessionRuntime& runtime)> probe_runtime_status =
      [](const LiveSessionRuntime&) { return std::optional<TurnRuntimeStatus>{}; };
  // The skill service. Default: none, so the prompt lists no skills and no MCP servers.
  std::function<std::optional<PromptSkillService>()> open_skill_service = [] {
    return std::optional<PromptSkillService>{};
  };
  // The scheduler. Default: none, so the router lets every turn proceed without a call.
  std::function<std::optional<SchedulerRouterServices>()> open_scheduler = [] {
    return std::optional<SchedulerRouterServices>{};
  };
  // Whether the request is an unattended scheduled run. Default: not one.
  std::function<Result<bool>(std::string_view request_id)> is_scheduled_run_request = [](std::string_view) {
    return Result<bool>(false);
  };
  // Asks the user and waits for the answer (300 s bound, the stop token). Default: fails
  // closed with kRouterAskMissing, so nothing is created without consent.
  std::function<Result<RouterAskAnswer>(const RouterAskRequest& ask, std::stop_token stop)> await_router_confirmation =
      [](const RouterAskRequest&, std::stop_token) -> Result<RouterAskAnswer> {
    return fail(std::string(kRouterAskMissing));
  };
};

}  // namespace halvet
