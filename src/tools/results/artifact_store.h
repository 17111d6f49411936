#pragma once
// The artifact folder of each tool call, tool_results/<artifact_ref>/ in the session
// folder: the raw result, the primary payload, the citation and metric units and the
// manifest; with the naming, reading and profiling helpers that readers of stored results
// share.
//
// Every file is replaced whole through a temporary file beside it and a rename
// (write_file_replace): a failed write, a full disk or a crash of the program leaves the
// previous file readable, and a link or fifo planted under a file's name is replaced, never
// written through. Nothing is flushed to disk, so a power loss may lose the latest write.
// The files are in the pretty JSON form: two spaces per level, no final line break; members
// in name order, but manifest.json's in its record's field order.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"
#include "infra/result.h"
#include "runtime/session/live_session.h"
#include "tools/results/artifact_manifest.h"
#include "tools/results/artifact_units.h"

namespace halvet {

// "tr_" + sanitize_slug(request id) + "_" + step + "_" + sanitize_slug(tool call id).
std::string make_tool_result_artifact_ref(std::string_view request_id, std::uint32_t step,
                                          std::string_view tool_call_id);

// The one mapping from (session folder, ref) to the artifact folder. An empty ref, ".",
// "..", and a ref holding "/", "\" or NUL name no folder: they fail as a missing file
// does ("No such file or directory (os error 2)"). Nothing is touched on disk.
Result<std::filesystem::path> artifact_folder(const std::filesystem::path& session_folder, std::string_view ref);

// The one gate through which a read opens a stored file of an artifact (the manifest and the
// files it names). `name` must be a single plain file name, and the file it opens, links
// followed, a regular file whose folder is the artifact folder itself under the session's
// real tool_results folder; otherwise "stored file path '<name>' is not a file inside the
// artifact folder", and the file is not read. The ref follows artifact_folder's rule; a
// missing file fails with the operating system's text. Never blocks on a pipe or device,
// never writes. The bytes must be UTF-8 ("stream did not contain valid UTF-8").
Result<std::string> read_artifact_file_text(const std::filesystem::path& session_folder, std::string_view ref,
                                            std::string_view name);

// Reads and parses <artifact folder>/manifest.json through read_artifact_file_text: the
// operating system's text when it cannot be read, the parser's text when it does not read
// as a manifest.
Result<ToolResultArtifactManifest> read_artifact_manifest(const LiveSessionRuntime& session, std::string_view ref);

// How exactly a stored value can be read back (read_profile_of).
struct ToolResultReadProfile {
  Json value;  // the value classified
  McpPrimaryPayloadKind primary_payload_kind = McpPrimaryPayloadKind::none;
  ToolResultSourceQuality source_quality = ToolResultSourceQuality::unknown;
  ToolResultRawShape raw_shape = ToolResultRawShape::structured_json;
  bool uses_primary = false;
  bool json_pointer_supported = false;
  ToolResultReadMode read_mode = ToolResultReadMode::char_excerpt;
};

// text_blob for a string or an object whose only member is a string text_preview; mixed
// for an object with a string text_preview besides other members; else structured_json.
ToolResultRawShape classify_raw_shape(const Json& value);

// Classifies a stored value. Quality: for the primary payload the kind read as a quality
// (structured: exact_structured, text: exact_text, text_preview: derived_summary, none:
// unknown); for the raw result exact_text for a text blob, else exact_structured. A JSON
// pointer applies unless the shape is a text blob or the value is a primary payload whose
// kind is not structured; the read mode is char_excerpt exactly when none applies.
ToolResultReadProfile read_profile_of(bool primary, Json value, McpPrimaryPayloadKind kind);
// The same classification without copying the value (`value` of the result stays null).
ToolResultReadProfile classify_read_profile(bool primary, const Json& value, McpPrimaryPayloadKind kind);

// The kind a reader passes for a primary payload whose manifest says "none": text for a
// string or a lone string text_preview, structured otherwise; other kinds unchanged.
McpPrimaryPayloadKind prepared_primary_payload_kind(McpPrimaryPayloadKind kind, const Json& value);

// How a later read should address a stored value (see make_tool_result_source_profile).
struct ToolResultSourceProfile {
  ToolResultRawShape raw_shape = ToolResultRawShape::structured_json;
  McpPrimaryPayloadKind primary_payload_kind = McpPrimaryPayloadKind::none;
  ToolResultRawSource preferred_read_source = ToolResultRawSource::wire_result;
  bool json_pointer_supported = true;
  ToolResultReadMode preferred_read_mode = ToolResultReadMode::json_pointer;
  ToolResultSourceQuality preferred_read_quality = ToolResultSourceQuality::exact_structured;
};

// classify_read_profile of the value the store keeps (read in place, not copied): the
// primary payload when one is stored (its kind as given), else the raw result; the stored
// primary payload decides the source.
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
  // persist_tool_result_artifact keeps the result here only when it stores no primary
  // payload; it leaves primary_payload empty (the payload is on disk, and the envelope
  // extracts it again from the result it is given).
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

// Replaces the units files (each unit already in its written JSON form; a file that
// already holds its text stays) and rewrites the manifest unchanged. The manifest's unit file names must be plain file names.
Result<ToolResultArtifactManifest> write_artifact_units(const LiveSessionRuntime& session, std::string_view ref,
                                                        const std::vector<Json>& citation_units,
                                                        const std::vector<Json>& metric_units);
// The same with the unit records, written by their file writers (field order, shortest
// float text).
Result<ToolResultArtifactManifest> write_artifact_unit_records(const LiveSessionRuntime& session,
                                                               std::string_view ref,
                                                               const std::vector<ArtifactCitationUnit>& citation_units,
                                                               const std::vector<ArtifactMetricUnit>& metric_units);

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
