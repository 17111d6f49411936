#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/mcp_servers/mcp_image_schema.h"
#include "mcp/mcp_servers/mcp_registry.h"
#include "support/isolated_home.h"
#include "support/log_events.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

class McpRegistryReadTest : public testing::IsolatedHomeTest {
 protected:
  McpRegistryReadTest() : IsolatedHomeTest({.log_profile = "support"}) {}
  fs::path state_file() const { return home_.path() / "state" / "servers.json"; }
};

TEST_F(McpRegistryReadTest, CollectsTheToolsOfEnabledServersSortedWithImageInputsRewritten) {
  const std::string image_schema =
      R"({"type": "object", "properties": {"target_image_base64": {"type": "string"}}, "required": ["target_image_base64"]})";
  const std::string text = R"({"servers": {
    "zeta": {"name": "zeta", "enabled": true, "transport": {"kind": "stdio", "launcher": "command", "command": "z"},
             "tool_snapshots": [
               {"alias_name": "mcp_zeta__see", "original_name": "see", "description": "Looks", "input_schema": )" +
                           image_schema + R"(},
               {"alias_name": "mcp_zeta__Act", "original_name": "Act", "input_schema": null}]},
    "alpha": {"name": "alpha", "enabled": true, "transport": {"kind": "streamable_http", "url": "https://a.test"},
              "tool_snapshots": [{"alias_name": "mcp_alpha__find", "original_name": "find", "description": "Finds",
                                  "input_schema": {"type": "object"}}]},
    "off": {"name": "off", "enabled": false, "transport": {"kind": "streamable_http", "url": "https://o.test"},
            "tool_snapshots": [{"alias_name": "mcp_off__hidden", "original_name": "hidden", "input_schema": {}}]}
  }})";
  fs::create_directories(state_file().parent_path());
  std::ofstream(state_file(), std::ios::binary) << text;

  const std::vector<McpCatalogTool> tools = collect_enabled_tool_snapshots(state_file());
  const std::vector<McpCatalogTool> expected = {
      {"mcp_alpha__find", "Finds", Json{{"type", "object"}}},
      {"mcp_zeta__Act", "", Json(nullptr)},
      {"mcp_zeta__see", "Looks",
       Json{{"type", "object"},
            {"properties", {{"target_image_ref", {{"type", "string"}, {"description", std::string(kMcpImageRefDescription)}}}}},
            {"required", {"target_image_ref"}}}},
  };
  EXPECT_EQ(tools, expected);
  // The stored snapshots keep the server's own schema.
  EXPECT_EQ(testing::slurp(state_file()), text);
}

TEST_F(McpRegistryReadTest, NoPathOrABrokenFileGivesNoTools) {
  EXPECT_TRUE(collect_enabled_tool_snapshots(std::nullopt).empty());
  EXPECT_TRUE(collect_enabled_tool_snapshots(state_file()).empty());
  EXPECT_TRUE(testing::lines_with(home_.log_text(), "[mcp-state]").empty());
  fs::create_directories(state_file().parent_path());
  std::ofstream(state_file()) << R"({"servers": {"s": {"name": "s", "enabled": true, "enabled": true}}})";
  EXPECT_TRUE(collect_enabled_tool_snapshots(state_file()).empty());
  const auto lines = testing::lines_with(home_.log_text(), "[mcp-state]");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("[INFO] [mcp-state] Failed to read MCP state store: Failed to parse MCP state '" +
                                 state_file().string() + "': duplicate field `enabled`"))
      << lines[0];
}

}  // namespace
}  // namespace halvet
