// The runtime janitor's costs: a run that ends at its cooldown, the size walk over a tree of
// 100,000 files, and an extended run over 20 shared environments of 1,000 files each whose
// health checks are answered by a package tool that exits at once.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fstream>

#include "infra/time.h"
#include "runtime/app_paths.h"
#include "runtime/runtime_files.h"
#include "runtime/runtime_janitor.h"
#include "runtime/runtime_state.h"
#include "support/scoped_env.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

void write_janitor_bench_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// One home for the whole run, removed at exit.
struct JanitorBenchHome {
  fs::path home = fs::temp_directory_path() / ("halvet-janitor-bench-" + std::to_string(::getpid()));
  ScopedEnv home_env{"HOME", home.string()};
  fs::path runtime = home / "Documents/Halvet/runtime";

  JanitorBenchHome() {
    const fs::path uv = *runtime_uv_path();
    write_janitor_bench_file(uv, "#!/bin/sh\nexit 0\n");
    fs::permissions(uv, fs::perms(0755));
    // 20 shared environments of 1,000 small files, each named by a lock folder so that
    // every run measures them all and removes none; two workspaces per dependency set.
    const fs::path shared = *shared_env_workspace_dir();
    for (int e = 0; e < 20; ++e) {
      const std::string key = "env-" + std::to_string(e);
      write_janitor_bench_file(shared / key / "bin/python", "#!/bin/sh\n");
      write_janitor_bench_file(shared / key / "manifest.json",
                               R"({"key":")" + key + R"(","target_triple":"t","python_version":"3.11","revision":"r",)"
                               R"("created_at":"2026-12-01T00:00:00+00:00"})");
      for (int f = 0; f < 1000; ++f) {
        write_janitor_bench_file(shared / key / "lib" / std::to_string(f / 100) / ("m" + std::to_string(f) + ".py"), "x = 1\n");
      }
      fs::create_directories(*shared_env_locks_dir() / (key + ".lock"));
      const ActiveRuntimeState state{.workspace_id = "w" + std::to_string(e),
                                     .workspace_path = "/w" + std::to_string(e),
                                     .python_version = "3.11",
                                     .revision = "r",
                                     .env_path = (shared / key).string(),
                                     .python_path = (shared / key / "bin/python").string(),
                                     .synced_at = "2026-12-0" + std::to_string(1 + e % 2) + "T00:00:00+00:00",
                                     .synced_dependencies = {"dep-" + std::to_string(e / 2)},
                                     .runtime_mode = std::string(kWorkspaceShared),
                                     .shared_env_key = key};
      write_janitor_bench_file(*runtime_workspaces_dir() / ("w" + std::to_string(e)) / "active.json", state.serialize());
    }
    // The size walk's tree: 100 folders of 1,000 files.
    for (int d = 0; d < 100; ++d) {
      const fs::path dir = home / "walk" / std::to_string(d);
      fs::create_directories(dir);
      for (int f = 0; f < 1000; ++f) std::ofstream(dir / std::to_string(f)) << "y";
    }
  }
  ~JanitorBenchHome() {
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  fs::path state_file() const { return runtime / "cache/janitor-state.json"; }
};

JanitorBenchHome& janitor_bench_home() {
  static JanitorBenchHome h;
  return h;
}

void BM_JanitorSkippedRun(benchmark::State& state) {
  auto& h = janitor_bench_home();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
  write_janitor_bench_file(h.state_file(), "{\"last_completed_unix_secs\": " + std::to_string(secs) + "}");
  for (auto _ : state) {
    if (!run_runtime_janitor("bench", RuntimeJanitorScope::RuntimeExtended)) return state.SkipWithError("run failed");
  }
}
BENCHMARK(BM_JanitorSkippedRun)->Unit(benchmark::kMillisecond);

void BM_RuntimePathSize100kFiles(benchmark::State& state) {
  auto& h = janitor_bench_home();
  for (auto _ : state) {
    auto size = runtime_path_size(h.home / "walk");
    if (!size || *size != 100000) return state.SkipWithError("unexpected size");
  }
}
BENCHMARK(BM_RuntimePathSize100kFiles)->Unit(benchmark::kMillisecond);

void BM_JanitorExtendedRun20SharedEnvs(benchmark::State& state) {
  auto& h = janitor_bench_home();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(h.state_file());
    state.ResumeTiming();
    if (Status run = run_runtime_janitor("bench", RuntimeJanitorScope::RuntimeExtended); !run) {
      return state.SkipWithError(run.error().c_str());
    }
  }
}
BENCHMARK(BM_JanitorExtendedRun20SharedEnvs)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace halvet
