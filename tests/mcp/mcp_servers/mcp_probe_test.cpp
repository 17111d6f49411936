/*
 * Checks how a server is asked for its tools and how the answer becomes stored snapshots with an
 * alias, a description and a role. Stdio probes run a fixture program whose flags choose its
 * behaviour; HTTP probes talk to a local fake server or to a replacement function put in a slot.
 * Pure rules for aliases, description fallbacks and role classification have tables of their own.
 * The last test runs several probes at once under a time limit and checks that a hung server's
 * processes are gone.
 */
#include "mcp/mcp_servers/mcp_probe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "mcp/mcp_servers/mcp_search_credential.h"
#include "runtime/service_env.h"
#include "runtime/session/mcp_session_records.h"
#include "support/fake_model_server.h"
#include "support/isolated_home.h"
#include "support/mcp_stdio_peer.h"

namespace halvet {
namespace {

using namespace std::chrono_literals;
using testing::mcp_fixture_path;

// Builds a stdio transport that starts the fixture program; the arguments are the flags that make
// it page, hang or exit.
McpTransportConfig probe_fixture(std::vector<std::string> args) {
  McpTransportConfig::Stdio t;
  t.command = mcp_fixture_path();
  t.args = std::move(args);
  return McpTransportConfig{std::move(t)};
}

class McpProbeTest : public testing::IsolatedHomeTest {};

TEST_F(McpProbeTest, StdioProbeReadsEveryPageIntoSnapshots) {
  // Five tools at two per page take three requests (2 + 2 + 1), so a probe that stopped after the
  // first page would return two.
  auto snapshots = probe_server_tools("My Server", probe_fixture({"--tools", "5", "--page-size", "2"}), nullptr);
  ASSERT_TRUE(snapshots) << snapshots.error();
  ASSERT_EQ(snapshots->size(), 5u);
  const McpToolSnapshot& first = (*snapshots)[0];
  EXPECT_EQ(first.alias_name, "mcp_my_server__t0");
  EXPECT_EQ(first.original_name, "t0");
  EXPECT_EQ(first.description, "tool number 0");
  EXPECT_EQ(first.input_schema->at("properties").at("query").at("type"), "string");
  EXPECT_EQ(first.role, McpToolRole::Discovery);  // a "query" property
  EXPECT_EQ((*snapshots)[1].description, "Titled tool");
  EXPECT_EQ((*snapshots)[4].alias_name, "mcp_my_server__t4");
}

TEST_F(McpProbeTest, ProbeFailures) {
  struct Case {
    std::vector<std::string> flags;
    std::string error;
  };
  // A server that hands out the same cursor again would keep a paging loop running without end, so
  // the repeat is an error. An empty list is an error for a single probe, unlike in the bulk probe
  // further down.
  const std::vector<Case> cases = {
      {{"--repeat-cursor"}, "MCP stdio tools/list failed: the server repeated the cursor 'c0'"},
      {{"--tools", "0"}, "MCP_SERVER_HAS_NO_TOOLS: 'fx' did not expose any tools"},
  };
  for (const Case& c : cases) {
    auto result = probe_server_tools("fx", probe_fixture(c.flags), nullptr);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
  McpStdioLimits quick;
  // A short limit lets the hanging server fail quickly, and the limit in force shows up in the
  // error text.
  quick.handshake = 100ms;
  auto hung = probe_server_tools("fx", probe_fixture({"--hang-initialize"}), nullptr, {}, quick);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error(), "MCP stdio initialize failed: no reply to initialize within 100 ms");
}

TEST_F(McpProbeTest, HttpProbeSendsTheTokenRequireMcpAuthResolves) {
  struct Case {
    std::string name;
    std::optional<std::string> bearer;
    bool provider;
    std::optional<std::string> api_key;
    std::optional<std::string> authorization;  // as the server saw it; none: not sent
    std::optional<std::string> error;          // the probe's error; then nothing is sent
  };
  // The server's own token wins once trimmed, and a blank one counts as absent. The stored key is
  // used only if the transport names the provider: "no token needed" has a key stored, yet no
  // header is sent.
  const std::vector<Case> cases = {
      {"own token", "  own-1 ", false, std::nullopt, "Bearer own-1", std::nullopt},
      {"own token beats the credential", "own-2", true, "key-1", "Bearer own-2", std::nullopt},
      {"search credential", " ", true, "key-1", "Bearer key-1", std::nullopt},
      {"no token needed", std::nullopt, false, "key-1", std::nullopt, std::nullopt},
      {"credential missing", std::nullopt, true, std::nullopt, std::nullopt, std::string(kMcpAuthRequiredText)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both stored credentials are set for every case, so nothing left by the case before can
    // supply a token.
    store_lumetra_access_key(std::nullopt);
    store_lumetra_api_key(c.api_key);
    // A new server for each case means that the recorded requests belong to this case alone.
    testing::FakeModelServer server(testing::mcp_tools_handler(
        Json::array({{{"name", "Look Up"}, {"description", "  Finds records  "},
                      {"inputSchema", {{"type", "object"}}}}})));
    McpTransportConfig::StreamableHttp http{server.url("/mcp"), c.bearer, std::nullopt, {}};
    if (c.provider) http.credential_provider = McpCredentialProvider::LumetraAccessKey;
    auto probed = probe_server_tools("Web", McpTransportConfig{http}, nullptr);
    // Cleared before the assertions, because a failing ASSERT leaves the test at once and would
    // skip a later cleanup.
    store_lumetra_api_key(std::nullopt);
    const auto requests = server.requests();
    if (c.error) {
      ASSERT_FALSE(probed);
      EXPECT_EQ(probed.error(), *c.error);
      // The missing credential is noticed before any connection is made, so the server sees
      // nothing at all.
      EXPECT_TRUE(requests.empty());
      continue;
    }
    ASSERT_TRUE(probed) << probed.error();
    ASSERT_EQ(probed->size(), 1u);
    EXPECT_EQ((*probed)[0].alias_name, "mcp_web__look_up");
    EXPECT_EQ((*probed)[0].original_name, "Look Up");
    EXPECT_EQ((*probed)[0].description, "Finds records");
    EXPECT_EQ((*probed)[0].input_schema, Json({{"type", "object"}}));
    ASSERT_GE(requests.size(), 2u);  // initialize and tools/list at least
    // Checked on all recorded requests, so the token has to accompany initialize as well as
    // tools/list.
    for (const auto& request : requests) EXPECT_EQ(request.header("authorization"), c.authorization);
  }
}

TEST_F(McpProbeTest, HttpServersGoThroughTheHttpProbeSlot) {
  McpTransportConfig http{McpTransportConfig::StreamableHttp{"http://127.0.0.1:9/mcp", std::nullopt, std::nullopt, {}}};
  // The replacement answers in place of a real connection and echoes its arguments: the server
  // name returns inside the tool name and the URL as the description. Both must therefore have
  // been passed through.
  const McpHttpProbe previous = mcp_http_probe_slot().exchange(
      [](std::string_view server, const McpTransportConfig::StreamableHttp& t,
         std::stop_token) -> Result<std::vector<ProbedTool>> {
        return std::vector<ProbedTool>{{std::string(server) + "-tool", std::string(t.url), Json(nullptr)}};
      });
  auto probed = probe_server_tools("web", http, nullptr);
  // Put back before the first assertion, so a failure cannot leave the replacement in place for
  // later tests.
  mcp_http_probe_slot().set(previous);
  ASSERT_TRUE(probed) << probed.error();
  EXPECT_EQ((*probed)[0].alias_name, "mcp_web__web-tool");
  EXPECT_EQ((*probed)[0].description, "http://127.0.0.1:9/mcp");
  EXPECT_TRUE((*probed)[0].input_schema->is_null());
}

TEST(McpToolAlias, Rules) {
  struct Case {
    std::string server;
    std::string tool;
    std::string alias;
  };
  // Names are lower-cased, other characters become '_', and separators at the ends are cut. In a
  // mixed run the first separator stays: "a-_b" gives "a-b" but "a_-b" gives "a_b". When nothing
  // usable is left, the tool part becomes "tool" and the server part "server".
  const std::vector<Case> cases = {
      {"my-server", "Search Docs!", "mcp_my-server__search_docs"},
      {"s", "__init__", "mcp_s__init"},
      {"s", "\xe6\x97\xa5\xe6\x9c\xac", "mcp_s__tool"},
      {"s", "!!!", "mcp_s__tool"},
      {"***", "x", "mcp_server__x"},
      {"s", "a-_b", "mcp_s__a-b"},
      {"s", "a_-b", "mcp_s__a_b"},
      {"s", "a  b", "mcp_s__a_b"},
  };
  for (const Case& c : cases) {
    // A fresh set for each case, since an alias already in it would bring a numeric suffix.
    std::set<std::string> used;
    EXPECT_EQ(make_tool_alias(c.server, c.tool, used), c.alias) << c.tool;
  }
  // All three names reduce to "fetch", so the later two get "__2" and "__3" in list order. A
  // missing or blank description falls back to the tool name in its original letter case.
  const auto snapshots = build_tool_snapshots(
      "s", {{"Fetch", std::nullopt, Json::object()}, {"fetch", "  ", Json::object()}, {"FETCH", " d ", Json::object()}});
  ASSERT_EQ(snapshots.size(), 3u);
  EXPECT_EQ(snapshots[0].alias_name, "mcp_s__fetch");
  EXPECT_EQ(snapshots[1].alias_name, "mcp_s__fetch__2");
  EXPECT_EQ(snapshots[2].alias_name, "mcp_s__fetch__3");
  EXPECT_EQ(snapshots[0].description, "Fetch");
  EXPECT_EQ(snapshots[1].description, "fetch");
  EXPECT_EQ(snapshots[2].description, "d");
}

TEST(McpProbedToolsFromClient, DescriptionFallbacks) {
  std::vector<McpListedTool> listed(3);
  listed[0] = {"a", "Title A", std::string("  described  "), Json{{"type", "object"}}};
  listed[1] = {"b", "Title B", std::string("   "), Json::object()};
  listed[2] = {"c", std::nullopt, std::nullopt, Json::object()};
  // The description is used if it is not blank after trimming, then the title, then the name.
  const auto tools = probed_tools_from_client(listed);
  EXPECT_EQ(tools[0].description, "described");
  EXPECT_EQ(tools[1].description, "Title B");
  EXPECT_EQ(tools[2].description, "c");
  EXPECT_EQ(tools[0].input_schema, (Json{{"type", "object"}}));
}

TEST(McpToolRole, Classification) {
  struct Case {
    std::string name;
    std::string description;
    Json schema;
    McpToolRole role;
  };
  const Json exec_keys = {{"properties", {{"tool_name", Json::object()}, {"arguments", Json::object()}}}};
  // Discovery wins over the other roles: search_schema is not Inspect, and a search description
  // beats execute-shaped arguments. A name such as run_query is not enough for Execute without a
  // matching property, whose name is compared trimmed and in lower case. A lone "fields" property
  // decides nothing, and a schema that is not an object is tolerated.
  const std::vector<Case> cases = {
      {"search_tools", "", Json(nullptr), McpToolRole::Discovery},
      {"plain", "", exec_keys, McpToolRole::Execute},
      {"plain", "Search tools by keyword", exec_keys, McpToolRole::Discovery},
      {"run_query", "", Json{{"properties", {{"sql", Json::object()}}}}, McpToolRole::Unknown},
      {"run_query", "", Json{{"properties", {{" Tool_Name ", Json::object()}}}}, McpToolRole::Execute},
      {"get_schema", "", Json(nullptr), McpToolRole::Inspect},
      {"search_schema", "", Json(nullptr), McpToolRole::Discovery},
      {"plain", "Returns detailed information", Json(nullptr), McpToolRole::Inspect},
      {"plain", "", Json{{"properties", {{"fields", Json::object()}}}}, McpToolRole::Unknown},
      {"plain", "", Json{{"properties", {{"tool", Json::object()}, {"schema", Json::object()}}}}, McpToolRole::Inspect},
      {"plain", "Use this to call a tool", Json(nullptr), McpToolRole::Execute},
      {"plain", "", Json::array(), McpToolRole::Unknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_tool_role(c.name, c.description, c.schema), c.role) << c.name << " / " << c.description;
  }
}

TEST_F(McpProbeTest, BulkProbeBoundsEachProbeAndReportsInCompletionOrder) {
  const std::filesystem::path record = home_.path() / "hung.txt";
  const std::vector<std::pair<std::string, McpTransportConfig>> servers = {
      {"hung", probe_fixture({"--hang-initialize", "--grandchild", "--record", record.string()})},
      {"ok", probe_fixture({"--tools", "2"})},
      {"empty", probe_fixture({"--tools", "0"})},
      {"broken", probe_fixture({"--exit-at-initialize"})},
  };
  std::vector<std::string> seen;
  // At most two probes run together, each limited to five seconds. The callback appends without a
  // lock, so it counts on calls that do not overlap.
  const auto results = refresh_all_server_probes(servers, nullptr, 2, 5s,
                                                 [&](const ServerProbeResult& r) { seen.push_back(r.server_name); });
  ASSERT_EQ(results.size(), 4u);
  std::map<std::string, const ServerProbeResult*> by_name;
  // The map points into results, which must stay alive and unchanged while it is used.
  for (const auto& r : results) by_name[r.server_name] = &r;
  ASSERT_EQ(by_name.size(), 4u);
  EXPECT_FALSE(by_name["hung"]->outcome);
  EXPECT_EQ(by_name["hung"]->outcome.error(), "MCP_PROBE_TIMEOUT: 'hung'");
  ASSERT_TRUE(by_name["ok"]->outcome);
  EXPECT_EQ(by_name["ok"]->outcome->size(), 2u);
  ASSERT_TRUE(by_name["empty"]->outcome);  // no MCP_SERVER_HAS_NO_TOOLS here
  EXPECT_TRUE(by_name["empty"]->outcome->empty());
  EXPECT_FALSE(by_name["broken"]->outcome);
  // The transport that was probed travels with the result, so whoever stores it can tell whether
  // the configuration has changed since.
  EXPECT_EQ(by_name["ok"]->transport, servers[1].second);
  // The quick probes, run two at a time beside the hung one, all end well within its limit.
  EXPECT_EQ(results.back().server_name, "hung");
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen.back(), "hung");
  const auto lines = testing::mcp_record_lines(record);
  ASSERT_TRUE(!lines.empty() && lines[0].starts_with("grandchild "));
  // "grandchild " is 11 characters long, so the process id starts at index 11. Waiting for that
  // process shows that the timeout ended the whole tree and not just the direct child.
  EXPECT_TRUE(testing::wait_until_gone(std::stoi(lines[0].substr(11))));
}

}  // namespace
}  // namespace halvet
