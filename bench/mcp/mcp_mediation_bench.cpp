// The checks around one MCP tool call, without a server.
//
//   BM_ValidateMcpArguments: validate_mcp_arguments on a nested schema of 60 leaf properties
//     (ten at the top, ten objects of five) with valid arguments, some written as text that
//     the normalisation turns into numbers and booleans; the fingerprint is part of each call.
//   BM_FinishSearchResult: finish_mcp_tool_result on a document search result of 1,000 rows,
//     the search persistence at its default: a replay folder written into a temporary session
//     folder on each call.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tools/mcp/mcp_mediation.h"
#include "tools/mcp/mcp_result_handling.h"

namespace {

using namespace halvet;

// The remainder of the index picks one of five constraint kinds, and leaf_value switches on the
// same remainder, so a schema and a value built from one index fit each other. A case changed here
// needs the matching change there, or validation may return an error and end the benchmark.
Json leaf_schema(int i) {
  switch (i % 5) {
    case 0: return {{"type", "string"}, {"minLength", 1}, {"maxLength", 200}};
    // The largest index passed in is 13 (group 9, field 4), so the integers stay far below this
    // bound: index 11 gives "33".
    case 1: return {{"type", "integer"}, {"minimum", 0}, {"maximum", 1000}};
    case 2: return {{"type", "number"}, {"exclusiveMaximum", 1e6}};
    case 3: return {{"type", "boolean"}};
    default: return {{"type", "string"}, {"enum", {"alpha", "beta", "gamma"}}};
  }
}

Json leaf_value(int i) {
  switch (i % 5) {
    case 0: return "text " + std::to_string(i);
    case 1: return std::to_string(i * 3);  // written as text: normalised to an integer
    case 2: return 2.5 * i;
    // Indices 3 and 13 give "False" and index 8 gives "true", so both truth values and both
    // spellings occur in the arguments.
    case 3: return i % 2 == 0 ? "true" : "False";  // text: normalised to a boolean
    default: return "beta";
  }
}

// Builds the schema whose property names and index arithmetic nested_arguments repeats; the two
// loops have to change together.
McpTurnTool nested_tool() {
  Json properties = Json::object();
  for (int i = 0; i < 10; ++i) properties["top_" + std::to_string(i)] = leaf_schema(i);
  for (int o = 0; o < 10; ++o) {
    Json inner = Json::object();
    // Adding the group number rotates the kinds: field_0 is a string in group_0 but an integer in
    // group_1. Five consecutive indices still cover each kind once per group.
    for (int i = 0; i < 5; ++i) inner["field_" + std::to_string(i)] = leaf_schema(o + i);
    // With additionalProperties false, a field that nested_arguments adds to a group without a
    // schema here would make the arguments invalid.
    properties["group_" + std::to_string(o)] = {{"type", "object"},
                                                {"properties", std::move(inner)},
                                                {"required", {"field_0"}},
                                                {"additionalProperties", false}};
  }
  McpTurnTool tool;
  tool.server_name = "bench";
  tool.original_name = "nested";
  tool.input_schema = Json{{"type", "object"}, {"properties", std::move(properties)}, {"required", {"top_0"}}};
  tool.role = McpToolRole::Unknown;
  return tool;
}

// In each run of five indices two values are numbers or booleans written as text, so 4 of the
// top-level leaves and 20 of the grouped ones, 24 of 60, need normalising.
Json nested_arguments() {
  Json arguments = Json::object();
  for (int i = 0; i < 10; ++i) arguments["top_" + std::to_string(i)] = leaf_value(i);
  for (int o = 0; o < 10; ++o) {
    Json inner = Json::object();
    for (int i = 0; i < 5; ++i) inner["field_" + std::to_string(i)] = leaf_value(o + i);
    arguments["group_" + std::to_string(o)] = std::move(inner);
  }
  return arguments;
}

// The tool and the arguments are built once, outside the timed loop. The arguments are const, so
// each iteration starts again from the text forms and repeats the whole normalisation.
void BM_ValidateMcpArguments(benchmark::State& state) {
  const McpTurnTool tool = nested_tool();
  const Json arguments = nested_arguments();
  for (auto _ : state) {
    auto checked = validate_mcp_arguments(tool, "mcp_bench__nested", arguments);
    // An error must end the run, since the time of a rejected call would say nothing about the
    // valid path.
    if (!checked) {
      state.SkipWithError(checked.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(checked);
  }
}
BENCHMARK(BM_ValidateMcpArguments)->Unit(benchmark::kMicrosecond);

void BM_FinishSearchResult(benchmark::State& state) {
  McpTurnTool tool;
  tool.server_name = "bench";
  tool.original_name = "search";
  tool.input_schema = Json::parse(R"({"type":"object","properties":{"query":{"type":"string"},
                                      "topk":{"type":"integer","maximum":1000},"sources":{"type":"array"}}})");
  Json rows = Json::array();
  for (int i = 0; i < 1000; ++i) {
    // The counter gives each row its own number, US1000000 to US1000999, so no two rows are
    // identical.
    rows.push_back({{"patent_number", "US" + std::to_string(1000000 + i)},
                    {"title", "Widget number " + std::to_string(i)},
                    {"source", "patent"},
                    {"assignees", {"Acme Corp"}},
                    {"ipc", {"G06F 16/00"}},
                    {"publication_date", "2020-01-01"},
                    {"abstract", std::string(300, 'a')}});
  }
  // The stated total of 5,000 differs from the 1,000 rows on purpose of the check in the loop,
  // which expects total_found to be the row count.
  const Json result = {{"structuredContent", {{"results", std::move(rows)}, {"total", 5000}}}};
  const Json sent = {{"query", "widgets"}, {"topk", 1000}, {"sources", {"patent"}}};
  LiveSessionRuntime runtime;
  // The process id keeps the folders of two benchmark processes running at once apart.
  runtime.folder = std::filesystem::temp_directory_path() / ("halvet-bench-mcp-search-" + std::to_string(::getpid()));
  std::filesystem::create_directories(runtime.folder);
  for (auto _ : state) {
    // The result is handed over as an rvalue, so each iteration needs a fresh copy; the pause
    // keeps the copying of 1,000 rows out of the measured time.
    state.PauseTiming();
    Json copy = result;
    state.ResumeTiming();
    // The context is given the addresses of runtime, tool and sent, so these live outside the loop
    // and outlast each call.
    McpCallResultContext context{&runtime, &tool, "call_1", "mcp_bench__search", &sent, sent,
                                 std::string("0123456789abcdef")};
    auto finished = finish_mcp_tool_result(context, std::move(copy));
    // A missing total_found reads as 0 and fails the comparison, so an object of another shape
    // stops the run just as an error does.
    if (!finished || finished->value("total_found", 0) != 1000) {
      state.SkipWithError("the search result object was not built");
      // The early return skips the removal after the loop, so the folder has to go here as well.
      std::filesystem::remove_all(runtime.folder);
      return;
    }
    benchmark::DoNotOptimize(finished);
  }
  std::filesystem::remove_all(runtime.folder);
}
BENCHMARK(BM_FinishSearchResult)->Unit(benchmark::kMillisecond);

}  // namespace
