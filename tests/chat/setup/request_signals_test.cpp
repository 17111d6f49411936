// Focus text, task slugs, the complex-planning rules, sentence counts and the memory
// budgets with and without the environment override.
#include "chat/setup/request_signals.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace halvet {
namespace {

// Makes one text part per string, so a test can tell the first part of a message from the later
// ones.
LlmMessage user_message(std::vector<std::string> texts) {
  std::vector<LlmContentPart> parts;
  for (std::string& text : texts) parts.push_back(LlmContentPart::text(std::move(text)));
  return make_llm_message("user", std::move(parts));
}

// Accepts exactly "continue", so any other message that is passed over must have been skipped by
// latest_focus_text's own rules.
const FollowUpTest kContinueIsFollowUp = [](std::string_view text) { return text == "continue"; };

TEST(LatestFocusText, WalksBackOverFollowUps) {
  // The predicate says no to "Also check EP", yet the walk goes past it and past the assistant's
  // reply to the full request: a short message that merely widens the scope does not become the
  // focus.
  const std::vector<LlmMessage> scope_refinement = {
      user_message({"Compare the Chinese and US filings on battery anodes"}),
      make_text_message("assistant", "Here is the comparison."),
      user_message({"Also check EP"}),
  };
  EXPECT_EQ(latest_focus_text(scope_refinement, kContinueIsFollowUp),
            "Compare the Chinese and US filings on battery anodes");

  // With no earlier request to go back to, the follow-up itself is returned instead of nothing.
  const std::vector<LlmMessage> only_follow_up = {user_message({"continue"})};
  EXPECT_EQ(latest_focus_text(only_follow_up, kContinueIsFollowUp), "continue");

  // The request found by walking back is returned with its outer blanks removed.
  const std::vector<LlmMessage> follow_up_after_request = {user_message({"  summarise the report  "}),
                                                           user_message({"continue"})};
  EXPECT_EQ(latest_focus_text(follow_up_after_request, kContinueIsFollowUp), "summarise the report");

  // Only the first text part of a message counts; a blank one contributes nothing.
  const std::vector<LlmMessage> blank_first_part = {user_message({"  ", "words in the second part"})};
  EXPECT_EQ(latest_focus_text(blank_first_part, kContinueIsFollowUp), std::nullopt);
  EXPECT_EQ(latest_focus_text({}, {}), std::nullopt);
}

TEST(TaskSlug, FirstSixTokensLowerCased) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  // Hyphens, colons and blanks separate tokens, which are joined with underscores, and the seventh
  // and later tokens are dropped. A text without a usable token gives "general", the same word
  // that detect_task_kind returns when there is no text.
  const Case cases[] = {
      {"one two three four five six seven eight", "one_two_three_four_five_six"},
      {"Prior-Art search: US 2023", "prior_art_search_us_2023"},
      {"?!. ,;", "general"},
      {"   ", "general"},
      {"分析 电池 专利", "分析_电池_专利"},
      {"\xF0\xA0\x80\x80 abc", "abc"},  // a Han character beyond U+9FFF is dropped
  };
  for (const Case& c : cases) EXPECT_EQ(task_slug(c.text), c.expected) << c.text;
  // One token can be very long, so the slug is also capped in length: 100 letters become 80.
  EXPECT_EQ(task_slug(std::string(100, 'a')), std::string(80, 'a'));
  EXPECT_EQ(detect_task_kind(std::nullopt), "general");
  EXPECT_EQ(detect_task_kind("Map the market"), "map_the_market");
}

TEST(ComplexPlanning, EachRuleInOrder) {
  struct Case {
    std::optional<std::string_view> text;
    std::string_view kind;
    bool expand;
    bool follow_up;
    bool expected;
  };
  // Without text, the expand flag, the follow-up flag or a kind such as "compare" is enough. With
  // text, a line break inside it, a numbered step, a list dash, a planning word or a second
  // question each suffices. Case matters for "then", where "Then read it" fails, but not for
  // "PLAN" or "Strategy".
  const Case cases[] = {
      {std::nullopt, "general", true, false, true},
      {std::nullopt, "general", false, true, true},
      {std::nullopt, "compare", false, false, true},
      {std::nullopt, "general", false, false, false},
      {"read it\nand note", "general", false, false, true},
      {"read it\n", "general", false, false, false},  // trimmed first
      {"Then read it", "general", false, false, false},
      {"then read it", "general", false, false, true},
      {"steps: 1. read", "general", false, false, true},
      {"- item", "general", false, false, true},
      {"首先阅读", "general", false, false, true},
      {"make a PLAN", "general", false, false, true},
      {"Strategy please", "general", false, false, true},
      {"给我分析", "general", false, false, true},
      {"What is it? Who wrote it?", "general", false, false, true},
      {"What is it?", "general", false, false, false},
  };
  for (const Case& c : cases) {
    // The text is tested before it is read, since the first four cases have none.
    EXPECT_EQ(detect_complex_planning(c.text, c.kind, c.expand, c.follow_up), c.expected)
        << (c.text ? *c.text : "<none>");
  }
}

TEST(CountSentences, SplitsAtAsciiAndFullWidthMarks) {
  struct Case {
    std::string_view text;
    std::size_t expected;
  };
  // Pieces between marks are counted if they are not blank, so "one." is one sentence and "..." is
  // none. No blank is needed after a mark, and line breaks split as well: "a\n\n b" gives two.
  const Case cases[] = {{"", 0},       {"one", 1},         {"one. two", 2},   {"one.", 1},
                        {"a!b?c;d", 4}, {"第一。第二！第三", 3}, {"a\n\n b", 2}, {"...", 0}};
  for (const Case& c : cases) EXPECT_EQ(count_sentences(c.text), c.expected) << c.text;
}

TEST(MemoryBudgets, FollowTheWindow) {
  struct Case {
    std::uint64_t window;
    std::uint64_t budget;
    MemoryRecallLimits limits;
  };
  // The budgets agree with 4% of the window held between 2,800 and 24,000: 128,000 gives 5,120,
  // while 64,000 would give 2,560 and is raised. In the limits, the budget is shared among the
  // first number of entries: 2,800 over 4 is 700, whose quarter, third, half and two thirds are
  // 175, 233, 350 and 466. The larger windows show the ceilings 220, 280, 420 and 480.
  const Case cases[] = {
      {64'000, 2800, {4, 175, 233, 350, 466}},
      {128'000, 5120, {6, 213, 280, 420, 480}},
      {1'000'000, 24000, {6, 220, 280, 420, 480}},
      {200'000, 8000, {6, 220, 280, 420, 480}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(memory_overlay_budget(c.window, std::nullopt), c.budget) << c.window;
    EXPECT_EQ(memory_recall_limits(c.window, std::nullopt), c.limits) << c.window;
  }
  // An explicit setting replaces the window's figure and is not raised to 2,800.
  EXPECT_EQ(memory_overlay_budget(64'000, 500), 500u);
  EXPECT_EQ(memory_overlay_budget(64'000, 1200), 1200u);
  // 1,200 over 2 entries is 600 each, which gives 150, 200, 300 and 400 by the same fractions.
  EXPECT_EQ(memory_recall_limits(64'000, 1200), (MemoryRecallLimits{2, 150, 200, 300, 400}));
}

// The budget takes the setting from the one accessor of the context settings, read once
// per process: a later change of the variable reaches neither.
TEST(MemoryBudgets, TakeTheContextSettingReadOnce) {
  ScopedEnv env("MEMORY_CONTEXT_MAX_CHARS", "1200");
  // The value is taken from the accessor and not written as 1200, because another test in the same
  // process may already have caused the one read.
  const std::optional<std::uint64_t> setting = memory_context_max_chars();  // 1200 in a fresh process
  ScopedEnv changed("MEMORY_CONTEXT_MAX_CHARS", "9000");
  EXPECT_EQ(memory_overlay_budget(64'000), memory_overlay_budget(64'000, setting));
  EXPECT_EQ(memory_recall_limits(64'000), memory_recall_limits(64'000, setting));
  EXPECT_NE(memory_overlay_budget(64'000), 9000u);
}

}  // namespace
}  // namespace halvet
