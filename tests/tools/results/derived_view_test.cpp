/*
 * Checks the reduced forms that tool results are shown in: a compacted script payload, a derived
 * view chosen by tool name, the notices that outlive shortening, and the capability names. Each
 * test feeds JSON literals to these functions and compares the outcome by value.
 * build_derived_view may give no view at all, so the tests assert that one exists before they look
 * inside it.
 */
#include "tools/results/derived_view.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace halvet {
namespace {

// parse throws on malformed text, so a typing slip in a literal fails its test instead of being
// compared as a value.
Json dv_json(const char* text) { return Json::parse(text); }

TEST(DerivedView, CompactSkillScriptPayloadTable) {
  const Json run = dv_json(R"({"tool_action": "run_script"})");
  struct Case {
    const char* name;
    const char* value;
    const char* expected;
  };
  // stdout_json replaces stdout only when it holds something: {} gives way to the text, [1] does
  // not. False is a meaningful value and stays, while null, blank text and empty arrays are
  // dropped.
  const Case cases[] = {
      {"stdout kept with its line break", R"({"stdout_json": {}, "stdout": "done\n", "extra": 1})",
       R"({"stdout": "done\n"})"},
      {"stdout_json wins", R"({"stdout_json": [1], "stdout": "x"})", R"({"stdout_json": [1]})"},
      {"meaningful members only",
       R"({"success": false, "exit_code": null, "error": "  ", "stderr": " \n", "script_id": "s",
           "warnings": [], "output_paths": ["a"]})",
       R"({"success": false, "script_id": "s", "output_paths": ["a"]})"},
      {"not an object", R"([1, 2])", R"([1, 2])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact_skill_script_payload(dv_json(c.value), "skills", run), dv_json(c.expected)) << c.name;
  }
  // Compaction needs both the tool "skills" and the action run_script. Each check below changes
  // one of the two and gets its payload back whole.
  const Json listing = dv_json(R"({"tool_action": "list"})");
  EXPECT_EQ(compact_skill_script_payload(dv_json(R"({"a": 1})"), "skills", listing), dv_json(R"({"a": 1})"));
  EXPECT_EQ(compact_skill_script_payload(dv_json(R"({"a": 1})"), "exec", run), dv_json(R"({"a": 1})"));
}

TEST(DerivedView, DocumentFetchView) {
  // 25 rows exceed the preview's limit of 20, and the ten refs on the first row exceed the
  // sample's limit of 6, so both cuts show in one view.
  Json rows = Json::array();
  for (int i = 0; i < 25; ++i) rows.push_back({{"patent_number", "US" + std::to_string(i)}, {"markdown", "m"}});
  // Ten plain strings in braces become a JSON array. A braced list turns into an object only when
  // every element is a pair that starts with a string, as in the rows above.
  rows[0]["image_refs"] = {"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9"};
  const Json result = {{"results", rows}, {"has_more", nullptr}, {"total", 25}};
  auto view = build_derived_view("fetch", nullptr, result, false);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->at("preview_rows").size(), 20u);
  EXPECT_EQ(view->at("image_refs_sample"), dv_json(R"(["r0", "r1", "r2", "r3", "r4", "r5"])"));
  // A null has_more is carried over as null, and first_image_url is present as null because no row
  // has a url. An offset that the result lacks is not added.
  EXPECT_TRUE(view->at("has_more").is_null());
  EXPECT_EQ(view->at("total"), 25);
  EXPECT_FALSE(view->contains("offset"));
  EXPECT_TRUE(view->at("first_image_url").is_null());
  EXPECT_EQ(view->at("first_image_ref"), "r0");
  // The same result gives no view once the last argument is true.
  EXPECT_FALSE(build_derived_view("fetch", nullptr, result, true));
}

TEST(DerivedView, ByToolName) {
  // Structured content alone is not enough for a view: "report" shows it further down, "ASK" does
  // not.
  EXPECT_FALSE(build_derived_view("ASK", nullptr, dv_json(R"({"structuredContent": {"a": 1}})"), false));
  // An empty write state gives no view; "Files" falls through to the payload rules.
  EXPECT_FALSE(build_derived_view("files", nullptr, dv_json(R"({"content": "x"})"), false));
  EXPECT_FALSE(build_derived_view("Files", nullptr, dv_json(R"({"content": "x"})"), false));
  EXPECT_EQ(build_derived_view("report", nullptr, dv_json(R"({"structuredContent": {"a": [1, 2]}})"), false),
            dv_json(R"({"a": [1, 2]})"));

  // An MCP semantic preview that is an object takes the other entries, keeping its own.
  auto mcp = build_derived_view("mcp_s__t", nullptr,
                                dv_json(R"({"structuredContent": {"returned_count": "7 items", "items": [1, 2, 3]}})"),
                                false);
  ASSERT_TRUE(mcp);
  EXPECT_EQ(mcp->at("returned_count"), "7 items");
  EXPECT_EQ(mcp->at("primary_payload_kind"), "structured");
  EXPECT_TRUE(mcp->contains("files_followup_allowed"));
  // The preview object was merged into the view, so no nested copy may remain.
  EXPECT_FALSE(mcp->contains("semantic_preview"));

  // A text preview stays under "preview" beside the other entries.
  auto text = build_derived_view("mcp_s__t", nullptr, dv_json(R"({"content": [{"type": "text", "text": "hello"}]})"),
                                 false);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->at("preview"), "hello");
  EXPECT_TRUE(text->contains("path_handles_count"));
}

// A result's count of unlisted outputs and its warnings sort after its first eight fields:
// the shortened view of a structured payload keeps them, and result_notices gives them for
// a plain result (the envelope's view when its raw payload is cut).
TEST(DerivedView, OmittedCountsAndWarningsSurviveTheShortenedPayload) {
  // JSON object keys are kept sorted, so the first eight fields end at output_dir; the omitted
  // counts and the warnings come after that and would be lost by a plain cut.
  Json payload = dv_json(R"js({"args": [], "artifact_mode": "auto", "command": "python3", "cwd": "/w", "cwd_ref": "@session",
      "duration_ms": 5, "exit_code": 0, "output_dir": "/w/many", "output_dir_ref": "@session/many",
      "path_handles_omitted": 744, "success": true,
      "warnings": ["4000 more output file(s) were written than one run lists (1000)", "w2", "w3", "w4", "w5", "w6", "w7"]})js");
  Json paths = Json::array();
  for (int i = 0; i < 1000; ++i) paths.push_back("/w/many/f" + std::to_string(i));
  payload["output_paths"] = paths;
  payload["output_paths_omitted"] = 4000;
  // Seven warnings are cut to six entries plus a marker for the one left out.
  const Json expected = dv_json(R"js({"output_paths_omitted": 4000, "path_handles_omitted": 744,
      "warnings": ["4000 more output file(s) were written than one run lists (1000)", "w2", "w3", "w4", "w5", "w6",
                   {"_truncated_items": 1}]})js");
  EXPECT_EQ(result_notices(payload), expected);

  const auto view = build_derived_view("report", nullptr, Json{{"structuredContent", payload}}, false);
  ASSERT_TRUE(view);
  // Only the notices are compared one by one, because the view also holds the ordinary leading
  // fields.
  for (const auto& [key, value] : expected.items()) EXPECT_EQ(view->at(key), value) << key;
  // The payload has 14 fields, so 6 are reported as cut. The notices that are put back do not
  // lower that number.
  EXPECT_EQ(view->at("_truncated_fields"), payload.size() - 8);
  // The thousand paths alone take more than ten thousand bytes, so this bound fails if
  // output_paths gets into the view in full.
  EXPECT_LT(view->dump().size(), 3000u);

  // A result with neither has no notices, and its view keeps to its own fields.
  EXPECT_FALSE(result_notices(dv_json(R"({"success": true, "warnings": [], "stdout": "ok"})")));
  EXPECT_EQ(build_derived_view("report", nullptr, dv_json(R"({"structuredContent": {"success": true}})"), false),
            dv_json(R"({"success": true})"));
}

TEST(DerivedView, CapabilitiesTable) {
  using Q = ToolResultSourceQuality;
  struct Case {
    const char* name;
    const char* tool;
    const char* arguments;
    const char* result;
    Q quality;
    std::vector<std::string> expected;
  };
  // The quality passed in matters as much as the rows: markdown rows earn full_text_readable when
  // exact_structured, but nothing when they are a derived summary. An image analysis is recognised
  // by tool name in either case plus the action, and an error result earns nothing. A top-level
  // has_more decides before the one in result_summary.
  const Case cases[] = {
      {"rows and markdown", "x", "{}", R"({"results": [{"markdown": "m", "image_urls": ["https://a/x.png"]}]})",
       Q::exact_structured, {"structured_rows_readable", "full_text_readable", "image_urls_available"}},
      {"derived summary", "x", "{}", R"({"results": [{"markdown": "m"}], "analysis": "a"})", Q::derived_summary, {}},
      {"exact text", "x", "{}", "{}", Q::exact_text, {"full_text_readable"}},
      {"fetch rows with refs", "x", "{}", R"({"results": [{"key": "k", "success": true, "image_refs": ["@i"]}]})",
       Q::unknown, {"image_refs_ready_for_analyze"}},
      {"analysis continuable through the summary", "images", R"({"action": "analyze"})",
       R"({"continuation_state_id": "c", "result_summary": {"has_more": true}})", Q::unknown,
       {"image_analysis_done", "image_analysis_continuable"}},
      {"top-level has_more false wins", "Images", R"({"action": "analyze"})",
       R"({"continuation_state_id": "c", "has_more": false, "result_summary": {"has_more": true}})", Q::unknown,
       {"image_analysis_done"}},
      {"failed analysis", "images", R"({"action": "analyze"})", R"({"isError": true, "continuation_state_id": "c"})",
       Q::unknown, {}},
  };
  for (const auto& c : cases) {
    // Vectors are compared element by element, so the order of the names is checked too.
    EXPECT_EQ(collect_result_capabilities(c.tool, dv_json(c.arguments), dv_json(c.result), c.quality), c.expected)
        << c.name;
  }
}

}  // namespace
}  // namespace halvet
