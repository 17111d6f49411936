/*
 * Checks how a context policy is read from the YAML front matter of a skill document. Two levels
 * of fallback are told apart: content that cannot be read as a policy gives the whole default,
 * while a readable but unknown or zero value gives the default for that member alone. Most cases
 * build their document with skill_md, and the last test covers split_frontmatter on its own.
 */
#include "skills/skill_context_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvet {
namespace {

// The caller supplies the indentation and a final newline; without that newline the closing fence
// would not stand on its own line.
std::string skill_md(const std::string& policy_yaml) {
  return "---\nname: demo\ndescription: d\ncontext_policy:\n" + policy_yaml + "---\n# Demo\n";
}

TEST(SkillContextPolicy, WhatIsNotAReadablePolicyGivesTheWholeDefault) {
  const ContextPolicy defaults = default_context_policy();
  ASSERT_EQ(defaults.phase_graph,
            (std::vector<std::string>{"define", "explore", "synthesize", "evaluate", "decide", "report"}));
  // One bad member discards everything: with retrieval_topk at -1, the valid `strict` beside it is
  // lost too. Numbers must be plain non-negative integers, so 5.0 and a quoted 5 are refused as
  // well.
  const std::string texts[] = {
      "# No front matter\n",
      "---\nname: demo\n---\n",                                         // no key
      "\n---\ncontext_policy:\n  retrieval_topk: 3\n---\n",             // blank first line: no fence
      "---\ncontext_policy: [unclosed\n---\n",                          // invalid YAML
      skill_md("  retrieval_topk: -1\n  evidence_mode: strict\n"),     // negative number
      skill_md("  retrieval_topk: 5.0\n"),                              // fraction
      skill_md("  retrieval_topk: \"5\"\n"),                            // string
      skill_md("  evidence_mode:\n"),                                   // null member
      skill_md("  phase_graph: explore\n"),                             // a name, not a list
      skill_md("  - [define]\n  - strict\n  - a\n  - 1\n  - 1\n  - {}\n  - extra\n"),  // seven elements
      "---\ncontext_policy: relaxed\n---\n",                            // plain string
      "---\ncontext_policy:\n  retrieval_topk: 3\n  retrieval_topk: 4\n---\n",  // repeated key
      "---\nContext_Policy:\n  retrieval_topk: 3\n---\n",               // key spelled otherwise
  };
  for (const std::string& text : texts) EXPECT_EQ(read_skill_context_policy(text), defaults) << text;
}

TEST(SkillContextPolicy, ReadMembersAreNormalisedAndTheRestDefault) {
  const ContextPolicy defaults = default_context_policy();

  // The quotes keep the outer spaces in the YAML value, so the trimming is really exercised.
  ContextPolicy strict = read_skill_context_policy(skill_md("  evidence_mode: \" STRICT \"\n"));
  EXPECT_EQ(strict.evidence_mode, "strict");
  // Resetting the one changed member lets a single comparison show that all the others kept their
  // defaults.
  strict.evidence_mode = defaults.evidence_mode;
  EXPECT_EQ(strict, defaults);

  struct Case {
    std::string yaml;
    std::string mode, visibility;
    std::uint64_t topk;
  };
  // These values have the right type, so the policy stays readable and just the member concerned
  // falls back. An unknown key is skipped, whereas a repeated key above voids the policy.
  const Case cases[] = {
      {"  evidence_mode: paranoid\n", "balanced", "internal_only", 8},
      {"  search_metrics_visibility: Answer_Appendix\n", "balanced", "user_appendix", 8},
      {"  search_metrics_visibility: user\n", "balanced", "internal_only", 8},
      {"  retrieval_topk: 0\n", "balanced", "internal_only", 8},
      {"  unknown: 1\n  retrieval_topk: 3\n", "balanced", "internal_only", 3},
  };
  for (const Case& c : cases) {
    const ContextPolicy p = read_skill_context_policy(skill_md(c.yaml));
    EXPECT_EQ(p.evidence_mode, c.mode) << c.yaml;
    EXPECT_EQ(p.search_metrics_visibility, c.visibility) << c.yaml;
    EXPECT_EQ(p.retrieval_topk, c.topk) << c.yaml;
  }

  // The first and second entries become equal after cleaning, and one of them is kept in the first
  // place.
  EXPECT_EQ(read_skill_context_policy(skill_md("  phase_graph: [Explore, \" explore \", \"\", Define]\n")).phase_graph,
            (std::vector<std::string>{"explore", "define"}));
  EXPECT_EQ(read_skill_context_policy(skill_md("  phase_graph: []\n")).phase_graph, defaults.phase_graph);

  // Lane budgets fall back one by one: 4000 is kept, the zero becomes 1200 and unnamed lanes keep
  // their defaults.
  const ContextPolicy lanes =
      read_skill_context_policy(skill_md("  lane_budget_tokens:\n    recent_dialogue: 4000\n    tool_envelopes: 0\n"));
  LaneBudgetTokens expected = defaults.lane_budget_tokens;
  expected.recent_dialogue = 4000;
  EXPECT_EQ(lanes.lane_budget_tokens, expected);
  EXPECT_EQ(lanes.lane_budget_tokens.tool_envelopes, 1200u);

  // A list fills the members by position, phases first and evidence mode second. A shorter list
  // leaves the rest at their defaults, while seven elements are too many.
  const ContextPolicy positional = read_skill_context_policy(skill_md("  - [define, report]\n  - strict\n"));
  EXPECT_EQ(positional.phase_graph, (std::vector<std::string>{"define", "report"}));
  EXPECT_EQ(positional.evidence_mode, "strict");
  EXPECT_EQ(positional.retrieval_topk, 8u);
}

TEST(SkillContextPolicy, SplitFrontmatter) {
  // An unclosed block parses every remaining line; CR LF reads as LF.
  const auto unclosed = split_frontmatter("---\nname: a\nretrieval: 2\n");
  ASSERT_TRUE(unclosed);
  EXPECT_EQ((*unclosed)["retrieval"].as<std::string>(), "2");
  const auto crlf = split_frontmatter("---\r\nname: a\r\n---\r\nbody\r\n");
  ASSERT_TRUE(crlf);
  EXPECT_EQ((*crlf)["name"].as<std::string>(), "a");

  // No opening fence on the first line, or invalid YAML inside the block, gives no result instead
  // of an exception.
  EXPECT_FALSE(split_frontmatter(""));
  EXPECT_FALSE(split_frontmatter("\n---\nname: a\n---\n"));
  EXPECT_FALSE(split_frontmatter("---\nname: [a\n---\n"));
}

}  // namespace
}  // namespace halvet
