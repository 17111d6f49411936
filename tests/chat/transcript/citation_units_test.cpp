// Citation anchor classes, labels and claim previews.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "chat/transcript/citation_units.h"

namespace halvet {
namespace {

TEST(CitationUnits, KindsLabelsAndPreviews) {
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

  EvidenceCard overlap{.source_id = " src ", .source_title = "  Overlap A and B  ", .evidence_kind = "search_overlap"};
  EXPECT_EQ(citation_unit_label(overlap), "Overlap A and B");
  overlap.source_title = " ";
  overlap.patent_number = " US1234 ";
  EXPECT_EQ(citation_unit_label(overlap), "US1234");
  EvidenceCard fetch{.source_id = " doc-1 ", .source_title = "Title", .evidence_kind = "fetch_excerpt",
                     .citation_support = CitationSupport{.evidence_kind = "search_summary"}};
  EXPECT_EQ(citation_unit_label(fetch), "doc-1");

  EXPECT_EQ(cut_preview_text("  abcdefghij  ", 10), "abcdefghij");
  EXPECT_EQ(cut_preview_text("  abcdefghij  ", 8), "abcde...");
  EXPECT_EQ(cut_preview_text("abcdef", 3), "abc...");
  EXPECT_EQ(cut_preview_text("abcdef", 0), "...");
  EXPECT_EQ(cut_preview_text("ééééé", 4), "é...");
}

TEST(CitationUnits, Anchor) {
  EvidenceCard card{.id = "S4", .claim = std::string(90, 'x'), .source_type = "patent", .source_id = "doc",
                    .source_title = "Cells", .locator = "claim 1", .patent_number = "US9",
                    .artifact_ref = "tr_R1_2_c"};
  EXPECT_EQ(build_citation_anchor(card, 200),
            (Json{{"artifact_ref", "tr_R1_2_c"}, {"claim_preview", std::string(61, 'x') + "..."},
                  {"display_identifier", "US9"}, {"locator", "claim 1"}, {"marker", "S4"},
                  {"source_type", "patent"}, {"title", "Cells"}, {"traceability", "source_card"}}));
  // The citation support's claim is the one shown; the preview follows a smaller limit.
  card.citation_support = CitationSupport{.claim = "  supported claim  ", .evidence_kind = "fetch_excerpt"};
  card.artifact_ref.reset();
  const Json anchor = build_citation_anchor(card, 10);
  EXPECT_EQ(anchor["claim_preview"], "support...");
  EXPECT_EQ(anchor["traceability"], "exact_fragment");
  EXPECT_EQ(anchor["artifact_ref"], nullptr);
}

}  // namespace
}  // namespace halvet
