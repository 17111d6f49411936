#pragma once
// The traceability class, display identifier and claim preview of a citation anchor, from
// its evidence card.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "chat/evidence/evidence_card.h"
#include "infra/json.h"

namespace halvet {

// "exact_fragment", "aggregate_metric", "aggregate_summary" or "source_card", from the
// citation support's evidence kind, else the card's own.
std::string_view parse_citation_unit_kind(const EvidenceCard& card);
// The trimmed title of a search summary or overlap card, else the trimmed patent number,
// else the trimmed source id.
std::string citation_unit_label(const EvidenceCard& card);
// Trimmed; cut to `max_chars` characters ending in "..." when longer (above 3), else
// truncate_chars.
std::string cut_preview_text(std::string_view text, std::size_t max_chars);

// The most characters of a claim preview, whatever the caller's limit.
inline constexpr std::size_t kCitationAnchorClaimChars = 64;

// The anchor of one registry entry: artifact_ref (null without one), claim_preview (the
// claim, else its support's claim, cut to min(limit, 64)), display_identifier, locator,
// marker, source_type, title and traceability.
Json build_citation_anchor(const EvidenceCard& card, std::size_t claim_preview_chars);
// One anchor per unit, in the units' order.
Json citation_unit_rows(const std::vector<EvidenceCard>& units, std::size_t claim_preview_chars);

}  // namespace halvet
