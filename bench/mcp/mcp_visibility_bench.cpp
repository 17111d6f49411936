// Per-turn MCP tool visibility over 40 user servers with 25 tools each (1,000 tools, all
// candidates), in a private HOME, against a loopback embeddings server that answers at once
// with 1,536-dimension vectors.
//
//   BM_McpDecideVisibility: decide_mcp_visibility over a current index: the inline sync that
//     finds nothing to embed, the query's embedding request and the semantic ranking.
//   BM_McpQueryEmbedding: the query's embedding request of a decision alone.
//   BM_McpLexicalRanking: rank_schema_candidates alone, the fallback without embeddings.
//   BM_McpSchemaIndexRefreshUnchanged: refresh_mcp_schema_index of an unchanged registry
//     (servers.json read, nothing embedded).
//   BM_McpSchemaIndexFirstRefresh: the first refresh of the same registry into an empty
//     index; batch_ms is the time per batch of 16 embedded tools.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "capability/mcp_visibility/mcp_visibility.h"
#include "infra/llm/llm_config.h"
#include "infra/llm/side_calls/embeddings.h"
#include "mcp/mcp_paths.h"
#include "mcp/mcp_schema_index/domain_signals.h"
#include "mcp/mcp_schema_index/schema_embedding_text.h"
#include "mcp/mcp_schema_index/schema_index_refresh.h"
#include "mcp/mcp_schema_index/schema_ranking.h"
#include "mcp/mcp_servers/mcp_registry.h"
#include "mcp/mcp_servers/mcp_state_store.h"
#include "support/scoped_env.h"

namespace {

namespace fs = std::filesystem;
using namespace halvet;

constexpr int kVisibilityServers = 40;
constexpr int kVisibilityToolsPerServer = 25;
constexpr std::size_t kVisibilityDimensions = 1536;
constexpr const char* kVisibilityQuery =
    "Find the open invoices of the Lisbon office from last quarter and list the overdue ones by customer";

const char* const kVisibilityDomains[] = {"invoice", "calendar", "ticket", "patent", "weather",
                                          "contract", "shipment", "payroll", "repository", "lead"};

// A vector that depends on the text only, so equal texts rank alike.
nlohmann::json visibility_vector(const std::string& text) {
  std::uint64_t state = std::hash<std::string>{}(text) | 1;
  nlohmann::json vector = nlohmann::json::array();
  for (std::size_t i = 0; i < kVisibilityDimensions; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    vector.push_back(static_cast<double>(state % 2001) / 1000.0 - 1.0);
  }
  return vector;
}

McpServersStateStore visibility_registry() {
  McpServersStateStore store;
  for (int s = 0; s < kVisibilityServers; ++s) {
    McpServerEntry entry;
    const std::string domain = kVisibilityDomains[s % std::size(kVisibilityDomains)];
    entry.name = domain + std::to_string(s);
    entry.enabled = true;
    entry.transport.value = McpTransportConfig::StreamableHttp{"https://" + entry.name + ".test/mcp"};
    entry.installed_at = entry.updated_at = "2026-07-01T12:00:00+00:00";
    for (int t = 0; t < kVisibilityToolsPerServer; ++t) {
      const std::string tool = "get_" + domain + "_record_" + std::to_string(t);
      Json properties = Json::object();
      for (const char* name : {"id", "fields", "format"})
        properties[name] = Json{{"type", "string"}, {"description", std::string("The ") + name + " to read."}};
      entry.tool_snapshots.push_back(McpToolSnapshot{
          "mcp_" + entry.name + "__" + tool, tool,
          "Reads one " + domain + " record of kind " + std::to_string(t) + " with its history and owners.",
          Json{{"type", "object"}, {"properties", properties}, {"required", Json::array({"id"})}},
          McpToolRole::Unknown});
    }
    store.servers[entry.name] = std::move(entry);
  }
  return store;
}

// A private HOME holding the registry, the embeddings server and the model configuration.
struct VisibilityBench {
  fs::path home;
  std::unique_ptr<ScopedEnv> home_env;
  httplib::Server server;
  std::thread serving;
  LlmConfig config;
  http::Options client = schema_index_http_client();
  std::vector<McpSchemaServer> servers;
  std::vector<ToolDefinition> definitions;
  std::atomic<std::size_t> embedded_texts{0};

  VisibilityBench() {
    home = fs::temp_directory_path() / ("halvet-bench-visibility-" + std::to_string(::getpid()));
    home_env = std::make_unique<ScopedEnv>("HOME", home.string());
    server.Post("/v1/embeddings", [this](const httplib::Request& request, httplib::Response& response) {
      const nlohmann::json body = nlohmann::json::parse(request.body);
      nlohmann::json data = nlohmann::json::array();
      for (const auto& text : body["input"]) {
        data.push_back({{"object", "embedding"}, {"index", data.size()}, {"embedding", visibility_vector(text)}});
        ++embedded_texts;
      }
      response.set_content(nlohmann::json{{"object", "list"}, {"data", data}, {"model", "embed-bench"}}.dump(),
                           "application/json");
    });
    // The answer goes out as two writes (head, then body): without this the body waits for
    // the client's delayed acknowledgement of the head, some 40 ms a request on loopback.
    server.set_tcp_nodelay(true);
    const int port = server.bind_to_any_port("127.0.0.1");
    serving = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/v1";
    config.embedding = LlmRoleConfig{LlmProvider::openai, "embed-bench", base, "k", LlmRoute::custom_endpoint};
    set_llm_config_sources(LlmConfigSources{{}, [base] {
      return std::optional<LlmUserEndpoint>(LlmUserEndpoint{base, "chat-m", "mm-m", "embed-bench", "k"});
    }});

    auto path = mcp_state_path();
    if (!path || !save_mcp_state(*path, visibility_registry())) std::abort();
    servers = schema_servers_from_summaries(list_mcp_server_summaries(*path));
    definitions = schema_tool_definitions(collect_enabled_tool_snapshots(*path));
  }
  ~VisibilityBench() {
    set_llm_config_sources({});
    server.stop();
    serving.join();
    home_env.reset();
    std::error_code ec;
    fs::remove_all(home, ec);
  }

  // Removes the index so that the next refresh starts empty.
  void drop_index() {
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(home, ec))
      if (entry.path().filename().string().starts_with("schema_index.sqlite3")) fs::remove(entry.path(), ec);
  }
};

VisibilityBench& visibility_bench() {
  static VisibilityBench bench;
  return bench;
}

void BM_McpSchemaIndexFirstRefresh(benchmark::State& state) {
  VisibilityBench& b = visibility_bench();
  double batches = 0;
  double batch_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    b.drop_index();
    const std::size_t before = b.embedded_texts;
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    refresh_mcp_schema_index();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    batches = static_cast<double>((b.embedded_texts - before + kSchemaEmbeddingBatch - 1) / kSchemaEmbeddingBatch);
    if (batches > 0) batch_ms = ms / batches;
  }
  if (batches == 0) state.SkipWithError("nothing embedded");
  state.counters["batches"] = batches;
  state.counters["batch_ms"] = batch_ms;
}
BENCHMARK(BM_McpSchemaIndexFirstRefresh)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_McpSchemaIndexRefreshUnchanged(benchmark::State& state) {
  VisibilityBench& b = visibility_bench();
  refresh_mcp_schema_index();
  const std::size_t before = b.embedded_texts;
  for (auto _ : state) refresh_mcp_schema_index();
  if (b.embedded_texts != before) state.SkipWithError("an unchanged refresh embedded tools");
  state.counters["tools"] = static_cast<double>(b.definitions.size());
}
BENCHMARK(BM_McpSchemaIndexRefreshUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_McpDecideVisibility(benchmark::State& state) {
  VisibilityBench& b = visibility_bench();
  refresh_mcp_schema_index();
  std::uint64_t visible = 0;
  for (auto _ : state) {
    const McpVisibility visibility = decide_mcp_visibility(b.config, b.servers, b.definitions, kVisibilityQuery,
                                                           b.client);
    if (visibility.fallback_reason) state.SkipWithError(visibility.fallback_reason->c_str());
    visible = visibility.visible_servers_count;
    benchmark::DoNotOptimize(visibility);
  }
  state.counters["visible_servers"] = static_cast<double>(visible);
}
BENCHMARK(BM_McpDecideVisibility)->Unit(benchmark::kMillisecond)->UseRealTime();

// The query's embedding request alone (the loopback round trip and the answer's parse), the
// part of BM_McpDecideVisibility that its target leaves out.
void BM_McpQueryEmbedding(benchmark::State& state) {
  VisibilityBench& b = visibility_bench();
  const std::vector<std::string> texts{domain_signals(kVisibilityQuery)};
  for (auto _ : state) {
    auto vectors = embed_texts_as_returned(b.config, b.client, kSchemaIndexCaller, texts, {});
    if (!vectors || vectors->size() != 1) state.SkipWithError("no query vector");
    benchmark::DoNotOptimize(vectors);
  }
}
BENCHMARK(BM_McpQueryEmbedding)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_McpLexicalRanking(benchmark::State& state) {
  VisibilityBench& b = visibility_bench();
  for (auto _ : state) {
    auto ranked = rank_schema_candidates(b.servers, b.definitions, kVisibilityQuery, kMcpRankedServers);
    if (ranked.size() != kMcpRankedServers) state.SkipWithError("ranking lost servers");
    benchmark::DoNotOptimize(ranked);
  }
}
BENCHMARK(BM_McpLexicalRanking)->Unit(benchmark::kMillisecond);

}  // namespace
