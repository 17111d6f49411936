// The sidebar's MCP commands through the program's command table, over a real MCP state
// file in a private home.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "chat/requests/chat_manager.h"
#include "main/program_commands.h"
#include "support/command_harness.h"
#include "support/isolated_home.h"
#include "support/mcp_state.h"

namespace halvet::commands {
namespace {

using nlohmann::json;

// Checks how the sidebar lists MCP servers and their tools, and what deleting a server leaves
// behind. The fixture writes two servers into the state file, an enabled one with five tools and a
// disabled one with two, and the single test sends commands through the harness and reads the JSON
// replies. Deletion is checked in two places: the rows listed afterwards, and the failure marks
// held by a live session in the chat manager that the harness shares with the test.
McpToolSnapshot sidebar_tool(const std::string& server, const std::string& tool, const std::string& description) {
  return {.alias_name = "mcp_" + server + "__" + tool, .original_name = tool, .description = description};
}

class SidebarCommands : public testing::IsolatedHomeTest {
 protected:
  SidebarCommands() {
    // The tools are chosen for the summary text: two descriptions equal once trimmed, one empty,
    // and two more distinct ones.
    testing::store_enabled_mcp_server(
        "docs", McpTransportConfig{McpTransportConfig::StreamableHttp{"https://docs.test/mcp"}},
        {sidebar_tool("docs", "search", "  Search docs \n"), sidebar_tool("docs", "find", "Search docs"),
         sidebar_tool("docs", "blank", ""), sidebar_tool("docs", "fetch", "Fetch a page"),
         sidebar_tool("docs", "more", "Never shown")});
    testing::store_enabled_mcp_server("alpha", McpTransportConfig{McpTransportConfig::StreamableHttp{"https://a.test"}},
                                      {sidebar_tool("alpha", "zz", " "), sidebar_tool("alpha", "aa", "")});
    auto path = mcp_state_path();
    McpServersStateStore store = load_mcp_state_or_empty(*path);
    // The storing helper leaves a server enabled, so alpha is switched off by loading the whole
    // state, changing one flag and saving it again.
    store.servers.at("alpha").enabled = false;
    EXPECT_TRUE(save_mcp_state(*path, store));
  }
  testing::Reply call(const std::string& name, const json& body) { return shell_.call(name, body.dump()); }

  // Must precede shell_, whose setup callback reads it through this.
  std::shared_ptr<ChatManager> manager_ = std::make_shared<ChatManager>();
  testing::CommandHarness shell_{[](shell::CommandInvocation inv) { return dispatch_command(std::move(inv)); },
                                 [this](shell::Builder& b) { b.manage(manager_); }};
};

TEST_F(SidebarCommands, ServerRowsToolRowsAndDeletion) {
  auto servers = call("sidebar_list_mcp_servers", json::object());
  ASSERT_EQ(servers.status, 200) << servers.body;
  // Rows in name order, keys in declaration order, without the tools.
  EXPECT_EQ(nlohmann::ordered_json::parse(servers.body)["servers"][0].dump(),
            R"({"name":"alpha","source":"user","transport":"streamable_http","launcher":null,"description":"",)"
            R"("status":"disabled","enabled":false,"can_delete":true,"pinned":false,"tool_count":2,)"
            R"("last_checked_at":null,"last_error":null})");
  // The rows above are compared as ordered text to pin the key order; plain json sorts its keys,
  // which is enough for look-ups by name.
  const json rows = json::parse(servers.body)["servers"];
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["name"], "docs");
  // Built from the tools' descriptions. "  Search docs \n" is trimmed, the equal one from find is
  // dropped, the empty one is passed over, and "Fetch a page" follows after a blank line. "Never
  // shown" is left out, yet tool_count still counts all five.
  EXPECT_EQ(rows[1]["description"], "Search docs\n\nFetch a page");
  EXPECT_EQ(rows[1]["tool_count"], 5);
  EXPECT_FALSE(rows[1].contains("tools"));

  auto tools = call("sidebar_list_mcp_tools", json::object());
  ASSERT_EQ(tools.status, 200) << tools.body;
  const json tool_rows = json::parse(tools.body)["tools"];
  std::vector<std::string> names;
  for (const json& row : tool_rows) names.push_back(row["name"]);
  // Rows are sorted by alias name and not kept in stored order: alpha's zz was stored before aa
  // but comes after it here.
  EXPECT_EQ(names, (std::vector<std::string>{"mcp_alpha__aa", "mcp_alpha__zz", "mcp_docs__blank", "mcp_docs__fetch",
                                             "mcp_docs__find", "mcp_docs__more", "mcp_docs__search"}));
  EXPECT_EQ(nlohmann::ordered_json::parse(tools.body)["tools"][0].dump(),
            R"({"name":"mcp_alpha__aa","source":"mcp","description":"","status":"disabled","can_use":false,)"
            R"("server_name":"alpha","original_name":"aa"})");
  // A tool row keeps its description as stored, spaces and newline included, unlike the trimmed
  // text in the server row.
  EXPECT_EQ(tool_rows[6]["description"], "  Search docs \n");
  EXPECT_EQ(tool_rows[6]["status"], "active");
  EXPECT_EQ(tool_rows[6]["can_use"], true);

  {
    // Scoped so that the lock is released before the commands below run.
    std::lock_guard lock(manager_->sessions.mutex);
    LiveSessionRuntime& s = manager_->sessions.sessions["s1"];
    // The keys begin with the server's name. One mark for each server shows whether a purge hits
    // only the deleted one.
    s.mcp_failed_capabilities["docs::execute::search"] = "down";
    s.mcp_failed_capabilities["alpha::execute::aa"] = "down";
  }
  auto missing = call("sidebar_delete_mcp_server", {{"name", " Nope "}});
  // The name is trimmed and lowercased before the look-up, so " Nope " is reported as 'nope'. The
  // refusal must leave both marks in place.
  EXPECT_EQ(json::parse(missing.body), "MCP_SERVER_NOT_FOUND: 'nope'");
  EXPECT_EQ(manager_->sessions.sessions["s1"].mcp_failed_capabilities.size(), 2u);

  auto deleted = call("sidebar_delete_mcp_server", {{"name", " DOCS "}});
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.body, R"({"ok":true})");
  const auto& failed = manager_->sessions.sessions["s1"].mcp_failed_capabilities;
  // Only the marks of docs go; alpha's mark stays although alpha is disabled.
  EXPECT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed.contains("alpha::execute::aa"));
  const json after = json::parse(call("sidebar_list_mcp_servers", json::object()).body)["servers"];
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["name"], "alpha");
}

}  // namespace
}  // namespace halvet::commands
