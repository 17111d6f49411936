/*
 * Pins the provenance record built for exec, files and python calls from the tool name, the
 * arguments, the result and the finished summary. Each table row expects either a complete record
 * or an empty object, which means that the call does not qualify. The helper test covers the
 * trimming, path and script-content checks separately. Together they fix when outputs count as
 * undeclared and when a script is reported to hold its own data.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "tools/results/provenance.h"

namespace halvet::summary {
namespace {

Json prov_json(const char* text) { return Json::parse(text); }

// Combines a plotting call with a list written out in the code. Both parts are needed for the
// script_literal binding, as the rows with only one of the conditions met show.
const char* const kChartScript = "import matplotlib.pyplot as plt\nx = [1, 2]\nplt.bar(x, x)\n";

TEST(Provenance, BuildProvenanceTable) {
  struct Case {
    const char* name;
    const char* tool;
    Json arguments;
    const char* result;
    const char* summary;
    // An empty object stands for no record; a partial one is never expected for a call that fails
    // a condition.
    const char* expected;
  };
  // Output counting has an order: a numeric total_outputs of 0 settles the matter even if outputs
  // is 4, but the text "4" is no count, so the output path decides. Lineage is judged by presence,
  // so derived_from_refs [1] prevents "undeclared" although the number is not copied to
  // upstream_sources. For a files write, declared refs are copied but do not lift the limitations.
  // A python run with 0 outputs still qualifies through its image refs.
  const std::vector<Case> cases = {
      {"exec RUN with outputs and no lineage", "exec", prov_json(R"({"action": "RUN", "command": " python x.py "})"),
       "{}", R"({"outputs": 2})",
       R"({"generated_by": "exec.run", "direct_inputs": {"command": "python x.py"}, "data_binding": "undeclared",
           "limitations": ["no_declared_structured_input"]})"},
      {"exec total_outputs 0 is not overruled by outputs", "exec", prov_json(R"({"action": "run"})"), "{}",
       R"({"total_outputs": 0, "outputs": 4})", "{}"},
      {"exec output paths count when total_outputs is text", "exec", prov_json(R"({"action": "run"})"), "{}",
       R"({"total_outputs": "4", "output_paths": [" out.csv "]})",
       R"({"generated_by": "exec.run", "data_binding": "undeclared", "limitations": ["no_declared_structured_input"]})"},
      {"exec with declared source", "Exec", prov_json(R"({"action": "run"})"), "{}",
       R"({"outputs": 1, "source_artifact_refs": [" art_1 ", ""]})",
       R"({"generated_by": "exec.run", "upstream_sources": {"source_artifact_refs": ["art_1"]}})"},
      {"numeric lineage counts as declared but is not copied", "exec", prov_json(R"({"action": "run"})"), "{}",
       R"({"outputs": 1, "derived_from_refs": [1]})", R"({"generated_by": "exec.run"})"},
      {"action from the result when the arguments' is blank", "exec", prov_json(R"({"action": " "})"),
       R"({"action": "run"})", R"({"outputs": 1, "input_artifact_refs": ["a"]})",
       R"({"generated_by": "exec.run", "upstream_sources": {"input_artifact_refs": ["a"]}})"},
      {"no action, no record", "exec", prov_json("{}"), "{}", R"({"outputs": 1})", "{}"},
      {"files write of a chart script with literal data", "files",
       Json{{"action", "write"}, {"path_ref", "charts/Plot.PY "}, {"content", kChartScript}}, "{}",
       R"({"source_artifact_refs": ["ignored_for_lineage_check"]})",
       R"({"generated_by": "files.write", "data_binding": "script_literal",
           "direct_inputs": {"path_ref": "charts/Plot.PY", "input_kind": "inline_content"},
           "upstream_sources": {"source_artifact_refs": ["ignored_for_lineage_check"]},
           "limitations": ["no_declared_structured_input", "script_contains_literal_chart_data"]})"},
      {"files write path from the result's display_ref", "files",
       Json{{"action", "write"}, {"content", "import seaborn\ndata=[3]\n"}}, R"({"display_ref": "@session/p.py"})",
       "{}",
       R"({"generated_by": "files.write", "data_binding": "script_literal",
           "direct_inputs": {"path_ref": "@session/p.py", "input_kind": "inline_content"},
           "limitations": ["no_declared_structured_input", "script_contains_literal_chart_data"]})"},
      {"plotting without literal data", "files",
       Json{{"action", "write"}, {"path_ref", "plot.py"}, {"content", "plt.bar(xs, ys)\n"}}, "{}", "{}", "{}"},
      {"literal chart data in a text file", "files",
       Json{{"action", "write"}, {"path_ref", "plot.txt"}, {"content", kChartScript}}, "{}", "{}", "{}"},
      {"python run with only image refs", "python",
       prov_json(R"({"action": "run", "script_ref": " s.py ", "output_dir_ref": "@session/out"})"), "{}",
       R"({"total_outputs": 0, "image_refs": [" @image:1 ", " "], "first_image_ref": "@image:1"})",
       R"({"generated_by": "python.run", "data_binding": "undeclared",
           "direct_inputs": {"script_ref": "s.py", "output_dir_ref": "@session/out"},
           "generated_refs": {"first_image_ref": "@image:1", "image_refs": ["@image:1"]},
           "limitations": ["no_declared_structured_input"]})"},
      {"python script_ref from the result", "python", prov_json(R"({"action": "run"})"),
       R"({"script_ref": "r.py"})", R"({"total_outputs": 2, "derived_from_refs": ["d"]})",
       R"({"generated_by": "python.run", "direct_inputs": {"script_ref": "r.py"},
           "upstream_sources": {"derived_from_refs": ["d"]}})"},
      {"python run without outputs or images", "python", prov_json(R"({"action": "run"})"), "{}",
       R"({"total_outputs": 0})", "{}"},
      {"a longer name does not match", "python3", prov_json(R"({"action": "run"})"), "{}", R"({"total_outputs": 1})",
       "{}"},
  };
  for (const Case& c : cases) {
    // The arguments are passed by address because they are optional; the call after the loop
    // covers the null case.
    EXPECT_EQ(build_provenance(c.tool, &c.arguments, prov_json(c.result), prov_json(c.summary)),
              prov_json(c.expected))
        << c.name;
  }
  // Without arguments the action is taken from the result, and as there is no command to report,
  // direct_inputs is left out altogether.
  EXPECT_EQ(build_provenance("exec", nullptr, prov_json(R"({"action": "run"})"), prov_json(R"({"outputs": 1})")),
            prov_json(R"({"generated_by": "exec.run", "data_binding": "undeclared",
                          "limitations": ["no_declared_structured_input"]})"));
}

TEST(Provenance, SmallHelpers) {
  std::vector<std::string> list = {"a"};
  // The text is trimmed before the duplicate check, so " a " matches the a already in the list.
  push_unique_trimmed(list, " a ");
  push_unique_trimmed(list, "  ");
  // The word null is ordinary text to this helper and is kept, so filtering such words is not its
  // task.
  push_unique_trimmed(list, " null ");
  EXPECT_EQ(list, (std::vector<std::string>{"a", "null"}));

  const Json object = prov_json(R"({"k": " v ", "blank": " ", "n": 1})");
  // Blank text, a value of another type and a null object all give the same empty result, so a
  // caller cannot tell them apart.
  EXPECT_EQ(trimmed_string_field(&object, "k"), "v");
  EXPECT_EQ(trimmed_string_field(&object, "blank"), std::nullopt);
  EXPECT_EQ(trimmed_string_field(&object, "n"), std::nullopt);
  EXPECT_EQ(trimmed_string_field(nullptr, "k"), std::nullopt);

  Json target = Json::object();
  // A blank or absent value adds no key at all, which keeps empty strings out of the record.
  put_trimmed_string(target, "a", " x ");
  put_trimmed_string(target, "b", " ");
  put_trimmed_string(target, "c", std::nullopt);
  EXPECT_EQ(target, prov_json(R"({"a": "x"})"));

  // Padding and letter case are ignored and the bare extension is enough, but the path must end in
  // .py, so a.pyc fails.
  EXPECT_TRUE(is_python_script_path(" .PY "));
  EXPECT_FALSE(is_python_script_path("a.pyc"));
  // The cellText argument counts as literal data even though no list is written out.
  EXPECT_TRUE(has_literal_chart_data("import plotly\nfig = go.Figure(cellText=rows)"));
  // A list wrapped in np.array inside the plotting call is recognised too, without any import line
  // in the text.
  EXPECT_TRUE(has_literal_chart_data("plt.plot(np.array([1,2]))"));
  // A literal list alone is not enough: nothing here plots, so the script is not taken for a
  // chart.
  EXPECT_FALSE(has_literal_chart_data("values = [1, 2]\nprint(values)"));
}

}  // namespace
}  // namespace halvet::summary
