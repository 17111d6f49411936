/*
 * Checks how a server summary becomes the view shown for it, and how that view is written as JSON.
 * A helper builds a summary from tool descriptions alone; each test adjusts the fields it is
 * about, runs the summary through summarize_mcp_server_tools and compares the result with exact
 * values. The JSON writer and the list form are checked on top of the same helper, so a change to
 * its fixed fields shows up in their expected values too.
 */
#include "tools/mcp/mcp_server_view.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace halvet {
namespace {

// Tool names come from the position in the list, so {"x"} gives one tool "t0" with the alias
// "mcp_docs__t0". Fields not set here keep their defaults, which is why last_checked_at is null in
// the JSON test.
McpServerSummary summary_with_tool_descriptions(std::vector<std::string> descriptions) {
  McpServerSummary summary;
  summary.name = "docs";
  summary.source = "user";
  summary.status = "active";
  summary.transport = "stdio";
  summary.launcher = "npx";
  summary.enabled = true;
  summary.can_delete = true;
  for (std::size_t i = 0; i < descriptions.size(); ++i) {
    const std::string tool = "t" + std::to_string(i);
    summary.tools.push_back({.alias_name = "mcp_docs__" + tool, .original_name = tool,
                             .description = descriptions[i], .server_name = "docs", .server_enabled = true});
  }
  summary.tool_count = summary.tools.size();
  return summary;
}

// Texts are trimmed before they are compared, blank ones are skipped, and the search ends at two.
// In the first row both "Search docs" forms count as one, the empty text is passed over, "Fetch a
// page" is second and "Never shown" is not reached. The comparison is by case, so "a" and "A" both
// stay.
TEST(McpServerView, DescriptionFromTheFirstTwoDistinctToolTexts) {
  struct Case {
    std::vector<std::string> tools;
    std::string description;
  };
  const Case cases[] = {
      {{"  Search docs \n", "Search docs", "", "Fetch a page", "Never shown"}, "Search docs\n\nFetch a page"},
      {{}, ""},
      {{"", "   ", "\t"}, ""},
      {{" only "}, "only"},
      {{"a", "A"}, "a\n\nA"},
  };
  for (const Case& c : cases) {
    McpServerView view = summarize_mcp_server_tools(summary_with_tool_descriptions(c.tools));
    EXPECT_EQ(view.description, c.description) << ::testing::PrintToString(c.tools);
    ASSERT_EQ(view.tools.size(), c.tools.size());
    // Trimming applies to the server's description only; the tools keep their texts as given,
    // blanks and all.
    for (std::size_t i = 0; i < c.tools.size(); ++i) EXPECT_EQ(view.tools[i].description, c.tools[i]);
  }
}

TEST(McpServerView, CopiesTheSummaryAndWritesEveryMember) {
  McpServerSummary summary = summary_with_tool_descriptions({"x"});
  summary.enabled = false;
  summary.status = "disabled";
  summary.last_error = "boom";
  const McpServerView view = summarize_mcp_server_tools(summary);
  EXPECT_EQ(view.tools[0], (McpToolView{"mcp_docs__t0", "t0", "x", "disabled", false}));

  const Json json = mcp_server_view_json(view);
  // The whole text is compared, so an added, missing or renamed member fails here. An unset
  // last_checked_at is written as null, not left out.
  EXPECT_EQ(json.dump(),
            R"({"can_delete":true,"description":"x","enabled":false,"last_checked_at":null,"last_error":"boom",)"
            R"("launcher":"npx","name":"docs","pinned":false,"source":"user","status":"disabled","tool_count":1,)"
            R"("tools":[{"can_use":false,"description":"x","name":"mcp_docs__t0","original_name":"t0",)"
            R"("status":"disabled"}],"transport":"stdio"})");

  // The views keep the order of the input: "zeta" stays ahead of "docs", which a sort by name
  // would reverse.
  std::vector<McpServerSummary> list{summary_with_tool_descriptions({"b"}), summary_with_tool_descriptions({"a"})};
  list[0].name = "zeta";
  const std::vector<McpServerView> views = mcp_server_sidebar_view(list);
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].name, "zeta");
  EXPECT_EQ(views[1].description, "a");
}

// A tool's status follows its server's enabled flag alone, whatever the server's own status.
TEST(McpServerView, ToolStatusIsActiveOrDisabledByTheEnabledFlag) {
  const struct {
    const char* server_status;
    bool enabled;
    const char* tool_status;
  } cases[] = {{"active", true, "active"}, {"partial", true, "active"}, {"disabled", false, "disabled"},
               {"partial", false, "disabled"}};
  for (const auto& c : cases) {
    McpServerSummary summary = summary_with_tool_descriptions({"x"});
    summary.status = c.server_status;
    summary.enabled = c.enabled;
    const McpServerView view = summarize_mcp_server_tools(summary);
    // The server's status passes through unchanged, so a view can say "partial" while its tools
    // say "active" or "disabled".
    EXPECT_EQ(view.status, c.server_status);
    ASSERT_EQ(view.tools.size(), 1u);
    EXPECT_EQ(view.tools[0].status, c.tool_status) << c.server_status << " " << c.enabled;
    EXPECT_EQ(view.tools[0].can_use, c.enabled);
  }
}

}  // namespace
}  // namespace halvet
