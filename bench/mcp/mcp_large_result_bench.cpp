// One turn whose model calls an MCP tool that answers with a 60 MB text result, then
// answers "Done.". Reported: the resident memory the turn adds at its peak (VmHWM reset
// before the turn, less the resident size then) and the largest event the turn emits, with
// the name of that event.
//
//   BM_McpSixtyMegabyteResultTurn: a streamable HTTP server on loopback.
//   BM_McpSixtyMegabyteResultTurnStdio: a stdio server (a shell script, started per call).
//   Both: peak_added_mb, peak_mb, largest_event_bytes, turn_ms.
#include <benchmark/benchmark.h>

#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "../llm_stream_bench_support.h"
#include "chat/turn/chat_turn.h"
#include "chat/requests/chat_manager.h"
#include "infra/llm/llm_config.h"
#include "mcp/mcp_paths.h"
#include "mcp/mcp_servers/mcp_state_store.h"
#include "tools/mcp/mcp_server_route.h"
#include "tools/dispatch/tool_dispatch.h"

namespace {

using namespace halvet;
using json = nlohmann::json;

constexpr std::size_t kResultBytes = 60'000'000;

// One number of /proc/self/status in kB ("VmRSS", "VmHWM").
long status_kb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

using bench::LoopbackHttpServer;

std::string model_chunk(const json& delta, const json& finish = nullptr) {
  json chunk{{"id", "c"}, {"object", "chat.completion.chunk"}, {"model", "bench-model"},
             {"choices", json::array({json{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
  return "data: " + chunk.dump() + "\n\n";
}

// The model: the MCP call first, then the answer.
void answer_model(std::size_t n, bench::SseConnection& connection) {
  connection.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
  std::string out = model_chunk(json{{"role", "assistant"}});
  if (n % 2 == 0) {
    out += model_chunk(json{{"tool_calls", json::array({json{{"index", 0},
                                                            {"id", "call_big"},
                                                            {"type", "function"},
                                                            {"function", json{{"name", "mcp_big__export"},
                                                                              {"arguments", R"({"query":"all"})"}}}}})}});
    out += model_chunk(json::object(), "tool_calls");
  } else {
    out += model_chunk(json{{"content", "Done."}});
    out += model_chunk(json::object(), "stop");
  }
  connection.write(out + "data: [DONE]\n\n");
}

// The MCP server: initialize, then a tools/call answered with kResultBytes of text in one
// event, written in 1 MB pieces so that the benchmark itself never holds the result.
void answer_mcp(const std::string& request, bench::SseConnection& connection) {
  connection.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
  const std::size_t body = request.find("\r\n\r\n");
  const json message = json::parse(request.substr(body + 4), nullptr, false);
  const json id = message.is_object() && message.contains("id") ? message["id"] : json();
  const std::string method = message.is_object() ? message.value("method", "") : "";
  if (method == "initialize") {
    json reply{{"jsonrpc", "2.0"}, {"id", id},
               {"result", {{"protocolVersion", "2025-11-25"}, {"capabilities", json::object()},
                           {"serverInfo", {{"name", "big"}, {"version", "1"}}}}}};
    connection.write("data: " + reply.dump() + "\n\n");
    return;
  }
  connection.write(R"(data: {"jsonrpc":"2.0","id":)" + id.dump() + R"(,"result":{"content":[{"type":"text","text":")");
  std::string piece;
  for (int row = 0; piece.size() < (1u << 20); ++row) piece += "row " + std::to_string(row) + ": exported value\\n";
  for (std::size_t sent = 0; sent < kResultBytes; sent += piece.size()) connection.write(piece);
  connection.write(R"("}]}})" "\n\n");
}

// The stdio server: answers initialize, skips the notification, then answers tools/call
// with the same rows as answer_mcp on one line. The reply's ids are the request's own.
constexpr std::string_view kStdioServerScript = R"sh(
reply_id() { printf '%s' "$1" | sed -n 's/.*"id":\([0-9][0-9]*\).*/\1/p'; }
while IFS= read -r line; do
  id=$(reply_id "$line")
  case "$line" in
    *'"method":"initialize"'*)
      printf '{"jsonrpc":"2.0","id":%s,"result":{"protocolVersion":"2025-11-25","capabilities":{},"serverInfo":{"name":"big","version":"1"}}}\n' "$id" ;;
    *'"method":"tools/call"'*)
      printf '{"jsonrpc":"2.0","id":%s,"result":{"content":[{"type":"text","text":"' "$id"
      awk -v total="$HALVET_BENCH_RESULT_BYTES" 'BEGIN { for (i = 0; sent < total; i++) { row = "row " i ": exported value\\n"; printf "%s", row; sent += length(row) } }'
      printf '"}]}}\n' ;;
  esac
done
)sh";

void run_large_result_turn(benchmark::State& state, McpTransportConfig transport) {
  std::atomic<std::size_t> model_calls{0};
  LoopbackHttpServer model([&](const std::string&, bench::SseConnection& c) { answer_model(model_calls++, c); });
  set_llm_config_sources(LlmConfigSources{
      {}, [url = model.url("/v1")] {
        return std::optional<LlmUserEndpoint>(LlmUserEndpoint{url, "bench-model", "bench-model", "embed", "key"});
      }});
  install_mcp_call_processing();
  {
    auto path = mcp_state_path();
    if (!path) return state.SkipWithError(path.error().c_str());
    McpServersStateStore store = load_mcp_state_or_empty(*path);
    McpServerEntry entry;
    entry.name = "big";
    entry.enabled = true;
    entry.transport = std::move(transport);
    entry.installed_at = entry.updated_at = "2026-01-01T00:00:00+00:00";
    entry.tool_snapshots = {McpToolSnapshot{"mcp_big__export", "export", "Exports every row",
                                            Json{{"type", "object"}, {"properties", {{"query", {{"type", "string"}}}}}},
                                            McpToolRole::Unknown}};
    store.servers["big"] = std::move(entry);
    if (auto saved = save_mcp_state(*path, store); !saved) return state.SkipWithError(saved.error().c_str());
  }

  ChatManager manager;
  ChatRequest request;
  request.session_id = "bench-big";
  request.messages.push_back({"user", "export everything", {}});
  std::mutex mutex;
  std::size_t largest = 0;
  std::string largest_name;
  const EventEmitter emit = [&](std::string_view event, std::string payload) {
    std::lock_guard lock(mutex);
    if (payload.size() > largest) {
      largest = payload.size();
      largest_name = std::string(event);
    }
  };
  double peak_added_mb = 0, peak_mb = 0, turn_ms = 0;
  std::uint64_t turn = 0;
  for (auto _ : state) {
    { std::ofstream("/proc/self/clear_refs") << "5"; }  // VmHWM starts again from VmRSS
    const long before_kb = status_kb("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    const Status ended =
        run_chat_turn_with(request, nullptr, manager, "bench-big-" + std::to_string(turn++), {}, emit);
    turn_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!ended) return state.SkipWithError(ended.error().c_str());
    const long peak_kb = status_kb("VmHWM");
    peak_added_mb = static_cast<double>(peak_kb - before_kb) / 1024.0;
    peak_mb = static_cast<double>(peak_kb) / 1024.0;
  }
  set_llm_config_sources({});
  state.counters["peak_added_mb"] = peak_added_mb;
  state.counters["peak_mb"] = peak_mb;
  state.counters["largest_event_bytes"] = static_cast<double>(largest);
  state.counters["turn_ms"] = turn_ms;
  state.SetLabel("largest event: " + largest_name);
}

void BM_McpSixtyMegabyteResultTurn(benchmark::State& state) {
  bench::ScratchHome home;
  LoopbackHttpServer mcp([](const std::string& request, bench::SseConnection& c) { answer_mcp(request, c); });
  run_large_result_turn(state, McpTransportConfig{McpTransportConfig::StreamableHttp{mcp.url("/mcp")}});
}
BENCHMARK(BM_McpSixtyMegabyteResultTurn)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_McpSixtyMegabyteResultTurnStdio(benchmark::State& state) {
  bench::ScratchHome home;
  McpTransportConfig::Stdio stdio;
  stdio.command = "/bin/sh";
  stdio.args = {"-c", std::string(kStdioServerScript)};
  stdio.env = {{"HALVET_BENCH_RESULT_BYTES", std::to_string(kResultBytes)}};
  run_large_result_turn(state, McpTransportConfig{std::move(stdio)});
}
BENCHMARK(BM_McpSixtyMegabyteResultTurnStdio)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
