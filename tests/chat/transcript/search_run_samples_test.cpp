// The per-run samples of the search coverage block and the sort reader they use.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chat/transcript/search_result_cards.h"
#include "chat/transcript/filter_alignment.h"
#include "chat/transcript/search_run_samples.h"

namespace halvet {
namespace {

// Checks how a search record becomes a sample: the scope label chosen from offset, total, limit
// and row counts, the basis members that are written or left out, and the partition that tells
// runs with different filters apart. first_sample builds the sample of a single record without
// filter alignment, while the partition test passes the result of check_filter_alignment over the
// same records. sample_rows gives rows that share the country US, so samples built on them carry a
// jurisdiction dimension.
Json sample_rows(int n) {
  Json rows = Json::array();
  for (int i = 0; i < n; ++i) rows.push_back({{"patent_number", "US" + std::to_string(i)}, {"country", "US"}});
  return rows;
}

// at(0) throws when no sample was built, so a missing sample fails the test. The sample is
// returned by value and does not depend on the temporary array.
Json first_sample(const Json& record) { return build_search_run_samples({&record}, {}).at(0); }

TEST(SearchRunSamples, SampleScopes) {
  struct Row {
    const char* name;
    Json record;
    const char* scope;
  };
  // Without a returned_count the rows themselves are counted. An offset of 20, a total of 500
  // above 50, or a limit of 10 met by 10 rows each mark a page. A limit of 0 never counts as
  // reached, and 20 rows against a returned count of 50 are partial.
  const Row rows[] = {
      {"nothing returned", {{"tool_name", "search"}}, "no_returned_rows"},
      {"offset in tool input", {{"tool_input", {{"offset", 20}}}, {"rows", sample_rows(10)}}, "returned_page_sample"},
      {"total above returned", {{"matched_total", 500}, {"returned_count", 50}, {"rows", sample_rows(50)}},
       "returned_page_sample"},
      {"total reached", {{"matched_total", 50}, {"rows", sample_rows(50)}}, "returned_rows_sample"},
      {"fewer rows than returned", {{"matched_total", 50}, {"returned_count", 50}, {"rows", sample_rows(20)}},
       "partial_returned_rows_sample"},
      {"limit reached", {{"limit", 10}, {"rows", sample_rows(10)}}, "returned_page_sample"},
      {"limit 0", {{"limit", 0}, {"rows", sample_rows(10)}}, "returned_rows_sample"},
  };
  for (const Row& row : rows) EXPECT_EQ(first_sample(row.record)["basis"]["sample_scope"], row.scope) << row.name;

  // A blank tool_call_id is left out like a missing one, and with no rows there is no dimensions
  // member either. run_index starts at 1.
  const Json empty = first_sample(Json{{"tool_name", "search"}, {"tool_call_id", "  "}});
  EXPECT_EQ(empty, (Json{{"run_index", 1},
                         {"basis", {{"sample_scope", "no_returned_rows"}, {"returned_count", 0}, {"context_rows", 0}}}}));

  // The record's own limit of -1 is unusable, so the 10 from tool_input is taken. The total of 100
  // above 10 returned rows makes this a page sample, and the id and sort lose their outer blanks.
  const Json full = first_sample(Json{{"tool_call_id", " c1 "},
                                      {"artifact_ref", "a1"},
                                      {"limit", -1},
                                      {"tool_input", {{"limit", 10}, {"offset", 0}, {"sort", " date "}}},
                                      {"matched_total", 100},
                                      {"rows", sample_rows(10)}});
  EXPECT_EQ(full["tool_call_id"], "c1");
  EXPECT_EQ(full["artifact_ref"], "a1");
  EXPECT_EQ(full["basis"],
            (Json{{"sample_scope", "returned_page_sample"}, {"returned_count", 10}, {"context_rows", 10},
                  {"matched_total", 100}, {"limit", 10}, {"offset", 0}, {"sort", "date"}}));
  // All ten rows have a country, so the denominator equals the row count.
  EXPECT_EQ(full["dimensions"]["jurisdiction"]["denominator"], 10);
}

TEST(SearchRunSamples, ScopeRulesInTheirOrder) {
  struct Row {
    const char* name;
    Json record;
    const char* scope;
  };
  // The first case would be a page if its limit of 20 were tested against 20 returned rows; with
  // the total known to be 20 it falls through to 12 rows of 20, which is partial. A returned count
  // of 0 wins over offset, total and limit together.
  const Row rows[] = {
      // A known total not above the returned count skips the limit test.
      {"total equal, limit equal, fewer rows",
       {{"returned_count", 20}, {"offset", 0}, {"matched_total", 20}, {"limit", 20}, {"rows", sample_rows(12)}},
       "partial_returned_rows_sample"},
      {"no total, limit equal", {{"returned_count", 20}, {"limit", 20}, {"rows", sample_rows(20)}},
       "returned_page_sample"},
      {"no total, limit 0, fewer rows", {{"returned_count", 20}, {"limit", 0}, {"rows", sample_rows(12)}},
       "partial_returned_rows_sample"},
      {"nothing returned whatever the paging says",
       {{"returned_count", 0}, {"offset", 40}, {"matched_total", 90}, {"limit", 5}}, "no_returned_rows"},
      {"count from the result summary", {{"result_summary", {{"returned_count", 3}}}, {"rows", sample_rows(3)}},
       "returned_rows_sample"},
  };
  for (const Row& row : rows) EXPECT_EQ(first_sample(row.record)["basis"]["sample_scope"], row.scope) << row.name;
}

TEST(SearchRunSamples, PrintedMemberOrderAndOmissions) {
  // The rows are plain numbers, so no dimensions appear, and the absent id, artifact, limit,
  // offset, total and sort are omitted instead of being written as null.
  const Json bare = first_sample(Json{{"returned_count", 2}, {"rows", Json::array({1, 2})}});
  EXPECT_EQ(bare.dump(),
            R"({"basis":{"context_rows":2,"returned_count":2,"sample_scope":"returned_rows_sample"},"run_index":1})");

  // An offset and a limit of 0 are known values and must be printed, unlike absent ones.
  const Json full = first_sample(Json{{"tool_call_id", "c1"},
                                      {"artifact_ref", "a1"},
                                      {"offset", 0},
                                      {"limit", 0},
                                      {"sort", "date"},
                                      {"matched_total", 2},
                                      {"rows", sample_rows(2)}});
  std::vector<std::string> keys;
  for (const auto& [key, value] : full.items()) keys.push_back(key);
  // Members come out in alphabetical order. There is no partition, since first_sample passes no
  // alignment.
  EXPECT_EQ(keys, (std::vector<std::string>{"artifact_ref", "basis", "dimensions", "run_index", "tool_call_id"}));
  EXPECT_EQ(full["basis"].dump(),
            R"({"context_rows":2,"limit":0,"matched_total":2,"offset":0,"returned_count":2,)"
            R"("sample_scope":"returned_rows_sample","sort":"date"})");
  // This reference points into full, which has to stay alive and unchanged for the checks below.
  const Json& dimension = full["dimensions"].begin().value();
  std::vector<std::string> dimension_keys;
  for (const auto& [key, value] : dimension.items()) dimension_keys.push_back(key);
  EXPECT_EQ(dimension_keys, (std::vector<std::string>{"denominator", "missing_count", "top_counts"}));
  // Each entry of top_counts is a pair written as an array: the value as text, then its count as
  // an unsigned number.
  EXPECT_TRUE(dimension["top_counts"].at(0).at(0).is_string());
  EXPECT_TRUE(dimension["top_counts"].at(0).at(1).is_number_unsigned());

  // With no counted value top_counts is still written, as an empty array.
  DimensionDistribution empty;
  empty.denominator = 4;
  empty.missing_count = 4;
  EXPECT_EQ(empty.to_json().dump(), R"({"denominator":4,"missing_count":4,"top_counts":[]})");
}

TEST(SearchRunSamples, PartitionsAndIndexes) {
  // Only the middle run has a filter. One filtered run among unfiltered ones is not enough to give
  // any sample a partition.
  const std::vector<Json> three = {Json{{"tool_name", "search"}},
                                   Json{{"tool_name", "search"}, {"filters", {{"country", "US"}}}},
                                   Json{{"tool_name", "search"}}};
  std::vector<const Json*> records;
  for (const Json& r : three) records.push_back(&r);
  Json samples = build_search_run_samples(records, check_filter_alignment(records));
  for (const Json& s : samples) EXPECT_FALSE(s.contains("partition"));

  const std::vector<Json> two = {Json{{"filters", {{"country", "US"}}}}, Json{{"filters", {{"country", "CN"}}}}};
  // The two records are listed twice while the alignment covers them once, so the four samples
  // must be numbered 1 to 4 by their place in the list.
  records = {&two[0], &two[1], &two[0], &two[1]};
  samples = build_search_run_samples(records, check_filter_alignment({&two[0], &two[1]}));
  ASSERT_EQ(samples.size(), 4u);
  // A partition maps the filter's path to a list of values, even when there is just one.
  EXPECT_EQ(samples[0]["partition"], (Json{{"filters.country", {"US"}}}));
  EXPECT_EQ(samples[1]["partition"], (Json{{"filters.country", {"CN"}}}));
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(samples[i]["run_index"], i + 1);
}

TEST(SearchRunSamples, ToolInputString) {
  EXPECT_EQ(tool_input_string(Json{{"sort", " date "}}, "sort"), "date");
  EXPECT_EQ(tool_input_string(Json{{"tool_input", {{"sort", " rel "}}}}, "sort"), "rel");
  EXPECT_EQ(tool_input_string(Json{{"executed_input", {{"sort", "x"}}}}, "sort"), "x");
  // A blank text in the record itself ends the search: the result is empty and the sort in
  // tool_input is not used.
  EXPECT_EQ(tool_input_string(Json{{"sort", "  "}, {"tool_input", {{"sort", "rel"}}}}, "sort"), std::nullopt);
  // A value that is no text, here the number 3, is passed over in the record itself, and
  // tool_input is read next.
  EXPECT_EQ(tool_input_string(Json{{"sort", 3}, {"tool_input", {{"sort", "rel"}}}}, "sort"), "rel");
  // Inside tool_input the same kind of value ends the search, so the sort in raw_input is not
  // taken.
  EXPECT_EQ(tool_input_string(Json{{"tool_input", {{"sort", 1}}}, {"raw_input", {{"sort", "rel"}}}}, "sort"),
            std::nullopt);
}

}  // namespace
}  // namespace halvet
