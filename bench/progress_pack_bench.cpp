// The continuity work of every tool step and every model step: recording a step in a full
// turn context index (24 records of about 8 KB, fsync included), loading it, rendering the
// progress pack at both budget caps, the receipt lines and guidance over a long step, and
// writing one progress item.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>

#include "chat/progress_pack/progress_pack.h"
#include "chat/progress_pack/receipt_lines.h"
#include "chat/progress_pack/turn_context_index.h"
#include "infra/llm/stream/progress.h"

namespace {

namespace fs = std::filesystem;
using namespace halvet;

ToolContinuityRecord bench_record(int i) {
  ToolContinuityRecord r;
  r.request_id = "req-" + std::to_string(i / 6);
  r.step = static_cast<std::uint32_t>(i % 6 + 1);
  r.tool_call_id = "call-" + std::to_string(i);
  r.tool_name = i % 2 ? "files" : "exec";
  r.status = "completed";
  r.input = {{"action", "write"}, {"path", "notes/n" + std::to_string(i) + ".md"}, {"content", std::string(7600, 'x')}};
  r.result_digest = {{"display_ref", "@session/notes/n" + std::to_string(i) + ".md"}, {"bytes_written", 7600},
                     {"process_id", "p" + std::to_string(i)}};
  r.key_refs = {"@session/notes/n" + std::to_string(i) + ".md"};
  return r;
}

struct FullIndex {
  fs::path root;
  LiveSessionRuntime runtime;
  FullIndex() {
    root = fs::temp_directory_path() / ("halvet-bench-progress-" + std::to_string(::getpid()));
    runtime.session_id = "bench";
    runtime.folder = root / "session";
    fs::create_directories(runtime.folder);
    for (int i = 0; i < 24; ++i) (void)record_turn_context_step(runtime, bench_record(i));
  }
  ~FullIndex() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void BM_RecordTurnContextStep(benchmark::State& state) {
  FullIndex index;
  int i = 24;
  for (auto _ : state) {
    Status st = record_turn_context_step(index.runtime, bench_record(i++));
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_RecordTurnContextStep)->Unit(benchmark::kMillisecond);

void BM_LoadTurnContextIndex(benchmark::State& state) {
  FullIndex index;
  for (auto _ : state) benchmark::DoNotOptimize(load_turn_context_index(index.runtime));
}
BENCHMARK(BM_LoadTurnContextIndex)->Unit(benchmark::kMillisecond);

void BM_RenderProgressPackAtTheCaps(benchmark::State& state) {
  FullIndex index;
  ProgressPackInputs in;
  in.load_index = true;
  in.include_recent_tool_recovery = true;
  in.tool_recovery_emphasis = state.range(0) != 0;
  in.current_request_id = "req-3";
  in.input_token_budget = 10'000'000;  // both budgets at their caps
  for (auto _ : state) benchmark::DoNotOptimize(render_progress_pack(index.runtime, in));
}
BENCHMARK(BM_RenderProgressPackAtTheCaps)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

std::vector<LlmMessage> long_step() {
  std::vector<LlmMessage> messages;
  for (int i = 0; i < 2000; ++i) {
    if (i % 20 < 3 && messages.size() < 2000) {
      nlohmann::json receipt = {{"mode", "tool_result_v2"},
                                {"payload_tier", "protocol_receipt"},
                                {"tool_name", i % 2 ? "files" : "mcp_srv__search"},
                                {"request_id", i < 1000 ? "req-old" : "req-now"},
                                {"result_summary", {{"action", "cat"}, {"path", "f" + std::to_string(i)}, {"returned_count", i}}}};
      messages.push_back(make_llm_message("user", {LlmContentPart::tool_result("t" + std::to_string(i), receipt)}));
    } else {
      messages.push_back(make_text_message(i % 2 ? "assistant" : "user", std::string(200, 'm')));
    }
  }
  return messages;
}

void BM_ProtocolReceiptAndGuidance(benchmark::State& state) {
  const std::vector<LlmMessage> messages = long_step();
  for (auto _ : state) {
    benchmark::DoNotOptimize(build_protocol_receipt(messages, "req-now"));
    benchmark::DoNotOptimize(render_tool_runtime_state(messages, "req-now"));
  }
}
BENCHMARK(BM_ProtocolReceiptAndGuidance)->Unit(benchmark::kMillisecond);

void BM_ChatProgressItem(benchmark::State& state) {
  ChatProgressItem item;
  item.type = "tool";
  item.tool_name = "files";
  item.status = "executing";
  item.args_json = nlohmann::json({{"action", "write"}, {"content", std::string(1000, 'a')}}).dump();
  item.tool_call_id = "call-1";
  item.step = 3;
  item.timestamp = 1765970000123;
  for (auto _ : state) benchmark::DoNotOptimize(chat_progress_payload_json("req-1", item));
}
BENCHMARK(BM_ChatProgressItem)->Unit(benchmark::kMicrosecond);

}  // namespace
