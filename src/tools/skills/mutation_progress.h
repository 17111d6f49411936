#pragma once
// The progress of one skill mutation attempt (an install, a create, an update): the
// attempt's tracker, the phase writer that sends each phase change to the window as a
// `chat:progress` skill-operation item and keeps the open phase, the failure record, the
// failure report of a mutation in whatever phase is open, and the approval phase.
//
// The order a create or update runs it in:
//   MutationProgressContext tracker{...};   // attempt_seq from next_mutation_attempt_seq
//   Result<ApprovalVerdict> approved = finish_awaiting_approval_phase(tracker, wait, stop);
//   if (!approved) { fail_skill_mutation(tracker, approved.error()); return ...; }
//   if (!*approved) return <the rejected result>;
//   ... the write step reports prepare_write / writing / validating through
//       SkillWriteStageCallback(tracker) (mutation_stages.h) ...
//   on a step's error: fail_skill_mutation(tracker, error); return ...;
//   after a successful write: invalidate_skill_cache(app), then the later phases through
//   emit_skill_mutation_progress.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "infra/llm/stream/progress.h"
#include "infra/result.h"
#include "tools/skills/approval_wait.h"

namespace halvet {

// One mutation attempt (one tool call). The action that starts the attempt fills it and
// hands it to every stage report and phase update of the attempt; it is used from that
// call's task only and dropped when the call ends.
struct MutationProgressContext {
  std::optional<Json> write_details;  // set while the phase "writing" is open
  // The phase last reported "executing" and not yet completed or failed, and the details
  // (with the identity keys added) sent with that report.
  std::optional<std::string> current_phase;
  Json current_phase_details = Json::object();
  EventEmitter emit;  // where the `chat:progress` items go
  std::string request_id;
  std::string tool_call_id;
  std::string action;       // "install", "create", "update"
  std::string source_mode;  // "package", "scratch", "official_fork", "user_skill"
  std::string attempt_id;   // the tool call id
  std::string skill;        // the skill made or changed (for a fork, the new name)
  std::optional<std::string> mutation_key;  // never for a package install
  std::optional<std::string> draft_ref;     // never for a package install
  std::uint32_t step = 1;                   // handed on unchanged to the progress item
  std::uint32_t attempt_seq = 1;
};

// Sends one phase change ("executing", "completed" or "failed") of the attempt. The details
// (a copy, or an empty object) get `attempt_id` and `source_mode` (overwriting),
// `attempt_seq` (only when not given) and the mutation key and draft reference when set.
// The item goes out over emit_skill_progress with the context's attempt number, unless the
// details carry their own, which the item then keeps unchanged; an item that
// cannot be delivered is dropped. Afterwards "executing" records the phase and the details
// sent as the open phase (replacing one still open); "completed" and "failed" clear the
// open phase only when it is this one and, for "writing", the writing details; any other
// status changes nothing.
void emit_skill_mutation_progress(MutationProgressContext& tracker, std::string_view status, std::string_view phase,
                                  const std::optional<Json>& details = std::nullopt,
                                  const std::optional<Json>& payload = std::nullopt);

// {detail (trimmed; only when given and not blank), error_code, reason, status "failed"}.
Json skill_mutation_failure(std::string_view error_code, std::string_view reason,
                            std::optional<std::string_view> detail = std::nullopt);

// Reports the mutation failed in the phase that is open, the failure record (with
// `error_text` as its detail) as the item's result; the first matching row decides:
//   writing details open: SKILL_MUTATION_WRITE_FAILED, "Failed while applying <label>",
//     phase "writing" with the writing details;
//   no phase open: SKILL_MUTATION_PREPARE_FAILED, "Failed before applying <label>",
//     phase "prepare_write" with no details;
//   else: SKILL_MUTATION_PHASE_FAILED, "<label> failed", the open phase with its details.
// The label is "skill update" (action "update"), "skill package install" ("install") or
// "skill creation" (any other action). The report closes the phase. Returns the record.
Json fail_skill_mutation(MutationProgressContext& tracker, std::string_view error_text);

// The approval phase of a create or update: reports "executing" for "awaiting_approval"
// (no details, no result), waits for the user's decision (await_skill_mutation_approval)
// and reports "completed" with {"status": "approved"}, "rejected" or "refused". Returns
// the decision, or the wait's failure text unchanged; a failed wait reports no completion
// and leaves the phase open, so the caller's fail_skill_mutation closes it as failed.
Result<ApprovalVerdict> finish_awaiting_approval_phase(MutationProgressContext& tracker,
                                                       const SkillMutationApprovalWait& wait, std::stop_token stop = {});

}  // namespace halvet
