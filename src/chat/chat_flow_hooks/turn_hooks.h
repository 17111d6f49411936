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

#include "chat/chat_flow_guards/loop_guard_states.h"
#include "chat/chat_flow_requests/chat_request_inputs.h"
#include "chat/chat_flow_scheduler/router_ask.h"
#include "chat/chat_flow_scheduler/scheduler_heuristics.h"
#include "chat/chat_flow_step_messages/step_messages.h"
#include "chat/chat_flow_tool_execution/tool_call_outcome.h"
#include "chat/chat_flow_tool_execution/tool_execution.h"
#include "chat/chat_flow_tool_results/tool_completion.h"
#include "chat/chat_flow_turn_setup/runtime_signals.h"
#include "chat/chat_flow_turn_setup/setup_neighbours.h"
#include "chat/chat_flow_turn_setup/turn_records.h"
#include "chat/mission/mission_calls.h"
#include "chat/progress_pack/turn_context_index.h"
#include "documents/turn_routing.h"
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

// The scheduler intent router's view of the turn.
struct SchedulerIntentInput {
  std::optional<std::string> ui_language;  // the preferences' normalised UI language
  std::string_view request_id;
  std::string_view session_id;
  const std::vector<ChatMessageInput>* messages = nullptr;
  std::string_view reply_language;
  const shell::App* app = nullptr;
  ChatManager* chat_manager = nullptr;
  const LlmConfig* llm_config = nullptr;
  const http::Options* client = nullptr;
  std::stop_token stop;
};

// The once-per-turn setup's view of the turn.
struct TurnSetupInput {
  std::string_view request_id;
  std::string_view session_id;
  const std::vector<ChatMessageInput>* messages = nullptr;
  LiveSessionRuntime* session = nullptr;
  const LlmConfig* llm_config = nullptr;
  const http::Options* client = nullptr;
  std::optional<std::string> ui_language;
  std::string_view reply_language;
  const std::vector<ToolDefinition>* tool_definitions = nullptr;
  const std::vector<McpServerSummary>* mcp_server_summaries = nullptr;  // the visible servers
  std::stop_token stop;
};

struct StepMessagesInput {
  const std::vector<LlmMessage>* conversation = nullptr;
  const LiveSessionRuntime* session = nullptr;
  const PreparedTurn* setup = nullptr;
  std::string_view request_id;
  std::uint32_t step = 0;
  std::uint32_t step_limit = 0;
  const std::vector<ToolDefinition>* tool_definitions = nullptr;
  std::uint64_t token_budget = 0;
};

struct FinalResponseInput {
  std::string_view request_id;
  std::string_view session_id;
  std::uint32_t step = 0;
  std::string_view answer;
  std::optional<std::string> finish_reason;
  const std::vector<std::string>* receipts = nullptr;
  const std::vector<std::string>* output_paths = nullptr;
  std::string_view reply_language;
  const PreparedTurn* setup = nullptr;
  bool appendix_visibility = false;
  const LiveSessionRuntime* session = nullptr;
};

struct ShapedFinalResponse {
  std::string answer;
  std::uint64_t citation_contract_warnings = 0;
};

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

// The defaults of the turn-loop slots below (defined in turn_hook_defaults.cpp).
StepMessages step_messages_as_conversation(const StepMessagesInput& input);
PreparedTurn prepare_turn_from_policy(const TurnSetupInput& input);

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
  // Asks the user and waits for the answer (300 s bound, the stop token). Default: fails
  // closed with kRouterAskMissing, so nothing is created without consent.
  std::function<Result<RouterAskAnswer>(const RouterAskRequest& ask, std::stop_token stop)> await_router_confirmation =
      [](const RouterAskRequest&, std::stop_token) -> Result<RouterAskAnswer> {
    return fail(std::string(kRouterAskMissing));
  };

  // ---- Turn loop: services whose owners fill them at start-up ----
  // Whether the request is an unattended scheduled run. Default: false.
  // Start-up binds the application and the chat manager it reads.
  std::function<Result<bool>(std::string_view request_id)> is_scheduled_run_request =
      [](std::string_view) -> Result<bool> { return false; };
  // The scheduler intent router: an error ends the turn, a reply answers it, nothing lets
  // it go on. Default: nothing (the turn proceeds).
  std::function<Result<std::optional<std::string>>(const SchedulerIntentInput&)> route_scheduler_intent =
      [](const SchedulerIntentInput&) -> Result<std::optional<std::string>> { return std::optional<std::string>{}; };
  // The once-per-turn setup. Default: the conversation's non-blank messages, the latest
  // user text, the phase graph, evidence mode and lane budgets of the session's context
  // policy and both system prompts over an empty prompt context; no memory, flags false.
  std::function<PreparedTurn(const TurnSetupInput&)> prepare_turn = prepare_turn_from_policy;
  // One tool call: cleaned, guarded, announced and dispatched against the stop.
  std::function<Result<ToolCallOutcome>(const ToolCallContext&, const LlmToolCall&)> run_tool_call =
      ::halvet::run_tool_call;
  // Closes a call: its log and telemetry events, the progress item and the step record.
  std::function<ToolCallCompletion(const ToolCallFinish&)> finish_tool_call = ::halvet::finish_tool_call;
  // The step's message list. Default: the conversation as it is with the full prompt,
  // mode "full", pressure "relaxed", nothing injected or trimmed.
  std::function<StepMessages(const StepMessagesInput&)> build_step_messages = step_messages_as_conversation;
  // The final answer. Default: the answer unchanged, no citation warnings.
  std::function<Result<ShapedFinalResponse>(const FinalResponseInput&)> shape_final_response =
      [](const FinalResponseInput& input) -> Result<ShapedFinalResponse> {
    return ShapedFinalResponse{std::string(input.answer), 0};
  };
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
