// Summaries of large tool results: the result summary and the search provenance pass of a
// 500-row patent search (about 1 MB), the summary of a 10 MB MCP payload of 20,000 objects
// with its semantic preview, the follow-up bundle facts of that payload, and the MCP
// discovery summary of a 5,000-tool catalogue (about 4 MB). All must stay cheap however
// much a server sends.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

#include "infra/json.h"
#include "tool_result_bench_fixtures.h"
#include "tools/results/mcp_bundle.h"
#include "tools/results/mcp_discovery.h"
#include "tools/results/search_provenance.h"
#include "tools/results/tool_result_summary.h"

namespace {

using namespace halvet;

// The process's peak resident set in kilobytes.
long peak_resident_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_DiscoverySummaryOfLargeCatalogue(benchmark::State& state) {
  const Json catalogue = bench_fixtures::tool_catalogue(5000);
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

// Peak memory growth is measured over the first pass only: it shows what the facts path
// allocates beyond the payload, provided nothing earlier peaked higher.
void BM_BundleFactsOfLargePayload(benchmark::State& state) {
  const Json result = bench_fixtures::mcp_rows_result(20000);
  state.counters["payload_bytes"] = static_cast<double>(to_json_text(result).size());
  const long before = peak_resident_kb();
  benchmark::DoNotOptimize(mcp_followup_bundle_facts(result).returned_count);
  state.counters["peak_rss_growth_kb"] = static_cast<double>(peak_resident_kb() - before);
  for (auto _ : state) {
    const GenericMcpBundleSummary facts = mcp_followup_bundle_facts(result);
    benchmark::DoNotOptimize(facts.returned_count);
  }
}
BENCHMARK(BM_BundleFactsOfLargePayload)->Unit(benchmark::kMicrosecond);

void BM_SummaryOfPatentSearch(benchmark::State& state) {
  const Json result = bench_fixtures::patent_search_result(500);
  const Json arguments{{"query", "battery"}};
  state.counters["result_bytes"] = static_cast<double>(to_json_text(result).size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(summary::summarize_tool_result("mcp_lumetra__search_patents", arguments, result));
  }
}
BENCHMARK(BM_SummaryOfPatentSearch)->Unit(benchmark::kMillisecond);

void BM_ProvenanceOfPatentSearch(benchmark::State& state) {
  const Json result = bench_fixtures::patent_search_result(500);
  const Json arguments{{"query", "battery"}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        summary::build_search_provenance_guidance("mcp_lumetra__search_patents", &arguments, result));
  }
}
BENCHMARK(BM_ProvenanceOfPatentSearch)->Unit(benchmark::kMillisecond);

void BM_SummaryOfLargeMcpPayload(benchmark::State& state) {
  const Json result = bench_fixtures::mcp_rows_result(20000);
  state.counters["payload_bytes"] = static_cast<double>(to_json_text(result).size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(summary::summarize_tool_result("mcp_big__dump", Json::object(), result));
  }
  state.counters["summary_bytes"] = static_cast<double>(
      to_json_text(summary::summarize_tool_result("mcp_big__dump", Json::object(), result)).size());
}
BENCHMARK(BM_SummaryOfLargeMcpPayload)->Unit(benchmark::kMillisecond);

}  // namespace
