/*
 * Checks the guards around file actions: one that refuses reads inside a source_index folder, one
 * that recognises references to search results, and one that warns when a chart script carries its
 * data inline although search results are at hand. The first two are called directly with paths
 * and text. The chart check also depends on the path handles in the runtime state, which the tests
 * fill, clear and alter between calls, so the order of those steps matters.
 */
#include "tools/files/files_guards.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "infra/json_records.h"
#include "tools/files/files_session_fixture.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

TEST(SourceIndexGuard, RefusalKeepsThePathAsGiven) {
  // Mixed case and backslashes must not get past the guard, and the path has to come back as it
  // was written.
  const fs::path path("C:\\Work\\Source_Index\\Cards.json");
  const auto refused = guard_source_index_read(path);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused,
            "SOURCE_INDEX_INTERNAL_ONLY: {\"field\":\"path_ref\",\"reason\":\"source_index is an internal runtime index "
            "and is not readable via files tool.\",\"requested_path\":\"C:\\\\Work\\\\Source_Index\\\\Cards.json\","
            "\"suggestion\":\"Use structured tool outputs directly, or read persisted search/fetch bundles under "
            "downloads/lumetra.\"}");
  // Everything after the prefix must parse as JSON. The doubled backslashes are just its escaping,
  // so parsing gives the original path back.
  const Json body = Json::parse(refused->substr(std::string("SOURCE_INDEX_INTERNAL_ONLY: ").size()));
  EXPECT_EQ(body["requested_path"], path.string());
  EXPECT_TRUE(guard_source_index_read("/s/a/SOURCE_INDEX/b"));
  EXPECT_FALSE(guard_source_index_read("/s/a/source_index"));  // the folder itself, no slash after it
  // The folder name must match in full; a longer name with the same beginning is readable.
  EXPECT_FALSE(guard_source_index_read("/s/a/source_indexes/b"));
}

TEST(StructuredSearchResultRef, Forms) {
  // Surrounding spaces and letter case are ignored, and either kind of slash works. A results.json
  // counts under document-search but not elsewhere, and another file name in that folder does not
  // count.
  const struct {
    const char* text;
    bool is;
  } cases[] = {{" /x/Results.NDJSON ", true},
               {"@tool_output:results_ndjson_1", true},
               {"C:\\out\\document-search\\q\\results.json", true},
               {"/out/document-search/q/summary.json", false},
               {"/out/results.json", false}};
  for (const auto& c : cases) EXPECT_EQ(is_structured_search_result_ref(c.text), c.is) << c.text;
}

class VisualizationCheck : public testing::FilesSessionTest {
 protected:
  // Builds a script with twenty inline records that it plots directly, enough to set off the
  // check.
  static std::string dict_chart_script() {
    std::string s = "import matplotlib.pyplot as plt\nrows = [\n";
    for (int i = 0; i < 20; ++i) s += "  {\"name\": \"n" + std::to_string(i) + "\", \"value\": " + std::to_string(i) + "},\n";
    return s + "]\nplt.bar([r['name'] for r in rows], [r['value'] for r in rows])\n";
  }
  void add_results_handle(const std::string& name, const fs::path& path) {
    add_handle(name, path, PathHandleKind::tool_output);
  }
};

TEST_F(VisualizationCheck, RulesAndExclusions) {
  const std::string script = dict_chart_script();
  // This has to run before the handle is added: the same script draws no warning while the session
  // has no search results.
  EXPECT_FALSE(check_visualization_data_source(rt_, root() / "c.py", script)) << "no search results in the session";
  add_results_handle("@tool_output:r1", root() / "tool_results" / "x" / "results.ndjson");
  EXPECT_EQ(check_visualization_data_source(rt_, root() / "c.py", script), std::string(kVisualizationDataSourceWarning));
  EXPECT_EQ(kVisualizationDataSourceWarning.size(), 404u);
  // The same text in a file that is not Python is left alone.
  EXPECT_FALSE(check_visualization_data_source(rt_, root() / "c.txt", script));
  // Loading data through pandas lifts the warning, even with all the inline records still in the
  // script.
  EXPECT_FALSE(check_visualization_data_source(rt_, root() / "c.py", "import pandas as pd\ndf = pd.read_json('x')\n" + script));
  // Importing the plotting library with two short lists is not enough.
  EXPECT_FALSE(check_visualization_data_source(rt_, root() / "c.py", "a = [1, 2]\nb = [3, 4]\nimport matplotlib\n"));

  // The second rule: lists of numbers and labels.
  std::string lists = "import matplotlib.pyplot as plt\nlabels = ['a','b','c','d','e','f','g','h']\nvalues = [";
  // Twenty numbers join eight labels and an eight-entry map, with no list of records, so the first
  // rule cannot be what fires.
  for (int i = 0; i < 20; ++i) lists += std::to_string(i) + ", ";
  lists += "]\nopts = {'x': 1, 'y': 2, 'z': 3, 'w': 4, 'v': 5, 'u': 6, 't': 7, 's': 8}\nplt.plot(values)\n";
  EXPECT_TRUE(check_visualization_data_source(rt_, root() / "d.py", lists));

  // A handle that is not readable does not count; one whose path looks like search results does.
  rt_.path_handles.clear();
  add_results_handle("@tool_output:plain", "/r/document-search/q/results.json");
  EXPECT_TRUE(check_visualization_data_source(rt_, root() / "c.py", script));
  // Nothing but this flag changes, so the missing warning below is due to it.
  rt_.path_handles["@tool_output:plain"].readable = false;
  EXPECT_FALSE(check_visualization_data_source(rt_, root() / "c.py", script));
}

TEST_F(VisualizationCheck, WriteAddsTheWarningOnce) {
  add_results_handle("@tool_output:r1", "/r/results.ndjson");
  const Json r = call_ok(Json{{"action", "write"}, {"path_ref", "@session/chart.py"}, {"content", dict_chart_script()}});
  EXPECT_EQ(r["warnings"], Json::array({std::string(kVisualizationDataSourceWarning)}));
  // Appending the same script adds no warning. A new file name keeps the earlier write from
  // affecting the result.
  const Json appended =
      call_ok(Json{{"action", "append"}, {"path_ref", "@session/chart2.py"}, {"content", dict_chart_script()}});
  EXPECT_FALSE(appended.contains("warnings"));
}

}  // namespace
}  // namespace halvet
