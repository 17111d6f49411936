/*
 * Reports the phases of one skill mutation and remembers which phase is open. A report first
 * merges the attempt's identity into the details, then sends the item, then updates the tracker,
 * so the stored details match those sent.
 */
#include "tools/tool_skill_progress/mutation_progress.h"

#include "infra/llm/stream/skill_progress.h"
#include "infra/text.h"

namespace halvet {

void emit_skill_mutation_progress(SkillMutationTracker& tracker, std::string_view status, std::string_view phase,
                                  const std::optional<Json>& details, const std::optional<Json>& payload) {
  Json fields = details && details->is_object() ? *details : Json::object();
  fields["attempt_id"] = tracker.attempt_id;
  // A caller's own number survives: details with 4 keep 4 while the tracker holds 1.
  if (!fields.contains("attempt_seq")) fields["attempt_seq"] = tracker.attempt_seq;
  fields["source_mode"] = tracker.source_mode;
  if (tracker.mutation_key) fields["mutation_key"] = *tracker.mutation_key;
  if (tracker.draft_ref) fields["draft_ref"] = *tracker.draft_ref;

  emit_skill_progress(tracker.emit, tracker.request_id, tracker.step, tracker.tool_call_id, status, tracker.action,
                      std::string_view(tracker.target), phase, fields, payload, true, tracker.attempt_seq);

  if (status == "executing") {
    // The move must follow the send, which still reads these fields.
    tracker.current_executing_phase = std::pair<std::string, Json>(std::string(phase), std::move(fields));
  } else if (status == "completed" || status == "failed") {
    // Completing "validating" while "writing" is open leaves "writing" open.
    if (tracker.current_executing_phase && tracker.current_executing_phase->first == phase)
      tracker.current_executing_phase.reset();
    if (phase == "writing") tracker.open_writing_details.reset();
  }
}

Json skill_mutation_failure(std::string_view error_code, std::string_view reason,
                            std::optional<std::string_view> detail) {
  Json failure = Json::object();
  // A detail of spaces is treated like none, so the key is absent.
  if (detail && !trim(*detail).empty()) failure["detail"] = std::string(trim(*detail));
  failure["error_code"] = std::string(error_code);
  failure["reason"] = std::string(reason);
  failure["status"] = "failed";
  return failure;
}

}  // namespace halvet
