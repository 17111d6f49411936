#pragma once
// Model-facing records of a tool result: the envelope, the compact protocol receipt, the
// runtime-state record, the prompt view, the read request, UI attachments and the generic
// MCP preview, with their enumerations.
//
// Each record has two written forms with the same members and omission rules:
//  - the value form (serialize): a JSON object, members in ascending byte order of name;
//  - the text form (to_json_text): compact JSON written directly, members in field order.
// Readers (from_json / deserialize) take members in any order, skip unknown ones, read null
// as absent for optional members and return the first error met, never a half-read record.
// Writers fail only on text that is not valid UTF-8 (the JSON writer cannot write it).
//
// The records hold Json members, which need the complete nlohmann::json type: the core
// library's precompiled header provides it; other translation units include
// <nlohmann/json.hpp> before this header.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "infra/json_records.h"
#include "infra/result.h"

namespace halvet {

// ---- Enumerations -------------------------------------------------------------------------

enum class ToolResultCategory {
  unknown,
  state_result,
  skill_resource_context_load,
  semantic_source,
  derivative_read,
  workspace_artifact,
};
enum class ToolResultRawSource { wire_result, primary_payload };
enum class ToolResultRawShape { structured_json, text_blob, mixed };
enum class ToolResultReadMode { json_pointer, char_excerpt };
enum class ToolResultSourceQuality { exact_structured, exact_text, derived_summary, unknown };
enum class McpPrimaryPayloadKind { structured, text, text_preview, none };
enum class GenericMcpPrimaryPayloadKind { structured, text, text_preview, none };
enum class ToolResultAttachmentKind { image, file };

template <>
struct JsonEnumNames<ToolResultCategory> {
  static constexpr std::string_view names[] = {"unknown",         "state_result",    "skill_resource_context_load",
                                               "semantic_source", "derivative_read", "workspace_artifact"};
  static constexpr bool single_key_object = true;
};
template <>
struct JsonEnumNames<ToolResultRawSource> {
  static constexpr std::string_view names[] = {"wire_result", "primary_payload"};
  static constexpr bool single_key_object = true;
};
template <>
struct JsonEnumNames<ToolResultRawShape> {
  static constexpr std::string_view names[] = {"structured_json", "text_blob", "mixed"};
  static constexpr bool single_key_object = true;
};
template <>
struct JsonEnumNames<ToolResultReadMode> {
  static constexpr std::string_view names[] = {"json_pointer", "char_excerpt"};
  static constexpr bool single_key_object = true;
};
template <>
struct JsonEnumNames<ToolResultSourceQuality> {
  static constexpr std::string_view names[] = {"exact_structured", "exact_text", "derived_summary", "unknown"};
  static constexpr bool single_key_object = true;
};
template <>
struct JsonEnumNames<McpPrimaryPayloadKind> {
  static constexpr std::string_view names[] = {"structured", "text", "text_preview", "none"};
  static constexpr bool single_key_object = true;
};
template <>
struct JsonEnumNames<GenericMcpPrimaryPayloadKind> {
  static constexpr std::string_view names[] = {"structured", "text", "text_preview", "none"};
};
template <>
struct JsonEnumNames<ToolResultAttachmentKind> {
  static constexpr std::string_view names[] = {"image", "file"};
  static constexpr bool single_key_object = true;
};

// Every enumeration read from a stored record also reads the one-key map form
// {"mixed": null}; GenericMcpPrimaryPayloadKind is only ever written.

// The JSON string of an enumeration value (json_enum_name as a JSON value).
template <json_detail::NamedEnum E>
Json enum_json_value(E value) {
  return Json(std::string(json_enum_name(value)));
}
// Reads an enumeration from a JSON value or from JSON text ("\"mixed\"").
template <json_detail::NamedEnum E>
Result<E> enum_from_json(const Json& value) {
  return read_json<E>(value);
}
template <json_detail::NamedEnum E>
Result<E> enum_from_json_text(std::string_view text) {
  return parse_json_as<E>(text);
}
// The value whose wire name equals `name` byte for byte, else "unknown variant `name`,
// expected ..." listing the wire names. `payload` is the value that came with the name in
// the one-key form ({"name": payload}); it must be null ("invalid type: ..., expected
// unit"). The enumerations' deserialize and from_name are these two templates, for
// example enum_from_json<McpPrimaryPayloadKind> and enum_from_name<ToolResultRawSource>.
template <json_detail::NamedEnum E>
Result<E> enum_from_name(std::string_view name, const Json* payload = nullptr) {
  const auto names = json_detail::enum_names<E>();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] != name) continue;
    if (payload != nullptr && !json_detail::is_null(*payload)) return fail(json_invalid_type(*payload, "unit"));
    return static_cast<E>(i);
  }
  return fail(json_unknown_variant(name, names));
}

// The JSON string stored for a primary payload kind: "structured", "text", "text_preview"
// or "none".
Json primary_payload_kind_value(McpPrimaryPayloadKind kind);

// ---- Constants ----------------------------------------------------------------------------

inline constexpr std::string_view kToolResultMode = "tool_result_v2";
inline constexpr std::uint32_t kToolResultSchemaVersion = 6;
inline constexpr std::string_view kProtocolReceiptTier = "protocol_receipt";
inline constexpr std::string_view kToolRuntimeStateMode = "tool_runtime_state_v1";
inline constexpr std::string_view kPromptViewUsageHint =
    "deep_read_requires_artifact: prompt_view rows are compact; use exact_read_plan or display_ref/result "
    "artifacts for full text, claims, statistics, charts, novelty judgments, or final evidence synthesis.";

// A stored object is a tool-result record when its `mode` is "tool_result_v2"; a receipt
// when, besides, its `payload_tier` is "protocol_receipt".
bool is_tool_result_record(const Json& value);
bool is_protocol_receipt_record(const Json& value);

// ---- Indented text ----------------------------------------------------------------------------

// Writes one object of an indented document: the object opens where the writer stands,
// each member on its own line at two spaces per level below `level`, as its quoted name,
// ": " and the value, members separated by a comma at the end of the line, the closing
// brace on its own line at `level`; members in the order they are added. A float is
// written as the shortest decimal that reads back as the same float ("0.8"). Invalid UTF-8
// or a non-finite float fails close() with the first such error.
class IndentedJsonObject {
 public:
  IndentedJsonObject(std::string& out, std::size_t level);

  IndentedJsonObject& text(std::string_view key, std::string_view value);
  IndentedJsonObject& text_opt(std::string_view key, const std::optional<std::string>& value);
  IndentedJsonObject& number(std::string_view key, std::uint64_t value);
  IndentedJsonObject& number_opt(std::string_view key, const std::optional<std::uint64_t>& value);
  IndentedJsonObject& boolean(std::string_view key, bool value);
  IndentedJsonObject& real(std::string_view key, float value);
  template <json_detail::NamedEnum E>
  IndentedJsonObject& enumeration(std::string_view key, E value) {
    return text(key, json_enum_name(value));
  }
  // Any JSON value, nested arrays and objects continuing the indentation.
  IndentedJsonObject& json(std::string_view key, const Json& value);
  // A nested record written by its write_indented_text(out, level).
  template <class R>
  IndentedJsonObject& record(std::string_view key, const R& value) {
    name(key);
    note(value.write_indented_text(out_, level_ + 1));
    return *this;
  }

  Status close();

 private:
  void name(std::string_view key);
  void note(const Status& s);

  std::string& out_;
  std::size_t level_;
  bool empty_ = true;
  std::string error_;
};

// The opening of a line at `level` of an indented document: a line feed and two spaces
// per level.
void append_indented_line(std::string& out, std::size_t level);

// ---- Nested records -------------------------------------------------------------------------
//
// The nested readers (read request, prompt view, attachment, preview source) take an object
// by its keys or an array holding the fields in declared order; a shorter array leaves the
// trailing fields to their defaults unless one is required, a longer one fails. Null reads
// as absent only in optional fields; defaulted lists and flags fail on null.

// One concrete read of a stored tool-result artifact.
struct ToolResultPreferredReadRequest {
  std::string artifact_ref;
  ToolResultRawSource source = ToolResultRawSource::wire_result;
  std::optional<std::string> json_pointer;
  std::optional<std::uint64_t> array_limit;
  std::optional<std::uint64_t> char_limit;

  Result<Json> serialize() const;
  Result<std::string> to_json_text() const;
  // Appends the text form (compact) to `out`.
  Status write_text(std::string& out) const;
  // Appends the indented text form, members in field order, at `level` of the enclosing
  // indented document (see IndentedJsonObject).
  Status write_indented_text(std::string& out, std::size_t level) const;
  static Result<ToolResultPreferredReadRequest> from_json(const Json& value);
  static Result<ToolResultPreferredReadRequest> deserialize(const Json& value) { return from_json(value); }
  bool operator==(const ToolResultPreferredReadRequest&) const = default;
};

// Compact row view of search results carried by an envelope.
struct ToolResultPromptViewV1 {
  std::uint32_t schema_version = 1;
  std::string kind;
  std::string basis;
  std::string completeness;
  std::vector<std::string> omitted_fields;
  std::vector<std::string> omitted_paths;
  std::vector<std::string> usage_hints;
  std::optional<std::vector<Json>> rows;
  std::optional<Json> summary;

  Result<Json> serialize() const;
  Result<std::string> to_json_text() const;
  Status write_text(std::string& out) const;
  static Result<ToolResultPromptViewV1> from_json(const Json& value);
  static Result<ToolResultPromptViewV1> deserialize(const Json& value) { return from_json(value); }
  bool operator==(const ToolResultPromptViewV1&) const = default;
};

struct ToolResultAttachmentPreviewSource {
  std::string source_type;
  std::string path_or_url;
  std::optional<std::string> mime;

  static Result<ToolResultAttachmentPreviewSource> from_json(const Json& value);
  bool operator==(const ToolResultAttachmentPreviewSource&) const = default;
};

// One image or file of a tool call for the chat window (camel-case keys).
struct ToolResultAttachment {
  std::string artifact_key;
  ToolResultAttachmentKind kind = ToolResultAttachmentKind::file;
  std::optional<std::string> label;
  std::optional<std::string> source_type;
  std::optional<std::string> path_or_url;
  std::optional<std::string> mime;
  std::optional<std::string> image_ref;
  std::optional<std::string> artifact_ref;
  std::optional<ToolResultAttachmentPreviewSource> preview_source;
  std::optional<std::string> origin;
  bool previewable = false;

  Result<Json> serialize() const;
  Status write_text(std::string& out) const;
  // An object by its keys, or an array holding the fields in order.
  static Result<ToolResultAttachment> from_json(const Json& value);
  bool operator==(const ToolResultAttachment&) const = default;
};

// Describes the primary payload of a generic MCP tool result (value form only).
struct GenericMcpResultPreview {
  GenericMcpPrimaryPayloadKind primary_payload_kind = GenericMcpPrimaryPayloadKind::none;
  std::optional<std::uint64_t> returned_count;
  std::optional<std::uint64_t> total_count;
  std::optional<bool> has_more;
  bool files_followup_allowed = false;
  std::uint64_t path_handles_count = 0;
  Json semantic_preview;

  Result<Json> serialize() const;
};

// Where a result stands in a batched images analysis.
struct ImagesAnalyzeBatch {
  std::uint64_t batch_index = 0;
  std::uint64_t batch_count = 0;
  std::optional<std::uint64_t> total_in_scope;
  std::uint64_t remaining_count = 0;
  bool has_more = false;

  // All five members always written; total_in_scope null when unknown. Never fails.
  Json serialize() const;
  bool operator==(const ImagesAnalyzeBatch&) const = default;
};

// ---- Tool-result records ------------------------------------------------------------------

// The full model-facing record of one tool result.
struct ToolResultEnvelopeV2 {
  std::string mode{kToolResultMode};
  std::uint32_t schema_version = kToolResultSchemaVersion;
  std::string request_id;  // omitted when empty
  std::string artifact_ref;
  std::string tool_name;
  std::string tool_call_id;
  ToolResultCategory result_category = ToolResultCategory::unknown;
  std::string status;
  std::optional<Json> result_summary;
  std::optional<ToolResultPromptViewV1> prompt_view;
  std::string coverage;
  ToolResultRawSource raw_source = ToolResultRawSource::wire_result;
  ToolResultSourceQuality raw_source_quality = ToolResultSourceQuality::unknown;
  ToolResultRawShape raw_shape = ToolResultRawShape::structured_json;
  McpPrimaryPayloadKind primary_payload_kind = McpPrimaryPayloadKind::none;
  bool raw_available = false;
  bool raw_truncated = false;
  std::uint64_t raw_size_chars = 0;
  bool json_pointer_supported = false;
  ToolResultRawSource preferred_read_source = ToolResultRawSource::wire_result;
  ToolResultSourceQuality preferred_read_quality = ToolResultSourceQuality::unknown;
  ToolResultReadMode preferred_read_mode = ToolResultReadMode::json_pointer;
  std::string derived_confidence;
  bool unknown_fields_possible = false;
  std::vector<std::string> available_capabilities;
  std::vector<std::string> path_handles;
  std::vector<std::string> output_paths;
  std::optional<std::string> display_ref;
  std::optional<std::string> recovery_entry_ref;
  std::optional<std::string> preferred_followup_path_ref;
  std::vector<ToolResultAttachment> artifacts;
  std::optional<std::uint64_t> returned_count;
  std::optional<std::uint64_t> total_count;
  std::optional<std::string> error;
  std::optional<Json> raw_payload;
  std::optional<std::string> raw_excerpt;
  std::optional<Json> derived;
  std::optional<std::string> rehydration_hint;
  std::optional<ToolResultPreferredReadRequest> exact_read_plan;
  std::optional<ToolResultPreferredReadRequest> preferred_read_request;

  Result<Json> serialize() const;
  Result<std::string> to_json_text() const;
  static Result<ToolResultEnvelopeV2> from_json(const Json& value);
  static Result<ToolResultEnvelopeV2> deserialize(const Json& value) { return from_json(value); }
  bool operator==(const ToolResultEnvelopeV2&) const = default;
};

// The compact receipt: the envelope's scalar members plus the payload tier.
struct ToolResultProtocolReceiptV2 {
  std::string mode{kToolResultMode};
  std::uint32_t schema_version = kToolResultSchemaVersion;
  std::string request_id;                             // omitted when empty
  std::string payload_tier{kProtocolReceiptTier};  // omitted when empty
  std::string artifact_ref;
  std::string tool_name;
  std::string tool_call_id;
  ToolResultCategory result_category = ToolResultCategory::unknown;
  std::string status;
  std::optional<Json> result_summary;
  std::string coverage;
  ToolResultRawSource raw_source = ToolResultRawSource::wire_result;
  ToolResultSourceQuality raw_source_quality = ToolResultSourceQuality::unknown;
  ToolResultRawShape raw_shape = ToolResultRawShape::structured_json;
  McpPrimaryPayloadKind primary_payload_kind = McpPrimaryPayloadKind::none;
  bool raw_available = false;
  bool raw_truncated = false;
  std::uint64_t raw_size_chars = 0;
  bool json_pointer_supported = false;
  ToolResultRawSource preferred_read_source = ToolResultRawSource::wire_result;
  ToolResultSourceQuality preferred_read_quality = ToolResultSourceQuality::unknown;
  ToolResultReadMode preferred_read_mode = ToolResultReadMode::json_pointer;
  std::string derived_confidence;
  bool unknown_fields_possible = false;
  std::vector<std::string> available_capabilities;
  std::optional<std::string> display_ref;
  std::optional<std::string> recovery_entry_ref;
  std::optional<std::string> preferred_followup_path_ref;
  std::optional<std::uint64_t> returned_count;
  std::optional<std::uint64_t> total_count;
  std::optional<std::string> error;
  std::optional<ToolResultPreferredReadRequest> exact_read_plan;
  std::optional<ToolResultPreferredReadRequest> preferred_read_request;

  Result<Json> serialize() const;
  Result<std::string> to_json_text() const;
  static Result<ToolResultProtocolReceiptV2> from_json(const Json& value);
  static Result<ToolResultProtocolReceiptV2> deserialize(const Json& value) { return from_json(value); }
  bool operator==(const ToolResultProtocolReceiptV2&) const = default;
};

// The record of a tool call that only changed state. No member is ever omitted.
struct ToolRuntimeStateResult {
  std::string mode{kToolRuntimeStateMode};
  std::uint32_t schema_version = 1;
  std::string request_id;
  std::string tool_name;
  std::string tool_call_id;
  ToolResultCategory result_category = ToolResultCategory::state_result;
  std::string status;
  std::string state_kind;
  std::string state_summary;
  Json state;

  Result<Json> serialize() const;
  Result<std::string> to_json_text() const;
};

// The attachment list of an envelope: an array of attachments, read in order; the first
// element that fails fails the list (null and other kinds fail too).
Result<std::vector<ToolResultAttachment>> read_result_attachments(const Json& value);

// An optional free value: null gives none, anything else (false, 0, "", [], {} included) is
// kept exactly.
std::optional<Json> read_optional_json_value(const Json& value);

// Value and text forms under their shared names.
inline Result<Json> envelope_to_json_value(const ToolResultEnvelopeV2& envelope) { return envelope.serialize(); }
inline Result<Json> receipt_to_json_value(const ToolResultProtocolReceiptV2& receipt) { return receipt.serialize(); }
inline Result<std::string> tool_result_envelope_json_text(const ToolResultEnvelopeV2& envelope) {
  return envelope.to_json_text();
}

}  // namespace halvet
