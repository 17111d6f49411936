// Profiles of the fields that repeat across a run's returned rows.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "chat/transcript/row_dimensions.h"

namespace halvet {
namespace {

using TopCounts = std::vector<std::pair<std::string, std::uint64_t>>;

// Checks how dimension_distributions_of profiles the repeated fields of a run's rows: which names
// it keeps, how it counts and orders their values, and how a patent-like run differs from another
// run. Fixed rows pin the counts, and a random test compares the result with a reference that
// reads each row through row_dimension_values and then calls summarize_dimension per name.
// row_pointers turns a vector of rows into the pointer list these functions take, so the vector
// must outlive the pointers and must not grow while they are in use.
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
    // Rows 0 to 5 are US, rows 6 to 8 are CN and row 9 has no country, which gives the counts 6
    // and 3.
    if (i < 6) row["country"] = "US";
    else if (i < 9) row["country"] = "CN";
    rows.push_back(row);
  }
  // A row that is no object has no fields but still counts as a row: of 11 rows 9 have a country,
  // so missing_count is 2.
  rows.push_back(Json("a string row"));
  const auto patent = dimension_distributions_of(row_pointers(rows), true);
  ASSERT_TRUE(patent.contains("jurisdiction"));
  EXPECT_EQ(patent.at("jurisdiction").denominator, 9u);
  EXPECT_EQ(patent.at("jurisdiction").missing_count, 2u);
  EXPECT_EQ(patent.at("jurisdiction").top_counts, (TopCounts{{"US", 6}, {"CN", 3}}));
  // "h01m 10/052" is cut to its first four characters and raised to upper case. Both prefixes
  // occur ten times, and the tie is settled by the value, G06F first.
  EXPECT_EQ(patent.at("ipc_prefix").top_counts, (TopCounts{{"G06F", 10}, {"H01M", 10}}));
  EXPECT_EQ(patent.at("publication_year").top_counts, (TopCounts{{"2019", 10}}));
  EXPECT_FALSE(patent.contains("title"));
  EXPECT_FALSE(patent.contains("publicationNumber"));

  const auto other = dimension_distributions_of(row_pointers(rows), false);
  EXPECT_TRUE(other.contains("jurisdiction"));
  // Without the patent flag the date keeps its full text and the codes stay as written. "G" sorts
  // before "h" because the tie follows byte order, not letter order.
  EXPECT_EQ(other.at("publication_date").top_counts, (TopCounts{{"2019-05-01", 10}}));
  EXPECT_EQ(other.at("ipc_codes").top_counts, (TopCounts{{"G06F16/00", 10}, {"h01m 10/052", 10}}));
  EXPECT_EQ(to_json_text(patent.at("jurisdiction").to_json()),
            R"({"denominator":9,"missing_count":2,"top_counts":[["US",6],["CN",3]]})");
}

TEST(RowDimensions, KeepOrDrop) {
  // Rows with the field come first, then rows with only "other" fill up to total, so total sets
  // the share of rows that carry venue.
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
  // Four of ten is under half the rows. All-different values are kept for three rows but dropped
  // for five, where one repeated value is enough to keep the field. Nine distinct values drop it
  // even though "a" repeats.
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
  // The letter runs from A to L while the digit wraps, as in A00A and A00K, so the twelve prefixes
  // all differ. ipc_prefix is still kept, with its list cut to 8.
  for (int i = 0; i < 12; ++i) ipc.push_back({{"ipc", std::string("A0") + std::to_string(i % 10) + static_cast<char>('A' + i)}});
  const auto many = dimension_distributions_of(row_pointers(ipc), true);
  ASSERT_TRUE(many.contains("ipc_prefix"));
  EXPECT_EQ(many.at("ipc_prefix").top_counts.size(), 8u);

  // US comes first in the rows, yet CN is listed first: equal counts are ordered by value, not by
  // appearance.
  const std::vector<Json> tie = {{{"c", "US"}}, {{"c", "CN"}}};
  EXPECT_EQ(dimension_distributions_of(row_pointers(tie), false).at("c").top_counts, (TopCounts{{"CN", 1}, {"US", 1}}));
  // A value of 81 characters is not counted and one of 80 is. The field survives with one counted
  // row of two, which is exactly half.
  const std::vector<Json> long_values = {{{"v", std::string(81, 'x')}}, {{"v", std::string(80, 'y')}}};
  EXPECT_EQ(dimension_distributions_of(row_pointers(long_values), false).at("v").top_counts,
            (TopCounts{{std::string(80, 'y'), 1}}));
}

// The distributions as first computed: a dimension map per row, then each name summarised
// over all of them.
std::map<std::string, DimensionDistribution> distributions_by_row_maps(const std::vector<const Json*>& rows,
                                                                       bool patent_like) {
  std::map<std::string, DimensionDistribution> out;
  // An empty run has no dimensions, so the result is an empty map.
  if (rows.empty()) return out;
  std::vector<RowDimensionValues> values;
  std::set<std::string> names;
  for (const Json* row : rows) {
    // One entry is added per row, including rows without dimensions, and the names are gathered
    // over all rows so that each is summarised once.
    values.push_back(row_dimension_values(*row, patent_like));
    for (const auto& [name, set] : values.back()) names.insert(name);
  }
  // A name that summarize_dimension rejects returns nothing and stays out of the map.
  for (const std::string& name : names)
    if (auto d = summarize_dimension(name, values, rows.size(), patent_like)) out.emplace(name, std::move(*d));
  return out;
}

TEST(RowDimensions, TalliesMatchPerRowMapsOnGeneratedRuns) {
  // The seed is fixed, so a failing trial number can be reached again by rerunning the test.
  std::mt19937 random(111);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  // jurisdiction and ipc_prefix are also names derived from other fields, so a generated row can
  // hold a raw field under a derived name.
  const std::vector<std::string> names = {"country", "authority", "ipc", "ipc_codes", "filing_date", "publicationDate",
                                          "kind", "status", "jurisdiction", "ipc_prefix", "score", "title", "tags"};
  for (int trial = 0; trial < 200; ++trial) {
    // Few distinct values in some trials (kept dimensions), many in others (dropped ones).
    const int spread = 1 + pick(trial % 2 ? 4 : 12);
    auto value = [&]() -> Json {
      switch (pick(7)) {
        case 0: return "V" + std::to_string(pick(spread));
        case 1: return Json::array({"h0" + std::to_string(pick(spread)) + "m 1/2", "G06F" + std::to_string(pick(3))});
        case 2: return 2000 + pick(spread);
        case 3: return "20" + std::to_string(10 + pick(spread)) + "-01-01";
        case 4: return std::string(79 + pick(3), 'a' + static_cast<char>(pick(2)));  // around 80 characters
        // The two texts may be equal, so one row can repeat a value, and the boolean puts a
        // non-text element in the list.
        case 5: return Json::array({"V" + std::to_string(pick(spread)), "V" + std::to_string(pick(spread)), true});
        default: return "  ";
      }
    };
    // A few names per run, most rows carrying each: dimensions near the half-of-rows and
    // nine-values edges.
    std::vector<std::string> run_names;
    for (int k = 1 + pick(3); k > 0; --k) run_names.push_back(names[pick(static_cast<int>(names.size()))]);
    std::vector<Json> rows;
    // pick(18) gives 0 to 17 rows, so empty runs are compared too.
    for (int n = pick(18); n > 0; --n) {
      if (pick(10) == 0) {
        rows.push_back(Json(pick(5)));
        continue;
      }
      Json row = Json::object();
      // Each name is skipped about one time in four, which creates missing values. A name drawn
      // twice for the run just overwrites its value.
      for (const std::string& name : run_names)
        if (pick(4) != 0) row[name] = value();
      rows.push_back(std::move(row));
    }
    for (bool patent_like : {false, true}) {
      const auto pointers = row_pointers(rows);
      ASSERT_EQ(dimension_distributions_of(pointers, patent_like), distributions_by_row_maps(pointers, patent_like))
          << "trial " << trial << " patent_like " << patent_like << "\n" << Json(rows).dump();
    }
  }
}

TEST(RowDimensions, Readers) {
  // Leading blanks are skipped and case is raised. A prefix needs a letter, two digits and a
  // letter, so "H1M" with its single digit gives none.
  EXPECT_EQ(ipc_subclass_prefix("h01m 10/052"), "H01M");
  EXPECT_EQ(ipc_subclass_prefix(" G06F16/00"), "G06F");
  EXPECT_EQ(ipc_subclass_prefix("1234"), std::nullopt);
  EXPECT_EQ(ipc_subclass_prefix("H1M"), std::nullopt);
  std::set<std::string> years;
  // "19" and true add no year, and the set holds 2019 once however many elements yield it.
  collect_year_values(Json::array({"2019-05-01", 2019.5, "19", true}), years);
  EXPECT_EQ(years, (std::set<std::string>{"2019"}));
  for (const char* key : {"title", "abstract", "url", "doi", "publication_number", "publicationNumber"})
    EXPECT_TRUE(is_identity_or_text_key(key)) << key;
  EXPECT_FALSE(is_identity_or_text_key("venue"));
}

}  // namespace
}  // namespace halvet
