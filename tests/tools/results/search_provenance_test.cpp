#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "tools/results/search_provenance.h"

namespace halvet::summary {
namespace {

std::optional<Json> guidance_of(std::string_view tool, const char* arguments, const char* result) {
  if (arguments == nullptr) return build_search_provenance_guidance(tool, nullptr, Json::parse(result));
  const Json args = Json::parse(arguments);
  return build_search_provenance_guidance(tool, &args, Json::parse(result));
}

// A patent search payload as a document search returns it: rows with document keys.
constexpr const char* kSearchResult = R"({
  "results": [{"patent_number": "US1", "title": "Cell"}, {"patent_number": "US2", "title": "Anode"}],
  "returned_count": 2, "matched_total": "41",
  "result_files": {"results_ndjson": " /s/results.ndjson ", "search_trace_json": "  "}})";

TEST(SearchProvenance, CountsTable) {
  struct Case {
    const char* name;
    const char* result;
    const char* expected;  // null: nothing to say
  };
  const Case cases[] = {
      {"empty non-search result", R"({"ok": true})", nullptr},
      {"not an object", R"("done")", nullptr},
      {"existing counts replaced, other keys kept",
       R"({"result_summary": {"returned_count": 99, "total_count": 7, "note": "n"}, "returned": " +3 ",
           "success_count": 18446744073709551615, "failed": "5"})",
       R"({"note": "n", "returned_count": 3, "total_count": 18446744073709551615,
           "success_count": 18446744073709551615, "failed_count": 5})"},
      {"a found total of 0 is written; fallbacks for returned",
       R"({"data": {"total_hits": 0, "total": "12", "docs": [1, 2]}, "success_count": 4, "failed_count": 1,
           "results": {"x": 1}, "items": "no", "downloaded": "-1"})",
       R"({"returned_count": 4, "total_count": 0, "success_count": 4, "failed_count": 1, "total_hits": 0,
           "total": 12, "row_count": 2})"},
      {"payload array length; sum zero not written", R"({"result_summary": "text", "rows": []})",
       R"({"row_count": 0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Json> got = guidance_of("other", nullptr, c.result);
    if (c.expected == nullptr) {
      EXPECT_FALSE(got.has_value()) << got->dump();
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, Json::parse(c.expected));
    }
  }
  // A bare array result counts its elements.
  EXPECT_EQ(guidance_of("other", nullptr, "[1, 2, 3]"), Json::parse(R"({"returned_count": 3})"));
}

TEST(SearchProvenance, GuidanceOnlyForSearchData) {
  std::optional<Json> got = guidance_of("mcp_patents__search", R"({"query": "  solid electrolyte "})", kSearchResult);
  ASSERT_TRUE(got.has_value());
  const Json& g = (*got)["computation_data_source_guidance"];
  EXPECT_EQ(g, Json::parse(R"({
      "preferred_source": "results.ndjson", "source_files": ["results.ndjson"],
      "python_handoff": "For charts, tables, distributions, and statistics, pass the returned structured file handle or exact_read_plan as a read path argument to python.run.",
      "avoid": "Do not copy prompt search rows into hand-written hardcoded arrays.",
      "matched_total_scope": "`matched_total` is the current query/filter matched count; do not label it as an unrestricted portfolio total unless the query itself defines that scope.",
      "returned_rows_scope": "Charts computed from results.ndjson use returned/topk sample rows unless search_trace.json or a later exact read proves full-corpus coverage.",
      "sample_scope": "If computation uses only returned rows instead of a documented full corpus, label the scope as topk/sample."})"));
  EXPECT_EQ((*got)["query"], "solid electrolyte");
  EXPECT_EQ((*got)["matched_total"], 41);
  EXPECT_EQ((*got)["total_count"], 41);
  EXPECT_EQ((*got)["row_count"], 2);
  // Search data never gets the semantic preview of an MCP result.
  EXPECT_FALSE(got->contains("semantic_preview"));

  // Only the trace file: it becomes the preferred source.
  got = guidance_of("other", nullptr,
                    R"({"results": [{"patent_number": "US1", "title": "t"}], "returned_count": 1,
                        "result_files": {"search_trace_json": "/s/search_trace.json"}})");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["computation_data_source_guidance"]["preferred_source"], "search_trace.json");
  EXPECT_EQ((*got)["computation_data_source_guidance"]["source_files"], Json::parse(R"(["search_trace.json"])"));

  // The same result files on a result that is not search data give no guidance.
  got = guidance_of("other", nullptr, R"({"result_files": {"results_ndjson": "/s/results.ndjson"}, "count": 1})");
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->contains("computation_data_source_guidance"));

  // An existing guidance and query stay.
  got = guidance_of("other", R"({"query": "new"})",
                    R"({"results": [{"patent_number": "US1", "title": "t"}], "returned_count": 1,
                        "result_files": {"results_ndjson": "r"},
                        "result_summary": {"computation_data_source_guidance": "mine", "query": "old"}})");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["computation_data_source_guidance"], "mine");
  EXPECT_EQ((*got)["query"], "old");
}

TEST(SearchProvenance, ToolSectionKeepsExistingKeys) {
  // A python run: the outputs section is merged, but the summary's own keys win.
  std::optional<Json> got =
      guidance_of("PYTHON", R"({"action": "run"})",
                  R"({"result_summary": {"total_outputs": 9}, "output_paths": ["/o/a.png"]})");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["total_outputs"], 9);
  EXPECT_EQ((*got)["outputs"], 1);

  // " python " is not the python branch (no trimming), and "Fetch" is not the fetch branch.
  EXPECT_FALSE(guidance_of(" python ", nullptr, R"({"output_paths": ["/o/a.png"]})").has_value());
  EXPECT_FALSE(guidance_of("Fetch", nullptr, R"({"markdown": "# t"})").has_value());
  EXPECT_EQ(guidance_of("python", nullptr, R"({"output_paths": ["/o/a.png"]})").value_or(Json())["total_outputs"],
            1);
  // The fetch names are trimmed but compared with case.
  for (const char* name : {"fetch", " web_fetch "}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(guidance_of(name, nullptr, R"({"markdown": "# t", "saved_to": " /d/a.md "})"),
              Json::parse(R"({"file_path": "/d/a.md", "path_handles_count": 0})"));
  }
}

TEST(SearchProvenance, QueryAndLineage) {
  std::optional<Json> got = guidance_of(
      "other", R"({"query": "   ", "source_artifact_refs": "art_1, null ,art_2,none"})", R"({"ok": true})");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, Json::parse(R"({"source_artifact_refs": ["art_1", "art_2"]})"));

  got = guidance_of("tool_result_read", R"({"artifact_ref": " art_9 "})", R"({"ok": true})");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, Json::parse(R"({"source_artifact_refs": ["art_9"], "lineage_confidence": "inferred_from_read"})"));

  got = guidance_of("files", R"({"action": "materialize", "artifact_ref": "art_3"})", R"({"ok": true})");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["source_artifact_refs"], Json::parse(R"(["art_3"])"));
  EXPECT_EQ((*got)["lineage_confidence"], "inferred_from_materialize");
}

TEST(SearchProvenance, ProvenanceOfGeneratedOutputs) {
  std::optional<Json> got = guidance_of("exec", R"({"action": "run", "command": " python plot.py "})",
                                        R"({"result_summary": {"output_paths": ["/o/chart.png"]}})");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["provenance"], Json::parse(R"({"generated_by": "exec.run", "data_binding": "undeclared",
      "direct_inputs": {"command": "python plot.py"}, "limitations": ["no_declared_structured_input"]})"));

  got = guidance_of("files", R"j({"action": "write", "path_ref": "chart.py",
                                 "content": "import matplotlib.pyplot as plt\nxs = [1, 2]\nplt.plot(xs)"})j",
                    R"({"ok": true})");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["provenance"], Json::parse(R"({"generated_by": "files.write", "data_binding": "script_literal",
      "direct_inputs": {"path_ref": "chart.py", "input_kind": "inline_content"},
      "limitations": ["no_declared_structured_input", "script_contains_literal_chart_data"]})"));

  got = guidance_of("python", R"({"action": "run", "script_ref": "s.py", "input_artifact_refs": ["art_1"]})",
                    R"({"result_summary": {"total_outputs": 1}})");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["provenance"]["generated_by"], "python.run");
  EXPECT_EQ((*got)["provenance"]["upstream_sources"], Json::parse(R"({"input_artifact_refs": ["art_1"]})"));
  EXPECT_FALSE((*got)["provenance"].contains("data_binding"));

  // An existing provenance is kept whole.
  got = guidance_of("exec", R"({"action": "run", "command": "x"})",
                    R"({"result_summary": {"output_paths": ["/o/a"], "provenance": {"mine": 1}}})");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["provenance"], Json::parse(R"({"mine": 1})"));
}

}  // namespace
}  // namespace halvet::summary
