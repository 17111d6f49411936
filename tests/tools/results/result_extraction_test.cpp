/*
 * Checks how search and fetch results of differing shapes are recognized and turned into uniform
 * rows, queries and counts. The extraction functions take optional call arguments, with a null
 * pointer meaning none, and a result that may wrap its payload in structuredContent; they return
 * an empty optional when the result is not of their kind. Later tests take the smaller readers one
 * by one: the key and pointer lookups, the tests for a payload's kind, and the builders for a
 * single row or card. Tables set near-miss inputs beside accepted ones to fix where the line runs.
 */
#include "tools/results/result_extraction.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tools/results/fetch_rows.h"
#include "tools/results/search_call_keys.h"

namespace halvet {
namespace {

Json ex_json(const char* text) { return Json::parse(text); }

// An MCP call result carrying the payload as structured content.
Json mcp_result(const char* payload) { return Json{{"structuredContent", Json::parse(payload)}}; }

TEST(ResultExtraction, FirstNonemptyStringField) {
  const Json row = ex_json(R"({"title": "  ", "name": " Report ", "label": 3})");
  // The fields are tried in the order of the list, and a blank title is passed over for the next
  // name; the value comes back trimmed.
  EXPECT_EQ(first_nonempty_string_field(row, {"title", "name"}), "Report");
  // The number 3 is not converted to text, so neither field qualifies.
  EXPECT_EQ(first_nonempty_string_field(row, {"label", "title"}), std::nullopt);
  EXPECT_EQ(first_nonempty_string_field(Json("x"), {"title"}), std::nullopt);
}

TEST(ResultExtraction, WebSearchRowsTable) {
  struct Case {
    const char* name;
    const char* tool;
    const char* arguments;  // "" for none
    const char* payload;
    // Whether the extraction should return a value at all; the fields after it are compared only
    // if so, and their defaults keep the refused cases short.
    bool answers;
    std::size_t rows = 0;
    std::optional<std::string> query = std::nullopt;
    std::uint64_t returned = 0;
    std::optional<std::uint64_t> matched = std::nullopt;
  };
  // An empty list is accepted only with a query and a top-level results key, even if that key
  // holds the number 5 and the list is found in data.items. A numeric query in the arguments hides
  // their "q", so the payload's query is used. The payload array gives 1 row but a returned count
  // of 2, because the unusable 4 is counted. A count inside page_meta is read even as text, and
  // total_results takes precedence over total.
  const Case cases[] = {
      {"empty results with a query", "mcp_w__search", R"({"query": "x"})", R"({"results": []})", true, 0, "x", 0},
      {"empty results without a query", "mcp_w__search", "", R"({"results": []})", false},
      {"only data.items, empty", "mcp_w__search", R"({"query": "x"})", R"({"data": {"items": []}})", false},
      {"a top-level results number beside empty data.items", "mcp_w__search", R"({"query": "x"})",
       R"({"results": 5, "data": {"items": []}})", true, 0, "x", 0},
      {"results text, items array", "mcp_w__search", "",
       R"({"results": "no", "items": [{"title": "T", "url": "https://a"}]})", true, 1, std::nullopt, 1},
      {"query number shadows q", "mcp_w__search", R"({"query": 7, "q": "x"})",
       R"({"q": "from payload", "results": [{"title": "T", "url": "https://a"}]})", true, 1, "from payload", 1},
      {"not an MCP name", "web_search", R"({"query": "x"})", R"({"results": [{"title": "T", "url": "https://a"}]})",
       false},
      {"payload array", "mcp_w__search", R"({"q": "x"})", R"([{"title": "T", "url": "https://a"}, 4])", true, 1, "x",
       2},
      {"counts from the tables", "mcp_w__search", "",
       R"({"page_meta": {"count": "12"}, "count": -1, "total": 40, "total_results": 7,
           "results": [{"title": "T", "url": "https://a"}]})",
       true, 1, std::nullopt, 12, 7},
      {"rows without url or references", "mcp_w__search", R"({"q": "x"})", R"({"results": [{"title": "T"}]})", false},
  };
  for (const auto& c : cases) {
    const Json args = *c.arguments ? ex_json(c.arguments) : Json();
    // The arguments go in as a pointer so that a call without arguments is told apart from one
    // with an empty object.
    auto got = extract_search_result_rows(c.tool, *c.arguments ? &args : nullptr, mcp_result(c.payload));
    // A fatal check, since the lines below dereference the optional.
    ASSERT_EQ(got.has_value(), c.answers) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->rows.size(), c.rows) << c.name;
    EXPECT_EQ(got->query, c.query) << c.name;
    EXPECT_EQ(got->returned_count, c.returned) << c.name;
    EXPECT_EQ(got->matched_total, c.matched) << c.name;
  }
}

TEST(ResultExtraction, PatentSearchQueryTable) {
  const char* doc = R"({"patent_number": "US1", "title": "A", "abstract": "x"})";
  struct Case {
    const char* name;
    std::string result;
    const char* arguments;
    std::optional<std::string> query;
    std::size_t rows;
  };
  // The first list that is an array is taken, so one entry in docs beats two in results, and a
  // docs object is passed over. Keywords are joined up to six: " " and 3 are skipped without using
  // up a place, and "g" falls outside. An empty filters object yields the marker, a null one does
  // not. The query from the arguments is trimmed and beats the one in the result.
  const Case cases[] = {
      {"docs before results", std::string(R"({"docs": [)") + doc + R"(], "results": [)" + doc + "," + doc + "]}", "",
       std::nullopt, 1},
      {"data.docs object, results array", std::string(R"({"data": {"docs": {}}, "results": [)") + doc + "]}", "",
       std::nullopt, 1},
      {"keywords array", std::string(R"({"results": [)") + doc + R"(], "keywords": ["a", " ", "b", 3, "c", "d", "e", "f", "g"]})",
       "", "a b c d e f", 1},
      {"filters only", std::string(R"({"results": [)") + doc + R"(], "filters": {}})", "", "[filters_only]", 1},
      {"filters null", std::string(R"({"results": [)") + doc + R"(], "filters": null})", "", std::nullopt, 1},
      {"arguments query first", std::string(R"({"query": "r", "results": [)") + doc + "]}",
       R"({"semantic_query": " s "})", "s", 1},
  };
  for (const auto& c : cases) {
    const Json args = *c.arguments ? ex_json(c.arguments) : Json();
    auto got = extract_search_query(*c.arguments ? &args : nullptr, Json::parse(c.result));
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->query, c.query) << c.name;
    EXPECT_EQ(got->rows.size(), c.rows) << c.name;
    // None of these results states a count, so the number of rows stands in for it.
    EXPECT_EQ(got->returned_count, c.rows) << c.name;
  }
  // A title alone does not identify a document, so the list holds no usable row.
  EXPECT_FALSE(extract_search_query(nullptr, ex_json(R"({"results": [{"title": "no id"}]})")));
  // The rows are the compact cards, ranked by their position in the list.
  auto cards = extract_search_query(nullptr, ex_json(R"({"results": [{"x": 1}, {"paper_id": "P", "text": "t"}]})"));
  ASSERT_TRUE(cards);
  // The first entry is refused but still takes up its position, hence rank 2. The text also fills
  // the missing abstract and snippet.
  EXPECT_EQ(cards->rows.at(0), ex_json(R"({"rank": 2, "paper_id": "P", "text": "t", "abstract": "t", "snippet": "t"})"));
}

TEST(ResultExtraction, BothSearchExtractionsReadAnMcpPayload) {
  // The row carries both a link and a patent number, which satisfies the web reader and the
  // document reader alike, so a caller trying both must settle the order itself.
  const Json result = mcp_result(R"({"results": [{"patent_number": "US1", "title": "T", "url": "https://a",
                                                    "source": "patent"}]})");
  EXPECT_TRUE(extract_search_query(nullptr, result));
  EXPECT_TRUE(extract_search_result_rows("mcp_s__find", nullptr, result));
}

TEST(ResultExtraction, SearchRowsTestAgreesWithTheExtraction) {
  // The two answers are compared with each other and not with fixed values. The texts therefore
  // mix refused results with accepted ones, including a usable row behind unusable ones, a docs
  // value that is not an array, and a wrapped payload. A change to the rules of one function must
  // be made in the other too.
  const char* results[] = {
      R"({})",
      R"({"results": []})",
      R"({"results": [{"x": 1}, 3, {"paper_id": "P", "text": "t"}]})",
      R"({"results": [{"url": "https://x"}]})",
      R"({"data": {"docs": "no"}, "docs": [{"patent_number": "US1", "source": "patent"}]})",
      R"({"structuredContent": {"hits": [{"id": "a", "abstract": "b"}]}})",
  };
  for (const char* text : results) {
    SCOPED_TRACE(text);
    const Json result = ex_json(text);
    EXPECT_EQ(has_search_query_rows(ResultPayload(result)), extract_search_query(nullptr, result).has_value());
  }
}

TEST(ResultExtraction, FetchCountsTable) {
  // Keys are trimmed, and the empty text and the number are dropped, leaving k1 and k2.
  const Json args = ex_json(R"({"keys": [" k1 ", "", 3, "k2"], "key_type": " pn "})");
  auto counts = read_fetch_result_counts(
      &args, ex_json(R"({"results": [{"key": "k1", "success": true, "markdown": "m"},
                                     {"key": "k2", "success": false, "markdown": null},
                                     {"title": "not a row"}]})"));
  ASSERT_TRUE(counts);
  // The entry with only a title is not a row, so the total, which is not stated here, is counted
  // as 2: one success and one failure.
  EXPECT_EQ(counts->rows.size(), 2u);
  EXPECT_EQ(counts->keys, (std::vector<std::string>{"k1", "k2"}));
  EXPECT_EQ(counts->key_type, "pn");
  EXPECT_EQ(counts->total, 2u);
  EXPECT_EQ(counts->success_count, 1u);
  EXPECT_EQ(counts->failed_count, 1u);

  // Counts stated in the payload win over counting: success_count "3" is read as 3 and total is 9
  // although one row is listed.
  auto stated = read_fetch_result_counts(
      nullptr, ex_json(R"({"success_count": "3", "total": 9, "items": [{"input_key": "a", "images": [],
                                                                    "input_key_type": "url"}]})"));
  ASSERT_TRUE(stated);
  EXPECT_EQ(stated->success_count, 3u);
  EXPECT_EQ(stated->total, 9u);
  // Without arguments the key type is taken from the row, and since it is "url", the input key "a"
  // also becomes the row's url.
  EXPECT_EQ(stated->key_type, "url");
  EXPECT_EQ(stated->rows.at(0).url, "a");
  EXPECT_FALSE(read_fetch_result_counts(nullptr, ex_json(R"({"results": [{"title": "x"}]})")));
}

TEST(ResultExtraction, QueryValueOfResult) {
  const Json payload = ex_json(R"({"results": [], "returned_count": 0})");
  // A payload already in the target shape is returned unchanged, even with no rows.
  EXPECT_EQ(query_value_of_result(nullptr, payload), payload);
  const Json args = ex_json(R"({"query": "q"})");
  // Any other shape is rebuilt: the query comes from the arguments, total becomes matched_total,
  // and returned_count is the number of cards.
  EXPECT_EQ(query_value_of_result(&args, ex_json(R"({"docs": [{"paper_id": "P", "text": "t"}], "total": 5})")),
            ex_json(R"({"query": "q", "matched_total": 5, "returned_count": 1,
                        "results": [{"rank": 1, "paper_id": "P", "text": "t", "abstract": "t", "snippet": "t"}]})"));
  // A link without a document key makes no card, and the query alone is not enough to produce a
  // value.
  EXPECT_FALSE(query_value_of_result(&args, ex_json(R"({"results": [{"url": "https://x"}]})")));
}

TEST(SearchCallKeys, ReadersTable) {
  // The pointer goes to the first candidate that is an array, so the results object is skipped.
  EXPECT_EQ(summary::find_rows_pointer(ex_json(R"({"results": {}, "rows": []})")), "/rows");
  EXPECT_EQ(summary::find_rows_pointer(ex_json(R"({"data": {"docs": []}})")), "/data/docs");
  EXPECT_EQ(summary::find_rows_pointer(ex_json("[]")), std::nullopt);
  const Json args = ex_json(R"({"keys": "k"})"), payload = ex_json(R"({"keys": ["a"]})");
  // The sources are tried in order; the plain text "k" is not a list, so the payload's array is
  // used.
  EXPECT_EQ(summary::read_key_list({&args, &payload}), ex_json(R"(["a"])"));
  const Json null_filters = ex_json(R"({"filters": null})"), empty_filters = ex_json(R"({"filters": {}})");
  // A null pointer stands for a source that is not there and is skipped, just like a filters value
  // of null.
  EXPECT_EQ(summary::filters_only_marker({&null_filters, nullptr}), std::nullopt);
  EXPECT_EQ(summary::filters_only_marker({&null_filters, &empty_filters}), "[filters_only]");
  // Six words are taken, so "g" and "h" are cut off before the number and the blank matter.
  EXPECT_EQ(summary::keywords_text(ex_json(R"({"keywords": ["a","b","c","d","e","f","g","h", 1, " "]})")),
            "a b c d e f");
  EXPECT_EQ(summary::keywords_text(ex_json(R"({"keywords": "  pad  "})")), "pad");
  EXPECT_EQ(summary::keywords_text(ex_json(R"({"keywords": []})")), std::nullopt);
}

TEST(FetchRows, IsFetchRowsResultTable) {
  // The list must hold something: an empty one fails despite a numeric total. Beyond that, either
  // a count given as a number, even 0, or one row with fetch fields is enough; total "3" as text
  // does not count, while a markdown field that is null does. A bare array at the top is refused.
  const std::pair<const char*, bool> cases[] = {
      {R"({"results": [], "total": 3})", false},
      {R"({"results": [{"title": "x"}], "success_count": 0})", true},
      {R"({"results": [{"title": "x"}], "total": "3"})", false},
      {R"({"results": [1, 2, {"markdown": null}]})", true},
      {R"([{"key": "a", "markdown": "m"}])", false},
      {R"({"items": [{"key": "a", "success": true}]})", true},
      {"null", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(summary::is_fetch_rows_result(ex_json(text)), expected) << text;
}

TEST(SearchRows, SearchPayloadAndRowReaders) {
  EXPECT_TRUE(is_search_result_payload(ex_json(R"({"results": [], "returned_count": 0})")));
  // The count must be a non-negative integer; 3.0 is stored as a floating-point number and fails.
  EXPECT_FALSE(is_search_result_payload(ex_json(R"({"results": [], "returned_count": 3.0})")));
  EXPECT_FALSE(is_search_result_payload(ex_json(R"({"results": [], "returned_count": -1})")));
  // One valid count is enough, so matched_total 2 makes up for the -1.
  EXPECT_TRUE(is_search_result_payload(ex_json(R"({"results": [{"title": 1}], "returned_count": -1, "matched_total": 2})")));
  // The count is valid here, but the listed row has the url and snippet of a web hit and no
  // document key, so the payload is refused.
  EXPECT_FALSE(is_search_result_payload(ex_json(R"({"results": [{"url": "u", "snippet": "s"}], "returned_count": 1})")));

  auto row = read_web_result_row(ex_json(R"({"url": " https://a ", "snippet": "s", "score": "12", "rank": 2,
                                             "references": [{"title": "no link"}, {"href": "https://r", "quote": "q"}]})"));
  ASSERT_TRUE(row);
  // The score given as text is dropped while the numeric rank stays. The reference without a link
  // is left out; in the other one, href and quote are read as url and excerpt, and the missing
  // name is written as null.
  EXPECT_EQ(row->meta, ex_json(R"({"url": "https://a", "snippet": "s", "rank": 2,
                                   "references": [{"name": null, "url": "https://r", "excerpt": "q"}]})"));
  EXPECT_FALSE(read_web_result_row(ex_json(R"({"title": "t"})")));
  EXPECT_FALSE(read_web_result_row(ex_json(R"({"url": "https://a"})")));
  // References that carry a link and an excerpt make a row by themselves, while the title alone
  // and the url alone above do not.
  EXPECT_TRUE(read_web_result_row(ex_json(R"({"references": [{"url": "https://r", "excerpt": "e"}]})")));
  // The input is one character over the limit of 600, so the cut takes effect.
  EXPECT_EQ(read_web_result_row(Json::parse(R"({"url": "u", "snippet": ")" + std::string(601, 'x') + R"("})"))->snippet,
            std::string(600, 'x') + "...");
}

TEST(SearchRows, SearchResultCardTable) {
  // A document number and a title are not enough without a source, link or text.
  EXPECT_FALSE(search_result_card(0, ex_json(R"({"patent_number": "US1", "title": "t"})")));
  auto by_url = search_result_card(2, ex_json(R"({"patent_number": "  ", "url": "https://u", "source": "x",
                                                  "legal_status": null, "score": 0.87, "ipc": " H01 "})"));
  ASSERT_TRUE(by_url);
  // The rank is the position plus one, so 2 gives 3. The blank patent number is copied as it
  // stands, the null field is dropped, and the single ipc text becomes a trimmed list of one.
  EXPECT_EQ(*by_url, ex_json(R"({"rank": 3, "patent_number": "  ", "url": "https://u", "source": "x", "score": 0.87,
                                 "ipc": ["H01"]})"));
  // The title is null, so it is taken from the text: the heading line and the blank line are
  // skipped, and the asterisks are removed from "**Solar cell**".
  auto titled = search_result_card(
      0, ex_json(R"({"paper_id": "P", "title": null, "text": "# Patent Title\r\n\r\n**Solar cell**\nbody"})"));
  ASSERT_TRUE(titled);
  EXPECT_EQ(titled->at("title"), "Solar cell");
  auto heading = search_result_card(0, ex_json(R"({"paper_id": "P", "text": "Title\n# heading\nTitle\nReal"})"));
  // Lines reading just "Title" and lines starting with "#" are passed over until "Real" is
  // reached.
  EXPECT_EQ(heading->at("title"), "Real");
  auto abstract_only = search_result_card(
      0, ex_json(R"({"doc_uid": "D1", "abstract": "  An anode.  ", "text": " ", "cited_count": 12,
                     "assignees": [" Acme ", 3, " "], "inventors": "x", "ipc": [" ", "H01M"], "datasource": " cnki "})"));
  ASSERT_TRUE(abstract_only);
  // The text is blank, so the abstract fills text and snippet as well. Lists keep their non-blank
  // strings, inventors given as plain text is dropped, and datasource supplies the missing source.
  EXPECT_EQ(*abstract_only, ex_json(R"({"rank": 1, "doc_uid": "D1", "text": "An anode.", "abstract": "An anode.",
                                        "snippet": "An anode.", "cited_count": 12, "assignees": ["Acme"],
                                        "ipc": ["H01M"], "source": "cnki"})"));
  EXPECT_FALSE(search_result_card(0, ex_json(R"(["patent_number", "US1"])")));
  EXPECT_FALSE(search_result_card(0, ex_json(R"({"patent_number": 5, "source": "x"})")));
  // A blank patent number still settles the choice, so paper_id is not tried; a numeric one, in
  // the next check, is passed over and paper_id is used.
  EXPECT_EQ(search_result_document_key(ex_json(R"({"patent_number": " ", "paper_id": "P"})")), std::nullopt);
  EXPECT_EQ(search_result_document_key(ex_json(R"({"patent_number": 123, "paper_id": " P "})")), "P");
}

TEST(SearchRows, FetchResultRowTable) {
  // A null value stands for a payload that adds no settings of its own to the row.
  const Json empty;
  // A row needs something that identifies it and some outcome, such as markdown or a success flag.
  // A source of "patent" can replace the key, whatever its case or padding; "web" cannot.
  const std::pair<const char*, bool> acceptance[] = {
      {R"({"key": "a", "markdown": "m"})", true}, {R"({"key": "a"})", false}, {R"({"markdown": "m"})", false},
      {R"({"source": " Patent ", "success": true})", true}, {R"({"source": "web", "markdown": "m"})", false},
      {"{}", false},
  };
  for (const auto& [row, ok] : acceptance) {
    EXPECT_EQ(read_fetch_result_row(ex_json(row), nullptr, empty).has_value(), ok) << row;
  }
  auto url_key = read_fetch_result_row(ex_json(R"({"key": " ", "url": " https://x ", "markdown": "\n m \n"})"), nullptr, empty);
  EXPECT_EQ(url_key->key, "https://x");
  // The key is trimmed, but the markdown keeps its outer blanks and line breaks.
  EXPECT_EQ(url_key->markdown, "\n m \n");
  const Json args = ex_json(R"({"key_type": " pn "})");
  // The key type comes from the arguments and makes the key the patent number, while compress
  // comes from the payload. Wrong types fall back: success 1 is not the boolean true, and an
  // images object gives an empty list.
  auto pn = read_fetch_result_row(ex_json(R"({"key": "US1", "success": 1, "images": {}})"), &args,
                                  ex_json(R"({"compress": true})"));
  EXPECT_EQ(pn->patent_number, "US1");
  EXPECT_FALSE(pn->success);
  EXPECT_TRUE(pn->compress);
  EXPECT_TRUE(pn->images.empty());
  auto urls = read_fetch_result_row(ex_json(R"({"key": "k", "key_type": "urls", "markdown": ""})"), nullptr, empty);
  // The type "urls" is not treated as "url", so "k" is not copied into url, which is present but
  // empty. The empty markdown text is still enough for the row to be accepted.
  EXPECT_EQ(urls->url, "");
  EXPECT_EQ(urls->patent_number, std::nullopt);
}

}  // namespace
}  // namespace halvet
