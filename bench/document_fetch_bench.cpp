// The document fetch at its sizes: 50 rows of 200 KB compressed Markdown on a first call
// (every document decoded, cached and copied) and on a second call (all cache hits), the
// payload decoder's output rate, the heading scan over 20 MB, and key extraction over
// 120,000 characters. Figures are printed, never asserted.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "documents/document_fetch_runtime.h"
#include "documents/document_links.h"
#include "documents/documents.h"
#include "infra/crypto.h"
#include "support/scoped_env.h"

namespace {

namespace fs = std::filesystem;
using namespace halvet;

std::string fetch_bench_gzip(std::string_view content) {
  z_stream zs{};
  // Adding 16 to the window bits asks zlib for a gzip header and trailer in place of its own
  // format.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // The buffer is sized from zlib's upper bound, so a single deflate call with Z_FINISH can take
  // the whole input with no output loop.
  std::string out(deflateBound(&zs, content.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  zs.avail_in = static_cast<uInt>(content.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  // The written length must be read from the stream before deflateEnd releases its state.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Markdown-like text of `bytes` bytes: headings every 40 lines, words from a small vocabulary.
std::string fetch_bench_markdown(std::size_t bytes, unsigned seed) {
  static const char* words[] = {"claim", "device", "wherein", "the", "a", "layer", "signal", "method", "first", "second",
                                "comprising", "US1234567B2", "substrate", "controller", "of", "and"};
  // A fixed seed gives the same text on every run, so figures can be compared; different seeds
  // give different documents.
  std::mt19937 random(seed);
  std::string text;
  std::size_t line = 0;
  while (text.size() < bytes) {
    if (line % 40 == 0) text += "## Section " + std::to_string(line / 40) + "\n";
    for (int w = 0; w < 12; ++w) {
      // The divisor must match the number of words in the table, which is 16; a larger one would
      // read past its end.
      text += words[random() % 16];
      text += ' ';
    }
    text += "\n";
    ++line;
  }
  // The loop stops only after a whole line, so the surplus is cut to reach the exact size asked
  // for.
  text.resize(bytes);
  return text;
}

fs::path fetch_bench_home() {
  // Built on the first call and then shared by the whole process: the folder is emptied once, and
  // later benchmarks find what earlier ones left. The process id keeps runs side by side apart.
  static const fs::path home = [] {
    const fs::path p = fs::temp_directory_path() / ("halvet-bench-fetch-" + std::to_string(::getpid()));
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
  }();
  return home;
}

std::vector<FetchResultRow> fetch_bench_rows() {
  std::vector<FetchResultRow> rows;
  for (int i = 0; i < 50; ++i) {
    FetchResultRow row;
    // Keys run from US2000000B1 to US2000049B1. With a distinct key and seed per row, no document
    // in a call can stand in for another.
    row.key = "US" + std::to_string(2000000 + i) + "B1";
    row.patent_number = row.key;
    row.source = "patent";
    // The payload is gzip first and base64 around it, the form that the compress flag below
    // announces. The 200 KB are the size before compression.
    row.markdown = base64_encode(fetch_bench_gzip(fetch_bench_markdown(200 * 1024, static_cast<unsigned>(i))));
    row.compress = true;
    row.success = true;
    rows.push_back(std::move(row));
  }
  return rows;
}

void BM_DocumentFetchFirstCall(benchmark::State& state) {
  ScopedEnv home("HOME", fetch_bench_home().string());
  const std::vector<FetchResultRow> rows = fetch_bench_rows();
  int call = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Removing this folder under HOME makes each pass a first call again; otherwise passes after
    // the first would find cached documents. Timing is paused so that the deletion is not counted.
    fs::remove_all(fetch_bench_home() / "Documents");
    LiveSessionRuntime runtime;
    // The counter gives each pass a session folder of its own, so no copies from an earlier pass
    // are in the way.
    runtime.folder = fetch_bench_home() / ("first-" + std::to_string(call++));
    state.ResumeTiming();
    auto summary = materialize_document_fetch(runtime, "patent_fetch", "pn", {}, false, rows);
    if (!summary) state.SkipWithError(summary.error().c_str());
    benchmark::DoNotOptimize(summary);
  }
}
BENCHMARK(BM_DocumentFetchFirstCall)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_DocumentFetchAllCacheHits(benchmark::State& state) {
  ScopedEnv home("HOME", fetch_bench_home().string());
  const std::vector<FetchResultRow> rows = fetch_bench_rows();
  // One untimed call fills the cache before the loop starts. The loop then uses a new runtime and
  // folder each time, so the hits cannot come from state kept in the session.
  LiveSessionRuntime warm;
  warm.folder = fetch_bench_home() / "warm";
  (void)materialize_document_fetch(warm, "patent_fetch", "pn", {}, false, rows);
  int call = 0;
  for (auto _ : state) {
    LiveSessionRuntime runtime;
    runtime.folder = fetch_bench_home() / ("hits-" + std::to_string(call++));
    auto summary = materialize_document_fetch(runtime, "patent_fetch", "pn", {}, false, rows);
    if (!summary) state.SkipWithError(summary.error().c_str());
    benchmark::DoNotOptimize(summary);
  }
}
BENCHMARK(BM_DocumentFetchAllCacheHits)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_DecodeFetchPayload(benchmark::State& state) {
  // Text generation, compression and encoding are done once, outside the loop, so only decoding is
  // timed.
  const std::string text = fetch_bench_markdown(8 * 1024 * 1024, 7);
  const std::string payload = base64_encode(fetch_bench_gzip(text));
  for (auto _ : state) {
    auto bytes = decode_fetch_payload(payload, true);
    benchmark::DoNotOptimize(bytes);
  }
  // The rate counts the 8 MiB of decoded text per pass, not the smaller payload that is read.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));  // output bytes
}
BENCHMARK(BM_DecodeFetchPayload)->Unit(benchmark::kMillisecond);

void BM_ScanMarkdownSections(benchmark::State& state) {
  const std::string text = fetch_bench_markdown(20 * 1024 * 1024, 11);
  for (auto _ : state) {
    auto sections = scan_markdown_sections(text);
    benchmark::DoNotOptimize(sections);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ScanMarkdownSections)->Unit(benchmark::kMillisecond);

void BM_ExtractDocumentKeys(benchmark::State& state) {
  std::string text;
  for (int i = 0; text.size() < 120000; ++i) {
    // Each piece is 112 characters, so 1,072 passes fill the text. The patent numbers repeat after
    // 500 and the link ids after 300, so the extractor meets both new and repeated keys; the last
    // id is the same in each piece.
    text += "Compare US" + std::to_string(1000000 + i % 500) + "B2 with https://p.test/view?paperId=abcdef12-" +
            std::to_string(1000 + i % 300) + " and paperId: ABCDEF12-3456 in the prior art. ";
  }
  text.resize(120000);
  for (auto _ : state) {
    // The extractor writes into its argument, so each pass starts with an empty set of keys and
    // does not build on the previous result.
    DocumentKeys keys;
    extract_document_keys(text, keys);
    benchmark::DoNotOptimize(keys);
  }
}
BENCHMARK(BM_ExtractDocumentKeys)->Unit(benchmark::kMillisecond);

}  // namespace
