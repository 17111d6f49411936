// One tool call of a turn around its dispatch: run_tool_call and finish_tool_call with a
// dispatcher that does nothing (4 KB arguments and result), and the repeated-call guard's
// check and update with 64 KB arguments against 1,000 stored signatures.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "chat/tool_calls/loop_guards.h"
#include "chat/turn_services.h"
#include "chat/tool_calls/tool_execution.h"
#include "chat/tool_calls/tool_completion.h"

namespace {

using namespace halvet;

// Adds 56-character fields until the serialized object reaches the requested size, so the result
// may run over by up to one field. The whole object is serialized again for each field, which is
// why both benchmarks build their payloads before the timed loop. The first passes one call
// through run_tool_call and finish_tool_call, and the second checks a call against a filled guard
// and then records its outcome.
Json bench_object_of_size(std::size_t bytes) {
  Json object = Json::object();
  for (std::size_t i = 0; to_json_text(object).size() < bytes; ++i)
    object["field_" + std::to_string(i)] = std::string(56, static_cast<char>('a' + i % 26));
  return object;
}

void BM_RunAndFinishToolCall(benchmark::State& state) {
  const Json arguments = bench_object_of_size(4096);
  const Json result = bench_object_of_size(4096);
  // The runtime and both guards outlive the passes, so whatever one call records in them is there
  // for the next. The context holds plain pointers to them and to tools.
  LiveSessionRuntime runtime;
  ToolLoopGuardState loop_guard;
  McpDiscoveryGuardState discovery_guard;
  const std::vector<ToolDefinition> tools = {ToolDefinition{"exec", "Runs a command", Json{{"type", "object"}}}};
  ToolCallContext context;
  context.emit = [](std::string_view, std::string) {};
  context.request_id = "req_1";
  context.tools = &tools;
  context.runtime = &runtime;
  context.loop_guard = &loop_guard;
  context.discovery_guard = &discovery_guard;
  // Captures the result by reference but returns a copy, so copying about 4 KB is part of each
  // pass.
  context.dispatch = [&result](const ToolDispatchRequest&, std::stop_token) -> ToolOutcome { return result; };
  const TurnServices services;
  for (auto _ : state) {
    auto outcome = run_tool_call(context, LlmToolCall{"call_1", "exec", arguments});
    ToolCallFinish finish;
    finish.runtime = &runtime;
    finish.services = &services;
    finish.request_id = "req_1";
    // These pointers reach into outcome, which must therefore stay alive until finish_tool_call
    // returns. The shown result is the same object as the full one here.
    finish.call = &outcome->tool_call;
    finish.result = &outcome->result;
    finish.shown_result = &outcome->result;
    finish.started = mono_now();
    finish.model_id = "model";
    auto completion = finish_tool_call(finish);
    benchmark::DoNotOptimize(completion);
  }
}
BENCHMARK(BM_RunAndFinishToolCall)->Unit(benchmark::kMicrosecond);

void BM_LoopGuardCheckAndUpdate(benchmark::State& state) {
  ToolLoopGuardState guard;
  // Fills the map with 1,000 distinct keys such as exec|{"command":"run 7"}. The measured call has
  // other arguments, so none of these entries is its own.
  for (int i = 0; i < 1000; ++i) guard.failure_streaks["exec|{\"command\":\"run " + std::to_string(i) + "\"}"] = 1;
  const LlmToolCall call{"call_1", "exec", bench_object_of_size(64 * 1024)};
  const Json failure{{"error", "EXEC_FAILED: exit 1"}};
  const Json success{{"ok", true}};
  bool fail_next = true;
  for (auto _ : state) {
    auto block = check_tool_loop_guard(guard, call);
    benchmark::DoNotOptimize(block);
    // Failure and success alternate, so the streak never reaches a block.
    record_tool_call_outcome(guard, call, fail_next ? failure : success, fail_next);
    fail_next = !fail_next;
  }
}
BENCHMARK(BM_LoopGuardCheckAndUpdate)->Unit(benchmark::kMicrosecond);

}  // namespace
