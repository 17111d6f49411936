#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "tools/results/result_rows.h"

namespace halvet::summary {
namespace {

Json rows_json(const char* text) { return Json::parse(text); }

TEST(ResultRows, CompactSearchRowTable) {
  const std::string long_snippet(500, 's');
  struct Case {
    const char* name;
    Json row;
    Json expected;
  };
  const std::vector<Case> cases = {
      {"bare text", Json("plain"), Json("plain")},
      {"null", Json(nullptr), Json(nullptr)},
      {"array", rows_json("[1, {\"a\": 2}]"), rows_json("[1, {\"a\": 2}]")},
      {"copied keys, null title dropped, unknown keys dropped",
       rows_json(R"({"rank": 1, "title": null, "patent_number": "US1", "claims": "long", "score": 0.5,
                    "doc_state": {"x": 1}})"),
       rows_json(R"({"rank": 1, "patent_number": "US1", "score": 0.5, "doc_state": {"x": 1}})")},
      {"image refs supersede the first image URL",
       rows_json(R"({"image_refs": [" r1 ", "r2"], "image_urls": ["u1"], "first_image_url": "u0"})"),
       rows_json(R"({"image_refs": ["r1", "r2"]})")},
      {"image URLs keep the first image URL",
       rows_json(R"({"image_urls": ["u1", "u2"], "first_image_url": "u0"})"),
       rows_json(R"({"image_urls": ["u1", "u2"], "first_image_url": "u0"})")},
      {"long snippet", Json{{"snippet", long_snippet}}, Json{{"snippet_short", std::string(220, 's') + "..."}}},
      {"blank snippet falls to the window",
       rows_json(R"({"snippet": "  ", "text": "body", "content_window": {"text": " window text "}})"),
       rows_json(R"({"snippet_short": "window text", "content_window_preview": {"text_preview": "window text"}})")},
      {"null snippet hides text", rows_json(R"({"snippet": null, "text": "body"})"), Json::object()},
      {"abstract when snippet and text are missing", rows_json(R"({"abstract": " abs "})"),
       rows_json(R"({"snippet_short": "abs"})")},
      {"window fields", rows_json(R"({"content_window": {"offset": 5, "returned_chars": 10, "total_chars": null,
                                                         "has_more": true, "source": "pdf", "extra": 1}})"),
       rows_json(R"({"content_window_preview": {"offset": 5, "returned_chars": 10, "has_more": true,
                                                  "source": "pdf"}})")},
      {"empty window", rows_json(R"({"content_window": {}})"), Json::object()},
  };
  for (const Case& c : cases) EXPECT_EQ(compact_search_row(c.row), c.expected) << c.name;
}

TEST(ResultRows, TruncateSummaryListTakesTheFirstRows) {
  const std::vector<Json> rows = {rows_json(R"({"title": "a", "x": 1})"), Json("b"), rows_json(R"({"title": "c"})")};
  const std::vector<Json> two = truncate_summary_list(rows, 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], rows_json(R"({"title": "a"})"));
  EXPECT_EQ(two[1], Json("b"));
  EXPECT_EQ(truncate_summary_list(rows, 10).size(), 3u);
  EXPECT_TRUE(truncate_summary_list(rows, 0).empty());
}

TEST(ResultRows, CompactPromptViewRowTable) {
  const std::string long_text(400, 'd');
  struct Case {
    const char* name;
    Json row;
    Json expected;
  };
  const std::vector<Case> cases = {
      {"bare text is trimmed and cut", Json("  t  "), Json("t")},
      {"array at depth 1", rows_json("[[1], 2]"), rows_json(R"([{"type": "array", "count": 1}, 2])")},
      {"blank abstract, long description as snippet", Json{{"abstract", " "}, {"description", long_text}},
       Json{{"snippet", std::string(360, 'd') + "..."}}},
      {"abstract wins over snippet", rows_json(R"({"abstract": "A", "snippet": "S"})"),
       rows_json(R"({"abstract": "A"})")},
      {"keys at depth 1", rows_json(R"({"id": "x", "inventors": ["a", ["b"]], "ipc": {"main": {"k": 1}},
                                         "legal_status": null, "other": 1})"),
       rows_json(R"({"id": "x", "inventors": ["a", {"type": "array", "count": 1}],
                     "ipc": {"main": {"type": "object", "count": 1}}})")},
  };
  for (const Case& c : cases) EXPECT_EQ(compact_prompt_view_row(c.row), c.expected) << c.name;
}

TEST(ResultRows, WebSearchReferenceJsonForm) {
  const std::vector<WebSearchReference> refs = {{std::nullopt, "https://a", std::nullopt},
                                                {"Name", "https://b", "quote"}};
  EXPECT_EQ(references_to_json(refs),
            rows_json(R"([{"name": null, "url": "https://a"}, {"name": "Name", "url": "https://b",
                          "excerpt": "quote"}])"));
}

}  // namespace
}  // namespace halvet::summary
