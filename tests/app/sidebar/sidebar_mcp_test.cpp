// The sidebar's MCP commands when the page goes away while they probe: nothing is stored.
#include <gtest/gtest.h>

#include <stop_token>

#include "app/sidebar/sidebar_mcp.h"
#include "mcp/mcp_paths.h"
#include "mcp/mcp_servers/mcp_state_store.h"
#include "support/isolated_home.h"
#include "support/mcp_state.h"

namespace halvet {
namespace {

class SidebarMcpStop : public testing::IsolatedHomeTest {};

TEST_F(SidebarMcpStop, AStoppedCommandStoresNoOutcome) {
  const McpToolSnapshot kept{.alias_name = "mcp_docs__read", .original_name = "read", .description = "Read"};
  testing::store_enabled_mcp_server(
      "docs", McpTransportConfig{McpTransportConfig::StreamableHttp{std::string(testing::kRefusedServiceDomain)}},
      {kept});
  auto path = mcp_state_path();
  ASSERT_TRUE(path) << path.error();
  const McpServersStateStore before = load_mcp_state_or_empty(*path);
  // This copy serves twice: it is the state saved before the second command and the result
  // expected after it.
  McpServersStateStore disabled = before;
  disabled.servers.at("docs").enabled = false;

  std::stop_source source;
  // Stop is requested before either command runs, so both receive a token that is already stopped
  // and the outcome does not depend on timing.
  source.request_stop();
  SessionTable sessions;
  auto refreshed = sidebar_refresh_mcp_servers(nullptr, sessions, source.get_token());
  ASSERT_FALSE(refreshed);
  EXPECT_TRUE(refreshed.error().starts_with("E_REQUEST_CANCELLED")) << refreshed.error();
  EXPECT_EQ(load_mcp_state_or_empty(*path).servers, before.servers);

  // The server has to be stored as disabled first. Were it still enabled, a command that wrongly
  // saved its result would leave the same servers behind, and the last comparison could not tell.
  ASSERT_TRUE(save_mcp_state(*path, disabled));
  auto enabled = sidebar_set_mcp_server_enabled(nullptr, sessions, "docs", true, source.get_token());
  ASSERT_FALSE(enabled);
  EXPECT_TRUE(enabled.error().starts_with("E_REQUEST_CANCELLED")) << enabled.error();
  EXPECT_EQ(load_mcp_state_or_empty(*path).servers, disabled.servers);
}

}  // namespace
}  // namespace halvet
