#pragma once
// The artifact folder of each tool call, tool_results/<artifact_ref>/ in the session
// folder: the raw result, the primary payload, the citation and metric units and the
// manifest; with the naming, reading and profiling helpers that readers of stored results
// share.
//
// Every file is replaced whole through a temporary file beside it (write_file_replace), in
// the pretty JSON form: two spaces per level, members in name order, no final line break.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"
#include "infra/result.h"
#include "runtime/session/live_session.h"
#include "tools/artifact_store/artifact_manifest.h"

namespace halvet {

// "tr_" + sanitize_slug(request id) + "_" + step + "_" + sanitize_slug(tool call id).
std::string make_tool_result_artifact_ref(std::string_view request_id, std::uint32_t step,
                                          std::string_view tool_call_id);

// The one mapping from (session folder, ref) to the artifact folder. An empty ref, ".",
// "..", and a ref holding "/", "\" or NUL name no folder: they fail as a missing file
// does ("No such file or directory (os error 2)"). Nothing is touched on disk.
Result<std::filesystem::path> artifact_folder(const std::filesystem::path& session_folder, std::string_view ref);

// Reads and parses <artifact folder>/manifest.json: the operating system's text when it
// cannot be read, the parser's text when it does not read as a manifest.
Result<ToolResultArtifactManifest> read_artifact_manifest(const LiveSessionRuntime& session, std::string_view ref);

// How a later read should address a stored value (see make_tool_result_source_profile).
struct ToolResultSourceProfile {
  Json source;
  ToolResultRawShape raw_shape = ToolResultRawShape::structured_json;
  McpPrimaryPayloadKind primary_payload_kind = McpPrimaryPayloadKind::none;
  ToolResultRawSource preferred_read_source = ToolResultRawSource::wire_result;
  bool json_pointer_supported = true;
  ToolResultReadMode preferred_read_mode = ToolResultReadMode::json_pointer;
  ToolResultSourceQuality preferred_read_quality = ToolResultSourceQuality::exact_structured;
};

// Shape: text_blob for a string or {"text_preview": "<string>"} alone, mixed for an object
// of two or more members with such a text_preview, else structured_json. The stored
// primary payload decides the source; no JSON Pointer into a text blob or a stored payload
// that is not structured; a stored payload's quality follows its kind (structured,
// text, text_preview, none: exact_structured, exact_text, derived_summary, unknown), a
// wire result's is exact_text for a text blob, else exact_structured.
ToolResultSourceProfile profile_tool_result_source(bool primary_payload_stored, const Json& source,
                                                   McpPrimaryPayloadKind kind);

// The preferred reference under which a stored result is shown: output paths and handle
// paths as session handles, then the path handles as given; trimmed; "@cwd", "@skill",
// "@session" and texts that neither start with "@tool:" nor hold a "/" are dropped; the
// first by compare_reference_priority.
std::optional<std::string> pick_display_ref(const LiveSessionRuntime& session,
                                            const std::vector<std::string>& output_paths,
                                            const std::vector<std::string>& path_handles,
                                            const std::vector<std::string>& handle_paths);

// "error" for a failed call or a payload "status" of error/failed (trimmed, ASCII case
// ignored), "partial" for "partial", else "ok".
std::string_view tool_result_status(const Json& payload, bool failed);

struct ToolResultArtifactInputs {
  std::vector<std::string> path_handles;
  std::vector<std::string> output_paths;
  std::optional<std::string> mcp_server_name;
  std::optional<std::string> mcp_original_name;
  std::optional<std::string> mcp_role;
  std::optional<std::string> schema_fingerprint;
};

struct PersistedToolResultArtifact {
  std::string artifact_ref;
  ToolResultArtifactManifest manifest;
  Json wire_result;
  std::optional<Json> primary_payload;
};

// Creates the artifact of one tool call. When the folder cannot be created nothing is
// written; a later failure leaves the files written before it.
Result<PersistedToolResultArtifact> persist_tool_result_artifact(const LiveSessionRuntime& session,
                                                                 std::string_view request_id, std::uint32_t step,
                                                                 std::string_view tool_call_id,
                                                                 std::string_view tool_name,
                                                                 std::string_view tool_provider, const Json& result,
                                                                 bool failed, const ToolResultArtifactInputs& inputs);

// Replaces the units files (each unit already in its written JSON form) and rewrites the
// manifest unchanged. The manifest's unit file names must be plain file names.
Result<ToolResultArtifactManifest> write_artifact_units(const LiveSessionRuntime& session, std::string_view ref,
                                                        const std::vector<Json>& citation_units,
                                                        const std::vector<Json>& metric_units);

// The references of a written follow-up bundle.
struct FollowupBundleRefs {
  std::string manifest_ref;
  std::string summary_ref;
  std::string primary_ref;
  std::string primary_kind;
  std::optional<std::string> continuation_ref;
};

// Records the bundle's references in the manifest (recovery_entry_ref too).
Result<ToolResultArtifactManifest> update_artifact_manifest_refs(const LiveSessionRuntime& session,
                                                                 std::string_view ref,
                                                                 const FollowupBundleRefs& refs);

}  // namespace halvet
