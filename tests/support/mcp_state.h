#pragma once
// Plants MCP servers in the state file of the test's home, as an install would leave them.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "mcp/mcp_paths.h"
#include "mcp/mcp_servers/mcp_state_store.h"

namespace halvet::testing {

// Adds (or replaces) an enabled server with the given tool snapshots.
inline void store_enabled_mcp_server(const std::string& name, McpTransportConfig transport,
                                     std::vector<McpToolSnapshot> snapshots) {
  auto path = mcp_state_path();
  ASSERT_TRUE(path) << path.error();
  McpServersStateStore store = load_mcp_state_or_empty(*path);
  McpServerEntry entry;
  entry.name = name;
  entry.enabled = true;
  entry.transport = std::move(transport);
  entry.installed_at = entry.updated_at = "2026-01-01T00:00:00+00:00";
  entry.tool_snapshots = std::move(snapshots);
  store.servers[name] = std::move(entry);
  ASSERT_TRUE(save_mcp_state(*path, store));
}

}  // namespace halvet::testing
