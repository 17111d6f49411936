// Building the model-facing form of one tool result: the envelope of a 500-row patent
// search (about 1 MB), the receipt of a result whose summary has 1,000 keys, and the chat
// attachments of a result naming 2,000 image URLs with 500 session image assets.
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "tool_result_bench_fixtures.h"
#include "tools/results/result_attachments.h"
#include "tools/results/tool_result_forms.h"
#include "tools/results/tool_result_receipt.h"

namespace {

using halvet::Json;

void BM_EnvelopeOfPatentSearch(benchmark::State& state) {
  const halvet::LiveSessionRuntime session;
  // Built once outside the loop, so the timing covers the envelope and not the fixture.
  const Json result = halvet::bench_fixtures::patent_search_result(500);
  const halvet::LlmToolCall call{"call_1", "mcp_lumetra__search_patents", Json{{"query", "battery"}}};
  state.counters["result_bytes"] = static_cast<double>(halvet::to_json_text(result).size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(halvet::build_tool_result_envelope(session, "req", 1, call, result, std::nullopt));
  }
}
BENCHMARK(BM_EnvelopeOfPatentSearch)->Unit(benchmark::kMillisecond);

// Only the summary is large here. The other fields are short strings, so the cost that is measured
// grows with the summary's keys.
void BM_ReceiptOfWideSummary(benchmark::State& state) {
  halvet::ToolResultEnvelopeV2 envelope;
  envelope.artifact_ref = "tr_a";
  envelope.tool_name = "report";
  envelope.tool_call_id = "c";
  envelope.status = "ok";
  envelope.coverage = "full";
  envelope.derived_confidence = "high";
  Json summary = Json::object();
  for (int i = 0; i < 1000; ++i) {
    // Every tenth key gets the suffix: i = 20 gives "k20_sample" and i = 21 gives "k21". That
    // makes 100 suffixed keys and 900 plain ones.
    const std::string key = (i % 10 == 0) ? "k" + std::to_string(i) + "_sample" : "k" + std::to_string(i);
    summary[key] = Json{{"text", std::string(300, 'x')}, {"n", i}};
  }
  // A plain boolean beside the 1,000 objects. It has to be added before the summary is moved into
  // the envelope below.
  summary["has_more"] = true;
  envelope.result_summary = std::move(summary);
  for (auto _ : state) {
    auto receipt = halvet::receipt_from_envelope(envelope);
    // Serializing the receipt is timed together with building it.
    benchmark::DoNotOptimize(receipt.serialize());
  }
}
BENCHMARK(BM_ReceiptOfWideSummary)->Unit(benchmark::kMillisecond);

void BM_AttachmentsOfImageUrls(benchmark::State& state) {
  halvet::SessionImageAssetTable assets;
  for (int i = 0; i < 500; ++i) {
    halvet::SessionImageAsset a;
    a.image_ref = "@img" + std::to_string(i);
    a.source_type = "remote";
    a.original_source = "https://cdn.example/orig/" + std::to_string(i) + ".png";
    // These preview URLs follow the same pattern as the list in the result below, while
    // original_source uses another path and equals none of the listed URLs.
    a.preview_source = {"remote", "https://cdn.example/preview/" + std::to_string(i) + ".png", "image/png"};
    assets.emplace(a.image_ref, a);
  }
  Json urls = Json::array();
  // URLs 0 to 499 equal the preview URL of an asset and 500 to 1999 equal none, so a quarter of
  // the lookups can match and the rest cannot.
  for (int i = 0; i < 2000; ++i) urls.push_back("https://cdn.example/preview/" + std::to_string(i) + ".png");
  const Json result = {{"image_urls", urls}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(halvet::collect_result_attachments(assets, result, {}, std::string("tr_a")));
  }
}
BENCHMARK(BM_AttachmentsOfImageUrls)->Unit(benchmark::kMillisecond);

}  // namespace
