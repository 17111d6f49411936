/*
 * Checks how a finished tool call is sorted into a result category from its tool name, arguments
 * and result, and two readers of the same result: one picks a path handle, the other lists the
 * keys of an MCP payload. The rows need no setup and share nothing.
 */
#include "tools/results/tool_result_category.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace halvet {
namespace {

Json cat_json(const char* text) { return Json::parse(text); }

TEST(ToolResultCategory, ClassifyTable) {
  using C = ToolResultCategory;
  struct Case {
    const char* tool;
    const char* arguments;
    const char* result;
    C expected;
  };
  // The server prefix and the case of the tool name do not matter. For "files", an action in the
  // arguments that is not text gives way to the result's action, so 1 with " CAT " is a read; for
  // "images" it does not, so {} with "analyze" stays unknown. A "skills" selection_error counts
  // only as a boolean, and the text "true" leaves "install" unknown.
  const Case cases[] = {
      {"mcp_o__OfFiCe", "{}", "{}", C::state_result},
      {"user", "null", "{}", C::state_result},
      {"tool_result_read", "{}", "{}", C::derivative_read},
      {"files", R"({"action": 1})", R"({"action": " CAT "})", C::derivative_read},
      {"files", "{}", "{}", C::workspace_artifact},
      {"files", R"({"action": "write"})", "{}", C::workspace_artifact},
      {"files", R"({"action": "mkdir"})", "{}", C::workspace_artifact},
      // The listings and file queries are reads: the model sees their payload.
      {"files", R"({"action": "ls"})", "{}", C::derivative_read},
      {"files", "{}", R"({"action": "Tree"})", C::derivative_read},
      {"files", R"({"action": " find "})", "{}", C::derivative_read},
      {"files", R"({"action": "stat"})", "{}", C::derivative_read},
      {"files", R"({"action": "exists"})", "{}", C::derivative_read},
      {"images", R"({"action": "ANALYZE"})", "{}", C::semantic_source},
      {"images", R"({"action": "inspect"})", "{}", C::workspace_artifact},
      {"images", R"({"action": " "})", "{}", C::unknown},
      {"images", R"({"action": {}})", R"({"action": "analyze"})", C::unknown},
      {"skills", R"({"action": "list"})", R"({"selection_error": true})", C::state_result},
      {"skills", R"({"action": "install"})", R"({"selection_error": "true"})", C::unknown},
      {"skills", R"({"action": "load"})", "{}", C::semantic_source},
      {"skills", R"({"action": "read_resource"})", "{}", C::skill_resource_context_load},
      {"skills", R"({"action": "list"})", "{}", C::state_result},
      {"skills", R"({"action": "install"})", R"({"file_path": "a/b.zip"})", C::workspace_artifact},
      {"ask", "{}", "{}", C::semantic_source},
      {"web_fetch", "{}", "{}", C::semantic_source},
      {"stat", "{}", R"({"results": [], "returned_count": 0})", C::semantic_source},
      {"mcp_s__find", "{}", R"({"structuredContent": {"a": 1}})", C::semantic_source},
      {"mcp_s__find", "{}", R"({"a": 1})", C::unknown},
      {"report", "{}", R"({"output_paths": ["x"]})", C::workspace_artifact},
      {"report", R"({"path_ref": "@session/a"})", "{}", C::workspace_artifact},
      {"report", "{}", R"({"result_files": {"search_trace_json": "t.json"}})", C::unknown},
      {"report", "{}", R"({"path_handles": [{"handle": "@session"}, {"handle": "@cwd"}]})", C::workspace_artifact},
      {"stat", "{}", R"({"results": [{"title": "x"}], "total": 1})", C::semantic_source},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_result_category(c.tool, cat_json(c.arguments), cat_json(c.result)), c.expected)
        << c.tool << " " << c.arguments << " " << c.result;
  }
}

TEST(ToolResultCategory, PathHandlesOfResult) {
  // Bare roots such as @session and @cwd name no file, so no handle is returned, although the same
  // result still counts as a workspace artifact in the table above.
  EXPECT_EQ(path_handles_of_result(cat_json(R"({"path_handles": [{"handle": "@session"}, {"handle": "@cwd"}]})")),
            std::nullopt);
  // The least trimmed handle wins, not the first one listed. The plain string "@session/0" would
  // sort before "@session/a" but is ignored, since entries must be objects with a handle.
  EXPECT_EQ(path_handles_of_result(cat_json(R"({"path_handles": [{"handle": "@tool:x"}, {"handle": " @session/b "},
                                                                   {"handle": "@session/a"}, "@session/0"]})")),
            "@session/a");
  EXPECT_EQ(path_handles_of_result(cat_json(R"({"path_handles": {"handle": "@session/a"}})")), std::nullopt);
}

// Callers must tell no list from an empty one. There is none for a tool that is not MCP or when
// structuredContent is present, while an MCP payload without keys, such as an array, gives an
// empty list.
TEST(ToolResultCategory, McpPayloadKeyList) {
  EXPECT_EQ(mcp_payload_key_list("report", Json(), cat_json(R"({"b": 1})")), std::nullopt);
  EXPECT_EQ(mcp_payload_key_list("mcp_s__t", Json(), cat_json("[1]")), std::vector<std::string>{});
  // The keys come back sorted, whatever their order in the payload.
  EXPECT_EQ(mcp_payload_key_list("mcp_s__t", Json(), cat_json(R"({"b": 1, "a": 2})")),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(mcp_payload_key_list("mcp_s__t", Json(), cat_json(R"({"structuredContent": {"a": 1}})")), std::nullopt);
}

}  // namespace
}  // namespace halvet
