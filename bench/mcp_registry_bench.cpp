// The MCP registry reads every turn makes: the turn's tool table (collect_turn_mcp_tools)
// and the catalogue's tools (collect_enabled_tool_snapshots) over 50 enabled servers with
// 50 tools each. "Warm" reads an unchanged servers.json (only its stamp is checked);
// "Cold" alternates between two registries, so every read parses its file.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "mcp/mcp_servers/mcp_registry.h"
#include "mcp/mcp_servers/mcp_state_store.h"
#include "support/scoped_env.h"

namespace {

namespace fs = std::filesystem;
using namespace halvet;

constexpr int kBenchMcpServers = 50;
constexpr int kBenchMcpToolsPerServer = 50;

// A tool schema of the usual size: five typed properties, two required.
Json bench_tool_schema(int tool) {
  Json properties = Json::object();
  for (const char* name : {"query", "limit", "offset", "filters", "format"}) {
    properties[name] = Json{{"type", "string"}, {"description", std::string("The ") + name + " of the request."}};
  }
  if (tool % 10 == 0) properties["target_image_base64"] = Json{{"type", "string"}};
  return Json{{"type", "object"}, {"properties", properties}, {"required", Json::array({"query", "limit"})}};
}

McpServersStateStore bench_registry(const std::string& variant) {
  McpServersStateStore store;
  for (int s = 0; s < kBenchMcpServers; ++s) {
    McpServerEntry entry;
    entry.name = "server" + std::to_string(s) + variant;
    entry.enabled = true;
    entry.transport.value = McpTransportConfig::StreamableHttp{"https://" + entry.name + ".test/mcp"};
    entry.installed_at = entry.updated_at = "2026-07-01T12:00:00+00:00";
    for (int t = 0; t < kBenchMcpToolsPerServer; ++t) {
      const std::string tool = "search_tool_" + std::to_string(t);
      entry.tool_snapshots.push_back(McpToolSnapshot{"mcp_" + entry.name + "__" + tool, tool,
                                                     "Searches the records of kind " + std::to_string(t) + ".",
                                                     bench_tool_schema(t), McpToolRole::Discovery});
    }
    store.servers[entry.name] = std::move(entry);
  }
  return store;
}

// A private HOME with two registries, made once and removed at exit.
struct BenchRegistries {
  fs::path home;
  std::unique_ptr<ScopedEnv> home_env;
  fs::path first, second;

  BenchRegistries() {
    home = fs::temp_directory_path() / ("halvet-bench-mcp-" + std::to_string(::getpid()));
    home_env = std::make_unique<ScopedEnv>("HOME", home.string());
    first = home / "a" / "servers.json";
    second = home / "b" / "servers.json";
    if (!save_mcp_state(first, bench_registry("")) || !save_mcp_state(second, bench_registry("b"))) std::abort();
    // A registry read at a turn was written seconds before at the least: let the files'
    // stamps settle, as the reader's stamp check requires before it skips reading them.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  }
  ~BenchRegistries() {
    home_env.reset();
    std::error_code ec;
    fs::remove_all(home, ec);
  }
};

BenchRegistries& bench_registries() {
  static BenchRegistries registries;
  return registries;
}

template <class Collect>
void run_collect(benchmark::State& state, bool cold, Collect collect) {
  BenchRegistries& r = bench_registries();
  std::size_t items = 0;
  bool flip = false;
  for (auto _ : state) {
    const fs::path& path = cold && flip ? r.second : r.first;
    flip = !flip;
    auto result = collect(path);
    items = result.size();
    benchmark::DoNotOptimize(result);
  }
  if (items != static_cast<std::size_t>(kBenchMcpServers * kBenchMcpToolsPerServer)) {
    state.SkipWithError("registry read lost tools");
  }
  state.counters["tools"] = static_cast<double>(items);
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(r.first));
}

void BM_CollectTurnMcpToolsWarm(benchmark::State& state) {
  run_collect(state, false, [](const fs::path& p) { return collect_turn_mcp_tools(p); });
}
void BM_CollectTurnMcpToolsCold(benchmark::State& state) {
  run_collect(state, true, [](const fs::path& p) { return collect_turn_mcp_tools(p); });
}
void BM_CollectEnabledToolSnapshotsWarm(benchmark::State& state) {
  run_collect(state, false, [](const fs::path& p) { return collect_enabled_tool_snapshots(p); });
}
void BM_CollectEnabledToolSnapshotsCold(benchmark::State& state) {
  run_collect(state, true, [](const fs::path& p) { return collect_enabled_tool_snapshots(p); });
}
BENCHMARK(BM_CollectTurnMcpToolsWarm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CollectTurnMcpToolsCold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CollectEnabledToolSnapshotsWarm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CollectEnabledToolSnapshotsCold)->Unit(benchmark::kMillisecond);

}  // namespace
