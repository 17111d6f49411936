/*
 * Checks how group_server_tools_by_role sorts a server's tool snapshots into alias lists by role,
 * and that the server counts as a broker when an execute tool stands beside a discovery or inspect
 * tool. Each case holds the complete expected groups, so one comparison covers the three lists and
 * the flag.
 */
#include "mcp/mcp_servers/mcp_role_groups.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace halvet {
namespace {

// A name starting with "call" gets a schema with a tool_name property, other names an empty
// object. So role_tool("call_a") has the alias mcp_s__call_a and that schema, and its stored role
// stays Unknown.
McpToolSnapshot role_tool(const std::string& name, McpToolRole stored = McpToolRole::Unknown) {
  Json schema = Json::object();
  if (name.starts_with("call")) schema = Json{{"properties", {{"tool_name", {{"type", "string"}}}}}};
  return McpToolSnapshot{"mcp_s__" + name, name, "", schema, stored};
}

TEST(McpRoleGroups, ABrokerNeedsAnExecuteToolBesideADiscoveryOrInspectTool) {
  struct Case {
    const char* label;
    std::vector<McpToolSnapshot> tools;
    McpServerRoleGroups groups;
  };
  const std::vector<Case> cases = {
      {"no snapshots", {}, {}},
      {"execute only", {role_tool("call_a"), role_tool("call_b")}, {{}, {}, {"mcp_s__call_a", "mcp_s__call_b"}, false}},
      {"discovery and inspect only",
       {role_tool("list_tools"), role_tool("describe_tool")},
       {{"mcp_s__list_tools"}, {"mcp_s__describe_tool"}, {}, false}},
      {"execute and inspect", {role_tool("describe_tool"), role_tool("call_tool")},
       {{}, {"mcp_s__describe_tool"}, {"mcp_s__call_tool"}, true}},
      {"execute and discovery, unknown left out",
       {role_tool("weather"), role_tool("search"), role_tool("call_it")},
       {{"mcp_s__search"}, {}, {"mcp_s__call_it"}, true}},
      // The stored role is not used: a tool stored as execute that classifies as unknown is in no list.
      {"stored role ignored", {role_tool("weather", McpToolRole::Execute), role_tool("search")},
       {{"mcp_s__search"}, {}, {}, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(group_server_tools_by_role(c.tools), c.groups);
  }
}

}  // namespace
}  // namespace halvet
