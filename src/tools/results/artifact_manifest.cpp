/*
 * Converts the manifest of a stored tool result between its record and JSON text, and saves it as
 * manifest.json. Reading goes from text through the JSON parser to `from_json`, which fills the
 * record; writing goes from `to_text` to a file write that compares before it replaces. Reader and
 * writer list the same keys in the same order, and a new field has to be added to both, or it is
 * lost when a manifest is read and saved again.
 */
#include "tools/results/artifact_manifest.h"

#include <nlohmann/json.hpp>

#include "infra/files.h"
#include "infra/json_records.h"

namespace halvet {

namespace {

// An empty optional leaves its key out instead of writing null. The keys written this way are
// exactly those that `from_json` reads with `optional`, so leaving one out is valid input on the
// next read.
void put_optional(OrderedJson& out, const char* key, const std::optional<std::string>& value) {
  if (value) out[key] = *value;
}

}  // namespace

Result<ToolResultArtifactManifest> ToolResultArtifactManifest::from_json(const Json& value) {
  ToolResultArtifactManifest m;
  // `kPositional` also admits the array form, where each value is known by its place:
  // `schema_version` first, `artifact_ref` second. A field inserted in the middle would shift the
  // meaning of all later values. Fields read with `optional_not_null` are written on every save
  // but are not demanded on reading, so a manifest without them still loads.
  JsonObjectReader in(value, "struct ToolResultArtifactManifest", kPositional);
  in.required("schema_version", m.schema_version)
      .required("artifact_ref", m.artifact_ref)
      .required("request_id", m.request_id)
      .required("step", m.step)
      .required("tool_call_id", m.tool_call_id)
      .required("tool_name", m.tool_name)
      .required("tool_provider", m.tool_provider)
      .required("status", m.status)
      .required("is_error", m.is_error)
      .optional("mcp_server_name", m.mcp_server_name)
      .optional("mcp_original_name", m.mcp_original_name)
      .optional("mcp_role", m.mcp_role)
      .optional("schema_fingerprint", m.schema_fingerprint)
      .required("created_at", m.created_at)
      .required("wire_result_path", m.wire_result_path)
      .optional("primary_payload_path", m.primary_payload_path)
      .required("citation_units_path", m.citation_units_path)
      .required("metric_units_path", m.metric_units_path)
      .required("wire_result_bytes", m.wire_result_bytes)
      .required("primary_payload_present", m.primary_payload_present)
      .optional_not_null("raw_shape", m.raw_shape)
      .optional_not_null("primary_payload_kind", m.primary_payload_kind)
      .optional_not_null("json_pointer_supported", m.json_pointer_supported)
      .optional_not_null("preferred_read_source", m.preferred_read_source)
      .optional_not_null("preferred_read_quality", m.preferred_read_quality)
      .optional_not_null("preferred_read_mode", m.preferred_read_mode)
      .optional_not_null("path_handles", m.path_handles)
      .optional_not_null("output_paths", m.output_paths)
      .optional("display_ref", m.display_ref)
      .optional("recovery_entry_ref", m.recovery_entry_ref)
      .optional("preferred_followup_path_ref", m.preferred_followup_path_ref)
      .optional("followup_bundle_manifest_ref", m.followup_bundle_manifest_ref)
      .optional("followup_bundle_primary_ref", m.followup_bundle_primary_ref)
      .optional("followup_bundle_summary_ref", m.followup_bundle_summary_ref)
      .optional("followup_bundle_primary_kind", m.followup_bundle_primary_kind)
      .optional("followup_bundle_continuation_ref", m.followup_bundle_continuation_ref)
      .optional("primary_payload_parse_failure", m.primary_payload_parse_failure)
      .optional_not_null("primary_payload_source_chars", m.primary_payload_source_chars);
  return in.finish(std::move(m));
}

Result<ToolResultArtifactManifest> ToolResultArtifactManifest::deserialize(std::string_view text) {
  // The option makes a parse error say where in the text it lies, which helps to find the damaged
  // place in a long manifest.
  JsonParseOptions options;
  options.position_in_errors = true;
  return parse_json_as<ToolResultArtifactManifest>(text, options);
}

// A plain function over `deserialize`, so both entry points accept the same input and give the
// same errors.
Result<ToolResultArtifactManifest> parse_artifact_manifest(std::string_view bytes) {
  return ToolResultArtifactManifest::deserialize(bytes);
}

std::string ToolResultArtifactManifest::to_text() const {
  // The ordered object keeps keys in the order they are inserted, so the order of the lines below
  // is the order in the file. Moving a line changes the text of every manifest, and the next save
  // would then rewrite files whose values have not changed.
  OrderedJson out = OrderedJson::object();
  out["schema_version"] = schema_version;
  out["artifact_ref"] = artifact_ref;
  out["request_id"] = request_id;
  out["step"] = step;
  out["tool_call_id"] = tool_call_id;
  out["tool_name"] = tool_name;
  out["tool_provider"] = tool_provider;
  out["status"] = status;
  out["is_error"] = is_error;
  put_optional(out, "mcp_server_name", mcp_server_name);
  put_optional(out, "mcp_original_name", mcp_original_name);
  put_optional(out, "mcp_role", mcp_role);
  put_optional(out, "schema_fingerprint", schema_fingerprint);
  // The time comes from the record and not from the clock; a fresh time here would make each save
  // differ from the last.
  out["created_at"] = created_at;
  out["wire_result_path"] = wire_result_path;
  put_optional(out, "primary_payload_path", primary_payload_path);
  out["citation_units_path"] = citation_units_path;
  out["metric_units_path"] = metric_units_path;
  out["wire_result_bytes"] = wire_result_bytes;
  out["primary_payload_present"] = primary_payload_present;
  // Enum values are stored by name, not by number, so reordering an enum together with its names
  // does not alter the meaning of saved files, while renaming a value does.
  out["raw_shape"] = json_enum_name(raw_shape);
  out["primary_payload_kind"] = json_enum_name(primary_payload_kind);
  out["json_pointer_supported"] = json_pointer_supported;
  out["preferred_read_source"] = json_enum_name(preferred_read_source);
  out["preferred_read_quality"] = json_enum_name(preferred_read_quality);
  out["preferred_read_mode"] = json_enum_name(preferred_read_mode);
  // Both path members are written without a test for emptiness, unlike the optional keys around
  // them.
  out["path_handles"] = path_handles;
  out["output_paths"] = output_paths;
  put_optional(out, "display_ref", display_ref);
  put_optional(out, "recovery_entry_ref", recovery_entry_ref);
  put_optional(out, "preferred_followup_path_ref", preferred_followup_path_ref);
  put_optional(out, "followup_bundle_manifest_ref", followup_bundle_manifest_ref);
  put_optional(out, "followup_bundle_primary_ref", followup_bundle_primary_ref);
  put_optional(out, "followup_bundle_summary_ref", followup_bundle_summary_ref);
  put_optional(out, "followup_bundle_primary_kind", followup_bundle_primary_kind);
  put_optional(out, "followup_bundle_continuation_ref", followup_bundle_continuation_ref);
  put_optional(out, "primary_payload_parse_failure", primary_payload_parse_failure);
  out["primary_payload_source_chars"] = primary_payload_source_chars;
  return to_json_pretty(out);
}

// The comparison is made on the complete text, so it depends on `to_text` giving the same bytes
// for the same record. The caller receives the status of the write and has to check it, since
// nothing is reported here.
Status write_artifact_manifest(const std::filesystem::path& folder, const ToolResultArtifactManifest& manifest) {
  // A rewrite of an unchanged manifest (the units writers rewrite it as they found it) leaves
  // the file in place.
  return write_file_replace_unless_same(folder / "manifest.json", manifest.to_text());
}

}  // namespace halvet
