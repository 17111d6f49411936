// Fitting stored tool results to the context budget: a 256 KB search envelope with a
// 200-row prompt view (both row thinnings run), and a 256 KB raw payload without a view.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "infra/json.h"
#include "infra/llm/messages.h"
#include "infra/llm/tool_result_fit.h"
#include "infra/tool_result/tool_result_records.h"

namespace {

using nlohmann::json;
using halvet::ToolResultEnvelopeV2;

// Fields common to both benchmark envelopes. Callers add the payload, and optionally a prompt
// view, before they serialize it.
ToolResultEnvelopeV2 base_envelope() {
  ToolResultEnvelopeV2 e;
  e.request_id = "req-bench";
  e.artifact_ref = "tr_req-bench_4_call_17";
  e.tool_name = "patent";
  e.tool_call_id = "call_17";
  e.status = "ok";
  e.coverage = "page";
  e.derived_confidence = "medium";
  e.raw_available = true;
  e.result_category = halvet::ToolResultCategory::semantic_source;
  e.available_capabilities = {"read", "cite", "export"};
  // Reads e.artifact_ref, so it must stay below the assignment of that field. The pointer
  // "/results" names the key under which both callers store their rows in raw_payload.
  e.exact_read_plan = halvet::ToolResultPreferredReadRequest{.artifact_ref = e.artifact_ref, .json_pointer = "/results"};
  return e;
}

// The row depends only on i, so two calls with the same i give equal rows. The day is i % 9 + 1,
// which stays a single digit behind the "0": i = 8 gives 2024-03-09 and i = 9 wraps to 2024-03-01.
json search_row(int i) {
  return json{{"rank", i + 1},
              {"patent_number", "EP" + std::to_string(3000000 + i)},
              {"title", "Battery electrode \u65e5\u672c\u8a9e coating method and apparatus number " + std::to_string(i)},
              {"assignees", {"Acme Energy GmbH", "Beta Cells KK", "Gamma Labs"}},
              {"ipc", {"H01M4/04", "H01M4/139", "H01M10/0525"}},
              {"publication_date", "2024-03-0" + std::to_string(i % 9 + 1)},
              {"url", "https://patents.example.org/EP" + std::to_string(3000000 + i)},
              {"abstract", std::string(330, 'a')},
              {"score", 0.5 + i * 0.001}};
}

// About 256 KB of JSON text in all.
json prompt_view_envelope() {
  // Each of the 200 rows is stored twice, once in the prompt view and once in raw_payload, so the
  // envelope holds 400 rows of text.
  ToolResultEnvelopeV2 e = base_envelope();
  std::vector<json> rows;
  json results = json::array();
  for (int i = 0; i < 200; ++i) {
    rows.push_back(search_row(i));
    results.push_back(search_row(i));
  }
  e.prompt_view = halvet::ToolResultPromptViewV1{.kind = "patent_paper_search",
                                                 .basis = "returned_rows",
                                                 .completeness = "all_returned_rows_compact",
                                                 .omitted_fields = {"claims", "description", "full_text"},
                                                 .usage_hints = {std::string(halvet::kPromptViewUsageHint)},
                                                 .rows = std::move(rows)};
  e.raw_payload = json{{"results", std::move(results)}};
  e.derived = json{{"top_assignees", {"Acme Energy GmbH"}}};
  return e.serialize().value();
}

// 400 rows in one place match the 2 x 200 rows of the prompt view envelope, which keeps the two
// inputs close in size.
json raw_payload_envelope() {
  ToolResultEnvelopeV2 e = base_envelope();
  json results = json::array();
  for (int i = 0; i < 400; ++i) results.push_back(search_row(i));
  e.raw_payload = json{{"results", std::move(results)}};
  return e.serialize().value();
}

void run(benchmark::State& state, const json& content) {
  const std::uint64_t budget = static_cast<std::uint64_t>(state.range(0));
  // Measured before the loop, so turning the content into text is not part of the timing.
  const std::size_t bytes = halvet::json_value_text(content).size();
  for (auto _ : state) {
    json fitted = halvet::fit_tool_result_to_budget(content, budget);
    benchmark::DoNotOptimize(fitted);
  }
  state.counters["content_kb"] = static_cast<double>(bytes) / 1024.0;
  // `fitted` lives only inside the loop body, so the content is fitted once more here, outside the
  // timing, to report the output size.
  state.counters["fitted_chars"] =
      static_cast<double>(halvet::json_value_text(halvet::fit_tool_result_to_budget(content, budget)).size());
  // Throughput counts the bytes of the input, not those of the fitted result.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}

void BM_FitEnvelopeWithPromptView(benchmark::State& state) {
  // Static because the library may call this function several times, for each Arg and while it
  // settles the iteration count. The envelope is built on the first call only.
  static const json content = prompt_view_envelope();
  run(state, content);
}
BENCHMARK(BM_FitEnvelopeWithPromptView)->Arg(12000)->Arg(4000)->Unit(benchmark::kMillisecond);

void BM_FitEnvelopeRawPayload(benchmark::State& state) {
  static const json content = raw_payload_envelope();
  run(state, content);
}
BENCHMARK(BM_FitEnvelopeRawPayload)->Arg(12000)->Unit(benchmark::kMillisecond);

}  // namespace
