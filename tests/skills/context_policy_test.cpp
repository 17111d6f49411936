/*
 * Checks that parse_context_policy brings a policy into one canonical form: texts are trimmed and
 * lowercased, unknown words and unset numbers get defaults. Each case changes one part of a fresh
 * policy and reads that part back.
 */
#include "skills/context_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvet {
namespace {

TEST(ContextPolicy, TextsBecomeCanonical) {
  // Only a whole word counts after trimming and lowercasing, so "strictly" is unknown and becomes
  // "balanced".
  const std::pair<std::string, std::string> modes[] = {
      {" Strict ", "strict"}, {"RELAXED", "relaxed"}, {"strictly", "balanced"}, {"", "balanced"}};
  for (const auto& [in, out] : modes) {
    ContextPolicy p;
    p.evidence_mode = in;
    EXPECT_EQ(parse_context_policy(p).evidence_mode, out) << in;
  }
  // "answer_appendix" is a second spelling of "user_appendix"; an unknown word falls back to
  // "internal_only".
  const std::pair<std::string, std::string> visibilities[] = {{" Answer_Appendix", "user_appendix"},
                                                              {"USER_APPENDIX", "user_appendix"},
                                                              {"appendix", "internal_only"},
                                                              {"", "internal_only"}};
  for (const auto& [in, out] : visibilities) {
    ContextPolicy p;
    p.search_metrics_visibility = in;
    EXPECT_EQ(parse_context_policy(p).search_metrics_visibility, out) << in;
  }
  EXPECT_TRUE(is_appendix_visibility(" answer_appendix "));
  EXPECT_FALSE(is_appendix_visibility("internal_only"));
}

TEST(ContextPolicy, PhasesAndNumbers) {
  const std::vector<std::string> defaults = default_context_policy().phase_graph;
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;
  };
  // Blank phases are dropped and a repeated one keeps its first place. A list with nothing left is
  // replaced by the default one.
  const Case cases[] = {
      {{" Define", "define", "", "EXPLORE", "define"}, {"define", "explore", "define"}},
      {{}, defaults},
      {{" ", "\t"}, defaults},
      {{"Custom Phase"}, {"custom phase"}},
      {{"\xC3\x84rger"}, {"\xC3\x84rger"}},  // non-ASCII capitals keep their case
  };
  for (const auto& c : cases) {
    ContextPolicy p;
    p.phase_graph = c.in;
    EXPECT_EQ(parse_context_policy(p).phase_graph, c.out);
  }
  ContextPolicy p;
  // Zero stands for unset and yields the default; other values stay as given, with no cap on 500
  // turns.
  p.retrieval_topk = 0;
  p.dialogue_horizon_turns = 500;
  p.lane_budget_tokens.task_state = 0;
  p.lane_budget_tokens.tool_envelopes = 7;
  const ContextPolicy out = parse_context_policy(p);
  EXPECT_EQ(out.retrieval_topk, 8u);
  EXPECT_EQ(out.dialogue_horizon_turns, 500u);
  EXPECT_EQ(out.lane_budget_tokens.task_state, 1500u);
  EXPECT_EQ(out.lane_budget_tokens.tool_envelopes, 7u);
  // A canonical policy must pass through unchanged, so parsing twice is harmless.
  EXPECT_EQ(parse_context_policy(out), out);
  EXPECT_EQ(parse_context_policy(default_context_policy()), default_context_policy());
}

}  // namespace
}  // namespace halvet
