// The sidebar's MCP server commands through the program's command table, against a
// loopback streamable-HTTP MCP server and a real state file in a private home.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "chat/requests/chat_manager.h"
#include "main/program_commands.h"
#include "mcp/mcp_paths.h"
#include "mcp/mcp_servers/mcp_registry.h"
#include "mcp/mcp_servers/mcp_state_store.h"
#include "support/command_harness.h"
#include "support/fake_model_server.h"
#include "support/isolated_home.h"
#include "support/log_events.h"
#include "support/mcp_state.h"

namespace halvet::commands {
namespace {

using nlohmann::json;
using testing::ModelRequest;
using testing::StreamScript;

// What the loopback server answers: the name it reports (none: no serverInfo), how
// initialize is answered, and the tools it lists.
struct SidebarPeerScript {
  // The peer holds this for the whole of a request, on_tools_list included, so that callback must
  // not lock it again.
  std::mutex mutex;
  // A json value and not a string, so that a case can report a number as the name; null leaves
  // serverInfo out of the answer.
  json reported_name = nullptr;
  int initialize_status = 200;
  bool initialize_as_events = false;
  bool stall_initialize = false;
  json tools = json::array({{{"name", "read"}, {"description", "Read a file"}, {"inputSchema", {{"type", "object"}}}}});
  // Runs while the peer is still answering tools/list, which lets a test change the state in the
  // middle of a probe.
  std::function<void()> on_tools_list;
  // Atomic because tests read it without the mutex while the peer counts.
  std::atomic<int> tool_lists{0};
};

// Answers by JSON-RPC method. The script is read anew on each request, so a test can change the
// behaviour between two commands without a new server.
testing::ModelHandler sidebar_mcp_peer(std::shared_ptr<SidebarPeerScript> script) {
  return [script](const ModelRequest& request) -> std::optional<StreamScript> {
    // Parsed without exceptions: a body that is not JSON gives a discarded value, which is no
    // object, so the method stays empty and none of the branches match.
    const json body = json::parse(request.body, nullptr, false);
    const std::string method = body.is_object() ? body.value("method", "") : "";
    std::lock_guard lock(script->mutex);
    if (method == "initialize") {
      if (script->stall_initialize) {
        StreamScript hang = testing::whole_reply(200, "{}");
        // Two seconds more than the ten-second limit that the timeout test expects.
        hang.head_delay = std::chrono::seconds(12);
        return hang;
      }
      // Comes before the result is built, so a refused initialize never reports a name.
      if (script->initialize_status != 200) return testing::whole_reply(script->initialize_status, "denied");
      json result = {{"protocolVersion", "2025-11-25"}, {"capabilities", json::object()}};
      if (!script->reported_name.is_null()) result["serverInfo"] = {{"name", script->reported_name}};
      if (script->initialize_as_events) {
        // The same result goes out either as a server-sent event or as a plain JSON body;
        // streamable HTTP lets a server choose, and the client has to read both.
        return testing::mcp_sse_reply(
            {testing::mcp_sse_event({{"jsonrpc", "2.0"}, {"id", body["id"]}, {"result", result}})});
      }
      return testing::mcp_result_reply(body["id"], result);
    }
    // A notification carries no id and gets no result, only an accepted status with an empty body.
    if (method == "notifications/initialized") return testing::whole_reply(202, "");
    if (method == "tools/list") {
      // Counted before the callback and the answer. This is how tests tell a full probe from an
      // initialize alone, which does not touch the counter.
      ++script->tool_lists;
      if (script->on_tools_list) script->on_tools_list();
      return testing::mcp_result_reply(body["id"], {{"tools", script->tools}});
    }
    return std::nullopt;
  };
}

// Reads the file afresh, so tests see what a command saved and not what it answered.
McpServersStateStore sidebar_stored() {
  auto path = mcp_state_path();
  EXPECT_TRUE(path) << path.error();
  return load_mcp_state_or_empty(*path);
}

class SidebarMcpCommands : public testing::IsolatedHomeTest {
 protected:
  // The hook counts the schema index refreshes that commands ask for.
  SidebarMcpCommands() : IsolatedHomeTest({.log_profile = "debug"}) { set_mcp_schema_index_refresh_hook([this] { ++refreshes_; }); }
  // The hook captures this, so it is removed here, before the members it counts into are
  // destroyed.
  ~SidebarMcpCommands() override { set_mcp_schema_index_refresh_hook({}); }

  testing::Reply call(const std::string& name, const json& body) { return shell_.call(name, body.dump()); }
  json ok_body(const std::string& name, const json& body) {
    auto reply = call(name, body);
    EXPECT_EQ(reply.status, 200) << name << ": " << reply.body;
    return json::parse(reply.body);
  }
  // An error's body is a JSON string. If the command answers an object instead, get throws and the
  // test fails.
  std::string error_of(const std::string& name, const json& body) {
    auto reply = call(name, body);
    EXPECT_NE(reply.status, 200) << name << ": " << reply.body;
    return json::parse(reply.body).get<std::string>();
  }
  // Marks the session's cached state of `server`, to see whether a command drops it.
  void mark_session(const std::string& server) {
    std::lock_guard lock(manager_->sessions.mutex);
    manager_->sessions.sessions["s1"].mcp_failed_capabilities[server + "::execute::read"] = "down";
  }
  bool session_marked(const std::string& server) {
    std::lock_guard lock(manager_->sessions.mutex);
    // Indexing creates s1 when it is missing, so an unknown session just counts as unmarked.
    return manager_->sessions.sessions["s1"].mcp_failed_capabilities.contains(server + "::execute::read");
  }

  // Comes before peer_, whose handler takes a copy of this pointer when it is built.
  std::shared_ptr<SidebarPeerScript> script_ = std::make_shared<SidebarPeerScript>();
  testing::FakeModelServer peer_{sidebar_mcp_peer(script_)};
  // Atomic, as the refresh hook may count from a thread other than the test's.
  std::atomic<int> refreshes_{0};
  std::shared_ptr<ChatManager> manager_ = std::make_shared<ChatManager>();
  testing::CommandHarness shell_{[](shell::CommandInvocation inv) { return dispatch_command(std::move(inv)); },
                                 [this](shell::Builder& b) { b.manage(manager_); }};
};

json http_install(const std::string& name, const std::string& url) {
  return {{"request", {{"name", name}, {"transport", "streamable_http"}, {"url", url}}}};
}

// Follows an install to its effects: the name chosen, the stored entry, the index refresh and the
// purge of session state. The reported "Acme Files MCP Server" loses its "MCP Server" ending and
// becomes "acme-files", which wins over the requested "whatever".
TEST_F(SidebarMcpCommands, InstallNamesTheServerByWhatItReports) {
  script_->reported_name = "Acme Files MCP Server";
  script_->initialize_as_events = true;
  // Marked before the server exists, so that the install's own purge can be seen.
  mark_session("acme-files");
  const json item = ok_body("sidebar_install_mcp_server", http_install("whatever", peer_.url("/mcp")));
  EXPECT_EQ(item["name"], "acme-files");
  EXPECT_EQ(item["status"], "active");
  EXPECT_EQ(item["tools"][0]["original_name"], "read");
  EXPECT_EQ(refreshes_.load(), 1);
  EXPECT_FALSE(session_marked("acme-files"));
  EXPECT_TRUE(sidebar_stored().servers.contains("acme-files"));

  // A free requested name that the server's own name takes again: refused before probing.
  const int lists = script_->tool_lists.load();
  EXPECT_EQ(error_of("sidebar_install_mcp_server", http_install("other", peer_.url("/mcp"))),
            "MCP_SERVER_ALREADY_EXISTS: 'acme-files'");
  // Only initialize was needed to learn the name and find it taken, so the count of tools/list
  // calls has not moved.
  EXPECT_EQ(script_->tool_lists.load(), lists);

  // A one-letter reported name keeps the request's; no tools stores nothing.
  script_->reported_name = "X";
  script_->tools = json::array();
  EXPECT_EQ(error_of("sidebar_install_mcp_server", http_install("kept", peer_.url("/mcp"))),
            "MCP_SERVER_HAS_NO_TOOLS: 'kept' did not expose any tools");
  EXPECT_FALSE(sidebar_stored().servers.contains("kept"));
  // Still the one from the first install: neither the refused duplicate nor the server without
  // tools refreshes the index.
  EXPECT_EQ(refreshes_.load(), 1);
}

// Compares three paths of one command: a refused name, a server that is already on, and a disabled
// one whose probe fails. The counters tell them apart, since only a real change of state refreshes
// the index.
TEST_F(SidebarMcpCommands, EnableProbesOnlyADisabledServer) {
  testing::store_enabled_mcp_server("files", McpTransportConfig{McpTransportConfig::StreamableHttp{peer_.url("/mcp")}},
                                    {});
  testing::store_enabled_mcp_server(
      "down", McpTransportConfig{McpTransportConfig::StreamableHttp{std::string(testing::kRefusedServiceDomain)}}, {});
  auto path = mcp_state_path();
  McpServersStateStore store = load_mcp_state_or_empty(*path);
  // Edited straight in the file, so that enabling it below is a real change and sets off a probe.
  store.servers.at("down").enabled = false;
  ASSERT_TRUE(save_mcp_state(*path, store));

  struct NameCase {
    std::string name;
    std::string error;
  };
  for (const NameCase& c : std::vector<NameCase>{
           {"   ", "server name must not be empty"},
           {"x", "INVALID_MCP_SERVER_NAME: use lowercase letters, numbers, '-' or '_'"},
           {"nope", "MCP_SERVER_NOT_FOUND: 'nope'"}}) {
    // The three names fail at different steps: blank after trimming, too short for a valid name,
    // and valid but not stored.
    EXPECT_EQ(error_of("sidebar_set_mcp_server_enabled", {{"name", c.name}, {"enabled", true}}), c.error) << c.name;
  }

  // Already enabled ("Files" is files): nothing probed or refreshed, the sessions purged.
  mark_session("files");
  const json same = ok_body("sidebar_set_mcp_server_enabled", {{"name", " Files "}, {"enabled", true}});
  EXPECT_EQ(same["name"], "files");
  EXPECT_EQ(script_->tool_lists.load(), 0);
  // An unchanged server causes no index refresh, yet its session marks are still dropped.
  EXPECT_EQ(refreshes_.load(), 0);
  EXPECT_FALSE(session_marked("files"));

  // A failing probe still enables: partial, with the reason.
  const json down = ok_body("sidebar_set_mcp_server_enabled", {{"name", "down"}, {"enabled", true}});
  EXPECT_EQ(down["enabled"], true);
  EXPECT_EQ(down["status"], "partial");
  EXPECT_EQ(down["tool_count"], 0);
  // The text depends on how the connection failed, so only its type is checked here; the disabling
  // step below compares it with itself.
  EXPECT_TRUE(down["last_error"].is_string());
  EXPECT_EQ(refreshes_.load(), 1);

  const json off = ok_body("sidebar_set_mcp_server_enabled", {{"name", "down"}, {"enabled", false}});
  EXPECT_EQ(off["status"], "disabled");
  // Disabling keeps the reason of the last probe, and refreshes the index just as enabling did,
  // which makes two.
  EXPECT_EQ(off["last_error"], down["last_error"]);
  EXPECT_EQ(refreshes_.load(), 2);
}

// A refresh probes the servers and then stores the outcomes. An outcome belongs to the URL that
// was probed, so when the stored URL has changed meanwhile it must be dropped, without harm to the
// other server's result.
TEST_F(SidebarMcpCommands, RefreshSkipsAServerWhoseUrlChangedDuringItsProbe) {
  // With nothing stored, the refresh answers an empty list and not an error.
  EXPECT_EQ(ok_body("sidebar_refresh_mcp_servers", json::object()).dump(), R"({"servers":[]})");
  testing::store_enabled_mcp_server("moving", McpTransportConfig{McpTransportConfig::StreamableHttp{peer_.url("/mcp")}},
                                    {});
  testing::store_enabled_mcp_server("steady", McpTransportConfig{McpTransportConfig::StreamableHttp{peer_.url("/two")}},
                                    {});
  const std::string moved_url = peer_.url("/moved");
  script_->on_tools_list = [moved_url] {
    // The first probe (servers in name order) sees its server's URL change meanwhile.
    static std::once_flag once;
    // Only the first tools/list moves the URL. Without this, the probe of steady would rewrite the
    // state as well.
    std::call_once(once, [&] {
      auto path = mcp_state_path();
      McpServersStateStore store = load_mcp_state_or_empty(*path);
      // Only the URL of moving is rewritten in the loaded state, so steady is saved back as it was
      // read.
      std::get<McpTransportConfig::StreamableHttp>(store.servers.at("moving").transport.value).url = moved_url;
      (void)save_mcp_state(*path, store);
    });
  };
  mark_session("steady");
  const json list = ok_body("sidebar_refresh_mcp_servers", json::object());
  ASSERT_EQ(list["servers"].size(), 2u);
  EXPECT_EQ(list["servers"][0]["name"], "moving");
  EXPECT_EQ(list["servers"][0]["tool_count"], 0);  // as stored, the outcome skipped
  EXPECT_TRUE(list["servers"][0]["last_checked_at"].is_null());
  // Both probes met the same peer with its one tool; only steady's outcome was stored.
  EXPECT_EQ(list["servers"][1]["tool_count"], 1);
  EXPECT_FALSE(session_marked("steady"));
  // Exactly one line, so steady was not skipped along with moving.
  EXPECT_EQ(testing::lines_with(home_.log_text(), "Skipping stale refresh result for 'moving'").size(), 1u);

  // No server names a credential provider: nothing probed, the rows as stored.
  const int lists = script_->tool_lists.load();
  mark_session("steady");
  const json credential = ok_body("sidebar_refresh_credential_provider_mcp_servers", json::object());
  EXPECT_EQ(credential["servers"].size(), 2u);
  // The one tool is what the refresh above stored, as this command probed nothing.
  EXPECT_EQ(credential["servers"][1]["tools"].size(), 1u);
  EXPECT_EQ(script_->tool_lists.load(), lists);
  // Session marks are dropped even when no server was probed.
  EXPECT_FALSE(session_marked("steady"));
}

// The suggestion uses the reported name alone. "weather-mcp" loses its ending and gives "weather".
// In "Café Tools" the accented letter and the space are not usable, and the two together become
// one hyphen: "caf-tools". A one-letter name, a number and a missing name all give null.
TEST_F(SidebarMcpCommands, NameSuggestions) {
  struct Case {
    json reported;
    json suggested;
  };
  for (const Case& c : std::vector<Case>{{"Acme MCP Server", "acme"},
                                         {"weather-mcp", "weather"},
                                         {"Café Tools", "caf-tools"},
                                         {"X", nullptr},
                                         {7, nullptr},
                                         {nullptr, nullptr}}) {
    script_->reported_name = c.reported;
    // Having no usable name is still a success with a null suggestion; errors are left for a
    // failed initialize.
    EXPECT_EQ(ok_body("sidebar_fetch_mcp_server_name", {{"url", peer_.url("/mcp")}}),
              json({{"suggested_name", c.suggested}}))
        << c.reported.dump();
  }
  script_->initialize_status = 401;
  // A null bearerToken is accepted like a missing one, so the error comes from the peer's 401 and
  // not from the arguments. Only the start of the message is compared.
  EXPECT_TRUE(error_of("sidebar_fetch_mcp_server_name", {{"url", peer_.url("/mcp")}, {"bearerToken", nullptr}})
                  .starts_with("MCP initialize failed: HTTP 401"));
}

// The peer holds its answer for twelve seconds, so the error has to come from the command's own
// limit. The test therefore takes about ten seconds.
TEST_F(SidebarMcpCommands, NameSuggestionGivesUpAfterTenSeconds) {
  script_->stall_initialize = true;
  EXPECT_EQ(error_of("sidebar_fetch_mcp_server_name", {{"url", peer_.url("/mcp")}}),
            "MCP initialize request timeout after 10s");
}

}  // namespace
}  // namespace halvet::commands
