#pragma once
// Citation units: the form in which a tool result's evidence cards are stored beside the
// result, their key within a request, the conversion from card to unit and back, and the
// loaders that read an artifact's units files again.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/evidence/evidence_card.h"
#include "infra/result.h"
#include "runtime/session/live_session.h"
#include "tools/results/artifact_units.h"

namespace halvet {

// "artifact:<ref>|unit:<id>" with both trimmed, or the trimmed id alone for a blank ref.
std::string label_with_artifact_ref(std::string_view unit_id, std::optional<std::string_view> artifact_ref);
// The unit key of a citation unit (label_with_artifact_ref of its unit id and ref).
std::string citation_unit_key(const ArtifactCitationUnit& unit);

// Whether the texts (trimmed, ASCII lower-cased) mark a tool's own summary rather than
// source content: an "artifact:" or "metric:" source id, the locator "full_output",
// "search_summary" or "search_overlap", or a claim that opens a search summary or a full
// tool output.
bool is_tool_summary_text(std::string_view source_id, std::string_view locator, std::string_view claim);
// The unit of the card at `position` (from 0) of one tool result: "cu_" and position+1
// in four digits, the kind by the card's evidence kind (else web_result for a web source,
// fetch_record otherwise), ready unless the card is a tool summary, read back from the
// artifact's wire result.
ArtifactCitationUnit make_citation_unit(std::string_view session_id, std::string_view artifact_ref,
                                        std::size_t position, const EvidenceCard& card);

// The unlabelled card of a unit, stamped with the current time; its snippet hash is taken
// over the artifact ref, unit id, source id and locator.
EvidenceCard card_from_citation_unit(const ArtifactCitationUnit& unit);
// The same with the stamp given, for builds that make many cards at one moment.
EvidenceCard card_from_citation_unit(const ArtifactCitationUnit& unit, std::string_view retrieved_at);

// The units of one stored artifact, read through its manifest, whole or not at all. A
// manifest whose units file is not a plain file name in the artifact folder is refused.
Result<std::vector<ArtifactCitationUnit>> load_artifact_citation_units(const LiveSessionRuntime& session,
                                                                       std::string_view artifact_ref);
Result<std::vector<ArtifactMetricUnit>> load_artifact_metric_units(const LiveSessionRuntime& session,
                                                                   std::string_view artifact_ref);

}  // namespace halvet
