/*
 * Checks how a tool result is turned into a plan for reading exact content and into a search view.
 * The tables go from the parts to the whole: finding a row with markdown or a file path,
 * recognising row-shaped results, building a plan from a payload, then the envelope rules that
 * replace or suppress that plan. The last test covers search views, where it matters which tool
 * was called, with what arguments, and what rows came back.
 */
#include "tools/results/tool_result_prompt_view.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace halvet {
namespace {

Json pv_json(const char* text) { return Json::parse(text); }
using Q = ToolResultSourceQuality;
using Plan = ToolResultPreferredReadRequest;

TEST(PromptView, RowPointerTable) {
  struct Case {
    const char* payload;
    std::optional<std::string> markdown;
    std::optional<std::string> file;
  };
  // The cases fix the search order. A later list is tried when the first holds no match, blank or
  // empty strings and non-object rows are passed over, and file_path beats saved_to within a row.
  // Row order beats key order: in the last case saved_to in row 0 wins over session_file_path in
  // row 1.
  const Case cases[] = {
      {R"({"results": [{"x": 1}], "items": [{}, {}, {"markdown": "m"}]})", "/items/2/markdown", std::nullopt},
      {R"({"results": [{"markdown": "  "}, {"markdown": "m"}]})", "/results/1/markdown", std::nullopt},
      {R"({"results": [{"session_file_path": "", "saved_to": "s"}]})", std::nullopt, "/results/0/saved_to"},
      {R"({"items": [1, {"file_path": "f", "saved_to": "s"}]})", std::nullopt, "/items/1/file_path"},
      {R"({"results": [{"saved_to": "s"}, {"session_file_path": "p"}]})", std::nullopt, "/results/0/saved_to"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(markdown_row_pointer(pv_json(c.payload)), c.markdown) << c.payload;
    EXPECT_EQ(file_path_row_pointer(pv_json(c.payload)), c.file) << c.payload;
  }
}

TEST(PromptView, RowShapeTable) {
  // A known list counts as row-shaped when there is an object among its rows, or when it is empty
  // beside a valid count. So the text " 12 " is trimmed and accepted, -3 and "1a" are not, and the
  // nested docs list with count 0 passes.
  const std::pair<const char*, bool> cases[] = {
      {R"({"results": [], "total": " 12 "})", true},   {R"({"results": [], "total": -3})", false},
      {R"({"results": [], "total": "1a"})", false},    {R"({"rows": ["a", 2]})", false},
      {R"({"hits": [1, {"a": 1}]})", true},             {R"({"data": {"docs": [], "count": 0}})", true},
      {R"({"x": []})", false},
  };
  for (const auto& [payload, shaped] : cases) EXPECT_EQ(has_row_shaped_results(pv_json(payload)), shaped) << payload;
}

TEST(PromptView, ExactReadPlanTable) {
  const auto src = ToolResultRawSource::primary_payload;
  struct Case {
    const char* payload;
    Q quality;
    std::optional<Plan> plan;
  };
  // Markdown wins over a file path and is read with a 16000 character limit; a path gets a pointer
  // without limits; an empty list with a valid count gets a pointer and ten items. Under
  // exact_text no plan is made, even though the row has markdown.
  const Case cases[] = {
      {R"({"results": [{"markdown": "m", "file_path": "f"}]})", Q::exact_structured,
       Plan{"tr_a", src, "/results/0/markdown", std::nullopt, 16000}},
      {R"({"results": [{"file_path": "f"}]})", Q::exact_structured, Plan{"tr_a", src, "/results/0/file_path"}},
      {R"({"results": [], "total": "7"})", Q::exact_structured, Plan{"tr_a", src, "/results", 10, std::nullopt}},
      {R"({"results": [], "total": -1})", Q::exact_structured, std::nullopt},
      {R"({"results": [{"markdown": "m"}]})", Q::exact_text, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(build_exact_read_plan("tr_a", src, c.quality, pv_json(c.payload)), c.plan) << c.payload;
}

TEST(PromptView, EnvelopePlanRules) {
  const Json markdown = pv_json(R"({"results": [{"markdown": "m"}]})");
  const Json plain = pv_json(R"({"a": 1})");
  const Json followup = pv_json(R"({"has_more": true})");
  const Json contract = pv_json(R"({"followup_contract": {"x": 1}})");
  const Json empty_contract = pv_json(R"({"followup_contract": {}})");
  // The inputs hold plain pointers to the payload and the summary, so both must outlive the
  // returned object. One quality stands for both the preferred and the raw source.
  const auto inputs = [&](const Json& payload, Q quality, bool pointer, const Json* summary) {
    EnvelopeReadPlanInputs in;
    in.artifact_ref = "tr_a";
    in.preferred_read_source = ToolResultRawSource::wire_result;
    in.preferred_read_quality = quality;
    in.raw_source_quality = quality;
    in.json_pointer_supported = pointer;
    in.preferred_read_mode = pointer ? ToolResultReadMode::json_pointer : ToolResultReadMode::char_excerpt;
    in.payload = &payload;
    in.result_summary = summary;
    in.manifest_given = true;
    return in;
  };
  const auto wire = ToolResultRawSource::wire_result;
  const Plan excerpt{"tr_a", wire, std::nullopt, std::nullopt, 16000};
  // Names the artifact and source alone, with no pointer and no limit.
  const Plan bare{"tr_a", wire};
  EXPECT_EQ(envelope_exact_read_plan(inputs(markdown, Q::exact_structured, true, nullptr)),
            (Plan{"tr_a", wire, "/results/0/markdown", std::nullopt, 16000}));
  EXPECT_EQ(envelope_exact_read_plan(inputs(plain, Q::exact_structured, true, nullptr)), std::nullopt);
  EXPECT_EQ(envelope_exact_read_plan(inputs(plain, Q::exact_text, false, nullptr)), excerpt);
  // A derived summary gets the excerpt plan even though pointers are supported.
  EXPECT_EQ(envelope_exact_read_plan(inputs(plain, Q::derived_summary, true, nullptr)), excerpt);
  // With has_more set, the bare plan replaces the markdown pointer that the first check got.
  EXPECT_EQ(envelope_exact_read_plan(inputs(markdown, Q::exact_structured, true, &followup)), bare);
  EXPECT_EQ(envelope_exact_read_plan(inputs(plain, Q::exact_structured, true, &contract)), bare);
  // An empty contract counts as no follow-up, so a plain structured payload again gets no plan.
  EXPECT_EQ(envelope_exact_read_plan(inputs(plain, Q::exact_structured, true, &empty_contract)), std::nullopt);
  // For text the excerpt plan wins over the follow-up, so the character limit stays.
  EXPECT_EQ(envelope_exact_read_plan(inputs(plain, Q::exact_text, false, &followup)), excerpt);
  // Same inputs as the first check, which gave a plan; taking away the manifest is enough to lose
  // it.
  auto no_manifest = inputs(markdown, Q::exact_structured, true, nullptr);
  no_manifest.manifest_given = false;
  EXPECT_EQ(envelope_exact_read_plan(no_manifest), std::nullopt);
}

TEST(PromptView, SearchPromptViews) {
  // The rows sit under structuredContent and are empty, yet a view comes back with its rows member
  // present. Without the arguments the same result gives no view.
  const Json web = pv_json(R"({"structuredContent": {"results": []}})");
  const Json args = pv_json(R"({"query": "q"})");
  auto view = search_prompt_view("mcp_w__search", &args, web);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->kind, "web_search");
  ASSERT_TRUE(view->rows);
  EXPECT_TRUE(view->rows->empty());
  EXPECT_EQ(search_prompt_view("mcp_w__search", nullptr, web), std::nullopt);

  std::string many = R"({"results": [)";
  // The comma goes before each row but the first, so the text stays valid JSON.
  for (int i = 0; i < 500; ++i) many += std::string(i ? "," : "") + R"({"patent_number": "US)" + std::to_string(i) + R"(", "abstract": "a"})";
  many += "]}";
  // No arguments are passed, yet the patent rows still give a view, and none of the 500 is
  // dropped.
  auto patent = search_prompt_view("search", nullptr, Json::parse(many));
  ASSERT_TRUE(patent);
  EXPECT_EQ(patent->kind, "patent_paper_search");
  EXPECT_EQ(patent->rows->size(), 500u);
  std::vector<std::string> keys;
  const Json written = patent->serialize().value();
  for (const auto& [k, v] : written.items()) keys.push_back(k);
  // The member list is exact, so a newly serialized member has to be added here.
  EXPECT_EQ(keys, (std::vector<std::string>{"basis", "completeness", "kind", "omitted_fields", "omitted_paths", "rows",
                                            "schema_version", "usage_hints"}));
  // The size counts bytes, so rewording the first hint usually means updating this number.
  EXPECT_EQ(patent->usage_hints.at(0).size(), 201u);
  EXPECT_EQ(search_prompt_view("mcp_w__search", nullptr, pv_json(R"({"a": 1})")), std::nullopt);
}

}  // namespace
}  // namespace halvet
