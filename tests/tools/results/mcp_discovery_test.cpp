/*
 * Pins how a tool discovery payload is reduced to a small summary of candidates, parameters,
 * categories and counts. The first test fixes the compaction limits, on the helpers as well as
 * through summarize_mcp_discovery_result. The table then gives one payload per rule and compares
 * the whole summary, so dropped keys are checked too. The last test feeds a very large catalogue
 * and bounds the size of the output.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "tools/results/mcp_discovery.h"

namespace halvet::summary {
namespace {

Json disc_json(const char* text) { return Json::parse(text); }

TEST(McpDiscovery, CompactionBounds) {
  // An array payload of tools: the first 8, preferred keys first, then other keys up to 8
  // entries, nested containers as stubs.
  Json tools = Json::array();
  // Each tool has ten keys. The preferred name and description come first, which leaves six places
  // for a1 to a6, so a7 and a8 are dropped. The description " d " is also trimmed.
  for (int i = 0; i < 10; ++i) {
    tools.push_back(Json{{"name", "t" + std::to_string(i)}, {"a1", 1}, {"a2", 2}, {"a3", 3}, {"a4", 4},
                         {"a5", {1, 2}}, {"a6", {{"k", 1}}}, {"a7", 7}, {"a8", 8}, {"description", " d "}});
  }
  const Json out = summarize_mcp_discovery_result(tools);
  ASSERT_EQ(out.size(), 8u);
  EXPECT_EQ(out[0], disc_json(R"({"name": "t0", "description": "d", "a1": 1, "a2": 2, "a3": 3, "a4": 4,
                                  "a5": {"count": 2, "type": "array"}, "a6": {"count": 1, "type": "object"}})"));

  // Preferred keys are all kept, even past 8 entries.
  Json preferred = Json::object();
  // Ten of these keys are preferred and exceed the limit of 8 by themselves; zzz is the only other
  // one and finds no place left.
  for (const char* key : {"status", "url", "name", "title", "category", "type", "description", "summary",
                          "tool_name", "count", "zzz"}) {
    preferred[key] = "v";
  }
  const Json kept = compact_json_value(preferred, 1);
  EXPECT_EQ(kept.size(), 10u);
  EXPECT_FALSE(kept.contains("zzz"));

  // With no depth left even the outermost object turns into a stub with its entry count.
  EXPECT_EQ(compact_json_value(disc_json(R"({"a": [1]})"), 0), disc_json(R"({"count": 1, "type": "object"})"));
  // The limit of 8 elements holds for the inner array too, so its ten numbers lose the last two.
  EXPECT_EQ(compact_json_value_shallow(disc_json("[[1,2,3,4,5,6,7,8,9,10]]"))[0].size(), 8u);
  EXPECT_EQ(compact_json_value_shallow(disc_json(R"([{"x": [1]}])")),
            disc_json(R"([{"x": {"count": 1, "type": "array"}}])"));
  const std::string long_text(300, 'd');
  // The cut text gets three ASCII dots here, which come on top of the 260 letters kept.
  EXPECT_EQ(compact_json_value_shallow(Json(long_text)), Json(std::string(260, 'd') + "..."));
}

TEST(McpDiscovery, SummaryTable) {
  struct Case {
    const char* name;
    const char* payload;
    // The entire expected summary: a payload key that is missing from it must have been left out.
    const char* expected;
  };
  // Counts must be whole and non-negative, as numbers or as text: "-3", "1.5", "12abc", -1 and 2.5
  // are all passed over until "9" inside data gives matched_total 9. Categories are ranked by
  // count, then name, so b with 5 precedes a and d with 3 each; c has no integer count and drops
  // out of the list, yet total_categories is still 4. An enum of nine values keeps six. Eight
  // numbers fill all eight candidate places, so the named tool after them is not reached.
  const std::vector<Case> cases = {
      {"unknown key only: its depth-2 compaction", R"({"zz": 5})", R"({"zz": 5})"},
      {"empty object", "{}", "{}"},
      {"total is also the matched total", R"({"total": 42})", R"({"total": 42, "matched_total": 42})"},
      {"an earlier path wins", R"({"total": 42, "matched_count": "+7"})",
       R"({"total": 42, "matched_count": "+7", "matched_total": 7})"},
      {"an own text matched total is kept", R"({"matched_total": " 12 "})", R"({"matched_total": "12"})"},
      {"unreadable counts are passed over",
       R"({"total_hits": "-3", "total_available": "1.5", "total_results": "12abc", "total_found": -1,
           "total_count": 2.5, "data": {"total": "9"}, "returned": "x", "data_count": 1})",
       R"({"matched_total": 9, "data": {"total": "9"}})"},
      {"returned count from page_meta inside data", R"({"data": {"page_meta": {"count": 3}}})",
       R"({"returned_count": 3, "data": {"page_meta": {"count": 3}}})"},
      {"required as text hides required_params (nothing left: the depth-2 compaction)",
       R"({"required": "q", "required_params": ["a"]})", R"({"required": "q", "required_params": ["a"]})"},
      {"required params", R"({"required_params": [" q ", "", 3, "limit"]})", R"({"required_params": ["q", "limit"]})"},
      {"parameter fields from the parameter object",
       R"({"parameter": {"required": ["query"],
                         "properties": {"query": {"type": "string", "description": " What to find "},
                                        "limit": {"type": 5, "default": null, "enum": [1,2,3,4,5,6,7,8,9]},
                                        "mode": "raw"}}})",
       R"({"required_params": ["query"],
           "parameter_fields": [{"name": "limit", "default": null, "enum": [1,2,3,4,5,6]},
                                {"name": "mode"},
                                {"name": "query", "type": "string", "description": "What to find",
                                 "required": true}]})"},
      {"categories object ranked",
       R"({"categories": {"a": 3, "b": 5, "c": "x", "d": 3}})",
       R"({"categories": [{"count": 5, "name": "b"}, {"count": 3, "name": "a"}, {"count": 3, "name": "d"}],
           "total_categories": 4})"},
      {"categories without integer counts", R"({"categories": {"a": "x"}})", R"({"total_categories": 1})"},
      {"categories array", R"({"categories": [" x ", "y"], "total_categories": 9})",
       R"({"categories": ["x", "y"], "total_categories": 9})"},
      {"candidates from tools",
       R"({"tools": [" search ", {"name": " find ", "inputSchema": {}}, {"title": 5, "name": 3}, {"x": 1},
                     {"tool_name": "t", "summary": "s"}]})",
       R"({"candidate_tool_names": ["find", "t"],
           "candidate_tools": ["search", {"name": "find"}, {"name": 3, "title": 5}, {"summary": "s", "tool_name": "t"}]})"},
      {"tool_names when candidates give no name", R"({"tools": ["a"], "tool_names": [" x ", "", 4, "y"]})",
       R"({"candidate_tool_names": ["x", "y"], "candidate_tools": ["a"]})"},
      {"numbers use up the candidate places",
       R"({"tools": [1,2,3,4,5,6,7,8, {"name": "late"}, "late2"]})", R"({"tools": [1,2,3,4,5,6,7,8]})"},
      {"only four containers", R"({"data": [1], "results": [2], "rows": [3], "items": [4], "hits": [5]})",
       R"({"data": [1], "results": [2], "rows": [3], "items": [4]})"},
  };
  for (const Case& c : cases) {
    // A payload from which no known field can be drawn falls back to its depth-2 compaction, so
    // the expected value may then equal the input.
    EXPECT_EQ(summarize_mcp_discovery_result(disc_json(c.payload)), disc_json(c.expected)) << c.name;
  }
}

// The tool descriptions alone hold 5000 x 600 = 3,000,000 letters, so any part copied without a
// limit shows up in the size check.
TEST(McpDiscovery, LargeCatalogueStaysBounded) {
  Json tools = Json::array();
  Json properties = Json::object();
  for (int i = 0; i < 5000; ++i) {
    tools.push_back(Json{{"name", "tool_" + std::to_string(i)},
                         {"description", std::string(600, 'x')},
                         {"inputSchema", {{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}}}});
    // Starting at 10000 gives all names five digits, so sorting them as text matches the numeric
    // order and p10000 is certain to be first.
    properties["p" + std::to_string(10000 + i)] = Json{{"type", "string"}, {"description", std::string(400, 'y')}};
  }
  const Json payload = {{"tools", tools}, {"properties", properties}, {"total_tools", 5000}};
  const Json out = summarize_mcp_discovery_result(payload);
  EXPECT_EQ(out["candidate_tools"].size(), 8u);
  EXPECT_EQ(out["candidate_tool_names"].size(), 8u);
  EXPECT_EQ(out["parameter_fields"].size(), 8u);
  EXPECT_EQ(out["parameter_fields"][0]["name"], "p10000");
  // The stated total survives although only eight candidates are listed, so a reader can still
  // tell how much was left out.
  EXPECT_EQ(out["total_tools"], 5000);
  // Eight tool descriptions of 600 letters and eight parameter descriptions of 400 would make 8000
  // bytes before any key or name, so staying below 8192 requires them to be shortened or dropped.
  EXPECT_LT(to_json_text(out).size(), 8u * 1024u);
}

}  // namespace
}  // namespace halvet::summary
