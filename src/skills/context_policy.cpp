/*
 * Rewrites a policy field by field against one default policy built at the start, so a partly
 * filled policy keeps its usable fields and only the others fall back. Texts are first brought to
 * one spelling and then compared, numbers are only tested for zero. Nothing here reports an error
 * or keeps state between calls.
 */
#include "skills/context_policy.h"

#include <string>

#include "infra/text.h"

namespace halvet {

namespace {

std::string canonical_word(std::string_view text) { return ascii_lower(trim(text)); }

void default_if_zero(std::uint64_t& value, std::uint64_t fallback) {
  if (value == 0) value = fallback;
}

}  // namespace

// Both spellings are accepted on input, but parse_context_policy stores either one as
// "user_appendix".
bool is_appendix_visibility(std::string_view text) {
  const std::string word = canonical_word(text);
  return word == "user_appendix" || word == "answer_appendix";
}

ContextPolicy parse_context_policy(ContextPolicy policy) {
  const ContextPolicy defaults = default_context_policy();
  std::vector<std::string> phases;
  for (const std::string& phase : policy.phase_graph) {
    std::string word = canonical_word(phase);
    // The comparison is with the last phase kept, after blanks are dropped: "Plan", "", " plan "
    // gives one "plan", while "plan", "act", "plan" keeps all three.
    if (word.empty() || (!phases.empty() && phases.back() == word)) continue;
    phases.push_back(std::move(word));
  }
  policy.phase_graph = phases.empty() ? defaults.phase_graph : std::move(phases);

  const std::string mode = canonical_word(policy.evidence_mode);
  policy.evidence_mode = (mode == "relaxed" || mode == "strict" || mode == "balanced") ? mode : "balanced";
  policy.search_metrics_visibility =
      is_appendix_visibility(policy.search_metrics_visibility) ? "user_appendix" : "internal_only";

  default_if_zero(policy.retrieval_topk, defaults.retrieval_topk);
  default_if_zero(policy.dialogue_horizon_turns, defaults.dialogue_horizon_turns);
  LaneBudgetTokens& lanes = policy.lane_budget_tokens;
  const LaneBudgetTokens& d = defaults.lane_budget_tokens;
  default_if_zero(lanes.mission_recap, d.mission_recap);
  default_if_zero(lanes.task_state, d.task_state);
  default_if_zero(lanes.phase_state, d.phase_state);
  default_if_zero(lanes.evidence_cards, d.evidence_cards);
  default_if_zero(lanes.recent_dialogue, d.recent_dialogue);
  default_if_zero(lanes.tool_envelopes, d.tool_envelopes);
  return policy;
}

}  // namespace halvet
