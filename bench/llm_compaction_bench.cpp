// Token estimation throughput on mixed ASCII and CJK text; one context compaction of a long
// session (1,000 messages of about 1.5 MB, a third of them tool exchanges, one history block)
// to a budget of 12000 tokens; and the whole fit of one call at the default budget of 64000:
// compaction and the fitting beside the tool schema, on a session of 500 messages with a
// system prompt and tool list of the program's own size (about 7,200 and 8,400 tokens).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "infra/llm/compaction.h"
#include "infra/llm/messages.h"
#include "infra/llm/token_estimate.h"

namespace {

using halvet::LlmContentPart;
using halvet::LlmMessage;
using nlohmann::json;

// Joins whole pieces, two ASCII ones of 65 bytes and then one CJK piece of 21, so no multi-byte
// character is ever cut. The result can exceed the request by up to 64 bytes: asking for 90 gives
// 130. The reserve covers that overshoot.
std::string mixed_text(std::size_t bytes) {
  const std::string ascii = "Quarterly costs rose in travel and hosting; see the table below. ";
  const std::string cjk = "\xe5\xb8\x82\xe5\x9c\xba\xe5\x88\x86\xe6\x9e\x90\xe6\x8a\xa5\xe5\x91\x8a\xe3\x80\x82";
  std::string out;
  out.reserve(bytes + ascii.size());
  for (std::size_t i = 0; out.size() < bytes; ++i) out += (i % 3 == 2) ? cjk : ascii;
  return out;
}

void BM_EstimateTextTokensMixed(benchmark::State& state) {
  const std::string text = mixed_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(halvet::estimate_text_tokens(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
// 4,096 and 1,048,576 bytes, to show whether the cost per byte holds as the text grows.
BENCHMARK(BM_EstimateTextTokensMixed)->Arg(4 << 10)->Arg(1 << 20);

// Builds two leading blocks and then turns of six messages. The count is tested only between
// turns, so a tool call is never left without its result: asking for 1000 gives 2 + 167 * 6 = 1004
// messages, and asking for 499 gives 500. The bytes argument is reset here and returns the size of
// the texts, tool inputs and tool results.
std::vector<LlmMessage> long_session(std::size_t& bytes, std::size_t count = 1000) {
  std::vector<LlmMessage> messages;
  bytes = 0;
  // Sizes are taken before the message is moved into the list.
  const auto add = [&](LlmMessage m) {
    for (const auto& part : m.parts) {
      if (const auto* t = part.get<halvet::LlmTextPart>()) bytes += t->text.size();
      if (const auto* u = part.get<halvet::LlmToolUsePart>()) bytes += u->input.dump().size();
      if (const auto* r = part.get<halvet::LlmToolResultPart>()) bytes += r->content.dump().size();
    }
    messages.push_back(std::move(m));
  };
  add(halvet::make_text_message("user", "<long_term_memory>" + mixed_text(600) + "</long_term_memory>"));
  add(halvet::make_text_message("user", "<history_tail>" + mixed_text(8000) + "</history_tail>"));
  int turn = 0;
  while (messages.size() < count) {
    // The remainders vary the lengths from turn to turn, here from 1,400 to 1,940 requested bytes,
    // so the messages are not all of one size.
    add(halvet::make_text_message("user", mixed_text(1400 + (turn % 7) * 90)));
    // Shared by the tool call and its result, which ties the pair together.
    const std::string id = "call_" + std::to_string(turn);
    json rows = json::array();
    // Each note comes out at 130 bytes, so the 24 rows carry 3,120 bytes of notes in every tool
    // result.
    for (int r = 0; r < 24; ++r) rows.push_back({{"row", r}, {"name", "item " + std::to_string(r)}, {"note", mixed_text(90)}});
    add(halvet::make_llm_message("assistant", {LlmContentPart::reasoning(mixed_text(200)),
                                               LlmContentPart::tool_use(id, "files", {{"action", "read"}, {"path", "reports/q" + std::to_string(turn) + ".csv"}})}));
    // The result travels in a user message directly after the assistant message that made the
    // call.
    add(halvet::make_llm_message("user", {LlmContentPart::tool_result(id, json{{"rows", rows}, {"status", "ok"}})}));
    add(halvet::make_text_message("assistant", mixed_text(1500 + (turn % 5) * 120)));
    add(halvet::make_text_message("user", mixed_text(450)));
    add(halvet::make_text_message("assistant", mixed_text(1050)));
    ++turn;
  }
  return messages;
}

void BM_CompactLongSession(benchmark::State& state) {
  std::size_t bytes = 0;
  const std::vector<LlmMessage> messages = long_session(bytes);
  const std::string system = "You are a careful assistant. " + mixed_text(2000);
  std::uint64_t kept = 0;
  for (auto _ : state) {
    // The messages are const, so every iteration compacts the same full session and not the
    // outcome of the round before.
    auto c = halvet::compact_context_to_budget(system, messages, 12000, false, 90);
    kept = c.messages.size();
    benchmark::DoNotOptimize(c);
  }
  state.counters["messages"] = static_cast<double>(messages.size());
  state.counters["session_mb"] = static_cast<double>(bytes) / 1e6;
  state.counters["kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_CompactLongSession)->Unit(benchmark::kMillisecond);

// The question of the step closes the session, as in a real step.
void BM_CompactAndFitAtDefaultBudget(benchmark::State& state) {
  std::size_t bytes = 0;
  // Yields 500 messages, and the question added below makes 501.
  std::vector<LlmMessage> messages = long_session(bytes, 499);
  messages.push_back(halvet::make_text_message("user", "Compare the last two quarters and name the largest cost."));
  // At roughly four characters per token, these 28,600 characters give the prompt size named at
  // the top; the 14 descriptions of 2,380 characters, 33,320 in all, do the same for the tool
  // list.
  const std::string system = "You are a careful assistant. " + std::string(28600, 's');
  json tools = json::array();
  for (int i = 0; i < 14; ++i) tools.push_back({{"name", "tool_" + std::to_string(i)}, {"description", std::string(2380, 'd')}});
  std::string status;
  std::uint64_t total_after = 0;
  for (auto _ : state) {
    auto c = halvet::compact_context_to_budget(system, messages, 64000, false, 90);
    // Works on the compacted context, so it has to come second. That context is made anew each
    // round, so the fit never starts from one already fitted.
    halvet::fit_history_blocks_to_budget(c, tools, system);
    // Read after both steps, so the label and the counter describe the final context.
    status = c.autocompact_status;
    total_after = c.total_after;
    benchmark::DoNotOptimize(c);
  }
  state.counters["messages"] = static_cast<double>(messages.size());
  state.counters["session_mb"] = static_cast<double>(bytes) / 1e6;
  state.counters["total_after"] = static_cast<double>(total_after);
  state.SetLabel(status);
}
BENCHMARK(BM_CompactAndFitAtDefaultBudget)->Unit(benchmark::kMillisecond);

}  // namespace
