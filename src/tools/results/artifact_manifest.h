#pragma once
// manifest.json of a stored tool result: the record, its byte-exact text and its reader.
//
// The text is pretty JSON (two spaces per level, single line feeds, no line break at the
// end) with the keys in field order; an absent optional text leaves no line, lists are
// always written ("[]" when empty). The reader takes keys in any order, skips unknown ones,
// refuses a known key given twice, reads null as absent only for optional texts, gives the
// documented defaults to absent non-required keys and never returns a partial record. It
// also reads the positional form, an array of the fields in declared order: the shortest
// array that reads ends with primary_payload_present; one element too many fails.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/result.h"
#include "infra/tool_result/tool_result_records.h"

namespace halvet {

struct ToolResultArtifactManifest {
  std::uint32_t schema_version = 0;
  std::string artifact_ref;
  std::string request_id;
  std::uint32_t step = 0;
  std::string tool_call_id;
  std::string tool_name;
  std::string tool_provider;
  std::string status;
  bool is_error = false;
  std::optional<std::string> mcp_server_name;
  std::optional<std::string> mcp_original_name;
  std::optional<std::string> mcp_role;
  std::optional<std::string> schema_fingerprint;
  std::string created_at;
  std::string wire_result_path;
  std::optional<std::string> primary_payload_path;
  std::string citation_units_path;
  std::string metric_units_path;
  std::uint64_t wire_result_bytes = 0;
  bool primary_payload_present = false;
  ToolResultRawShape raw_shape = ToolResultRawShape::structured_json;
  McpPrimaryPayloadKind primary_payload_kind = McpPrimaryPayloadKind::none;
  bool json_pointer_supported = false;
  ToolResultRawSource preferred_read_source = ToolResultRawSource::wire_result;
  ToolResultSourceQuality preferred_read_quality = ToolResultSourceQuality::unknown;
  ToolResultReadMode preferred_read_mode = ToolResultReadMode::json_pointer;
  std::vector<std::string> path_handles;
  std::vector<std::string> output_paths;
  std::optional<std::string> display_ref;
  std::optional<std::string> recovery_entry_ref;
  std::optional<std::string> preferred_followup_path_ref;
  std::optional<std::string> followup_bundle_manifest_ref;
  std::optional<std::string> followup_bundle_primary_ref;
  std::optional<std::string> followup_bundle_summary_ref;
  std::optional<std::string> followup_bundle_primary_kind;
  std::optional<std::string> followup_bundle_continuation_ref;
  std::optional<std::string> primary_payload_parse_failure;
  std::uint64_t primary_payload_source_chars = 0;

  // The whole text; failures are the JSON reader's texts followed by " at line L column C".
  static Result<ToolResultArtifactManifest> deserialize(std::string_view text);
  // From a value already parsed (a key given twice cannot be seen here).
  static Result<ToolResultArtifactManifest> from_json(const Json& value);
  // The text written to manifest.json.
  std::string to_text() const;

  bool operator==(const ToolResultArtifactManifest&) const = default;
};

// The reader of manifest.json's bytes (ToolResultArtifactManifest::deserialize): white space
// around the object or array only; anything after it fails.
Result<ToolResultArtifactManifest> parse_artifact_manifest(std::string_view bytes);

// Writes the manifest's text to <folder>/manifest.json (replaced whole through a
// temporary file and a rename, so a failed rewrite leaves the previous manifest readable;
// a manifest file that already holds that text is left as it is). The folder must exist.
// Fails with the operating system's text.
Status write_artifact_manifest(const std::filesystem::path& folder, const ToolResultArtifactManifest& manifest);

}  // namespace halvet
