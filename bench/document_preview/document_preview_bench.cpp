// A 50 MiB local document served through the document-preview scheme handler (each GET
// reads the whole file). Figures are printed, never asserted.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "runtime/document_preview/preview_sessions.h"

namespace {

namespace fs = std::filesystem;
using namespace halvet;

// The file, the session and the stored id are all prepared before the loop, so only handling the
// request is timed. One request object serves every iteration.
void BM_Serve50MiBThroughTheScheme(benchmark::State& state) {
  const fs::path file = fs::temp_directory_path() / ("halvet-bench-preview-" + std::to_string(::getpid()) + ".pdf");
  constexpr std::size_t kBytes = 50u * 1024u * 1024u;
  {
    std::ofstream out(file, std::ios::binary);
    const std::string block(1 << 20, 'p');
    // 52,428,800 bytes over blocks of 1,048,576 gives 50 writes. The enclosing block closes the
    // stream, so the file is complete on disk before anything reads it.
    for (std::size_t i = 0; i < kBytes / block.size(); ++i) out << block;
  }
  DocumentPreviewState previews;
  DocumentPreviewSession session;
  session.file_name = "big.pdf";
  session.format = "pdf";
  session.mime = "application/pdf";
  session.local_path = file;
  const std::string id = *store_preview_session(previews, session);
  shell::SchemeRequest request;
  request.method = "GET";
  request.uri = preview_resource_url(id, 0, kBytes);
  for (auto _ : state) {
    auto response = handle_document_preview_request(previews, request);
    benchmark::DoNotOptimize(response.body.data());
    // The throughput below is computed from kBytes, so a shorter body would inflate the figure
    // instead of showing up as a failure.
    if (response.body.size() != kBytes) state.SkipWithError("short body");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
  fs::remove(file);
}
BENCHMARK(BM_Serve50MiBThroughTheScheme)->Unit(benchmark::kMillisecond);

}  // namespace
