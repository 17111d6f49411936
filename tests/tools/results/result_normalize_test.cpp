#include "tools/results/result_normalize.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<std::string>;

Json norm_json(const char* text) { return Json::parse(text); }

TEST(ResultNormalize, FindResultRows) {
  EXPECT_EQ(find_result_rows(norm_json(R"({"rows": {}, "results": [1, 2]})")).size(), 2u);
  EXPECT_TRUE(find_result_rows(norm_json(R"({"data": {"x": 1}})")).empty());
  EXPECT_EQ(find_result_rows(norm_json(R"({"data": {"docs": [1]}})")).size(), 1u);
}

TEST(ResultNormalize, DeliverablesTable) {
  struct Case {
    const char* name;
    const char* tool;
    const char* result;
    Paths expected;
  };
  const Case cases[] = {
      {"web_fetch saved_to through Downloads", "web_fetch", R"({"saved_to": "C:\\Users\\u\\Downloads\\a.pdf"})",
       {"C:\\Users\\u\\Downloads\\a.pdf"}},
      {"document cache dropped", "web_fetch", R"({"saved_to": "/h/downloads/x/cache/lumetra/docs/a.md"})", {}},
      {"outside downloads", "report", R"({"output_paths": ["/s/out/a.docx"]})", {}},
      {"listed once", "report",
       R"({"output_paths": [" /s/downloads/a.pdf "], "result_files": {"x": "/s/downloads/a.pdf", "y": 3}})",
       {"/s/downloads/a.pdf"}},
      {"fetch names compare exactly", "Fetch", R"({"file_path": "/s/downloads/a.pdf"})", {}},
      {"search files of a search tool", "web_search",
       R"({"result_files": {"results_ndjson": "/d/downloads/r.ndjson", "search_trace_json": "/d/downloads/t.json"},
           "bundle_dir": "/d/downloads/b"})",
       // result_files in key order first, then the search files in their order; repeats dropped.
       {"/d/downloads/r.ndjson", "/d/downloads/t.json", "/d/downloads/b"}},
      {"source index dropped", "report", R"({"output_paths": ["/d/Downloads/source_index/i.json"]})", {}},
      {"fetch rows, failed fetch keeps no manifest", "x",
       R"({"success_count": 0, "manifest_path": "/d/downloads/m.json",
           "results": [{"success": false, "file_path": "/d/downloads/a.md"}]})",
       {"/d/downloads/a.md"}},
      {"fetch rows, a row without success succeeded", "x",
       R"({"success_count": 0, "manifest_path": "/d/downloads/m.json",
           "results": [{"status": "ok", "file_path": "/d/downloads/a.md", "session_file_path": "/d/downloads/s.md"}]})",
       {"/d/downloads/s.md", "/d/downloads/a.md", "/d/downloads/m.json"}},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_tool_result(c.tool, norm_json(c.result)), c.expected) << c.name;
}

TEST(ResultNormalize, PythonRunsKeepFilesUnderExistingOutputRoots) {
  testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path()) / "out";
  fs::create_directories(root / "sub");
  std::ofstream(root / "sub" / "chart.png") << "x";
  std::ofstream(dir.path() / "elsewhere.csv") << "x";
  const std::string inside = (root / "sub" / "chart.png").string();
  const std::string outside = (fs::canonical(dir.path()) / "elsewhere.csv").string();
  const std::string missing_root = (fs::canonical(dir.path()) / "gone").string();

  Json run = {{"output_paths", {inside, outside, inside}}, {"output_roots", {root.string(), 4, missing_root}}};
  EXPECT_EQ(normalize_tool_result("PYTHON", run), Paths{inside});
  run["output_roots"] = Json::array();
  EXPECT_EQ(normalize_tool_result("python", run), Paths{});
  Json by_action = {{"python_action", "Run"}, {"output_paths", {inside}}, {"output_roots", {missing_root}}};
  EXPECT_EQ(normalize_tool_result("skills", by_action), Paths{});
  by_action["output_roots"] = {root.string()};
  EXPECT_EQ(normalize_tool_result("skills", by_action), Paths{inside});
  EXPECT_EQ(canonical_existing_path("relative/path"), std::nullopt);
  EXPECT_EQ(canonical_existing_path("  " + inside + " "), fs::path(inside));
}

TEST(ResultNormalize, ResultPathsTable) {
  struct Case {
    const char* name;
    const char* tool;
    const char* arguments;
    const char* result;
    Paths expected;
  };
  const Case cases[] = {
      {"files write, trimmed handle", "files", R"({"action": "WRITE "})", R"({"path": "  @session/a.txt ", "dest": ""})",
       {"@session/a.txt"}},
      {"files cat", "files", R"({"action": "cat"})", R"({"path": "@session/a.txt"})", {}},
      {"files mv", "FILES", R"({"action": "mv"})", R"({"path": "a", "dest": "b"})", {"a", "b"}},
      {"search result", "x", "{}", R"({"results": [], "returned_count": 0, "output_paths": ["/d/downloads/a"]})", {}},
      {"web_search", "web_search", "{}", R"({"output_paths": ["/d/downloads/a"]})", {}},
      {"skills", "Skills", "{}", R"({"output_paths": ["/d/downloads/a"]})", {}},
      {"ndjson dropped, longer name kept", "report", "{}",
       R"({"output_paths": ["/d/downloads/results.ndjson", "/d/downloads/results.ndjson.gz"]})",
       {"/d/downloads/results.ndjson.gz"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_result_paths(c.tool, norm_json(c.arguments), norm_json(c.result)), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace halvet
