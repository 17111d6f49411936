#pragma once
// One unit of citable evidence: a claim with the source it came from, where in the source
// it sits, when it was retrieved and how much it is trusted. Registries label cards "S1",
// "S2", ... in `id`; final answers cite them by these labels.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "infra/result.h"

namespace halvet {

// The evidence chosen as support for citing a source.
struct CitationSupport {
  std::string claim;
  std::string locator;
  std::optional<std::string> evidence_kind;
  std::optional<std::string> artifact_ref;
  bool operator==(const CitationSupport&) const = default;
};

struct EvidenceCard {
  std::string id;  // "S" and a number counted from 1; empty until a registry labels the card
  std::optional<std::string> citation_unit_id;
  std::string claim;
  std::string source_type;
  std::string source_id;
  std::string source_title;
  std::string url_or_path;
  std::string locator;
  std::string snippet_hash;
  std::string retrieved_at;
  float confidence = 0.0f;
  std::optional<std::string> patent_id;
  std::optional<std::string> patent_number;
  std::optional<std::string> canonical_url;
  std::optional<std::string> evidence_kind;
  std::optional<CitationSupport> citation_support;
  std::optional<std::string> artifact_ref;
  std::optional<std::string> artifact_source;
  std::optional<std::string> artifact_locator;
  bool operator==(const EvidenceCard&) const = default;
};

// The card's JSON form: one member per field, absent optional fields left out, members in
// name order; `confidence` widened to a 64-bit float (0.45 -> 0.44999998807907104), a
// value that is not finite written as null.
Json evidence_card_json(const EvidenceCard& card);

// Writes the request's evidence log `source_index/<sanitize_slug(request id)>/
// evidence_cards.jsonl` of the session folder: one compact line {"card":...,"step":N} per
// card, each ended by a line feed, replacing the file's earlier content. An empty list
// touches nothing. Errors: "Failed to create evidence dir: " or "Failed to open evidence
// index: " and the system's message; a failed line write gives its bare message.
Status write_evidence_cards(const std::filesystem::path& session_folder, std::string_view request_id,
                            std::uint32_t step, const std::vector<EvidenceCard>& cards);

}  // namespace halvet
