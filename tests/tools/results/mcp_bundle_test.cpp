/*
 * Pins how an MCP tool result becomes a bundle of a primary file, a summary.md and a set of facts.
 * Results go through write_mcp_followup_bundle, and the tests read back the files by path or
 * compare the summary fields. The facts table also runs mcp_followup_bundle_facts and requires the
 * same serialized summary from both routes, so a change to one must be matched in the other. The
 * preview tests fix the limits on items, fields, depth and text length that keep the semantic
 * preview short.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "infra/text.h"
#include "tools/results/mcp_bundle.h"

namespace halvet {
namespace {

Json mb_json(const char* text) { return Json::parse(text); }

// Returns a reference into the bundle, so the bundle must be a named object that outlives the use
// of the result.
const BundleFile& file_at(const GenericMcpBundleBlueprint& bundle, const std::string& path) {
  for (const BundleFile& file : bundle.files) {
    if (file.path == path) return file;
  }
  // Being static, the fallback is still valid after the return, and the non-fatal failure below
  // lets the test carry on with an empty file.
  static const BundleFile missing;
  ADD_FAILURE() << "no file " << path;
  return missing;
}

TEST(McpFollowupBundle, PrimaryPayloadAndFiles) {
  // A structuredContent that is present but null settles the payload as none: the readable text
  // "[1]" in content is not used in its place.
  const GenericMcpBundleBlueprint null_structured =
      write_mcp_followup_bundle("mcp_s__t", mb_json(R"({"structuredContent": null, "content": [{"text": "[1]"}]})"));
  EXPECT_EQ(null_structured.summary.primary_payload_kind, GenericMcpPrimaryPayloadKind::none);
  EXPECT_EQ(null_structured.primary_file_path, "primary/result.json");
  EXPECT_EQ(mb_json(file_at(null_structured, "primary/result.json").bytes.c_str()),
            mb_json(R"({"primary_payload_kind": "none", "value": null})"));

  // The blank first text is passed over and the second is parsed as JSON after its padding. An
  // array becomes one line per element, joined by newlines with none at the end, and its length 3
  // serves as both counts.
  const GenericMcpBundleBlueprint lines =
      write_mcp_followup_bundle("mcp_s__t", mb_json(R"({"content": [{"text": "  "}, {"text": "  [1, 2, 3]  "}]})"));
  EXPECT_EQ(lines.primary_file_kind, GenericMcpPrimaryFileKind::results_ndjson);
  EXPECT_EQ(file_at(lines, "primary/results.ndjson").bytes, "1\n2\n3");
  EXPECT_EQ(lines.summary.returned_count, 3u);
  EXPECT_EQ(lines.summary.total_count, 3u);
  // The size is asserted fatally because the next line indexes into the list.
  ASSERT_EQ(lines.files.size(), 2u);
  EXPECT_EQ(lines.files[0].path, "summary.md");

  const GenericMcpBundleBlueprint text =
      write_mcp_followup_bundle("mcp_s__t", mb_json(R"({"content": [{"text": "not json"}]})"));
  EXPECT_EQ(text.summary.primary_payload_kind, GenericMcpPrimaryPayloadKind::text);
  EXPECT_EQ(mb_json(file_at(text, "primary/result.json").bytes.c_str()),
            mb_json(R"({"primary_payload_kind": "text", "text": "not json"})"));
  // Counts and has_more are unknown for plain text, so their lines are left out instead of being
  // written as zero or false.
  EXPECT_EQ(file_at(text, "summary.md").bytes,
            "- tool: mcp_s__t\n- primary_payload_kind: text\n- files_followup_allowed: false\n"
            "- path_handles_count: 0\n- primary_file: primary/result.json\n- semantic_preview: \"not json\"");

  // An empty array still counts as rows: the file exists with no bytes, and the returned count is
  // a known 0, not an absent value.
  const GenericMcpBundleBlueprint empty = write_mcp_followup_bundle("mcp_s__t", mb_json(R"({"structuredContent": []})"));
  EXPECT_EQ(file_at(empty, "primary/results.ndjson").bytes, "");
  EXPECT_EQ(empty.summary.returned_count, 0u);
}

TEST(McpFollowupBundle, FactsTable) {
  struct Case {
    const char* name;
    const char* result;
    // An empty optional means the result did not tell, which the comparison keeps apart from 0 or
    // false.
    std::optional<std::uint64_t> returned;
    std::optional<std::uint64_t> total;
    std::optional<bool> has_more;
    std::uint64_t handles;
    bool followup;
  };
  // Successes and failures add up to the total, 5 + 2 = 7, while the returned count stays 5. With
  // 18446744073709551615 successes, adding 3 would wrap to 2 in 64 bits, so the sum must stop at
  // the maximum. The text "-12" is no count, so the total falls back to count, 2. For handles the
  // longest list wins: 2 and 3 entries give 3, not 5.
  const std::vector<Case> cases = {
      {"success plus failed", R"({"structuredContent": {"success_count": 5, "failed": 2}})", 5, 7, std::nullopt, 0,
       false},
      {"success alone", R"({"structuredContent": {"success_count": 5}})", 5, 5, std::nullopt, 0, false},
      {"total text with plus", R"({"structuredContent": {"total": "+12"}})", std::nullopt, 12, std::nullopt, 0, false},
      {"negative text is no count", R"({"structuredContent": {"total": "-12", "count": 2}})", 2, 2, std::nullopt, 0,
       false},
      {"saturating total", R"({"structuredContent": {"success_count": 18446744073709551615, "failed_count": 3}})",
       18446744073709551615ULL, 18446744073709551615ULL, std::nullopt, 0, false},
      {"null cursor leaves has_more unknown", R"({"next_cursor": null})", std::nullopt, std::nullopt, std::nullopt,
       0, false},
      {"empty cursor means more", R"({"next_cursor": ""})", std::nullopt, std::nullopt, true, 0, false},
      {"nested has_more", R"({"structuredContent": {"pagination": {"has_more": false}}})", std::nullopt,
       std::nullopt, false, 0, false},
      {"largest handle list", R"({"path_handles": [1, 2], "structuredContent": {"path_handles": [1, 2, 3]}})",
       std::nullopt, std::nullopt, std::nullopt, 3, true},
      {"explicit followup flag", R"({"output_paths": ["a"], "files_followup_allowed": false})", std::nullopt,
       std::nullopt, std::nullopt, 1, false},
  };
  for (const Case& c : cases) {
    const GenericMcpBundleSummary facts = mcp_followup_bundle_facts(mb_json(c.result));
    EXPECT_EQ(facts.returned_count, c.returned) << c.name;
    EXPECT_EQ(facts.total_count, c.total) << c.name;
    EXPECT_EQ(facts.has_more, c.has_more) << c.name;
    EXPECT_EQ(facts.path_handles_count, c.handles) << c.name;
    EXPECT_EQ(facts.files_followup_allowed, c.followup) << c.name;
    // The facts-only path gives what the whole bundle gives.
    EXPECT_EQ(facts.serialize().value(), write_mcp_followup_bundle("mcp_a__b", mb_json(c.result)).summary.serialize().value())
        << c.name;
  }
}

TEST(McpFollowupBundle, PreviewShortening) {
  Json rows = Json::array();
  for (int i = 0; i < 10; ++i) rows.push_back(Json{{"id", i}, {"tags", {1, 2}}});
  // Ten rows shrink to the first 4 plus a marker for the other 10 - 4 = 6, hence size 5. The depth
  // of 2 is used up by the array and the row, so tags appears only as its type and count.
  const Json preview = truncate_json_preview(rows, 2);
  ASSERT_EQ(preview.size(), 5u);
  EXPECT_EQ(preview[0], mb_json(R"({"id": 0, "tags": {"type": "array", "count": 2}})"));
  EXPECT_EQ(preview[4], mb_json(R"({"_truncated_items": 6})"));

  // There are 13 fields, k10 to k21 and total. Eight survive beside the marker, which reports 13 -
  // 8 = 5. Although total sorts last it is kept, leaving seven places for k10 to k16, so k17 is
  // the first to go.
  Json wide = Json::object();
  for (int i = 0; i < 12; ++i) wide["k" + std::to_string(10 + i)] = i;
  wide["total"] = 1;
  const Json cut = truncate_json_preview(wide, 1);
  EXPECT_EQ(cut.size(), 9u);
  EXPECT_EQ(cut["_truncated_fields"], 5);
  EXPECT_EQ(cut["total"], 1);
  EXPECT_FALSE(cut.contains("k17"));

  EXPECT_EQ(truncate_json_preview(Json(std::string(300, 's')), 0), Json(std::string(260, 's') + "\u2026"));
  // The limit counts characters, not bytes: three two-byte letters take 6 bytes yet fit a limit of
  // 3. Cutting by bytes would split a letter and leave invalid UTF-8.
  EXPECT_EQ(truncate_with_ellipsis("\u00e9\u00e9\u00e9", 3), "\u00e9\u00e9\u00e9");
  EXPECT_EQ(truncate_with_ellipsis("\u00e9\u00e9\u00e9\u00e9", 3), "\u00e9\u00e9\u00e9\u2026");

  const GenericMcpBundleBlueprint long_preview =
      write_mcp_followup_bundle("mcp_s__t", Json{{"structuredContent", {{"description", std::string(300, 'd')}}}});
  const std::string& summary = file_at(long_preview, "summary.md").bytes;
  // The preview is the last line of the summary, so everything after the final newline belongs to
  // it.
  const std::string last_line = summary.substr(summary.rfind('\n') + 1);
  EXPECT_EQ(last_line.rfind("- semantic_preview: ", 0), 0u);
  // The ellipsis character takes three bytes in UTF-8, so the last three bytes are compared. A
  // preview cut as raw JSON text ends without a closing quote or brace.
  EXPECT_EQ(last_line.substr(last_line.size() - 3), "\u2026");
}

// Without a favoured name among the fields the first eight in key order stay, f10 to f17, and the
// marker reports 12 - 8 = 4.
TEST(McpFollowupBundle, TwelveFieldsKeepEight) {
  Json wide = Json::object();
  for (int i = 0; i < 12; ++i) wide["f" + std::to_string(10 + i)] = i;
  const Json cut = truncate_json_preview(wide, 2);
  EXPECT_EQ(cut.size(), 9u);
  EXPECT_EQ(cut["_truncated_fields"], 4);
  EXPECT_TRUE(cut.contains("f17"));
  EXPECT_FALSE(cut.contains("f18"));
}

TEST(McpFollowupBundle, GoldenSummary) {
  // The payload has no count of its own, and the length of the nested results array is not taken
  // for one, so no returned_count line appears. The preview shows the row as a stub, whereas the
  // primary file holds the full value indented by two spaces.
  const GenericMcpBundleBlueprint bundle = write_mcp_followup_bundle(
      "mcp_docs__search",
      mb_json(R"({"structuredContent": {"results": [{"id": 1}], "total": 9, "has_more": true},
                 "path_handles": ["@session/a", "@session/b"]})"));
  EXPECT_EQ(file_at(bundle, "summary.md").bytes,
            "- tool: mcp_docs__search\n"
            "- primary_payload_kind: structured\n"
            "- total_count: 9\n"
            "- has_more: true\n"
            "- files_followup_allowed: true\n"
            "- path_handles_count: 2\n"
            "- primary_file: primary/result.json\n"
            "- semantic_preview: {\"has_more\":true,\"results\":[{\"count\":1,\"type\":\"object\"}],\"total\":9}");
  EXPECT_EQ(file_at(bundle, "primary/result.json").bytes,
            "{\n  \"has_more\": true,\n  \"results\": [\n    {\n      \"id\": 1\n    }\n  ],\n  \"total\": 9\n}");
}

}  // namespace
}  // namespace halvet
