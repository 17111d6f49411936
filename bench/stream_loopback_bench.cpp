// The streamed call against a server on 127.0.0.1: how fast a stop ends a wait, how close
// to its deadline a heartbeat fires, and a whole answer of 10,000 frames end to end.
// Latencies are printed as counters (median and maximum in milliseconds), not asserted.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/logger.h"
#include "infra/llm/llm_http/llm_http.h"
#include "infra/llm/stream/chat_stream.h"
#include "infra/llm/stream/stream_transport.h"
#include "llm_stream_bench_support.h"
#include "support/scoped_env.h"

namespace {

using namespace halvet;
using namespace halvet::bench;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Sends `body` after the head, then closes, or with `hold` keeps the connection open until
// the client leaves.
LoopbackSseServer::Handler serve_body(std::string body, bool hold) {
  return [body = std::move(body), hold](SseConnection& connection) {
    connection.write(body);
    if (hold) connection.hold();
  };
}

http::Request stream_post(const LoopbackSseServer& server) {
  http::Request r;
  r.method = "POST";
  r.url = server.url("/chat");
  r.headers = {{"Content-Type", "application/json"}};
  r.body = R"({"stream":true})";
  return r;
}

StreamTiming fixed_timing(milliseconds chunk, milliseconds heartbeat) {
  return StreamTiming{[chunk](bool) { return chunk; }, [heartbeat] { return heartbeat; }};
}

void report_samples(benchmark::State& state, std::vector<double> samples, std::string_view unit_name) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  state.counters[std::string(unit_name) + "_median"] = samples[samples.size() / 2];
  state.counters[std::string(unit_name) + "_max"] = samples.back();
}

// A stop requested from another thread while next() waits on a quiet, open stream.
void BM_StreamStopToReturn(benchmark::State& state) {
  LoopbackSseServer server(serve_body("", /*hold=*/true));
  const StreamTiming timing = fixed_timing(10s, 10s);
  std::vector<double> latencies;
  for (auto _ : state) {
    state.PauseTiming();
    std::stop_source stop;
    StreamingRequest stream;
    if (!stream.send(stream_post(server), stop.get_token())) {
      state.SkipWithError("send failed");
      break;
    }
    std::atomic<Clock::rep> requested_at{0};
    std::jthread stopper([&] {
      std::this_thread::sleep_for(5ms);
      requested_at = Clock::now().time_since_epoch().count();
      stop.request_stop();
    });
    state.ResumeTiming();
    const StreamEvent event = stream.next(timing, false);
    const auto returned = Clock::now();
    state.PauseTiming();
    stopper.join();
    if (event.kind != StreamEventKind::cancelled) {
      state.SkipWithError("the wait did not end cancelled");
      break;
    }
    latencies.push_back(ms_between(Clock::time_point(Clock::duration(requested_at.load())), returned));
    state.ResumeTiming();
  }
  report_samples(state, std::move(latencies), "stop_ms");
}
BENCHMARK(BM_StreamStopToReturn)->Iterations(50)->Unit(benchmark::kMillisecond);

// With a 100 ms heartbeat and nothing arriving, how late each heartbeat returns.
void BM_StreamHeartbeatPrecision(benchmark::State& state) {
  LoopbackSseServer server(serve_body("", /*hold=*/true));
  constexpr auto kInterval = 100ms;
  const StreamTiming timing = fixed_timing(10s, kInterval);
  std::stop_source stop;
  StreamingRequest stream;
  if (!stream.send(stream_post(server), stop.get_token())) {
    state.SkipWithError("send failed");
    return;
  }
  std::vector<double> lateness;
  for (auto _ : state) {
    const auto armed = Clock::now();
    const StreamEvent event = stream.next(timing, false);
    const auto returned = Clock::now();
    if (event.kind != StreamEventKind::heartbeat) {
      state.SkipWithError("expected a heartbeat");
      break;
    }
    lateness.push_back(ms_between(armed + kInterval, returned));
  }
  stream.close();
  report_samples(state, std::move(lateness), "late_ms");
}
BENCHMARK(BM_StreamHeartbeatPrecision)->Iterations(20)->Unit(benchmark::kMillisecond);

// A parser that counts frames and answers with a short text.
class CountingParser : public StreamParser {
 public:
  explicit CountingParser(std::size_t& frames) : frames_(frames) {}
  Status on_frame(std::string_view, std::string_view) override {
    ++frames_;
    return {};
  }
  bool has_content() const override { return frames_ > 0; }
  Status heartbeat(MonoTime) override { return {}; }
  Result<LlmChatResponse> finish() override {
    LlmChatResponse answer;
    answer.text = "frames: " + std::to_string(frames_);
    answer.assistant_parts.push_back(LlmContentPart::text(answer.text));
    return answer;
  }

 private:
  std::size_t& frames_;
};

// 10,000 frames of 200 bytes through one whole attempt: reports, POST, chunk loop, parser.
void BM_StreamAttemptTenThousandFrames(benchmark::State& state) {
  constexpr std::size_t kFrames = 10'000;
  std::string body;
  for (std::size_t i = 0; i < kFrames; ++i) {
    std::string frame = "data: {\"i\":" + std::to_string(i) + ",\"t\":\"";
    frame.append(200 - frame.size() - 4, 'x');
    body += frame + "\"}\n\n";
  }
  body += "data: [DONE]\n\n";
  LoopbackSseServer server(serve_body(body, /*hold=*/false));

  // The call writes its log under HOME: keep it in a scratch folder, quiet profile.
  char scratch[] = "/tmp/halvet-bench-XXXXXX";
  if (!::mkdtemp(scratch)) {
    state.SkipWithError("no scratch folder");
    return;
  }
  ScopedEnv home("HOME", std::string(scratch));
  ScopedEnv profile("HALVET_LOG_PROFILE", "release");
  reset_log_state_for_tests();  // the logger resolves its folder from HOME anew

  StreamChatRequest call;
  call.config.chat.model = "bench-model";
  call.config.chat.base_url = server.url("");
  call.config.chat.api_key = "sk-bench";
  call.system_prompt = "You are helpful.";
  call.messages = {LlmMessage{"user", {LlmContentPart::text("hello")}}};
  call.session_id = "s1";
  call.request_id = "req-1";
  call.timing = fixed_timing(10s, 10s);
  StreamRoute route;
  route.provider = "bench";
  route.route_name = "bench_route";
  route.error_title = "Bench";

  std::size_t frames = 0;
  for (auto _ : state) {
    frames = 0;
    ContextCompaction compaction = compact_for_stream_call(call, false);
    StreamAttempt attempt;
    attempt.tools = nlohmann::json::array();
    attempt.body = [](const ContextCompaction&) -> Result<Json> { return nlohmann::json{{"stream", true}}; };
    attempt.request.url = server.url("/chat");
    attempt.request = build_llm_headers(std::move(attempt.request), call.config.chat.api_key, true,
                                        LlmProvider::openai, call.session_id);
    attempt.parser = [&frames] { return std::make_unique<CountingParser>(frames); };
    auto outcome = run_stream_attempt(call, route, compaction, std::move(attempt));
    if (!outcome || !std::holds_alternative<LlmChatResponse>(*outcome) || frames != kFrames) {
      state.SkipWithError("the attempt did not deliver every frame");
      break;
    }
  }
  state.counters["frames"] = static_cast<double>(frames);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  reset_log_state_for_tests();
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
}
BENCHMARK(BM_StreamAttemptTenThousandFrames)->Unit(benchmark::kMillisecond);

}  // namespace
