/*
 * Turns evidence cards into JSON citation anchors. citation_unit_rows hands each card to
 * build_citation_anchor, which takes the traceability class, the label and the shortened claim
 * from the three helpers and copies the remaining fields from the card. Nothing is kept between
 * calls, so the same card and limit give the same anchor.
 */
#include "chat/transcript/citation_units.h"

#include <algorithm>

#include "infra/text.h"

namespace halvet {

std::string_view parse_citation_unit_kind(const EvidenceCard& card) {
  // Points at one of the card's two optionals instead of copying it; a citation support without a
  // kind leaves the card's own in force.
  const std::optional<std::string>* kind = &card.evidence_kind;
  if (card.citation_support && card.citation_support->evidence_kind) kind = &card.citation_support->evidence_kind;
  if (!*kind) return "source_card";
  const std::string& k = **kind;
  if (k == "web_result" || k == "search_record" || k == "fetch_excerpt" || k == "files_snippet") return "exact_fragment";
  if (k == "search_summary" || k == "search_overlap") return "aggregate_metric";
  if (k == "web_aggregate_summary") return "aggregate_summary";
  return "source_card";
}

std::string citation_unit_label(const EvidenceCard& card) {
  // Looks at the card's own kind only, so a kind set in the citation support changes the class but
  // not the label.
  const bool aggregate = card.evidence_kind && (*card.evidence_kind == "search_summary" || *card.evidence_kind == "search_overlap");
  if (aggregate && !trim(card.source_title).empty()) return std::string(trim(card.source_title));
  if (card.patent_number && !trim(*card.patent_number).empty()) return std::string(trim(*card.patent_number));
  return std::string(trim(card.source_id));
}

std::string cut_preview_text(std::string_view text, std::size_t max_chars) {
  text = trim(text);
  if (scalar_count(text) <= max_chars) return std::string(text);
  // Room for the dots comes out of the limit: 70 characters at a limit of 64 keep 61 and add 3.
  if (max_chars > 3) return std::string(first_chars(text, max_chars - 3)) + "...";
  return truncate_chars(text, max_chars);
}

Json build_citation_anchor(const EvidenceCard& card, std::size_t claim_preview_chars) {
  std::string_view claim = card.claim;
  if (trim(claim).empty() && card.citation_support) claim = card.citation_support->claim;
  return Json{{"artifact_ref", card.artifact_ref ? Json(*card.artifact_ref) : Json(nullptr)},
              {"claim_preview", cut_preview_text(claim, std::min(claim_preview_chars, kCitationAnchorClaimChars))},
              {"display_identifier", citation_unit_label(card)},
              {"locator", card.locator},
              {"marker", card.id},
              {"source_type", card.source_type},
              {"title", card.source_title},
              {"traceability", parse_citation_unit_kind(card)}};
}

Json citation_unit_rows(const std::vector<EvidenceCard>& units, std::size_t claim_preview_chars) {
  Json rows = Json::array();
  for (const EvidenceCard& unit : units) rows.push_back(build_citation_anchor(unit, claim_preview_chars));
  return rows;
}

}  // namespace halvet
