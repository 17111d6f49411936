// The dispatcher's MCP server route, installed as start-up installs it, calling the
// reference server (tests/mcp, npm ci) over both transports.
#include "tools/tools_runtime/mcp_server_route.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "support/isolated_home.h"
#include "support/mcp_state.h"
#include "support/mcp_reference_server.h"
#include "support/mcp_stdio_peer.h"
#include "tools/tools_runtime/tool_dispatch.h"

namespace halvet {
namespace {

// Installs the route for one test and removes it afterwards, because the route is set through free
// functions and would otherwise still be in place for the next test. When SetUp skips, GoogleTest
// leaves out the test body but still runs TearDown, so clearing the route must also work when none
// was installed.
class McpServerRoute : public testing::IsolatedHomeTest {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(testing::mcp_peer_bin("mcp-server-everything"))) {
      GTEST_SKIP() << "tests/mcp/node_modules is missing: run scripts/install-deps.sh";
    }
    // What the child must never see: the program's keys.
    home_.env("LLM_API_KEY", "planted-llm-key-5d2b");
    install_mcp_server_tool_route();
  }
  void TearDown() override { set_mcp_server_tool_route(nullptr); }

  void add_server(const std::string& name, McpTransportConfig transport) {
    std::vector<McpToolSnapshot> snapshots;
    for (const char* tool : {"echo", "get-env"}) {
      // The first field is the alias a dispatch uses, the second the server's own tool name. For
      // the server "pipes" and the tool "echo" the alias is mcp_pipes__echo.
      snapshots.push_back(McpToolSnapshot{"mcp_" + name + "__" + tool, tool, "", Json{{"type", "object"}},
                                          McpToolRole::Unknown});
    }
    testing::store_enabled_mcp_server(name, std::move(transport), std::move(snapshots));
  }

  ToolOutcome dispatch(const std::string& alias, Json arguments) {
    // The request keeps a pointer to this set, so it has to live until execute_tool_call returns.
    // It holds just the alias being called.
    const std::set<std::string> enabled = {alias};
    ToolDispatchRequest request;
    request.session_id = "s1";
    request.session_runtime = &runtime_;
    request.tool_call = {"call_1", alias, std::move(arguments)};
    request.enabled_tools = &enabled;
    request.request_id = "req_1";
    return execute_tool_call(request);
  }

  LiveSessionRuntime runtime_;
};

TEST_F(McpServerRoute, CallsTheReferenceServerOverPipesAndHttp) {
  McpTransportConfig::Stdio stdio;
  stdio.command = testing::mcp_peer_bin("mcp-server-everything").string();
  stdio.args = {"stdio"};
  add_server("pipes", McpTransportConfig{stdio});

  auto echoed = dispatch("mcp_pipes__echo", Json{{"message", "over pipes"}});
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ((*echoed)["content"][0]["text"], "Echo: over pipes");
  auto env = dispatch("mcp_pipes__get-env", Json::object());
  ASSERT_TRUE(env) << env.error();
  // Searches the whole reply for a piece of the planted value, so a leak is found under whatever
  // variable name it appears.
  EXPECT_EQ(env->dump().find("planted"), std::string::npos);

  // The server object stays in scope until the last call over HTTP. If it cannot start, the test
  // is skipped here, after the pipe transport has already been checked.
  testing::EverythingHttpServer everything;
  if (!everything.ok()) GTEST_SKIP() << everything.error();
  McpTransportConfig::StreamableHttp http;
  http.url = everything.url();
  add_server("web", McpTransportConfig{http});
  auto over_http = dispatch("mcp_web__echo", Json{{"message", "over http"}});
  ASSERT_TRUE(over_http) << over_http.error();
  EXPECT_EQ((*over_http)["content"][0]["text"], "Echo: over http");
}

}  // namespace
}  // namespace halvet
