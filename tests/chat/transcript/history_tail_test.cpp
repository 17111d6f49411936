// The history tail projection: retention rules and figures on a generated long session,
// the pack fit modes, and the second pass with the other prompt.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "chat/transcript/history_estimate.h"
#include "chat/transcript/history_tail.h"
#include "infra/llm/token_estimate.h"
#include "support/long_session.h"

namespace halvet {
namespace {

// The two prompts differ in letter and length, so a test can tell which one was chosen. At four
// ASCII characters per token they cost about 1000 and 100 tokens, which decides the outcome under
// the 1500-token budget below.
const std::string kFullPromptText(4000, 'F');
const std::string kMinimalPromptText(400, 'M');

// Shared by the tests so that two projections of the same history differ only through the prompt
// or the budget.
PackLaneInputs tail_lane_inputs() {
  PackLaneInputs inputs;
  inputs.problem_tag = "prior_art";
  inputs.step = 3;
  inputs.step_limit = 20;
  inputs.tool_envelope_lines = {"files write \"@session/a.md\" bytes=10", "search query=\"x\" matched=3"};
  inputs.evidence_card_count = 2;
  return inputs;
}

// The tool definitions count against the budget too. The invariant check below calls this function
// itself, so a projection made with other tools would fail its budget comparison.
std::vector<ToolDefinition> tail_tools() {
  return {ToolDefinition{"files", "Reads and writes files", Json{{"type", "object"}}}};
}

// Checks every invariant of one projection against the history it came from.
void expect_projection_invariants(const std::vector<LlmMessage>& history, const HistoryTailProjection& p,
                                  std::string_view system_prompt, std::uint64_t budget) {
  // The history must end with a user message whose first part is text, and must hold at least one
  // tool call. Otherwise the checks on the newest request and the newest call at the end cannot
  // pass.
  const std::vector<LlmMessage>& kept = p.retained_messages;
  std::uint64_t pairs = 0;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_TRUE(kept[i].role == "user" || kept[i].role == "assistant");
    // A result must directly follow its call. The assertion on the index comes first because
    // kept[i - 1] would wrap around at zero. A failed ASSERT leaves only this helper, and the
    // calling test goes on.
    if (kept[i].has_tool_result()) {
      ASSERT_GT(i, 0u);
      EXPECT_TRUE(is_tool_pair(kept[i - 1], kept[i])) << "result without its call at " << i;
      ++pairs;
    }
    if (kept[i].has_tool_use()) {
      ASSERT_LT(i + 1, kept.size());
      EXPECT_TRUE(is_tool_pair(kept[i], kept[i + 1])) << "call without its result at " << i;
    }
  }
  std::uint64_t total_pairs = 0;
  // Pairs are counted on neighbouring messages. Writing the bound as i + 1 < size keeps an empty
  // history from wrapping around, as size - 1 would.
  for (std::size_t i = 0; i + 1 < history.size(); ++i) total_pairs += is_tool_pair(history[i], history[i + 1]);
  EXPECT_EQ(p.total_tool_pair_count, total_pairs);
  EXPECT_EQ(p.retained_tool_pair_count, pairs);
  EXPECT_EQ(p.lost_tool_pair_count, total_pairs - pairs);
  EXPECT_EQ(p.messages_before_trim, history.size());
  EXPECT_EQ(p.messages_after_trim, kept.size());
  EXPECT_EQ(p.retained_message_count, kept.size());
  // Each message is either kept or reclaimed, and the reclaimed ones all count as non-scaffold, so
  // both figures are the same difference.
  EXPECT_EQ(p.tail_messages_reclaimed, history.size() - kept.size());
  EXPECT_EQ(p.dropped_non_scaffold_message_count, p.tail_messages_reclaimed);
  EXPECT_EQ(p.retained_tail_tokens, estimate_messages_tokens(kept));
  // The pack gets what the prompt, the kept messages and the tools leave over. Saturating
  // subtraction makes this zero, not a huge unsigned number, when they already exceed the budget.
  EXPECT_EQ(p.pack_budget_tokens,
            saturating_sub(budget, estimate_history_item_tokens(system_prompt, kept, tail_tools())));
  EXPECT_EQ(p.pack_compacted_chars, saturating_sub(p.pack_source_chars, p.pack_fit_chars));
  EXPECT_GE(p.pack_fit_iterations, 1u);
  // The minimal pack is exempt because it is rendered even when the mandatory messages have used
  // up the budget. The other modes must fit.
  if (p.pack_fit_mode != "minimal") {
    EXPECT_LE(p.pack_estimated_tokens, p.pack_budget_tokens);
  }
  // The newest tool pair and the newest request are kept.
  ASSERT_FALSE(kept.empty());
  // The request is compared by its text, since the kept messages are separate objects. std::get
  // throws if the first part of either message is not text.
  EXPECT_EQ(kept.back().role, "user");
  EXPECT_EQ(std::get<LlmTextPart>(kept.back().parts[0].value).text,
            std::get<LlmTextPart>(history.back().parts[0].value).text);
  // Each tool call found overwrites the id, so the one left after the scan is the newest in the
  // history.
  std::string newest_call;
  for (const LlmMessage& m : history)
    for (const LlmContentPart& part : m.parts)
      if (const auto* use = part.get<LlmToolUsePart>()) newest_call = use->id;
  bool newest_kept = false;
  for (const LlmMessage& m : kept)
    for (const LlmContentPart& part : m.parts)
      if (const auto* use = part.get<LlmToolUsePart>()) newest_kept |= use->id == newest_call;
  EXPECT_TRUE(newest_kept);
}

TEST(HistoryTail, LongSessionInvariants) {
  const std::vector<LlmMessage> history = testing::generate_long_session(1000);
  // The third field stands for the state after a checkpoint. It is false here, which gives the
  // "standard" mode expected below.
  const TailBudget budget{64000, 0, false};
  const ProjectedHistoryTail out =
      project_history_tail(history, tail_lane_inputs(), kFullPromptText, kMinimalPromptText, tail_tools(), budget, {});
  expect_projection_invariants(history, out.projection, out.system_prompt, 64000);
  EXPECT_GT(out.projection.tail_messages_reclaimed, 0u);
  EXPECT_EQ(out.projection.tail_projection_mode, "standard");
  EXPECT_EQ(out.signals.context_pressure, projection_pressure(out.projection));
  // Dropped messages make at least a tight pressure.
  EXPECT_NE(out.signals.context_pressure, ContextPressure::relaxed);
  // The projection is the one of the chosen prompt.
  const HistoryTailProjection again =
      project_tail_once(history, tail_lane_inputs(), out.system_prompt, tail_tools(), budget);
  // Projecting again with the chosen prompt must reach the same figures. This would catch a result
  // that was computed for one prompt but returned with the other.
  EXPECT_EQ(again.retained_message_count, out.projection.retained_message_count);
  EXPECT_EQ(again.pack_fit_chars, out.projection.pack_fit_chars);
  EXPECT_EQ(again.pack_fit_mode, out.projection.pack_fit_mode);
}

TEST(HistoryTail, TightBudgetGoesMinimalWithTheOtherPrompt) {
  const std::vector<LlmMessage> history = testing::generate_long_session(30);
  // The full prompt takes about 1000 of the 1500 tokens and the minimal one about 100, so the
  // second pass has roughly 900 tokens more for messages and pack.
  const TailBudget budget{1500, 0, false};
  // Against the full prompt the newest groups alone overflow the budget: the minimal pack.
  const HistoryTailProjection first =
      project_tail_once(history, tail_lane_inputs(), kFullPromptText, tail_tools(), budget);
  EXPECT_EQ(first.pack_fit_mode, "minimal");
  EXPECT_EQ(projection_pressure(first), ContextPressure::critical);
  expect_projection_invariants(history, first, kFullPromptText, 1500);
  // So the second decision takes the minimal prompt and projects again with it.
  const ProjectedHistoryTail out =
      project_history_tail(history, tail_lane_inputs(), kFullPromptText, kMinimalPromptText, tail_tools(), budget, {});
  EXPECT_TRUE(out.decision.minimal);
  // The reason still names the critical pressure of the first pass, while the signals checked
  // further down carry the pressure of the second projection. The two need not agree.
  EXPECT_EQ(out.decision.reasons, (std::vector<std::string_view>{"context_pressure_critical"}));
  EXPECT_EQ(out.system_prompt, kMinimalPromptText);
  const HistoryTailProjection second =
      project_tail_once(history, tail_lane_inputs(), kMinimalPromptText, tail_tools(), budget);
  EXPECT_EQ(out.projection.retained_message_count, second.retained_message_count);
  EXPECT_EQ(out.projection.pack_fit_mode, second.pack_fit_mode);
  // The pack budget depends on the prompt's length, so this comparison ties the returned
  // projection to the minimal prompt.
  EXPECT_EQ(out.projection.pack_budget_tokens, second.pack_budget_tokens);
  EXPECT_EQ(out.signals.context_pressure, projection_pressure(second));
  expect_projection_invariants(history, out.projection, kMinimalPromptText, 1500);
}

TEST(HistoryTail, PostCheckpointCapsTheHistoryBudget) {
  const std::vector<LlmMessage> history = testing::generate_long_session(200);
  const HistoryTailProjection p =
      project_tail_once(history, tail_lane_inputs(), "sys", tail_tools(), TailBudget{12000, 0, true});
  EXPECT_EQ(p.tail_projection_mode, "post_checkpoint_low_watermark");
  // The mandatory groups: the newest request and the newest tool pair.
  const std::size_t n = history.size();
  // The newest request is taken first, then the scan runs backwards to the first pair it meets.
  // The test i-- > 0 decrements before the body, so i starts at n - 2 and i + 1 stays within the
  // history.
  std::uint64_t mandatory = estimate_message_tokens(history[n - 1]);
  for (std::size_t i = n - 1; i-- > 0;) {
    if (is_tool_pair(history[i], history[i + 1])) {
      mandatory += estimate_message_tokens(history[i]) + estimate_message_tokens(history[i + 1]);
      break;
    }
  }
  // The cap is 3000 of the 12000 tokens here, but the mandatory messages stay even when they cost
  // more, so the larger figure is the limit. The next check wants more than those three messages,
  // which shows that older ones still use the room under the cap.
  EXPECT_LE(p.retained_tail_tokens, std::max<std::uint64_t>(3000, mandatory));
  EXPECT_GT(p.retained_message_count, 3u);
  expect_projection_invariants(history, p, "sys", 12000);
}

// With room for everything the first rendering is accepted, hence one iteration. The history has
// no tool call, so the invariant helper, which looks for one, cannot be used here.
TEST(HistoryTail, EverythingFitsGivesTheFullPack) {
  const std::vector<LlmMessage> history = {make_text_message("user", "hi"), make_text_message("assistant", "hello"),
                                           make_text_message("user", "list files")};
  const ProjectedHistoryTail out = project_history_tail(history, tail_lane_inputs(), kFullPromptText,
                                                        kMinimalPromptText, tail_tools(), {64000, 1000, false}, {});
  EXPECT_EQ(out.projection.pack_fit_mode, "full");
  EXPECT_EQ(out.projection.retained_message_count, 3u);
  EXPECT_EQ(out.projection.pack_fit_iterations, 1u);
  EXPECT_EQ(out.signals.context_pressure, ContextPressure::relaxed);
  EXPECT_FALSE(out.decision.minimal);
  EXPECT_EQ(out.system_prompt, kFullPromptText);
}

// Five of the seven messages go: the system and tool roles, the part that is only context, the
// call without a matching result, and the text that is only a memory block. The user message with
// the unmatched result stays because of its text, which is still its second part.
TEST(HistoryTail, KindsThatAreNeverKept) {
  const std::vector<LlmMessage> history = {
      make_text_message("system", "system text"),
      make_text_message("tool", "tool text"),
      make_llm_message("user", {LlmContentPart::context("registry_v1", Json::object())}),
      make_llm_message("assistant", {LlmContentPart::tool_use("a", "files", Json::object())}),
      make_llm_message("user", {LlmContentPart::tool_result("other", Json("x")), LlmContentPart::text("and text")}),
      make_text_message("assistant", "<long_term_memory>only memory</long_term_memory>"),
      make_text_message("user", "newest"),
  };
  const HistoryTailProjection p =
      project_tail_once(history, tail_lane_inputs(), "sys", tail_tools(), TailBudget{64000, 0, false});
  ASSERT_EQ(p.retained_message_count, 2u);
  EXPECT_EQ(std::get<LlmTextPart>(p.retained_messages[0].parts[1].value).text, "and text");
  EXPECT_EQ(std::get<LlmTextPart>(p.retained_messages[1].parts[0].value).text, "newest");
  // The call has the id "a" and the result names "other", so these neighbours do not form a pair.
  EXPECT_EQ(p.total_tool_pair_count, 0u);
}

// Without messages only the prompt and the tools are taken from the budget, and a pack is still
// rendered.
TEST(HistoryTail, EmptyHistory) {
  const HistoryTailProjection p =
      project_tail_once({}, tail_lane_inputs(), "sys", tail_tools(), TailBudget{64000, 0, false});
  EXPECT_TRUE(p.retained_messages.empty());
  EXPECT_EQ(p.tail_messages_reclaimed, 0u);
  EXPECT_EQ(p.total_tool_pair_count, 0u);
  EXPECT_EQ(p.pack_budget_tokens, 64000 - estimate_history_item_tokens("sys", {}, tail_tools()));
  EXPECT_GT(p.pack_fit_chars, 0u);
}

}  // namespace
}  // namespace halvet
