#pragma once
// The services a turn reaches through a seam rather than a call: the scheduler's (its owner
// lives above the chat folder), telemetry (handed in at start-up), and neighbours below the
// chat folder that start-up fills with their owners' functions or whose defaults call
// their owners, so that tests can put fakes in their place. The turn calls every other
// neighbour directly. ChatManager holds one TurnServices, which start-up builds in one
// function (build_turn_services); a default that does not call its owner says plainly that
// the service is missing and never reports as done what was not done.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chat/requests/chat_request_inputs.h"
#include "chat/setup/scheduler_heuristics.h"
#include "chat/step/step_messages.h"
#include "chat/setup/setup_neighbours.h"
#include "chat/evidence/answer_evidence.h"
#include "chat/mission/session_mission.h"
#include "chat/setup/turn_task_strategy.h"
#include "documents/document_scope.h"
#include "infra/json.h"
#include "infra/llm/messages.h"
#include "infra/result.h"
#include "runtime/session/runtime_records.h"
#include "skills/skill_roots.h"
#include "tools/results/artifact_store.h"

namespace halvet {

struct LiveSessionRuntime;
struct LlmToolCall;
struct MissionRouterDecision;
struct FetchResultRow;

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

inline constexpr std::string_view kSkillsArgsNormalisationMissing =
    "INVALID_SKILLS_ARGS: skills argument normalisation is not available";

// ---- What the turn hands the services ----

struct FollowupBundleInput {
  const LiveSessionRuntime* session = nullptr;
  std::string_view request_id;
  std::uint32_t step = 0;
  const LlmToolCall* call = nullptr;
  const Json* result = nullptr;
  const Json* envelope = nullptr;
};

// The documents of a patent or paper fetch, to be copied into the session. The fetch
// registers its figures in `runtime`, a working copy of the session's runtime.
struct DocumentFetchInput {
  LiveSessionRuntime* runtime = nullptr;
  std::string_view tool_name;
  std::string_view key_type;
  const std::vector<std::string>* keys = nullptr;
  bool include_images = false;
  const std::vector<FetchResultRow>* rows = nullptr;
};

struct TurnServices {
  // ---- Skills ----
  // Scans the skill roots once; none when no store can be built. Default: no store, so no
  // skill is unloaded, "skill.used" reports "source" "unknown" and no create is forked.
  std::function<std::optional<SkillStoreView>()> open_skill_store = [] { return std::optional<SkillStoreView>{}; };
  // Normalises the arguments of a `skills` call. Default: fails with
  // kSkillsArgsNormalisationMissing, and the caller keeps the arguments as they were.
  std::function<Result<Json>(const Json& args)> normalize_skills_args = [](const Json&) -> Result<Json> {
    return fail(std::string(kSkillsArgsNormalisationMissing));
  };
  // The skill roots, for the source handles of the loaded skills. Default: none, so the turn
  // gets "@halvet_rules" but no "@skillfs:" handles, as when the skill store cannot be built.
  std::function<std::optional<SkillManager>()> open_skill_manager = [] { return std::optional<SkillManager>{}; };
  // The skill service. Default: none, so the prompt lists no skills and no MCP servers.
  std::function<std::optional<PromptSkillService>()> open_skill_service = [] {
    return std::optional<PromptSkillService>{};
  };

  // ---- Telemetry ----
  // Queues a telemetry event (name, session id, properties). Default: dropped, as when
  // telemetry is not initialised; start-up passes the telemetry seam.
  std::function<void(std::string_view event, std::optional<std::string> session, Json properties)> track_event =
      [](std::string_view, std::optional<std::string>, Json) {};

  // ---- Turn setup ----
  // Each default takes its caller's own "nothing there" path, except the task strategy and
  // the mission's two steps, whose owners are built: they default to them, and tests put
  // fakes in their place.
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
  // The long-term memory store. Default: none, read as memory not ready (no recall, no event).
  std::function<std::optional<MemoryRecallStore>()> open_memory_store = [] {
    return std::optional<MemoryRecallStore>{};
  };
  // The working rules of a mounted folder and the user's global rules. Default: none.
  std::function<std::optional<std::string>(const std::filesystem::path& root)> folder_rules_text =
      [](const std::filesystem::path&) { return std::optional<std::string>{}; };
  std::function<std::optional<std::string>()> global_rules_text = [] { return std::optional<std::string>{}; };
  // The managed runtime status of the session folder. Default: none; start-up passes the
  // runtime's probe.
  std::function<std::optional<TurnRuntimeStatus>(const LiveSessionRuntime& runtime)> probe_runtime_status =
      [](const LiveSessionRuntime&) { return std::optional<TurnRuntimeStatus>{}; };

  // ---- Scheduler (above the chat folder: stays a service) ----
  // Default: none, so the router lets every turn proceed without a call.
  std::function<std::optional<SchedulerRouterServices>()> open_scheduler = [] {
    return std::optional<SchedulerRouterServices>{};
  };

  // ---- Evidence ----
  // The skill and evidence services the step's messages draw on; their defaults select
  // no skills and no sources.
  StepMessageSeams step_message_seams;
  // The evidence services the final answer is shaped with. Default: no evidence is
  // captured or verified (see chat/evidence/answer_evidence.h).
  AnswerEvidenceServices answer_evidence;

  // ---- Tool results ----
  // Fetches the documents of a patent or paper fetch into the session and describes them
  // (the value replaces the tool result). Default: fails "materialize_document_fetch is not
  // available"; the result stays as the tool gave it, with that as a warning. Start-up
  // passes the document fetch.
  std::function<Result<Json>(const DocumentFetchInput&)> materialize_document_fetch =
      [](const DocumentFetchInput&) -> Result<Json> { return fail("materialize_document_fetch is not available"); };
  // The follow-up bundle of a tool result. Default: fails "write_followup_bundle is not
  // available", which the turn logs and goes on without a bundle. Start-up passes the
  // bundle writer (tools/results/followup_bundle.h).
  std::function<Result<FollowupBundleRefs>(const FollowupBundleInput&)> write_followup_bundle =
      [](const FollowupBundleInput&) -> Result<FollowupBundleRefs> {
    return fail("write_followup_bundle is not available");
  };
};

// One shared set of the defaults above.
std::shared_ptr<const TurnServices> default_turn_services();

}  // namespace halvet
