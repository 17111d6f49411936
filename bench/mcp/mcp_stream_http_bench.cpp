// The streamable HTTP MCP client: reading event-stream replies without the network (16 KB
// chunks through the line splitter, the frame rules and the JSON-RPC message choice), and
// one tools/call with its full handshake against the reference server on loopback.
//
//   BM_McpSseNotificationsThenAnswer: 8 MiB of 300-byte progress notifications, then the
//     answer; every event is framed, the first and the answer parsed.
//   BM_McpSseOneLargeAnswer: one 8 MiB answer event (a tool result with many text items),
//     parsed whole.
//   BM_McpHttpToolCallWithHandshake: initialize, notifications/initialized and tools/call
//     "echo" per iteration, each with its own client and session; p50_ms is the median.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../llm_stream_bench_support.h"
#include "mcp/mcp_stream_http/mcp_http_operations.h"
#include "mcp/mcp_stream_http/mcp_http_request.h"
#include "support/mcp_reference_server.h"

namespace {

using namespace halvet;

constexpr std::size_t kMcpBenchChunk = 16 * 1024;
constexpr std::size_t kMcpBenchBody = 8u << 20;

std::string notifications_then_answer() {
  std::string body;
  for (std::size_t i = 0; body.size() < kMcpBenchBody; ++i) {
    std::string event = "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{"
                        "\"progressToken\":\"t\",\"progress\":" +
                        std::to_string(i) + ",\"message\":\"";
    event.append(300 - event.size() - 6, 'p');
    event += "\"}}\n\n";
    body += event;
  }
  body += "data: {\"jsonrpc\":\"2.0\",\"id\":\"call-1\",\"result\":{\"content\":[]}}\n\n";
  return body;
}

std::string one_large_answer() {
  nlohmann::json content = nlohmann::json::array();
  std::string text(200, 'x');
  std::size_t size = 0;
  while (size < kMcpBenchBody) {
    content.push_back({{"type", "text"}, {"text", text}});
    size += text.size() + 30;
  }
  nlohmann::json message = {{"jsonrpc", "2.0"}, {"id", "call-1"}, {"result", {{"content", content}}}};
  return "event: message\ndata: " + message.dump() + "\n\n";
}

void run_sse_bench(benchmark::State& state, const std::string& body) {
  const auto chunks = bench::cut_into_chunks(body, kMcpBenchChunk);
  for (auto _ : state) {
    McpSseReply reply("call-1");
    for (const auto& chunk : chunks) {
      if (!reply.push(chunk)) state.SkipWithError("push failed");
      if (reply.answered()) break;
    }
    if (!reply.answered()) state.SkipWithError("no answer");
    benchmark::DoNotOptimize(reply.take_reply_message());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_McpSseNotificationsThenAnswer(benchmark::State& state) { run_sse_bench(state, notifications_then_answer()); }
BENCHMARK(BM_McpSseNotificationsThenAnswer)->Unit(benchmark::kMillisecond);

void BM_McpSseOneLargeAnswer(benchmark::State& state) { run_sse_bench(state, one_large_answer()); }
BENCHMARK(BM_McpSseOneLargeAnswer)->Unit(benchmark::kMillisecond);

void BM_McpHttpToolCallWithHandshake(benchmark::State& state) {
  testing::EverythingHttpServer server;
  if (!server.ok()) {
    state.SkipWithError(server.error().c_str());
    return;
  }
  McpTransportConfig::StreamableHttp transport;
  transport.url = server.url();
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto result = call_streamable_http_tool(transport, std::nullopt, "echo", {{"message", "bench"}}, "call-1");
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!result) state.SkipWithError(result.error().c_str());
  }
  if (!ms.empty()) {
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
  }
}
BENCHMARK(BM_McpHttpToolCallWithHandshake)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
