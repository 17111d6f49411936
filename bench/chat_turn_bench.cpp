// The agent turn's own cost, with a loopback model that answers at once: a turn of 500
// history messages over two steps with one no-op tool call (session files, artifact and
// fsync included), the cost per tool call in a reply of 50 calls, and the `chat:progress`
// items the turn's emitter carries per second, in process and to one subscriber of the
// program's event stream. The model's time is reported apart, from the turn's own
// api.latency figures.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_shell_app.h"
#include "chat/turn/chat_turn.h"
#include "chat/turn_services.h"
#include "chat/requests/chat_manager.h"
#include "infra/llm/llm_config.h"
#include "infra/llm/stream/progress.h"
#include "llm_stream_bench_support.h"
#include "support/raw_http.h"
#include "tools/dispatch/tool_dispatch.h"

namespace {

using namespace halvet;
using json = nlohmann::json;

std::string turn_bench_chunk(const json& delta, const json& finish = nullptr) {
  json chunk{{"id", "c"}, {"object", "chat.completion.chunk"}, {"model", "bench-model"},
             {"choices", json::array({json{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
  return "data: " + chunk.dump() + "\n\n";
}

// A streamed reply: `calls` no-op `files` calls, or `text` when `calls` is 0.
std::string turn_bench_reply(std::size_t calls, std::string_view text = "Done.") {
  std::string out = turn_bench_chunk(json{{"role", "assistant"}});
  if (calls == 0) {
    out += turn_bench_chunk(json{{"content", text}});
    out += turn_bench_chunk(json::object(), "stop");
  } else {
    for (std::size_t i = 0; i < calls; ++i) {
      out += turn_bench_chunk(json{{"tool_calls", json::array({json{{"index", i},
                                                                {"id", "call_" + std::to_string(i)},
                                                                {"type", "function"},
                                                                {"function", json{{"name", "files"},
                                                                                  {"arguments", R"({"action":"noop"})"}}}}})}});
    }
    out += turn_bench_chunk(json::object(), "tool_calls");
  }
  return out + "data: [DONE]\n\n";
}

// What the loopback model sends for one request. The turn's own requests offer tools: the
// first of a turn (its history holds no tool results) gets `calls` tool calls, the next one
// the final answer.
// A side call of the turn (the mission router or curator, no tools) gets an empty JSON
// object, which its lenient reader takes, streamed or as one body as it asked.
std::string turn_bench_response(const std::string& request, std::size_t calls, std::atomic<std::size_t>& call_replies) {
  const std::size_t head_end = request.find("\r\n\r\n");
  const json body = json::parse(head_end == std::string::npos ? std::string_view() : std::string_view(request).substr(head_end + 4),
                                nullptr, false);
  const bool streamed = body.is_object() && body.value("stream", false);
  std::string reply;
  if (body.is_object() && body.contains("tools")) {
    const json messages = body.value("messages", json::array());
    const bool after_results =
        std::any_of(messages.begin(), messages.end(), [](const json& m) { return m.value("role", "") == "tool"; });
    if (!after_results) call_replies.fetch_add(1);
    reply = turn_bench_reply(after_results ? 0 : calls);
  } else if (streamed) {
    reply = turn_bench_reply(0, "{}");
  } else {
    const std::string text =
        json{{"id", "c"}, {"object", "chat.completion"}, {"model", "bench-model"},
             {"choices", json::array({json{{"index", 0}, {"message", json{{"role", "assistant"}, {"content", "{}"}}},
                                           {"finish_reason", "stop"}}})}}
            .dump();
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
           "\r\nConnection: close\r\n\r\n" + text;
  }
  return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n" + reply;
}

// One turn's world: a scratch home, the chat state, a loopback model on the user's own
// endpoint that answers each request by what it is (above).
struct TurnBenchRig {
  explicit TurnBenchRig(std::size_t calls)
      : server([this, calls](const std::string& request, bench::SseConnection& connection) {
          connection.write(turn_bench_response(request, calls, call_replies));
        }) {
    set_llm_config_sources(LlmConfigSources{
        {}, [url = server.url("/v1")] {
          return std::optional<LlmUserEndpoint>(LlmUserEndpoint{url, "bench-model", "bench-model", "embed", "key"});
        }});
    auto services = std::make_shared<TurnServices>();
    services->track_event = [this](std::string_view name, std::optional<std::string>, Json props) {
      if (name == "api.latency") model_ms += props.value("total_ms", std::uint64_t{0});
    };
    manager.turn_services = std::move(services);
  }
  ~TurnBenchRig() {
    set_llm_config_sources({});
  }

  bench::ScratchHome home;
  // Replies that carried tool calls: one per turn, or the figure is not a tool turn's.
  std::atomic<std::size_t> call_replies{0};
  bench::LoopbackHttpServer server;
  ChatManager manager;
  std::uint64_t model_ms = 0;
};

ChatRequest turn_bench_request(std::size_t messages) {
  ChatRequest request;
  request.session_id = "bench-session";
  for (std::size_t i = 0; i + 1 < messages; ++i)
    request.messages.push_back({i % 2 ? "assistant" : "user", "history line " + std::to_string(i), {}});
  request.messages.push_back({"user", "do the task", {}});
  return request;
}

void run_turn_bench(benchmark::State& state, std::size_t history, std::size_t calls) {
  TurnBenchRig rig(calls);
  const ChatRequest request = turn_bench_request(history);
  std::vector<double> overhead_ms;
  std::vector<double> model_ms;
  // The model's files calls answer at once: the turn's own work is measured.
  const ToolRouteStandIn files_stand_in = [](const ToolHandlerCall& call,
                                             std::stop_token) -> std::optional<ToolOutcome> {
    if (call.route == "files") return Json{{"success", true}};
    return std::nullopt;
  };
  std::uint64_t turn = 0;
  for (auto _ : state) {
    rig.model_ms = 0;
    const auto start = std::chrono::steady_clock::now();
    const Status ended = run_chat_turn_with(request, nullptr, rig.manager, "bench-req-" + std::to_string(turn++), {},
                                            [](std::string_view, std::string) {}, {}, files_stand_in);
    const double total =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!ended) {
      state.SkipWithError(ended.error().c_str());
      return;
    }
    overhead_ms.push_back(std::max(0.0, total - static_cast<double>(rig.model_ms)));
    model_ms.push_back(static_cast<double>(rig.model_ms));
  }
  if (rig.call_replies.load() != overhead_ms.size()) {
    state.SkipWithError("a turn's model request did not get its tool calls");
    return;
  }
  std::sort(overhead_ms.begin(), overhead_ms.end());
  const auto pick = [&](double q) { return overhead_ms[static_cast<std::size_t>(q * (overhead_ms.size() - 1))]; };
  double model_total = 0;
  for (double ms : model_ms) model_total += ms;
  state.counters["overhead_median_ms"] = pick(0.5);
  state.counters["overhead_p95_ms"] = pick(0.95);
  state.counters["model_mean_ms"] = model_total / static_cast<double>(model_ms.size());
  if (calls > 1) state.counters["overhead_per_call_median_ms"] = pick(0.5) / static_cast<double>(calls);
}

// 500 history messages, two steps, one no-op call.
void BM_TurnOverheadWithoutModel(benchmark::State& state) { run_turn_bench(state, 500, 1); }
BENCHMARK(BM_TurnOverheadWithoutModel)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();

// One reply of 50 no-op calls, then the answer.
void BM_TurnFiftyToolCalls(benchmark::State& state) { run_turn_bench(state, 2, 50); }
BENCHMARK(BM_TurnFiftyToolCalls)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// 20,000 text items through the turn's progress emitter, in process.
void BM_ChatProgressInProcess(benchmark::State& state) {
  std::uint64_t delivered = 0;
  const EventEmitter emit = [&delivered](std::string_view, std::string payload) {
    delivered += payload.empty() ? 0 : 1;
  };
  ChatProgressItem item;
  item.type = "text";
  item.text_role = "draft";
  item.step = 1;
  item.text = "delta ";
  for (auto _ : state) {
    for (int i = 0; i < 20000; ++i) {
      item.timestamp = progress_timestamp_ms();
      emit_chat_progress(emit, "bench-req", item);
    }
  }
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ChatProgressInProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

// 20,000 text items through the turn's emitter on the program's shell to one subscriber of
// /events, counted as they arrive there; sent in batches that stay under the subscriber's
// queue limit.
void BM_ChatProgressToOneSubscriber(benchmark::State& state) {
  halvet_bench::BenchShellApp shell;
  halvet::testing::RawConnection connection(shell.app->port());
  const int fd = connection.fd();
  connection.send("GET /events?window=main HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(shell.app->port()) +
                  "\r\nX-Halvet-Token: " + shell.token + "\r\n\r\n");
  char chunk[65536];
  std::string head;
  while (head.find(": connected") == std::string::npos) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) {
      state.SkipWithError("no event stream");
      return;
    }
    head.append(chunk, static_cast<std::size_t>(n));
  }
  const shell::App& app = *shell.app;
  const EventEmitter emit = [&app](std::string_view event, std::string payload) {
    app.emit_text(event, std::move(payload));
  };
  ChatProgressItem item;
  item.type = "text";
  item.text_role = "draft";
  item.step = 1;
  item.text = "delta ";
  const std::string marker = "event: chat:progress\n";
  std::uint64_t delivered = 0;
  for (auto _ : state) {
    for (int sent = 0; sent < 20000; sent += 1000) {
      for (int i = 0; i < 1000; ++i) {
        item.timestamp = progress_timestamp_ms();
        emit_chat_progress(emit, "bench-req", item);
      }
      int seen = 0;
      std::string tail;
      while (seen < 1000) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) {
          state.SkipWithError("stream ended");
          return;
        }
        tail.append(chunk, static_cast<std::size_t>(n));
        for (std::size_t pos = 0; (pos = tail.find(marker, pos)) != std::string::npos; pos += marker.size()) ++seen;
        tail.erase(0, tail.size() - std::min(tail.size(), marker.size() - 1));  // a marker cut in two
      }
      delivered += static_cast<std::uint64_t>(seen);
    }
  }
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ChatProgressToOneSubscriber)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
