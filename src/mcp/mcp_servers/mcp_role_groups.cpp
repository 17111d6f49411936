#include "mcp/mcp_servers/mcp_role_groups.h"

namespace halvet {

McpServerRoleGroups group_server_tools_by_role(const std::vector<McpToolSnapshot>& snapshots) {
  McpServerRoleGroups groups;
  for (const McpToolSnapshot& snapshot : snapshots) {
    switch (classify_tool_role(snapshot.original_name, snapshot.description, snapshot.input_schema)) {
      case McpToolRole::Discovery:
        groups.discovery_tools.push_back(snapshot.alias_name);
        break;
      case McpToolRole::Inspect:
        groups.inspect_tools.push_back(snapshot.alias_name);
        break;
      case McpToolRole::Execute:
        groups.execute_tools.push_back(snapshot.alias_name);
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
