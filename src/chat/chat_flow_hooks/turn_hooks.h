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
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "chat/chat_flow_final_response/final_response.h"
#include "chat/chat_flow_guards/loop_guard_states.h"
#include "chat/chat_flow_requests/chat_request_inputs.h"
#include "chat/chat_flow_scheduler/scheduler_heuristics.h"
#include "chat/chat_flow_scheduler/scheduler_router.h"
#include "chat/chat_flow_step_messages/step_messages.h"
#include "chat/chat_flow_tool_execution/tool_call_outcome.h"
#include "chat/chat_flow_tool_execution/tool_execution.h"
#include "chat/chat_flow_tool_results/tool_completion.h"
#include "chat/chat_flow_turn_setup/runtime_signals.h"
#include "chat/chat_flow_turn_setup/setup_neighbours.h"
#include "chat/chat_flow_turn_setup/turn_records.h"
#include "chat/chat_flow_turn_setup/turn_setup.h"
#include "chat/chat_request_records/pending_interactions.h"
#include "chat/mission/mission_calls.h"
#include "chat/progress_pack/turn_context_index.h"
#include "documents/document_scope.h"
#include "infra/http_client.h"
#include "infra/json.h"
#include "infra/llm/llm_config.h"
#include "infra/llm/stream/chat_stream.h"
#include "infra/llm/stream/progress.h"
#include "infra/llm/tool_definition.h"
#include "infra/result.h"
#include "infra/time.h"
#include "mcp/mcp_servers/mcp_registry.h"
#include "runtime/session/live_session.h"
#include "tools/artifact_store/artifact_store.h"
#include "tools/tool_context/search_rows.h"

namespace halvet {

namespace shell {
class App;
}
struct ChatManager;
struct TurnHooks;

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

// ---- What the turn loop hands its neighbours' services ----

struct ResponseUsageInput {
  std::optional<std::filesystem::path> session_folder;
  std::string_view session_id;
  std::string_view request_id;
  std::uint32_t step = 0;
  std::string_view provider;
  std::string_view model_id;
  const LlmChatResponse* response = nullptr;
};

struct FollowupBundleInput {
  const LiveSessionRuntime* session = nullptr;
  std::string_view request_id;
  std::uint32_t step = 0;
  const LlmToolCall* call = nullptr;
  const Json* result = nullptr;
  const Json* envelope = nullptr;
};

// A web search saved under the session's downloads (results.ndjson, search_trace.json).
struct WebSearchBundle {
  std::vector<std::string> read_guide;
  std::string bundle_dir;
  Json result_files = Json::object();
  Json quick_access = Json::object();
};

struct WebSearchBundleInput {
  const LiveSessionRuntime* session = nullptr;
  std::string_view tool_call_id;
  const Json* arguments = nullptr;
  std::string_view query;
  std::string_view source_label;  // "web"
  const Json* rows = nullptr;     // a JSON list
  std::uint32_t total = 0;
  std::uint64_t elapsed_ms = 0;
};

// The documents of a patent or paper fetch, to be copied into the session.
struct DocumentFetchInput {
  const LiveSessionRuntime* snapshot = nullptr;
  std::string_view tool_name;
  std::string_view key_type;
  const std::vector<std::string>* keys = nullptr;
  bool include_images = false;
  const std::vector<FetchResultRow>* rows = nullptr;
};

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
  // The document scope of the messages (documents/document_scope.h).
  std::function<DocumentScope(std::span<const ChatMessageInput> messages)> decide_document_scope =
      [](std::span<const ChatMessageInput> messages) { return halvet::decide_document_scope(messages); };
  // Whether a user text only follows up on an earlier request (documents/document_scope.h).
  std::function<bool(std::string_view text)> is_follow_up_message = [](std::string_view text) {
    return halvet::is_follow_up_message(text);
  };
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
  // Asks the user and waits for the answer (300 s bound, the stop token); start-up binds the
  // chat requests' ask wait. Default: fails closed with kRouterAskMissing, so nothing is
  // created without consent.
  std::function<Result<AskResult>(const AskWaitRequest& ask, std::stop_token stop)> await_router_confirmation =
      [](const AskWaitRequest&, std::stop_token) -> Result<AskResult> { return fail(std::string(kRouterAskMissing)); };

  // ---- Turn loop: services whose owners fill them at start-up ----
  // Whether the request is an unattended scheduled run. Default: false.
  // Start-up binds the application and the chat manager it reads.
  std::function<Result<bool>(std::string_view request_id)> is_scheduled_run_request =
      [](std::string_view) -> Result<bool> { return false; };
  // The scheduler intent router, before setup: proceed, a reply that ends the turn, or the
  // turn's error. Default: the router itself, over the slots above (tests replace it).
  std::function<SchedulerIntentOutcome(const TurnHooks& hooks, const SchedulerRouteRequest& request,
                                       std::stop_token stop)>
      route_scheduler_intent = &halvet::route_scheduler_intent;
  // The once-per-turn setup; its only error is "E_REQUEST_CANCELLED". Default: the setup
  // itself, over the slots above.
  std::function<Result<PreparedTurn>(const TurnHooks& hooks, const TurnSetupRequest& request, std::stop_token stop)>
      prepare_turn = &halvet::prepare_turn;
  // One tool call: cleaned, guarded, announced and dispatched against the stop.
  std::function<Result<ToolCallOutcome>(const ToolCallContext&, const LlmToolCall&)> run_tool_call =
      ::halvet::run_tool_call;
  // Closes a call: its log and telemetry events, the progress item and the step record.
  std::function<ToolCallCompletion(const ToolCallFinish&)> finish_tool_call = ::halvet::finish_tool_call;
  // The step's message list, fitted to the budget with its runtime layers.
  std::function<StepMessages(const StepMessagesInput&)> build_step_messages = halvet::build_step_messages;
  // The skill and evidence services the step's messages draw on; their defaults select
  // no skills and no sources.
  StepMessageSeams step_message_seams;
  // The final answer: repaired, verified and completed, or the empty-answer error.
  std::function<Result<ShapedFinalResponse>(const FinalResponseInput&)> shape_final_response =
      &halvet::shape_final_response;
  // The evidence services the final answer is shaped with. Default: no evidence is
  // captured or verified (see chat/evidence/answer_evidence.h).
  AnswerEvidenceServices answer_evidence;
  // Saves the rows of a web search made through an MCP tool. Default: fails
  // "persist_web_search_bundle is not available"; the result carries that as a warning.
  std::function<Result<WebSearchBundle>(const WebSearchBundleInput&)> persist_web_search_bundle =
      [](const WebSearchBundleInput&) -> Result<WebSearchBundle> {
    return fail("persist_web_search_bundle is not available");
  };
  // Fetches the documents of a patent or paper fetch into the session and describes them
  // (the value replaces the tool result). Default: fails "materialize_document_fetch is not
  // available"; the result stays as the tool gave it, with that as a warning.
  std::function<Result<Json>(const DocumentFetchInput&)> materialize_document_fetch =
      [](const DocumentFetchInput&) -> Result<Json> { return fail("materialize_document_fetch is not available"); };
  // Token usage of a model call. Default: nothing is recorded; start-up passes the
  // session usage ledger.
  std::function<void(const ResponseUsageInput&)> record_response_usage = [](const ResponseUsageInput&) {};
  // The follow-up bundle of a tool result. Default: fails "write_followup_bundle is not
  // available", which the turn logs and goes on without a bundle.
  std::function<Result<FollowupBundleRefs>(const FollowupBundleInput&)> write_followup_bundle =
      [](const FollowupBundleInput&) -> Result<FollowupBundleRefs> {
    return fail("write_followup_bundle is not available");
  };
};

}  // namespace halvet
