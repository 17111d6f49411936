// Server-sent-event handling of a streamed model answer without the network: 16 KB body
// chunks of 200-byte frames go through the line splitter, the excerpt ring and the frame
// assembly the streamed call runs per chunk, into a parser that only counts frames.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/llm/stream/sse.h"
#include "infra/llm/stream/stream_diagnostics.h"
#include "infra/text.h"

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

// The per-chunk work of the streamed call: counters, excerpt, lines, frames.
struct FrameLoop {
  StreamDiagnostics diagnostics;
  std::string line_buffer;
  std::string frame_data;
  std::size_t frames = 0;  // what the trivial parser does

  void end_frame() {
    if (frame_data.empty()) return;
    diagnostics.frame_count = saturating_add(diagnostics.frame_count, 1);
    remember_stream_excerpt(diagnostics, "frame", std::nullopt, frame_data.size(), frame_data);
    if (frame_data != "[DONE]") ++frames;
    frame_data.clear();
  }

  bool on_chunk(std::string_view bytes) {
    diagnostics.chunk_count = saturating_add(diagnostics.chunk_count, 1);
    diagnostics.byte_count = saturating_add(diagnostics.byte_count, bytes.size());
    remember_stream_excerpt(diagnostics, "chunk", std::nullopt, bytes.size(), bytes);
    auto lines = push_sse_chunk(line_buffer, bytes);
    if (!lines) return false;
    for (const std::string& raw : *lines) {
      const std::string_view line = trim_end(raw);
      if (line.empty()) {
        end_frame();
      } else if (line.starts_with("data:")) {
        const std::string_view value = trim(line.substr(5));
        if (value.empty()) continue;
        if (!frame_data.empty()) frame_data += '\n';
        frame_data += value;
      }
    }
    return true;
  }
};

void BM_SseChunksToFrames(benchmark::State& state) {
  const std::vector<std::string> chunks = body_chunks();
  std::size_t bytes = 0;
  for (const auto& c : chunks) bytes += c.size();
  std::size_t frames = 0;
  for (auto _ : state) {
    FrameLoop loop;
    for (const std::string& chunk : chunks) {
      if (!loop.on_chunk(chunk)) state.SkipWithError("invalid UTF-8 in generated body");
    }
    frames = loop.frames;
    benchmark::DoNotOptimize(loop.diagnostics);
  }
  state.counters["frames"] = static_cast<double>(frames);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_SseChunksToFrames)->Unit(benchmark::kMillisecond);

}  // namespace
