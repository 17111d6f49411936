// The Anthropic messages stream and the Gemini streamGenerateContent stream: how fast
// streamed bytes become each route's accumulators, what one `input_json_delta` piece of a
// large `files` write costs once the input is long (Anthropic), and how long a text delta
// takes from the server's write to its `chat:progress` event through each whole route.
// Figures are printed as counters, not asserted.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/llm/anthropic_adapter/route.h"
#include "infra/llm/anthropic_adapter/stream_events.h"
#include "infra/llm/gemini_adapter/parse.h"
#include "infra/llm/gemini_adapter/route.h"
#include "llm_stream_bench_support.h"

namespace {

using namespace halvet;
using namespace halvet::bench;
using json = nlohmann::json;

// A delta text of `chars` characters that differs per frame.
std::string delta_text(std::size_t i, std::size_t chars) {
  std::string text = "token " + std::to_string(i) + " ";
  while (text.size() < chars) text += "of the streamed answer ";
  text.resize(chars);
  return text;
}


// Seconds per item from a per-iteration count (printed with an SI prefix, e.g. "4.2us").
benchmark::Counter time_per(std::size_t per_iteration) {
  return benchmark::Counter(static_cast<double>(per_iteration),
                            benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

StreamTiming long_timing() {
  return StreamTiming{[](bool) { return std::chrono::milliseconds(10'000); },
                      [] { return std::chrono::milliseconds(10'000); }};
}

StreamChatRequest loopback_call(LlmProvider provider, std::string model, std::string base_url, EventEmitter emit) {
  StreamChatRequest call;
  call.config.chat.provider = provider;
  call.config.chat.model = std::move(model);
  call.config.chat.base_url = std::move(base_url);
  call.config.chat.api_key = "bench-key";
  call.config.chat.route = LlmRoute::custom_endpoint;
  call.system_prompt = "You are helpful.";
  call.messages = {LlmMessage{"user", {LlmContentPart::text("hello")}}};
  call.session_id = "s-bench";
  call.request_id = "req-bench";
  call.step = 1;
  call.emit_progress = true;
  call.emit = std::move(emit);
  call.timing = long_timing();
  return call;
}

// Runs the body in 16 KB chunks through the frame loop into a fresh parser per iteration;
// reports the frame count, bytes per frame and time per frame.
template <typename Fresh>
void run_chunks(benchmark::State& state, const std::string& body, bool keeps_event_names, Fresh fresh) {
  const std::vector<std::string> chunks = cut_into_chunks(body, 16 * 1024);
  std::size_t frames = 0;
  for (auto _ : state) {
    auto parser = fresh();
    SseFrameLoop loop(keeps_event_names,
                      [&](std::string_view event, std::string_view data) { return parser.frame(event, data); });
    for (const std::string& chunk : chunks) {
      if (auto s = loop.on_chunk(chunk); !s) {
        state.SkipWithError(s.error().c_str());
        return;
      }
    }
    frames = loop.frames();
    parser.check(state);
  }
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["frame_bytes"] = frames ? static_cast<double>(body.size()) / static_cast<double>(frames) : 0;
  state.counters["per_frame"] = time_per(frames);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// ---- Anthropic ----

std::string anthropic_event(std::string_view name, const json& data) {
  return "event: " + std::string(name) + "\ndata: " + data.dump() + "\n\n";
}

std::string anthropic_opening() {
  json start = {{"type", "message_start"},
                {"message",
                 {{"id", "msg_01XFDUDYJgAACzvnptvVoYEL"},
                  {"type", "message"},
                  {"role", "assistant"},
                  {"model", "claude-sonnet-4-5-20250929"},
                  {"content", json::array()},
                  {"stop_reason", nullptr},
                  {"stop_sequence", nullptr},
                  {"usage",
                   {{"input_tokens", 1200},
                    {"cache_creation_input_tokens", 0},
                    {"cache_read_input_tokens", 800},
                    {"output_tokens", 1}}}}}};
  return anthropic_event("message_start", start) + anthropic_event("ping", {{"type", "ping"}});
}

std::string anthropic_block_start(std::size_t index, const json& block) {
  return anthropic_event("content_block_start", {{"type", "content_block_start"}, {"index", index}, {"content_block", block}});
}

std::string anthropic_text_delta(std::size_t i) {
  // About 250 bytes: the event line, the data line and the blank line around 134 characters.
  return anthropic_event("content_block_delta", {{"type", "content_block_delta"},
                                                 {"index", 0},
                                                 {"delta", {{"type", "text_delta"}, {"text", delta_text(i, 134)}}}});
}

std::string anthropic_closing(std::size_t last_index, std::string_view stop_reason) {
  return anthropic_event("content_block_stop", {{"type", "content_block_stop"}, {"index", last_index}}) +
         anthropic_event("message_delta", {{"type", "message_delta"},
                                           {"delta", {{"stop_reason", stop_reason}, {"stop_sequence", nullptr}}},
                                           {"usage", {{"output_tokens", 640}}}}) +
         anthropic_event("message_stop", {{"type", "message_stop"}});
}

AnthropicStreamContext anthropic_null_context() {
  AnthropicStreamContext context;
  context.emit = null_emitter();
  context.request_id = "req-bench";
  context.step = 1;
  return context;
}

struct AnthropicFrames {
  AnthropicStreamState state;
  const AnthropicStreamContext* context;
  Status frame(std::string_view event, std::string_view data) {
    return handle_anthropic_stream_event(state, event, data, *context);
  }
  void check(benchmark::State& bench) {
    if (state.text.empty() || state.stop_reason != "end_turn") bench.SkipWithError("the answer text was not gathered");
  }
};

// About 1 MB of ~250-byte text_delta events in 16 KB chunks through the frame loop (event
// names kept) and handle_anthropic_stream_event, text progress on into a null emitter.
void BM_AnthropicSseBytesToAccumulators(benchmark::State& state) {
  std::string body = anthropic_opening() + anthropic_block_start(0, {{"type", "text"}, {"text", ""}});
  for (std::size_t i = 0; body.size() < 1024 * 1024; ++i) body += anthropic_text_delta(i);
  body += anthropic_closing(0, "end_turn");
  const AnthropicStreamContext context = anthropic_null_context();
  run_chunks(state, body, true, [&] {
    AnthropicFrames frames{.state = {}, .context = &context};
    frames.state.emit_progress = true;
    return frames;
  });
}
BENCHMARK(BM_AnthropicSseBytesToAccumulators)->Unit(benchmark::kMillisecond);

// A `files` write input text (100 KB, 1 MB) in 4-byte input_json_delta pieces, one event per
// chunk as the network hands them over, previews on. Reports the mean cost of a piece over
// the whole stream and over its first and last 1,000 pieces.
void BM_AnthropicFilesWriteInputPieces(benchmark::State& state) {
  const std::string input = files_write_json(static_cast<std::size_t>(state.range(0)));
  std::vector<std::string> events;
  events.push_back(anthropic_opening() +
                   anthropic_block_start(0, {{"type", "tool_use"}, {"id", "toolu_01A09q90qw90lq917835lq9"},
                                             {"name", "files"}, {"input", json::object()}}));
  for (std::size_t at = 0; at < input.size(); at += 4) {
    events.push_back(anthropic_event(
        "content_block_delta", {{"type", "content_block_delta"},
                                {"index", 0},
                                {"delta", {{"type", "input_json_delta"}, {"partial_json", input.substr(at, 4)}}}}));
  }
  const AnthropicStreamContext context = anthropic_null_context();
  FeedTimes times;
  for (auto _ : state) {
    AnthropicStreamState parsed;
    parsed.emit_progress = true;
    SseFrameLoop loop(true, [&](std::string_view event, std::string_view data) {
      return handle_anthropic_stream_event(parsed, event, data, context);
    });
    if (auto s = feed_events_timed(loop, events, 1, times); !s) {
      state.SkipWithError(s.error().c_str());
      return;
    }
    const auto* block = parsed.blocks.empty() ? nullptr : std::get_if<AnthropicToolUseBlock>(&parsed.blocks[0]);
    if (!block || block->partial_json != input) {
      state.SkipWithError("the input text was not reassembled");
      return;
    }
  }
  state.counters["input_bytes"] = static_cast<double>(input.size());
  report_piece_costs(state, times, "piece");
}
BENCHMARK(BM_AnthropicFilesWriteInputPieces)->Arg(100 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMillisecond)->Iterations(3);

constexpr std::size_t kLatencyDeltas = 500;

// anthropic_stream_chat against a loopback server that writes 500 text deltas one at a
// time, each after the previous one's `chat:progress` event arrived.
void BM_AnthropicDeltaToProgressLatency(benchmark::State& state) {
  ScratchHome home;
  ProgressLatencyProbe probe;
  LoopbackSseServer server([&](SseConnection& connection) {
    connection.write(anthropic_opening() + anthropic_block_start(0, {{"type", "text"}, {"text", ""}}));
    for (std::size_t i = 0; i < kLatencyDeltas; ++i) probe.write_and_wait(connection, anthropic_text_delta(i));
    connection.write(anthropic_closing(0, "end_turn"));
  });
  const StreamChatRequest call =
      loopback_call(LlmProvider::anthropic, "claude-sonnet-4-5", server.url("/v1"), probe.emitter());
  for (auto _ : state) {
    probe.reset();
    auto answer = anthropic_stream_chat(call);
    if (!answer || answer->text.empty()) {
      state.SkipWithError(answer ? "empty answer" : answer.error().c_str());
      return;
    }
  }
  probe.report(state);
}
BENCHMARK(BM_AnthropicDeltaToProgressLatency)->Unit(benchmark::kMillisecond)->Iterations(4);

// ---- Gemini ----

std::string gemini_frame(std::size_t i, std::string_view text, bool last) {
  json candidate = {{"content", {{"parts", json::array({{{"text", text}}})}, {"role", "model"}}}, {"index", 0}};
  if (last) candidate["finishReason"] = "STOP";
  json frame = {{"candidates", json::array({candidate})},
                {"usageMetadata",
                 {{"promptTokenCount", 1200}, {"candidatesTokenCount", 4 * (i + 1)}, {"totalTokenCount", 1200 + 4 * (i + 1)}}},
                {"modelVersion", "gemini-2.5-flash"},
                {"responseId", "Zq1aaJ7UOvCxnvgPk5LQ4Aw"}};
  return "data: " + frame.dump() + "\r\n\r\n";
}

std::string gemini_text_frame(std::size_t i) { return gemini_frame(i, delta_text(i, 12), false); }

struct GeminiFrames {
  GeminiStreamState state;
  EventEmitter emit;
  std::stop_token stop;
  Status frame(std::string_view, std::string_view data) {
    return apply_gemini_stream_frame(data, state, emit, "req-bench", stop, true, 1);
  }
  void check(benchmark::State& bench) {
    if (state.answer.text.empty() || state.answer.finish_reason != "STOP")
      bench.SkipWithError("the answer text was not gathered");
  }
};

// About 1 MB of ~265-byte frames (CRLF framed) in 16 KB chunks through the frame loop and
// apply_gemini_stream_frame, text progress on into a null emitter.
void BM_GeminiSseBytesToAccumulators(benchmark::State& state) {
  std::string body;
  std::size_t i = 0;
  while (body.size() < 1024 * 1024) body += gemini_text_frame(i++);
  body += gemini_frame(i, "Done.", true);
  const EventEmitter emit = null_emitter();
  run_chunks(state, body, false, [&] { return GeminiFrames{.state = {}, .emit = emit, .stop = {}}; });
}
BENCHMARK(BM_GeminiSseBytesToAccumulators)->Unit(benchmark::kMillisecond);

// A `files` write (100 KB, 1 MB) as Gemini streams a function call: whole, in the `args` of
// one frame, which arrives in 16 KB chunks. There are no argument pieces on this route, so
// the call's preview reads its arguments once; reports the time per call and the bytes per
// second.
void BM_GeminiFilesWriteCall(benchmark::State& state) {
  const json args = json::parse(files_write_json(static_cast<std::size_t>(state.range(0))));
  json candidate = {{"content", {{"parts", json::array({{{"functionCall", {{"name", "files"}, {"args", args}}}}})},
                                 {"role", "model"}}},
                    {"finishReason", "STOP"},
                    {"index", 0}};
  const std::string body = "data: " + json{{"candidates", json::array({candidate})}}.dump() + "\r\n\r\n";
  const std::vector<std::string> chunks = cut_into_chunks(body, 16 * 1024);
  const EventEmitter emit = null_emitter();
  for (auto _ : state) {
    GeminiStreamState parsed;
    SseFrameLoop loop(false, [&](std::string_view, std::string_view data) {
      return apply_gemini_stream_frame(data, parsed, emit, "req-bench", {}, true, 1);
    });
    for (const std::string& chunk : chunks) {
      if (auto s = loop.on_chunk(chunk); !s) {
        state.SkipWithError(s.error().c_str());
        return;
      }
    }
    if (parsed.answer.tool_calls.order.size() != 1) {
      state.SkipWithError("the call was not gathered");
      return;
    }
  }
  state.counters["argument_bytes"] = static_cast<double>(args.dump().size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_GeminiFilesWriteCall)->Arg(100 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMillisecond);

// gemini_stream_chat against a loopback server that writes 500 text frames one at a time,
// each after the previous one's `chat:progress` event arrived.
void BM_GeminiDeltaToProgressLatency(benchmark::State& state) {
  ScratchHome home;
  ProgressLatencyProbe probe;
  LoopbackSseServer server([&](SseConnection& connection) {
    for (std::size_t i = 0; i < kLatencyDeltas; ++i) probe.write_and_wait(connection, gemini_text_frame(i));
    connection.write(gemini_frame(kLatencyDeltas, "Done.", true));
  });
  const StreamChatRequest call =
      loopback_call(LlmProvider::gemini, "gemini-2.5-flash", server.url("/v1beta"), probe.emitter());
  for (auto _ : state) {
    probe.reset();
    auto answer = gemini_stream_chat(call);
    if (!answer || answer->text.empty()) {
      state.SkipWithError(answer ? "empty answer" : answer.error().c_str());
      return;
    }
  }
  probe.report(state);
}
BENCHMARK(BM_GeminiDeltaToProgressLatency)->Unit(benchmark::kMillisecond)->Iterations(4);

}  // namespace
