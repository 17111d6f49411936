/*
 * Gathers the citation and metric units of tool results in one lookup and derives evidence cards
 * from them. Each recording appends its units and rebuilds the cards from the whole list, so a
 * later unit can replace the card of a source seen earlier. Labels follow the order in which
 * sources first yield a usable card.
 */
#include "chat/evidence/artifact_lookup.h"

#include "chat/evidence/citation_units.h"
#include "infra/text.h"
#include "infra/time.h"

namespace halvet {

void record_tool_result_sources(ArtifactLookup& lookup, std::string_view request_id, std::uint32_t step,
                                std::vector<ArtifactCitationUnit> citation_units,
                                std::vector<ArtifactMetricUnit> metric_units) {
  for (ArtifactCitationUnit& unit : citation_units) {
    // The key must be taken before the unit is moved; a key recorded again takes the newer step
    // and request.
    const std::string key = citation_unit_key(unit);
    lookup.unit_steps.insert_or_assign(key, step);
    lookup.unit_requests.insert_or_assign(key, std::string(request_id));
    lookup.citation_units.push_back(std::move(unit));
  }
  for (ArtifactMetricUnit& unit : metric_units) lookup.metric_units.push_back(std::move(unit));
  lookup.cards = cards_from_citation_units(lookup.citation_units);
}

std::vector<EvidenceCard> cards_from_citation_units(const std::vector<ArtifactCitationUnit>& units) {
  std::vector<EvidenceCard> result;
  // Position of each source's card by its ASCII lower-cased source id: one probe per card
  // instead of a scan of the result.
  std::unordered_map<std::string, std::size_t> by_source;
  const std::string retrieved_at = rfc3339_utc_offset(now());
  for (const ArtifactCitationUnit& unit : units) {
    if (!unit.citation_ready) continue;
    EvidenceCard card = card_from_citation_unit(unit, retrieved_at);
    // Skipped units use up no number, so labels run on without gaps.
    if (trim(card.url_or_path).empty() || trim(card.source_id).empty() || trim(card.claim).empty()) continue;
    if (trim(card.source_title).empty()) card.source_title = "Untitled source";
    const std::string key = ascii_lower(card.source_id);
    if (auto found = by_source.find(key); found != by_source.end()) {
      EvidenceCard& kept = result[found->second];
      const bool kept_snippet = kept.evidence_kind == std::optional<std::string>("files_snippet");
      const bool new_snippet = card.evidence_kind == std::optional<std::string>("files_snippet");
      // A snippet card gives way just to another snippet; in the other cases the later card wins.
      // It takes over the label and position, so a source first listed as S2 stays S2.
      if (kept_snippet && !new_snippet) continue;
      card.id = kept.id;
      kept = std::move(card);
    } else {
      card.id = "S" + std::to_string(result.size() + 1);
      by_source.emplace(key, result.size());
      result.push_back(std::move(card));
    }
  }
  return result;
}

}  // namespace halvet
