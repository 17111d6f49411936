#pragma once
// The citation and metric units stored beside a tool result, in citation_units.json and
// metric_units.json of its artifact folder: each file is a JSON array of unit objects.
//
// File form: indented text, two spaces per level, members in field order, optional members
// left out when absent, "[]" for an empty list, no line break at the end. `confidence` is
// written as the shortest decimal that reads back as the same 32-bit float ("0.8").
// Readers take members in any order, skip unknown ones, read null as absent for the
// optional members, refuse a known member given twice, and fail the whole file on the
// first bad unit. Enumerations read from their string or the one-key form {"name": null}.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"
#include "infra/result.h"
#include "infra/tool_result/tool_result_records.h"

namespace halvet {

enum class ArtifactCitationUnitKind { search_record, fetch_record, fetch_excerpt, files_snippet, web_result };
enum class ArtifactMetricKind { search_summary, search_overlap };

template <>
struct JsonEnumNames<ArtifactCitationUnitKind> {
  static constexpr std::string_view names[] = {"search_record", "fetch_record", "fetch_excerpt", "files_snippet",
                                               "web_result"};
  static constexpr bool single_key_object = true;
};
template <>
struct JsonEnumNames<ArtifactMetricKind> {
  static constexpr std::string_view names[] = {"search_summary", "search_overlap"};
  static constexpr bool single_key_object = true;
};

// One citable piece of evidence of a tool result.
struct ArtifactCitationUnit {
  std::string artifact_ref;
  std::string unit_id;
  ArtifactCitationUnitKind unit_kind = ArtifactCitationUnitKind::search_record;
  std::string source_type;
  std::string source_id;
  std::string source_title;
  std::string canonical_url_or_path;
  std::string locator;
  std::string claim_preview;
  float confidence = 0.0F;
  bool citation_ready = false;
  ToolResultPreferredReadRequest read_target;
  std::optional<std::string> patent_id;
  std::optional<std::string> patent_number;
  std::optional<std::string> canonical_url;
  std::optional<std::string> evidence_kind;
  std::optional<std::string> artifact_source;
  std::optional<std::string> artifact_locator;

  // Appends the unit's object at `level` of the indented document being written.
  Status serialize(std::string& out, std::size_t level) const;
  static Result<ArtifactCitationUnit> from_json(const Json& value);
  static Result<ArtifactCitationUnit> deserialize(const Json& value) { return from_json(value); }
  bool operator==(const ArtifactCitationUnit&) const = default;
};

// One metric record of a search.
struct ArtifactMetricUnit {
  std::string artifact_ref;
  std::string metric_unit_id;
  ArtifactMetricKind metric_kind = ArtifactMetricKind::search_summary;
  std::string tool_call_id;
  std::string tool_name;
  std::string semantic_kind;
  std::optional<std::string> query;
  std::string input_digest;
  Json metrics;
  ToolResultPreferredReadRequest read_target;

  Status serialize(std::string& out, std::size_t level) const;
  static Result<ArtifactMetricUnit> from_json(const Json& value);
  static Result<ArtifactMetricUnit> deserialize(const Json& value) { return from_json(value); }
  bool operator==(const ArtifactMetricUnit&) const = default;
};

// The text of citation_units.json / metric_units.json for the units, or the writer's error
// (invalid UTF-8, a confidence that is not a finite number); no text on failure.
Result<std::string> write_citation_units(const std::vector<ArtifactCitationUnit>& units);
Result<std::string> write_metric_units(const std::vector<ArtifactMetricUnit>& units);

// The units of a file's text; the first bad unit fails the whole file.
Result<std::vector<ArtifactCitationUnit>> read_citation_units(std::string_view text);
Result<std::vector<ArtifactMetricUnit>> read_metric_units(std::string_view text);

}  // namespace halvet
