// The tool layer's hot paths: resolving a five-level handle, the guards and routing of one
// dispatch, persisting and reading back tool-result artifacts, and streaming a large
// download to disk (with the resident memory it adds).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include <httplib.h>

#include "runtime/local_files/path_handle_resolver.h"
#include "tools/results/artifact_store.h"
#include "support/scoped_env.h"
#include "tools/dispatch/tool_dispatch.h"
#include "tools/web_fetch/web_fetch_tool.h"

namespace {

namespace fs = std::filesystem;
using namespace halvet;

// Gives a benchmark an empty folder of its own, named after its purpose and the process id, and
// clears whatever an earlier run left at that path. The benchmarks that touch the disk use it as
// the session folder and remove it when done. Handle resolution, dispatch and download set up once
// and time only the call, while the artifact benchmark makes a new folder on each pass and takes
// its own clock readings.
fs::path bench_root(const char* what) {
  const fs::path root = fs::temp_directory_path() / ("halvet-bench-" + std::string(what) + "-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  return root;
}

void BM_ResolveFiveLevelHandle(benchmark::State& state) {
  const fs::path root = bench_root("resolve");
  fs::create_directories(root / "a" / "b" / "c" / "d");
  std::ofstream(root / "a" / "b" / "c" / "d" / "e.txt") << "x";
  LiveSessionRuntime runtime;
  // The session folder is the root of the tree made above, so the part of the handle after
  // @session/ matches a file that exists.
  runtime.folder = root;
  for (auto _ : state) {
    auto r = resolve_path_handle(runtime, "@session/a/b/c/d/e.txt", FsPathIntent::write);
    benchmark::DoNotOptimize(r);
  }
  fs::remove_all(root);
}
BENCHMARK(BM_ResolveFiveLevelHandle)->Unit(benchmark::kMicrosecond);

void BM_DispatchGuardsAndRoute(benchmark::State& state) {
  // Answers the user route at once and returns nullopt for other routes. With no real tool work
  // behind it, the measured time is that of the checks and the routing.
  const ToolRouteStandIn user = [](const ToolHandlerCall& call, std::stop_token) -> std::optional<ToolOutcome> {
    if (call.route == "user") return Json(true);
    return std::nullopt;
  };
  LiveSessionRuntime runtime;
  std::set<std::string> enabled = {"files", "user", "exec", "python", "web_fetch", "scheduler", "skills", "ask"};
  ToolDispatchRequest request;
  // The request stores addresses, so runtime and enabled must outlive it. The called tool has to
  // be in the enabled set.
  request.session_runtime = &runtime;
  request.enabled_tools = &enabled;
  request.tool_call = {"call_1", "user", Json::object()};
  for (auto _ : state) {
    auto r = execute_tool_call_for_tests(request, user);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DispatchGuardsAndRoute)->Unit(benchmark::kMicrosecond);

// 10,000 artifacts of a 4 KB result each, persisted, then every manifest read back.
void BM_PersistAndReadTenThousandArtifacts(benchmark::State& state) {
  const Json result = {{"status", "ok"}, {"text", std::string(4000, 'x')}};
  for (auto _ : state) {
    // A new folder for each pass means artifacts are never written over those of an earlier one.
    // Making it comes before t0, so it does not count in persist_s.
    const fs::path root = bench_root("artifacts");
    LiveSessionRuntime session;
    session.folder = root;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 10'000; ++i) {
      auto a = persist_tool_result_artifact(session, "req", 1, "call_" + std::to_string(i), "files", "builtin",
                                            result, false, {});
      // SkipWithError marks the run as failed but does not leave the loop, so the remaining calls
      // are still made.
      if (!a) state.SkipWithError(a.error().c_str());
    }
    const auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < 10'000; ++i) {
      // The reference is rebuilt from the same request id, step number and call id that were used
      // to persist, so the two loops must keep these values in step.
      auto m = read_artifact_manifest(session, make_tool_result_artifact_ref("req", 1, "call_" + std::to_string(i)));
      if (!m) state.SkipWithError(m.error().c_str());
    }
    const auto t2 = std::chrono::steady_clock::now();
    // The two phases are reported as separate counters, because the framework's own time covers
    // both together with setup and removal. The counters are assigned, not added, so they hold the
    // values of the last pass.
    state.counters["persist_s"] = std::chrono::duration<double>(t1 - t0).count();
    state.counters["read_s"] = std::chrono::duration<double>(t2 - t1).count();
    fs::remove_all(root);
  }
}
// One pass already makes 10,000 writes and 10,000 reads, so it is not repeated.
BENCHMARK(BM_PersistAndReadTenThousandArtifacts)->Unit(benchmark::kSecond)->Iterations(1);

// ru_maxrss is the highest resident size the process has reached, in KiB on Linux. It never falls,
// so a difference shows only growth beyond the earlier peak.
long max_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A 256 MiB body from a loopback server, streamed to a session file.
void BM_Download256MiB(benchmark::State& state) {
  constexpr std::size_t kTotal = 256u << 20;
  httplib::Server server;
  server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
    // The library calls the provider again with a growing offset until kTotal bytes are sent, so
    // the body is never held in memory whole. That matters because the server shares the process
    // whose memory is measured.
    res.set_content_provider(kTotal, "application/octet-stream",
                             [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               static const std::string block(1 << 16, 'z');
                               // Sends the smallest of what is asked for, one 64 KiB block and
                               // what is left. With 10,000 bytes remaining, n is at most 10,000,
                               // so the body does not run past kTotal.
                               const std::size_t n = std::min<std::size_t>({length, block.size(), kTotal - offset});
                               sink.write(block.data(), n);
                               return true;
                             });
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const fs::path root = bench_root("download");
  // The download address is on loopback, so its host is put in the allow-hosts setting before the
  // first call.
  ScopedEnv loopback_allowed(std::string(kWebFetchAllowHostsSetting), "127.0.0.1");
  LiveSessionRuntime runtime;
  runtime.folder = root;
  std::set<std::string> enabled = {"web_fetch"};
  ToolDispatchRequest request;
  request.session_runtime = &runtime;
  request.enabled_tools = &enabled;
  // Each pass saves to the same reference in the session folder.
  request.tool_call = {"c", "web_fetch",
                       Json{{"url", "http://127.0.0.1:" + std::to_string(port) + "/big"},
                            {"save_to_ref", "@session/big.bin"}}};
  // Read after the server and the request are set up, so their memory is already in the baseline.
  const long rss_before = max_rss_kib();
  for (auto _ : state) {
    auto r = execute_tool_call(request);
    if (!r) state.SkipWithError(r.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
  // Dividing by 1024 turns KiB into MiB: a growth of 5,120 KiB is reported as 5.
  state.counters["max_rss_growth_MiB"] = static_cast<double>(max_rss_kib() - rss_before) / 1024.0;
  // The server must stop before the join, or the serving thread would not return. The thread uses
  // server by reference, so it has to end before server is destroyed.
  server.stop();
  serving.join();
  fs::remove_all(root);
}
BENCHMARK(BM_Download256MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
