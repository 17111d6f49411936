// Follow-up bundles, written after every tool call: a generic result of about 4 KB, an MCP
// result of 10,000 rows (about 8 MB), and the handle of a bundle file in a session whose
// handle table holds 50 entries (found among the path's components, no canonicalisation).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/results/followup_bundle.h"
#include "tools/results/session_path_handle.h"

namespace {

namespace fs = std::filesystem;
using namespace halvet;

// Makes an empty root per benchmark and process. The session gets a subfolder, so that the mount
// paths made from the same root lie beside it and not inside it.
fs::path followup_bench_root(const char* what) {
  const fs::path root =
      fs::temp_directory_path() / ("halvet-bench-bundle-" + std::string(what) + "-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "session");
  return root;
}

// The handle table ends up with mounts + 1 entries, since the session has one of its own. Even
// numbers are mounted folders and odd ones uploads; their paths are only named, not created on
// disk.
LiveSessionRuntime followup_bench_session(const fs::path& root, int mounts) {
  LiveSessionRuntime session;
  session.folder = root / "session";
  session.path_handles["@session"] = PathHandleEntry{session.folder, PathHandleKind::session, true, true, false};
  for (int i = 0; i < mounts; ++i) {
    const fs::path mount = root / ("mount" + std::to_string(i));
    session.path_handles["@folder:m" + std::to_string(i)] =
        PathHandleEntry{mount, i % 2 == 0 ? PathHandleKind::mounted_folder : PathHandleKind::upload, true, true, false};
  }
  return session;
}

// Takes the samples by value because it sorts them, and needs at least one: size() - 1 would wrap
// round on an empty vector.
void report_quantiles(benchmark::State& state, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  // The index is cut down to a whole number, without interpolation: for 500 samples the median is
  // element 249 (from 249.5) and p95 is element 474 (from 474.05).
  const auto pick = [&](double q) { return ms[static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1))]; };
  state.counters["median_ms"] = pick(0.5);
  state.counters["p95_ms"] = pick(0.95);
}

// Writes the bundle once per iteration (the same ids, so each write replaces the last).
void time_bundle_writes(benchmark::State& state, const LiveSessionRuntime& session, const LlmToolCall& call,
                        const Json& output, const Json& envelope) {
  // Keeps each write's own duration, because quantiles can't be derived from the total time the
  // library measures.
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto refs = write_followup_bundle(session, "req-1", 1, call, output, envelope);
    // The clock is read before the error check and before refs is destroyed, so neither counts in
    // the sample.
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!refs) state.SkipWithError(refs.error().c_str());
    benchmark::DoNotOptimize(refs);
  }
  report_quantiles(state, std::move(ms));
}

// About 4 KB of rows with an envelope that carries counts and capabilities.
void BM_WriteFollowupBundleGeneric4KB(benchmark::State& state) {
  const fs::path root = followup_bench_root("generic");
  const LiveSessionRuntime session = followup_bench_session(root, 4);
  Json rows = Json::array();
  // The 48 rows must agree with the two counts in the envelope below; change them together.
  for (int i = 0; i < 48; ++i) rows.push_back(Json{{"id", i}, {"path", "notes/file-" + std::to_string(i) + ".md"},
                                                   {"size", 1000 + i}, {"kind", "file"}, {"modified", "2026-12-29"}});
  const Json output = Json{{"results", rows}};
  const Json envelope = Json{{"status", "ok"},
                             {"available_capabilities", {"files_readable"}},
                             {"result_summary", {{"returned_count", 48}, {"total_count", 48}}}};
  const LlmToolCall call{"call_1", "files", Json{{"action", "list"}}};
  // The real size of the serialised result, taken once before the timed loop, since the 4 KB in
  // the name is approximate.
  state.counters["result_bytes"] = static_cast<double>(output.dump().size());
  time_bundle_writes(state, session, call, output, envelope);
  fs::remove_all(root);
}
// UseRealTime reports wall-clock time, so waiting for the disk counts too; the fixed 500
// iterations also fix the number of samples behind the quantiles.
BENCHMARK(BM_WriteFollowupBundleGeneric4KB)->Unit(benchmark::kMicrosecond)->Iterations(500)->UseRealTime();

// 10,000 structured rows of about 800 bytes each from an MCP tool.
void BM_WriteFollowupBundleMcp10kRows(benchmark::State& state) {
  const fs::path root = followup_bench_root("mcp");
  const LiveSessionRuntime session = followup_bench_session(root, 4);
  Json rows = Json::array();
  for (int i = 0; i < 10000; ++i) {
    // The 700-byte abstract makes up most of a row, and its letter changes from row to row; scores
    // climb from 0.5 to 0.59999.
    rows.push_back(Json{{"id", "doc-" + std::to_string(i)},
                        {"title", "A title of document " + std::to_string(i)},
                        {"abstract", std::string(700, static_cast<char>('a' + i % 26))},
                        {"score", 0.5 + i * 1e-5}});
  }
  const Json output = Json{{"structuredContent", Json{{"results", rows}, {"total", 10000}, {"has_more", false}}}};
  const Json envelope = Json{{"status", "ok"}};
  const LlmToolCall call{"call_mcp", "mcp_docs__search", Json{{"q", "x"}}};
  // Decimal megabytes: the byte count is divided by 1,000,000, not by 1,048,576.
  state.counters["result_mb"] = static_cast<double>(output.dump().size()) / 1e6;
  time_bundle_writes(state, session, call, output, envelope);
  fs::remove_all(root);
}
// With 20 samples p95 is element 18 of the sorted list, the second slowest write.
BENCHMARK(BM_WriteFollowupBundleMcp10kRows)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

// A bundle file's handle with 50 handle entries in the table.
void BM_SessionPathHandleFifty(benchmark::State& state) {
  const fs::path root = followup_bench_root("handle");
  // 49 mounts and the session's own entry give the 50 handles.
  const LiveSessionRuntime session = followup_bench_session(root, 49);
  // The file is never written here, so the handle has to be found from the path text and the
  // table; a lookup that finds none is reported as an error.
  const std::string path = (session.folder / "tool_bundles/req-1/call_1/primary/results.ndjson").string();
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto handle = session_path_handle_for(session, path);
    // The duration is computed before push_back stores it, so growth of the vector stays out of
    // the samples.
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!handle) state.SkipWithError("no handle");
    benchmark::DoNotOptimize(handle);
  }
  std::sort(ms.begin(), ms.end());
  // Element 10,000 of 20,000 sorted samples, the upper of the two middle ones, turned from
  // milliseconds into microseconds.
  state.counters["median_us"] = ms[ms.size() / 2] * 1000.0;
  fs::remove_all(root);
}
BENCHMARK(BM_SessionPathHandleFifty)->Unit(benchmark::kMicrosecond)->Iterations(20000)->UseRealTime();

}  // namespace
