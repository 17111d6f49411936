#pragma once
// Evidence capture: the cards and citation units one stored tool result yields. The first
// extractor whose kind of result applies decides (document fetch, MCP web search rows,
// patent and paper search rows, the maker's patent tools, files excerpts, fetched pages);
// every card is stamped with the artifact it was stored in. Never fails: odd input means fewer cards.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/evidence/evidence_card.h"
#include "infra/json.h"
#include "tools/results/artifact_units.h"
#include "tools/results/search_rows.h"

namespace halvet {

// The session as the capture sees it.
struct EvidenceSession {
  std::string_view session_id;
  std::filesystem::path folder;
};

// The tool call as the model made it.
struct EvidenceToolCall {
  std::string_view name;
  const Json& arguments;
};

// Rows one search result lets the capture examine: `LUMETRA_EVIDENCE_MAX_PER_SEARCH`, read
// once per process; 120 when unset, invalid or below 20.
std::uint64_t evidence_max_per_search();
// The parsing rule of the setting: trimmed, an optional "+" and decimal digits.
std::uint64_t parse_evidence_max_per_search(std::optional<std::string_view> value);

// The citation units of the result in card order (cu_0001, ...), possibly none.
std::vector<ArtifactCitationUnit> capture_tool_evidence(const EvidenceSession& session, const EvidenceToolCall& call,
                                                        const Json& payload, std::string_view artifact_ref);
// The cards of the result with their artifact provenance.
std::vector<EvidenceCard> extract_evidence_cards(const EvidenceSession& session, const EvidenceToolCall& call,
                                                 const Json& payload, std::string_view artifact_ref);
// Fills the artifact fields that the extractor left absent.
void attach_artifact_provenance(std::string_view session_id, std::vector<EvidenceCard>& cards,
                                std::string_view artifact_ref);

// The extractors, each over its own kind of result.
std::vector<EvidenceCard> cards_from_fetch_rows(const Json& payload, std::string_view captured_at);
std::vector<EvidenceCard> cards_from_search_rows(const Json& payload, std::string_view captured_at,
                                                 std::uint64_t row_limit);
std::vector<EvidenceCard> cards_from_patent_tool_rows(std::string_view tool_name, const Json& payload,
                                                      std::string_view captured_at);
std::vector<EvidenceCard> cards_from_files_excerpts(const std::filesystem::path& session_folder,
                                                    const Json& arguments, const Json& payload,
                                                    std::string_view captured_at);
// The card of a successful web_fetch (reading or download mode): the page under its
// canonical address, titled by its first section, claiming its first preview line.
std::optional<EvidenceCard> card_from_web_fetch(const Json& payload, std::string_view captured_at);
// The cards of MCP web search rows: one per usable reference, else one per row.
std::vector<EvidenceCard> web_result_cards(std::vector<WebResultRow> rows, std::string_view captured_at);
EvidenceCard web_evidence_card(std::string_view source_type, std::string_view title, std::string_view link,
                               std::string_view locator, std::string_view claim, std::string_view captured_at,
                               std::string_view evidence_kind, float confidence);

}  // namespace halvet
