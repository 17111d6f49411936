#pragma once
// The artifact lookup of a request: what its stored tool results contributed as evidence
// (citation and metric units in registration order, the labelled cards made from the
// units, and the step and request that registered each unit). A turn keeps one; the
// source detail rebuilds one from the stored artifacts.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/evidence/evidence_card.h"
#include "tools/results/artifact_units.h"

namespace halvet {

struct ArtifactLookup {
  std::vector<ArtifactCitationUnit> citation_units;
  std::vector<ArtifactMetricUnit> metric_units;
  std::vector<EvidenceCard> cards;  // one per source, labelled S1, S2, ...
  // Keyed by the unit key (citation_unit_key): the last registration wins.
  std::unordered_map<std::string, std::uint32_t> unit_steps;
  std::unordered_map<std::string, std::string> unit_requests;
};

// Registers one tool result's units and rebuilds the cards over every unit so far.
void record_tool_result_sources(ArtifactLookup& lookup, std::string_view request_id, std::uint32_t step,
                                std::vector<ArtifactCitationUnit> citation_units,
                                std::vector<ArtifactMetricUnit> metric_units);

// One labelled card per source (source id compared without ASCII case) of the ready
// units, in order of each source's first usable card; a source's card is its last usable
// one, except that a files_snippet card gives way only to another files_snippet card.
// Units without a link, source id or claim make no card; a blank title becomes
// "Untitled source".
std::vector<EvidenceCard> cards_from_citation_units(const std::vector<ArtifactCitationUnit>& units);

}  // namespace halvet
