#pragma once
// The agent turn: one ChatRequest carried from its entry to `chat:done` or to the error
// text the turn task reports. The turn runs on one worker thread in this order: entry,
// MCP visibility, user-turn intake, pre-loop steps (scheduler router, explicit skill
// preload, setup), then steps of one streamed model call each whose tool calls run one
// after another, and the final answer. Every phase is a function of ChatTurnState that
// either lets the turn go on, ends it with an answer (through emit_turn_done), or returns
// the turn's error. The turn never emits `chat:error` itself.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "chat/evidence/answer_evidence.h"
#include "chat/tool_calls/skill_authoring.h"
#include "chat/tool_calls/loop_guard_states.h"
#include "chat/turn_services.h"
#include "chat/requests/chat_request_inputs.h"
#include "chat/setup/scheduler_router.h"
#include "chat/setup/turn_setup.h"
#include "chat/step/step_messages.h"
#include "chat/tool_calls/tool_call_outcome.h"
#include "chat/tool_calls/tool_execution.h"
#include "chat/tool_calls/tool_completion.h"
#include "chat/setup/turn_records.h"
#include "infra/http_client.h"
#include "infra/llm/llm_config.h"
#include "infra/llm/messages.h"
#include "infra/llm/stream/chat_stream.h"
#include "infra/llm/stream/progress.h"
#include "infra/llm/tool_definition.h"
#include "infra/remote_config.h"
#include "infra/result.h"
#include "infra/time.h"
#include "mcp/mcp_servers/mcp_registry.h"
#include "runtime/session/live_session.h"
#include "tools/results/artifact_store.h"

namespace halvet {

namespace shell {
class App;
}
struct ChatManager;

// The text appended to both system prompts of an unattended scheduled run.
inline constexpr std::string_view kUnattendedExecutionContext =
    "<execution_context>\n"
    "mode: unattended_scheduled_run\n"
    "user_availability: unavailable\n"
    "- Continue without asking the user; choose a reasonable path from the task instructions and available "
    "context.\n"
    "- Do not create, modify, or schedule automation tasks from this unattended run.\n"
    "- Actions that would need the user's approval (local commands, Python runs, skill and MCP changes) are "
    "refused unless the task allows them; a refused action was not done, so carry on without it and say in the "
    "final answer what the user should do.\n"
    "</execution_context>";

inline constexpr std::string_view kMaxStepsError = "Reached max steps without completion";

// Builds the model-facing envelope of one stored tool result on the payload lane.
using ToolEnvelopeBuilder = std::function<Json(const LiveSessionRuntime& session, std::string_view request_id,
                                               std::uint32_t step, const LlmToolCall& call, const Json& result,
                                               const std::optional<PersistedToolResultArtifact>& stored)>;

// A test's stand-in for the scheduler intent router: the turn takes its outcome as the
// router's.
using SchedulerRouterStandIn = std::function<SchedulerIntentOutcome(const SchedulerRouteRequest& request)>;

// Everything the turn keeps from its entry to its end. Owned by the turn's thread alone.
struct ChatTurnState {
  // Entry.
  MonoTime started_at{};
  std::string request_id;
  const shell::App* app = nullptr;  // null in tests that drive phases alone
  ChatManager* chat_manager = nullptr;
  std::shared_ptr<const TurnServices> services_at_entry;  // the manager's; null: the defaults
  std::stop_token stop;
  EventEmitter emit;  // the window shell's emitter, or a test's
  std::vector<ChatMessageInput> messages;
  std::optional<std::string> ui_language;
  std::optional<ChatExecutionContext> execution_context;
  std::optional<std::string> model_id;
  LlmConfig llm_config;
  std::optional<std::string> requested_model_id;
  std::uint32_t step_limit = 0;
  std::optional<SkillFlowContext> flow_context;
  std::optional<ChatFlowExpectation> flow_expectation;
  std::string session_id;
  LiveSessionRuntime session;
  http::Options http_client;
  bool is_scheduled_run = false;
  std::vector<ToolDefinition> tool_definitions;  // name-sorted; visibility-filtered after that phase
  std::set<std::string> tool_names;               // names of tool_definitions
  std::optional<std::filesystem::path> mcp_state_file;
  std::vector<McpServerSummary> mcp_server_summaries;  // visible servers after the visibility phase
  std::string latest_user_text;

  // User-turn intake.
  std::optional<std::string> preferred_ui_language;  // the preferences', normalised
  std::optional<std::string> user_name;
  std::string reply_language = "en";  // "en", "ja" or "cn"
  bool image_only_upload = false;
  std::uint64_t image_only_attachment_count = 0;
  std::optional<SkillStoreView> skill_store;

  // Setup and step loop.
  PreparedTurn setup;
  std::optional<std::filesystem::path> payload_dump_dir;
  std::uint32_t current_step = 0;
  std::vector<LlmMessage> conversation;
  std::vector<LlmContentPart> step_tool_results;
  std::optional<std::string> pending_readiness_directive;
  // The unmet skill resource sets already acted on in this turn; only grows.
  std::set<std::string> handled_readiness_signatures;
  std::vector<std::string> tool_sequence;
  std::vector<std::string> semantic_sequence;
  std::vector<std::string> guard_hits;
  ToolLoopGuardState tool_loop_guard;
  McpDiscoveryGuardState mcp_discovery_guard;
  std::vector<std::string> turn_output_paths;
  // The request's artifact lookup and cited-count diagnostics, grown after each tool call.
  TurnEvidenceState evidence;
  std::string prompt_mode = "full";
  std::string context_pressure = "relaxed";
  MonoTime call_started_at{};

  // The envelope builder of the payload lane; build_tool_result_envelope unless a test
  // replaces it.
  ToolEnvelopeBuilder lane_envelope_builder;
  // Empty: the scheduler intent router itself.
  SchedulerRouterStandIn scheduler_router_stand_in;
  // Empty: every tool call runs its own handler (execute_tool_call_for_tests).
  ToolRouteStandIn tool_route_stand_in;
  // The neighbours of turn setup; null: their owners (owner_setup_neighbours).
  const TurnSetupNeighbours* setup_neighbours = nullptr;

  const TurnServices& services() const;
};

// How a phase leaves the turn when it does not fail.
enum class TurnFlow { proceed, finished };
using PhaseResult = Result<TurnFlow>;

// The chat model of the applied request profile whose id equals the trimmed id, with the
// profile's multimodal model; nothing for a blank id or no match.
std::optional<LlmModelSelection> lookup_remote_chat_model(std::string_view model_id);

// A tool that is not a qualified MCP tool is always visible; a qualified one only when
// the turn offers it under exactly that name.
bool is_tool_visible_in_turn(const std::set<std::string>& offered, std::string_view tool_name);

// The reply language of the turn's fixed replies: the first of the request's and the
// preferences' normalised UI languages decides ("zh" gives "cn"); "en" otherwise.
std::string reply_language_for(const std::optional<std::string>& request_language,
                               const std::optional<std::string>& preferred_language);

// The category of a call in the turn's semantic sequence.
std::string_view tool_call_category(ToolCallKind kind, std::string_view tool_name);

// Cancellation passes with the bare code; every other error text unchanged.
std::string turn_error_text(std::string_view error);

// ---- Phases, in turn order ----

// Entry up to the first wait: model lookup, configuration, rate limit, `chat.start` and
// `chat.started`, the session, the tool list, the MCP server summaries and the stop check.
Result<ChatTurnState> begin_chat_turn(const ChatRequest& request, const shell::App* app, ChatManager& chat_manager,
                                      std::string request_id, std::stop_token stop, EventEmitter emit);

// The MCP visibility decision: narrows the offered tools and the server summaries.
Status apply_turn_mcp_visibility(ChatTurnState& turn);

// The user's side of the turn; ends it at once for an upload of images alone.
PhaseResult run_user_turn_intake(ChatTurnState& turn);

// Scheduler router, explicit skill preload, setup, then the conversation of the loop.
PhaseResult run_pre_loop_steps(ChatTurnState& turn);

// Steps until a final answer, an early ending, an error or the step limit.
Status run_step_loop(ChatTurnState& turn);

// One step: head, model call, and either the final answer or the reply's tool calls.
PhaseResult run_turn_step(ChatTurnState& turn, std::uint32_t step);

// What the head hands the step's model call.
struct StepHead {
  StepMessages step_messages;
  std::vector<LlmMessage> messages;
  Json turn_diagnostic;
};
Result<StepHead> run_step_head(ChatTurnState& turn, std::uint32_t step);

// The step's one streamed model call with its usage, latency and epoch bookkeeping; the
// reply's content is appended to the conversation.
Result<LlmChatResponse> call_step_model(ChatTurnState& turn, const StepHead& head);

// The reply's tool calls, one after another; then the step's results as one user message.
PhaseResult run_reply_tool_calls(ChatTurnState& turn, const std::vector<LlmToolCall>& calls);

// One tool call from its dispatch to its queued result part.
PhaseResult run_one_tool_call(ChatTurnState& turn, const LlmToolCall& call);
// What the turn lends one tool call: its ids, session, offered tools, guards, emitter and
// stop, with the call's own message list, enabled tools and step.
ToolCallContext turn_tool_call_context(ChatTurnState& turn, const std::vector<LlmMessage>& messages,
                                       const std::set<std::string>& enabled_tools, std::uint32_t step);
// The closing input of one call: the turn's ids and model with the call's outcome.
ToolCallFinish turn_tool_call_finish(ChatTurnState& turn, std::uint32_t step, const ToolCallOutcome& outcome,
                                     const Json& result, const Json& shown_result, std::string_view status,
                                     MonoTime started, std::string action);

// The final answer of a reply without tool calls.
Status complete_turn_with_answer(ChatTurnState& turn, const LlmChatResponse& response);

// The one ending with an answer: the final diagnostics (final answer only, so they are on
// disk when the page learns of the ending), `chat:done`, `chat.done`, telemetry and the
// session written back to the table.
void emit_turn_done(ChatTurnState& turn, const std::string& content, std::uint32_t step, std::uint64_t tool_calls,
                    std::string_view status, bool final_answer);

// The whole turn on the calling thread. Success means `chat:done` was sent; the error is
// the text the turn task reports ("E_REQUEST_CANCELLED" for a stop).
Status run_chat_turn(const ChatRequest& request, const shell::App& app, ChatManager& chat_manager,
                     std::string request_id, std::stop_token stop);
// The same with the events sent through `emit` (tests and benchmarks), and a test's
// stand-ins for the scheduler intent router, for tool handlers and for turn setup's
// neighbours when given.
Status run_chat_turn_with(const ChatRequest& request, const shell::App* app, ChatManager& chat_manager,
                          std::string request_id, std::stop_token stop, EventEmitter emit,
                          SchedulerRouterStandIn scheduler_router_stand_in = {},
                          ToolRouteStandIn tool_route_stand_in = {},
                          const TurnSetupNeighbours* setup_neighbours = nullptr);

}  // namespace halvet
