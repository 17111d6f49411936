// Progress of skill mutations: shaping the progress args of a `files` write that carries
// 1 MiB of content (the content replaced by its size markers, then the skill-operation
// fields), and one phase report of a mutation to a sink that keeps the last item. Figures
// are printed, never asserted.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "infra/llm/stream/skill_tool_args.h"
#include "tools/skills/mutation_progress.h"

namespace {

using namespace halvet;

// 1 MiB of text, one two-byte character in every 64 bytes.
std::string skill_progress_mib_text() {
  std::string text;
  text.reserve(1u << 20);
  while (text.size() + 64 <= (1u << 20)) {
    text.append(62, 'a');
    text.append("\xc3\xb1");
  }
  text.resize(1u << 20, 'a');
  return text;
}

void BM_SkillProgressRedactLargeFilesWrite(benchmark::State& state) {
  const std::optional<Json> args =
      Json{{"action", "write"}, {"path", "notes/big.md"}, {"content", skill_progress_mib_text()}};
  for (auto _ : state) {
    std::optional<Json> shown = redact_skill_tool_args("files", args, std::nullopt);
    skill_op_summary(*shown, "r-17", "mutation", "stage", "call_9", 1);
    benchmark::DoNotOptimize(shown);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_SkillProgressRedactLargeFilesWrite)->Unit(benchmark::kMillisecond);

void BM_SkillProgressEmitPhase(benchmark::State& state) {
  std::string last_item;
  std::size_t items = 0;
  MutationProgressContext tracker;
  tracker.emit = [&last_item, &items](std::string_view, std::string payload) {
    last_item = std::move(payload);
    ++items;
  };
  tracker.request_id = "r-17";
  tracker.tool_call_id = tracker.attempt_id = "call_9";
  tracker.action = "update";
  tracker.source_mode = "user_skill";
  tracker.skill = "report";
  tracker.mutation_key = "update:report";
  tracker.draft_ref = "draft-call_9";
  tracker.attempt_seq = 2;
  const std::optional<Json> details = Json{{"current_path", "scripts/run.py"}, {"index", 3}, {"total", 12}};
  for (auto _ : state) {
    emit_skill_mutation_progress(tracker, "executing", "writing", details);
    benchmark::DoNotOptimize(last_item.data());
  }
  state.counters["items"] = static_cast<double>(items);
}
BENCHMARK(BM_SkillProgressEmitPhase)->Unit(benchmark::kMicrosecond);

}  // namespace
