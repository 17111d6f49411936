/*
 * Turns a full tool-result envelope into a smaller receipt for the same call. The entry point
 * builds the envelope from the call, its result and the stored artifact, copies the envelope's
 * fields into a receipt record, and compacts the summary on the way. The record is then
 * serialized; if that fails, a plain object derived from the fallback envelope is returned, so the
 * caller gets a JSON object on either path. No state is kept between calls.
 */
#include "tools/results/tool_result_receipt.h"

#include "infra/tool_result/result_digest.h"

namespace halvet {

std::optional<Json> receipt_result_summary(const ToolResultEnvelopeV2& envelope) {
  if (!envelope.result_summary) return std::nullopt;
  const Json& summary = *envelope.result_summary;
  if (!summary.is_object()) return sample_result_lists(summary, 2);
  // One of these keys is enough to treat the summary as already split. It is then returned whole,
  // because splitting it again would nest or replace the groups it carries.
  for (std::string_view key : {"receipt_header", "followup_contract", "preview_digest"}) {
    if (summary.contains(key)) return summary;
  }
  Json out = Json::object();
  Json followup = Json::object();
  Json preview = Json::object();
  for (const auto& [key, value] : summary.items()) {
    // Continuation keys are tested first, so a key that matches both tests is kept whole in the
    // followup group and is not sampled.
    if (is_continuation_key(key)) {
      followup[key] = value;
    } else if (is_receipt_sample_key(key)) {
      preview[key] = sample_result_lists(value, 2);
    } else {
      out[key] = value;
    }
  }
  if (!followup.empty()) out["followup_contract"] = std::move(followup);
  if (!preview.empty()) out["preview_digest"] = std::move(preview);
  Json header = Json::object();
  header["status"] = envelope.status;
  header["coverage"] = envelope.coverage;
  if (envelope.display_ref) header["display_ref"] = *envelope.display_ref;
  if (envelope.recovery_entry_ref) header["recovery_entry_ref"] = *envelope.recovery_entry_ref;
  if (envelope.returned_count) header["returned_count"] = *envelope.returned_count;
  if (envelope.total_count) header["total_count"] = *envelope.total_count;
  // A plan that cannot be serialized becomes null in the header instead of failing the receipt.
  if (envelope.exact_read_plan) {
    Result<Json> plan = envelope.exact_read_plan->serialize();
    header["exact_read_plan"] = plan ? std::move(*plan) : Json(nullptr);
  }
  out["receipt_header"] = std::move(header);
  return out;
}

// Copies field by field, except that payload_tier is set to the receipt's own constant and
// result_summary is compacted. A field added to both records reaches the receipt only if it gets a
// line here.
ToolResultProtocolReceiptV2 receipt_from_envelope(const ToolResultEnvelopeV2& e) {
  ToolResultProtocolReceiptV2 r;
  r.mode = e.mode;
  r.schema_version = e.schema_version;
  r.request_id = e.request_id;
  r.payload_tier = std::string(kProtocolReceiptTier);
  r.artifact_ref = e.artifact_ref;
  r.tool_name = e.tool_name;
  r.tool_call_id = e.tool_call_id;
  r.result_category = e.result_category;
  r.status = e.status;
  r.result_summary = receipt_result_summary(e);
  r.coverage = e.coverage;
  r.raw_source = e.raw_source;
  r.raw_source_quality = e.raw_source_quality;
  r.raw_shape = e.raw_shape;
  r.primary_payload_kind = e.primary_payload_kind;
  r.raw_available = e.raw_available;
  r.raw_truncated = e.raw_truncated;
  r.raw_size_chars = e.raw_size_chars;
  r.json_pointer_supported = e.json_pointer_supported;
  r.preferred_read_source = e.preferred_read_source;
  r.preferred_read_quality = e.preferred_read_quality;
  r.preferred_read_mode = e.preferred_read_mode;
  r.derived_confidence = e.derived_confidence;
  r.unknown_fields_possible = e.unknown_fields_possible;
  r.available_capabilities = e.available_capabilities;
  r.display_ref = e.display_ref;
  r.recovery_entry_ref = e.recovery_entry_ref;
  r.preferred_followup_path_ref = e.preferred_followup_path_ref;
  r.returned_count = e.returned_count;
  r.total_count = e.total_count;
  r.error = e.error;
  r.exact_read_plan = e.exact_read_plan;
  r.preferred_read_request = e.preferred_read_request;
  return r;
}

Json build_tool_result_receipt(const LiveSessionRuntime& session, std::string_view request_id, std::uint32_t step,
                               const LlmToolCall& call, const Json& result,
                               const std::optional<StoredToolResultArtifact>& stored) {
  // The envelope lives only inside this lambda, so it is released before the receipt is
  // serialized.
  ToolResultProtocolReceiptV2 receipt = [&] {
    const ToolResultEnvelopeV2 envelope = build_envelope_record(session, request_id, step, call, result, stored);
    return receipt_from_envelope(envelope);
  }();
  Result<Json> value = receipt.serialize();
  if (!value) return fallback_receipt_object(request_id, step, call, result);
  return std::move(*value);
}

// Starts from the fallback envelope so that both fallbacks share their identity members, then
// drops the artifacts and overwrites the tier and the error.
Json fallback_receipt_object(std::string_view request_id, std::uint32_t step, const LlmToolCall& call,
                             const Json& result) {
  Json out = fallback_envelope_object(request_id, step, call, result);
  out.erase("artifacts");
  out["payload_tier"] = kProtocolReceiptTier;
  out["error"] = "tool_result_receipt_serialize_failed";
  return out;
}

}  // namespace halvet
