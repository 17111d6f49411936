// Profiles of the fields that repeat across a run's returned rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chat/transcript/row_dimensions.h"

namespace halvet {
namespace {

using TopCounts = std::vector<std::pair<std::string, std::uint64_t>>;

std::vector<const Json*> row_pointers(const std::vector<Json>& rows) {
  std::vector<const Json*> out;
  for (const Json& r : rows) out.push_back(&r);
  return out;
}

TEST(RowDimensions, PatentAndOtherRuns) {
  std::vector<Json> rows;
  for (int i = 0; i < 10; ++i) {
    Json row = {{"title", "t"}, {"publicationNumber", "US" + std::to_string(i)}, {"ipc_codes", {"h01m 10/052", "G06F16/00"}},
                {"publication_date", "2019-05-01"}};
    if (i < 6) row["country"] = "US";
    else if (i < 9) row["country"] = "CN";
    rows.push_back(row);
  }
  rows.push_back(Json("a string row"));
  const auto patent = dimension_distributions_of(row_pointers(rows), true);
  ASSERT_TRUE(patent.contains("jurisdiction"));
  EXPECT_EQ(patent.at("jurisdiction").denominator, 9u);
  EXPECT_EQ(patent.at("jurisdiction").missing_count, 2u);
  EXPECT_EQ(patent.at("jurisdiction").top_counts, (TopCounts{{"US", 6}, {"CN", 3}}));
  EXPECT_EQ(patent.at("ipc_prefix").top_counts, (TopCounts{{"G06F", 10}, {"H01M", 10}}));
  EXPECT_EQ(patent.at("publication_year").top_counts, (TopCounts{{"2019", 10}}));
  EXPECT_FALSE(patent.contains("title"));
  EXPECT_FALSE(patent.contains("publicationNumber"));

  const auto other = dimension_distributions_of(row_pointers(rows), false);
  EXPECT_TRUE(other.contains("jurisdiction"));
  EXPECT_EQ(other.at("publication_date").top_counts, (TopCounts{{"2019-05-01", 10}}));
  EXPECT_EQ(other.at("ipc_codes").top_counts, (TopCounts{{"G06F16/00", 10}, {"h01m 10/052", 10}}));
  EXPECT_EQ(to_json_text(patent.at("jurisdiction").to_json()),
            R"({"denominator":9,"missing_count":2,"top_counts":[["US",6],["CN",3]]})");
}

TEST(RowDimensions, KeepOrDrop) {
  auto field_rows = [](std::initializer_list<const char*> values, std::size_t total) {
    std::vector<Json> rows;
    for (const char* v : values) rows.push_back({{"venue", v}});
    while (rows.size() < total) rows.push_back({{"other", "x"}});
    return rows;
  };
  struct Row {
    const char* name;
    std::vector<Json> rows;
    bool kept;
  };
  const Row cases[] = {
      {"four of ten", field_rows({"a", "a", "a", "a"}, 10), false},
      {"three different of three", field_rows({"a", "b", "c"}, 3), true},
      {"five different of five", field_rows({"a", "b", "c", "d", "e"}, 5), false},
      {"highest count two", field_rows({"a", "a", "b", "c", "d"}, 5), true},
      {"nine distinct", field_rows({"a", "a", "b", "c", "d", "e", "f", "g", "h", "i"}, 10), false},
  };
  for (const Row& c : cases)
    EXPECT_EQ(dimension_distributions_of(row_pointers(c.rows), false).contains("venue"), c.kept) << c.name;

  std::vector<Json> ipc;
  for (int i = 0; i < 12; ++i) ipc.push_back({{"ipc", std::string("A0") + std::to_string(i % 10) + static_cast<char>('A' + i)}});
  const auto many = dimension_distributions_of(row_pointers(ipc), true);
  ASSERT_TRUE(many.contains("ipc_prefix"));
  EXPECT_EQ(many.at("ipc_prefix").top_counts.size(), 8u);

  const std::vector<Json> tie = {{{"c", "US"}}, {{"c", "CN"}}};
  EXPECT_EQ(dimension_distributions_of(row_pointers(tie), false).at("c").top_counts, (TopCounts{{"CN", 1}, {"US", 1}}));
  const std::vector<Json> long_values = {{{"v", std::string(81, 'x')}}, {{"v", std::string(80, 'y')}}};
  EXPECT_EQ(dimension_distributions_of(row_pointers(long_values), false).at("v").top_counts,
            (TopCounts{{std::string(80, 'y'), 1}}));
}

TEST(RowDimensions, Readers) {
  EXPECT_EQ(ipc_subclass_prefix("h01m 10/052"), "H01M");
  EXPECT_EQ(ipc_subclass_prefix(" G06F16/00"), "G06F");
  EXPECT_EQ(ipc_subclass_prefix("1234"), std::nullopt);
  EXPECT_EQ(ipc_subclass_prefix("H1M"), std::nullopt);
  std::set<std::string> years;
  collect_year_values(Json::array({"2019-05-01", 2019.5, "19", true}), years);
  EXPECT_EQ(years, (std::set<std::string>{"2019"}));
  for (const char* key : {"title", "abstract", "url", "doi", "publication_number", "publicationNumber"})
    EXPECT_TRUE(is_identity_or_text_key(key)) << key;
  EXPECT_FALSE(is_identity_or_text_key("venue"));
}

}  // namespace
}  // namespace halvet
