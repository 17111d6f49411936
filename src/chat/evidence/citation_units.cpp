/*
 * Turns evidence cards into citation units that can be stored with a tool result, and turns stored
 * units back into cards. On the way in, make_citation_unit numbers the card, picks its kind and
 * decides whether it may be cited. On the way out, a loader reads the artifact's manifest first,
 * then the units file the manifest names, and card_from_citation_unit rebuilds a card from each
 * unit it is given. Nothing is cached between calls, so each load reads both files again.
 */
#include "chat/evidence/citation_units.h"

#include <cstdio>

#include "infra/crypto.h"
#include "infra/text.h"
#include "infra/time.h"
#include "tools/results/artifact_store.h"

namespace halvet {

namespace {

// An evidence kind that matches none of the names falls through to the source type. A "web_page"
// card thus becomes web_result when its source type is "web" and fetch_record when it is "patent".
// The unit also keeps the original evidence kind string, so this narrowing loses nothing.
ArtifactCitationUnitKind unit_kind_of(const EvidenceCard& card) {
  if (card.evidence_kind) {
    const std::string& kind = *card.evidence_kind;
    if (kind == "search_record") return ArtifactCitationUnitKind::search_record;
    if (kind == "fetch_excerpt") return ArtifactCitationUnitKind::fetch_excerpt;
    if (kind == "files_snippet") return ArtifactCitationUnitKind::files_snippet;
    if (kind == "web_result" || kind == "web_aggregate_summary") return ArtifactCitationUnitKind::web_result;
  }
  return ascii_iequals(card.source_type, "web") ? ArtifactCitationUnitKind::web_result
                                                : ArtifactCitationUnitKind::fetch_record;
}

// Reads the units file that the manifest names. The file name must be a plain name inside
// the artifact folder (read_artifact_file_text refuses anything else): a manifest edited
// to point elsewhere must not make a stored file outside the artifact readable.
Result<std::string> read_units_file(const LiveSessionRuntime& session, std::string_view artifact_ref,
                                    std::string_view name) {
  return read_artifact_file_text(session.folder, artifact_ref, name);
}

}  // namespace

// Trimming both parts makes padded and plain spellings give one key: " cu_0001 " with ref "r1"
// gives "artifact:r1|unit:cu_0001". The ref is needed because numbering restarts at cu_0001 for
// each tool result.
std::string label_with_artifact_ref(std::string_view unit_id, std::optional<std::string_view> artifact_ref) {
  const std::string_view id = trim(unit_id);
  const std::string_view ref = artifact_ref ? trim(*artifact_ref) : std::string_view();
  if (ref.empty()) return std::string(id);
  return concat("artifact:", ref, "|unit:", id);
}

std::string citation_unit_key(const ArtifactCitationUnit& unit) {
  return label_with_artifact_ref(unit.unit_id, unit.artifact_ref);
}

// Source ids and claims are matched by prefix, locators as a whole, and one hit is enough.
// Lower-casing touches ASCII only, so the Chinese and Japanese prefixes must match as written,
// while "Search Summary: 12 hits" is caught by the English one.
bool is_tool_summary_text(std::string_view source_id, std::string_view locator, std::string_view claim) {
  const std::string id = ascii_lower(trim(source_id));
  const std::string where = ascii_lower(trim(locator));
  const std::string text = ascii_lower(trim(claim));
  if (starts_with(id, "artifact:") || starts_with(id, "metric:")) return true;
  if (where == "full_output" || where == "search_summary" || where == "search_overlap") return true;
  return starts_with(text, "search summary:") || starts_with(text, "检索汇总:") || starts_with(text, "検索サマリー:") ||
         starts_with(text, "full tool output artifact for");
}

ArtifactCitationUnit make_citation_unit(std::string_view session_id, std::string_view artifact_ref,
                                        std::size_t position, const EvidenceCard& card) {
  char unit_id[32];
  // Four digits is a minimum width: position 0 gives cu_0001 and position 12345 gives cu_12346.
  // The buffer has room for the longest 64-bit number.
  std::snprintf(unit_id, sizeof unit_id, "cu_%04zu", position + 1);
  ArtifactCitationUnit unit;
  unit.artifact_ref = std::string(artifact_ref);
  unit.unit_id = unit_id;
  unit.unit_kind = unit_kind_of(card);
  unit.source_type = card.source_type;
  unit.source_id = card.source_id;
  unit.source_title = card.source_title;
  unit.canonical_url_or_path = card.url_or_path;
  unit.locator = card.locator;
  unit.claim_preview = card.claim;
  unit.confidence = card.confidence;
  // A summary card still becomes a unit and keeps its number; this flag alone keeps it from being
  // cited.
  unit.citation_ready = !is_tool_summary_text(card.source_id, card.locator, card.claim);
  unit.read_target.artifact_ref = std::string(trim(artifact_ref));
  unit.read_target.source = ToolResultRawSource::wire_result;
  unit.patent_id = card.patent_id;
  unit.patent_number = card.patent_number;
  unit.canonical_url = card.canonical_url;
  unit.evidence_kind = card.evidence_kind;
  // Provenance already on the card wins; the defaults point at the wire result of this artifact.
  unit.artifact_source = card.artifact_source ? *card.artifact_source : std::string("wire_result");
  unit.artifact_locator = card.artifact_locator ? *card.artifact_locator
                                                : concat("session://", trim(session_id), "/tool_results/",
                                                         trim(artifact_ref));
  return unit;
}

EvidenceCard card_from_citation_unit(const ArtifactCitationUnit& unit) {
  return card_from_citation_unit(unit, rfc3339_utc_offset(now()));
}

EvidenceCard card_from_citation_unit(const ArtifactCitationUnit& unit, std::string_view retrieved_at) {
  EvidenceCard card;
  card.claim = unit.claim_preview;
  card.source_type = unit.source_type;
  card.source_id = unit.source_id;
  card.source_title = unit.source_title;
  card.url_or_path = unit.canonical_url_or_path;
  card.locator = unit.locator;
  // The claim is not part of this hash, so it differs from the hash set when the evidence was
  // captured, and it stays the same if only the preview text changes.
  card.snippet_hash =
      "sha256:" + sha256_hex(concat(unit.artifact_ref, "|", unit.unit_id, "|", unit.source_id, "|", unit.locator));
  // A unit holds no capture time, so this is the time the card was rebuilt.
  card.retrieved_at = std::string(retrieved_at);
  card.citation_unit_id = unit.unit_id;
  card.patent_id = unit.patent_id;
  card.patent_number = unit.patent_number;
  card.canonical_url = unit.canonical_url;
  card.evidence_kind = unit.evidence_kind;
  card.artifact_ref = unit.artifact_ref;
  card.artifact_source = unit.artifact_source;
  card.artifact_locator = unit.artifact_locator;
  card.confidence = unit.confidence;
  return card;
}

Result<std::vector<ArtifactCitationUnit>> load_artifact_citation_units(const LiveSessionRuntime& session,
                                                                       std::string_view artifact_ref) {
  Result<ToolResultArtifactManifest> manifest = read_artifact_manifest(session, artifact_ref);
  if (!manifest) return fail(manifest.error());
  Result<std::string> text = read_units_file(session, artifact_ref, manifest->citation_units_path);
  if (!text) return fail(text.error());
  return read_citation_units(*text);
}

Result<std::vector<ArtifactMetricUnit>> load_artifact_metric_units(const LiveSessionRuntime& session,
                                                                   std::string_view artifact_ref) {
  Result<ToolResultArtifactManifest> manifest = read_artifact_manifest(session, artifact_ref);
  if (!manifest) return fail(manifest.error());
  Result<std::string> text = read_units_file(session, artifact_ref, manifest->metric_units_path);
  if (!text) return fail(text.error());
  return read_metric_units(*text);
}

}  // namespace halvet
