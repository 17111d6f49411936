/*
 * Chooses which JSON object stands for a finished tool call and builds it. The tool's base name is
 * tested first, and just the calls it does not settle are classified by category. State results
 * and receipts return straight from the switch, while the other categories share the envelope path
 * at the end.
 */
#include "tools/results/tool_result_forms.h"

#include "tools/results/tool_call_helpers.h"
#include "tools/results/tool_result_category.h"
#include "tools/results/tool_result_receipt.h"
#include "tools/results/tool_state_result.h"

namespace halvet {

Json envelope_object_or_fallback(const ToolResultEnvelopeV2& envelope, std::string_view request_id, std::uint32_t step,
                                 const LlmToolCall& call, const Json& result) {
  Result<Json> value = envelope.serialize();
  // The serialize error goes no further: the fallback is built from the call and result, not from
  // the record that failed, so callers get an object either way.
  if (!value) return fallback_envelope_object(request_id, step, call, result);
  return std::move(*value);
}

Json build_tool_result_envelope(const LiveSessionRuntime& session, std::string_view request_id, std::uint32_t step,
                                const LlmToolCall& call, const Json& result,
                                const std::optional<StoredToolResultArtifact>& stored) {
  const std::string base = tool_base_name(call.name);
  // A report collect hands back the report description that render_fast needs whole: it
  // travels inline, like a run's output.
  const bool always_envelope = base == "exec" || base == "python" ||
                               (base == "skills" && is_skill_script_run_result(result)) ||
                               (base == "report" && tool_call_action(call.arguments, result) == "collect");
  if (!always_envelope) {
    // A category added to the enum later lands in default and gets the full envelope until it has
    // its own case.
    switch (classify_result_category(call.name, call.arguments, result)) {
      case ToolResultCategory::state_result:
        return build_tool_state_result(session, request_id, step, call, result, stored);
      case ToolResultCategory::unknown:
      case ToolResultCategory::workspace_artifact:
        return build_tool_result_receipt(session, request_id, step, call, result, stored);
      default:
        break;
    }
  }
  const ToolResultEnvelopeV2 envelope = build_envelope_record(session, request_id, step, call, result, stored);
  return envelope_object_or_fallback(envelope, request_id, step, call, result);
}

}  // namespace halvet
