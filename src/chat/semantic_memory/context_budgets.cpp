/*
 * Raises each budget to the larger of the caller's value and a computed floor. The lane floors
 * come from one table walked by a single loop, and the fields not raised keep the values copied
 * from the incoming policy.
 */
#include "chat/semantic_memory/context_budgets.h"

#include <algorithm>
#include <cassert>

namespace halvet {

namespace {

struct LaneRule {
  std::uint64_t LaneBudgetTokens::*lane;
  std::uint64_t numerator;
  std::uint64_t denominator;
  std::uint64_t floor;
  std::uint64_t cap;
  std::uint64_t factor;
};

constexpr LaneRule kLaneRules[] = {
    {&LaneBudgetTokens::mission_recap, 15, 1000, 800, 40000, 8},
    {&LaneBudgetTokens::task_state, 15, 1000, 800, 40000, 4},
    {&LaneBudgetTokens::phase_state, 12, 1000, 700, 7000, 4},
    {&LaneBudgetTokens::evidence_cards, 3, 100, 1000, 48000, 4},
    {&LaneBudgetTokens::recent_dialogue, 8, 100, 2000, 150000, 4},
    {&LaneBudgetTokens::tool_envelopes, 5, 100, 1200, 64000, 4},
};

}  // namespace

ContextPolicy compute_context_budgets(const ContextPolicy& policy, std::uint64_t basis, std::uint64_t user_turns) {
  ContextPolicy out = policy;
  out.retrieval_topk = std::max(policy.retrieval_topk, std::min<std::uint64_t>(basis / 32000, 16));
  out.dialogue_horizon_turns = std::max(policy.dialogue_horizon_turns, std::min<std::uint64_t>(user_turns, 48));
  for (const LaneRule& rule : kLaneRules) {
    // A basis beyond 32 bits cannot reach the caller; saturate the share instead of wrapping.
    const unsigned __int128 share = static_cast<unsigned __int128>(basis) * rule.numerator / rule.denominator;
    // With a basis of 200000, evidence_cards gets 200000 * 3 / 100 = 6000, inside 1000..48000, and
    // times 4 gives 24000. The cap applies before the factor, so the phase_state floor tops out at
    // 7000 * 4 = 28000.
    const std::uint64_t bounded =
        static_cast<std::uint64_t>(std::min<unsigned __int128>(std::max<unsigned __int128>(share, rule.floor), rule.cap));
    out.lane_budget_tokens.*rule.lane = std::max(policy.lane_budget_tokens.*rule.lane, bounded * rule.factor);
  }
  return out;
}

std::uint64_t clamp_nonzero_limit(std::uint64_t value, std::uint64_t maximum) {
  assert(maximum >= 1);
  // The inner max keeps the upper bound at 1 even when the assert is compiled out; std::clamp is
  // undefined with reversed bounds.
  return std::clamp<std::uint64_t>(value, 1, std::max<std::uint64_t>(maximum, 1));
}

}  // namespace halvet
