// Qualified MCP tool names, capability records and the role counts of a server.
#include "mcp/capability_registry/capability_registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvet {
namespace {

TEST(QualifiedToolName, SplitTable) {
  struct Case {
    std::string name;
    std::optional<std::string> server, tool;
  };
  // The name is trimmed, the case-sensitive "mcp_" prefix is removed, and the rest splits at the
  // first "__", so "a__b__c" gives "a" and "b__c". Each half is trimmed as well, and an empty half
  // becomes nullopt while the other is kept: "mcp___x" leaves "__x", which has no server but the
  // tool "x". Without a separator, as in "mcp_srv", both halves are nullopt.
  const Case cases[] = {
      {"mcp_srv__search_tools", "srv", "search_tools"},
      {"  mcp_a__b__c  ", "a", "b__c"},
      {"mcp___x", std::nullopt, "x"},
      {"mcp_srv__", "srv", std::nullopt},
      {"mcp_ s __ t ", "s", "t"},
      {"mcp_srv", std::nullopt, std::nullopt},
      {"MCP_srv__x", std::nullopt, std::nullopt},
      {"mcp", std::nullopt, std::nullopt},
      {"files", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parse_qualified_tool_name(c.name), (QualifiedToolName{c.server, c.tool})) << c.name;
}

TEST(ToolCapabilityRecord, McpBuiltInAndOverriddenNames) {
  const Json schema{{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}};
  ToolCapability mcp = build_tool_capability(" mcp_srv__search_tools ", "  Search.  ", schema, std::nullopt,
                                             std::nullopt, McpToolRole::Discovery);
  EXPECT_EQ(mcp.name, "mcp_srv__search_tools");
  EXPECT_EQ(mcp.description, "Search.");
  EXPECT_EQ(mcp.input_schema, schema);
  EXPECT_EQ(mcp.server, "srv");
  EXPECT_EQ(mcp.original_name, "search_tools");
  EXPECT_TRUE(mcp.is_mcp);
  EXPECT_EQ(mcp.role, McpToolRole::Discovery);

  // A built-in tool keeps no role even when one is given; no schema means {"type":"object"}.
  ToolCapability files = build_tool_capability("files", "", std::nullopt, std::nullopt, std::nullopt,
                                               McpToolRole::Execute);
  EXPECT_FALSE(files.is_mcp);
  EXPECT_EQ(files.server, std::nullopt);
  EXPECT_EQ(files.original_name, std::nullopt);
  EXPECT_EQ(files.role, std::nullopt);
  EXPECT_EQ(files.input_schema, (Json{{"type", "object"}}));

  // An unparsed name becomes an MCP capability through a non-blank server override; a blank
  // override changes nothing.
  ToolCapability upper = build_tool_capability("MCP_srv__x", "", std::nullopt, std::string(" srv "), std::nullopt,
                                               McpToolRole::Inspect);
  EXPECT_TRUE(upper.is_mcp);
  EXPECT_EQ(upper.server, "srv");
  // The name did not parse and no original name was passed, so the server override alone makes
  // this an MCP capability and the tool name stays unset.
  EXPECT_EQ(upper.original_name, std::nullopt);
  EXPECT_EQ(upper.role, McpToolRole::Inspect);
  // The two overrides act independently: the blank server leaves the parsed "a" in place, while
  // "c" replaces the parsed "b".
  ToolCapability blank = build_tool_capability("mcp_a__b", "", std::nullopt, std::string("  "), std::string("c"));
  EXPECT_EQ(blank.server, "a");
  EXPECT_EQ(blank.original_name, "c");

  const std::vector<ToolDefinition> tools{{"mcp_a__b", " d ", Json{{"type", "object"}}}, {"exec", "", nullptr}};
  const auto capabilities = capabilities_from_tools(tools);
  ASSERT_EQ(capabilities.size(), 2u);
  // Comparing with a directly built record ties the list conversion to the same trimming and name
  // splitting as a single build.
  EXPECT_EQ(capabilities[0], build_tool_capability("mcp_a__b", " d ", Json{{"type", "object"}}));
  EXPECT_EQ(capabilities[1].name, "exec");
  EXPECT_EQ(capabilities[1].input_schema, Json(nullptr));  // a given null schema is kept as given
  EXPECT_FALSE(capabilities[1].is_mcp);
}

TEST(McpRoleCountsText, CountsAndBrokerFlag) {
  using R = McpToolRole;
  struct Case {
    std::vector<McpToolRole> roles;
    McpRoleCounts counts;
  };
  // The text lists roles in the fixed order discovery, inspect, execute, unknown, whatever the
  // input order, and leaves out zero counts. The flag needs an execute role together with a
  // discovery or inspect role: two executes and an unknown give false, and so do discovery and
  // inspect without execute.
  const Case cases[] = {
      {{}, {false, ""}},
      {{R::Execute, R::Discovery, R::Discovery}, {true, "discovery=2, execute=1"}},
      {{R::Inspect, R::Execute}, {true, "inspect=1, execute=1"}},
      {{R::Execute, R::Execute, R::Unknown}, {false, "execute=2, unknown=1"}},
      {{R::Unknown, R::Inspect, R::Discovery}, {false, "discovery=1, inspect=1, unknown=1"}},
  };
  for (const Case& c : cases) EXPECT_EQ(format_mcp_role_counts(c.roles), c.counts) << c.counts.text;
  struct WithRole {
    McpToolRole role;
  };
  // The elements here are a local struct with just a role field, so this overload must read that
  // field and not depend on ToolCapability.
  EXPECT_TRUE(format_mcp_role_counts_of(std::vector<WithRole>{{R::Execute}, {R::Inspect}}).broker_like);
}

}  // namespace
}  // namespace halvet
