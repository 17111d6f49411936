// The managed Python runtime's steady-state costs: a bootstrap that finds everything in
// place (the bundled stand-in, and a 40 MB tool for scale), the stand-in's pip check over an
// environment of 50 distributions, the status probe of a healthy workspace, the system
// Python runtime's first build, exact reuse and a sync adding 10 wheels, and the normal
// form of a long dependency list.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include "infra/file_hash.h"
#include "infra/version.h"
#include "platform/process.h"
#include "runtime/app_paths.h"
#include "runtime/runtime_manager.h"
#include "runtime/runtime_status.h"
#include "runtime/system_python_runtime.h"
#include "support/scoped_env.h"
#include "support/zip_writer.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A resource folder whose bundle holds `tool` and its manifest.
fs::path make_bundle(const fs::path& resources, const std::string& tool) {
  const fs::path dir = resources / "runtime-bootstrap" / std::string(kRuntimeTarget);
  put(dir / "uv", tool);
  // A file made through a stream has no execute bit, and this one has to be started as a program.
  fs::permissions(dir / "uv", fs::perms(0755));
  nlohmann::ordered_json manifest = {{"uv_version", "bench"},   {"target_triple", std::string(kRuntimeTarget)},
                                     {"sha256", *sha256_file_hex(dir / "uv")}, {"source", "bench"},
                                     {"built_at", "2026-12-19T00:00:00+00:00"}};
  put(dir / "manifest.json", manifest.dump(2));
  // Handing the folder back lets a caller make the bundle inside an initializer, as the fixture
  // does.
  return resources;
}

std::string stand_in_text() {
  std::ifstream in(fs::path(HALVET_SOURCE_DIR) / "resources/runtime-bootstrap" / std::string(kRuntimeTarget) / "uv",
                   std::ios::binary);
  // Reads the whole file byte for byte. If it cannot be opened, the text is empty.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One home for the whole run: the stand-in bootstrapped, the managed CPython installed, an
// environment of 50 distributions synced from a wheel folder and recorded as a workspace's.
struct RuntimeFixture {
  // The process id keeps two runs at the same time out of each other's folder. Members are
  // initialized in the order they are declared, so this path must stay ahead of the HOME override,
  // the bundle, the environment and the workspace built from it.
  fs::path home = fs::temp_directory_path() / ("halvet-python-runtime-bench-" + std::to_string(::getpid()));
  ScopedEnv home_env{"HOME", home.string()};
  ScopedEnv dev_env{std::string(kDevSourceDirEnv), std::nullopt};
  fs::path resources = make_bundle(home / "resources", stand_in_text());
  fs::path env = home / "env";
  fs::path workspace = home / "project";
  // Empty means the fixture is complete. The first failing step fills it and leaves the
  // constructor, with the later steps not done.
  std::string error;

  RuntimeFixture() {
    auto python = install_managed_python(Result<fs::path>(resources), kManagedPythonVersion);
    if (!python) {
      error = python.error();
      return;
    }
    const fs::path wheels = home / "wheels";
    fs::create_directories(wheels);
    std::string lock;
    for (int i = 0; i < 50; ++i) {
      const std::string name = "dist" + std::to_string(i);
      const std::string info = name + "-1.0.dist-info";
      std::string metadata = "Metadata-Version: 2.1\nName: " + name + "\nVersion: 1.0\n";
      // The distributions form a chain: dist1 requires dist0, and so on up to dist49, which
      // requires dist48. That gives the check 49 requirements to resolve, all met because each one
      // is installed at 1.0.
      if (i > 0) metadata += "Requires-Dist: dist" + std::to_string(i - 1) + ">=1.0\n";
      // This is the smallest useful wheel: one module plus METADATA, WHEEL and RECORD. The RECORD
      // rows name each file and leave the hash and size columns blank.
      testing::write_zip(wheels / (name + "-1.0-py3-none-any.whl"),
                         {{name + ".py", "X = 1\n"},
                          {info + "/METADATA", metadata},
                          {info + "/WHEEL", "Wheel-Version: 1.0\nGenerator: bench\nRoot-Is-Purelib: true\nTag: py3-none-any\n"},
                          {info + "/RECORD", name + ".py,,\n" + info + "/METADATA,,\n" + info + "/WHEEL,,\n" + info +
                                                 "/RECORD,,\n"}});
      lock += name + "==1.0\n";
    }
    put(home / "lock.txt", lock);
    // Points the tool at the local wheel folder for the two commands below. The override ends with
    // the constructor, so the benchmarks do not inherit it.
    ScopedEnv index("UV_DEFAULT_INDEX", wheels.string());
    // The order matters: the first command creates the environment, and the second syncs the lock
    // file into that environment's own interpreter.
    for (std::vector<std::string> args : {std::vector<std::string>{"venv", "--python", python->python_path, env.string()},
                                          std::vector<std::string>{"pip", "sync", "--python", (env / "bin/python").string(),
                                                                   (home / "lock.txt").string()}}) {
      platform::SpawnOptions command;
      command.argv = {python->uv_path};
      command.argv.insert(command.argv.end(), args.begin(), args.end());
      (void)apply_uv_env(command, *runtime_cache_dir());
      auto ran = platform::run(command);
      // There are two ways to fail. If the process could not be run there is only the error, and
      // if it ran and exited badly its standard error text is the useful message.
      if (!ran || !ran->status.success()) {
        error = ran ? ran->stderr_text : ran.error();
        return;
      }
    }
    auto layout = workspace_runtime_layout(workspace);
    if (!layout) {
      error = layout.error();
      return;
    }
    // Records the environment as the workspace's active one. It is written last, so it is there
    // only when the environment was fully synced.
    nlohmann::json active = {{"workspace_id", layout->workspace_id}, {"workspace_path", layout->workspace_path.string()},
                             {"python_version", std::string(kManagedPythonVersion)}, {"revision", "bench"},
                             {"env_path", env.string()}, {"python_path", (env / "bin/python").string()},
                             {"synced_at", "2026-12-19T00:00:00+00:00"}};
    put(layout->active_path, active.dump(2));
  }
  ~RuntimeFixture() {
    // The error code overload keeps a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(home, ec);
  }
};

RuntimeFixture& fixture() {
  // A function-local static is built on the first call, so a filtered run that does not touch it
  // pays nothing, and its home is deleted at normal program exit.
  static RuntimeFixture f;
  return f;
}

void BM_BootstrapReady(benchmark::State& state) {
  auto& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  const Result<fs::path> resources(f.resources);
  for (auto _ : state) {
    auto status = ensure_runtime_bootstrap(resources);
    // A returned value is not enough: the status must say "ready", otherwise the loop would time
    // some other path.
    if (!status || status->status != "ready") return state.SkipWithError("bootstrap not ready");
  }
}
BENCHMARK(BM_BootstrapReady)->Unit(benchmark::kMillisecond);

void BM_BootstrapReady40MB(benchmark::State& state) {
  auto& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  std::string tool(40u << 20, '\0');
  // A fixed seed gives the same bytes, and so the same hash, on each run of the benchmark.
  std::mt19937 random(7);
  for (auto& c : tool) c = static_cast<char>(random());
  const Result<fs::path> resources(make_bundle(f.home / "resources-40mb", tool));
  // The first call puts the 40 MB tool in place outside the timed loop, which leaves the loop with
  // only the cost of finding it there.
  if (!ensure_runtime_bootstrap(resources)) return state.SkipWithError("first bootstrap failed");
  for (auto _ : state) {
    auto status = ensure_runtime_bootstrap(resources);
    if (!status || status->status != "ready") return state.SkipWithError("bootstrap not ready");
  }
  // Leave the stand-in installed for the benchmarks that run it.
  (void)ensure_runtime_bootstrap(Result<fs::path>(f.resources));
}
BENCHMARK(BM_BootstrapReady40MB)->Unit(benchmark::kMillisecond);

void BM_StandInPipCheck50Distributions(benchmark::State& state) {
  auto& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  (void)ensure_runtime_bootstrap(Result<fs::path>(f.resources));
  // Both paths are looked up once, after the bootstrap, so the loop times the check alone.
  const fs::path uv = *runtime_uv_path();
  const fs::path cache = *runtime_cache_dir();
  for (auto _ : state) {
    Status checked = run_uv_pip_check(uv, cache, f.workspace, f.env / "bin/python", "RUNTIME_UV_PIP_CHECK_FAILED");
    if (!checked) return state.SkipWithError(checked.error().c_str());
  }
}
BENCHMARK(BM_StandInPipCheck50Distributions)->Unit(benchmark::kMillisecond);

void BM_ProbeHealthyWorkspace(benchmark::State& state) {
  auto& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  (void)ensure_runtime_bootstrap(Result<fs::path>(f.resources));
  for (auto _ : state) {
    auto status = probe_runtime_status(f.workspace.string());
    // A successful probe can still report a broken environment, so the health flag is tested as
    // well. The message then comes from the probe's own error if it has one.
    if (!status || !status->workspace_env_healthy) {
      return state.SkipWithError(status ? status->workspace_env_error.value_or("unhealthy").c_str() : status.error().c_str());
    }
  }
}
BENCHMARK(BM_ProbeHealthyWorkspace)->Unit(benchmark::kMillisecond);

// The system Python runtime from the bundled assets, with the janitor kept out.
struct SystemRuntimeBench {
  ScopedEnv assets{std::string(kSystemPythonAssetRootEnv),
                   (fs::path(HALVET_SOURCE_DIR) / "resources/runtime-bootstrap/python").string()};
  // Touches the shared fixture, which builds it if needed. Its HOME override is therefore set up
  // before this struct's variables and outlives them.
  ScopedEnv cache{"XDG_CACHE_HOME", (fixture().home / "xdg-cache").string()};
  // Exchange installs a starter that does nothing and hands back the previous one. It is kept here
  // because the destructor must put it back for the rest of the process.
  std::function<void(std::string_view)> janitor = runtime_janitor_starter().exchange([](std::string_view) {});
  ~SystemRuntimeBench() { runtime_janitor_starter().set(std::move(janitor)); }
  void reset() const {
    std::error_code ec;
    // Deleting a folder that is not there is no error, so this also works before the first build.
    fs::remove_all(*system_python_dir(), ec);
  }
};

// A first build on a machine that has none: venv and sync from the baseline's lockfile.
void BM_SystemRuntimeFirstBuild(benchmark::State& state) {
  auto& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  SystemRuntimeBench bench;
  for (auto _ : state) {
    state.PauseTiming();
    // The old runtime is deleted with the clock stopped, so each of the three iterations is a real
    // first build and the deletion is not counted.
    bench.reset();
    state.ResumeTiming();
    auto runtime = ensure_base_runtime({}, Result<fs::path>(f.resources), f.workspace, "workspace_ensure_env");
    // "applied" is the status expected of a build, while the reuse benchmark expects "ready".
    // Checking it catches a pass that found an existing runtime and built nothing.
    if (!runtime || runtime->status != "applied") {
      return state.SkipWithError(runtime ? "not built" : runtime.error().c_str());
    }
  }
}
BENCHMARK(BM_SystemRuntimeFirstBuild)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same request again: exact reuse, one check process.
void BM_SystemRuntimeExactReuse(benchmark::State& state) {
  auto& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  SystemRuntimeBench bench;
  // The untimed call that follows makes sure a runtime exists, whether or not another benchmark
  // has run before this one.
  const Result<fs::path> resources(f.resources);
  (void)ensure_base_runtime({}, resources, f.workspace, "workspace_ensure_env");
  for (auto _ : state) {
    auto runtime = ensure_base_runtime({}, resources, f.workspace, "workspace_ensure_env");
    if (!runtime || runtime->status != "ready") return state.SkipWithError(runtime ? "not reused" : runtime.error().c_str());
  }
}
BENCHMARK(BM_SystemRuntimeExactReuse)->Unit(benchmark::kMillisecond);

// A workspace sync that adds 10 wheels from a local index: plan, compile, build, promote.
void BM_ApplyTenWheels(benchmark::State& state) {
  auto& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  SystemRuntimeBench bench;
  const fs::path wheels = f.home / "ten-wheels";
  fs::create_directories(wheels);
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i) {
    const std::string name = "wheel" + std::to_string(i);
    const std::string info = name + "-1.0.dist-info";
    testing::write_zip(wheels / (name + "-1.0-py3-none-any.whl"),
                       {{name + ".py", "X = 1\n"},
                        {info + "/METADATA", "Metadata-Version: 2.1\nName: " + name + "\nVersion: 1.0\n"},
                        {info + "/WHEEL", "Wheel-Version: 1.0\nGenerator: bench\nRoot-Is-Purelib: true\nTag: py3-none-any\n"},
                        {info + "/RECORD", name + ".py,,\n" + info + "/METADATA,,\n" + info + "/WHEEL,,\n" + info + "/RECORD,,\n"}});
    names.push_back(name);
  }
  // This override must last for the whole loop, since each sync reads the wheels through it.
  ScopedEnv index("UV_DEFAULT_INDEX", "file://" + wheels.string());
  const Result<fs::path> resources(f.resources);
  const fs::path workspace = f.home / "apply-workspace";
  for (auto _ : state) {
    state.PauseTiming();
    // Each pass starts from the same point: the system runtime and the workspace's state are
    // removed, then the base is built again, all unmeasured. Only the sync of the ten wheels is
    // timed, and it cannot reuse the result of the pass before.
    bench.reset();
    std::error_code ec;
    fs::remove_all(workspace_runtime_layout(workspace)->state_root, ec);
    (void)ensure_base_runtime({}, resources, workspace, "workspace_ensure_env");
    state.ResumeTiming();
    auto receipt = workspace_apply_sync(names, {}, resources, workspace.string(), kManagedPythonVersion);
    if (!receipt || receipt->status != "applied") {
      return state.SkipWithError(receipt ? "not applied" : receipt.error().c_str());
    }
  }
}
BENCHMARK(BM_ApplyTenWheels)->Unit(benchmark::kMillisecond)->Iterations(2);

// Normalizing a 200-entry dependency list: simple requirements with versions and extras,
// case twins that fold together, and lines kept whole (markers, references).
void BM_NormalizeDependencyList200(benchmark::State& state) {
  std::vector<std::string> entries;
  for (int i = 0; i < 200; ++i) {
    // Names repeat after 150 entries, but in another form, because 150 is not a multiple of 4.
    // Entry 0 is "Package_0>=1.0" and entry 150 is "Package_0; python_version<'3.12'".
    const std::string name = "Package_" + std::to_string(i % 150);
    switch (i % 4) {
      case 0: entries.push_back(name + ">=1." + std::to_string(i)); break;
      // The blanks on both sides are deliberate input, giving the normalizer something to trim.
      case 1: entries.push_back("  " + name + "[extra]  "); break;
      case 2: entries.push_back(name + "; python_version<'3.12'"); break;
      default: entries.push_back(name + " @ https://example.org/" + std::to_string(i) + ".whl"); break;
    }
  }
  for (auto _ : state) benchmark::DoNotOptimize(normalize_dependency_list({}, entries));
}
BENCHMARK(BM_NormalizeDependencyList200)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace halvet
