#pragma once
// MCP tool names and capability records: the split of a qualified name
// mcp_<server>__<tool>, the ToolCapability of every tool the turn offers, and the role
// counts that tell a broker-like server (one that lists, inspects and runs other tools).
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"
#include "infra/llm/tool_definition.h"
#include "infra/shared_value.h"
#include "mcp/mcp_servers/mcp_server_records.h"

namespace halvet {

struct QualifiedToolName {
  std::optional<std::string> server;
  std::optional<std::string> tool;
  bool operator==(const QualifiedToolName&) const = default;
};

// Trimmed name; "mcp_" (case-sensitive) then the first "__" splits server and tool, each
// trimmed and absent when empty. Anything else: both absent. Never fails.
QualifiedToolName parse_qualified_tool_name(std::string_view name);

// A tool seen as a capability.
struct ToolCapability {
  std::string name;         // trimmed
  std::string description;  // trimmed
  SharedValue<Json> input_schema;  // as given (shared with the definition); {"type":"object"} when none
  std::optional<std::string> server;
  std::optional<std::string> original_name;
  bool is_mcp = false;                // server present
  std::optional<McpToolRole> role;    // only with a server
  bool operator==(const ToolCapability&) const = default;
};

// The capability of one tool. Non-blank overrides replace the parsed server and tool name.
// Without a server no role is kept (a given one is dropped); with one, the given role, or
// else classify_tool_role of the tool name (the whole name when none is known), the trimmed
// description and the schema. Never fails.
ToolCapability build_tool_capability(std::string_view name, std::string_view description,
                                     const std::optional<SharedValue<Json>>& input_schema,
                                     const std::optional<std::string>& server_override = std::nullopt,
                                     const std::optional<std::string>& original_name_override = std::nullopt,
                                     std::optional<McpToolRole> role = std::nullopt);

// One capability per definition, in order, without overrides or roles.
std::vector<ToolCapability> capabilities_from_tools(std::span<const ToolDefinition> tools);

struct McpRoleCounts {
  bool broker_like = false;  // an execute tool and a discovery or inspect tool
  std::string text;          // "discovery=2, execute=1": non-zero counts in role order
  bool operator==(const McpRoleCounts&) const = default;
};

// Counts a server's tools by role.
McpRoleCounts format_mcp_role_counts(std::span<const McpToolRole> roles);
// The same over any list of records with a `role` member.
template <class Tools>
McpRoleCounts format_mcp_role_counts_of(const Tools& tools) {
  std::vector<McpToolRole> roles;
  roles.reserve(tools.size());
  for (const auto& tool : tools) roles.push_back(tool.role);
  return format_mcp_role_counts(roles);
}

}  // namespace halvet
