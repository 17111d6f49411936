#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "tools/results/search_counts.h"

namespace halvet::summary {
namespace {

TEST(SearchCounts, RecordTable) {
  SearchExtraction empty;
  EXPECT_EQ(build_search_count_record(empty), Json::parse(R"({"query": "", "returned_count": 0, "results": []})"));

  SearchExtraction full;
  full.query = "solid state battery";
  full.matched_total = 18446744073709551615ULL;
  full.returned_count = 2;
  full.rows = {Json::parse(R"({"title": "a", "claims": ["c1"]})"), Json("b")};
  EXPECT_EQ(build_search_count_record(full),
            Json::parse(R"({"query": "solid state battery", "matched_total": 18446744073709551615, "returned_count": 2,
                            "results": [{"title": "a", "claims": ["c1"]}, "b"]})"));
  // The serialised record lists its keys in byte order.
  EXPECT_EQ(to_json_text(build_search_count_record(empty)), R"({"query":"","results":[],"returned_count":0})");
}

}  // namespace
}  // namespace halvet::summary
