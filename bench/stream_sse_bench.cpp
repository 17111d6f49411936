// Server-sent-event handling of a streamed model answer without the network: 16 KB body
// chunks of 200-byte frames go through the line splitter, the excerpt ring and the frame
// assembly the streamed call runs per chunk, into a parser that only counts frames.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm_stream_bench_support.h"

namespace {

using namespace halvet;

constexpr std::size_t kFrameBytes = 200;
constexpr std::size_t kChunkBytes = 16 * 1024;

// "data: {...}\n\n" padded to exactly kFrameBytes.
std::string frame(std::size_t index) {
  std::string head = "data: {\"i\":" + std::to_string(index) + ",\"t\":\"";
  const std::string tail = "\"}\n\n";
  head.append(kFrameBytes - head.size() - tail.size(), 'x');
  return head + tail;
}

// One megabyte of frames cut into 16 KB chunks, so frames straddle chunk boundaries.
std::vector<std::string> body_chunks() {
  std::string body;
  for (std::size_t i = 0; body.size() < 1024 * 1024; ++i) body += frame(i);
  std::vector<std::string> chunks;
  for (std::size_t at = 0; at < body.size(); at += kChunkBytes) chunks.push_back(body.substr(at, kChunkBytes));
  return chunks;
}

void BM_SseChunksToFrames(benchmark::State& state) {
  const std::vector<std::string> chunks = body_chunks();
  std::size_t bytes = 0;
  for (const auto& c : chunks) bytes += c.size();
  std::size_t frames = 0;
  for (auto _ : state) {
    // A trivial parser: the frames are only counted.
    bench::SseFrameLoop loop(false, [](std::string_view, std::string_view) { return Status{}; });
    for (const std::string& chunk : chunks) {
      if (!loop.on_chunk(chunk)) state.SkipWithError("invalid UTF-8 in generated body");
    }
    frames = loop.frames();
    benchmark::DoNotOptimize(loop.diagnostics());
  }
  state.counters["frames"] = static_cast<double>(frames);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_SseChunksToFrames)->Unit(benchmark::kMillisecond);

}  // namespace
