#include "tools/skills/mutation_progress.h"

#include <utility>

#include "infra/llm/stream/skill_progress.h"
#include "infra/text.h"

namespace halvet {

void emit_skill_mutation_progress(MutationProgressContext& tracker, std::string_view status, std::string_view phase,
                                  const std::optional<Json>& details, const std::optional<Json>& payload) {
  Json fields = details && details->is_object() ? *details : Json::object();
  fields["attempt_id"] = tracker.attempt_id;
  // Details that bring their own attempt number keep it, in the item too: the item writer
  // would otherwise stamp the context's number over it.
  const bool own_attempt_seq = fields.contains("attempt_seq");
  if (!own_attempt_seq) fields["attempt_seq"] = tracker.attempt_seq;
  fields["source_mode"] = tracker.source_mode;
  if (tracker.mutation_key) fields["mutation_key"] = *tracker.mutation_key;
  if (tracker.draft_ref) fields["draft_ref"] = *tracker.draft_ref;

  emit_skill_progress(tracker.emit, tracker.request_id, tracker.step, tracker.tool_call_id, status, tracker.action,
                      std::string_view(tracker.skill), phase, fields, payload, !own_attempt_seq, tracker.attempt_seq);

  if (status == "executing") {
    tracker.current_phase = std::string(phase);
    tracker.current_phase_details = std::move(fields);
  } else if (status == "completed" || status == "failed") {
    if (tracker.current_phase && *tracker.current_phase == phase) {
      tracker.current_phase.reset();
      tracker.current_phase_details = Json::object();
    }
    if (phase == "writing") tracker.write_details.reset();
  }
}

Json skill_mutation_failure(std::string_view error_code, std::string_view reason,
                            std::optional<std::string_view> detail) {
  Json failure = Json::object();
  if (detail && !trim(*detail).empty()) failure["detail"] = std::string(trim(*detail));
  failure["error_code"] = std::string(error_code);
  failure["reason"] = std::string(reason);
  failure["status"] = "failed";
  return failure;
}

Json fail_skill_mutation(MutationProgressContext& tracker, std::string_view error_text) {
  const std::string_view label = tracker.action == "update"    ? "skill update"
                                 : tracker.action == "install" ? "skill package install"
                                                               : "skill creation";
  std::string_view error_code;
  std::string reason;
  std::string phase;
  std::optional<Json> details;
  if (tracker.write_details) {
    error_code = "SKILL_MUTATION_WRITE_FAILED";
    reason = concat("Failed while applying ", label);
    phase = "writing";
    details = *tracker.write_details;
  } else if (!tracker.current_phase) {
    error_code = "SKILL_MUTATION_PREPARE_FAILED";
    reason = concat("Failed before applying ", label);
    phase = "prepare_write";
  } else {
    error_code = "SKILL_MUTATION_PHASE_FAILED";
    reason = concat(label, " failed");
    phase = *tracker.current_phase;
    details = tracker.current_phase_details;
  }
  Json failure = skill_mutation_failure(error_code, reason, error_text);
  emit_skill_mutation_progress(tracker, "failed", phase, details, failure);
  return failure;
}

Result<ApprovalVerdict> finish_awaiting_approval_phase(MutationProgressContext& tracker,
                                                       const SkillMutationApprovalWait& wait, std::stop_token stop) {
  emit_skill_mutation_progress(tracker, "executing", "awaiting_approval");
  Result<ApprovalVerdict> decision = await_skill_mutation_approval(wait, std::move(stop));
  if (!decision) return decision;
  const std::string_view status = *decision == ApprovalVerdict::approved   ? "approved"
                                  : *decision == ApprovalVerdict::rejected ? "rejected"
                                                                           : "refused";
  emit_skill_mutation_progress(tracker, "completed", "awaiting_approval", std::nullopt, Json{{"status", status}});
  return decision;
}

}  // namespace halvet
