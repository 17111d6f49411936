#pragma once
// The two guards that keep a turn from looping on its tool calls: the repeated-call guard
// blocks a call after its signature failed twice in a row, and the MCP discovery guard
// stops a turn that keeps browsing a broker server's catalogue without running any of its
// tools. The checks never change a state; the updates run after the call was closed.
#include <optional>
#include <string>

#include "chat/tool_calls/loop_guard_states.h"
#include "infra/json.h"
#include "infra/llm/messages.h"
#include "runtime/session/mcp_session_records.h"

namespace halvet {

inline constexpr std::string_view kToolLoopGuardBlocked = "TOOL_LOOP_GUARD_BLOCKED";
inline constexpr std::string_view kMcpNoNewInformation = "MCP_NO_NEW_INFORMATION";
inline constexpr std::string_view kMcpDiscoveryBudgetReached = "MCP_DISCOVERY_BUDGET_REACHED";

// `files`: "files|<action>|<path_ref or path>" (action trimmed, lower-cased, "?" when not a
// text); any other tool: the trimmed lower-cased name, "|" and the compact arguments.
std::string tool_call_signature(const LlmToolCall& call);

// The repeated-call record once the signature has failed at least twice in a row.
std::optional<Json> check_tool_loop_guard(const ToolLoopGuardState& state, const LlmToolCall& call);

// A failing call (status "error", an error text, or an MCP failure) extends its signature's
// streak; any other call ends it.
void record_tool_call_outcome(ToolLoopGuardState& state, const LlmToolCall& call, const Json& result, bool failed);

// Only for a discovery or inspect tool of a server that also runs tools: the low-yield
// record after more than 3 fruitless calls, else the budget record after more than 9 calls
// or more than 2 broad ones in a row.
std::optional<Json> check_mcp_discovery_guard(const McpDiscoveryGuardState& state, const LlmToolCall& call,
                                              const McpTurnTool& target);

// Names up to six seen tools once at least three are known.
std::string mcp_discovery_hint(const McpDiscoveryGuardState& state);

// Counts the call and what its result listed; an execute call resets the counters.
void update_mcp_discovery_guard(McpDiscoveryGuardState& state, const LlmToolCall& call, const Json& result,
                                bool failed, const McpTurnTool& target);

// Whether a discovery call browses broadly (one-character pattern, or no narrowing key and
// a listing mode or a limit above 50).
bool is_broad_discovery_call(const Json& arguments);

}  // namespace halvet
