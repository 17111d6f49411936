#include "mcp/mcp_servers/mcp_registry.h"

#include <algorithm>
#include <utility>

#include "mcp/mcp_servers/mcp_image_schema.h"
#include "mcp/mcp_servers/mcp_state_store.h"

namespace halvet {

std::vector<McpCatalogTool> collect_enabled_tool_snapshots(const std::optional<std::filesystem::path>& path) {
  McpServersStateStore store = load_mcp_state_or_empty(path);
  std::vector<McpCatalogTool> tools;
  for (auto& [name, entry] : store.servers) {
    if (!entry.enabled) continue;
    for (McpToolSnapshot& snapshot : entry.tool_snapshots) {
      tools.push_back(McpCatalogTool{std::move(snapshot.alias_name), std::move(snapshot.description),
                                     rewrite_image_schema_inputs(snapshot.input_schema)});
    }
  }
  std::stable_sort(tools.begin(), tools.end(),
                   [](const McpCatalogTool& a, const McpCatalogTool& b) { return a.alias_name < b.alias_name; });
  return tools;
}

}  // namespace halvet
