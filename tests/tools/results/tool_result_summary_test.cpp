/*
 * Checks how a tool call and its result are condensed into the short JSON summary that the model
 * reads. Golden fixtures on disk pin whole summaries, while the other tests build small inputs in
 * code and pin single rules: which branch is picked, how refs and failures are read, where long
 * text is cut, and how large the outcome may grow. The tests share no mutable state, so they can
 * run in any order. The golden test reads from the source tree, so the build has to define
 * HALVET_SOURCE_DIR.
 */
#include "tools/results/tool_result_summary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_support.h"
#include "tools/results/result_extraction.h"

namespace halvet::summary {
namespace {

namespace fs = std::filesystem;

fs::path summary_fixture_dir() {
  return fs::path(HALVET_SOURCE_DIR) / "tests" / "tools" / "results" / "fixtures" / "summaries";
}

// Every fixture holds a call (tool, arguments, result) and the summary the model reads.
TEST(ToolResultSummary, GoldenPerBranch) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(summary_fixture_dir())) files.push_back(entry.path());
  // A directory iterator gives entries in an unspecified order, so sorting keeps the order of
  // reported failures the same on each machine.
  std::sort(files.begin(), files.end());
  // Without this check an empty folder would let the test pass having compared nothing.
  ASSERT_FALSE(files.empty());
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    const Json fixture = Json::parse(testing::slurp(file));
    // Lookups with at() throw when a fixture lacks a key, so an incomplete fixture fails the test
    // instead of comparing against null.
    const Json got = summarize_tool_result(fixture.at("tool").get<std::string>(), fixture.at("arguments"),
                                           fixture.at("result"));
    EXPECT_EQ(got, fixture.at("expected")) << to_json_pretty(got);
  }
}

// Tells which branch made a summary from a key that marks it. The checks run in order and the
// first hit wins, so a summary holding two of these keys is named after the earlier one. With no
// hit the whole summary goes into the returned name, so a mismatch in the dispatch table prints
// what was really produced.
std::string summary_kind(const Json& summary) {
  if (summary.contains("top_patent_numbers")) return "search_payload";
  if (summary.contains("session_file_paths_count")) return "fetch";
  if (summary.contains("preview_meta")) return "files";
  if (summary.contains("matched_count")) return "generic";
  if (summary.contains("top_urls")) return "web_search";
  if (summary.contains("script_ref")) return "python";
  return "other:" + summary.dump();
}

TEST(ToolResultSummary, DispatchTable) {
  // The four results differ in shape, because shape can outrank the tool name: rows with a
  // patent_number, a row with a markdown key (even a null one), an object with neither, and title
  // and url rows nested under structuredContent.
  const Json search = Json::parse(R"({"results": [{"patent_number": "US1", "title": "t"}], "returned_count": 1})");
  const Json fetch = Json::parse(R"({"results": [{"markdown": null}]})");
  const Json plain = Json::parse(R"({"ok": true})");
  const Json web = Json::parse(R"({"structuredContent": {"results": [{"title": "T", "url": "https://a"}]}})");
  struct Case {
    const char* tool;
    // Held by reference, so the Json values above must stay alive for as long as the table is
    // used.
    const Json& result;
    const char* kind;
  };
  const Case cases[] = {
      {"exec", search, "search_payload"},          // a search payload wins over the tool name
      {"mcp_s__search", search, "search_payload"},
      {"python", fetch, "fetch"},                  // so does a document fetch
      {"files", plain, "files"},
      {"Files", plain, "generic"},                 // names compare exactly
      {" files ", plain, "generic"},
      {"python", plain, "python"},
      {"PYTHON", plain, "generic"},
      {"web_search", plain, "web_search"},
      {"mcp_w__search", web, "web_search"},        // MCP search rows
      {"lumetra_search", web, "generic"},          // search rows only under MCP names
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    EXPECT_EQ(summary_kind(summarize_tool_result(c.tool, Json::object(), c.result)), c.kind);
  }
  // Skills: the action is trimmed, and compared with case.
  EXPECT_TRUE(summarize_tool_result("skills", Json{{"action", " list "}}, Json::object()).contains("skills"));
  // "List" is not taken for "list": the summary repeats the action as given and has no skills
  // member, which the next line checks.
  EXPECT_EQ(summarize_tool_result("skills", Json{{"action", "List"}}, Json::object()).value("action", ""), "List");
  EXPECT_FALSE(summarize_tool_result("skills", Json{{"action", "List"}}, Json::object()).contains("skills"));
}

TEST(ToolResultSummary, FilesRefsAndPythonStatus) {
  // A path_ref that is not a text is the empty text, and "path" is not consulted then.
  Json got = summarize_tool_result("files", Json{{"path_ref", 7}, {"path", "a.md"}, {"dest", " b.md "}}, Json::object());
  EXPECT_EQ(got["path_ref"], "");
  EXPECT_EQ(got["dest_ref"], "b.md");
  // The result was an empty object, yet preview_meta still carries its five keys, with null for
  // what the result does not give.
  EXPECT_EQ(got["preview_meta"], Json::parse(R"({"count": null, "lines": null, "range": null,
      "total_matches": null, "truncated": null})"));

  struct Case {
    const char* result;
    const char* status;
  };
  // A null error counts as no error, while an empty text counts as a failure: the rule is "present
  // and not null", not "has content". Both python and fetch are held to it.
  for (const Case& c : {Case{R"({"error": null})", "completed"}, Case{R"({"error": ""})", "failed"},
                        Case{R"({"error": {"code": 1}})", "failed"}, Case{R"({})", "completed"}}) {
    SCOPED_TRACE(c.result);
    EXPECT_EQ(summarize_tool_result("python", Json::object(), Json::parse(c.result))["status"], c.status);
    EXPECT_EQ(summarize_tool_result("fetch", Json::object(), Json::parse(c.result))["status"], c.status);
  }
}

// An MCP payload whose compact text has exactly `chars` characters: {"t":"x...x"}.
Json mcp_payload_of_chars(std::size_t chars) {
  // The frame {"t":""} takes 8 characters, so 2200 asks for 2192 letters. Pass at least 8: the
  // subtraction is unsigned and would wrap to a huge length below that.
  return Json{{"structuredContent", {{"t", std::string(chars - 8, 'x')}}}};
}

TEST(ToolResultSummary, PrimaryPayloadBoundary) {
  // 2200 characters is the longest payload that is kept whole. One more and the excerpt takes the
  // place of primary_payload, so a reader finds one of the two keys and not both.
  const Json whole = summarize_tool_result("mcp_s__get", Json::object(), mcp_payload_of_chars(2200));
  EXPECT_EQ(whole["primary_payload_size_chars"], 2200);
  EXPECT_EQ(whole["primary_payload_truncated"], false);
  EXPECT_EQ(whole["primary_payload"], mcp_payload_of_chars(2200)["structuredContent"]);
  EXPECT_FALSE(whole.contains("primary_payload_excerpt"));

  const Json cut = summarize_tool_result("mcp_s__get", Json::object(), mcp_payload_of_chars(2201));
  EXPECT_EQ(cut["primary_payload_size_chars"], 2201);
  EXPECT_EQ(cut["primary_payload_truncated"], true);
  EXPECT_FALSE(cut.contains("primary_payload"));
  // The first 2200 characters, the closing quote included, with nothing appended.
  EXPECT_EQ(cut["primary_payload_excerpt"], R"({"t":")" + std::string(2193, 'x') + "\"");

  // Characters, not bytes: a payload of two-byte letters is cut on a character boundary.
  const Json wide = summarize_tool_result("mcp_s__get", Json::object(),
                                          Json{{"structuredContent", {{"t", [] {
                                                  std::string s;
                                                  for (int i = 0; i < 2300; ++i) s += "\xc3\xa9";
                                                  return s;
                                                }()}}}});
  // 2300 letters plus the 8 characters of the frame.
  EXPECT_EQ(wide["primary_payload_size_chars"], 2308);
  const std::string excerpt = wide["primary_payload_excerpt"].get<std::string>();
  // The 2200 characters kept are the 6 of {"t":" and then 2194 letters at two bytes, which makes
  // 4394 bytes. A cut by bytes would give 2200 here.
  EXPECT_EQ(excerpt.size(), 6 + 2 * 2194u);
  // A non-MCP tool gets the depth-2 preview and no primary payload keys.
  const Json other = summarize_tool_result("custom", Json::object(), mcp_payload_of_chars(2201));
  EXPECT_FALSE(other.contains("primary_payload_size_chars"));
  // In the preview the limit applies to the text value itself: 260 of its 2193 letters stay and
  // three dots are added, unlike the excerpt above, which gets no mark.
  EXPECT_EQ(other["preview"], Json::parse(R"({"t": ")" + std::string(260, 'x') + R"(..."})"));
}

TEST(ToolResultSummary, PathHandlesNote) {
  EXPECT_EQ(summarize_tool_result("custom", Json::object(), Json::object())["path_handles_note"],
            "No path handles published.");
  // The nested braces build an array with one object in it. One published handle is enough to drop
  // the note, and that handle becomes display_ref.
  const Json with_handle =
      summarize_tool_result("custom", Json::object(), Json{{"path_handles", {{{"handle", "@tool:a/b"}}}}});
  EXPECT_FALSE(with_handle.contains("path_handles_note"));
  EXPECT_EQ(with_handle["display_ref"], "@tool:a/b");
}

// 20,000 objects of about 500 bytes: the summary stays small however large the payload.
TEST(ToolResultSummary, LargeMcpPayloadStaysBounded) {
  Json rows = Json::array();
  for (int i = 0; i < 20000; ++i) {
    rows.push_back(Json{{"id", i}, {"title", "row " + std::to_string(i)}, {"body", std::string(480, 'b')}});
  }
  // The rows are moved in, as they come to roughly 10 MB of text and a copy would double that.
  const Json result{{"structuredContent", {{"items", std::move(rows)}, {"count", 20000}}}};
  for (const char* tool : {"mcp_big__dump", "custom_dump"}) {
    SCOPED_TRACE(tool);
    Json got = summarize_tool_result(tool, Json::object(), result);
    ASSERT_TRUE(got.contains("preview"));
    // The preview is taken out before measuring, so the 8 KiB limit covers the rest of the
    // summary. The assertion above makes sure there was a preview to take out.
    got.erase("preview");
    EXPECT_LE(to_json_text(got).size(), 8u * 1024u);
    EXPECT_EQ(got["returned_count"], 20000);
  }
}

TEST(ToolResultSummary, ExtractedViewGivesTheSameSummary) {
  // The payload is JSON written as text inside a content block. Both status and total come from
  // that inner text, so the test also shows that it gets parsed: "error" is reported as "failed"
  // and total as total_count.
  const Json result = Json::parse(R"({"content": [{"type": "text", "text": "{\"total\": 3, \"status\": \"error\"}"}]})");
  const ResultPayload view(result);
  const Json got = summarize_tool_result("mcp_s__t", Json::object(), view);
  EXPECT_EQ(got, summarize_tool_result("mcp_s__t", Json::object(), result));
  EXPECT_EQ(got["status"], "failed");
  EXPECT_EQ(got["total_count"], 3);
}

}  // namespace
}  // namespace halvet::summary
