// Context policy floors by token basis and conversation length.
#include "chat/semantic_memory/context_budgets.h"

#include <gtest/gtest.h>

namespace halvet {
namespace {

ContextPolicy zero_policy() {
  ContextPolicy p;
  p.retrieval_topk = 0;
  p.dialogue_horizon_turns = 0;
  p.lane_budget_tokens = {0, 0, 0, 0, 0, 0};
  return p;
}

TEST(ContextBudgets, FloorsByBasis) {
  struct Case {
    std::uint64_t basis;
    std::uint64_t topk;
    LaneBudgetTokens lanes;
  };
  const Case cases[] = {
      {64000, 2, {7680, 3840, 3072, 7680, 20480, 12800}},
      {128000, 4, {15360, 7680, 6144, 15360, 40960, 25600}},
      {200000, 6, {24000, 12000, 9600, 24000, 64000, 40000}},
      {1000000, 16, {120000, 60000, 28000, 120000, 320000, 200000}},
      {4294967295, 16, {320000, 160000, 28000, 192000, 600000, 256000}},
      {1000, 0, {6400, 3200, 2800, 4000, 8000, 4800}},  // floors bind below 64,000
  };
  for (const Case& c : cases) {
    const ContextPolicy out = compute_context_budgets(zero_policy(), c.basis, 5);
    EXPECT_EQ(out.retrieval_topk, c.topk) << c.basis;
    EXPECT_EQ(out.lane_budget_tokens, c.lanes) << c.basis;
    EXPECT_EQ(out.dialogue_horizon_turns, 5u);
  }
}

TEST(ContextBudgets, NeverLowersAndKeepsTexts) {
  ContextPolicy policy = zero_policy();
  policy.lane_budget_tokens.recent_dialogue = 100000;
  policy.dialogue_horizon_turns = 7;
  policy.evidence_mode = "strict";
  policy.phase_graph = {"a", "b"};
  EXPECT_EQ(compute_context_budgets(policy, 64000, 0).lane_budget_tokens.recent_dialogue, 100000u);
  EXPECT_EQ(compute_context_budgets(policy, 1000000, 0).lane_budget_tokens.recent_dialogue, 320000u);
  EXPECT_EQ(compute_context_budgets(policy, 64000, 0).dialogue_horizon_turns, 7u);
  EXPECT_EQ(compute_context_budgets(policy, 64000, 60).dialogue_horizon_turns, 48u);
  const ContextPolicy out = compute_context_budgets(policy, 64000, 0);
  EXPECT_EQ(out.evidence_mode, "strict");
  EXPECT_EQ(out.phase_graph, (std::vector<std::string>{"a", "b"}));
}

TEST(ContextBudgets, ClampNonzeroLimit) {
  EXPECT_EQ(clamp_nonzero_limit(0, 5), 1u);
  EXPECT_EQ(clamp_nonzero_limit(7, 5), 5u);
  EXPECT_EQ(clamp_nonzero_limit(3, 5), 3u);
}

}  // namespace
}  // namespace halvet
