// Search metric units of a tool result and the turn's cited-count diagnostics.
#include <gtest/gtest.h>

#include "chat/turn/citation_diagnostics.h"
#include "chat/evidence/search_metrics.h"

namespace halvet {
namespace {

// Checks how a tool result becomes metric units for a search summary or an overlap estimate, and
// how cited-count diagnostics add up over tool results. The helper fixes the call id and a padded
// artifact ref, which is why the tests expect ids such as "mu_call-7_summary". The metric tests
// look at the units returned by one call, while the diagnostics tests pass in a total that the
// function updates in place.
std::vector<ArtifactMetricUnit> metrics_of(std::string_view tool, const Json& payload, const Json& arguments = Json::object()) {
  return record_search_metrics(tool, arguments, payload, " art-1 ", "call-7");
}

TEST(SearchMetrics, SummaryUnit) {
  const Json rows = Json::array({Json{{"title", "t"}}});
  struct Row {
    std::string tool;
    Json payload;
    std::optional<std::string> metrics;  // the summary unit's metrics, none when no unit
  };
  // A matched_total alone makes no summary unit; the two rows that make one also have
  // returned_count. The expected metrics are in alphabetical key order, not in the order of the
  // payload.
  const Row table[] = {
      {"search_x", Json{{"results", rows}, {"matched_total", 120}}, std::nullopt},
      {"search_x", Json{{"results", rows}, {"returned_count", 20}}, R"({"returned_count":20})"},
      {"search_x", Json{{"results", rows}, {"returned_count", 20}, {"matched_total", 900}, {"total_available", 5000}},
       R"({"matched_total":900,"returned_count":20,"total_available":5000})"},
      {"lookup", Json{{"results", Json::array({Json{{"name", "n"}}})}, {"returned_count", 20}}, std::nullopt},
  };
  for (const Row& row : table) {
    const std::vector<ArtifactMetricUnit> units = metrics_of(row.tool, row.payload);
    // A unit of another kind is allowed here, so the check is that no summary comes first. The
    // empty test has to precede units[0].
    if (!row.metrics) {
      EXPECT_TRUE(units.empty() || units[0].metric_kind != ArtifactMetricKind::search_summary) << row.payload.dump();
      continue;
    }
    ASSERT_FALSE(units.empty()) << row.payload.dump();
    EXPECT_EQ(units[0].metrics.dump(), *row.metrics);
    EXPECT_EQ(units[0].metric_unit_id, "mu_call-7_summary");
    // The unit keeps the artifact ref with its blanks, while the read target below holds the
    // trimmed form.
    EXPECT_EQ(units[0].artifact_ref, " art-1 ");
    EXPECT_EQ(units[0].read_target.artifact_ref, "art-1");
    EXPECT_EQ(units[0].semantic_kind, "search");
  }
}

TEST(SearchMetrics, OverlapUnitAndLeafBounds) {
  // The numeric string "30" is read as 30.0, while "NaN" ends up as null. An explicit null in
  // source_artifact_refs stays null and is not replaced by the value of artifact_refs.
  const std::vector<ArtifactMetricUnit> units =
      metrics_of("calc", Json{{"n_k", 40}, {"n_s", "30"}, {"n_ks", 12}, {"chapman", 99.46}, {"recall", "NaN"},
                              {"source_artifact_refs", nullptr}, {"artifact_refs", {"x"}}});
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0].metric_kind, ArtifactMetricKind::search_overlap);
  EXPECT_EQ(units[0].metrics.dump(),
            R"({"chapman_estimate":99.46,"n_k":40.0,"n_ks":12.0,"n_s":30.0,"recall_estimate":null,"source_artifact_refs":null})");
  EXPECT_EQ(units[0].metric_unit_id, "mu_call-7_overlap");
  EXPECT_EQ(units[0].semantic_kind, "generic");

  std::map<std::string, double> leaves;
  // Both keys fold to "n_k", and the value met first is kept: "N_K" sorts before "n_k", so the
  // result is 1 and not 2.
  collect_numeric_leaves(Json{{"N_K", 1}, {"n_k", 2}}, 5, leaves);
  EXPECT_EQ(leaves.at("n_k"), 1);
  // Here n_k is the fifth key on its path (a, b, c, d, n_k) and is still found. One more level in
  // the next payload puts it out of reach.
  const Json fifth = Json{{"a", {{"b", {{"c", {{"d", {{"n_k", 5}}}}}}}}}};
  const Json sixth = Json{{"a", {{"b", {{"c", {{"d", {{"e", {{"n_k", 6}}}}}}}}}}}};
  // Twelve empty objects push n_k to the thirteenth element, which is not read. The last check of
  // this test finds n_k in a one-element array, so it is the position that hides it and not the
  // array.
  Json thirteen = Json::array();
  for (int i = 0; i < 12; ++i) thirteen.push_back(Json::object());
  thirteen.push_back(Json{{"n_k", 13}});
  EXPECT_EQ(metrics_of("calc", fifth).size(), 1u);
  EXPECT_TRUE(metrics_of("calc", sixth).empty());
  EXPECT_TRUE(metrics_of("calc", Json{{"rows", thirteen}}).empty());
  EXPECT_EQ(metrics_of("calc", Json{{"rows", Json::array({Json{{"n_k", 1}}})}}).size(), 1u);
}

TEST(SearchMetrics, QueriesKindsAndDigests) {
  // A value that is not a string is passed over, so q = 7 leads on to search. A blank string in
  // query, as in the next check, ends the look-up with no result although q holds a word.
  EXPECT_EQ(search_query_of_call(Json{{"q", 7}, {"search", "  word "}}, nullptr), "word");
  EXPECT_EQ(search_query_of_call(Json{{"query", "  "}, {"q", "word"}}, nullptr), std::nullopt);
  const Json summary{{"query", " from summary "}};
  // The query of the summary wins over the call's arguments.
  EXPECT_EQ(search_query_of_call(Json{{"q", "x"}}, &summary), "from summary");
  EXPECT_EQ(search_semantic_kind(" WebFetch "), "web_search");
  EXPECT_EQ(search_semantic_kind("Search_docs"), "search");
  EXPECT_EQ(search_semantic_kind("files"), "generic");
  // The digest does not depend on key order, at the top level or in nested objects.
  EXPECT_EQ(input_digest_of_arguments(Json::parse(R"({"b":1,"a":{"y":2,"x":1}})")),
            input_digest_of_arguments(Json::parse(R"({"a":{"x":1,"y":2},"b":1})")));
  EXPECT_TRUE(input_digest_of_arguments(Json::object()).starts_with("sha256:"));
}

TEST(CitationDiagnostics, AvailabilityAndCounts) {
  struct Row {
    std::string tool;
    Json payload;
    CitedCountDiagnostics expected;
  };
  // An explicit available_has_cited_count decides over the field list, as the fourth row shows.
  // Without diagnostics the rows are counted: of 3, null, " " and a plain string, one counts. The
  // "calc" payload is ignored because neither its tool name nor its content marks a search, while
  // "my_search" passes by its name.
  const Row table[] = {
      {"x",
       Json{{"citation_diagnostics", {{"available_has_cited_count", false}, {"non_null_cited_count_rows", 0}}},
            {"results", Json::array({Json{{"title", "a"}}})}},
       {0, false}},
      {"x",
       Json{{"results", Json::array({Json{{"cited_count", 3}}, Json{{"cited_count", nullptr}},
                                     Json{{"cited_count", " "}}, "plain"})}},
       {1, true}},
      {"x", Json{{"available_fields", {"Cited_Count"}}, {"returned_count", 1}}, {0, true}},
      {"x",
       Json{{"available_fields", {"cited_count"}}, {"citation_diagnostics", {{"available_has_cited_count", false}}},
            {"returned_count", 1}},
       {0, false}},
      {"calc", Json{{"citation_diagnostics", {{"available_has_cited_count", true}}}}, {0, false}},
      {"my_search", Json{{"citation_diagnostics", {{"available_has_cited_count", true}, {"non_null_cited_count_rows", 7}}}},
       {7, true}},
  };
  for (const Row& row : table) {
    // A fresh total for each row, since the function adds to what it is given.
    CitedCountDiagnostics diagnostics;
    build_citation_diagnostics(diagnostics, row.tool, row.payload);
    EXPECT_EQ(diagnostics, row.expected) << row.payload.dump();
  }
  // Adding 5 to the maximum minus 1 would wrap round to 3; the sum has to stop at the maximum
  // instead.
  CitedCountDiagnostics saturated{std::numeric_limits<std::uint64_t>::max() - 1, true};
  build_citation_diagnostics(saturated, "search", Json{{"citation_diagnostics", {{"non_null_cited_count_rows", 5}}}});
  EXPECT_EQ(saturated.non_null_cited_count_rows, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace halvet
