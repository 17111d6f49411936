// Reading stored tool results back: one pointer read with an array window out of a 10 MB
// stored wire result, 10,000 stored artifacts read back whole by two threads, and 10,000
// stored envelopes read and written again.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "infra/tool_result/tool_result_records.h"
#include "runtime/session/live_session.h"
#include "tools/results/artifact_store.h"
#include "tools/results/tool_result_read.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A session folder that is removed when the benchmark ends.
struct BenchSession {
  halvet::LiveSessionRuntime session;
  BenchSession() {
    // A writable string, because mkdtemp replaces the six X characters in place and returns a
    // pointer into this same buffer. The path takes its own copy before the string goes away.
    std::string pattern = (fs::temp_directory_path() / "halvet-read-bench-XXXXXX").string();
    session.folder = fs::path(::mkdtemp(pattern.data()));
  }
  ~BenchSession() {
    // With an error code, a failed removal is stored in ec instead of being thrown out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(session.folder, ec);
  }
};

json result_row(std::size_t i) {
  return json{{"rank", i},
              {"title", "Electrode coating method and apparatus number " + std::to_string(i)},
              {"url", "https://patents.example.org/EP" + std::to_string(3000000 + i)},
              {"abstract", std::string(300, 'a')},
              {"score", 0.5}};
}

// About 10 MB of stored JSON text.
json large_result() {
  // 22,000 rows at somewhat under 500 bytes each make up the 10 MB.
  json rows = json::array();
  for (std::size_t i = 0; i < 22000; ++i) rows.push_back(result_row(i));
  return json{{"results", std::move(rows)}, {"returned_count", 22000}};
}

// The result is stored once before the loop, so only the read is timed.
void BM_PointerWindowOfTenMegabytes(benchmark::State& state) {
  BenchSession bench;
  auto stored = halvet::persist_tool_result_artifact(bench.session, "req", 1, "call", "files", "builtin",
                                                     large_result(), false, {});
  if (!stored) {
    // SkipWithError does not leave the function. The return is needed, since the code below
    // dereferences `stored`.
    state.SkipWithError(stored.error().c_str());
    return;
  }
  const std::uintmax_t bytes = fs::file_size(bench.session.folder / "tool_results" / stored->artifact_ref /
                                             "wire_result.json");
  // The window asks for 10 of the 22,000 rows, so the request is small against the stored result.
  const json arguments = {{"artifact_ref", stored->artifact_ref}, {"json_pointer", "/results"}, {"array_limit", 10}};
  for (auto _ : state) {
    auto r = halvet::parse_tool_result_read_args(bench.session, arguments, {});
    benchmark::DoNotOptimize(r);
  }
  // Megabytes here are decimal, 1e6 bytes, and refer to the stored file and not to the window.
  state.counters["stored_mb"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_PointerWindowOfTenMegabytes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadBackTenThousandArtifacts(benchmark::State& state) {
  BenchSession bench;
  constexpr std::size_t kArtifacts = 10000;
  std::vector<std::string> refs;
  refs.reserve(kArtifacts);
  for (std::size_t i = 0; i < kArtifacts; ++i) {
    // Neighbouring artifacts overlap by one row: artifact 5 holds rows 5 and 6, artifact 6 holds
    // rows 6 and 7.
    const json result = {{"results", {result_row(i), result_row(i + 1)}}, {"status", "ok"}};
    // The request and call ids are the same each time. Only the number i and the result differ,
    // and the returned reference is kept for the readers.
    auto stored = halvet::persist_tool_result_artifact(bench.session, "req", static_cast<std::uint32_t>(i), "call",
                                                       "files", "builtin", result, false, {});
    if (!stored) {
      state.SkipWithError(stored.error().c_str());
      return;
    }
    refs.push_back(stored->artifact_ref);
  }
  for (auto _ : state) {
    // Two threads, each reading half of the artifacts whole.
    std::vector<std::jthread> workers;
    for (std::size_t t = 0; t < 2; ++t) {
      // t is captured by value because the loop changes it while the worker runs. The other
      // captures are references, which stay valid because the jthreads join when `workers` is
      // destroyed at the end of each pass. That join is therefore part of the measured time.
      workers.emplace_back([&, t] {
        // Worker 0 takes indexes 0, 2, 4 and so on, worker 1 takes 1, 3, 5. Each reads 5,000
        // artifacts and none is read twice.
        for (std::size_t i = t; i < refs.size(); i += 2) {
          halvet::ToolResultReadRequest request;
          request.artifact_ref = refs[i];
          auto r = halvet::tool_result_read(bench.session, request, {});
          benchmark::DoNotOptimize(r);
        }
      });
    }
  }
  state.counters["artifacts"] = static_cast<double>(kArtifacts);
}
// One iteration already covers all 10,000 artifacts. Wall-clock time is used because the work runs
// in the workers, outside the main thread's CPU time.
BENCHMARK(BM_ReadBackTenThousandArtifacts)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_TenThousandStoredEnvelopes(benchmark::State& state) {
  std::vector<json> stored;
  stored.reserve(10000);
  for (std::size_t i = 0; i < 10000; ++i) {
    halvet::ToolResultEnvelopeV2 e;
    e.request_id = "req";
    e.artifact_ref = "tr_req_1_call_" + std::to_string(i);
    e.tool_name = "files";
    e.tool_call_id = "call_" + std::to_string(i);
    e.status = "ok";
    e.coverage = "full";
    e.derived_confidence = "high";
    e.result_summary = json{{"rows", 2}, {"title", result_row(i)["title"]}};
    e.available_capabilities = {"read", "cite"};
    e.path_handles = {"@session/out/a.csv"};
    // Needs the artifact_ref set above, which differs for each envelope.
    e.exact_read_plan = halvet::ToolResultPreferredReadRequest{.artifact_ref = e.artifact_ref, .json_pointer = "/results"};
    stored.push_back(e.serialize().value());
  }
  // One iteration reads and writes all 10,000 envelopes, so the reported time is for the whole set
  // and not for one envelope.
  for (auto _ : state) {
    for (const json& value : stored) {
      auto read = halvet::ToolResultEnvelopeV2::deserialize(value);
      auto written = halvet::envelope_to_json_value(*read);
      benchmark::DoNotOptimize(written);
    }
  }
}
BENCHMARK(BM_TenThousandStoredEnvelopes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
