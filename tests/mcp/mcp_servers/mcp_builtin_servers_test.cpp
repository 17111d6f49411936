// The built-in servers, the bootstrap and credential changes, with a fake probe and
// loopback region settings.
#include "mcp/mcp_servers/mcp_builtin_servers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/mcp_servers/mcp_search_credential.h"
#include "mcp/mcp_servers/mcp_state_store.h"
#include "runtime/prefs.h"
#include "runtime/service_env.h"
#include "support/isolated_home.h"
#include "support/log_events.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A probe that records what it probed and answers from a table (default: one tool).
class FakeBuiltinProbe {
 public:
  // Filled by the tests without taking the mutex, so entries have to be in place before probe() is
  // handed to the code under test, which may call it from a background thread.
  std::map<std::string, McpProbeOutcome> answers;

  // The returned callable captures this, so the fake has to outlive every call made through it,
  // including calls from background work that goes on after the tested function has returned.
  McpServerProbe probe() {
    return [this](const std::string& name, const McpTransportConfig& transport) -> McpProbeOutcome {
      std::lock_guard lock(mutex_);
      // Name and address are stored as one string, so a single comparison shows both which server
      // was probed and which region's address it had. A transport without HTTP is recorded as
      // "stdio".
      probed_.push_back(name + " " + (transport.http() ? transport.http()->url : std::string("stdio")));
      // Notified before the answer is returned. A waiter therefore learns that the probe was
      // called, not that its outcome has reached the state file.
      cv_.notify_all();
      if (auto it = answers.find(name); it != answers.end()) return it->second;
      return std::vector<McpToolSnapshot>{McpToolSnapshot{"mcp_" + name + "__t", "t", "d", Json::object()}};
    };
  }
  // Returns a sorted copy, so expectations list the servers by name and do not depend on the order
  // in which the probes ran.
  std::vector<std::string> probed() {
    std::lock_guard lock(mutex_);
    auto sorted = probed_;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }
  // Waits until `count` probes ran (for the background re-probes).
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before the first wait, so a count that is already reached returns at
    // once. After ten seconds without enough probes the result is false, which fails the caller's
    // ASSERT instead of hanging the run.
    return cv_.wait_for(lock, 10s, [&] { return probed_.size() >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> probed_;
};

// Does its work in the destructor, so the moment of the reload is set by where the fixture
// declares its member of this type.
struct ReloadBuiltinRowsAtExit {
  ~ReloadBuiltinRowsAtExit() { reload_service_environments_for_tests(); }
};

class McpBuiltinServersTest : public testing::IsolatedHomeTest {
 protected:
  // The member initializer saves the selected region before the body changes it. The body runs
  // after all members are built, so the reload already sees the address variables set by the
  // ScopedEnv members.
  McpBuiltinServersTest() : IsolatedHomeTest({.log_profile = "support"}), before_(selected_environment_index()) {
    reload_service_environments_for_tests();
    select_environment(AuthEnv::us);
    store_lumetra_api_key(std::nullopt);
    store_lumetra_access_key(std::nullopt);
  }
  // This body runs before the members are destroyed. The hooks have to be cleared here because
  // tests install lambdas that refer to local variables of the test body, and those are gone by
  // now.
  ~McpBuiltinServersTest() override {
    store_lumetra_api_key(std::nullopt);
    store_lumetra_access_key(std::nullopt);
    select_environment(before_);
    set_mcp_schema_index_refresh_hook({});
    set_clear_hub_skill_cache_hook({});
    reset_mcp_state_lock_for_tests();
  }

  // handle_lumetra_credential_change and update_builtin_mcp_urls are called without a path. The
  // tests can observe their effect only because this expression names the same file they write
  // below the isolated home.
  fs::path state_file() const { return home_.path() / "Documents" / "Halvet" / "mcp" / ".state" / "servers.json"; }
  McpServersStateStore stored() const { return load_mcp_state_or_empty(state_file()); }
  // The ASSERT sits in a helper that returns void, so a failed save marks the test as failed and
  // leaves this helper, but the test body carries on.
  void store(const McpServersStateStore& store) const { ASSERT_TRUE(save_mcp_state(state_file(), store)); }

  // Has to stay declared before the ScopedEnv members. Members are destroyed in reverse order, so
  // the reload runs after those three are gone; placed below them, it would read the rows while
  // the loopback addresses were still set.
  ReloadBuiltinRowsAtExit reload_at_exit_;
  ScopedEnv us_domain_{"HALVET_ENV_US_CONNECT_DOMAIN", "http://127.0.0.1:4001/"};
  ScopedEnv eu_domain_{"HALVET_ENV_EU_CONNECT_DOMAIN", "http://127.0.0.1:4002"};
  ScopedEnv web_path_{"HALVET_MCP_WEB_SEARCH_PATH", "//custom/web"};
  AuthEnv before_;
};

const std::string kUsPatent = "http://127.0.0.1:4001/mcp/patent-search";
const std::string kUsWeb = "http://127.0.0.1:4001/custom/web";
const std::string kEuPatent = "http://127.0.0.1:4002/mcp/patent-search";

// Builds an entry that already has a tool named "old" and a past check time, so a test can tell
// whether later steps kept, emptied or replaced them. With provider set, the entry takes its
// credential from the access key, which is what the credential tests select by.
McpServerEntry user_server(const std::string& name, bool provider, bool enabled = true) {
  McpServerEntry entry;
  entry.name = name;
  entry.enabled = enabled;
  McpTransportConfig::StreamableHttp http{"https://" + name + ".test"};
  if (provider) http.credential_provider = McpCredentialProvider::LumetraAccessKey;
  entry.transport.value = http;
  entry.tool_snapshots = {McpToolSnapshot{"mcp_" + name + "__old", "old", "", Json::object()}};
  entry.last_checked_at = "2026-01-01T00:00:00+00:00";
  return entry;
}

TEST_F(McpBuiltinServersTest, BuiltInEntriesFollowTheSelectedRegion) {
  const auto builtins = build_builtin_servers();
  ASSERT_EQ(builtins.size(), 2u);
  EXPECT_EQ(builtins[0].name, "patent-search");
  EXPECT_EQ(builtins[1].name, "web-search");
  EXPECT_EQ(builtins[0].transport.http()->url, kUsPatent);
  EXPECT_EQ(builtins[1].transport.http()->url, kUsWeb);
  for (const auto& entry : builtins) {
    EXPECT_EQ(entry.source, "builtin");
    EXPECT_TRUE(entry.enabled);
    EXPECT_EQ(entry.transport.http()->credential_provider, McpCredentialProvider::LumetraAccessKey);
    EXPECT_FALSE(entry.transport.http()->bearer_token.has_value());
    EXPECT_TRUE(entry.transport.http()->headers.empty());
    EXPECT_TRUE(entry.installed_at.ends_with("+00:00"));
    EXPECT_EQ(entry.installed_at, entry.updated_at);
    EXPECT_TRUE(entry.tool_snapshots.empty());
    EXPECT_FALSE(entry.last_checked_at || entry.last_error);
  }
  // The region is read when the entries are built, so changing the selection is enough and no
  // reload of the rows is needed.
  select_environment(AuthEnv::eu);
  EXPECT_EQ(build_builtin_servers()[0].transport.http()->url, kEuPatent);
}

TEST_F(McpBuiltinServersTest, TheBootstrapProbesOnlyBuiltInsThatAreNewOrWereReset) {
  FakeBuiltinProbe fake;
  // A failed probe does not fail the bootstrap. Its text is stored as last_error, and the server
  // then counts as checked although it has no tools.
  fake.answers["web-search"] = fail("MCP_AUTH_REQUIRED: nope");
  ASSERT_TRUE(bootstrap_mcp_servers(state_file(), fake.probe()));
  EXPECT_EQ(fake.probed(), (std::vector<std::string>{"patent-search " + kUsPatent, "web-search " + kUsWeb}));
  auto after_first = stored();
  ASSERT_EQ(after_first.servers.size(), 2u);
  EXPECT_EQ(after_first.servers.at("patent-search").tool_snapshots.size(), 1u);
  EXPECT_TRUE(after_first.servers.at("patent-search").last_checked_at.has_value());
  EXPECT_EQ(after_first.servers.at("web-search").last_error, "MCP_AUTH_REQUIRED: nope");

  // A second start with the same region probes neither.
  FakeBuiltinProbe second;
  // web-search still has an error and no tools at this point, so neither of these may be taken as
  // a reason to probe again at the next start.
  ASSERT_TRUE(bootstrap_mcp_servers(state_file(), second.probe()));
  EXPECT_TRUE(second.probed().empty());

  // The user disables one; a region with another address resets both, and the next
  // bootstrap probes the enabled one only.
  auto disabled = disable_mcp_server(state_file(), "web-search");
  ASSERT_TRUE(disabled) << disabled.error();
  select_environment(AuthEnv::eu);
  ASSERT_TRUE(rewrite_builtin_servers(state_file()));
  // The loop binds to a data member of the temporary returned by stored(), which keeps the whole
  // store alive until the loop ends.
  for (const auto& [name, entry] : stored().servers) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(entry.transport.http()->url.starts_with("http://127.0.0.1:4002/"));
    EXPECT_TRUE(entry.tool_snapshots.empty());
    EXPECT_FALSE(entry.last_checked_at || entry.last_error);
  }
  EXPECT_FALSE(stored().servers.at("web-search").enabled);
  FakeBuiltinProbe third;
  ASSERT_TRUE(bootstrap_mcp_servers(state_file(), third.probe()));
  EXPECT_EQ(third.probed(), std::vector<std::string>{"patent-search " + kEuPatent});
  EXPECT_FALSE(stored().servers.at("web-search").enabled);
}

TEST_F(McpBuiltinServersTest, AUserServerUnderABuiltInNameIsNeverReplaced) {
  McpServersStateStore planted;
  planted.servers["web-search"] = user_server("web-search", false);
  store(planted);
  FakeBuiltinProbe fake;
  ASSERT_TRUE(bootstrap_mcp_servers(state_file(), fake.probe()));
  ASSERT_TRUE(rewrite_builtin_servers(state_file()));
  const auto now_stored = stored();
  // The whole entry is compared, so a changed timestamp or an added error would fail here too, not
  // just a new address.
  EXPECT_EQ(now_stored.servers.at("web-search"), planted.servers.at("web-search"));
  EXPECT_EQ(fake.probed(), std::vector<std::string>{"patent-search " + kUsPatent});
  // A rewrite does not insert a missing built-in.
  McpServersStateStore empty;
  store(empty);
  ASSERT_TRUE(rewrite_builtin_servers(state_file()));
  EXPECT_TRUE(stored().servers.empty());
}

TEST_F(McpBuiltinServersTest, StartupResultsKeepToolsOnErrorAndDropChangedServers) {
  McpServersStateStore planted;
  planted.servers["fails"] = user_server("fails", false);
  planted.servers["works"] = user_server("works", false);
  planted.servers["moved"] = user_server("moved", false);
  store(planted);
  const std::vector<McpToolSnapshot> fresh = {McpToolSnapshot{"mcp_works__new", "new", "", Json::object()}};
  ASSERT_TRUE(apply_startup_probe_results(
      state_file(), {{"fails", planted.servers["fails"].transport, fail("MCP_PROBE_TIMEOUT: 'fails'")},
                     {"works", planted.servers["works"].transport, fresh},
                     {"moved", user_server("elsewhere", false).transport, fresh},
                     {"gone", user_server("gone", false).transport, fresh}}));
  const auto now_stored = stored();
  EXPECT_EQ(now_stored.servers.at("fails").tool_snapshots, planted.servers["fails"].tool_snapshots);
  EXPECT_EQ(now_stored.servers.at("fails").last_error, "MCP_PROBE_TIMEOUT: 'fails'");
  // The check time moves on after a failure as well, even though the old tools stay.
  EXPECT_NE(now_stored.servers.at("fails").last_checked_at, planted.servers["fails"].last_checked_at);
  EXPECT_EQ(now_stored.servers.at("works").tool_snapshots, fresh);
  EXPECT_EQ(now_stored.servers.at("moved"), planted.servers["moved"]);
  EXPECT_FALSE(now_stored.servers.contains("gone"));
}

TEST_F(McpBuiltinServersTest, CredentialChangesMarkOrReprobeTheProviderServers) {
  int index_refreshes = 0;
  set_mcp_schema_index_refresh_hook([&] { ++index_refreshes; });
  McpServersStateStore planted;
  planted.servers["mine"] = user_server("mine", true);
  planted.servers["mine-off"] = user_server("mine-off", true, false);
  planted.servers["plain"] = user_server("plain", false);
  store(planted);

  // Removing the credential while signed out marks every provider server, enabled or not.
  handle_lumetra_credential_change({});
  auto marked = stored();
  for (const char* name : {"mine", "mine-off"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(marked.servers.at(name).last_error, std::string(kMcpAuthRequiredText));
    EXPECT_TRUE(marked.servers.at(name).tool_snapshots.empty());
    // Marking counts as a check: both times are equal, so they come from one update of the entry.
    EXPECT_EQ(marked.servers.at(name).last_checked_at, marked.servers.at(name).updated_at);
  }
  EXPECT_EQ(marked.servers.at("plain"), planted.servers["plain"]);

  // Adding a key probes the enabled provider servers again in the background; the disabled
  // one keeps its mark.
  FakeBuiltinProbe fake;
  store_lumetra_api_key("key-1");
  handle_lumetra_credential_change(fake.probe());
  ASSERT_TRUE(fake.wait_for(1));
  for (int i = 0; i < 500 && index_refreshes == 0; ++i) std::this_thread::sleep_for(10ms);
  // One probe out of three servers: "mine-off" is disabled and "plain" does not use the credential
  // provider.
  EXPECT_EQ(fake.probed(), std::vector<std::string>{"mine https://mine.test"});
  EXPECT_EQ(index_refreshes, 1);
  auto reprobed = stored();
  EXPECT_EQ(reprobed.servers.at("mine").tool_snapshots.size(), 1u);
  EXPECT_FALSE(reprobed.servers.at("mine").last_error.has_value());
  EXPECT_EQ(reprobed.servers.at("mine-off").last_error, std::string(kMcpAuthRequiredText));
}

TEST_F(McpBuiltinServersTest, ACredentialReprobeEmptiesToolsOnlyForAuthErrors) {
  McpServersStateStore planted;
  planted.servers["auth"] = user_server("auth", true);
  planted.servers["down"] = user_server("down", true);
  store(planted);
  FakeBuiltinProbe fake;
  // The marker MCP_AUTH_REQUIRED stands behind a prefix here, unlike in the bootstrap test, so a
  // comparison with the start of the text alone would not find it.
  fake.answers["auth"] = fail("MCP HTTP 401: MCP_AUTH_REQUIRED upstream");
  fake.answers["down"] = fail("MCP HTTP request failed: connection refused");
  ASSERT_TRUE(refresh_credential_provider_servers(state_file(), fake.probe()));
  const auto now_stored = stored();
  EXPECT_TRUE(now_stored.servers.at("auth").tool_snapshots.empty());
  // A refused connection says nothing about the credential, so the last known tools remain and
  // just the error is recorded.
  EXPECT_EQ(now_stored.servers.at("down").tool_snapshots, planted.servers["down"].tool_snapshots);
  EXPECT_EQ(now_stored.servers.at("down").last_error, "MCP HTTP request failed: connection refused");

  // Nothing to probe: nothing is saved.
  McpServersStateStore none;
  none.servers["plain"] = user_server("plain", false);
  store(none);
  const std::string before = testing::slurp(state_file());
  FakeBuiltinProbe idle;
  ASSERT_TRUE(refresh_credential_provider_servers(state_file(), idle.probe()));
  EXPECT_TRUE(idle.probed().empty());
  EXPECT_EQ(testing::slurp(state_file()), before);
}

TEST_F(McpBuiltinServersTest, TheRegionSwitchStoresThePreferenceRewritesAndReprobes) {
  int hub_clears = 0;
  set_clear_hub_skill_cache_hook([&] { ++hub_clears; });
  // Region names are matched with their letter case. The check comes before any change, which is
  // why the selection and the hub counter below are still untouched.
  auto invalid = update_builtin_mcp_urls("EU", {});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), "Invalid auth env: EU");
  EXPECT_EQ(selected_environment_index(), AuthEnv::us);
  EXPECT_EQ(hub_clears, 0);

  FakeBuiltinProbe seed;
  // Puts both built-ins into the file first, because a rewrite changes existing entries and does
  // not insert missing ones.
  ASSERT_TRUE(bootstrap_mcp_servers(state_file(), seed.probe()));
  FakeBuiltinProbe fake;
  ASSERT_TRUE(update_builtin_mcp_urls("eu", fake.probe()));
  EXPECT_EQ(selected_environment_index(), AuthEnv::eu);
  EXPECT_EQ(hub_clears, 1);
  auto prefs = load_user_preferences();
  ASSERT_TRUE(prefs) << prefs.error();
  EXPECT_EQ(prefs->auth_env, "eu");
  ASSERT_TRUE(fake.wait_for(2));
  // The background bootstrap stores its outcomes after the probes; wait for that store.
  bool stored_both = false;
  for (int i = 0; i < 1000 && !stored_both; ++i) {
    // Copied into a local so that begin() and end() belong to the same map; two calls of stored()
    // would give iterators of two different objects.
    const auto servers = stored().servers;
    // The rewrite clears last_checked_at, so a value in both entries means the new outcomes have
    // been saved. The loop allows 1000 rounds of 10 ms, about ten seconds.
    stored_both = servers.size() == 2 && std::all_of(servers.begin(), servers.end(), [](const auto& item) {
                    return item.second.last_checked_at.has_value();
                  });
    if (!stored_both) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(stored_both);
  EXPECT_EQ(fake.probed(),
            (std::vector<std::string>{"patent-search " + kEuPatent, "web-search http://127.0.0.1:4002/custom/web"}));
  EXPECT_FALSE(testing::lines_with(home_.log_text(), "[config] Auth env switched to: eu").empty());

  // Unreadable preferences: the switch fails with the load's text and writes nothing.
  auto config = user_config_path();
  ASSERT_TRUE(config);
  // The temporary stream is closed at the end of this statement, so the broken text is on disk
  // before the switch tries to load it.
  std::ofstream(*config, std::ios::trunc) << "{broken";
  const std::string state_before = testing::slurp(state_file());
  auto failed = update_builtin_mcp_urls("us", {});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Failed to parse config: ")) << failed.error();
  EXPECT_EQ(testing::slurp(*config), "{broken");
  EXPECT_EQ(testing::slurp(state_file()), state_before);
}

}  // namespace
}  // namespace halvet
