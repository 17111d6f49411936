// The projection of a step: the history tail of a 1,000-turn session (about 2 MB, a third
// of the turns with a tool exchange, both passes) to a 64,000-token budget, rebuilding a
// 200 KB context pack to 12,000 characters, and cleaning 1 MB of text that holds 10,000
// unclosed memory tags, and the row pack (fitted to 48,000 characters), statistics, run
// samples and readiness of 20 search envelopes of 200 rows each.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/transcript/block_text.h"
#include "chat/transcript/context_pack.h"
#include "chat/transcript/history_tail.h"
#include "chat/transcript/filter_alignment.h"
#include "chat/transcript/search_readiness.h"
#include "chat/transcript/search_run_samples.h"
#include "chat/transcript/search_statistics.h"
#include "support/long_session.h"

namespace {

void BM_ProjectHistoryTailLongSession(benchmark::State& state) {
  const std::vector<halvet::LlmMessage> history = halvet::testing::generate_long_session(1000);
  halvet::PackLaneInputs inputs;
  inputs.problem_tag = "prior_art";
  inputs.step = 3;
  inputs.step_limit = 20;
  inputs.tool_envelope_lines = {"files write \"@session/a.md\" bytes=10", "search query=\"x\" matched=3"};
  const std::vector<halvet::ToolDefinition> tools = {
      halvet::ToolDefinition{"files", "Reads and writes files", halvet::Json{{"type", "object"}}}};
  const std::string full_prompt(20000, 'F');
  const std::string minimal_prompt(4000, 'M');
  // Relaxed pressure starts with the full prompt; the dropped messages make it tight, and
  // with both heavy flags set tight pressure chooses the minimal prompt: both passes run.
  halvet::ContextModeSignals signals;
  signals.tool_heavy = true;
  signals.memory_heavy = true;
  for (auto _ : state) {
    auto out = halvet::project_history_tail(history, inputs, full_prompt, minimal_prompt, tools,
                                            halvet::TailBudget{64000, 0, false}, signals);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ProjectHistoryTailLongSession)->Unit(benchmark::kMillisecond);

void BM_BuildUcmfContextPack(benchmark::State& state) {
  std::string dialogue;
  std::string tools;
  for (int i = 0; dialogue.size() < 120000; ++i) dialogue += "user: question " + std::to_string(i) + " about the filings\n";
  for (int i = 0; tools.size() < 70000; ++i) tools += "- files write \"@session/f" + std::to_string(i) + ".md\" bytes=12\n";
  const std::string pack = "<history_tail>\n<lane_mission_recap>\nobjective: map\n</lane_mission_recap>\n"
                           "<lane_task_state>\nlist filings\n</lane_task_state>\n<lane_phase_state>\nactive_phase=define\n"
                           "</lane_phase_state>\n<lane_evidence_cards>\nfrontend_only: 3 cards captured\n"
                           "</lane_evidence_cards>\n<lane_recent_dialogue>\n" +
                           dialogue + "</lane_recent_dialogue>\n<lane_tool_envelopes>\n" + tools +
                           "</lane_tool_envelopes>\nGuardrail\n</history_tail>";
  for (auto _ : state) benchmark::DoNotOptimize(halvet::build_ucmf_context_pack(pack, 12000));
  state.counters["pack_bytes"] = static_cast<double>(pack.size());
}
BENCHMARK(BM_BuildUcmfContextPack)->Unit(benchmark::kMillisecond);

void BM_NormalizeBlockTextUnclosedTags(benchmark::State& state) {
  std::string text;
  const std::string filler(80, 'w');
  for (int i = 0; i < 10000; ++i) text += "<long_term_memory> " + filler + "\n";
  while (text.size() < (1u << 20)) text += filler + "\n";
  for (auto _ : state) benchmark::DoNotOptimize(halvet::normalize_block_text(text));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_NormalizeBlockTextUnclosedTags)->Unit(benchmark::kMillisecond);

// A 200 KB answer of prose, nested lists and inline code around 50 fenced code blocks
// (target: at most 2 ms).
void BM_NormalizeBlockTextCodeAnswer(benchmark::State& state) {
  const std::string prose = "The  result holds when `x  + y` is  even, as the table shows.\n";
  const std::string list = "- first  point\n  - nested detail with `a  b`\n    - deeper  still\n";
  std::string block = "```python\n";
  for (int i = 0; i < 20; ++i) block += "def f" + std::to_string(i) + "(x):\n    if x:\n        return  x\n";
  block += "```\n\n";
  const std::size_t per_block = 200'000 / 50;
  std::string text;
  for (int b = 0; b < 50; ++b) {
    const std::size_t until = text.size() + per_block - block.size();
    while (text.size() < until) text += prose + list + "\n";
    text += block;
  }
  for (auto _ : state) benchmark::DoNotOptimize(halvet::normalize_block_text(text));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_NormalizeBlockTextCodeAnswer)->Unit(benchmark::kMillisecond);

// One line of 1 MB with runs of spaces and backticks throughout stays linear.
void BM_NormalizeBlockTextLongLine(benchmark::State& state) {
  std::string text;
  while (text.size() < (1u << 20)) text += "word  `code  span` ``  ` `` x   y ";
  for (auto _ : state) benchmark::DoNotOptimize(halvet::normalize_block_text(text));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_NormalizeBlockTextLongLine)->Unit(benchmark::kMillisecond);

void BM_SearchStatisticsAndReadiness(benchmark::State& state) {
  std::vector<halvet::Json> envelopes;
  for (int run = 0; run < 20; ++run) {
    halvet::Json rows = halvet::Json::array();
    for (int i = 0; i < 200; ++i)
      rows.push_back({{"patent_number", "US" + std::to_string(run * 150 + i)},
                      {"publication_date", "2021-0" + std::to_string(1 + i % 9) + "-01"},
                      {"jurisdiction", i % 3 ? "US" : "CN"},
                      {"title", "row " + std::to_string(i)}});
    envelopes.push_back({{"tool_name", "mcp__patent_search"},
                         {"returned_count", 200},
                         {"matched_total", 5000},
                         {"filters", {{"country", run % 2 ? "US" : "CN"}, {"date_from", "2020-01-01"}}},
                         {"prompt_view", {{"rows", rows}}}});
  }
  for (auto _ : state) {
    auto pack = halvet::build_search_rows_pack(envelopes);
    if (pack) halvet::project_search_rows(*pack, 48000);
    auto statistics = halvet::build_statistics_contract(envelopes, pack ? std::optional(pack->totals()) : std::nullopt);
    std::vector<const halvet::Json*> runs;
    for (const halvet::Json& e : envelopes) runs.push_back(&e);
    auto samples = halvet::build_search_run_samples(runs, halvet::check_filter_alignment(runs));
    benchmark::DoNotOptimize(halvet::search_coverage_json(*statistics, samples));
    benchmark::DoNotOptimize(halvet::build_search_coverage(envelopes));
  }
}
BENCHMARK(BM_SearchStatisticsAndReadiness)->Unit(benchmark::kMillisecond);

}  // namespace
