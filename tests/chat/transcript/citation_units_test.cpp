// Citation anchor classes, labels and claim previews.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "chat/transcript/citation_units.h"

namespace halvet {
namespace {

TEST(CitationUnits, KindsLabelsAndPreviews) {
  // The steps below change one card to show precedence: a kind set on the citation support wins
  // over the card's own, and an empty one falls back to it. Kinds are matched with case, so
  // `Search_Record` ends as the default `source_card`.
  EvidenceCard card{.evidence_kind = "search_record"};
  EXPECT_EQ(parse_citation_unit_kind(card), "exact_fragment");
  card.citation_support = CitationSupport{.evidence_kind = "web_aggregate_summary"};
  EXPECT_EQ(parse_citation_unit_kind(card), "aggregate_summary");
  card.citation_support = CitationSupport{};
  card.evidence_kind = "search_summary";
  EXPECT_EQ(parse_citation_unit_kind(card), "aggregate_metric");
  card.evidence_kind = "Search_Record";
  EXPECT_EQ(parse_citation_unit_kind(card), "source_card");
  EXPECT_EQ(parse_citation_unit_kind(EvidenceCard{}), "source_card");

  // An overlap card prefers its title, trimmed; once that is blank, the patent number is used even
  // though a source id is present.
  EvidenceCard overlap{.source_id = " src ", .source_title = "  Overlap A and B  ", .evidence_kind = "search_overlap"};
  EXPECT_EQ(citation_unit_label(overlap), "Overlap A and B");
  overlap.source_title = " ";
  overlap.patent_number = " US1234 ";
  EXPECT_EQ(citation_unit_label(overlap), "US1234");
  // For a fetched excerpt the order is reversed: the source id wins over a usable title.
  EvidenceCard fetch{.source_id = " doc-1 ", .source_title = "Title", .evidence_kind = "fetch_excerpt",
                     .citation_support = CitationSupport{.evidence_kind = "search_summary"}};
  EXPECT_EQ(citation_unit_label(fetch), "doc-1");

  EXPECT_EQ(cut_preview_text("  abcdefghij  ", 10), "abcdefghij");
  // The three dots count towards the limit: 8 leaves 5 letters. At a limit of 3 the letters are
  // kept and the dots added on top. Lengths are in characters, so 4 leaves one whole é.
  EXPECT_EQ(cut_preview_text("  abcdefghij  ", 8), "abcde...");
  EXPECT_EQ(cut_preview_text("abcdef", 3), "abc...");
  EXPECT_EQ(cut_preview_text("abcdef", 0), "...");
  EXPECT_EQ(cut_preview_text("ééééé", 4), "é...");
}

TEST(CitationUnits, AnchorRowsKeepOrderAndCutClaimsAt64) {
  EvidenceCard first{.id = "S1", .claim = std::string(100, 'c'), .source_type = "patent", .source_id = "US9",
                     .source_title = "Pump", .locator = "claim 1", .evidence_kind = "search_record",
                     .artifact_ref = "tr_1"};
  // Its blank claim makes the preview fall back to the support's claim, trimmed.
  EvidenceCard second{.id = "S2", .claim = " ", .source_id = "doc",
                      .citation_support = CitationSupport{.claim = "  supported claim  "}};
  // The caller asks for 200, but rows are capped at 64, so the claim of 100 letters becomes 61
  // plus the dots.
  const Json rows = citation_unit_rows({first, second}, 200);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (Json{{"artifact_ref", "tr_1"}, {"claim_preview", std::string(61, 'c') + "..."},
                           {"display_identifier", "US9"}, {"locator", "claim 1"}, {"marker", "S1"},
                           {"source_type", "patent"}, {"title", "Pump"}, {"traceability", "exact_fragment"}}));
  // A missing reference is still written, as null, so every row has the key.
  EXPECT_EQ(rows[1]["artifact_ref"], nullptr);
  EXPECT_EQ(rows[1]["claim_preview"], "supported claim");
  EXPECT_EQ(rows[1]["traceability"], "source_card");
  // A smaller limit is obeyed as given: 7 letters and the dots make 10.
  EXPECT_EQ(build_citation_anchor(first, 10)["claim_preview"], "ccccccc...");
  EXPECT_EQ(citation_unit_rows({}, 64), Json::array());
}

}  // namespace
}  // namespace halvet
