#pragma once
// The role grouping of one server's tools, which tells whether the server is a broker: a
// discovery or inspect tool beside an execute tool that runs inner tools by name.
#include <vector>

#include "mcp/mcp_servers/mcp_server_records.h"
#include "runtime/session/mcp_session_records.h"

namespace halvet {

// Each snapshot's role decided again by classify_tool_role from its original name,
// description and schema (the stored role is not used); alias names listed by role in
// snapshot order, unknown roles left out. Never fails.
McpServerRoleGroups group_server_tools_by_role(const std::vector<McpToolSnapshot>& snapshots);

// The role of each snapshot, in snapshot order, by classify_tool_role.
std::vector<McpToolRole> classify_snapshot_roles(const std::vector<McpToolSnapshot>& snapshots);
// The grouping of snapshots whose roles are already known (`roles` in snapshot order).
McpServerRoleGroups group_tools_by_known_roles(const std::vector<McpToolSnapshot>& snapshots,
                                               const std::vector<McpToolRole>& roles);

}  // namespace halvet
