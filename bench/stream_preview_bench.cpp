// Previews of a `files` write whose 256 KB content is still streaming: one preview of the
// whole text read afresh (the heartbeat's and the Gemini route's case), and the previews
// after each 4-byte piece with the call's scan, which reads only the new bytes.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "infra/llm/stream/tool_call_assembly.h"
#include "infra/llm/stream/tool_previews.h"

namespace {

std::string partial_write_arguments(std::size_t content_bytes) {
  std::string text = R"({"action":"write","path":"reports/big.md","write_id":"w1","sequence":3,"content":")";
  const std::string line = "Line of generated text with a quote \\\" and an escape \\n, ";
  while (text.size() < content_bytes) text += line;
  return text;  // cut inside the content string
}

void BM_ToolArgumentPreviewPartialFilesWrite(benchmark::State& state) {
  const std::string args = partial_write_arguments(256 * 1024);
  std::size_t chars = 0;
  for (auto _ : state) {
    auto preview = halvet::tool_argument_preview("files", args);
    chars += preview ? preview->value("content_chars", std::size_t{0}) : 0;
    benchmark::DoNotOptimize(preview);
  }
  state.counters["content_chars"] = static_cast<double>(chars / std::max<std::size_t>(1, state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * args.size()));
}
BENCHMARK(BM_ToolArgumentPreviewPartialFilesWrite)->Unit(benchmark::kMillisecond);

void BM_ToolArgumentPreviewPerPiece(benchmark::State& state) {
  const std::string args = partial_write_arguments(256 * 1024);
  std::size_t pieces = 0;
  for (auto _ : state) {
    halvet::ArgumentTextScan scan;
    std::string_view text;
    for (std::size_t end = 4; end <= args.size(); end += 4) {
      text = std::string_view(args).substr(0, end);
      benchmark::DoNotOptimize(halvet::tool_argument_preview("files", text, scan));
    }
    pieces = args.size() / 4;
  }
  state.counters["pieces"] = static_cast<double>(pieces);
  state.counters["per_piece"] = benchmark::Counter(static_cast<double>(pieces), benchmark::Counter::kIsIterationInvariantRate |
                                                                               benchmark::Counter::kInvert);
}
BENCHMARK(BM_ToolArgumentPreviewPerPiece)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The two halves of one preview: the lenient parse attempts and the partial shape.
void BM_LenientParseOfPartialWrite(benchmark::State& state) {
  const std::string args = partial_write_arguments(256 * 1024);
  for (auto _ : state) benchmark::DoNotOptimize(halvet::parse_tool_arguments_lenient(args));
}
BENCHMARK(BM_LenientParseOfPartialWrite)->Unit(benchmark::kMillisecond);

void BM_PartialFilesPreview(benchmark::State& state) {
  const std::string args = partial_write_arguments(256 * 1024);
  for (auto _ : state) benchmark::DoNotOptimize(halvet::partial_files_preview(args));
}
BENCHMARK(BM_PartialFilesPreview)->Unit(benchmark::kMillisecond);

}  // namespace
