// One stdio probe (start, initialize, every page of tools/list, close) of the C++ fixture
// server and of the reference server-everything (tests/mcp/node_modules, npm ci).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include "mcp/mcp_servers/mcp_probe.h"
#include "support/scoped_env.h"

namespace {

namespace fs = std::filesystem;

// A private HOME for the probe's log lines and runtime folders.
struct StdioProbeHome {
  // The random suffix gives each instance its own folder. This member comes first because the next
  // one's initialiser uses it, and members are initialised in declaration order.
  fs::path path = fs::temp_directory_path() / ("halvet-mcp-bench-" + std::to_string(std::random_device{}()));
  // The comma expression creates the folder before its path becomes HOME, so HOME does not name a
  // missing folder.
  halvet::ScopedEnv home{"HOME", (fs::create_directories(path), path.string())};
  halvet::ScopedEnv profile{"HALVET_LOG_PROFILE", "release"};
  ~StdioProbeHome() {
    std::error_code ec;
    // The error_code overload reports a failed removal instead of throwing, which in a destructor
    // would end the process. The body runs before the ScopedEnv members are destroyed.
    fs::remove_all(path, ec);
  }
};

// The home is set up before the loop and shared by all its probes, so its creation and removal are
// not timed.
void probe_loop(benchmark::State& state, const halvet::McpTransportConfig& transport) {
  StdioProbeHome home;
  for (auto _ : state) {
    auto snapshots = halvet::probe_server_tools("bench", transport, nullptr);
    if (!snapshots) {
      state.SkipWithError(snapshots.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(snapshots->size());
  }
}

void BM_StdioProbeFixture(benchmark::State& state) {
  // The link resolves to the running binary, so the fixture is looked up beside it whatever the
  // working directory is.
  const fs::path fixture = fs::read_symlink("/proc/self/exe").parent_path() / "mcp_stdio_fixture";
  if (!fs::exists(fixture)) {
    state.SkipWithError("mcp_stdio_fixture not built (tests off)");
    return;
  }
  halvet::McpTransportConfig::Stdio stdio;
  stdio.command = fixture.string();
  // Twenty tools at ten a page make the probe follow the paging of tools/list beyond its first
  // reply.
  stdio.args = {"--tools", "20", "--page-size", "10"};
  probe_loop(state, halvet::McpTransportConfig{stdio});
}
BENCHMARK(BM_StdioProbeFixture)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_StdioProbeServerEverything(benchmark::State& state) {
  const fs::path bin = fs::path(HALVET_SOURCE_DIR) / "tests/mcp/node_modules/.bin/mcp-server-everything";
  if (!fs::exists(bin)) {
    state.SkipWithError("tests/mcp/node_modules missing: run scripts/install-deps.sh");
    return;
  }
  halvet::McpTransportConfig::Stdio stdio;
  stdio.command = bin.string();
  stdio.args = {"stdio"};
  probe_loop(state, halvet::McpTransportConfig{stdio});
}
// The fixed count bounds the run, as each iteration starts and closes a whole server.
BENCHMARK(BM_StdioProbeServerEverything)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
