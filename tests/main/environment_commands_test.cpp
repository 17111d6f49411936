// Switching the service environment through the shell's IPC route: the answer, the stored
// preference and the built-in servers re-probed for the new region with the real probe.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "chat/requests/chat_manager.h"
#include "main/commands/environment_commands.h"
#include "mcp/mcp_paths.h"
#include "mcp/mcp_servers/mcp_search_credential.h"
#include "mcp/mcp_servers/mcp_state_store.h"
#include "runtime/prefs.h"
#include "runtime/service_env.h"
#include "support/command_harness.h"
#include "support/isolated_home.h"
#include "support/scoped_env.h"

namespace halvet::commands {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Sends set_auth_env through a command harness whose registry is filled by
// register_environment_commands, then checks the selected region, the saved preference, the chat
// manager and the MCP state file. The fixture starts from the US region with both search keys
// cleared, and selects the earlier region again at the end. The refused requests come before the
// accepted one, so that the US selection they must leave alone is still in place. The built-in
// servers are checked last, by polling, because their probes finish after the command has
// answered.
class EnvironmentCommands : public testing::IsolatedHomeTest {
 protected:
  // eu_domain_ is declared before before_, so the variable is already set when the reload below
  // runs. before_ is taken before the select changes the region.
  EnvironmentCommands() : before_(selected_environment_index()) {
    reload_service_environments_for_tests();
    select_environment(AuthEnv::us);
    store_lumetra_api_key(std::nullopt);
    store_lumetra_access_key(std::nullopt);
    register_environment_commands(registry_);
    shell_.emplace([this](shell::CommandInvocation inv) { return dispatch_command(registry_, std::move(inv)); },
                   [this](shell::Builder& b) { b.manage(manager_); });
  }
  ~EnvironmentCommands() override {
    // The harness goes first because its callbacks reach registry_ and manager_ through this.
    shell_.reset();
    select_environment(before_);
    reload_service_environments_for_tests();
  }
  testing::Reply call(const json& body) { return shell_->call("set_auth_env", body.dump()); }

  ScopedEnv eu_domain_{"HALVET_ENV_EU_CONNECT_DOMAIN", "http://127.0.0.1:4002"};
  AuthEnv before_;
  std::shared_ptr<ChatManager> manager_ = std::make_shared<ChatManager>();
  CommandRegistry registry_;
  std::optional<testing::CommandHarness> shell_;
};

TEST_F(EnvironmentCommands, SetAuthEnvSwitchesTheRegionAndReprobesTheBuiltIns) {
  // A title configuration is set up front so that both outcomes show: a refused switch keeps it,
  // an accepted one clears it.
  manager_->title_config = LlmConfig{};
  const struct {
    json body;
    std::string error;
  } refused[] = {
      {json{{"env", "EU"}}, "Invalid auth env: EU"},
      {json::object(), "invalid args `env` for command `set_auth_env`: command set_auth_env missing required key env"},
  };
  for (const auto& c : refused) {
    auto reply = call(c.body);
    EXPECT_GE(reply.status, 400) << c.body;
    EXPECT_EQ(json::parse(reply.body), c.error) << c.body;
  }
  EXPECT_EQ(selected_environment_index(), AuthEnv::us);
  EXPECT_TRUE(manager_->title_config);  // a refused switch keeps the title configuration

  auto reply = call(json{{"env", "eu"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  // A command without a result value answers with the JSON text null.
  EXPECT_EQ(reply.body, "null");
  EXPECT_EQ(selected_environment_index(), AuthEnv::eu);
  EXPECT_FALSE(manager_->title_config);
  auto prefs = load_user_preferences();
  ASSERT_TRUE(prefs) << prefs.error();
  EXPECT_EQ(prefs->auth_env, "eu");

  // The background bootstrap seeds the built-ins at the region's address and stores their
  // probe: without a search credential the real probe fails before connecting.
  auto path = mcp_state_path();
  ASSERT_TRUE(path) << path.error();
  McpServersStateStore stored;
  // Waits at most about 10 seconds, 1000 rounds of 10 ms. The size is tested first so that at() is
  // not reached on an empty store, and both check times are needed because an entry can be stored
  // before its probe ends.
  for (int i = 0; i < 1000; ++i) {
    stored = load_mcp_state_or_empty(*path);
    if (stored.servers.size() == 2 && stored.servers.at("patent-search").last_checked_at &&
        stored.servers.at("web-search").last_checked_at)
      break;
    std::this_thread::sleep_for(10ms);
  }
  // This must be fatal: with an empty store the loop below would run no checks and pass.
  ASSERT_EQ(stored.servers.size(), 2u);
  for (const auto& [name, entry] : stored.servers) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(entry.transport.http()->url.starts_with("http://127.0.0.1:4002/"));
    EXPECT_EQ(entry.last_error, std::string(kMcpAuthRequiredText));
  }
}

}  // namespace
}  // namespace halvet::commands
