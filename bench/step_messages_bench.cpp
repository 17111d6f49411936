// The message list of one step over a 1,000-message history (about 1.5 MB, a third of the
// messages tool calls and results, the newest exchanges of the running request) with 40
// citable sources, to a 64,000-token budget: once where the first list fits, and once with
// a system prompt larger than the budget, which runs all six planning iterations (two
// reserve increases, the working set dropped, two more increases).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/step/step_messages.h"
#include "chat/evidence/artifact_lookup.h"
#include "support/long_session.h"

namespace {

using halvet::Json;
using halvet::LlmContentPart;
using halvet::LlmMessage;

// Result n answers the call with id call_n. Older results are put into requests of 30, so n = 65
// belongs to R-2, while current ones carry R-now, the request id that build() passes.
Json step_bench_result(std::size_t n, bool current) {
  const std::string id = "call_" + std::to_string(n);
  Json result = {{"request_id", current ? "R-now" : "R-" + std::to_string(n / 30)},
                 {"tool_call_id", id},
                 {"tool_name", n % 4 == 0 ? "patent_search" : "files"},
                 {"mode", "tool_result_v2"},
                 {"payload_tier", n % 2 ? "protocol_receipt" : "prompt_view"},
                 {"artifact_ref", "tr_R_" + std::to_string(n)},
                 {"result_summary",
                  {{"action", "cat"}, {"status", "ok"}, {"output_paths", {"out/" + std::to_string(n) + ".md"}}}},
                 {"content", halvet::testing::long_session_filler(n, 3000)}};
  // Every fourth result is a patent search with 20 rows. Multiplying n by 100 leaves room for the
  // row number, so no two results share a patent: n = 8 gives US800 to US819.
  if (n % 4 == 0) {
    Json rows = Json::array();
    for (int r = 0; r < 20; ++r) rows.push_back({{"patent_number", "US" + std::to_string(n * 100 + r)}, {"title", "t"}});
    result["query"] = "solid state battery";
    result["returned_count"] = 20;
    result["prompt_view"] = {{"rows", rows}};
  }
  return result;
}

// Groups of six: user, assistant, user, assistant tool call, user tool result, assistant.
std::vector<LlmMessage> step_bench_history() {
  std::vector<LlmMessage> messages;
  // The size is tested only between groups of six. After 166 groups there are 996 messages, so a
  // further group is added and the list reaches 1,002.
  for (std::size_t g = 0; messages.size() < 1000; ++g) {
    // Groups 160 and up start at message 960, so the last 40 of the 1,000 messages belong to the
    // running request.
    const bool current = g >= 160;  // the newest exchanges belong to the running request
    messages.push_back(halvet::make_text_message("user", "question " + halvet::testing::long_session_filler(g, 1100)));
    messages.push_back(halvet::make_text_message("assistant", "note " + halvet::testing::long_session_filler(g, 1700)));
    messages.push_back(halvet::make_text_message("user", "follow-up " + halvet::testing::long_session_filler(g, 600)));
    // The call and its result must agree: both use this id, and the tool name is chosen by the
    // same remainder of 4 here and in step_bench_result.
    const std::string id = "call_" + std::to_string(g);
    messages.push_back(halvet::make_llm_message(
        "assistant", {LlmContentPart::tool_use(id, g % 4 == 0 ? "patent_search" : "files",
                                               Json{{"action", "cat"}, {"path", "notes/" + std::to_string(g) + ".md"}})}));
    messages.push_back(halvet::make_llm_message("user", {LlmContentPart::tool_result(id, step_bench_result(g, current))}));
    messages.push_back(halvet::make_text_message("assistant", "answer " + halvet::testing::long_session_filler(g, 1800)));
  }
  // Cuts the 1,002 messages to exactly 1,000. The two removed are the last group's tool result and
  // answer, so the list ends with the call call_166.
  messages.resize(1000);
  return messages;
}

// The 40 cards share 13 source ids: S1, S14, S27 and S40 all point to doc-1. Every fifth card is a
// web source with its own evidence kind, which makes 8 web cards and 32 patent cards.
std::vector<halvet::EvidenceCard> step_bench_sources() {
  std::vector<halvet::EvidenceCard> cards;
  for (int i = 1; i <= 40; ++i) {
    halvet::EvidenceCard card;
    card.id = "S" + std::to_string(i);
    card.source_id = "doc-" + std::to_string(i % 13);
    card.source_title = "Source " + std::to_string(i);
    card.source_type = i % 5 == 0 ? "web" : "patent";
    card.claim = halvet::testing::long_session_filler(i, 300);
    card.locator = "p" + std::to_string(i);
    if (i % 5 == 0) card.evidence_kind = "web_aggregate_summary";
    cards.push_back(std::move(card));
  }
  return cards;
}

// Owns everything a step is built from. The history and sources are made once, outside the timing,
// and a benchmark may change setup before it first calls build().
struct StepBenchFixture {
  std::vector<LlmMessage> history = step_bench_history();
  halvet::LiveSessionRuntime session;
  halvet::PreparedTurn setup;
  std::vector<halvet::ToolDefinition> tools;
  halvet::ArtifactLookup evidence;

  StepBenchFixture() {
    // At the four characters per token used for the larger prompt below, this is about 5,000
    // tokens and the minimal prompt about 1,000, well inside the 64,000 budget.
    setup.system_prompt = std::string(20000, 'F');
    setup.minimal_system_prompt = std::string(4000, 'M');
    halvet::MemoryOverlay memory;
    memory.message = halvet::make_text_message("user", "<long_term_memory>\n" + std::string(3000, 'm') +
                                                            "\n</long_term_memory>");
    // Counts the 3,000 characters of memory text only, without the surrounding tags and line
    // breaks.
    memory.injected_chars = 3000;
    setup.memory_overlay = std::move(memory);
    tools = {halvet::ToolDefinition{"files", "Reads and writes files", Json{{"type", "object"}}}};
    session.history_summary.evicted_span_summaries = {std::string(4000, 's')};
    evidence.cards = step_bench_sources();
  }

  // The input holds pointers to the fixture's own members, so nothing large is copied to fill it,
  // and the fixture must stay alive and unchanged during the call.
  halvet::StepMessages build() const {
    halvet::StepMessagesInput input;
    input.conversation = &history;
    input.session = &session;
    input.setup = &setup;
    // Has to equal the id that step_bench_result gives to current results; otherwise no part of
    // the history would belong to the running request.
    input.request_id = "R-now";
    input.step = 3;
    input.step_limit = 20;
    input.tool_definitions = &tools;
    input.token_budget = 64000;
    input.evidence = &evidence;
    return halvet::build_step_messages(input);
  }
};

// Counts text, and the serialised JSON of tool results and tool inputs; roles, ids and tool names
// are left out. Each get yields a null pointer when the part is of another kind, so at most one of
// the three tests adds anything for a part.
std::size_t step_bench_bytes(const std::vector<LlmMessage>& messages) {
  std::size_t bytes = 0;
  for (const LlmMessage& m : messages)
    for (const LlmContentPart& p : m.parts) {
      if (const auto* t = p.get<halvet::LlmTextPart>()) bytes += t->text.size();
      if (const auto* r = p.get<halvet::LlmToolResultPart>()) bytes += r->content.dump().size();
      if (const auto* u = p.get<halvet::LlmToolUsePart>()) bytes += u->input.dump().size();
    }
  return bytes;
}

// Called after the loop, so the JSON dumps behind history_bytes are not timed. That counter
// measures the whole input history, while the other three describe the list built in the final
// pass.
void report_step(benchmark::State& state, const StepBenchFixture& fixture, const halvet::StepMessages& last) {
  state.counters["history_bytes"] = static_cast<double>(step_bench_bytes(fixture.history));
  state.counters["iterations"] = static_cast<double>(last.planner_iterations);
  state.counters["messages_sent"] = static_cast<double>(last.messages.size());
  state.counters["dropped_layers"] = static_cast<double>(last.dropped_runtime_layers.size());
}

void BM_BuildStepMessagesFirstFit(benchmark::State& state) {
  StepBenchFixture fixture;
  // Declared outside the loop so that the final pass's result is still there for the report.
  halvet::StepMessages last;
  for (auto _ : state) {
    last = fixture.build();
    benchmark::DoNotOptimize(last);
  }
  report_step(state, fixture, last);
}
BENCHMARK(BM_BuildStepMessagesFirstFit)->Unit(benchmark::kMillisecond);

void BM_BuildStepMessagesSixIterations(benchmark::State& state) {
  StepBenchFixture fixture;
  fixture.setup.system_prompt = std::string(280000, 'F');  // 70,000 tokens: never fits
  // The minimal prompt is made just as large, so falling back to it cannot bring the list under
  // the budget and the planner has to go through all its iterations.
  fixture.setup.minimal_system_prompt = fixture.setup.system_prompt;
  halvet::StepMessages last;
  for (auto _ : state) {
    last = fixture.build();
    benchmark::DoNotOptimize(last);
  }
  // The iterations counter shows whether the planner really took the long path: it should read 6
  // here.
  report_step(state, fixture, last);
}
BENCHMARK(BM_BuildStepMessagesSixIterations)->Unit(benchmark::kMillisecond);

}  // namespace
