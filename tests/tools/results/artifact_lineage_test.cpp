/*
 * Feeds tool arguments through from_json and attach_artifact_lineage and compares the complete
 * result JSON with an expected one. The arguments name source, input and derived-from artifacts,
 * which become lists at the top level of the result and again inside result_summary. The two
 * places differ: the top-level list also takes in refs the result already held, while the summary
 * gets the call's own. Parsing comes first and can fail, so lineage is attached just when it
 * succeeded.
 */
#include "tools/results/artifact_lineage.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

namespace halvet {
namespace {

using nlohmann::json;

// The result is taken by value, so a case's input stays as written. ASSERT_TRUE cannot be used in
// a function that returns a value, so a parse failure is recorded and the result goes back
// unchanged.
json attach(json result, const json& arguments) {
  auto lineage = ArtifactLineageArgs::from_json(arguments);
  EXPECT_TRUE(lineage) << lineage.error();
  if (lineage) attach_artifact_lineage(result, *lineage);
  return result;
}

// push_back gives an array even for one item, where a brace list holding a single string may turn
// into just that string.
json refs(std::initializer_list<const char*> items) {
  json out = json::array();
  for (const char* i : items) out.push_back(i);
  return out;
}

TEST(ArtifactLineage, DeclarationsTable) {
  json ten = json::array();
  json five = json::array();
  for (int i = 0; i < 10; ++i) ten.push_back("s" + std::to_string(i));
  for (int i = 0; i < 5; ++i) five.push_back("u" + std::to_string(i));
  // A list holds at most twelve refs, counted across the argument names that feed it: ten from
  // source_artifact_refs leave room for u0 and u1, and u2 to u4 are dropped.
  json twelve = ten;
  twelve.push_back("u0");
  twelve.push_back("u1");
  json twenty = json::array();
  for (int i = 0; i < 20; ++i) twenty.push_back("e" + std::to_string(i));
  // Refs already in the result go first. With twenty of them the new one finds no room at the top
  // level, yet it still appears in the summary.
  json first_twelve(twenty.begin(), twenty.begin() + 12);
  // Too long on purpose: the confidence keeps 120 characters and gains three dots, 123 in total.
  const std::string long_text(200, 'c');

  struct Case {
    std::string name;
    json result;
    json arguments;
    json expected;
  };
  // Text is split at commas and trimmed, while an array element is taken whole. A confidence
  // already in the summary stays, but at the top level a number gives way to the new text.
  const Case cases[] = {
      {"split and dedupe", json::object(), json{{"source_artifact_refs", " A , B ,A"}},
       json{{"source_artifact_refs", refs({"A", "B"})}, {"result_summary", {{"source_artifact_refs", refs({"A", "B"})}}}}},
      {"array element keeps its comma", json::object(), json{{"source_artifact_refs", json::array({"A,B"})}},
       json{{"source_artifact_refs", refs({"A,B"})}, {"result_summary", {{"source_artifact_refs", refs({"A,B"})}}}}},
      {"null and none dropped", json::object(), json{{"input_artifact_ref", " NULL ,none,, nullable"}},
       json{{"input_artifact_refs", refs({"nullable"})}, {"result_summary", {{"input_artifact_refs", refs({"nullable"})}}}}},
      {"limit across members", json::object(), json{{"source_artifact_refs", ten}, {"upstream_artifact_ref", five}},
       json{{"source_artifact_refs", twelve}, {"result_summary", {{"source_artifact_refs", twelve}}}}},
      {"wrong kinds contribute nothing", json{{"x", 1}}, json{{"source_artifact_ref", 5}, {"derived_from", json::object()}},
       json{{"x", 1}}},
      {"blank confidence only", json{{"x", 1}}, json{{"lineage_confidence", "  "}}, json{{"x", 1}}},
      {"confidence only", json::object(), json{{"lineage_confidence", " explicit "}},
       json{{"lineage_confidence", "explicit"}, {"result_summary", {{"lineage_confidence", "explicit"}}}}},
      {"existing string list extended", json{{"derived_from_refs", "P,Q"}}, json{{"derived_from", "R"}},
       json{{"derived_from_refs", refs({"P", "Q", "R"})}, {"result_summary", {{"derived_from_refs", refs({"R"})}}}}},
      {"existing number kept without input refs", json{{"input_artifact_refs", 3}}, json{{"source_artifact_ref", "S"}},
       json{{"input_artifact_refs", 3}, {"source_artifact_refs", refs({"S"})},
            {"result_summary", {{"source_artifact_refs", refs({"S"})}}}}},
      {"existing twenty cut to twelve", json{{"source_artifact_refs", twenty}}, json{{"source_artifact_ref", "new"}},
       json{{"source_artifact_refs", first_twelve}, {"result_summary", {{"source_artifact_refs", refs({"new"})}}}}},
      {"summary string replaced", json{{"result_summary", "text"}}, json{{"derived_from_ref", "D"}},
       json{{"derived_from_refs", refs({"D"})}, {"result_summary", {{"derived_from_refs", refs({"D"})}}}}},
      {"summary object extended", json{{"result_summary", {{"k", 1}, {"lineage_confidence", "old"}}}},
       json{{"lineage_confidence", "new"}},
       json{{"lineage_confidence", "new"}, {"result_summary", {{"k", 1}, {"lineage_confidence", "old"}}}}},
      {"number confidence replaced", json{{"lineage_confidence", 1}}, json{{"lineage_confidence", "x"}},
       json{{"lineage_confidence", "x"}, {"result_summary", {{"lineage_confidence", "x"}}}}},
      {"long confidence cut", json::object(), json{{"lineage_confidence", long_text}},
       json{{"lineage_confidence", std::string(120, 'c') + "..."},
            {"result_summary", {{"lineage_confidence", std::string(120, 'c') + "..."}}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(attach(c.result, c.arguments), c.expected) << c.name;
}

TEST(ArtifactLineage, ConfidenceMustBeText) {
  // A number is an error for the confidence, whereas refs of a wrong kind are skipped without one.
  // Null counts as absent, and unknown names are ignored.
  auto bad = ArtifactLineageArgs::from_json(json{{"lineage_confidence", 3}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("invalid type"), std::string::npos) << bad.error();
  EXPECT_TRUE(ArtifactLineageArgs::from_json(json{{"lineage_confidence", nullptr}, {"other", true}}));
}

}  // namespace
}  // namespace halvet
