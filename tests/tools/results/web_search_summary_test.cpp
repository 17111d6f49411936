/*
 * Checks the summary of a web search: the query, the counts, the top links, the preview rows and a
 * small sample of path handles. The handle sample is tested alone first, then as part of the full
 * summary. Rows come either from raw results through the row reader or from a small helper that
 * sets the fields directly, which allows urls that are blank or repeated.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "tools/results/web_search_summary.h"

namespace halvet::summary {
namespace {

TEST(WebSearchSummary, PathHandlesSampleTable) {
  struct Case {
    const char* name;
    const char* result;
    std::size_t sample_size;
    std::uint64_t count;
    const char* sample;
  };
  // The count covers the whole array, while the sample looks at the first sample_size places and
  // keeps what it can use. In the third row the text "h0" fills place one of four, so h1 to h3 are
  // sampled, h4 is not reached and the count is 5. A null field is left out of a sampled handle,
  // but a handle that is a number is kept.
  const Case cases[] = {
      {"not an array", R"({"path_handles": {"handle": "h1"}})", 4, 0, "[]"},
      {"result not an object", R"(["h1"])", 4, 0, "[]"},
      {"a text uses up the first place", R"({"path_handles": ["h0",
          {"handle": "h1", "field": "file_path"}, {"handle": "h2", "field": "saved_to"},
          {"handle": "h3", "field": "markdown"}, {"handle": "h4", "field": "x"}]})",
       4, 5,
       R"([{"handle": "h1", "field": "file_path"}, {"handle": "h2", "field": "saved_to"},
           {"handle": "h3", "field": "markdown"}])"},
      {"other keys only: counted, not sampled", R"({"path_handles": [{"path": "/a"}, {"handle": 7, "field": null}]})",
       4, 2, R"([{"handle": 7}])"},
      {"sample size bounds the walk", R"({"path_handles": [{"handle": "a"}, {"handle": "b"}, {"handle": "c"}]})", 2,
       3, R"([{"handle": "a"}, {"handle": "b"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PathHandlesSample got = path_handles_summary(Json::parse(c.result), c.sample_size);
    EXPECT_EQ(got.count, c.count);
    EXPECT_EQ(Json(got.sample), Json::parse(c.sample));
  }
}

// The title is the sole entry in meta, so the preview row expected for a blank url is just that
// title.
WebResultRow web_row_with_url(const char* url) {
  WebResultRow row;
  row.url = url;
  row.meta = {{"title", "t"}};
  return row;
}

TEST(WebSearchSummary, SummaryTable) {
  // Rows read from raw results give the compact object as the preview row.
  std::vector<WebResultRow> rows;
  // The second raw row uses other key names: name, link and content end up as title, url and
  // snippet. The first shows that a url is trimmed.
  for (const char* raw : {R"({"title": "A", "url": " https://a.example ", "snippet": "sa", "rank": 1})",
                          R"({"name": "B", "link": "https://b.example", "content": "sb"})"}) {
    auto row = read_web_result_row(Json::parse(raw));
    ASSERT_TRUE(row.has_value());
    rows.push_back(std::move(*row));
  }
  Json result = Json::parse(R"({"path_handles": [{"handle": "h1", "field": "url"}]})");
  EXPECT_EQ(build_web_search_summary(std::string("rust async"), "news", result, rows, 2, 40),
            Json::parse(R"({"query": "rust async", "type": "news", "returned_count": 2, "total_available": 40,
                "top_urls": ["https://a.example", "https://b.example"],
                "preview_rows": [{"title": "A", "url": "https://a.example", "snippet": "sa", "rank": 1},
                                 {"title": "B", "url": "https://b.example", "snippet": "sb"}],
                "path_handles_count": 1, "path_handles_sample": [{"handle": "h1", "field": "url"}]})"));

  // No query, no matched total, blank urls: empty query, no total_available, no top_urls.
  std::vector<WebResultRow> blank(4, web_row_with_url("  "));
  // returned_count is the number passed in, here 0, and is not worked out from the four rows
  // given.
  EXPECT_EQ(build_web_search_summary(std::nullopt, "web", Json(nullptr), blank, 0, std::nullopt),
            Json::parse(R"({"query": "", "type": "web", "returned_count": 0, "top_urls": [],
                "preview_rows": [{"title": "t"}, {"title": "t"}, {"title": "t"}, {"title": "t"}],
                "path_handles_count": 0, "path_handles_sample": []})"));

  // top_urls stops at six; preview_rows keeps every given row; keys serialise in byte order.
  std::vector<WebResultRow> many;
  // Row 1 has no url, which leaves seven usable ones out of eight. Six are kept, and equal urls
  // are not merged.
  for (int i = 0; i < 8; ++i) many.push_back(web_row_with_url(i == 1 ? "" : "u"));
  Json summary = build_web_search_summary(std::string("q"), "web", Json::object(), many, 8, std::nullopt);
  EXPECT_EQ(summary["top_urls"], Json::parse(R"(["u", "u", "u", "u", "u", "u"])"));
  EXPECT_EQ(summary["preview_rows"].size(), 8u);
  EXPECT_EQ(to_json_text(build_web_search_summary(std::nullopt, "web", Json::object(), {}, 0, std::nullopt)),
            R"({"path_handles_count":0,"path_handles_sample":[],"preview_rows":[],"query":"","returned_count":0,"top_urls":[],"type":"web"})");
}

}  // namespace
}  // namespace halvet::summary
