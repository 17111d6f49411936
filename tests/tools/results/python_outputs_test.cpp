/*
 * Checks how the JSON result of a Python run is reduced to counts, image references and an
 * inspection policy, and how the paths under result_files are gathered. The table test parses each
 * result text, passes it to summarize_python_outputs and compares the whole returned object, so a
 * surplus key fails as surely as a missing one. The cases share nothing but the expected default
 * policy.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "tools/results/python_outputs.h"

namespace halvet::summary {
namespace {

TEST(PythonOutputs, SummaryTable) {
  // Expected when image references exist and the result brings no policy object of its own; a
  // policy given as text, such as "manual", counts as none.
  const Json default_policy = {{"mode", "explicit_visual_inspection_only"},
                               {"preview_preferred", true},
                               {"follow_up",
                                "Show generated visuals inline by default. Reuse the same @image refs only when the "
                                "user explicitly asks for visual inspection."}};
  struct Case {
    const char* name;
    const char* result;
    Json expected;
  };
  // Paths are trimmed and counted once across both sources: a.csv, " a.csv " and b.png, then b.png
  // and c.csv, give 3. With 2 outputs and 3 image references the difference would be -1, so
  // non_image_outputs is left out.
  const std::vector<Case> cases = {
      {"total_outputs wins over paths", R"({"total_outputs": 3, "output_paths": ["a", "b", "c", "d", "e"]})",
       Json::parse(R"({"outputs": 3, "total_outputs": 3, "non_image_outputs": 3})")},
      {"distinct paths and result files",
       R"({"output_paths": ["a.csv", " a.csv ", "b.png"], "result_files": {"chart": "b.png", "table": "c.csv"},
           "non_image_kinds": ["table"]})",
       Json::parse(R"({"outputs": 3, "total_outputs": 3, "non_image_outputs": 3, "non_image_kinds": ["table"]})")},
      {"a single path string", R"({"output_paths": " only.csv "})",
       Json::parse(R"({"outputs": 1, "total_outputs": 1, "non_image_outputs": 1})")},
      {"nothing", "{}", Json::object()},
      {"more image refs than outputs", R"({"total_outputs": 2, "image_refs": ["@image:1", "@image:2", "@image:3"]})",
       Json{{"outputs", 2},
            {"total_outputs", 2},
            {"image_outputs", 3},
            {"generated_visuals", true},
            {"image_refs", {"@image:1", "@image:2", "@image:3"}},
            {"first_image_ref", "@image:1"},
            {"image_analysis_policy", default_policy}}},
      {"non-image kinds from result file keys",
       R"({"result_files": {"csv": "out/t.csv", "plot": "out/p.png", "note": "  "}})",
       Json::parse(R"({"outputs": 2, "total_outputs": 2, "non_image_outputs": 2, "non_image_kinds": ["csv"]})")},
      {"a string policy is ignored", R"({"image_refs": [7, "x"], "image_analysis_policy": "manual"})",
       Json{{"image_outputs", 2},
            {"generated_visuals", true},
            {"image_refs", {7, "x"}},
            {"first_image_ref", 7},
            {"image_analysis_policy", default_policy}}},
      {"an object policy is copied", R"({"image_analysis_policy": {"mode": "m"}, "image_outputs": 0,
                                         "non_image_outputs": 4})",
       Json::parse(R"({"non_image_outputs": 4, "image_analysis_policy": {"mode": "m"}})")},
  };
  for (const Case& c : cases) EXPECT_EQ(summarize_python_outputs(Json::parse(c.result)), c.expected) << c.name;
}

TEST(PythonOutputs, CollectResultFilesInKeyOrder) {
  // The blank " " and the number 4 are dropped, and "a" comes before "b" although the text lists
  // "b" first.
  EXPECT_EQ(collect_result_files(Json::parse(R"({"result_files": {"b": " y ", "a": "x", "c": " ", "d": 4}})")),
            (std::vector<std::string>{"x", "y"}));
  // An array has no keys to walk, so it yields nothing instead of being read as a list of paths.
  EXPECT_TRUE(collect_result_files(Json::parse(R"({"result_files": ["x"]})")).empty());
}

}  // namespace
}  // namespace halvet::summary
