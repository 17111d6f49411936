// The schema index refresh against a loopback embeddings server: what is embedded and in
// which batches, what a failure leaves stored, the model change, pruning, and the one log
// line of the background run.
#include "mcp/mcp_schema_index/schema_index_refresh.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "infra/text.h"
#include "mcp/mcp_paths.h"
#include "mcp/mcp_schema_index/schema_index_db.h"
#include "mcp/mcp_servers/mcp_state_store.h"
#include "support/fake_model_server.h"
#include "support/isolated_home.h"
#include "support/log_events.h"

namespace halvet {
namespace {

using nlohmann::json;
using namespace halvet::testing;

// Registry servers: name -> (enabled, tool count).
struct RegistryServer {
  std::string name;
  bool enabled = true;
  // Tools are named tool00, tool01 and so on, so raising the number keeps the earlier ones
  // unchanged and adds new ones at the end.
  int tools = 1;
  // "builtin" here keeps the server's tools out of the index.
  std::string source = "user";
};

// Runs the refresh from end to end: a test saves a registry, calls the refresh, then looks at
// three places, namely the requests the loopback server received, the log lines and the stored
// hashes. Registry, index and log live in the isolated home and persist between refreshes within a
// test, so a second run sees what the first one left. The fields further down steer the server's
// answers.
class SchemaIndexRefreshTest : public IsolatedHomeTest {
 protected:
  // The support log profile keeps the INFO lines the refresh writes.
  SchemaIndexRefreshTest()
      : IsolatedHomeTest({.log_profile = "support"}),
        server_([this](const ModelRequest& request) -> std::optional<StreamScript> {
          // Other paths get no scripted answer from this handler.
          if (request.path != "/v1/embeddings") return std::nullopt;
          const json body = request.json();
          std::lock_guard lock(mutex_);
          // Takes precedence over the vectors, so once a status is set, every embeddings request
          // fails with it.
          if (fail_status_) return json_script(*fail_status_, json{{"error", {{"message", fail_message_}}}});
          json vectors = json::array();
          for (const json& text : body["input"]) {
            // A vector counts up from the byte length of its text: 100 bytes and dimension 3 give
            // 100, 101, 102. With dimension 0 each vector is an empty array.
            const auto size = static_cast<float>(text.get<std::string>().size());
            json vector = json::array();
            for (int i = 0; i < dimension_; ++i) vector.push_back(size + static_cast<float>(i));
            vectors.push_back(vector);
          }
          // Only a full batch of 16 loses its last vector; smaller batches are answered
          // completely.
          if (drop_one_of_16_ && vectors.size() == 16) vectors.erase(vectors.size() - 1);
          return json_script(200, openai_embeddings_body(vectors));
        }) {
    // Needs the server's URL, so it runs in the body, after server_ has been built.
    use_model("embed-a");
  }
  // The configuration sources are global and would outlive the fixture, leaving the next test with
  // the address of a server that is gone.
  ~SchemaIndexRefreshTest() override { set_llm_config_sources({}); }

  // Replaces the whole configuration source; between calls only the embedding model differs. The
  // lambda copies base and model, so it does not depend on this call's locals.
  void use_model(const std::string& model) {
    const std::string base = server_.url("/v1");
    set_llm_config_sources(LlmConfigSources{
        {}, [base, model] { return std::optional<LlmUserEndpoint>(LlmUserEndpoint{base, "chat-m", "mm-m", model, "k"}); }});
  }

  // The store starts empty, so it holds just the servers listed in this call. An ASSERT that fails
  // in here leaves only this helper, and the calling test goes on.
  void write_registry(const std::vector<RegistryServer>& servers) {
    McpServersStateStore store;
    for (const RegistryServer& spec : servers) {
      McpServerEntry entry;
      entry.name = spec.name;
      entry.source = spec.source;
      entry.enabled = spec.enabled;
      entry.transport.value = McpTransportConfig::Stdio{McpLauncher::Command, "srv", {}, {}, std::nullopt};
      for (int i = 0; i < spec.tools; ++i) {
        // The zero padding makes text order match number order up to tool99.
        const std::string tool = concat("tool", i < 10 ? "0" : "", i);
        entry.tool_snapshots.push_back(McpToolSnapshot{
            concat("mcp_", spec.name, "__", tool), tool, concat("Looks up ", tool),
            json{{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}}, McpToolRole::Unknown});
      }
      store.servers.emplace(spec.name, std::move(entry));
    }
    auto path = mcp_state_path();
    ASSERT_TRUE(path) << path.error();
    ASSERT_TRUE(save_mcp_state(*path, std::move(store)));
  }

  // The number of texts of each embeddings request so far.
  std::vector<std::size_t> request_sizes() const {
    // One entry per request, in order, so {16, 4} means two batches. Requests that were answered
    // with an error or too few vectors count as well.
    std::vector<std::size_t> sizes;
    for (const ModelRequest& request : server_.requests()) sizes.push_back(request.json()["input"].size());
    return sizes;
  }

  // Drops whatever the logger puts before the tag, such as time and level, so lines compare as
  // exact text. The log keeps growing during a test, so back() is the latest run.
  std::vector<std::string> refresh_lines() const {
    std::vector<std::string> out;
    for (const std::string& line : lines_with(home_.log_text(), "[mcp-schema-index]"))
      out.push_back(line.substr(line.find("[mcp-schema-index]")));
    return out;
  }

  // Opens its own connection and creates the tables if needed, so it also works after a refresh
  // that stored nothing.
  std::map<std::string, std::string> stored_hashes() {
    auto db = open_schema_index();
    EXPECT_TRUE(db);
    EXPECT_TRUE(create_schema_index_tables(*db));
    return load_schema_hashes(*db).value();
  }

  std::mutex mutex_;
  // Length of every vector the server returns; changing it between refreshes plays a model with
  // another vector size.
  int dimension_ = 3;
  bool drop_one_of_16_ = false;
  // While unset, the server answers with vectors.
  std::optional<int> fail_status_;
  std::string fail_message_;
  // Declared last so that it is built after the fields its handler reads and destroyed before
  // them.
  FakeModelServer server_;
};

TEST_F(SchemaIndexRefreshTest, NoServersRefreshesWithZerosAndNoRequest) {
  // An empty registry is a normal run, not a skipped one: it logs its zeros each time, and with no
  // texts to embed it sends no request.
  refresh_mcp_schema_index();
  refresh_mcp_schema_index();
  EXPECT_EQ(refresh_lines(), (std::vector<std::string>{
                                 "[mcp-schema-index] refreshed indexed_tools=0 embedded_tools=0 pruned_tools=0",
                                 "[mcp-schema-index] refreshed indexed_tools=0 embedded_tools=0 pruned_tools=0"}));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(SchemaIndexRefreshTest, ChangedToolsGoInBatchesOf16AndOnlyOnce) {
  // Only alpha's 20 tools count, sent as 16 and 4. The two builtin tools and the three of the
  // disabled server appear neither in the requests nor in the totals.
  write_registry({{"alpha", true, 20}, {"builtin", true, 2, "builtin"}, {"off", false, 3}});
  refresh_mcp_schema_index();
  EXPECT_EQ(request_sizes(), (std::vector<std::size_t>{16, 4}));
  EXPECT_EQ(server_.requests()[0].header("x-result-id"), "mcp_schema_index");
  refresh_mcp_schema_index();
  EXPECT_EQ(request_sizes(), (std::vector<std::size_t>{16, 4}));  // nothing changed: no request
  EXPECT_EQ(refresh_lines(), (std::vector<std::string>{
                                 "[mcp-schema-index] refreshed indexed_tools=20 embedded_tools=20 pruned_tools=0",
                                 "[mcp-schema-index] refreshed indexed_tools=20 embedded_tools=0 pruned_tools=0"}));
  EXPECT_EQ(stored_hashes().size(), 20u);
}

TEST_F(SchemaIndexRefreshTest, RolesComeFromTheServerSummariesNotTheStoredSnapshots) {
  // `stored` is the role saved in the snapshot, while name, description and keys are what a
  // classification can go by. The two disagree in the cases below, so the outcome tells which one
  // was used.
  const auto tool = [](const std::string& server, const std::string& name, const std::string& description,
                       std::vector<std::string> keys, McpToolRole stored) {
    json properties = json::object();
    for (const std::string& key : keys) properties[key] = {{"type", "string"}};
    return McpToolSnapshot{concat("mcp_", server, "__", name), name, description,
                           json{{"type", "object"}, {"properties", properties}}, stored};
  };
  McpServersStateStore store;
  const auto add = [&](const std::string& name, std::vector<McpToolSnapshot> tools) {
    McpServerEntry entry;
    entry.name = name;
    entry.enabled = true;
    entry.transport.value = McpTransportConfig::Stdio{McpLauncher::Command, "srv", {}, {}, std::nullopt};
    entry.tool_snapshots = std::move(tools);
    store.servers.emplace(name, std::move(entry));
  };
  // Stored as a broker, but its tools classify as plain tools: indexed.
  add("stale", {tool("stale", "weather", "Current weather", {"city"}, McpToolRole::Discovery),
                tool("stale", "forecast", "Forecast", {"city"}, McpToolRole::Execute)});
  // Stored without roles, but a discovery and an execute tool: a broker, never indexed.
  add("broker", {tool("broker", "search_tools", "Search tools by keyword", {"query"}, McpToolRole::Unknown),
                 tool("broker", "call_tool", "Call a tool", {"tool_name", "arguments"}, McpToolRole::Unknown)});
  auto path = mcp_state_path();
  ASSERT_TRUE(path) << path.error();
  ASSERT_TRUE(save_mcp_state(*path, std::move(store)));

  refresh_mcp_schema_index();
  EXPECT_EQ(refresh_lines(), (std::vector<std::string>{
                                 "[mcp-schema-index] refreshed indexed_tools=2 embedded_tools=2 pruned_tools=0"}));
  // The count of 2 alone would prove little: going by the stored roles, `stale` would be the
  // broker and the other server's two tools would be indexed, which is also 2. Only the aliases
  // tell the cases apart.
  std::vector<std::string> aliases;
  for (const auto& [alias, hash] : stored_hashes()) aliases.push_back(alias);
  EXPECT_EQ(aliases, (std::vector<std::string>{"mcp_stale__forecast", "mcp_stale__weather"}));
}

TEST_F(SchemaIndexRefreshTest, AShortVectorCountStoresNothingOfItsBatch) {
  write_registry({{"alpha", true, 20}});
  drop_one_of_16_ = true;
  refresh_mcp_schema_index();
  EXPECT_EQ(refresh_lines(), (std::vector<std::string>{"[mcp-schema-index] refresh skipped: Embedding API returned 15 "
                                                       "vectors for 16 MCP schema texts"}));
  EXPECT_TRUE(stored_hashes().empty());
  // The run ends at the first bad batch, so the remaining 4 tools are not sent. Nothing of the 16
  // is stored either, not even the 15 that have a vector.
  EXPECT_EQ(request_sizes(), (std::vector<std::size_t>{16}));
}

TEST_F(SchemaIndexRefreshTest, AModelChangeReembedsEverything) {
  write_registry({{"alpha", true, 5}});
  refresh_mcp_schema_index();
  // The tools and their hashes stay the same, so comparing hashes would find nothing to do. It is
  // the reset for the new model that empties the index and makes all 5 count as changed.
  use_model("embed-b");
  dimension_ = 4;  // the new model's vectors are longer: no dimension conflict after the reset
  refresh_mcp_schema_index();
  EXPECT_EQ(request_sizes(), (std::vector<std::size_t>{5, 5}));
  EXPECT_EQ(refresh_lines().back(), "[mcp-schema-index] refreshed indexed_tools=5 embedded_tools=5 pruned_tools=0");
  // No table creation is needed here, since the refresh has already done it.
  auto db = open_schema_index();
  ASSERT_TRUE(db);
  EXPECT_EQ(read_schema_meta(*db, kSchemaMetaEmbeddingModel).value(), "embed-b");
  EXPECT_EQ(read_schema_meta(*db, kSchemaMetaEmbeddingDimensions).value(), "4");
}

TEST_F(SchemaIndexRefreshTest, AModelChangeOnARowlessIndexDropsTheOldDimension) {
  {
    // The inner block closes this connection before the refresh opens its own.
    auto db = open_schema_index();
    ASSERT_TRUE(db);
    ASSERT_TRUE(create_schema_index_tables(*db));
    ASSERT_TRUE(write_schema_meta(*db, kSchemaMetaEmbeddingModel, "embed-old"));
    // The server answers with 3 floats, so a leftover 999 would make the dimension check refuse
    // the very first vector.
    ASSERT_TRUE(write_schema_meta(*db, kSchemaMetaEmbeddingDimensions, "999"));
  }
  write_registry({{"alpha", true, 2}});
  refresh_mcp_schema_index();
  EXPECT_EQ(refresh_lines(), (std::vector<std::string>{
                                 "[mcp-schema-index] refreshed indexed_tools=2 embedded_tools=2 pruned_tools=0"}));
}

TEST_F(SchemaIndexRefreshTest, ADisabledServerIsPrunedAndAChangedToolReembedded) {
  write_registry({{"alpha", true, 2}, {"beta", true, 3}});
  refresh_mcp_schema_index();
  // beta is still in the registry but switched off, which is enough to delete its 3 rows. alpha's
  // hashes are unchanged, so nothing is embedded.
  write_registry({{"alpha", true, 2}, {"beta", false, 3}});
  refresh_mcp_schema_index();
  EXPECT_EQ(refresh_lines().back(), "[mcp-schema-index] refreshed indexed_tools=2 embedded_tools=0 pruned_tools=3");
  EXPECT_EQ(stored_hashes().size(), 2u);
  // tool00 and tool01 keep their hashes and only tool02 is sent. beta is now missing altogether,
  // but its rows went in the previous run, so the prune count is 0.
  write_registry({{"alpha", true, 3}});  // one new tool
  refresh_mcp_schema_index();
  EXPECT_EQ(refresh_lines().back(), "[mcp-schema-index] refreshed indexed_tools=3 embedded_tools=1 pruned_tools=0");
  // Three refreshes made two requests: 2 + 3 tools together in one batch, none in the second run,
  // then the single new tool.
  EXPECT_EQ(request_sizes(), (std::vector<std::size_t>{5, 1}));
}

TEST_F(SchemaIndexRefreshTest, AConfigurationErrorLeavesTheIndexUntouched) {
  write_registry({{"alpha", true, 2}});
  refresh_mcp_schema_index();
  // The registry no longer lists alpha, so a refresh that pruned before reading the configuration
  // would delete its rows. Finding them afterwards shows that the configuration error stops the
  // run first.
  write_registry({{"beta", true, 2}});
  home_.env("LLM_MAX_TOKENS", "lots");
  refresh_mcp_schema_index();
  EXPECT_EQ(refresh_lines().back(),
            "[mcp-schema-index] refresh skipped: Invalid max tokens value in LLM_MAX_TOKENS: lots");
  const auto hashes = stored_hashes();
  ASSERT_EQ(hashes.size(), 2u);
  EXPECT_EQ(hashes.begin()->first, "mcp_alpha__tool00");
}

TEST_F(SchemaIndexRefreshTest, ALongFailureIsCutTo180Characters) {
  write_registry({{"alpha", true, 1}});
  fail_status_ = 401;
  fail_message_ = std::string(300, 'z');
  refresh_mcp_schema_index();
  const std::vector<std::string> lines = refresh_lines();
  ASSERT_EQ(lines.size(), 1u);
  // The fixed part is 38 characters long, so the cut at 180 keeps 142 of the 300 z. The marker
  // comes on top of the 180, and the words "refresh skipped: " are not counted in them.
  const std::string error = "Embedding API error 401 Unauthorized: " + std::string(300, 'z');
  EXPECT_EQ(lines[0], "[mcp-schema-index] refresh skipped: " + error.substr(0, 180) + "...[truncated]");
}

TEST_F(SchemaIndexRefreshTest, SyncReportsItsCountsToATurn) {
  McpSchemaServer server;
  server.name = "s";
  server.transport = "stdio";
  server.enabled = true;
  server.tool_count = 1;
  server.tools.push_back({"mcp_s__t", "t", "d", McpToolRole::Discovery});
  const std::vector<ToolDefinition> definitions{{"mcp_s__t", "d", json::object()}};
  LlmConfig config;
  // The configuration is passed in directly, so this test goes round both the registry and the
  // configuration sources and gets the result as a value instead of a log line.
  config.embedding = LlmRoleConfig{LlmProvider::openai, "embed-a", server_.url("/v1"), "k", LlmRoute::custom_endpoint};
  auto counts = sync_schema_index(config, std::span(&server, 1), definitions, schema_index_http_client());
  ASSERT_TRUE(counts) << counts.error();
  // The order is indexed, embedded, pruned, as in the log line.
  EXPECT_EQ(*counts, (SchemaIndexCounts{1, 1, 0}));
  dimension_ = 0;  // an empty vector for a changed tool
  // The schema differs from the first call's empty object, which changes the hash and forces a new
  // request. With the old definition nothing would be sent, and the empty vector would never be
  // seen.
  auto empty = sync_schema_index(config, std::span(&server, 1),
                                 std::vector<ToolDefinition>{{"mcp_s__t", "d", json{{"type", "object"}}}},
                                 schema_index_http_client());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Embedding API returned an empty vector for MCP schema indexing");
}

}  // namespace
}  // namespace halvet
