// The python tool's run machinery: a script printing one JSON object through
// run_python_process against a bare `python3 -c pass` (medians of 30 runs each), 1 GiB
// through the script's standard output (throughput and peak memory growth), the output
// folder snapshot plus discovery over 10,000 files, and one build of the child environment.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "infra/host_command_env.h"
#include "platform/process.h"
#include "support/scoped_env.h"
#include "tools/python/output_discovery.h"
#include "tools/python/python_child_env.h"
#include "tools/python/python_process.h"

namespace {

using namespace halvet;
namespace fs = std::filesystem;

// Measures what a Python run costs around the script itself: process start and exit, a flood of
// standard output, the scan of an output folder and the making of the child environment. Each
// benchmark owns a temporary folder that also serves as HOME while it is in scope. The two that
// start Python write a script there and wrap it in one request, built before timing and reused for
// each run. Results that are not plain loop times, such as medians and memory growth, are
// published as counters.
struct PythonBenchDir {
  PythonBenchDir() {
    std::string pattern = (fs::temp_directory_path() / "halvet-python-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
    home.emplace("HOME", path.string());
  }
  ~PythonBenchDir() {
    home.reset();
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path script(const std::string& body) const {
    const fs::path file = path / "bench.py";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out. The name is fixed, so a second call on the same folder
    // replaces the first script.
    std::ofstream(file) << body;
    return file;
  }
  fs::path path;
  // Optional because the value depends on the name mkdtemp picks in the constructor body, and
  // because the destructor has to drop it before deleting the folder.
  std::optional<ScopedEnv> home;
};

PythonRunRequest bench_request(const PythonBenchDir& dir, const fs::path& script) {
  // The lookup uses the host command environment's PATH, and at() throws if that map has no PATH.
  // When nothing is found the bare name is kept.
  const std::string python = platform::find_on_path("python3", host_command_env().env.at("PATH")).value_or("python3");
  return PythonRunRequest{.interpreter = {.command = python, .label = "Managed Python", .python_path = python},
                          .script = script,
                          .cwd = dir.path,
                          .timeout_sec = 600};
}

// Takes a copy, so sorting leaves the caller's samples in order. With an even count it picks the
// upper middle one: 30 samples give index 15, the 16th smallest. The vector must not be empty.
double median_ms(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

long python_bench_peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  // VmHWM is the kernel's high-water mark of resident memory. Skipping the six characters of the
  // label leaves padding, which stol ignores, then the number, and stol stops at the unit. Without
  // such a line the result is 0.
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return 0;
}

void BM_PythonRunOverhead(benchmark::State& state) {
  PythonBenchDir dir;
  const PythonRunRequest request = bench_request(dir, dir.script("print('{\"ok\": true}')\n"));
  constexpr int kRuns = 30;
  for (auto _ : state) {
    std::vector<double> runs, bare;
    // The two kinds of run alternate, so a slow spell of the machine falls on both rather than on
    // one median only.
    for (int i = 0; i < kRuns; ++i) {
      const auto a = std::chrono::steady_clock::now();
      auto out = run_python_process(request);
      const auto b = std::chrono::steady_clock::now();
      if (!out || !out->stdout_json) state.SkipWithError("the script run failed");
      platform::SpawnOptions pass;
      pass.argv = {request.interpreter.command, "-c", "pass"};
      (void)platform::run(pass);
      const auto c = std::chrono::steady_clock::now();
      runs.push_back(std::chrono::duration<double, std::milli>(b - a).count());
      bare.push_back(std::chrono::duration<double, std::milli>(c - b).count());
    }
    state.counters["run_p50_ms"] = median_ms(runs);
    state.counters["python_c_pass_p50_ms"] = median_ms(bare);
    // This is the difference of two medians, not the median of the pairwise differences.
    state.counters["overhead_p50_ms"] = median_ms(runs) - median_ms(bare);
  }
}
// One iteration already holds all 30 pairs. Wall time is used because the work happens in child
// processes, outside this process's CPU time.
BENCHMARK(BM_PythonRunOverhead)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_PythonRunGigabyte(benchmark::State& state) {
  PythonBenchDir dir;
  const PythonRunRequest request = bench_request(
      dir, dir.script("import sys\nchunk = b'x' * (1 << 20)\nfor _ in range(1024):\n    sys.stdout.buffer.write(chunk)\n"));
  // The mark covers the whole process so far, so the growth shows only what these runs add above
  // it.
  const long before = python_bench_peak_rss_kib();
  for (auto _ : state) {
    auto out = run_python_process(request);
    // The truncation flag must be set: it shows that the script really wrote more than is kept.
    if (!out || !out->stdout_truncated) state.SkipWithError("the gigabyte run failed");
  }
  // The script writes 1024 chunks of 1 << 20 bytes, which is 1 << 30 bytes per iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1LL << 30));
  state.counters["peak_rss_growth_mib"] = static_cast<double>(python_bench_peak_rss_kib() - before) / 1024.0;
}
BENCHMARK(BM_PythonRunGigabyte)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_PythonOutputSnapshotAndDiscovery(benchmark::State& state) {
  PythonBenchDir dir;
  const fs::path out = dir.path / "out";
  for (int d = 0; d < 100; ++d) {
    fs::create_directories(out / std::to_string(d));
    for (int f = 0; f < 100; ++f) std::ofstream(out / std::to_string(d) / (std::to_string(f) + ".csv")) << "a,b\n";
  }
  for (auto _ : state) {
    OutputDirSnapshot snapshot;
    if (!snapshot_output_dir(out, snapshot)) state.SkipWithError("snapshot failed");
    // Exactly one file is added after the snapshot, so discovery must report one path. It is
    // deleted below so that the next snapshot again starts from 100 x 100 files.
    std::ofstream(out / "0" / "new.csv") << "new\n";
    auto changed = discover_output_dir_changes(out, snapshot);
    if (!changed || changed->paths.size() != 1) state.SkipWithError("discovery failed");
    fs::remove(out / "0" / "new.csv");
  }
}
BENCHMARK(BM_PythonOutputSnapshotAndDiscovery)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_BuildPythonChildEnv(benchmark::State& state) {
  PythonBenchDir dir;
  const ChildEnv base = child_process_env();
  const ManagedPythonInterpreter python{.command = "/usr/bin/python3", .label = "Managed Python",
                                        .python_path = "/usr/bin/python3"};
  const std::vector<PythonOutputBinding> bindings = {{"chart", dir.path / "chart.png", dir.path},
                                                     {"table", dir.path / "table.csv", dir.path}};
  const ChildEnv internal{{"HALVET_SKILL_NAME", "demo"}};
  for (auto _ : state) {
    // The builder changes the environment in place, so each pass needs a fresh copy. The copy is
    // part of the measured time.
    ChildEnv env = base;
    build_python_child_env(env, python, dir.path, bindings, &internal);
    benchmark::DoNotOptimize(env);
  }
}
BENCHMARK(BM_BuildPythonChildEnv)->Unit(benchmark::kMicrosecond);

}  // namespace
