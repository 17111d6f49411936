#include "mcp/mcp_servers/mcp_role_groups.h"

namespace halvet {

McpServerRoleGroups group_server_tools_by_role(const std::vector<McpToolSnapshot>& snapshots) {
  return group_tools_by_known_roles(snapshots, classify_snapshot_roles(snapshots));
}

std::vector<McpToolRole> classify_snapshot_roles(const std::vector<McpToolSnapshot>& snapshots) {
  std::vector<McpToolRole> roles;
  roles.reserve(snapshots.size());
  for (const McpToolSnapshot& snapshot : snapshots)
    roles.push_back(classify_tool_role(snapshot.original_name, snapshot.description, *snapshot.input_schema));
  return roles;
}

McpServerRoleGroups group_tools_by_known_roles(const std::vector<McpToolSnapshot>& snapshots,
                                               const std::vector<McpToolRole>& roles) {
  McpServerRoleGroups groups;
  for (std::size_t i = 0; i < snapshots.size() && i < roles.size(); ++i) {
    switch (roles[i]) {
      case McpToolRole::Discovery:
        groups.discovery_tools.push_back(snapshots[i].alias_name);
        break;
      case McpToolRole::Inspect:
        groups.inspect_tools.push_back(snapshots[i].alias_name);
        break;
      case McpToolRole::Execute:
        groups.execute_tools.push_back(snapshots[i].alias_name);
        break;
      case McpToolRole::Unknown:
        break;
    }
  }
  groups.broker_like =
      !groups.execute_tools.empty() && (!groups.discovery_tools.empty() || !groups.inspect_tools.empty());
  return groups;
}

}  // namespace halvet
