// The per-turn MCP visibility decision against a loopback embeddings server: the server
// classes, the semantic ranking and its lexical fallbacks, the tool filter, and the log line
// and event.
#include "capability/mcp_visibility/mcp_visibility.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "infra/text.h"
#include "support/fake_model_server.h"
#include "support/isolated_home.h"
#include "support/log_events.h"
#include "support/side_call_waits.h"

namespace halvet {
namespace {

using nlohmann::json;
using namespace halvet::testing;

// Builds small lists of MCP servers, asks decide_mcp_visibility which of them a turn may see, and
// checks the visible names, the counts and the reason for a fallback. A loopback server answers
// the embedding requests with one of two perpendicular vectors, so a text is either a full match
// for the query or none, and the winners are known in advance. The number of texts in each
// recorded request tells which steps ran: first the batches that build the schema index, then the
// query. The index stays in the test's private home, so a second decision in the same test can
// reuse it.
McpSchemaServer visibility_server(const std::string& name, std::vector<McpToolRole> roles = {McpToolRole::Unknown}) {
  McpSchemaServer server;
  server.name = name;
  server.transport = "streamable_http";
  server.enabled = true;
  // An empty role list gives an enabled server without tools, which the test of the server classes
  // relies on.
  server.tool_count = roles.size();
  for (std::size_t i = 0; i < roles.size(); ++i) {
    const std::string tool = concat("t", i);
    // For the server "broker" and i = 1 this gives the alias mcp_broker__t1, the tool name t1 and
    // the description "broker t1".
    server.tools.push_back(McpSchemaTool{concat("mcp_", name, "__", tool), tool, concat(name, " ", tool), roles[i]});
  }
  return server;
}

// The definitions carry the alias, not the server's own tool name, because the decision and the
// tool filter both work on aliases.
std::vector<ToolDefinition> visibility_definitions(const std::vector<McpSchemaServer>& servers) {
  std::vector<ToolDefinition> out;
  for (const McpSchemaServer& server : servers)
    for (const McpSchemaTool& tool : server.tools) out.push_back({tool.alias_name, tool.description, json::object()});
  return out;
}

// Embeddings: a text that names one of the "near" servers, or the query (its ranking text
// holds "signals:"), points one way; every other text the other way.
class McpVisibilityTest : public IsolatedHomeTest {
 protected:
  McpVisibilityTest()
      : IsolatedHomeTest({.log_profile = "debug"}),
        server_([this](const ModelRequest& request) -> std::optional<StreamScript> {
          // Only the embeddings path is scripted here.
          if (request.path != "/v1/embeddings") return std::nullopt;
          std::lock_guard lock(mutex_);
          // While the status is not 200, each embeddings request gets this error body, whether it
          // carries index texts or the query.
          if (status_ != 200) return json_script(status_, json{{"error", {{"message", "down"}}}});
          const json body = request.json();
          // One vector for each input text, in the order of the inputs.
          json vectors = json::array();
          for (const json& text : body["input"]) {
            const std::string value = text.get<std::string>();
            // The query is always "near", so the servers listed in near_ get the same direction as
            // the query and a cosine of 1, and the others get 0.
            bool near = value.find("signals:") != std::string::npos;
            for (const std::string& name : near_)
              near = near || value.find("server: " + name + " ") != std::string::npos;
            // Two dimensions are enough: the vectors have length 1 and are perpendicular.
            vectors.push_back(near ? json::array({1.0, 0.0}) : json::array({0.0, 1.0}));
          }
          return json_script(200, openai_embeddings_body(vectors));
        }) {
    // The base address ends in /v1, which together with the embeddings route gives the path the
    // handler compares with.
    config_.embedding = LlmRoleConfig{LlmProvider::openai, "embed-a", server_.url("/v1"), "k", LlmRoute::custom_endpoint};
    client_.connect_timeout = std::chrono::seconds{5};
    client_.total_timeout = std::chrono::seconds{30};
  }

  // Leaving the definitions out derives them from the servers. Passing an empty list means that
  // there really are none; the test of the missing dimension depends on that difference.
  McpVisibility decide(const std::vector<McpSchemaServer>& servers, std::string_view query,
                       std::optional<std::vector<ToolDefinition>> definitions = std::nullopt) {
    const auto defs = definitions ? *definitions : visibility_definitions(servers);
    return decide_mcp_visibility(config_, servers, defs, query, client_);
  }

  // How many texts each recorded request held, in order: {5, 1} is one index batch of five texts
  // and then the query.
  std::vector<std::size_t> request_sizes() const {
    std::vector<std::size_t> sizes;
    for (const ModelRequest& request : server_.requests()) sizes.push_back(request.json()["input"].size());
    return sizes;
  }

  std::mutex mutex_;
  int status_ = 200;
  std::vector<std::string> near_;
  LlmConfig config_;
  http::Options client_;
  // Declared last, so the mutex, status and names that its handler reads through this are built
  // before the server and destroyed after it.
  FakeModelServer server_;
};

using Names = std::set<std::string>;

TEST_F(McpVisibilityTest, FewCandidatesAreAllVisibleWithoutAnyRequest) {
  std::vector<McpSchemaServer> servers{visibility_server("u1"), visibility_server("u2"), visibility_server("u3"),
                                       visibility_server("b1"), visibility_server("b2")};
  // Built-in servers are visible without being ranked and are not counted as candidates: of the
  // five servers, three are left as candidates, and three are few enough to show them all.
  servers[3].builtin = servers[4].builtin = true;
  const McpVisibility visibility = decide(servers, "anything");
  EXPECT_EQ(visibility.visible_servers, (Names{"b1", "b2", "u1", "u2", "u3"}));
  // Each server has one tool, hence five.
  EXPECT_EQ(visibility.visible_tools.size(), 5u);
  EXPECT_EQ(visibility.fallback_reason, std::nullopt);
  EXPECT_EQ(visibility.active_servers, 5u);
  EXPECT_EQ(visibility.always_visible_servers, 2u);
  EXPECT_EQ(visibility.semantic_candidate_servers, 3u);
  EXPECT_EQ(visibility.semantic_visible_servers, 3u);
  // With nothing to rank, no text is embedded and the index database is not even created.
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(home_.app_data() / "mcp" / ".state" / "schema_index.sqlite3"));

  log_mcp_visibility("req-1", visibility);
  const auto lines = lines_with(home_.log_text(), "[mcp-visibility]");
  ASSERT_EQ(lines.size(), 1u);
  // Only the end of the line is compared, from the level on; whatever stands before it is left
  // open.
  EXPECT_TRUE(ends_with(lines[0], "[INFO] [mcp-visibility] request=req-1 active_servers=5 always_visible_servers=2 "
                                  "semantic_candidates=3 semantic_visible_servers=3 visible_servers=5 visible_tools=5 "
                                  "fallback=false"))
      << lines[0];
  const auto events = home_.log_events("mcp.visibility");
  ASSERT_EQ(events.size(), 1u);
  // The whole event is compared, so an extra field, such as a reason when there was no fallback,
  // would fail here.
  EXPECT_EQ(events[0], (json{{"request_id", "req-1"},
                             {"active_servers", 5},
                             {"always_visible_servers", 2},
                             {"semantic_candidate_servers", 3},
                             {"semantic_visible_servers", 3},
                             {"visible_servers", 5},
                             {"visible_tools", 5},
                             {"fallback", false}}));
}

TEST_F(McpVisibilityTest, FiveCandidatesShowTheBestThreeByEmbeddings) {
  near_ = {"c", "d", "e"};  // lexically nothing matches, which would pick a, b, c by name
  std::vector<McpSchemaServer> servers{visibility_server("a"), visibility_server("b"), visibility_server("c"),
                                       visibility_server("d"), visibility_server("e"), visibility_server("core")};
  // The built-in server comes on top of the best three, so four names are visible while the
  // semantic count stays at 3.
  servers[5].builtin = true;
  const McpVisibility visibility = decide(servers, "weather report");
  EXPECT_EQ(visibility.fallback_reason, std::nullopt);
  EXPECT_EQ(visibility.visible_servers, (Names{"c", "core", "d", "e"}));
  EXPECT_EQ(visibility.semantic_visible_servers, 3u);
  EXPECT_EQ(visibility.semantic_candidate_servers, 5u);
  // Six servers with one tool each, yet only five texts are embedded: the built-in server's tool
  // is not among them.
  EXPECT_EQ(request_sizes(), (std::vector<std::size_t>{5, 1}));  // the index, then the query

  // The next turn embeds only the query.
  const McpVisibility again = decide(servers, "weather report");
  // The index built by the first call is found again, so the second call adds just one request
  // with a single text.
  EXPECT_EQ(again.visible_servers, visibility.visible_servers);
  EXPECT_EQ(request_sizes(), (std::vector<std::size_t>{5, 1, 1}));
}

TEST_F(McpVisibilityTest, AFailingEmbeddingServiceFallsBackToTheLexicalTopThree) {
  RecordedSideCallWaits waits;
  status_ = 500;
  // "patents" matches a server name, while "t0" occurs in the tools of all four and favours none.
  // The matching server takes one of the three places, a and b fill the rest by name, and d is
  // left out.
  const std::vector<McpSchemaServer> servers{visibility_server("a"), visibility_server("b"),
                                             visibility_server("patents"), visibility_server("d")};
  const McpVisibility visibility = decide(servers, "patents t0");
  // The decision still returns servers when the embedding call fails; the failure shows only in
  // this reason.
  ASSERT_TRUE(visibility.fallback_reason);
  EXPECT_TRUE(starts_with(*visibility.fallback_reason, "Embedding API error 500")) << *visibility.fallback_reason;
  EXPECT_EQ(visibility.visible_servers, (Names{"a", "b", "patents"}));
  EXPECT_EQ(visibility.semantic_visible_servers, 3u);

  log_mcp_visibility("req-2", visibility);
  const auto events = home_.log_events("mcp.visibility");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["fallback"], true);
  // The reason may hold the service's error text, but the error body in its raw form must not
  // reach the log.
  EXPECT_EQ(home_.log_text().find("Embedding API error 500 Internal Server Error: {\"error\""), std::string::npos);
}

TEST_F(McpVisibilityTest, AShortSemanticRankingIsToppedUpLexically) {
  // b is the only indexed server near the query, but a is ranked too, with a lower score.
  near_ = {"b"};
  const std::vector<McpSchemaServer> servers{visibility_server("a"), visibility_server("b"), visibility_server("c"),
                                             visibility_server("d")};
  // Only a and b have tool definitions, so only they are indexed and ranked semantically.
  const std::vector<ToolDefinition> definitions{{"mcp_a__t0", "", json::object()}, {"mcp_b__t0", "", json::object()}};
  const McpVisibility visibility = decide(servers, "query text", definitions);
  // Topping up is not a fallback. The semantic ranking gives two names, and the third place goes
  // to c, which comes before d by name as neither matches the query. The added server is included
  // in the semantic count.
  EXPECT_EQ(visibility.fallback_reason, std::nullopt);
  EXPECT_EQ(visibility.visible_servers, (Names{"a", "b", "c"}));
  EXPECT_EQ(visibility.semantic_visible_servers, 3u);
}

TEST_F(McpVisibilityTest, ABlankMessageRanksByNameAmongServersWithRows) {
  // The list runs backwards, so a result in list order (d, c, b) could not pass for one in name
  // order.
  const std::vector<McpSchemaServer> servers{visibility_server("d"), visibility_server("c"), visibility_server("b"),
                                             visibility_server("a")};
  const McpVisibility visibility = decide(servers, "  ");
  EXPECT_EQ(visibility.fallback_reason, std::nullopt);
  EXPECT_EQ(visibility.visible_servers, (Names{"a", "b", "c"}));
  EXPECT_EQ(request_sizes(), (std::vector<std::size_t>{4}));  // the index only, no query
}

TEST_F(McpVisibilityTest, ServerClassesAndTheToolFilter) {
  using R = McpToolRole;
  // "broker" is not built in, but its tools with the execute and inspect roles make it always
  // visible. "empty" has no tools and therefore does not count as active.
  std::vector<McpSchemaServer> servers{visibility_server("broker", {R::Execute, R::Inspect}), visibility_server("u1"),
                                       visibility_server("off"), visibility_server("failed"),
                                       visibility_server("empty", {})};
  servers[2].enabled = false;
  servers[3].last_error = "";  // present, even blank: not active
  // Being built in does not help a disabled server: it is neither active nor visible.
  servers.push_back(visibility_server("builtin_off"));
  servers.back().builtin = true;
  servers.back().enabled = false;
  const McpVisibility visibility = decide(servers, "x");
  // Of the six servers, four drop out (disabled, failed, without tools, built in but disabled),
  // which leaves broker and u1.
  EXPECT_EQ(visibility.active_servers, 2u);
  EXPECT_EQ(visibility.always_visible_servers, 1u);
  EXPECT_EQ(visibility.semantic_candidate_servers, 1u);
  EXPECT_EQ(visibility.visible_servers, (Names{"broker", "u1"}));
  EXPECT_EQ(visibility.visible_tools, (Names{"mcp_broker__t0", "mcp_broker__t1", "mcp_u1__t0"}));

  // The catalogue also holds the tools of inactive servers, such as mcp_off__t0, which the filter
  // has to remove.
  std::vector<ToolDefinition> catalogue = visibility_definitions(servers);
  catalogue.push_back({"mcp", "", json::object()});
  catalogue.push_back({"files", "", json::object()});
  catalogue.push_back({"custom_tool", "", json::object()});
  // An alias that belongs to no known server is dropped as well. The plain tool "mcp" lacks the
  // server prefix and stays, as do tools that have nothing to do with MCP.
  catalogue.push_back({"mcp_unknown__x", "", json::object()});
  std::vector<std::string> kept;
  for (const ToolDefinition& tool : filter_turn_tools_by_visibility(catalogue, visibility)) kept.push_back(tool.name);
  // The result is sorted by name: custom_tool was added near the end of the catalogue but comes
  // out first.
  EXPECT_EQ(kept, (std::vector<std::string>{"custom_tool", "files", "mcp", "mcp_broker__t0", "mcp_broker__t1",
                                            "mcp_u1__t0"}));
  std::vector<std::string> shown;
  for (const McpSchemaServer& server : visible_mcp_servers(servers, visibility)) shown.push_back(server.name);
  EXPECT_EQ(shown, (std::vector<std::string>{"broker", "u1"}));
}

TEST_F(McpVisibilityTest, ABrokerLikeServerIsNeverACandidate) {
  using R = McpToolRole;
  // The broker's discovery and execute tools take it out of the ranking. Three candidates remain
  // of four active servers, just within the number shown without any request.
  const std::vector<McpSchemaServer> servers{visibility_server("a"), visibility_server("b"), visibility_server("c"),
                                             visibility_server("broker", {R::Discovery, R::Execute})};
  const McpVisibility visibility = decide(servers, "x");
  EXPECT_EQ(visibility.semantic_candidate_servers, 3u);
  EXPECT_EQ(visibility.visible_servers, (Names{"a", "b", "broker", "c"}));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(McpVisibilityTest, FortyStaleToolsAreEmbeddedInRequestsOfSixteen) {
  // Five servers with eight tools each make 40 texts. The private home holds no index yet, so all
  // of them are embedded, as 16 + 16 + 8, followed by the query alone.
  const std::vector<McpToolRole> eight(8, McpToolRole::Unknown);
  const std::vector<McpSchemaServer> servers{visibility_server("a", eight), visibility_server("b", eight),
                                             visibility_server("c", eight), visibility_server("d", eight),
                                             visibility_server("e", eight)};
  const McpVisibility visibility = decide(servers, "weather report");
  EXPECT_EQ(visibility.fallback_reason, std::nullopt);
  EXPECT_EQ(request_sizes(), (std::vector<std::size_t>{16, 16, 8, 1}));
}

TEST_F(McpVisibilityTest, AFreshIndexWithoutIndexedToolsFallsBackForTheMissingDimension) {
  const std::vector<McpSchemaServer> servers{visibility_server("a"), visibility_server("b"), visibility_server("c"),
                                             visibility_server("d")};
  // An empty list is passed on purpose, so nothing is indexed and no vector length is recorded.
  // The query is still embedded before that shows, and the lexical ranking then takes the first
  // three names.
  const McpVisibility visibility = decide(servers, "weather report", std::vector<ToolDefinition>{});
  EXPECT_EQ(visibility.fallback_reason, std::optional<std::string>("MCP schema index is missing embedding dimension metadata"));
  EXPECT_EQ(visibility.visible_servers, (Names{"a", "b", "c"}));
  EXPECT_EQ(request_sizes(), (std::vector<std::size_t>{1}));  // the query only
}

TEST(McpSemanticCandidatesTest, AlwaysVisibleNamesAreLeftOutInListOrder) {
  // "core" is not marked as built in here: the function goes by the names it is given and keeps
  // the rest in list order, z before a.
  const std::vector<McpSchemaServer> rows{visibility_server("z"), visibility_server("core"), visibility_server("a")};
  std::vector<std::string> names;
  for (const McpSchemaServer& row : semantic_candidate_servers(rows, {"core"})) names.push_back(row.name);
  EXPECT_EQ(names, (std::vector<std::string>{"z", "a"}));
  EXPECT_TRUE(semantic_candidate_servers(rows, {"z", "core", "a"}).empty());
}

}  // namespace
}  // namespace halvet
