#pragma once
// What stands around one call of an MCP server's tool: which server and tool an alias
// names, whether the call may go out, what a failure means for the rest of the session, and
// what a broker's inspect call taught. The call itself is mcp_tool_call.h's.
//
// A broker server exposes a few outer tools (discovery, inspect, execute) through which
// many inner tools are reached. An execute call has a key naming its inner tool; once such
// a call fails in a way that names a missing dependency, an unknown tool, missing
// authentication or an unsupported capability, the session refuses the same key without
// contacting the server again.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "infra/llm/messages.h"
#include "mcp/mcp_servers/mcp_registry.h"
#include "runtime/session/live_session.h"

namespace halvet {

inline constexpr std::string_view kMcpToolUnavailableCode = "MCP_TOOL_UNAVAILABLE";
inline constexpr std::string_view kMcpMetaToolMisuseCode = "MCP_META_TOOL_MISUSE";
inline constexpr std::string_view kMcpMetaToolMisuseReason =
    "Outer MCP tool aliases cannot be passed as inner tool_name values.";
inline constexpr std::string_view kMcpMetaToolMisuseHint =
    "Use the broker MCP's own discovery/inspect workflow to pick an inner tool, then execute that inner tool name "
    "directly.";
inline constexpr std::string_view kMcpNonRetryableHint =
    "This capability already failed as non-retryable in the current session. Use discovery/inspect tools or choose a "
    "different inner tool.";

// A recognised unavailable capability: the trimmed error text, the advice, the code.
struct McpUnavailableHint {
  std::string error_text;
  std::string message;
  std::string code{kMcpToolUnavailableCode};
  bool operator==(const McpUnavailableHint&) const = default;
};

// ---- Alias resolution ---------------------------------------------------------------------

// Within the request that stored the session's turn table, the alias exactly as written in
// that table only; otherwise lookup_mcp_alias.
std::optional<McpTurnTool> resolve_mcp_tool_alias(const LiveSessionRuntime& runtime, const McpStatePath& path,
                                                  std::string_view request_id, std::string_view alias);

// The trimmed alias among the enabled servers of the registry on disk (name order; the
// first server holding it wins); an unreadable registry holds nothing.
std::optional<McpTurnTool> lookup_mcp_alias(const McpStatePath& path, std::string_view alias);

// The first snapshot whose alias equals the (trimmed) alias, as a turn tool whose role is
// classified again from the snapshot.
std::optional<McpTurnTool> find_alias_in_server(const std::vector<McpToolSnapshot>& snapshots, std::string_view alias,
                                                const McpServerEntry& entry, const McpServerRoleGroups& groups);

// ---- Checks before the call -----------------------------------------------------------------

// The argument `tool_name` is a string naming an outer MCP alias.
bool tool_name_is_outer_alias(const Json& arguments);

// For an execute tool: "<server>::execute::<inner>", the server trimmed and lower-cased,
// the inner name the trimmed string `tool_name` (else `name`) when not blank, else the
// tool's original name, lower-cased. None for every other role.
std::optional<std::string> broker_inner_tool_key(std::string_view server_name, McpToolRole role,
                                                 std::string_view original_name, const Json& arguments);

// The MCP_TOOL_UNAVAILABLE tool error text when the session already holds the key.
std::optional<std::string> non_retryable_tool_error(const LiveSessionRuntime& runtime,
                                                    const std::optional<std::string>& key);

// ---- Judging the outcome ----------------------------------------------------------------------

// The hint for an error result whose first non-blank text is recognised; none for a result
// that is no error.
std::optional<McpUnavailableHint> classify_mcp_call_result(const Json& result);

// The trimmed non-blank "error", the trimmed non-blank "message", and the first string
// "text" of a "content" array (untrimmed), in that order.
std::vector<std::string> mcp_result_texts(const Json& value);

// The four groups (missing dependency, unknown inner tool, missing authentication or
// configuration, not supported), tested in that order on the lower-cased text.
std::optional<McpUnavailableHint> mcp_unavailable_hint(std::string_view error_text);

// ---- Broker inspect memory --------------------------------------------------------------------

// For an inspect tool of a broker server: stores what the result describes under
// lowercase_name_pair(server, name), replacing an earlier record. A result that names no
// tool is recorded under the call's trimmed `tool_names` text, so an inspection and a later
// execute of the same inner tool meet.
void remember_broker_inspect_result(LiveSessionRuntime& runtime, const McpTurnTool& tool, const Json& arguments,
                                    const Json& result);

// The inner tool a result describes; its name is the result's "name", else its
// "tool_names", else `fallback_name` when not blank.
std::optional<McpInspectedTool> parse_inspect_result(const Json& result, std::string_view fallback_name = {});

// The non-blank strings (trimmed) of the first array among "required", "required_params"
// and parameter.required.
std::vector<std::string> inspect_required_fields(const Json& object);

// ---- Helpers for the turn's guards ------------------------------------------------------------

// Tool names a result mentions: "name", "title", "tool_name", "original_name" of objects
// reached through "tools", "tool_names", "items" and "results", at most four levels deep;
// collection stops once eight are held.
std::vector<std::string> mcp_result_tool_names(const Json& result);
void collect_tool_names(const Json& value, std::set<std::string>& seen, std::vector<std::string>& names,
                        std::size_t depth);

// The newest user text part that is not an "Internal runtime recovery:" note, untrimmed.
std::optional<std::string> latest_user_text_without_recovery_note(const std::vector<LlmMessage>& messages);

}  // namespace halvet
