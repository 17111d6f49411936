// Evidence capture and citation: the capture of one search result, the registry rebuilt as
// a turn registers units, the persisted search result map, the strip of a long answer, and
// a source detail without request id over a session of many requests.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "chat/evidence/artifact_lookup.h"
#include "chat/evidence/document_attribution.h"
#include "chat/evidence/evidence_capture.h"
#include "chat/evidence/search_traceability.h"
#include "chat/evidence/source_reference.h"
#include "chat/evidence/source_registry.h"
#include "tools/results/artifact_store.h"

namespace {

namespace fs = std::filesystem;
using halvet::Json;

// Builds a search payload whose rows differ in id, title, URL and number: row 7 is P7 with
// US1000007. The snippets alone add 300 characters per row, 36,000 for 120 rows. With zero rows
// the result is an empty array and a count of 0.
Json evidence_bench_search_rows(std::size_t rows) {
  Json results = Json::array();
  for (std::size_t i = 0; i < rows; ++i)
    results.push_back(Json{{"source", "patent"},
                           {"patent_id", "P" + std::to_string(i)},
                           {"title", "Patent title " + std::to_string(i)},
                           {"url", "https://example.com/p" + std::to_string(i)},
                           {"patent_number", "US" + std::to_string(1000000 + i)},
                           {"snippet", std::string(300, 'x')}});
  return Json{{"results", results}, {"returned_count", rows}};
}

// Owns a temporary folder for the length of one benchmark. The constructor starts from an empty
// folder even if an earlier process left one under the same name, and the destructor removes it on
// early returns too.
struct EvidenceBenchFolder {
  fs::path path;
  explicit EvidenceBenchFolder(const char* name)
      : path(fs::temp_directory_path() / (std::string(name) + std::to_string(::getpid()))) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~EvidenceBenchFolder() { fs::remove_all(path); }
};

void BM_CaptureSearchResultOf120Rows(benchmark::State& state) {
  const Json payload = evidence_bench_search_rows(120);
  const Json arguments = Json::object();
  // This setup creates no such folder; the evidence comes from the payload in memory.
  const halvet::EvidenceSession session{"s", fs::path("/nowhere")};
  for (auto _ : state)
    benchmark::DoNotOptimize(halvet::capture_tool_evidence(session, {"search", arguments}, payload, "a"));
}
BENCHMARK(BM_CaptureSearchResultOf120Rows)->Unit(benchmark::kMillisecond);

// Capturing happens before the loop, so only recording and registry building are timed. The 60
// calls share one payload and differ just in their artifact refs, a0 to a59, so every call after
// the first brings the same 120 sources again.
void BM_SixtyRegistrationsWithARegistryEach(benchmark::State& state) {
  const Json payload = evidence_bench_search_rows(120);
  const Json arguments = Json::object();
  std::vector<std::vector<halvet::ArtifactCitationUnit>> calls;
  for (int i = 0; i < 60; ++i)
    calls.push_back(halvet::capture_tool_evidence({"s", fs::path("/nowhere")}, {"search", arguments}, payload,
                                                  "a" + std::to_string(i)));
  for (auto _ : state) {
    // A fresh lookup per iteration makes each one start from nothing; a shared one would keep
    // growing and the iterations would not be comparable.
    halvet::ArtifactLookup lookup;
    for (const auto& units : calls) {
      // The registry is rebuilt after each call from all cards recorded so far, 60 times per
      // iteration, which is the cost of not updating it in place.
      halvet::record_tool_result_sources(lookup, "r", 1, units, {});
      benchmark::DoNotOptimize(halvet::build_answer_source_registry(lookup.cards, &lookup));
    }
  }
}
BENCHMARK(BM_SixtyRegistrationsWithARegistryEach)->Unit(benchmark::kMillisecond);

void BM_LoadSearchResultUrlsOf100Files(benchmark::State& state) {
  EvidenceBenchFolder session("halvet-bench-evidence-urls-");
  for (int f = 0; f < 100; ++f) {
    // The reader gets only the session root, so this folder layout and the file name
    // results.ndjson have to match what it looks for.
    const fs::path dir = session.path / "downloads" / "web" / "search" / ("run" + std::to_string(f));
    fs::create_directories(dir);
    std::ofstream out(dir / "results.ndjson");
    // 100 files of 120 lines give 12,000 records. The URLs are all distinct because they contain
    // the file and the row, while the patent ids P0 to P119 repeat in each file.
    for (int r = 0; r < 120; ++r)
      out << Json{{"url", "https://example.com/" + std::to_string(f) + "/" + std::to_string(r)},
                  {"patent_id", "P" + std::to_string(r)},
                  {"patent_number", "US" + std::to_string(1000000 + r)}}
                 .dump()
          << "\n";
  }
  for (auto _ : state) benchmark::DoNotOptimize(halvet::load_search_result_urls(session.path));
}
BENCHMARK(BM_LoadSearchResultUrlsOf100Files)->Unit(benchmark::kMillisecond);

void BM_StripTraceabilityOf200KbAnswer(benchmark::State& state) {
  std::string answer;
  // Lines with figures and lines without alternate up to at least 204,800 bytes. No heading or
  // section is put in, so the input is plain report text throughout.
  while (answer.size() < 200 * 1024)
    answer += "The search found 12 results in the corpus, and the overlap was 0.4 of the pool.\n"
              "A plain line of the report without any figure in it at all.\n";
  for (auto _ : state) benchmark::DoNotOptimize(halvet::strip_model_traceability_section(answer));
}
BENCHMARK(BM_StripTraceabilityOf200KbAnswer)->Unit(benchmark::kMillisecond);

// What a detail without request id reads: every artifact of the session, and a rebuilt
// registry per request, newest first, until the label resolves (here: never).
void BM_DetailWithoutRequestIdOver30Requests(benchmark::State& state) {
  EvidenceBenchFolder folder("halvet-bench-evidence-detail-");
  halvet::LiveSessionRuntime session;
  session.session_id = "s";
  session.folder = folder.path;
  const Json payload = evidence_bench_search_rows(60);
  // 30 requests with 10 calls each leave 300 artifacts, each captured from a payload of 60 rows.
  for (int r = 0; r < 30; ++r) {
    for (int a = 0; a < 10; ++a) {
      const std::string call = "call-" + std::to_string(r) + "-" + std::to_string(a);
      // The artifact has to be stored first: the ref it returns goes into the captured units, and
      // their records are then written under the same ref.
      auto stored = halvet::persist_tool_result_artifact(session, "r" + std::to_string(r), 1, call, "search",
                                                         "builtin", Json::object(), false, {});
      // Without a stored artifact there is no ref to go on with, so the benchmark ends before its
      // timed loop; the folder is still removed.
      if (!stored) {
        state.SkipWithError(stored.error().c_str());
        return;
      }
      const auto units = halvet::capture_tool_evidence({"s", folder.path}, {"search", Json::object()}, payload,
                                                       stored->artifact_ref);
      (void)halvet::write_artifact_unit_records(session, stored->artifact_ref, units, {});
    }
  }
  for (auto _ : state) {
    const auto artifacts = halvet::list_session_artifacts(session, std::nullopt);
    // Each request filters the full list again, so 30 requests over 300 artifacts make 9,000
    // comparisons, and each lookup is built from the 10 that match.
    for (const std::string& request : halvet::request_ids_by_recency(artifacts)) {
      std::vector<halvet::SessionArtifact> of_request;
      for (const auto& artifact : artifacts)
        if (artifact.manifest.request_id == request) of_request.push_back(artifact);
      const halvet::ArtifactLookup lookup = halvet::build_artifact_lookup(of_request);
      benchmark::DoNotOptimize(halvet::build_answer_source_registry(lookup.cards, &lookup));
    }
  }
}
BENCHMARK(BM_DetailWithoutRequestIdOver30Requests)->Unit(benchmark::kMillisecond);

}  // namespace
