// Search filters across runs and returned rows against a run's own filters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chat/transcript/filter_alignment.h"

namespace halvet {
namespace {

using FilterNames = std::vector<std::string>;

// Puts the filters at the top level of the run record, one of the places they are read from. The
// last table row below covers the nested places.
Json run_with_filters(Json filters) { return Json{{"tool_name", "search"}, {"filters", std::move(filters)}}; }

// A name is reported, once and prefixed with "filters.", when runs that carry the filter hold
// different value sets. Runs without a usable value for it take no part: with US in one run and
// only a year in the other, neither name comes back.
TEST(FilterAlignment, MisalignedNames) {
  struct Row {
    const char* name;
    std::vector<Json> records;
    FilterNames expected;
  };
  const Row rows[] = {
      {"single run", {run_with_filters({{"country", "US"}})}, {}},
      {"US US CN",
       {run_with_filters({{"country", "US"}}), run_with_filters({{"country", "US"}}),
        run_with_filters({{"country", "CN"}})},
       {"filters.country"}},
      {"equal sets in any order",
       {run_with_filters({{"country", {"US", "CN"}}}), run_with_filters({{"country", {"CN", "US"}}})}, {}},
      {"case and blanks fold", {run_with_filters({{"country", "US"}}), run_with_filters({{"country", {" us "}}})}, {}},
      {"one run lacks the key",
       {run_with_filters({{"country", "US"}}), run_with_filters({{"year", 2020}})}, {}},
      {"null or object value counts as missing",
       {run_with_filters({{"country", "US"}}), run_with_filters({{"country", nullptr}})}, {}},
      {"traditional and simplified",
       {run_with_filters({{"a", "中華"}, {"b", "電車"}}), run_with_filters({{"a", "中华"}, {"b", "电车"}})}, {}},
      {"filters from executed_input and tool_input",
       {Json{{"filters", "str"}, {"tool_input", {{"filters", {{"k", 1}}}}}},
        Json{{"executed_input", {{"filters", {{"k", 2}}}}}}},
       {"filters.k"}},
  };
  // The checker takes pointers, so the loops bind by reference and point into the table's own
  // elements. A by-value copy in the inner loop would leave each pointer dangling after its
  // iteration.
  for (const Row& row : rows) {
    std::vector<const Json*> records;
    for (const Json& r : row.records) records.push_back(&r);
    EXPECT_EQ(check_filter_alignment(records), row.expected) << row.name;
  }
  // The partition trims and removes duplicates in order of first appearance, so " US ", "US", "CN"
  // becomes US, CN, with the case kept. Requested names that the run lacks get no entry, and the
  // year is left out because it was not asked for.
  const Json run = run_with_filters({{"country", {" US ", "US", "CN"}}, {"year", 2020}});
  EXPECT_EQ(filter_partition_of(run, {"filters.country", "filters.missing", "other"}),
            (std::map<std::string, std::vector<std::string>>{{"filters.country", {"US", "CN"}}}));
}

TEST(FilterAlignment, Readers) {
  // Case and hyphens are folded away but underscores stay, so "publication-country" and
  // "publicationCountry" share a key while "publication_country" is a key of its own.
  EXPECT_EQ(normalize_field_key("publicationCountry"), "publicationcountry");
  EXPECT_EQ(normalize_field_key("publication-country"), "publicationcountry");
  EXPECT_EQ(normalize_field_key("publication_country"), "publication_country");
  // A date becomes the number its digits spell, and the time of day is dropped: 2021-03-04 gives
  // 20210304. A bare year stays 2020 and is not padded to eight digits. Whole numbers pass
  // through, even negative ones, but fractions and values beyond the signed 64-bit range give
  // nothing.
  EXPECT_EQ(date_number_of(Json("2021-03-04T10:11:12Z")), 20210304);
  EXPECT_EQ(date_number_of(Json("2020")), 2020);
  EXPECT_EQ(date_number_of(Json("none")), std::nullopt);
  EXPECT_EQ(date_number_of(Json(2.5)), std::nullopt);
  EXPECT_EQ(date_number_of(Json(-3)), -3);
  EXPECT_EQ(date_number_of(Json(UINT64_MAX)), std::nullopt);
  EXPECT_TRUE(has_date_number(Json::array({"x", Json::array({"2020"})})));
  // Values come out in key order, not in the order written, so the "x" of key a precedes the two
  // values of key b. Numbers and booleans become text. The scalar variant on the next line yields
  // nothing for an object.
  EXPECT_EQ(flatten_value_strings(Json{{"b", {1, true}}, {"a", " x "}}), (FilterNames{"x", "1", "true"}));
  EXPECT_TRUE(flatten_scalar_strings(Json{{"a", "x"}}).empty());
  // Either the tool name, in any case, or a telling row field makes a run patent-like. A
  // publication date alone is not enough, but an IPC field is.
  EXPECT_TRUE(is_patent_like_run(Json{{"tool_name", "PaTeNt_lookup"}}, {}));
  const Json pub = {{"publication_date", "2020"}};
  const Json ipc = {{"IPC-codes", "H01"}};
  EXPECT_FALSE(is_patent_like_run(Json{{"tool_name", "web"}}, {&pub}));
  EXPECT_TRUE(is_patent_like_run(Json{{"tool_name", "web"}}, {&ipc}));
}

// True means that the returned rows contradict the run's own filter. The last argument switches on
// further field aliases, as the assignee case shows.
TEST(FilterAlignment, RowsAgainstFilters) {
  auto rows_of = [](std::vector<Json>& storage) {
    std::vector<const Json*> out;
    for (const Json& r : storage) out.push_back(&r);
    return out;
  };
  std::vector<Json> ten;
  // Two CN rows among ten are enough to report, while one in ten, after the edit below, is
  // tolerated. The other rows read "us-east" and still satisfy US, and the country filter is
  // compared with the jurisdiction field.
  for (int i = 0; i < 10; ++i) ten.push_back({{"jurisdiction", i < 2 ? "CN" : "us-east"}});
  EXPECT_TRUE(check_rows_against_filters(run_with_filters({{"country", "US"}}), rows_of(ten), false));
  ten[1]["jurisdiction"] = "US";
  EXPECT_FALSE(check_rows_against_filters(run_with_filters({{"country", "US"}}), rows_of(ten), false));

  // Both rows contradict the filter, yet two rows are too few for a verdict. The cases below use
  // three.
  std::vector<Json> two = {{{"country", "CN"}}, {{"country", "CN"}}};
  EXPECT_FALSE(check_rows_against_filters(run_with_filters({{"country", "US"}}), rows_of(two), false));
  // A row value contained in the filter value counts as a match, so the shorter country name does
  // not contradict the longer one.
  std::vector<Json> wide = {{{"country", "united states"}}, {{"country", "united states"}}, {{"country", "united states"}}};
  EXPECT_FALSE(
      check_rows_against_filters(run_with_filters({{"country", "united states of america"}}), rows_of(wide), false));

  // The same rows give opposite results: current_assignee is compared with the assignee filter
  // only when the last argument is true.
  std::vector<Json> assignees = {{{"current_assignee", "X"}}, {{"current_assignee", "X"}}, {{"current_assignee", "X"}}};
  EXPECT_TRUE(check_rows_against_filters(run_with_filters({{"assignee", "Y"}}), rows_of(assignees), true));
  EXPECT_FALSE(check_rows_against_filters(run_with_filters({{"assignee", "Y"}}), rows_of(assignees), false));

  // From 2020-01-01 on, one of the three rows is too early, which is enough to report. A bound
  // without a date, such as "soon", is ignored. Bounds are inclusive, so the row dated 2019-01-01
  // passes a range that starts that day.
  std::vector<Json> dated = {{{"date", "2019-01-01"}}, {{"date", "2020-06-01"}}, {{"date", "2021-01-01"}}};
  EXPECT_TRUE(check_rows_against_filters(run_with_filters({{"date_from", "2020-01-01"}}), rows_of(dated), false));
  EXPECT_FALSE(check_rows_against_filters(run_with_filters({{"date_from", "soon"}}), rows_of(dated), false));
  EXPECT_FALSE(check_rows_against_filters(run_with_filters({{"date_from", "2019-01-01"}, {"date_to", "2021-12-31"}}),
                                          rows_of(dated), false));
  // The two date fields disagree on purpose: 2010 to 2012 lie before the bound 2020, while
  // 20210101 lies above it. The mismatch therefore shows that priority_date was the field
  // compared.
  std::vector<Json> priority = {{{"priority_date", "2010"}, {"publication_date", "20210101"}},
                                {{"priority_date", "2011"}, {"publication_date", "20210101"}},
                                {{"priority_date", "2012"}, {"publication_date", "20210101"}}};
  // Row fields with dates join the defaults; the first in byte order that dates a row wins.
  EXPECT_TRUE(check_rows_against_filters(run_with_filters({{"date_from", "2020"}, {"date_type", "priority"}}),
                                         rows_of(priority), true));
  EXPECT_FALSE(check_rows_against_filters(run_with_filters(Json::object()), rows_of(dated), false));
}

}  // namespace
}  // namespace halvet
