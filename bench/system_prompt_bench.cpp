// The system prompt of a turn: both variants for a full context (24 listed skills, five
// bindings, three MCP servers, working contexts, global rules, a language), as every turn
// builds them once; and the capability bindings over 200 tool definitions (search, fetch,
// web-search, broker and built-in tools mixed), as the turn setup binds them.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "capability/prompt.h"
#include "capability/system_prompt_contexts.h"
#include "mcp/capability_registry/capability_rows.h"

namespace {

using namespace halvet;

// Builds each input once before its timed loop, so a pass covers only the call under test. The
// first benchmark renders the Full and Minimal variants from one shared context, with the date and
// weekday passed as fixed strings so that a run on another day asks for the same text. The second
// generates tool definitions and passes them to capability_summary_rows. Both publish an output
// size as a counter, which shows when a change in time comes with a change in workload.
void BM_SystemPromptBothVariants(benchmark::State& state) {
  const SystemPromptContext context = halvet::testing::full_system_prompt_context();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string full = build_system_prompt(context, SystemPromptVariant::Full, "zh-CN", "2026-12-18", "Friday");
    const std::string minimal =
        build_system_prompt(context, SystemPromptVariant::Minimal, "zh-CN", "2026-12-18", "Friday");
    // Overwritten on each pass, not added up, so the counter is the size of one Full and Minimal
    // pair.
    bytes = full.size() + minimal.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["prompt_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SystemPromptBothVariants)->Unit(benchmark::kMicrosecond);

// The remainder of i by 5 picks the kind of tool and the remainder by 10 the server, so 200 tools
// give 40 of each kind. For example i = 7 gives mcp_server_7__web_search_7. Ending each name in i
// keeps the names distinct.
std::vector<ToolDefinition> bench_tool_definitions(int count) {
  const auto schema = [](std::initializer_list<const char*> keys) {
    nlohmann::json properties = nlohmann::json::object();
    for (const char* key : keys) properties[key] = {{"type", "string"}, {"description", "an argument"}};
    return nlohmann::json{{"type", "object"}, {"properties", properties}, {"required", nlohmann::json::array({"query"})}};
  };
  std::vector<ToolDefinition> tools;
  for (int i = 0; i < count; ++i) {
    const std::string server = "server_" + std::to_string(i % 10);
    const std::string n = std::to_string(i);
    switch (i % 5) {
      case 0:
        tools.push_back({"mcp_" + server + "__search_" + n, "Search patent records.",
                         schema({"query", "topK", "filters", "date_from"})});
        break;
      case 1:
        tools.push_back({"mcp_" + server + "__fetch_" + n, "Fetch documents by key.",
                         schema({"keys", "key_type", "include_images"})});
        break;
      case 2:
        tools.push_back({"mcp_" + server + "__web_search_" + n, "Search the web for current information.",
                         schema({"query", "include_domains", "topic"})});
        break;
      case 3:
        tools.push_back({"mcp_" + server + "__call_tool_" + n, "Execute a tool by name.",
                         schema({"tool_name", "arguments"})});
        break;
      default:
        // Remainder 4 lands here. These names carry no mcp_ prefix and no server, as in
        // local_tool_4.
        tools.push_back({"local_tool_" + n, "A built-in tool.", schema({"path", "content"})});
    }
  }
  return tools;
}

void BM_CapabilitySummaryRows200(benchmark::State& state) {
  const std::vector<ToolDefinition> tools = bench_tool_definitions(200);
  std::size_t rows = 0;
  for (auto _ : state) {
    // Only the count is kept, so building and freeing the rows are both part of the measured time.
    rows = capability_summary_rows(tools).size();
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_CapabilitySummaryRows200)->Unit(benchmark::kMicrosecond);

}  // namespace
