// The tool list of a turn: building and writing out the fourteen built-in definitions,
// and one assembly over 20 custom tool folders (each TOOL.md read and its YAML schema
// converted) and an MCP registry of 200 tools of enabled servers (the file read and
// parsed, each schema's image input rewritten), as every turn does before its first model
// call.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "infra/environment.h"
#include "mcp/mcp_servers/mcp_state_store.h"
#include "support/scoped_env.h"
#include "tools/catalogue/tool_catalogue.h"
#include "tools/dispatch/tool_manager.h"

namespace {

namespace fs = std::filesystem;
using namespace halvet;

constexpr int kCustomTools = 20;
constexpr int kMcpServers = 10;
constexpr int kMcpToolsPerServer = 20;

void BM_BuildAndWriteCatalogue(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const ToolDefinition& tool : build_tool_catalogue()) bytes += tool_definition_json_text(tool).size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BuildAndWriteCatalogue)->Unit(benchmark::kMicrosecond);

// A private HOME (the registry path and the log live there) with 20 tool folders in the
// per-user tools folder and a registry of 10 enabled servers with 20 tools each (plus one
// disabled server), made once and removed at exit.
struct Folders {
  fs::path home;
  std::unique_ptr<ScopedEnv> home_env;
  std::unique_ptr<ToolManager> manager;

  Folders() {
    home = fs::temp_directory_path() / ("halvet-bench-tools-" + std::to_string(::getpid()));
    home_env = std::make_unique<ScopedEnv>("HOME", home.string());
    manager = std::make_unique<ToolManager>(ToolFolders{home / "data", home / "resources"});
    for (int n = 0; n < kCustomTools; ++n) {
      const fs::path folder = home / "data" / "tools" / ("tool_" + std::to_string(n));
      fs::create_directories(folder);
      std::ofstream(folder / "TOOL.md")
          << "---\nname: custom_tool_" << n << "\ndescription: A custom tool number " << n
          << " that looks something up.\ninput_schema:\n  type: object\n  additionalProperties: false\n"
             "  properties:\n    query: {type: string, description: What to look up}\n"
             "    limit: {type: integer, minimum: 1, maximum: 50}\n    mode: {type: string, enum: [fast, full]}\n"
             "  required: [query]\n---\n\n# Custom tool\n\nBody text that the loader skips.\n";
    }
    McpServersStateStore registry;
    for (int s = 0; s <= kMcpServers; ++s) {
      McpServerEntry server;
      server.name = "server" + std::to_string(s);
      server.enabled = s < kMcpServers;  // the last one is disabled
      server.transport.value = McpTransportConfig::StreamableHttp{"https://mcp.example/" + server.name, {}, {}, {}};
      for (int t = 0; t < kMcpToolsPerServer; ++t) {
        const std::string tool = "tool_" + std::to_string(t);
        Json schema = {{"type", "object"},
                       {"properties",
                        {{"query", {{"type", "string"}, {"description", "What to look up"}}},
                         {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 100}}}}},
                       {"required", {"query"}}};
        if (t % 5 == 0) schema["properties"]["target_image_base64"] = {{"type", "string"}};
        server.tool_snapshots.push_back(McpToolSnapshot{"mcp_" + server.name + "__" + tool, tool,
                                                        "Looks something up on " + server.name, std::move(schema),
                                                        McpToolRole::Discovery});
      }
      registry.servers[server.name] = std::move(server);
    }
    if (!manager->mcp_state_file || !save_mcp_state(*manager->mcp_state_file, std::move(registry))) {
      std::fprintf(stderr, "could not write the MCP registry\n");
      std::abort();
    }
  }
  ~Folders() {
    std::error_code ec;
    fs::remove_all(home, ec);
  }
};

void BM_AssembleWithCustomToolFoldersAndMcpTools(benchmark::State& state) {
  static Folders folders;
  std::size_t count = 0;
  for (auto _ : state) {
    count = assemble_tool_definitions(*folders.manager).size();
    benchmark::DoNotOptimize(count);
  }
  state.counters["tools"] = static_cast<double>(count);
}
BENCHMARK(BM_AssembleWithCustomToolFoldersAndMcpTools)->Unit(benchmark::kMillisecond);

}  // namespace
