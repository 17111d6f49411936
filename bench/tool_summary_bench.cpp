// Summaries of large tool results: the MCP discovery summary of a 5,000-tool catalogue
// (about 4 MB) and the follow-up bundle facts of a 10 MB MCP payload of 20,000 objects,
// both of which must stay cheap however much the server sends.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

#include "infra/json.h"
#include "tools/followup_bundle_mcp/mcp_bundle.h"
#include "tools/tool_context/mcp_discovery.h"

namespace {

using namespace halvet;

Json tool_catalogue(int tools) {
  Json list = Json::array();
  for (int i = 0; i < tools; ++i) {
    list.push_back(Json{{"name", "tool_" + std::to_string(i)},
                        {"description", std::string(600, 'd')},
                        {"inputSchema",
                         {{"type", "object"},
                          {"properties", {{"query", {{"type", "string"}, {"description", std::string(80, 'q')}}}}},
                          {"required", {"query"}}}}});
  }
  return Json{{"tools", list}, {"total_tools", tools}, {"has_more", false}};
}

Json mcp_payload(int rows) {
  Json list = Json::array();
  for (int i = 0; i < rows; ++i) {
    list.push_back(Json{{"id", i}, {"title", "row " + std::to_string(i)}, {"body", std::string(480, 'b')}});
  }
  return Json{{"structuredContent", {{"results", list}, {"count", rows}, {"next_cursor", "c2"}}}};
}

void BM_DiscoverySummaryOfLargeCatalogue(benchmark::State& state) {
  const Json catalogue = tool_catalogue(5000);
  state.counters["payload_bytes"] = static_cast<double>(to_json_text(catalogue).size());
  std::size_t bytes = 0;
  for (auto _ : state) {
    const Json summary = summary::summarize_mcp_discovery_result(catalogue);
    bytes = summary.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["summary_bytes"] = static_cast<double>(to_json_text(summary::summarize_mcp_discovery_result(catalogue)).size());
}
BENCHMARK(BM_DiscoverySummaryOfLargeCatalogue)->Unit(benchmark::kMicrosecond);

void BM_BundleFactsOfLargePayload(benchmark::State& state) {
  const Json result = mcp_payload(20000);
  state.counters["payload_bytes"] = static_cast<double>(to_json_text(result).size());
  for (auto _ : state) {
    const GenericMcpBundleSummary facts = mcp_followup_bundle_facts(result);
    benchmark::DoNotOptimize(facts.returned_count);
  }
}
BENCHMARK(BM_BundleFactsOfLargePayload)->Unit(benchmark::kMicrosecond);

}  // namespace
