/*
 * Chooses which messages stay in a request and how large a context pack goes with them. The
 * messages are first cut into groups and priced once as a basis; a projection then spends the
 * history budget on groups, builds the lanes from the retained messages and fits the pack to the
 * tokens left over. The outcome sets the context pressure, which can change the prompt mode and
 * cause a second projection from the same basis. Group indexes refer to the message list the basis
 * was made from, so the two must be passed together.
 */
#include "chat/transcript/history_tail.h"

#include <algorithm>
#include <cstddef>

#include "chat/transcript/block_text.h"
#include "chat/transcript/context_pack.h"
#include "chat/transcript/history_estimate.h"
#include "infra/llm/token_estimate.h"
#include "infra/text.h"

namespace halvet {
namespace {

// The last group of a kind, or npos.
std::size_t last_group_of(const std::vector<TailGroup>& groups, TailGroupKind kind) {
  // The test comes before the decrement, so the unsigned index also copes with an empty list. The
  // not-found value exceeds every index, and a caller needs only a size test.
  for (std::size_t i = groups.size(); i-- > 0;)
    if (groups[i].kind == kind) return i;
  return static_cast<std::size_t>(-1);
}

struct PackChoice {
  std::string mode;
  std::uint64_t chars = 0;
  std::uint64_t tokens = 0;
  std::uint64_t iterations = 1;
};

PackChoice choose_pack(const ContextPackLanes& lanes, const ContextPolicy& policy, std::uint64_t pack_budget,
                       std::uint64_t full_chars, const std::string& full_pack) {
  const LaneBudgetTokens& lb = policy.lane_budget_tokens;
  const LaneWeights weights = {std::max<std::uint64_t>(lb.mission_recap, 1),
                               std::max<std::uint64_t>(lb.task_state, 1),
                               std::max<std::uint64_t>(lb.phase_state, 1),
                               lb.evidence_cards,
                               lb.recent_dialogue,
                               lb.tool_envelopes};
  // The weights are also added as characters to the template overhead: 300 plus six weights of 100
  // gives a limit of 900, and a full pack of up to 900 characters is used unchanged.
  std::uint64_t char_budget = pack_template_overhead(lanes.guardrails);
  for (std::uint64_t w : weights) char_budget = saturating_add(char_budget, w);
  const std::string budgeted = char_budget < full_chars ? render_budgeted_pack(lanes, weights, char_budget) : full_pack;
  const std::string minimal = render_minimal_pack(lanes);
  const std::uint64_t budgeted_tokens = estimate_text_tokens(budgeted);
  const std::uint64_t minimal_tokens = estimate_text_tokens(minimal);
  if (pack_budget >= budgeted_tokens)
    return {budgeted == full_pack ? "full" : "budgeted", scalar_count(budgeted), budgeted_tokens, 1};
  // The minimal pack is the last resort and is returned even though it exceeds the token budget.
  if (pack_budget < minimal_tokens) return {"minimal", scalar_count(minimal), minimal_tokens, 1};
  // The minimal pack fits here and stands until a trial pack fits. The binary search runs over
  // character budgets: with packs of 200 and 1000 characters it tries 600 first, then 800 if that
  // fits or 399 if not. Each fitting trial replaces best, and iterations counts the trials.
  PackChoice best{"minimal", scalar_count(minimal), minimal_tokens, 0};
  std::uint64_t lo = best.chars;
  std::uint64_t hi = scalar_count(budgeted);
  while (lo <= hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    const std::string pack = render_budgeted_pack(lanes, weights, mid);
    ++best.iterations;
    const std::uint64_t tokens = estimate_text_tokens(pack);
    if (tokens <= pack_budget) {
      best.mode = "budgeted";
      best.chars = scalar_count(pack);
      best.tokens = tokens;
      lo = mid + 1;
    } else {
      // Subtracting one from zero would wrap to the largest unsigned value and keep the loop
      // going.
      if (mid == 0) break;
      hi = mid - 1;
    }
  }
  return best;
}

HistoryTailProjection project_with_basis(const std::vector<LlmMessage>& messages, const PackLaneInputs& inputs,
                                         const TailProjectionBasis& basis, std::string_view system_prompt,
                                         const TailBudget& tail_budget) {
  HistoryTailProjection out;
  const std::uint64_t budget = saturating_sub(tail_budget.input_budget, tail_budget.reserve);
  const std::uint64_t fixed = saturating_add(estimate_text_tokens(system_prompt), basis.tools_tokens);
  // Room for a minimal pack is held back before any group is admitted. An input budget of 100000
  // less a reserve of 20000 leaves 80000; with 10000 fixed and 2000 for the minimal pack, history
  // gets 68000, or 80000 / 4 = 20000 after a checkpoint.
  std::uint64_t history_budget = saturating_sub(saturating_sub(budget, fixed), basis.minimal_reserve);
  if (tail_budget.post_checkpoint) history_budget = std::min(history_budget, budget / 4);

  const std::vector<TailGroup>& groups = basis.groups;
  std::vector<bool> kept(groups.size(), false);
  std::uint64_t left = history_budget;
  // The newest tool pair and the newest user message are kept whatever they cost. If they overrun
  // the budget, left stops at 0 and the fills below can add only groups of zero cost.
  for (TailGroupKind kind : {TailGroupKind::tool_pair, TailGroupKind::user_dialogue}) {
    const std::size_t i = last_group_of(groups, kind);
    if (i < groups.size()) {
      kept[i] = true;
      left = saturating_sub(left, groups[i].cost);
    }
  }
  // Walks from newest to oldest and skips a group that costs too much instead of stopping: with 50
  // left, a group of 60 is passed over and an older one of 40 still gets in. The cost test also
  // keeps the subtraction from wrapping.
  auto fill = [&](auto admits) {
    for (std::size_t i = groups.size(); i-- > 0;) {
      if (kept[i] || !admits(groups[i].kind) || groups[i].cost > left) continue;
      kept[i] = true;
      left -= groups[i].cost;
    }
  };
  fill([](TailGroupKind k) { return k == TailGroupKind::tool_pair; });
  fill([](TailGroupKind k) { return k == TailGroupKind::user_dialogue || k == TailGroupKind::assistant_dialogue; });

  // Groups were chosen newest first, so a separate forward pass copies their messages in the
  // original order. The two messages of a tool pair stay or go together.
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (!kept[i]) continue;
    for (std::size_t m = groups[i].first; m < groups[i].end; ++m) out.retained_messages.push_back(messages[m]);
    out.retained_tail_tokens = saturating_add(out.retained_tail_tokens, groups[i].cost);
    if (groups[i].kind == TailGroupKind::tool_pair) ++out.retained_tool_pair_count;
  }
  out.messages_before_trim = messages.size();
  out.messages_after_trim = out.retained_messages.size();
  out.retained_message_count = out.messages_after_trim;
  out.tail_messages_reclaimed = out.messages_before_trim - out.messages_after_trim;
  out.dropped_non_scaffold_message_count = out.tail_messages_reclaimed;
  out.total_tool_pair_count = basis.tool_pairs;
  out.lost_tool_pair_count = basis.tool_pairs - out.retained_tool_pair_count;
  // The minimal reserve is not subtracted here, since this is the room it was held for. Groups
  // kept regardless of cost can bring the result down to 0.
  out.pack_budget_tokens = saturating_sub(budget, saturating_add(fixed, out.retained_tail_tokens));

  const ContextPackLanes lanes = build_pack_lanes(out.retained_messages, inputs);
  const std::string full_pack = render_full_pack(lanes);
  const std::uint64_t full_chars = scalar_count(full_pack);
  const PackChoice choice = choose_pack(lanes, inputs.policy, out.pack_budget_tokens, full_chars, full_pack);
  out.pack_fit_mode = choice.mode;
  out.pack_estimated_tokens = choice.tokens;
  out.pack_fit_chars = choice.chars;
  out.pack_fit_iterations = choice.iterations;
  // The basis measured the pack of all messages, so the compacted count also reflects content lost
  // with dropped messages.
  out.pack_source_chars = std::max(basis.full_pack_chars_all, full_chars);
  out.pack_compacted_chars = saturating_sub(out.pack_source_chars, out.pack_fit_chars);
  out.recent_dialogue_chars = lanes.recent_dialogue_chars;
  out.tail_projection_mode = tail_budget.post_checkpoint ? "post_checkpoint_low_watermark" : "standard";
  return out;
}

}  // namespace

TailProjectionBasis tail_projection_basis(const std::vector<LlmMessage>& messages, const PackLaneInputs& inputs,
                                          const std::vector<ToolDefinition>& tools) {
  TailProjectionBasis basis;
  // What will be retained is not yet known, so the lanes of all messages supply the reference size
  // and the minimal reserve.
  const ContextPackLanes all_lanes = build_pack_lanes(messages, inputs);
  basis.full_pack_chars_all = scalar_count(render_full_pack(all_lanes));
  basis.minimal_reserve = estimate_text_tokens(render_minimal_pack(all_lanes));
  basis.tools_tokens = estimate_tool_definitions_tokens(tools);
  // The groups cover each message exactly once and in order. A message that is neither part of a
  // pair nor dialogue with text forms a group of its own with the default kind.
  for (std::size_t k = 0; k < messages.size();) {
    TailGroup group;
    group.first = k;
    if (k + 1 < messages.size() && is_tool_pair(messages[k], messages[k + 1])) {
      group.kind = TailGroupKind::tool_pair;
      group.end = k + 2;
      ++basis.tool_pairs;
    } else {
      const LlmMessage& m = messages[k];
      if ((m.role == "user" || m.role == "assistant") && has_dialogue_text(m))
        group.kind = m.role == "user" ? TailGroupKind::user_dialogue : TailGroupKind::assistant_dialogue;
      group.end = k + 1;
    }
    // The cost of a list is the request estimate with it minus the one without it: the
    // messages' own estimates.
    for (std::size_t i = group.first; i < group.end; ++i)
      group.cost = saturating_add(group.cost, estimate_message_tokens(messages[i]));
    k = group.end;
    basis.groups.push_back(group);
  }
  return basis;
}

bool has_dialogue_text(const LlmMessage& message) {
  return std::ranges::any_of(message.parts, [](const LlmContentPart& part) {
    const auto* text = part.get<LlmTextPart>();
    return text && !trim(normalize_block_text(text->text)).empty();
  });
}

ContextPressure projection_pressure(const HistoryTailProjection& projection) {
  if (projection.pack_fit_mode == "budgeted") return ContextPressure::tight;
  if (projection.pack_fit_mode == "minimal") return ContextPressure::critical;
  // Even a full pack counts as tight once a message has been dropped; relaxed means that nothing
  // was lost.
  if (projection.lost_tool_pair_count > 0 || projection.dropped_non_scaffold_message_count > 0)
    return ContextPressure::tight;
  return ContextPressure::relaxed;
}

HistoryTailProjection project_tail_once(const std::vector<LlmMessage>& messages, const PackLaneInputs& inputs,
                                        std::string_view system_prompt, const std::vector<ToolDefinition>& tools,
                                        const TailBudget& budget) {
  return project_with_basis(messages, inputs, tail_projection_basis(messages, inputs, tools), system_prompt, budget);
}

ProjectedHistoryTail project_history_tail(const std::vector<LlmMessage>& messages, const PackLaneInputs& inputs,
                                          std::string_view full_system_prompt,
                                          std::string_view minimal_system_prompt,
                                          const std::vector<ToolDefinition>& tools, const TailBudget& budget,
                                          const ContextModeSignals& signals) {
  return project_history_tail(tail_projection_basis(messages, inputs, tools), messages, inputs, full_system_prompt,
                              minimal_system_prompt, budget, signals);
}

ProjectedHistoryTail project_history_tail(const TailProjectionBasis& basis, const std::vector<LlmMessage>& messages,
                                          const PackLaneInputs& inputs, std::string_view full_system_prompt,
                                          std::string_view minimal_system_prompt, const TailBudget& budget,
                                          const ContextModeSignals& signals) {
  auto prompt_of = [&](bool minimal) { return minimal ? minimal_system_prompt : full_system_prompt; };
  const ContextModeDecision first = choose_context_mode(signals);
  ProjectedHistoryTail out;
  out.projection = project_with_basis(messages, inputs, basis, prompt_of(first.minimal), budget);
  out.signals = signals;
  out.signals.context_pressure = projection_pressure(out.projection);
  out.decision = choose_context_mode(out.signals);
  // The other mode has a system prompt of a different cost, so the budget must be spent again. The
  // decision is not taken anew after that, which limits the work to two projections and keeps the
  // mode from swinging back and forth.
  if (out.decision.minimal != first.minimal) {
    out.projection = project_with_basis(messages, inputs, basis, prompt_of(out.decision.minimal), budget);
    out.signals.context_pressure = projection_pressure(out.projection);
  }
  out.system_prompt = std::string(prompt_of(out.decision.minimal));
  return out;
}

}  // namespace halvet
