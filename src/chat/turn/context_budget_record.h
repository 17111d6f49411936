#pragma once
// The per-step record of how the prompt was fitted into the token budget: prompt mode and
// pressure, history trimming, context pack fit, injected blocks, mission and payload fit.
// Diagnostic output only.
#include <optional>

#include "chat/step/step_messages.h"
#include "infra/json.h"
#include "runtime/session/runtime_records.h"

namespace halvet {

// A key-sorted object with the sections "memory", "mission", "prompt", "runtime",
// "step_context" and "turn_context". Lane budgets of 0 are written 1 for mission_recap,
// task_state and phase_state; "lane_budget_tokens" is null without budgets and
// "legacy_context_pack_final_chars" null when no text part carries a pack. Pure.
Json build_context_pressure_record(const StepMessages& step, const std::optional<LaneBudgetTokens>& lane_budgets,
                                   const std::optional<SessionMission>& mission);

}  // namespace halvet
