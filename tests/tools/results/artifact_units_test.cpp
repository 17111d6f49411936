/*
 * Pins the JSON text of citation and metric units in both directions: what the writers emit byte
 * for byte, and what the readers accept or refuse. Two builder functions supply valid units, and
 * the tests vary single members of them. Writers may fail on values JSON cannot hold, so their
 * results are unwrapped with value() where success is expected. The reading table starts from
 * written text, changes one member and checks the reader's error.
 */
#include "tools/results/artifact_units.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace halvet {
namespace {

using nlohmann::json;

// Sets every optional member so that the golden text shows each one in its place. The quotes in
// the title make the writer escape something.
ArtifactCitationUnit full_citation_unit() {
  ArtifactCitationUnit u;
  u.artifact_ref = "tr_r_1_c";
  u.unit_id = "u1";
  u.unit_kind = ArtifactCitationUnitKind::search_record;
  u.source_type = "patent";
  u.source_id = "US1";
  u.source_title = "Title \"q\"";
  u.canonical_url_or_path = "https://x/1";
  u.locator = "claims[1]";
  u.claim_preview = "A claim";
  u.confidence = 0.8F;
  u.citation_ready = true;
  // Members of read_target are named because those left out keep their defaults, which the metric
  // unit below relies on.
  u.read_target = {.artifact_ref = "tr_r_1_c",
                   .source = ToolResultRawSource::primary_payload,
                   .json_pointer = "/results/0",
                   .array_limit = 1,
                   .char_limit = 16000};
  u.patent_id = "p1";
  u.patent_number = "US1";
  u.canonical_url = "https://x/1";
  u.evidence_kind = "search_row";
  u.artifact_source = "primary_payload";
  u.artifact_locator = "/results/0";
  return u;
}

// Leaves query unset, so the writer must omit the member rather than write null.
ArtifactMetricUnit metric_unit_without_query() {
  ArtifactMetricUnit u;
  u.artifact_ref = "a";
  u.metric_unit_id = "m1";
  u.metric_kind = ArtifactMetricKind::search_overlap;
  u.tool_call_id = "c";
  u.tool_name = "t";
  u.semantic_kind = "patent_search";
  u.input_digest = "abc";
  // The metrics mix an integer, a nested array and an empty object, with keys out of order, to
  // show how free-form JSON is laid out inside a unit.
  u.metrics = json{{"returned", 3}, {"ratios", {0.5, 1}}, {"empty", json::object()}};
  u.read_target = {.artifact_ref = "a", .source = ToolResultRawSource::wire_result};
  return u;
}

TEST(ArtifactUnits, CitationUnitWithAllMembers) {
  // Members appear in the order the writer fixes, not alphabetically, so building the unit through
  // a sorting JSON object would break this text.
  const std::string golden =
      "[\n"
      "  {\n"
      "    \"artifact_ref\": \"tr_r_1_c\",\n"
      "    \"unit_id\": \"u1\",\n"
      "    \"unit_kind\": \"search_record\",\n"
      "    \"source_type\": \"patent\",\n"
      "    \"source_id\": \"US1\",\n"
      "    \"source_title\": \"Title \\\"q\\\"\",\n"
      "    \"canonical_url_or_path\": \"https://x/1\",\n"
      "    \"locator\": \"claims[1]\",\n"
      "    \"claim_preview\": \"A claim\",\n"
      "    \"confidence\": 0.8,\n"
      "    \"citation_ready\": true,\n"
      "    \"read_target\": {\n"
      "      \"artifact_ref\": \"tr_r_1_c\",\n"
      "      \"source\": \"primary_payload\",\n"
      "      \"json_pointer\": \"/results/0\",\n"
      "      \"array_limit\": 1,\n"
      "      \"char_limit\": 16000\n"
      "    },\n"
      "    \"patent_id\": \"p1\",\n"
      "    \"patent_number\": \"US1\",\n"
      "    \"canonical_url\": \"https://x/1\",\n"
      "    \"evidence_kind\": \"search_row\",\n"
      "    \"artifact_source\": \"primary_payload\",\n"
      "    \"artifact_locator\": \"/results/0\"\n"
      "  }\n"
      "]";
  const auto unit = full_citation_unit();
  EXPECT_EQ(write_citation_units({unit}).value(), golden);
  // Reading the golden text back compares whole units, so a member that is written but not read
  // fails here.
  EXPECT_EQ(read_citation_units(golden).value(), std::vector<ArtifactCitationUnit>{unit});

  // Two units, the optional members absent: no patent members, read_target still there.
  ArtifactCitationUnit bare = unit;
  bare.patent_id.reset();
  bare.patent_number.reset();
  bare.canonical_url.reset();
  bare.evidence_kind.reset();
  bare.artifact_source.reset();
  bare.artifact_locator.reset();
  const std::string two = write_citation_units({unit, bare}).value();
  // Looks for the seam between two array elements, where the separator and indentation have to be
  // right.
  EXPECT_NE(two.find("  },\n  {\n"), std::string::npos) << two;
  const json parsed = json::parse(two);
  EXPECT_FALSE(parsed[1].contains("patent_id"));
  EXPECT_TRUE(parsed[1].contains("read_target"));
  // The full unit has 18 members; the six optional ones reset above leave 12.
  EXPECT_EQ(parsed[1].size(), 12u);
  EXPECT_EQ(read_citation_units(two).value(), (std::vector<ArtifactCitationUnit>{unit, bare}));
}

TEST(ArtifactUnits, MetricUnitWithoutQuery) {
  // Unlike the unit's own members, the keys inside metrics are sorted. The empty object stays on
  // one line, and the integer 1 keeps its form without a decimal point.
  const std::string golden =
      "[\n"
      "  {\n"
      "    \"artifact_ref\": \"a\",\n"
      "    \"metric_unit_id\": \"m1\",\n"
      "    \"metric_kind\": \"search_overlap\",\n"
      "    \"tool_call_id\": \"c\",\n"
      "    \"tool_name\": \"t\",\n"
      "    \"semantic_kind\": \"patent_search\",\n"
      "    \"input_digest\": \"abc\",\n"
      "    \"metrics\": {\n"
      "      \"empty\": {},\n"
      "      \"ratios\": [\n"
      "        0.5,\n"
      "        1\n"
      "      ],\n"
      "      \"returned\": 3\n"
      "    },\n"
      "    \"read_target\": {\n"
      "      \"artifact_ref\": \"a\",\n"
      "      \"source\": \"wire_result\"\n"
      "    }\n"
      "  }\n"
      "]";
  const auto unit = metric_unit_without_query();
  EXPECT_EQ(write_metric_units({unit}).value(), golden);
  EXPECT_EQ(read_metric_units(golden).value(), std::vector<ArtifactMetricUnit>{unit});

  auto with_query = unit;
  with_query.query = "solar cells";
  const std::string text = write_metric_units({with_query}).value();
  // An optional query goes between semantic_kind and input_digest, not at the end, so its position
  // is checked along with its value.
  EXPECT_NE(text.find("\"semantic_kind\": \"patent_search\",\n    \"query\": \"solar cells\",\n    \"input_digest\""),
            std::string::npos)
      << text;

  // An empty list is the two characters "[]" with no line break, the same text a fresh artifact's
  // unit files contain.
  EXPECT_EQ(write_citation_units({}).value(), "[]");
  EXPECT_EQ(write_metric_units({}).value(), "[]");
  EXPECT_TRUE(read_metric_units("[]").value().empty());
}

// The number is formatted as a float. Widening it to double first would print 0.8F as about
// 0.800000012 and change the stored text.
TEST(ArtifactUnits, ConfidenceIsTheShortestTextOfTheFloat) {
  struct Case {
    float value;
    const char* text;
  };
  // Whole values lose the decimal point, and small ones use an exponent of at least two digits, so
  // 1e-7F becomes 1e-07.
  const Case cases[] = {{0.8F, "0.8"}, {0.1F, "0.1"}, {1.0F, "1"}, {0.0F, "0"}, {0.333333343F, "0.33333334"},
                        {1e-7F, "1e-07"}};
  for (const auto& c : cases) {
    auto unit = full_citation_unit();
    unit.confidence = c.value;
    const std::string text = write_citation_units({unit}).value();
    // The comma and newline after the number pin its end; without them "0.1" would also match a
    // longer text such as 0.10000000149.
    EXPECT_NE(text.find(std::string("\"confidence\": ") + c.text + ",\n"), std::string::npos) << c.text << "\n" << text;
    // Exact equality is intended: the shortest text must still read back to the same float.
    EXPECT_EQ(read_citation_units(text).value().at(0).confidence, c.value) << c.text;
  }
  auto bad = full_citation_unit();
  // JSON has no form for NaN or infinity, so the writer must report an error rather than emit
  // null.
  bad.confidence = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(write_citation_units({bad}));
  bad.confidence = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(write_citation_units({bad}));
  auto bad_text = full_citation_unit();
  // The byte 0xff cannot occur in UTF-8, so the text cannot be written as JSON.
  bad_text.claim_preview = "\xff";
  EXPECT_FALSE(write_citation_units({bad_text}));
  auto bad_metrics = metric_unit_without_query();
  // 0xc3 starts a two-byte UTF-8 sequence that is cut short here; the check has to reach strings
  // nested in metrics too.
  bad_metrics.metrics = json{{"k", "\xc3"}};
  EXPECT_FALSE(write_metric_units({bad_metrics}));
}

TEST(ArtifactUnits, ReadingTable) {
  // The table edits parsed copies, so each case begins from a unit known to be valid.
  const json citation = json::parse(write_citation_units({full_citation_unit()}).value())[0];
  const json metric = json::parse(write_metric_units({metric_unit_without_query()}).value())[0];
  struct Case {
    const char* name;
    bool citation;   // else a metric unit
    // Null is a value under test in several cases, so removal needs a marker of its own.
    json change;     // merged into the unit; "<absent>" removes
    const char* error_part;  // nullptr: reads
  };
  // Null passes for optional members and for metrics, which may hold any JSON but must be present.
  // Required members such as confidence refuse it, though an integer is accepted there. An enum
  // may also be an object with the variant as its one key, and read_target may be an array in
  // member order: artifact_ref, then source.
  const Case cases[] = {
      {"extra member", true, {{"added_by_newer_writer", {1, 2}}}, nullptr},
      {"no read_target", true, {{"read_target", "<absent>"}}, "missing field `read_target`"},
      {"no locator", true, {{"locator", "<absent>"}}, "missing field `locator`"},
      {"patent_id null", true, {{"patent_id", nullptr}}, nullptr},
      {"patent_id a number", true, {{"patent_id", 5}}, "invalid type: integer `5`"},
      {"confidence integer", true, {{"confidence", 1}}, nullptr},
      {"confidence text", true, {{"confidence", "0.8"}}, "invalid type: string"},
      {"confidence null", true, {{"confidence", nullptr}}, "invalid type: null"},
      {"kind one-key object", true, {{"unit_kind", {{"web_result", nullptr}}}}, nullptr},
      {"kind unknown", true, {{"unit_kind", "Web_result"}},
       "unknown variant `Web_result`, expected one of `search_record`, `fetch_record`, `fetch_excerpt`, "
       "`files_snippet`, `web_result`"},
      {"read_target without source", true, {{"read_target", {{"artifact_ref", "a"}}}}, "missing field `source`"},
      {"read_target as array", true, {{"read_target", {"a", "wire_result"}}}, nullptr},
      {"query null", false, {{"query", nullptr}}, nullptr},
      {"query given", false, {{"query", "q"}}, nullptr},
      {"metrics null", false, {{"metrics", nullptr}}, nullptr},
      {"no metrics", false, {{"metrics", "<absent>"}}, "missing field `metrics`"},
      {"no input_digest", false, {{"input_digest", "<absent>"}}, "missing field `input_digest`"},
      {"metric kind unknown", false, {{"metric_kind", "summary"}},
       "unknown variant `summary`, expected `search_summary` or `search_overlap`"},
  };
  for (const auto& c : cases) {
    json unit = c.citation ? citation : metric;
    for (auto it = c.change.begin(); it != c.change.end(); ++it) {
      if (it->is_string() && *it == "<absent>") {
        unit.erase(it.key());
      } else {
        // Replaces the whole member without merging deeper, so the read_target case ends up with
        // artifact_ref alone and lacks source.
        unit[it.key()] = *it;
      }
    }
    // A valid unit comes first, so a citation error has to be found in the second element and must
    // fail the whole file.
    const std::string text = json::array({citation, unit}).dump();
    // An empty string stands for a successful read, which lets both kinds of unit share the checks
    // below.
    const std::string error = c.citation ? (read_citation_units(text) ? "" : read_citation_units(text).error())
                                         : (read_metric_units(json::array({unit}).dump())
                                                ? ""
                                                : read_metric_units(json::array({unit}).dump()).error());
    if (c.error_part == nullptr) {
      EXPECT_EQ(error, "") << c.name;
    } else {
      // Matches a part of the message, since the error may say more than the table lists.
      EXPECT_NE(error.find(c.error_part), std::string::npos) << c.name << ": " << error;
    }
  }
  // A member given twice fails the file; so does a file that is not an array.
  std::string twice = write_citation_units({full_citation_unit()}).value();
  // Replacing zero characters inserts the second member just before the first. The text is edited
  // directly because a JSON object cannot hold the same key twice.
  twice.replace(twice.find("\"unit_id\""), 0, "\"unit_id\": \"again\",\n    ");
  EXPECT_EQ(read_citation_units(twice).error(), "duplicate field `unit_id`");
  // A single unit without the surrounding array is refused, and so is empty text, which is not the
  // same as an empty list.
  EXPECT_FALSE(read_citation_units(citation.dump()));
  EXPECT_FALSE(read_metric_units(""));
}

}  // namespace
}  // namespace halvet
