#pragma once
// The execution of one tool call of a model reply: nulls are cleaned out of the arguments,
// the skill-authoring step may take the call over, the MCP server behind an alias is
// resolved, the tool's capability is classified, the loop guards are consulted, the front
// end is told the tool is executing, and the call is dispatched against the request's stop
// token. Malformed, empty and guarded calls come back as fixed records without reaching the
// dispatcher; a dispatcher failure becomes a tool error record. The only error is
// "E_REQUEST_CANCELLED".
//
// The dispatcher runs on the worker pool on copies of the session runtime and of what the
// request borrows, raced with the request's stop: a stop returns at once, even while a tool
// that does not watch the token winds down on its own, and the runtime takes the tool's
// changes only when the tool finished in time.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "chat/tool_calls/loop_guard_states.h"
#include "chat/tool_calls/tool_call_outcome.h"
#include "infra/json.h"
#include "infra/llm/messages.h"
#include "infra/llm/stream/progress.h"
#include "infra/llm/tool_definition.h"
#include "infra/result.h"
#include "mcp/mcp_servers/mcp_registry.h"
#include "runtime/session/live_session.h"
#include "tools/dispatch/tool_dispatch.h"

namespace halvet {

namespace shell {
class App;
}
struct ChatManager;
struct SkillStoreView;

using ToolCallDispatcher = std::function<ToolOutcome(const ToolDispatchRequest&, std::stop_token)>;

// What the turn lends one tool call. Pointers are borrowed for the length of the call;
// `runtime`, `loop_guard` and `discovery_guard` are never null.
struct ToolCallContext {
  EventEmitter emit;                 // chat:progress of the call
  // The skill store a `skills` create forks from; null: the skill roots', scanned when needed.
  const SkillStoreView* skill_store = nullptr;
  const shell::App* app = nullptr;
  ChatManager* chat_manager = nullptr;
  std::string session_id;
  std::string request_id;
  std::uint32_t step = 1;  // 0 for the turn's skill preload
  const std::vector<LlmMessage>* messages = nullptr;    // the step's messages
  const std::vector<ToolDefinition>* tools = nullptr;   // offered this turn, catalogue order
  LiveSessionRuntime* runtime = nullptr;
  McpStatePath mcp_state_path;  // asked only when the cached table is for another request
  const ToolLoopGuardState* loop_guard = nullptr;
  const McpDiscoveryGuardState* discovery_guard = nullptr;
  std::stop_token stop;
  // Handed on to the dispatcher.
  const std::set<std::string>* enabled_tools = nullptr;
  std::string language;
  std::optional<std::string> model_id;
  std::optional<std::string> requested_model_id;
  // Called on a pool thread with the copies; execute_tool_call unless a test replaces it.
  ToolCallDispatcher dispatch = [](const ToolDispatchRequest& request, std::stop_token stop) {
    return execute_tool_call(request, std::move(stop));
  };
};

// The outcome of the call, or "E_REQUEST_CANCELLED" once the request's token has fired
// (checked before the notice, after the dispatcher returns, and before returning).
Result<ToolCallOutcome> run_tool_call(const ToolCallContext& context, const LlmToolCall& call);

// A copy without nulls: null members and elements are dropped after their own stripping;
// containers that become empty stay; a top-level null stays null.
Json strip_null_fields(const Json& value);

// Class and kind of the call's tool, from the first definition whose name matches ignoring
// ASCII case and the MCP target's server, tool name and role.
struct ToolCapabilityVerdict {
  ToolCapabilityClass capability_class = ToolCapabilityClass::other;
  ToolCallKind call_kind = ToolCallKind::Other;
  bool operator==(const ToolCapabilityVerdict&) const = default;
};
ToolCapabilityVerdict classify_tool_capability(std::string_view name, const std::vector<ToolDefinition>* tools,
                                               const std::optional<McpTurnTool>& target);

// Sets the item's mcpServerName, mcpOriginalName and mcpRole from the target, if any.
void set_mcp_progress_fields(ChatProgressItem& item, const std::optional<McpTurnTool>& target);

// The `skills` display annotation shared by the executing notice ("stage") and the finished
// item ("receipt"): phase "package" for a trimmed `action` of exactly "install", else
// "mutation", with the call's attempt number. Only for `skills` (ASCII case ignored) with
// object arguments.
void annotate_skill_operation(Json& shown_args, std::string_view tool_name, LiveSessionRuntime& runtime,
                              std::string_view request_id, std::string_view tool_call_id,
                              std::string_view presentation_role);

// Whether the arguments a progress item shows can differ from the call's own: only for
// `skills` (redacted and annotated), `files` (written content redacted) and `mcp` (install
// secrets redacted), ASCII case ignored. Every other tool shows its arguments as they are.
bool shows_arguments_changed(std::string_view tool_name);

}  // namespace halvet
