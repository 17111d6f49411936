#pragma once
// What a cited label (S3) of an answer stands for, rebuilt for the front end from the
// request's evidence log, the answer's own sources section and the session's stored
// tool-result artifacts. Reads only; every unreadable file is passed over.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/evidence/artifact_lookup.h"
#include "chat/evidence/evidence_card.h"
#include "infra/json.h"
#include "runtime/session/live_session.h"
#include "runtime/session/session_folders.h"
#include "tools/results/artifact_manifest.h"

namespace halvet {

struct SourceReferenceDetail {
  std::string id;
  std::optional<std::string> citation_unit_id;
  std::string claim;
  std::string source_type;
  std::string source_id;
  std::string source_title;
  std::string url_or_path;
  std::string locator;
  std::string retrieved_at;
  float confidence = 0.0F;
  std::optional<std::string> patent_id;
  std::optional<std::string> patent_number;
  std::optional<std::string> canonical_url;
  std::optional<std::string> evidence_kind;
  std::optional<std::string> artifact_ref;
  std::optional<std::string> artifact_source;
  std::optional<std::string> artifact_locator;
  bool is_intermediate = false;
  std::vector<std::string> related_source_ids;
  std::optional<std::string> request_id;
  std::optional<std::uint32_t> step;

  // Members in declaration order; absent ones left out; `confidence` as the float's own
  // shortest text, whole numbers with ".0".
  OrderedJson to_json() const;
  bool operator==(const SourceReferenceDetail&) const = default;
};

struct LoggedCard {
  SourceReferenceDetail detail;
  std::filesystem::path log_path;
};

struct SessionArtifact {
  ToolResultArtifactManifest manifest;
  std::vector<ArtifactCitationUnit> citation_units;
  std::vector<ArtifactMetricUnit> metric_units;
};

// The last card of the request's evidence log carrying the label; none for a blank
// request id (no disk touched).
std::optional<LoggedCard> find_logged_card(const std::filesystem::path& source_index, std::string_view request_id,
                                           std::string_view label);
// Up to three labels of genuine sources logged beside a tool-summary card.
SourceReferenceDetail attach_related_source_ids(SourceReferenceDetail detail, const std::filesystem::path& log_path);
// The session's artifacts whose manifest and both units files read, ordered by step,
// creation time, tool call id and ref; only those of the request when one is given.
std::vector<SessionArtifact> list_session_artifacts(const LiveSessionRuntime& session,
                                                    std::optional<std::string_view> request_filter);
ArtifactLookup build_artifact_lookup(const std::vector<SessionArtifact>& artifacts);
// Request ids of the artifacts, the most recently created first.
std::vector<std::string> request_ids_by_recency(const std::vector<SessionArtifact>& artifacts);

SourceReferenceDetail detail_from_card(const EvidenceCard& card, std::optional<std::string> request_id,
                                       std::optional<std::uint32_t> step);
SourceReferenceDetail resolve_detail_with_artifacts(SourceReferenceDetail detail, const ArtifactLookup& lookup);

// The detail of a label; none when the source id is no label or nothing carries it.
std::optional<SourceReferenceDetail> source_reference_detail(SessionTable& sessions,
                                                             std::optional<std::string_view> session_id,
                                                             std::string_view source_id,
                                                             std::optional<std::string_view> request_id,
                                                             std::optional<std::string_view> context_text);

}  // namespace halvet
