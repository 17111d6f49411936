// The stdio launch and probe against the real reference servers installed in tests/mcp
// (npm ci, offline at test time).
#include <gtest/gtest.h>

#include <fstream>

#include "mcp/mcp_servers/mcp_probe.h"
#include "mcp/mcp_servers/mcp_stdio_launch.h"
#include "support/isolated_home.h"
#include "support/mcp_stdio_peer.h"

namespace halvet {
namespace {

using testing::mcp_peer_bin;
using testing::mcp_peer_dir;

class McpStdioPeersTest : public testing::IsolatedHomeTest {
 protected:
  // Skipping inside SetUp keeps the test body from running, so a machine without the Node packages
  // reports skipped tests rather than failures. One server's binary stands for the whole install;
  // the filesystem server is not looked for separately.
  void SetUp() override {
    if (!std::filesystem::exists(mcp_peer_bin("mcp-server-everything"))) {
      GTEST_SKIP() << "tests/mcp/node_modules is missing: run scripts/install-deps.sh";
    }
    // What the child must never see: the program's keys and the .env file's secrets.
    home_.env("LLM_API_KEY", "planted-llm-key-7f3a").env("HALVET_DOTENV_SECRET", "planted-dotenv-secret-9c1e");
  }

  // Matches the server's own tool name, not the alias. The pointer refers into the caller's
  // vector, so it holds only while that vector lives unchanged; null means no snapshot has the
  // name, which is why the tests check it before reading fields.
  static const McpToolSnapshot* find(const std::vector<McpToolSnapshot>& snapshots, std::string_view original) {
    for (const auto& s : snapshots) {
      if (s.original_name == original) return &s;
    }
    return nullptr;
  }
};

McpTransportConfig::Stdio everything_direct() {
  McpTransportConfig::Stdio t;
  t.command = mcp_peer_bin("mcp-server-everything").string();
  t.args = {"stdio"};
  return t;
}

TEST_F(McpStdioPeersTest, EverythingServerToolsAndCalls) {
  auto snapshots = probe_server_tools("everything", McpTransportConfig{everything_direct()}, nullptr);
  ASSERT_TRUE(snapshots) << snapshots.error();
  const McpToolSnapshot* echo = find(*snapshots, "echo");
  ASSERT_NE(echo, nullptr);
  // The alias joins the server name given to the probe and the tool's own name: everything and
  // echo become mcp_everything__echo, and the hyphen of get-sum is kept.
  EXPECT_EQ(echo->alias_name, "mcp_everything__echo");
  EXPECT_EQ(echo->description, "Echoes back the input string");
  EXPECT_EQ(echo->input_schema->at("type"), "object");
  const McpToolSnapshot* sum = find(*snapshots, "get-sum");
  ASSERT_NE(sum, nullptr);
  EXPECT_EQ(sum->alias_name, "mcp_everything__get-sum");

  auto echoed = call_stdio_tool("everything", everything_direct(), nullptr, "echo", Json{{"message", "hello pipes"}});
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ((*echoed)["content"][0]["text"], "Echo: hello pipes");

  auto added = call_stdio_tool("everything", everything_direct(), nullptr, "get-sum", Json{{"a", 2}, {"b", 40}});
  ASSERT_TRUE(added) << added.error();
  // 2 + 40 = 42 is looked for inside the reply's text, so the server's wording around the number
  // may change.
  EXPECT_NE((*added)["content"][0]["text"].get<std::string>().find("42"), std::string::npos) << added->dump();

  auto env = call_stdio_tool("everything", everything_direct(), nullptr, "get-env", nullptr);
  ASSERT_TRUE(env) << env.error();
  const std::string text = env->dump();
  // Both planted values begin with this word, so one search covers the two. The key's name is
  // searched as well, since it could otherwise be passed on with an empty or altered value.
  EXPECT_EQ(text.find("planted"), std::string::npos);
  EXPECT_EQ(text.find("LLM_API_KEY"), std::string::npos);
  // Also shows that the reply really carries an environment; on an empty reply the two absence
  // checks would pass by themselves.
  EXPECT_NE(text.find(home_.path().string()), std::string::npos) << "HOME is passed on";
}

TEST_F(McpStdioPeersTest, EverythingServerThroughTheNpxLauncherOffline) {
  McpTransportConfig::Stdio npx;
  npx.launcher = McpLauncher::Npx;
  npx.command = "npx";
  npx.args = {"-y", "@modelcontextprotocol/server-everything", "stdio"};
  npx.env = {{"npm_config_offline", "true"}, {"npm_config_update_notifier", "false"}};
  // npx looks for the package from its working directory, and offline it cannot fetch it, so this
  // has to be the folder that holds node_modules.
  npx.cwd = mcp_peer_dir().string();
  auto snapshots = probe_server_tools("everything", McpTransportConfig{npx}, nullptr);
  ASSERT_TRUE(snapshots) << snapshots.error();
  EXPECT_NE(find(*snapshots, "echo"), nullptr);
  auto echoed = call_stdio_tool("everything", npx, nullptr, "echo", Json{{"message", "via npx"}});
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ((*echoed)["content"][0]["text"], "Echo: via npx");
}

TEST_F(McpStdioPeersTest, FilesystemServerListsItsFolder) {
  const std::filesystem::path root = home_.path() / "shared";
  std::filesystem::create_directories(root);
  // The temporary stream is destroyed at the end of the statement, which writes and closes the
  // file before the server is started.
  std::ofstream(root / "notes.txt") << "pipes work";
  McpTransportConfig::Stdio fs_server;
  fs_server.command = mcp_peer_bin("mcp-server-filesystem").string();
  fs_server.args = {root.string()};
  auto snapshots = probe_server_tools("files", McpTransportConfig{fs_server}, nullptr);
  ASSERT_TRUE(snapshots) << snapshots.error();
  const McpToolSnapshot* list = find(*snapshots, "list_directory");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->alias_name, "mcp_files__list_directory");
  EXPECT_EQ(list->role, McpToolRole::Discovery);
  ASSERT_NE(find(*snapshots, "read_text_file"), nullptr);

  auto listed = call_stdio_tool("files", fs_server, nullptr, "list_directory", Json{{"path", root.string()}});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_NE(listed->dump().find("notes.txt"), std::string::npos) << listed->dump();
  auto read = call_stdio_tool("files", fs_server, nullptr, "read_text_file", Json{{"path", (root / "notes.txt").string()}});
  ASSERT_TRUE(read) << read.error();
  EXPECT_NE(read->dump().find("pipes work"), std::string::npos) << read->dump();
}

}  // namespace
}  // namespace halvet
