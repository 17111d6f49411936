#pragma once
// One unit of citable evidence: a claim with the source it came from, where in the source
// it sits, when it was retrieved and how much it is trusted. Registries label cards "S1",
// "S2", ... in `id`; final answers cite them by these labels.
#include <optional>
#include <string>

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

}  // namespace halvet
