// The OpenAI-compatible chat stream: how fast streamed bytes become the answer's
// accumulators, what one argument fragment of a large `files` write costs once the argument
// is long, and how long a delta takes from the server's write to its `chat:progress` event.
// Figures are printed as counters, not asserted.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/llm/openai_adapter/route.h"
#include "infra/llm/openai_adapter/stream_parse.h"
#include "llm_stream_bench_support.h"

namespace {

using namespace halvet;
using namespace halvet::bench;
using json = nlohmann::json;

// "data: {chat.completion.chunk}\n\n" with the fields a hosted endpoint sends.
std::string chunk_event(const json& delta, const json& finish = nullptr) {
  json chunk = {{"id", "chatcmpl-9x2Lr7bQeT1mVhK0aZ4sPq8uWn3Y"},
                {"object", "chat.completion.chunk"},
                {"created", 1765900000},
                {"model", "gpt-4o-mini"},
                {"system_fingerprint", "fp_0ba0d124f1"},
                {"choices", json::array({{{"index", 0}, {"delta", delta}, {"logprobs", nullptr}, {"finish_reason", finish}}})}};
  return "data: " + chunk.dump() + "\n\n";
}

std::string text_event(std::size_t i) {
  return chunk_event({{"content", " word" + std::to_string(i % 1000) + " of it"}});
}

std::string closing_events() {
  json usage = {{"id", "chatcmpl-9x2Lr7bQeT1mVhK0aZ4sPq8uWn3Y"},
                {"object", "chat.completion.chunk"},
                {"created", 1765900000},
                {"model", "gpt-4o-mini"},
                {"choices", json::array()},
                {"usage", {{"prompt_tokens", 1200}, {"completion_tokens", 640}, {"total_tokens", 1840}}}};
  return chunk_event(json::object(), "stop") + "data: " + usage.dump() + "\n\n" + "data: [DONE]\n\n";
}

OpenAiStreamContext null_context() {
  OpenAiStreamContext ctx;
  ctx.emit = null_emitter();
  ctx.request_id = "req-bench";
  ctx.step = 1;
  ctx.emit_text_progress = true;
  return ctx;
}

// About 1 MB of text deltas (~265 bytes each) in 16 KB chunks through the frame loop and
// apply_openai_stream_event, text progress on into a null emitter.
void BM_OpenAiSseBytesToAccumulators(benchmark::State& state) {
  std::string body = chunk_event({{"role", "assistant"}, {"content", ""}});
  std::size_t frames = 1;
  while (body.size() < 1024 * 1024) {
    body += text_event(frames);
    ++frames;
  }
  body += closing_events();
  frames += 2;
  const std::vector<std::string> chunks = cut_into_chunks(body, 16 * 1024);
  const OpenAiStreamContext ctx = null_context();
  std::size_t seen = 0;
  for (auto _ : state) {
    OpenAiStreamState parsed;
    SseFrameLoop loop(false, [&](std::string_view, std::string_view data) {
      return apply_openai_stream_event(parsed, data, ctx);
    });
    for (const std::string& chunk : chunks) {
      if (auto s = loop.on_chunk(chunk); !s) {
        state.SkipWithError(s.error().c_str());
        return;
      }
    }
    seen = loop.frames();
    benchmark::DoNotOptimize(parsed.parts.text.data());
  }
  state.counters["frames"] = static_cast<double>(seen);
  state.counters["frame_bytes"] = static_cast<double>(body.size()) / static_cast<double>(frames);
  // Seconds per frame (printed with an SI prefix, e.g. "4.2us").
  state.counters["per_frame"] = benchmark::Counter(static_cast<double>(seen), benchmark::Counter::kIsIterationInvariantRate |
                                                                               benchmark::Counter::kInvert);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_OpenAiSseBytesToAccumulators)->Unit(benchmark::kMillisecond);

// A `files` write argument text (100 KB, 1 MB) in 4-byte tool_calls fragments, one event per
// chunk as the network hands them over, previews on. Reports the mean cost of a fragment
// over the whole stream and over its first and last 1,000 fragments: with previews that
// read only the new bytes, the last cost what the first do.
void BM_OpenAiFilesWriteFragments(benchmark::State& state) {
  const std::string arguments = files_write_json(static_cast<std::size_t>(state.range(0)));
  std::vector<std::string> events;
  events.push_back(chunk_event(
      {{"tool_calls", json::array({{{"index", 0}, {"id", "call_Wr1te0001"}, {"type", "function"},
                                    {"function", {{"name", "files"}, {"arguments", ""}}}}})}}));
  for (std::size_t at = 0; at < arguments.size(); at += 4) {
    events.push_back(chunk_event(
        {{"tool_calls", json::array({{{"index", 0}, {"function", {{"arguments", arguments.substr(at, 4)}}}}})}}));
  }
  const OpenAiStreamContext ctx = null_context();
  FeedTimes times;
  for (auto _ : state) {
    OpenAiStreamState parsed;
    SseFrameLoop loop(false, [&](std::string_view, std::string_view data) {
      return apply_openai_stream_event(parsed, data, ctx);
    });
    if (auto s = feed_events_timed(loop, events, 1, times); !s) {
      state.SkipWithError(s.error().c_str());
      return;
    }
    const auto& calls = parsed.parts.tool_calls;
    if (calls.order.size() != 1 || calls.calls.at(calls.order[0]).arguments != arguments) {
      state.SkipWithError("the argument text was not reassembled");
      return;
    }
  }
  state.counters["argument_bytes"] = static_cast<double>(arguments.size());
  report_piece_costs(state, times, "fragment");
}
BENCHMARK(BM_OpenAiFilesWriteFragments)->Arg(100 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMillisecond)->Iterations(3);

// openai_stream_chat against a loopback server that writes 500 text deltas one at a time,
// each after the previous one's `chat:progress` event arrived: write-to-event latency.
void BM_OpenAiDeltaToProgressLatency(benchmark::State& state) {
  constexpr std::size_t kDeltas = 500;
  ScratchHome home;
  ProgressLatencyProbe probe;
  LoopbackSseServer server([&](SseConnection& connection) {
    connection.write(chunk_event({{"role", "assistant"}, {"content", ""}}));
    for (std::size_t i = 0; i < kDeltas; ++i) probe.write_and_wait(connection, text_event(i));
    connection.write(closing_events());
  });

  StreamChatRequest call;
  call.config.chat.provider = LlmProvider::openai;
  call.config.chat.model = "gpt-4o-mini";
  call.config.chat.base_url = server.url("/v1");
  call.config.chat.api_key = "sk-bench";
  call.config.chat.route = LlmRoute::custom_endpoint;
  call.system_prompt = "You are helpful.";
  call.messages = {LlmMessage{"user", {LlmContentPart::text("hello")}}};
  call.session_id = "s-bench";
  call.request_id = "req-bench";
  call.step = 1;
  call.emit_progress = true;
  call.emit = probe.emitter();
  call.timing = StreamTiming{[](bool) { return std::chrono::milliseconds(10'000); },
                             [] { return std::chrono::milliseconds(10'000); }};

  for (auto _ : state) {
    probe.reset();
    auto answer = openai_stream_chat(call);
    if (!answer || answer->text.empty()) {
      state.SkipWithError(answer ? "empty answer" : answer.error().c_str());
      return;
    }
  }
  probe.report(state);
}
BENCHMARK(BM_OpenAiDeltaToProgressLatency)->Unit(benchmark::kMillisecond)->Iterations(4);

}  // namespace
