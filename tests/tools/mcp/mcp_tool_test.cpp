/*
 * Runs the whole mcp tool against a registry stored in an isolated home, with fake HTTP servers
 * and a stdio fixture process as the MCP servers. A call goes through argument checks, the
 * working-location check, the user's approval and only then the probe and the write to the
 * registry; the tests stop it at each of these points and check that nothing later has happened.
 * The evidence is the recorded approval requests, the requests the fake servers saw, the record
 * file of the fixture process, the stored state and a count of schema index refreshes. The
 * approval answer is set through the test class before each call.
 */
#include "tools/mcp/mcp_tool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/files.h"
#include "mcp/mcp_paths.h"
#include "mcp/mcp_servers/mcp_registry.h"
#include "mcp/mcp_servers/mcp_state_store.h"
#include "runtime/service_env.h"
#include "runtime/session/live_session.h"
#include "support/fake_model_server.h"
#include "support/isolated_home.h"
#include "support/mcp_state.h"
#include "support/mcp_stdio_peer.h"
#include "support/scoped_env.h"
#include "support/test_support.h"
#include "tools/approval/tool_mutation.h"

namespace halvet {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeModelServer;
using testing::ModelRequest;
using testing::StreamScript;

// A body that is not a JSON object gives an empty method, which matches none of the cases in the
// handler below.
std::string method_of(const ModelRequest& request) {
  const json body = json::parse(request.body, nullptr, false);
  return body.is_object() ? body.value("method", "") : "";
}

// A streamable-HTTP MCP server that reports `server_name` (none: no serverInfo) and lists
// `tools`; with `hang_first_initialize` its first initialize is never answered.
testing::ModelHandler mcp_server(std::optional<std::string> server_name, json tools,
                                 bool hang_first_initialize = false) {
  // The handler captures by value and may be copied, so the count sits behind a shared pointer:
  // all copies then agree on which initialize was the first.
  auto initializes = std::make_shared<std::atomic<int>>(0);
  return [=](const ModelRequest& request) -> std::optional<StreamScript> {
    const json body = json::parse(request.body, nullptr, false);
    const std::string method = method_of(request);
    if (method == "initialize") {
      if (hang_first_initialize && initializes->fetch_add(1) == 0) {
        StreamScript hang = testing::whole_reply(200, "{}");
        hang.head_delay = testing::kMaxStreamWait;  // ends when the client gives up
        return hang;
      }
      json result = {{"protocolVersion", "2025-11-25"}, {"capabilities", json::object()}};
      if (server_name) result["serverInfo"] = {{"name", *server_name}};
      // The reply repeats the id of the request, which is how a JSON-RPC client pairs the two. The
      // notification below has no id and gets only an empty 202.
      return testing::mcp_result_reply(body["id"], result);
    }
    if (method == "notifications/initialized") return testing::whole_reply(202, "");
    if (method == "tools/list") return testing::mcp_result_reply(body["id"], {{"tools", tools}});
    return std::nullopt;
  };
}

json one_tool() { return json::array({{{"name", "forecast"}, {"description", "Weather forecast"}, {"inputSchema", {{"type", "object"}}}}}); }

// For example, snapshot("docs", "t0") is aliased "mcp_docs__t0" and described as "t0 tool".
McpToolSnapshot snapshot(const std::string& server, const std::string& tool) {
  return McpToolSnapshot{"mcp_" + server + "__" + tool, tool, tool + " tool", Json{{"type", "object"}},
                         McpToolRole::Unknown};
}

McpTransportConfig http_transport(std::string url) {
  McpTransportConfig transport;
  transport.value = McpTransportConfig::StreamableHttp{.url = std::move(url)};
  return transport;
}

// A stdio transport of the fixture server that records what it saw in `record`.
McpTransportConfig fixture_transport(const std::filesystem::path& record) {
  McpTransportConfig transport;
  McpTransportConfig::Stdio stdio;
  stdio.command = testing::mcp_fixture_path();
  // The file appears only when the fixture process runs, so the tests take its absence as proof
  // that no process was started.
  stdio.args = {"--record", record.string()};
  transport.value = std::move(stdio);
  return transport;
}

// Loads the state from its path on every call, so a test sees what was really written and not only
// what the reply says.
McpServersStateStore stored() {
  auto path = mcp_state_path();
  EXPECT_TRUE(path) << path.error();
  return load_mcp_state_or_empty(*path);
}

// Plays the user and the host around run_mcp_tool. A test sets answer_ to the verdict it wants and
// during_wait_ to whatever should happen while the question is open; with neither set, every
// request is approved at once.
class McpToolTest : public testing::IsolatedHomeTest {
 protected:
  McpToolTest() {
    ApprovalHooks hooks;
    hooks.await_user_approval = [this](const ToolApprovalRequest& request, bool, std::stop_token) -> Result<ApprovalVerdict> {
      {
        // The lock covers only the recording. It has to be released before during_wait_ runs,
        // since that callback may start work on another thread that uses this class too.
        std::lock_guard lock(mutex_);
        asked_.push_back(request);
      }
      // Runs after the request is recorded and before the answer is given, which is the time in
      // which a real user would be thinking.
      if (during_wait_) during_wait_();
      return answer_;
    };
    set_approval_hooks(std::move(hooks));
    set_mcp_schema_index_refresh_hook([this] { ++refreshes_; });
    context_.sessions = &sessions_;
    context_.session_id = "s1";
    context_.request_id = "r1";
    context_.tool_call_id = "c9";
  }
  // Both hooks are set outside this object and capture it, so they must be cleared before its
  // members go away; otherwise a later call would reach a destroyed test.
  ~McpToolTest() override {
    set_approval_hooks({});
    set_mcp_schema_index_refresh_hook({});
  }

  // The empty stop token can never be stopped; the cancellation test calls run_mcp_tool itself to
  // pass a real one.
  Result<Json> run(const json& arguments) { return run_mcp_tool(arguments, context_, {}); }

  // Returns a copy made under the lock, so callers hold no reference into the vector that the hook
  // appends to.
  std::vector<ToolApprovalRequest> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

  std::mutex mutex_;
  SessionTable sessions_;  // the call's table: s1's folder is made in the sessions folder
  std::vector<ToolApprovalRequest> asked_;
  Result<ApprovalVerdict> answer_ = ApprovalVerdict::approved;
  std::function<void()> during_wait_;
  // Atomic because the refresh hook may be called from a thread other than the one that reads the
  // count.
  std::atomic<int> refreshes_{0};
  McpToolContext context_;
};

// Actions are matched exactly: neither a capital letter nor a leading space is forgiven, although
// server names are trimmed and lowercased. None of these calls gets as far as asking the user.
TEST_F(McpToolTest, ArgumentsAndActionsAreCheckedFirst) {
  const struct {
    json arguments;
    std::string expected;
  } cases[] = {
      {json("list_servers"), "MCP_ARGS_SCHEMA_ERROR: invalid type: string \"list_servers\", expected struct McpToolArgs"},
      {json{{"action", "List_servers"}},
       "Unknown mcp action. Use 'list_servers', 'install', 'refresh', 'enable', 'disable', or 'delete'"},
      {json{{"action", " list_servers"}},
       "Unknown mcp action. Use 'list_servers', 'install', 'refresh', 'enable', 'disable', or 'delete'"},
      {json{{"action", "edit"}, {"name", "x"}},
       "Unknown mcp action. Use 'list_servers', 'install', 'refresh', 'enable', 'disable', or 'delete'"},
      {json{{"action", "enable"}}, "mcp.enable requires 'name'"},
      {json{{"action", "disable"}}, "mcp.disable requires 'name'"},
      {json{{"action", "delete"}}, "mcp.delete requires 'name'"},
  };
  for (const auto& c : cases) {
    auto result = run(c.arguments);
    ASSERT_FALSE(result) << result->dump();
    EXPECT_EQ(result.error(), c.expected);
  }
  // An empty name is not taken to mean all servers; it is checked as a name and refused.
  auto blank = run({{"action", "refresh"}, {"name", ""}});
  ASSERT_FALSE(blank);
  EXPECT_NE(blank.error().find("\"error_code\":\"INVALID_MCP_SERVER_NAME\""), std::string::npos) << blank.error();
  EXPECT_TRUE(asked().empty());
}

TEST_F(McpToolTest, ListOnAnEmptyRegistryAsksNobody) {
  auto result = run({{"action", "list_servers"}});
  ASSERT_TRUE(result) << result.error();
  // The whole reply is compared, so the listing carries exactly these three members.
  EXPECT_EQ(*result, (json{{"action", "list_servers"}, {"servers", json::array()}, {"success", true}}));
  EXPECT_TRUE(asked().empty());
  // No working-location check: the session was never opened in the table.
  EXPECT_TRUE(sessions_.sessions.empty());
}

TEST_F(McpToolTest, WorkingLocationRefusalEndsEveryMutationBeforeApproval) {
  // A session folder that cannot be made: the check fails with the creation's own text.
  const std::filesystem::path blocker = home_.path() / "blocker";
  std::ofstream(blocker) << "a file, not a folder";
  // The session's folder lies beneath a regular file, so it cannot be created and the
  // working-location check has to fail.
  sessions_.sessions.emplace("s1", build_live_session_runtime("s1", "s1", blocker / "s1", std::nullopt));
  // The expected text is taken from the same failing creation, because the wording of a file
  // system error depends on the platform.
  const Status creation = create_dir_all(blocker / "s1");
  ASSERT_FALSE(creation);
  // The install here has no transport, which would be refused on its own. Getting the folder error
  // instead shows that the location is checked before the install arguments.
  for (const char* action : {"install", "refresh", "enable", "disable", "delete"}) {
    auto result = run({{"action", action}, {"name", "x1"}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), creation.error()) << action;
  }
  EXPECT_TRUE(asked().empty());
}

TEST_F(McpToolTest, DisableAndEnableOfStoredServers) {
  const auto record = home_.path() / "record.txt";
  // The server is stored with one tool while the fixture lists three, so the tool count tells a
  // stored snapshot from a fresh probe.
  testing::store_enabled_mcp_server("docs", fixture_transport(record), {snapshot("docs", "t0")});

  // Whether the server exists is decided only after approval: the user is asked about 'nope',
  // already lowercased, and the error follows the answer.
  auto unknown = run({{"action", "disable"}, {"name", "Nope"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "MCP_SERVER_NOT_FOUND: 'nope'");
  ASSERT_EQ(asked().size(), 1u);
  // The key joins the tool call id, the tool and the action, so approvals of different calls or
  // actions do not share one.
  EXPECT_EQ(asked()[0].approval_key, "c9::mcp::disable");
  EXPECT_EQ(asked()[0].tool_name, "mcp");
  EXPECT_EQ(asked()[0].question, "Allow Halvet to disable MCP server 'nope'?");
  EXPECT_FALSE(asked()[0].grant);

  // Already enabled: its view, nothing probed or written.
  auto enabled = run({{"action", "enable"}, {"name", "docs"}});
  ASSERT_TRUE(enabled) << enabled.error();
  EXPECT_EQ((*enabled)["server"]["status"], "active");
  EXPECT_EQ((*enabled)["activation_timing"], "next_turn");
  // No record file means the process was not started, and the refresh count of 0 shows that the
  // index was left alone too.
  EXPECT_FALSE(std::filesystem::exists(record));
  EXPECT_EQ(refreshes_, 0);

  auto disabled = run({{"action", "disable"}, {"name", "DOCS"}});
  ASSERT_TRUE(disabled) << disabled.error();
  EXPECT_EQ((*disabled)["server"]["status"], "disabled");
  EXPECT_EQ((*disabled)["message"],
            "Updated MCP server availability. The tool registry will reflect this on the next chat turn.");
  // The name was given as "DOCS" but is stored as "docs"; the lookup works on the normalised form.
  EXPECT_FALSE(stored().servers.at("docs").enabled);
  EXPECT_EQ(refreshes_, 1);

  // Enabling a disabled server probes it (the fixture lists t0..t2).
  auto again = run({{"action", "enable"}, {"name", "docs"}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["server"]["enabled"], true);
  // The probe's three tools have replaced the single stored one.
  EXPECT_EQ((*again)["server"]["tool_count"], 3);
  // The fixture writes its record from its own process, so the test waits for the line and does
  // not read the file just once.
  EXPECT_TRUE(testing::wait_for_record(record, "initialized"));
  EXPECT_EQ(refreshes_, 2);
}

TEST_F(McpToolTest, RefreshStoresAFailedProbeAndProbesDisabledServers) {
  FakeModelServer good(mcp_server("Good", one_tool()));
  testing::store_enabled_mcp_server("good", http_transport(good.url("/mcp")), {});
  // This server cannot be reached, and it holds an old tool snapshot, so the test can see what a
  // failed probe does to known tools.
  testing::store_enabled_mcp_server("broken", http_transport(std::string(testing::kRefusedServiceDomain) + "/mcp"),
                                    {snapshot("broken", "old")});
  {
    // Disables the server directly in the store, without the tool, so no approval is asked for.
    auto path = mcp_state_path();
    ASSERT_TRUE(disable_mcp_server(*path, "good"));
  }

  auto all = run({{"action", "refresh"}});
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ((*all)["message"],
            "Refreshed MCP server tool snapshots. Any tool availability changes will appear on the next chat turn.");
  ASSERT_EQ((*all)["servers"].size(), 2u);
  // "broken" was stored second but is listed first: the servers come back ordered by name.
  const json& broken = (*all)["servers"][0];
  EXPECT_EQ(broken["name"], "broken");
  // A failed probe does not fail the refresh. It is stored as status "partial" with an error text,
  // and the old snapshot is gone, so the count falls from 1 to 0.
  EXPECT_EQ(broken["status"], "partial");
  EXPECT_EQ(broken["tool_count"], 0);
  EXPECT_TRUE(broken["last_error"].is_string());
  EXPECT_EQ((*all)["servers"][1]["tool_count"], 1);  // the disabled server was probed too
  EXPECT_EQ(asked().back().question, "Allow Halvet to refresh installed MCP server tool snapshots?");

  auto one = run({{"action", "refresh"}, {"name", "broken"}});
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ((*one)["server"]["status"], "partial");
  EXPECT_EQ((*one)["message"], "Refreshed MCP server 'broken' tool snapshot. Any tool availability changes will "
                               "appear on the next chat turn.");
  // One index refresh for each of the two calls, although the first covered two servers and both
  // met a failed probe.
  EXPECT_EQ(refreshes_, 2);
}

TEST_F(McpToolTest, DeleteNormalisesTheNameAndPurgesSessions) {
  testing::store_enabled_mcp_server("my-server", http_transport("http://127.0.0.1:9/mcp"), {});
  testing::store_enabled_mcp_server("other", http_transport("http://127.0.0.1:9/mcp"), {});
  SessionTable sessions;
  {
    LiveSessionRuntime runtime;
    // The keys have the form server::tool. Deleting a server has to drop the entries under its
    // name and leave those of other servers alone.
    runtime.mcp_failed_capabilities = {{"my-server::t", "x"}, {"other::t", "y"}};
    runtime.folder = home_.path() / "s1";
    sessions.sessions.emplace("s1", std::move(runtime));
  }
  // Replaces the class's own table, so the purge can be checked on a session with known contents.
  context_.sessions = &sessions;

  answer_ = ApprovalVerdict::rejected;
  // A rejection is a successful result with the status "rejected", not an error, and it carries
  // the proposal the user turned down. The proposal already shows the normalised name.
  auto rejected = run({{"action", "delete"}, {"name", "My-Server"}});
  ASSERT_TRUE(rejected) << rejected.error();
  EXPECT_EQ((*rejected)["status"], "rejected");
  EXPECT_EQ((*rejected)["proposal"]["summary"], "Delete MCP server 'my-server'.");
  EXPECT_TRUE(stored().servers.contains("my-server"));

  answer_ = ApprovalVerdict::approved;
  auto deleted = run({{"action", "delete"}, {"name", "My-Server"}});
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ((*deleted)["deleted_name"], "my-server");
  // The reply lists the servers that remain, so the caller needs no second call to see the new
  // state.
  ASSERT_EQ((*deleted)["servers"].size(), 1u);
  EXPECT_EQ((*deleted)["servers"][0]["name"], "other");
  EXPECT_FALSE(stored().servers.contains("my-server"));
  EXPECT_EQ(refreshes_, 1);  // the registry's delete asks for it
  EXPECT_EQ(sessions.sessions.at("s1").mcp_failed_capabilities,
            (std::unordered_map<std::string, std::string>{{"other::t", "y"}}));
}

// The rows differ only in the name the server reports: a similar one, an unrelated one, one too
// short to be valid, and none. All must end up stored as "weather".
TEST_F(McpToolTest, InstallStoresTheServerUnderTheApprovedName) {
  // What the server reports about itself never renames what the user approved.
  const struct {
    std::optional<std::string> reported;
    std::string stored_as;
  } cases[] = {{"Weather MCP Server", "weather"}, {"Acme Search", "weather"}, {"X", "weather"},
               {std::nullopt, "weather"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reported.value_or("<none>"));
    // Clears what the row before has stored. Without this the second install of "weather" would be
    // refused as an edit of an existing server.
    std::filesystem::remove_all(home_.path() / "Documents");
    FakeModelServer server(mcp_server(c.reported, one_tool()));
    // The count runs on across the rows, so each row is compared with its own starting value.
    const int before = refreshes_;
    auto result = run({{"action", "install"}, {"name", "weather"}, {"transport", "streamable_http"},
                       {"url", server.url("/mcp")}});
    ASSERT_TRUE(result) << result.error();
    const json& view = (*result)["server"];
    EXPECT_EQ(view["name"], c.stored_as);
    EXPECT_EQ(view["status"], "active");
    EXPECT_EQ(view["source"], "user");
    EXPECT_EQ(view["enabled"], true);
    EXPECT_TRUE(view["last_error"].is_null());
    EXPECT_EQ((*result)["action"], "install");
    EXPECT_EQ((*result)["message"],
              "Installed MCP server configuration. Its tools will be available on the next chat turn.");
    EXPECT_TRUE(stored().servers.contains(c.stored_as));
    // A single entry shows that no second copy was stored under the reported name.
    EXPECT_EQ(stored().servers.size(), 1u);
    EXPECT_EQ(refreshes_, before + 1);
    EXPECT_EQ(asked().back().approval_key, "c9::mcp::install");
  }
}

TEST_F(McpToolTest, InstallRefusals) {
  FakeModelServer empty(mcp_server("Empty", json::array()));
  FakeModelServer taken(mcp_server("Docs", one_tool()));
  testing::store_enabled_mcp_server("docs", http_transport("http://127.0.0.1:9/mcp"), {snapshot("docs", "t")});
  // Builds an install call in which only the name and the url vary, so each refusal below comes
  // from one of those two.
  const auto http = [](std::string name, std::string url) {
    return json{{"action", "install"}, {"name", std::move(name)}, {"transport", "streamable_http"}, {"url", std::move(url)}};
  };

  // An existing name in any letter case: refused before approval, nothing contacted.
  auto edit = run(http("DOCS", taken.url("/mcp")));
  // The name "DOCS" meets the stored "docs" after normalising. The refusal names the lowercase
  // form and points to enable or the sidebar instead.
  ASSERT_FALSE(edit);
  EXPECT_EQ(edit.error(),
            R"({"error":"MCP_CHAT_CONFIG_EDIT_UNSUPPORTED","error_code":"MCP_CHAT_CONFIG_EDIT_UNSUPPORTED",)"
            R"("hint":"Use mcp action='enable' if the server is disabled, or use sidebar/integrations to change its )"
            R"(configuration.","reason":"MCP server 'docs' already exists. Chat v1 does not support MCP config edits.",)"
            R"("retryable":false})");
  EXPECT_TRUE(asked().empty());
  EXPECT_TRUE(taken.requests().empty());

  // A server that calls itself by a taken name is stored under the approved one.
  auto renamed = run(http("fresh", taken.url("/mcp")));
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ((*renamed)["server"]["name"], "fresh");
  // This is the first question asked in the test; the refused edit above added none.
  EXPECT_EQ(asked().size(), 1u);
  EXPECT_TRUE(stored().servers.contains("docs"));

  // That a server has no tools is known only once it has been probed, so this refusal comes after
  // approval. The server must still not be stored.
  auto no_tools = run(http("empty", empty.url("/mcp")));
  ASSERT_FALSE(no_tools);
  EXPECT_EQ(no_tools.error(), "MCP_SERVER_HAS_NO_TOOLS: 'empty' did not expose any tools");
  EXPECT_FALSE(stored().servers.contains("empty"));
  EXPECT_EQ(refreshes_, 1);  // the one install that went through
}

TEST_F(McpToolTest, CredentialProviderOnlyForServiceOriginsAndOnlyWithAKey) {
  FakeModelServer foreign(mcp_server("Foreign", one_tool()));
  // The provider would attach the user's service key, so a url of any other origin is refused
  // before the user is asked and before the server receives a single request.
  auto refused = run({{"action", "install"}, {"name", "foreign"}, {"transport", "streamable_http"},
                      {"url", foreign.url("/mcp")}, {"credential_provider", "lumetra_access_key"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            R"({"error":"MCP_CHAT_INSTALL_ARGS_INVALID","error_code":"MCP_CHAT_INSTALL_ARGS_INVALID",)"
            R"("hint":"Remove credential_provider, or use a bearer_token issued for this server.",)"
            R"("reason":"credential_provider is only allowed for Lumetra service URLs.","retryable":false})");
  EXPECT_TRUE(asked().empty());
  EXPECT_TRUE(foreign.requests().empty());

  // The service's own origin, with no stored key: the auth text after approval, no probe.
  FakeModelServer service(mcp_server("Service", one_tool()));
  // Declared outside the block so that the result can be checked after the environment has been
  // restored; it starts as a failure that the call must replace.
  Result<Json> no_key = fail("not run");
  {
    // The override makes the fake server count as the service's own origin. It takes effect only
    // through the reload, and the second reload after the block brings back the normal settings
    // for later tests.
    ScopedEnv domain("HALVET_ENV_US_CONNECT_DOMAIN", service.url());
    reload_service_environments_for_tests();
    // Only the origin is compared: a path and a query do not matter, while another scheme or port
    // makes it a different origin.
    EXPECT_TRUE(is_service_connect_origin(service.url("/mcp?x=1")));
    EXPECT_FALSE(is_service_connect_origin("https://127.0.0.1:1/mcp"));
    no_key = run({{"action", "install"}, {"name", "service"}, {"transport", "streamable_http"},
                  {"url", service.url("/mcp")}, {"credential_provider", "lumetra_access_key"}});
  }
  reload_service_environments_for_tests();
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error(), "MCP_AUTH_REQUIRED: MCP requires a Lumetra API key or signed-in access_key");
  EXPECT_EQ(asked().size(), 1u);
  // The missing key is noticed before the probe, so the server sees no request even though the
  // user approved.
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(McpToolTest, StdioInstallNeverStartsWithoutAnAnsweringUser) {
  const auto record = home_.path() / "record.txt";
  const json install = {{"action", "install"},   {"name", "fixture"},
                        {"transport", "stdio"},  {"launcher", "command"},
                        {"command", testing::mcp_fixture_path()}, {"args", {"--record", record.string()}}};

  // An unattended run refuses the install whatever its task allows; the turn goes on.
  answer_ = ApprovalVerdict::refused_unattended;
  // An unattended refusal is a result with the status "refused", which lets the turn continue; an
  // error would end the call instead.
  auto scheduled = run(install);
  ASSERT_TRUE(scheduled) << scheduled.error();
  EXPECT_EQ((*scheduled)["status"], "refused");
  EXPECT_EQ((*scheduled)["action"], "install");
  ASSERT_EQ(asked().size(), 1u);
  // The request itself is marked so that it cannot be approved without a user present. This
  // matters most for stdio, where an install starts a local command.
  EXPECT_TRUE(asked().back().refuse_unattended);
  EXPECT_FALSE(std::filesystem::exists(record));
  EXPECT_TRUE(stored().servers.empty());

  answer_ = ApprovalVerdict::rejected;
  auto rejected = run(install);
  ASSERT_TRUE(rejected) << rejected.error();
  EXPECT_EQ((*rejected)["status"], "rejected");
  // The reply returns the same proposal the user saw, so the two cannot differ.
  EXPECT_EQ((*rejected)["proposal"], asked().back().proposal);
  EXPECT_FALSE(std::filesystem::exists(record));
  EXPECT_TRUE(stored().servers.empty());

  answer_ = ApprovalVerdict::approved;
  // The same call now goes through, which also shows that the two refusals left no entry behind to
  // block it.
  auto installed = run(install);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ((*installed)["server"]["name"], "fixture");
  EXPECT_EQ((*installed)["server"]["launcher"], "command");
  EXPECT_TRUE(testing::wait_for_record(record, "initialized"));
}

TEST_F(McpToolTest, AStopDuringTheApprovalWaitEndsTheCallWithNothingStarted) {
  const auto record = home_.path() / "record.txt";
  // The server is stored and then disabled, because enabling an already enabled one would return
  // without a probe and prove nothing about the stop.
  testing::store_enabled_mcp_server("docs", fixture_transport(record), {});
  {
    auto path = mcp_state_path();
    ASSERT_TRUE(disable_mcp_server(*path, "docs"));
  }
  const McpServersStateStore before = stored();
  std::stop_source stop;
  // The answer remains "approved", so the test shows that a stop wins over an approval given in
  // the same wait.
  during_wait_ = [&] { stop.request_stop(); };
  const json install = {{"action", "install"}, {"name", "fixture"}, {"transport", "stdio"}, {"launcher", "command"},
                        {"command", testing::mcp_fixture_path()}, {"args", {"--record", record.string()}}};
  for (const json& arguments : {install, json{{"action", "enable"}, {"name", "docs"}}}) {
    auto result = run_mcp_tool(arguments, context_, stop.get_token());
    ASSERT_FALSE(result) << result->dump();
    EXPECT_EQ(result.error(), "E_REQUEST_CANCELLED");
  }
  EXPECT_FALSE(std::filesystem::exists(record));
  // The complete state is compared, so neither a new entry nor a changed enabled flag can slip
  // through.
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(refreshes_, 0);
}

TEST_F(McpToolTest, TheRegistryStaysReadableWhileAnApprovalIsPending) {
  testing::store_enabled_mcp_server("docs", http_transport("http://127.0.0.1:9/mcp"), {snapshot("docs", "t")});
  std::promise<void> listed;
  // Listing asks for no approval, so it does not enter this callback again. It runs on its own
  // thread because a registry lock held during the approval would block it until the wait ends.
  during_wait_ = [&] {
    // Another call lists the servers while this one waits for the user.
    std::thread other([&] {
      auto list = run({{"action", "list_servers"}});
      EXPECT_TRUE(list) << list.error();
      if (list) {
        EXPECT_EQ((*list)["servers"].size(), 1u);
      }
      // Reached even when the listing fails, since EXPECT does not leave the function; the waiting
      // side then learns of the end in either case.
      listed.set_value();
    });
    EXPECT_EQ(listed.get_future().wait_for(30s), std::future_status::ready);
    // The thread uses the promise and the test by reference, so it must end before the callback
    // returns.
    other.join();
  };
  auto disabled = run({{"action", "disable"}, {"name", "docs"}});
  ASSERT_TRUE(disabled) << disabled.error();
}

}  // namespace
}  // namespace halvet
